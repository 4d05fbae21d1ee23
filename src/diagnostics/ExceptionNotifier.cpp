/*
 * Dispatches exceptions to registered handlers by class name, matching either the exact class or
 * any class derived from it. Interests are kept in registration order and consulted newest first.
 * A handler that returns true ends the dispatch; when none does, the MessageBox callback, if set,
 * reports the exception.
 */
#include "diagnostics/ExceptionNotifier.h"

#include <algorithm>

namespace tarnwall {

namespace {

// Derived interests match through InheritsFrom; the others need ClassName to be the same text.
bool Matches(const TExceptionInterest& Interest, const Exception& E) {
  if (!Interest.Derived) return Interest.ClassName == E.ClassName();
  return E.InheritsFrom(Interest.ClassName);
}

} // namespace

TExceptionNotifier::~TExceptionNotifier() {
  // Interests still registered at destruction are listed newest first, for example "EFoo(derived),
  // EBar(non-derived)". The list is shown only when MessageBox is set.
  if (interests_.empty()) return;
  std::string list;
  for (auto it = interests_.rbegin(); it != interests_.rend(); ++it) {
    if (!list.empty()) list += ", ";
    list += it->ClassName + "(" + (it->Derived ? "" : "non-") + "derived)";
  }
  if (MessageBox) MessageBox(list, "Following handlers were not freed", TMessageBoxIcon::Information);
}

const TPropList& TExceptionNotifier::Properties() const {
  // The property list is built once, on first use, and shared by all instances; Count reads the
  // live number of interests.
  static const TPropList props = [] {
    TPropInfo count{"Count", TPropKind::Integer};
    count.GetOrdinal = [](const TPersistent& o) -> int64_t { return prop::As<TExceptionNotifier>(o).Count(); };
    return TPropList{count};
  }();
  return props;
}

void TExceptionNotifier::Add(const TExceptionHandler& Handler, const std::vector<std::string>& Classes, bool Derived) {
  for (const auto& name : Classes) {
    bool present = std::any_of(interests_.begin(), interests_.end(), [&](const TExceptionInterest& i) {
      return i.Handler.SameAs(Handler) && i.ClassName == name && i.Derived == Derived;
    });
    // A repeated handler, class and derived flag is stored once only, so a second Add needs just
    // one Remove.
    if (!present) interests_.push_back({Handler, name, Derived});
  }
}

void TExceptionNotifier::Remove(const TExceptionHandler& Handler, const std::vector<std::string>& Classes,
                                bool Derived) {
  for (const auto& name : Classes) {
    auto it = std::find_if(interests_.begin(), interests_.end(), [&](const TExceptionInterest& i) {
      return i.Handler.SameAs(Handler) && i.ClassName == name && i.Derived == Derived;
    });
    // Names are removed one by one, so when a later name is missing, the earlier ones are already
    // gone before EAssertionFailed is thrown.
    if (it == interests_.end()) {
      throw EAssertionFailed(std::string("Attempted to remove ") + (Derived ? "derived" : "non-derived") +
                                 " exception type \"" + name + "\", but does not exist in our list",
                             "ExceptionNotifier");
    }
    interests_.erase(it);
  }
}

void TExceptionNotifier::AddDerivedInterest(const TExceptionHandler& Handler, const std::vector<std::string>& Classes) {
  Add(Handler, Classes, true);
}

void TExceptionNotifier::AddNonDerivedInterest(const TExceptionHandler& Handler,
                                               const std::vector<std::string>& Classes) {
  Add(Handler, Classes, false);
}

void TExceptionNotifier::RemoveDerivedInterest(const TExceptionHandler& Handler,
                                               const std::vector<std::string>& Classes) {
  Remove(Handler, Classes, true);
}

void TExceptionNotifier::RemoveNonDerivedInterest(const TExceptionHandler& Handler,
                                                  const std::vector<std::string>& Classes) {
  Remove(Handler, Classes, false);
}

void TExceptionNotifier::HandleException(const Exception& E) {
  // The copy lets a handler add or remove interests during the dispatch without invalidating the
  // loop.
  const std::vector<TExceptionInterest> snapshot = interests_;
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    // Interests with no Handle callback are skipped.
    if (!Matches(*it, E) || !it->Handler.Handle) continue;
    if (it->Handler.Handle(this, E)) return;
  }
  if (MessageBox)
    MessageBox("Exception type " + std::string(E.ClassName()) + ": " + E.Message(), "Unhandled exception",
               TMessageBoxIcon::Exclamation);
}

} // namespace tarnwall
