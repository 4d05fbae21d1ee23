/*
 * Tests the command-line handling. ApplyCommandLine is run against a table of argument lists,
 * checking the check and force flags and which of five items end up forced. ParseCommandLine is
 * checked for the arguments it accepts, the exact message for those it refuses, and its option
 * lookups. A last test checks that the usage text names every program option with its help. Option
 * names match with case ignored and with one or two dashes, while item names match by prefix with
 * case kept.
 */
#include "shell/CommandLine.h"

#include <gtest/gtest.h>

#include "model/MirrorItemList.h"

namespace tarnwall {
namespace {

// One table row: the arguments, and the flags and forced items they must give.
struct TCase {
  std::vector<std::string> Args;
  bool Check;
  bool Force;
  std::string Forced; // one letter per item: the items that end up forced
};

class CommandLineTest : public ::testing::TestWithParam<TCase> {};

TEST_P(CommandLineTest, SetsFlagsAndForcesNamedItems) {
  TMirrorItemList items;
  // Docs and Documents share the prefix Doc, and docs-lower has it in lower case, so a prefix
  // shows whether matching keeps case.
  for (const char* name : {"Docs", "Documents", "docs-lower", "Photos", "Mail"}) items.Add()->Name = name;
  TCommandLineFlags flags;
  ApplyCommandLine(GetParam().Args, items, flags);
  EXPECT_EQ(flags.CheckMode, GetParam().Check);
  EXPECT_EQ(flags.ForceAll, GetParam().Force);
  std::string forced;
  // Builds F for a forced item and a dot otherwise, in list order. For example, -runitem Doc gives
  // FF... (Docs and Documents, not docs-lower).
  for (int i = 0; i < items.Count(); ++i) forced += items.GetCollectionItem(i)->Options().Forced ? 'F' : '.';
  EXPECT_EQ(forced, GetParam().Forced);
}

// An option after -runitem ends its name list, so in "-runitem -force Mail" nothing is forced.
// Unknown words and options are skipped here; refusing them is ParseCommandLine's job.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    ::testing::Values(TCase{{}, false, false, "....."},                  //
                      TCase{{"-check"}, true, false, "....."},           //
                      TCase{{"-FORCE"}, false, true, "....."},           // names ignore case
                      TCase{{"-Check", "-force"}, true, true, "....."},  //
                      TCase{{"-runitem"}, false, false, "....."},        // last: forces nothing
                      TCase{{"-runitem", "Doc"}, false, false, "FF..."}, // prefixes keep case
                      TCase{{"-runitem", "Doc", "Ph", "-check"}, true, false, "FF.F."},
                      TCase{{"-runitem", "-force", "Mail"}, false, true, "....."}, // ended at once
                      TCase{{"-runitem", "Mail", "-runitem", "docs"}, false, false, "..F.F"},
                      TCase{{"--CHECK", "--runitem", "Ph"}, true, false, "...F."},                        // two dashes
                      TCase{{"Mail", "/check", "-chec", "-runitemx", "--help"}, false, false, "....."})); // ignored

// The program refuses what it does not know before anything starts; the
// message names the argument.
TEST(ParseCommandLine, RefusesUnknownOptionsStrayWordsAndMissingValues) {
  const struct {
    std::vector<std::string> Args;
    const char* Error; // "" when accepted
  } cases[] = {
      {{}, ""},
      {{"-check", "-FORCE", "--headless"}, ""},
      {{"-runitem"}, ""}, // forces nothing, as before
      {{"-runitem", "Doc", "Ph", "-check"}, ""},
      {{"-h"}, ""},
      {{"--Version"}, ""},
      {{"-chek"}, "unknown option '-chek'"},
      {{"---check"}, "unknown option '---check'"},
      {{"-"}, "unknown option '-'"},
      {{"check"}, "unexpected argument 'check'"},
      {{"-check", "Docs"}, "unexpected argument 'Docs'"},
      {{"-force", "-runitem", "Docs", "-x"}, "unknown option '-x'"},
  };
  // An accepted list throws nothing and leaves error empty, which is what "" in the table means.
  for (const auto& c : cases) {
    std::string error;
    try {
      ParseCommandLine(c.Args);
    } catch (const ECommandLineError& e) {
      error = e.what();
    }
    // The first argument labels a failing row.
    EXPECT_EQ(error, c.Error) << (c.Args.empty() ? "(none)" : c.Args.front());
  }
  // Values holds the names after -runitem, and --CHECK is found by Has("-check").
  const TCommandLine line = ParseCommandLine({"-runitem", "Doc", "Ph", "--CHECK"});
  ASSERT_NE(line.Find("-runitem"), nullptr);
  EXPECT_EQ(line.Find("-runitem")->Values, (std::vector<std::string>{"Doc", "Ph"}));
  EXPECT_TRUE(line.Has("-check"));
  EXPECT_FALSE(line.Has("-force"));
}

TEST(ParseCommandLine, UsageListsEveryOption) {
  const std::string usage = UsageText("About.\n", "End.\n");
  // An rfind at position 0 only tests that the text starts with the usage line, a blank line and
  // the given header.
  EXPECT_EQ(usage.rfind("Usage: tarnwall [OPTION]...\n\nAbout.\n", 0), 0u) << usage;
  for (const TOption& option : ProgramOptions()) {
    // Each option must appear indented by two spaces, with its help text somewhere after that
    // point.
    const std::size_t at = usage.find("  " + std::string(option.Name));
    ASSERT_NE(at, std::string::npos) << option.Name;
    EXPECT_NE(usage.find(std::string(option.Help), at), std::string::npos) << option.Name;
  }
  // The given footer ends the text.
  EXPECT_EQ(usage.substr(usage.size() - 5), "End.\n");
}

} // namespace
} // namespace tarnwall
