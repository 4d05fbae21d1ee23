// The program's command line.
//
//   -check             run due items, then close once they have all run
//   -force             every item runs at the first check
//   -runitem P1 P2 ... every item whose Name begins with one of the prefixes
//                      (letter case matters) runs at the first check; the
//                      list ends at the next argument that begins with "-",
//                      which is then read as an option of its own
//   --headless, --help, --version: handled by the program's entry
//
// Every option is one entry of ProgramOptions(). An option is written with
// one or two dashes and its name compared ignoring letter case ("-check",
// "--CHECK"). ParseCommandLine refuses an unknown option or a stray word, so
// that a typo never starts the resident program; ApplyCommandLine, which
// the start-up and a woken instance use on arguments already checked, passes
// over what it does not know. Main thread (it sets items' Forced flag).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/Exceptions.h"

namespace tarnwall {

class TMirrorItemList;

TARNWALL_DECLARE_EXCEPTION(ECommandLineError, Exception);

struct TOption {
  std::string_view Name;  // as the usage shows it: "-check", "--version"
  std::string_view Short; // another spelling ("-h"), or ""
  // The values it takes: the following arguments up to the next one that
  // begins with "-", at least MinValues and at most MaxValues (-1: any).
  int MinValues = 0;
  int MaxValues = 0;
  std::string_view ValueName; // the usage's placeholder ("PREFIX...")
  std::string_view Help;      // one line of the usage
};

// The options the program knows, in the usage's order. A new option is one
// entry here and its handling where the program acts on it.
const std::vector<TOption>& ProgramOptions();

struct TParsedOption {
  const TOption* Option;
  std::vector<std::string> Values;
};

struct TCommandLine {
  std::vector<TParsedOption> Options; // in the order given
  // The last occurrence of the option named as in its entry, or null.
  const TParsedOption* Find(std::string_view Name) const;
  bool Has(std::string_view Name) const { return Find(Name) != nullptr; }
};

// Reads Arguments (without the program's name). ECommandLineError names the
// argument: "unknown option '-chek'", "unexpected argument 'foo'",
// "option '--x' needs a value", "too many values for '--x'".
TCommandLine ParseCommandLine(const std::vector<std::string>& Arguments);

// The usage text: Synopsis line, Description, the options from the table,
// then Footer.
std::string UsageText(std::string_view Description, std::string_view Footer);

struct TCommandLineFlags {
  bool CheckMode = false;
  bool ForceAll = false;
};

// Examines Arguments (without the program's name) from the first, adds what
// it finds to Flags and forces the items of Items that "-runitem" names.
// Arguments it does not know are passed over.
void ApplyCommandLine(const std::vector<std::string>& Arguments, TMirrorItemList& Items, TCommandLineFlags& Flags);

} // namespace tarnwall
