// The map from a source file to its place in a backup and back, for every
// layout an item can have: both directions are one function pair, so each
// case is a round trip.
#include <gtest/gtest.h>

#include "config/PathRoutines.h"
#include "copy/BackupLayout.h"
#include "model/MirrorItemList.h"

namespace tarnwall::test {
namespace {

struct LayoutCase {
  const char* Name;
  TDirectoryTypes Replication;
  std::vector<std::string> Rules;
  std::vector<std::pair<std::string, std::string>> Files; // source -> relative below the generation
};

class BackupLayout : public ::testing::TestWithParam<LayoutCase> {
protected:
  TMirrorItem& Item(const LayoutCase& Case) {
    TMirrorItem& item = *items_.Add();
    item.Name = "Docs";
    item.DirectoryReplication = Case.Replication;
    TRuleCollection rules;
    for (const std::string& dir : Case.Rules) rules.Add()->SourceDirectory = dir;
    item.SetRules(rules);
    item.RebuildCommonPrefixes();
    return item;
  }
  TMirrorItemList items_;
};

const LayoutCase kCases[] = {
    {"FullOneDrive",
     tdtFull,
     {"C:\\Data\\Projects\\A\\"},
     {{"C:\\Data\\Projects\\A\\x.txt", "C\\Data\\Projects\\A\\x.txt"}}},
    {"FullDriveAndShare",
     tdtFull,
     {"C:\\Data\\", "\\\\srv\\share\\x\\"},
     {{"C:\\Data\\a.txt", "C\\Data\\a.txt"}, {"\\\\srv\\share\\x\\b c.txt", "srv\\share\\x\\b c.txt"}}},
    {"IntelligentCommonPrefix",
     tdtIntelligent,
     {"C:\\Data\\Projects\\A\\", "C:\\Data\\Projects\\B\\"},
     {{"C:\\Data\\Projects\\A\\sub\\f.txt", "A\\sub\\f.txt"}, {"C:\\Data\\Projects\\B\\-dash", "B\\-dash"}}},
    {"IntelligentOneRule", tdtIntelligent, {"C:\\home\\u\\src\\"}, {{"C:\\home\\u\\src\\deep\\é.txt", "deep\\é.txt"}}},
    {"IntelligentTwoDrives",
     tdtIntelligent,
     {"C:\\Data\\A\\", "D:\\Other\\"},
     {{"C:\\Data\\A\\x", "C\\x"}, {"D:\\Other\\sub\\y", "D\\sub\\y"}}},
};

TEST_P(BackupLayout, MirrorRoundTrip) {
  const LayoutCase& c = GetParam();
  TMirrorItem& item = Item(c);
  for (const auto& [source, relative] : c.Files) {
    const TRule* rule = RuleHolding(item, source);
    ASSERT_NE(rule, nullptr) << source;
    const std::string dir = ExtractPathPart(source);
    EXPECT_EQ(MirrorRelativeDirectory(item, *rule, dir) + ExtractNamePart(source), relative) << source;
    EXPECT_EQ(MirrorSourcePath(item, relative), source) << relative;
    // A folder of the tree maps back too.
    const std::string relDir = MirrorRelativeDirectory(item, *rule, rule->SourceDirectory);
    if (!relDir.empty()) {
      EXPECT_EQ(MirrorSourcePath(item, relDir), rule->SourceDirectory);
    }
  }
}

TEST_P(BackupLayout, ZipRoundTrip) {
  const LayoutCase& c = GetParam();
  TMirrorItem& item = Item(c);
  for (const auto& [source, relative] : c.Files) {
    const std::string member = ZipMemberName(item, source);
    EXPECT_EQ(member.find('\\'), std::string::npos) << member;
    EXPECT_EQ(ZipSourcePath(item, member), source) << member;
  }
  item.UseFullPathNames = false; // bare names: the folder is lost
  for (const auto& [source, relative] : c.Files) {
    EXPECT_EQ(ZipMemberName(item, source), ExtractNamePart(source));
    EXPECT_EQ(ZipSourcePath(item, ZipMemberName(item, source)), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, BackupLayout, ::testing::ValuesIn(kCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Items stored in the text form have no common prefixes: the copy lays
// folders out below their drive's root, and they map back the same way.
TEST(BackupLayoutInverse, WithoutCommonPrefixes) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"S:\\"}, "S:\\docs\\letters\\a.txt"},
      {{"C:\\Data\\A\\", "C:\\Data\\B\\"}, "C:\\Data\\B\\x\\y.txt"},
      {{"C:\\Data\\A\\", "D:\\Other\\"}, "D:\\Other\\z"},
  };
  for (const auto& [dirs, source] : cases) {
    TMirrorItemList items;
    TMirrorItem& item = *items.Add();
    item.DirectoryReplication = tdtIntelligent;
    TRuleCollection rules;
    for (const std::string& dir : dirs) rules.Add()->SourceDirectory = dir;
    item.SetRules(rules);
    ASSERT_EQ(item.CommonPrefixes().Count(), 0);
    const TRule* rule = RuleHolding(item, source);
    ASSERT_NE(rule, nullptr) << source;
    const std::string relative =
        MirrorRelativeDirectory(item, *rule, ExtractPathPart(source)) + ExtractNamePart(source);
    EXPECT_EQ(MirrorSourcePath(item, relative), source) << relative;
  }
}

TEST(BackupLayoutInverse, PathsNoRuleProducedHaveNoSource) {
  TMirrorItemList items;
  TMirrorItem& item = *items.Add();
  item.DirectoryReplication = tdtFull;
  TRuleCollection rules;
  rules.Add()->SourceDirectory = "C:\\Data\\A\\";
  item.SetRules(rules);
  item.RebuildCommonPrefixes();
  EXPECT_EQ(MirrorSourcePath(item, "C\\Data\\B\\x.txt"), ""); // beside the rule's folder
  EXPECT_EQ(MirrorSourcePath(item, "D\\Data\\A\\x.txt"), ""); // a drive the item never saw
  EXPECT_EQ(ZipSourcePath(item, "Data/B/x.txt"), "");
  item.DirectoryReplication = tdtSimple;
  EXPECT_EQ(MirrorSourcePath(item, "C\\Data\\A\\x.txt"), "");
}

} // namespace
} // namespace tarnwall::test
