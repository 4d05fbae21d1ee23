/*
 * Exercises rules and rule items: the defaults of a new rule, how each subject and operand decides
 * inclusion, that excludes win regardless of order, the subfolder setting, assertion messages,
 * mask compiling, Assign, source folder checks, sorting with CompareRules, the published property
 * table and streaming of empty strings. A rule's items must be prepared with PrepareMasks before
 * IsIncluded; several tests check that Assign and changed contents reset that state. Host folders
 * are turned into "C:" paths so the rule checks can reach them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "config/ComponentStream.h"
#include "model/Rule.h"
#include "support/TempDir.h"
#include "system/CustomSorter.h"

namespace tarnwall {
namespace {

// Builds one rule item with operation, subject, operand and text; AddMask is the short form for a
// file-name wildcard.
TRuleItem* AddItem(TRule& rule, TRuleOperation op, TRuleIf cond, TRuleOperand operand, const std::string& text) {
  TRuleItem* item = rule.RuleItems().Add();
  item->Operation = op;
  item->IfCond = cond;
  item->Operand = operand;
  item->Text = text;
  return item;
}

TRuleItem* AddMask(TRule& rule, TRuleOperation op, const std::string& pattern) {
  return AddItem(rule, op, TRuleIf::triFile, TRuleOperand::troMatches, pattern);
}

TEST(Rule, NewRuleAndItem) {
  TRuleCollection rules;
  TRule* rule = rules.Add();
  EXPECT_EQ(rule->SourceDirectory, "<New node>");
  EXPECT_TRUE(rule->IncludeSubdirs);
  EXPECT_FALSE(rule->OnFileChange);
  EXPECT_EQ(rule->RuleItems().Count(), 0);
  // A rule with no items includes nothing.
  EXPECT_FALSE(rule->IsIncluded("C:\\Data\\", "a.doc"));

  TRuleItem* item = rule->RuleItems().Add();
  EXPECT_EQ(item->Description(), "Include if file matches wildcard '*'");
  // A new item means include if the file matches "*", but it has no compiled mask until
  // PrepareMasks runs.
  EXPECT_EQ(item->Mask(), nullptr);
  rule->PrepareMasks();
  EXPECT_TRUE(rule->IsIncluded("C:\\Data\\", "a.doc"));

  item->Operation = TRuleOperation::trtExclude;
  item->IfCond = TRuleIf::triFileAndPath;
  item->Operand = TRuleOperand::troNotContains;
  item->Text = "tmp";
  EXPECT_EQ(item->Description(), "Exclude if file and path does not contain 'tmp'");
}

// One include item tested against C:\Data\Sub\ + a file.
TEST(Rule, ItemSubjectsAndOperands) {
  const struct {
    TRuleIf Cond;
    TRuleOperand Operand;
    const char* Text;
    const char* File;
    bool Expected;
  } cases[] = {
      {TRuleIf::triExtension, TRuleOperand::troEquals, ".txt", "a.TXT", true},
      {TRuleIf::triExtension, TRuleOperand::troEquals, "txt", "a.TXT", false},
      {TRuleIf::triExtension, TRuleOperand::troEquals, "", "README", true},
      {TRuleIf::triExtension, TRuleOperand::troEquals, "", "a.txt", false},
      {TRuleIf::triExtension, TRuleOperand::troEquals, ".gz", "a.tar.gz", true},
      {TRuleIf::triExtension, TRuleOperand::troNotEqual, ".txt", "README", true},
      {TRuleIf::triFileAndPath, TRuleOperand::troEquals, "c:\\data\\sub\\A.DOC", "a.doc", true},
      {TRuleIf::triPath, TRuleOperand::troContains, "\\SUB\\", "a.doc", true},
      {TRuleIf::triFile, TRuleOperand::troContains, "sub", "a.doc", false},
      {TRuleIf::triFile, TRuleOperand::troNotContains, "sub", "a.doc", true},
      // An empty text never occurs.
      {TRuleIf::triFile, TRuleOperand::troContains, "", "a.doc", false},
      {TRuleIf::triFile, TRuleOperand::troNotContains, "", "a.doc", true},
      {TRuleIf::triFileAndPath, TRuleOperand::troMatches, "c:\\*\\sub\\*.doc", "a.doc", true},
      {TRuleIf::triPath, TRuleOperand::troMatches, "*.doc", "a.doc", false},
  };
  for (const auto& c : cases) {
    TRuleCollection rules;
    TRule& rule = *rules.Add();
    rule.SourceDirectory = "C:\\Data\\";
    AddItem(rule, TRuleOperation::trtInclude, c.Cond, c.Operand, c.Text);
    rule.PrepareMasks();
    EXPECT_EQ(rule.IsIncluded("C:\\Data\\Sub\\", c.File), c.Expected)
        << rule.RuleItems().Items(0)->Description() << " for " << c.File;
  }
}

// The *.bak exclude wins whether it comes before or after the include of "*".
TEST(Rule, ItemOrderDoesNotChangeTheOutcome) {
  for (bool excludeFirst : {true, false}) {
    TRuleCollection rules;
    TRule& rule = *rules.Add();
    rule.SourceDirectory = "C:\\Data\\";
    if (excludeFirst) AddMask(rule, TRuleOperation::trtExclude, "*.bak");
    AddMask(rule, TRuleOperation::trtInclude, "*");
    if (!excludeFirst) AddMask(rule, TRuleOperation::trtExclude, "*.bak");
    rule.PrepareMasks();
    EXPECT_FALSE(rule.IsIncluded("C:\\Data\\", "x.bak")) << excludeFirst;
    EXPECT_TRUE(rule.IsIncluded("C:\\Data\\", "x.doc")) << excludeFirst;
  }
}

TEST(Rule, WithoutSubdirectoriesOnlyTheSourceFolderCounts) {
  TRuleCollection rules;
  TRule& rule = *rules.Add();
  rule.SourceDirectory = "C:\\Data";
  rule.IncludeSubdirs = false;
  AddMask(rule, TRuleOperation::trtInclude, "*.doc");
  rule.PrepareMasks();
  // Walked directories always end in "\", so the unterminated source never fits.
  EXPECT_FALSE(rule.IsIncluded("C:\\Data\\", "a.doc"));

  std::string message;
  rule.CheckSourceDirectory(message);
  EXPECT_EQ(rule.SourceDirectory, "C:\\Data\\");
  EXPECT_TRUE(rule.IsIncluded("C:\\Data\\", "a.doc"));
  EXPECT_TRUE(rule.IsIncluded("c:\\data\\", "a.doc"));
  EXPECT_FALSE(rule.IsIncluded("C:\\Data\\Sub\\", "a.doc"));
  rule.IncludeSubdirs = true;
  EXPECT_TRUE(rule.IsIncluded("C:\\Data\\Sub\\", "a.doc"));
}

// Each broken call must raise EAssertionFailed with this message and module "URuleTypes";
// CompareRules rejects the item without a collection on either side.
TEST(Rule, PreconditionsAreAssertions) {
  TRuleCollection rules;
  TRule& rule = *rules.Add();
  AddMask(rule, TRuleOperation::trtInclude, "*");
  TRuleItem other(nullptr);
  int result = 0;
  const struct {
    std::function<void()> Call;
    const char* Message;
  } cases[] = {
      {[&] { rule.IsIncluded("C:\\Data", "a"); }, "Directory portion of path incorrectly terminated"},
      {[&] { rule.IsIncluded("", "a"); }, "Directory name must be specified when performing a rule check"},
      {[&] { rule.IsIncluded("C:\\", "a"); }, "Mask not intialized"},
      {[&] { CompareRules(&rule, &other, result); }, "Given objects are not rules!"},
      {[&] { CompareRules(&other, &rule, result); }, "Given objects are not rules!"},
  };
  for (const auto& c : cases) {
    try {
      c.Call();
      ADD_FAILURE() << c.Message << ": nothing raised";
    } catch (const EAssertionFailed& e) {
      EXPECT_EQ(e.AssertMessage(), c.Message);
      EXPECT_EQ(e.Module(), "URuleTypes");
    }
  }
}

// Only the Matches operand compiles a mask; a bad pattern throws and leaves no mask, and preparing
// after a switch to Equals drops the old one.
TEST(Rule, PrepareMaskCompilesOnlyWildcardsAndDropsTheOldMask) {
  TRuleCollection rules;
  TRule& rule = *rules.Add();
  TRuleItem* item = AddMask(rule, TRuleOperation::trtInclude, "*.doc");
  item->PrepareMask();
  ASSERT_NE(item->Mask(), nullptr);

  item->Text = "[]";
  try {
    item->PrepareMask();
    FAIL() << "invalid pattern compiled";
  } catch (const EMaskException& e) {
    EXPECT_EQ(e.Message(), "'[]' is an invalid mask at (2)");
  }
  EXPECT_EQ(item->Mask(), nullptr);

  item->Text = "*";
  item->PrepareMask();
  item->Operand = TRuleOperand::troEquals;
  item->PrepareMask();
  EXPECT_EQ(item->Mask(), nullptr);
}

// Assign copies fields and makes new items of its own but no compiled masks, so IsIncluded asserts
// until PrepareMasks runs again.
TEST(Rule, AssignCopiesContentsButNoMasks) {
  TRuleCollection rules;
  TRule& source = *rules.Add();
  source.SourceDirectory = "C:\\Src\\";
  source.IncludeSubdirs = false;
  source.OnFileChange = true;
  AddItem(source, TRuleOperation::trtExclude, TRuleIf::triPath, TRuleOperand::troContains, "temp");
  AddMask(source, TRuleOperation::trtInclude, "*.doc");
  source.PrepareMasks();

  TRule& copy = *rules.Add();
  AddMask(copy, TRuleOperation::trtInclude, "*.old");
  copy.PrepareMasks();
  copy.Assign(&source);
  EXPECT_EQ(copy.SourceDirectory, "C:\\Src\\");
  EXPECT_FALSE(copy.IncludeSubdirs);
  EXPECT_TRUE(copy.OnFileChange);
  ASSERT_EQ(copy.RuleItems().Count(), 2);
  EXPECT_NE(copy.RuleItems().Items(0), source.RuleItems().Items(0));
  EXPECT_EQ(copy.RuleItems().Items(0)->Description(), "Exclude if path contains 'temp'");
  EXPECT_EQ(copy.RuleItems().Items(1)->Mask(), nullptr);
  EXPECT_THROW(copy.IsIncluded("C:\\Src\\", "a.doc"), EAssertionFailed);
  copy.PrepareMasks();
  // The copy now includes a.doc: its path holds no "temp" and the name matches *.doc.
  EXPECT_TRUE(copy.IsIncluded("C:\\Src\\", "a.doc"));

  // An item assigned new contents must not keep testing its old pattern.
  TRuleItem* prepared = source.RuleItems().Items(1);
  prepared->Assign(copy.RuleItems().Items(0));
  EXPECT_EQ(prepared->Mask(), nullptr);

  // Assigning between a rule and a rule item, in either direction, raises EConvertError.
  try {
    copy.Assign(source.RuleItems().Items(0));
    FAIL() << "a rule item was assigned to a rule";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TRuleItem to a TRule");
  }
  EXPECT_THROW(prepared->Assign(&copy), EConvertError);
}

// Puts "C:" before the host path and turns "/" into "\", so "/tmp/x" becomes "C:\tmp\x".
std::string WindowsForm(const std::string& hostPath) {
  std::string path = "C:" + hostPath;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

TEST(Rule, CheckSourceDirectoryReportsMissingFolders) {
  test::TempDir dir;
  dir.WriteFile("Data/a.doc", "x");
  TRuleCollection rules;
  TRule& rule = *rules.Add();

  rule.SourceDirectory = WindowsForm(dir / "Data");
  std::string message = "kept";
  // An existing folder leaves the message as it was and only appends the trailing "\".
  rule.CheckSourceDirectory(message);
  EXPECT_EQ(message, "kept");
  EXPECT_EQ(rule.SourceDirectory, WindowsForm(dir / "Data") + "\\");

  // A file is not a folder.
  for (const std::string& missing : {WindowsForm(dir / "Gone\\"), WindowsForm(dir / "Data/a.doc")}) {
    rule.SourceDirectory = missing;
    message.clear();
    rule.CheckSourceDirectory(message);
    // The message quotes SourceDirectory as it stands after the check.
    EXPECT_EQ(message, "Source directory \"" + rule.SourceDirectory + "\", does not exist");
  }

  rule.SourceDirectory = "";
  message.clear();
  rule.CheckSourceDirectory(message);
  // An empty source stays empty, with no "\" appended, and is reported as missing.
  EXPECT_EQ(rule.SourceDirectory, "");
  EXPECT_EQ(message, "Source directory \"\", does not exist");

  // Other drives are not mapped by the built-in check; a hook can take over.
  rule.SourceDirectory = "E:\\";
  message.clear();
  rule.CheckSourceDirectory(message);
  EXPECT_FALSE(message.empty());
  std::string asked;
  // The hook receives the source as stored, "E:\", and returning true clears the error; the
  // previous hook is put back so later checks use the built-in one.
  TDirectoryExistsHook previous = SetDirectoryExistsHook([&](const std::string& d) {
    asked = d;
    return true;
  });
  message.clear();
  rule.CheckSourceDirectory(message);
  SetDirectoryExistsHook(previous);
  EXPECT_EQ(asked, "E:\\");
  EXPECT_EQ(message, "");
}

TEST(Rule, SortByCompareRules) {
  TRuleCollection rules;
  for (const char* dir : {"D:\\b\\", "c:\\A\\", "C:\\a\\z\\"}) rules.Add()->SourceDirectory = dir;
  TRule* first = rules.Items(0);
  TCollectionSort sorter;
  sorter.Compare = CompareRules;
  // TCollectionSort with CompareRules orders by source ignoring case, moving contents between the
  // existing rule objects.
  sorter.Sort(rules);
  ASSERT_EQ(rules.Count(), 3);
  EXPECT_EQ(rules.Items(0)->SourceDirectory, "c:\\A\\");
  EXPECT_EQ(rules.Items(1)->SourceDirectory, "C:\\a\\z\\");
  EXPECT_EQ(rules.Items(2)->SourceDirectory, "D:\\b\\");
  // Contents move, the objects stay.
  EXPECT_EQ(rules.Items(0), first);

  // "\" sorts after the letters, which are folded to upper case.
  int result = 0;
  TRule& a = *rules.Items(0);
  TRule& b = *rules.Items(1);
  a.SourceDirectory = "C:\\a\\";
  b.SourceDirectory = "C:\\aB\\";
  // At the fifth character "\" (0x5C) meets "B" (0x42), so "C:\a\" sorts after "C:\aB\".
  CompareRules(&a, &b, result);
  EXPECT_GT(result, 0);
}

// Joins the property names, each followed by a space.
std::string Names(const TPropList& props) {
  std::string s;
  for (const auto& p : props) s += p.Name + " ";
  return s;
}

TEST(Rule, PublishedProperties) {
  TRuleCollection rules;
  TRule& rule = *rules.Add();
  TRuleItem& item = *rule.RuleItems().Add();
  const std::vector<std::string> operations{"trtInclude", "trtExclude"};
  const std::vector<std::string> conds{"triFileAndPath", "triFile", "triPath", "triExtension"};
  const std::vector<std::string> operands{"troEquals", "troNotEqual", "troContains", "troNotContains", "troMatches"};
  const struct {
    const TPersistent* Object;
    const char* Name;
    TPropKind Kind;
    std::vector<std::string> Members;
    // Enum defaults are ordinals: Include (0), File (1) and Matches (4), which together give a new
    // item's "Include if file matches '*'".
    std::optional<int64_t> Default;
    bool Writable;
  } expected[] = {
      {&rule, "SourceDirectory", TPropKind::String, {}, {}, true},
      {&rule, "IncludeSubdirs", TPropKind::Boolean, {}, {}, true},
      {&rule, "OnFileChange", TPropKind::Boolean, {}, {}, true},
      {&rule, "RuleItems", TPropKind::Collection, {}, {}, true},
      {&item, "Operation", TPropKind::Enumeration, operations, 0, true},
      {&item, "IfCond", TPropKind::Enumeration, conds, 1, true},
      {&item, "Operand", TPropKind::Enumeration, operands, 4, true},
      {&item, "Text", TPropKind::String, {}, {}, true},
      {&item, "Description", TPropKind::String, {}, {}, false},
  };
  // Properties must appear in this order; Description is the only one without a setter.
  EXPECT_EQ(Names(rule.Properties()), "SourceDirectory IncludeSubdirs OnFileChange RuleItems ");
  EXPECT_EQ(Names(item.Properties()), "Operation IfCond Operand Text Description ");
  // Keeps one position per object, so each object's property list is walked in order.
  std::map<const TPersistent*, size_t> next;
  for (const auto& e : expected) {
    const TPropList& props = e.Object->Properties();
    const TPropInfo& p = props.at(next[e.Object]++);
    EXPECT_EQ(p.Name, e.Name);
    EXPECT_EQ(p.Kind, e.Kind) << e.Name;
    EXPECT_EQ(p.Members, e.Members) << e.Name;
    EXPECT_EQ(p.Default, e.Default) << e.Name;
    EXPECT_TRUE(p.Stored) << e.Name;
    EXPECT_EQ(p.HasSetter(), e.Writable) << e.Name;
    EXPECT_TRUE(p.HasGetter()) << e.Name;
  }
  // Strings whose new value is not empty are written also when emptied.
  EXPECT_TRUE(rule.Properties()[0].StoreEmpty);
  EXPECT_TRUE(item.Properties()[3].StoreEmpty);

  // The accessors reach the fields.
  TPersistent& r = rule;
  // The setters work through a TPersistent reference and reach the rule's own fields.
  rule.Properties()[0].SetString(r, "C:\\X\\");
  rule.Properties()[1].SetOrdinal(r, 0);
  EXPECT_EQ(rule.SourceDirectory, "C:\\X\\");
  EXPECT_FALSE(rule.IncludeSubdirs);
  EXPECT_EQ(rule.Properties()[3].GetObject(r), &rule.RuleItems());
  TPersistent& i = item;
  // Ordinal 2 is troContains, and the read-only Description follows the change.
  item.Properties()[2].SetOrdinal(i, 2);
  EXPECT_EQ(item.Operand, TRuleOperand::troContains);
  EXPECT_EQ(item.Properties()[4].GetString(i), "Include if file contains '*'");
}

} // namespace
} // namespace tarnwall

namespace tarnwall {
namespace {

// A new rule's source defaults to "<New node>" and a new item's text to "*", so getting "" back
// shows the empty strings were written and read, not just defaulted.
TEST(RuleStream, EmptyTextSurvivesARoundTrip) {
  TRuleCollection rules;
  TRule* rule = rules.Add();
  rule->SourceDirectory = "";
  TRuleItem* item = rule->RuleItems().Add();
  item->Operand = TRuleOperand::troEquals;
  item->IfCond = TRuleIf::triExtension;
  item->Text = "";
  TWriter w;
  w.WriteCollection(rules);
  TRuleCollection back;
  TReader r(w.Data());
  r.ReadCollection(back);
  ASSERT_EQ(back.Count(), 1);
  EXPECT_EQ(back.Items(0)->SourceDirectory, "");
  ASSERT_EQ(back.Items(0)->RuleItems().Count(), 1);
  EXPECT_EQ(back.Items(0)->RuleItems().Items(0)->Text, "");
  EXPECT_EQ(back.Items(0)->RuleItems().Items(0)->Description(), "Include if extension equals ''");
}

} // namespace
} // namespace tarnwall
