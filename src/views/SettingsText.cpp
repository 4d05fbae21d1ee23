/*
 * Brings settings written outside the windows into stored form. Item folders go through
 * AcceptTypedPath and each item through Validate; the configuration goes through
 * StoreConfigurationPaths. CheckedSettingsStream reads a component stream into an object, applies
 * the check and writes the object out as a new stream. A check that throws stops the rewrite, so
 * nothing is returned to store.
 */
#include "views/SettingsText.h"

#include <functional>

#include "base/AsciiCase.h"
#include "config/ComponentStream.h"
#include "config/ConfigurationObject.h"
#include "views/ConfigurationEditor.h"
#include "views/HostPaths.h"

namespace tarnwall {

namespace {

// Each CR becomes an LF, so "a\r\nb" becomes "a\n\nb".
std::string Lines(std::string Text) {
  for (char& c : Text)
    if (c == '\r') c = '\n';
  return Text;
}

template <class T> TBytes Rewritten(const TBytes& Stream, T& Object, const std::function<void(T&)>& Check) {
  // One reader walks the whole stream before a second reads it from the start into Object.
  TReader(Stream).SkipComponentStream();
  TReader(Stream).ReadComponent(Object);
  Check(Object);
  TWriter writer;
  writer.WriteComponent(Object, Object.ClassName(), Object.Name);
  return writer.Take();
}

} // namespace

std::string NormalizeStoredItem(TMirrorItem& Item, const TMirrorItemList& List) {
  const std::string who = "Item \"" + Item.Name + "\": ";
  std::string unmapped;
  // A folder that maps returns its stored form; one that does not keeps its text, and only the
  // first such message is kept.
  auto folder = [&](const std::string& Text) {
    const TTypedPath typed = AcceptTypedPath(Text, true);
    if (typed.Mapped()) return typed.Path;
    if (unmapped.empty()) unmapped = Lines(typed.Message);
    return Text;
  };
  // A remote item's destination is not treated as a folder.
  if (!Item.IsRemoteItem()) Item.SetDestinationPath(folder(Item.DestinationPath()));
  for (int i = 0; i < Item.Rules().Count(); ++i) {
    TRule* rule = Item.Rules().Items(i);
    rule->SourceDirectory = folder(rule->SourceDirectory);
  }
  if (!Item.Options().TempFolder.empty()) Item.Options().TempFolder = folder(Item.Options().TempFolder);
  // An unmapped folder stops the check before Validate, so the reason names the path rather than a
  // validation code.
  if (!unmapped.empty()) return who + unmapped;
  const int code = Item.Validate(&List.Collection(), &Item);
  if (code == 0) return {};
  std::string message;
  Item.ValidationMessage(code, message);
  return who + Lines(message);
}

std::vector<std::string> NormalizeStoredItems(TMirrorItemList& List) {
  std::vector<std::string> refused;
  for (int i = 0; i < List.Count(); ++i) {
    // Every item is checked even after one is refused, so all reasons are reported together.
    std::string reason = NormalizeStoredItem(*List.GetCollectionItem(i), List);
    if (!reason.empty()) refused.push_back(std::move(reason));
  }
  return refused;
}

TBytes CheckedSettingsStream(std::string_view Name, const TBytes& Stream) {
  if (SameText(Name, "Items")) {
    TMirrorItemList list;
    return Rewritten<TMirrorItemList>(Stream, list, [](TMirrorItemList& List) {
      const std::vector<std::string> refused = NormalizeStoredItems(List);
      if (refused.empty()) return;
      std::string text;
      for (const std::string& reason : refused) text += (text.empty() ? "" : "\n") + reason;
      // The reasons, one per line, go out before Rewritten writes anything.
      throw Exception(text);
    });
  }
  if (SameText(Name, "Configuration")) {
    TConfiguration config;
    return Rewritten<TConfiguration>(Stream, config, [](TConfiguration& Config) { StoreConfigurationPaths(Config); });
  }
  // Other value names are returned unchanged.
  return Stream;
}

} // namespace tarnwall
