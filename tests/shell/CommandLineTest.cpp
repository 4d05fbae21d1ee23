#include "shell/CommandLine.h"

#include <gtest/gtest.h>

#include "model/MirrorItemList.h"

namespace tarnwall {
namespace {

struct TCase {
  std::vector<std::string> Args;
  bool Check;
  bool Force;
  std::string Forced; // one letter per item: the items that end up forced
};

class CommandLineTest : public ::testing::TestWithParam<TCase> {};

TEST_P(CommandLineTest, SetsFlagsAndForcesNamedItems) {
  TMirrorItemList items;
  for (const char* name : {"Docs", "Documents", "docs-lower", "Photos", "Mail"}) items.Add()->Name = name;
  TCommandLineFlags flags;
  ApplyCommandLine(GetParam().Args, items, flags);
  EXPECT_EQ(flags.CheckMode, GetParam().Check);
  EXPECT_EQ(flags.ForceAll, GetParam().Force);
  std::string forced;
  for (int i = 0; i < items.Count(); ++i) forced += items.GetCollectionItem(i)->Options().Forced ? 'F' : '.';
  EXPECT_EQ(forced, GetParam().Forced);
}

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
                      TCase{{"Mail", "/check", "--check", "-runitemx"}, false, false, "....."})); // ignored

} // namespace
} // namespace tarnwall
