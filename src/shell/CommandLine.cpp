/*
 * Matches command-line words against the ProgramOptions table and turns them into parsed options
 * or flags. Walk is the one scanner: it looks each word up with FindOption, takes the following
 * words that do not begin with a dash as values, up to the option's MaxValues, and hands the
 * option and its values to a callback. ParseCommandLine runs it strictly and records every match
 * in order; ApplyCommandLine runs it leniently and acts on -check, -force and -runitem at once.
 * UsageText prints from the same table, so parsing and help read one list.
 */
#include "shell/CommandLine.h"

#include <functional>

#include "base/AsciiCase.h"
#include "model/MirrorItemList.h"

namespace tarnwall {

namespace {

// At most two leading dashes go, so "-check" and "--check" both give "check", while "---check"
// keeps one dash and matches nothing.
std::string_view WithoutDashes(std::string_view Text) {
  for (int i = 0; i < 2 && !Text.empty() && Text.front() == '-'; ++i) Text.remove_prefix(1);
  return Text;
}

bool IsOptionWord(const std::string& Argument) { return !Argument.empty() && Argument.front() == '-'; }

const TOption* FindOption(const std::string& Argument) {
  const std::string_view name = WithoutDashes(Argument);
  // A word without a leading dash is never an option, and a bare "-" or "--" leaves an empty name
  // that would otherwise match nothing sensible.
  if (!IsOptionWord(Argument) || name.empty()) return nullptr;
  // The long name is compared without dashes, ignoring case; the short spelling is compared with
  // the whole argument, dashes included, so "-h" and "-H" match but "--h" does not.
  for (const TOption& option : ProgramOptions())
    if (SameText(name, WithoutDashes(option.Name)) || (!option.Short.empty() && SameText(Argument, option.Short)))
      return &option;
  return nullptr;
}

// Walks Arguments through the table. Strict: anything unknown, and a wrong
// number of values, raises ECommandLineError; otherwise it is passed over.
void Walk(const std::vector<std::string>& Arguments, bool Strict,
          const std::function<void(const TOption&, std::vector<std::string>)>& Found) {
  std::size_t i = 0;
  while (i < Arguments.size()) {
    const std::string& word = Arguments[i++];
    const TOption* option = FindOption(word);
    if (option == nullptr) {
      // In lenient mode an unknown word is skipped, and so are the plain words after it, since
      // each of them is looked up in turn and found in no entry.
      if (!Strict) continue;
      throw ECommandLineError(IsOptionWord(word) ? "unknown option '" + word + "'"
                                                 : "unexpected argument '" + word + "'");
    }
    std::vector<std::string> values;
    // Values stop at the first dash word or at MaxValues. In "-check foo", -check takes no value,
    // so "foo" comes round as a word of its own and strict mode reports "unexpected argument
    // 'foo'".
    while (i < Arguments.size() && !IsOptionWord(Arguments[i]) &&
           (option->MaxValues < 0 || static_cast<int>(values.size()) < option->MaxValues))
      values.push_back(Arguments[i++]);
    // Too few values is an error only when strict; in lenient mode the option is reported with
    // what it got.
    if (Strict && static_cast<int>(values.size()) < option->MinValues)
      throw ECommandLineError("option '" + word + "' needs " + std::string(option->ValueName));
    Found(*option, std::move(values));
  }
}

} // namespace

const std::vector<TOption>& ProgramOptions() {
  static const std::vector<TOption> options{
      {"-check", "", 0, 0, "", "run the items that are due (or forced), then close"},
      {"-force", "", 0, 0, "", "run every item at the first check"},
      {"-runitem", "", 0, -1, "PREFIX...", "run the items whose names begin with a PREFIX"},
      {"--headless", "", 0, 0, "", "no windows (also with -check, without a display, or in a build without them)"},
      {"--help", "-h", 0, 0, "", "this text"},
      {"--version", "", 0, 0, "", "the program's name and version"},
  };
  return options;
}

const TParsedOption* TCommandLine::Find(std::string_view Name) const {
  const TParsedOption* found = nullptr;
  // The loop does not stop at the first hit, so the last occurrence wins. Name is compared exactly
  // with the table entry, so the caller must ask for "-check", not "--check".
  for (const TParsedOption& parsed : Options)
    if (parsed.Option->Name == Name) found = &parsed;
  return found;
}

TCommandLine ParseCommandLine(const std::vector<std::string>& Arguments) {
  TCommandLine line;
  Walk(Arguments, true, [&line](const TOption& Option, std::vector<std::string> Values) {
    line.Options.push_back({&Option, std::move(Values)});
  });
  return line;
}

std::string UsageText(std::string_view Description, std::string_view Footer) {
  std::string text = "Usage: tarnwall [OPTION]...\n\n";
  text += Description;
  text += "\nOptions (one or two dashes, any letter case):\n";
  for (const TOption& option : ProgramOptions()) {
    std::string left = "  " + std::string(option.Name);
    if (!option.Short.empty()) left += ", " + std::string(option.Short);
    if (!option.ValueName.empty()) left += " " + std::string(option.ValueName);
    // Pads the left column to 22 characters, or two spaces past its end when it is longer, so the
    // help texts line up.
    left.resize(std::max<std::size_t>(left.size() + 2, 22), ' ');
    text += left + std::string(option.Help) + "\n";
  }
  text += "\n";
  text += Footer;
  return text;
}

void ApplyCommandLine(const std::vector<std::string>& Arguments, TMirrorItemList& Items, TCommandLineFlags& Flags) {
  Walk(Arguments, false, [&](const TOption& Option, const std::vector<std::string>& Values) {
    if (Option.Name == "-check") {
      Flags.CheckMode = true;
    } else if (Option.Name == "-force") {
      Flags.ForceAll = true;
    } else if (Option.Name == "-runitem") {
      for (const std::string& prefix : Values)
        for (int n = 0; n < Items.Count(); ++n) {
          TMirrorItem* item = Items.GetCollectionItem(n);
          // The prefix comparison keeps letter case: "Home" forces "Home" and "HomeDocs" but not
          // "home". An empty argument is a value, not an option word, and as a prefix it matches
          // every item. Items are only ever set to Forced here, never cleared.
          if (item->Name.compare(0, prefix.size(), prefix) == 0) item->Options().Forced = true;
        }
    }
  });
}

} // namespace tarnwall
