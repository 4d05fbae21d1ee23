#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "config/PathRoutines.h"
#include "files/RuleDirectoryScanner.h"
#include "files/ScannerTestSupport.h"
#include "platform/DosTime.h"
#include "support/LockHolder.h"

namespace tarnwall {
namespace {

using test::MakeTree;
using test::TempDir;
using test::WinPath;

// Appends a rule with its items in the given order. Each tuple is operation, condition, operand
// and text, so a caller builds include and exclude lines in one call.
TRule* AddRule(TRuleCollection& Rules, const std::string& Source, bool Subdirs,
               std::vector<std::tuple<TRuleOperation, TRuleIf, TRuleOperand, std::string>> Items) {
  TRule* rule = Rules.Add();
  rule->SourceDirectory = Source;
  rule->IncludeSubdirs = Subdirs;
  for (const auto& [op, cond, operand, text] : Items) {
    TRuleItem* item = rule->RuleItems().Add();
    item->Operation = op;
    item->IfCond = cond;
    item->Operand = operand;
    item->Text = text;
  }
  return rule;
}

// An include of files whose name matches Mask, the item most tests here use.
auto Include(const std::string& Mask) {
  return std::make_tuple(TRuleOperation::trtInclude, TRuleIf::triFile, TRuleOperand::troMatches, Mask);
}

// Returns the keys in Candidates' own iteration order, which is what the expectations compare
// against.
std::vector<std::string> CandidateKeys(const TRuleBasedDirectoryScanner& Scanner) {
  std::vector<std::string> keys;
  for (const auto& entry : Scanner.Candidates) keys.push_back(entry.first);
  return keys;
}

// A source tree below a temp folder with a mirror destination "dst\".
struct TTree {
  TempDir Dir;
  std::string Src;
  std::string Dst;
  // MakeTree writes each file with its relative path as content; for example, "src/a.txt" holds
  // those 9 bytes. dst/ is made empty so that Dst exists.
  explicit TTree(const std::vector<std::string>& Files) {
    MakeTree(Dir, Files);
    MakeTree(Dir, {"dst/"});
    Src = WinPath(Dir.Path()) + "\\src\\";
    Dst = WinPath(Dir.Path()) + "\\dst\\";
  }
  // Maps Src... to Dst... (directories and files).
  TCalcDestEvent Mirror() const {
    return [this](TRuleBasedDirectoryScanner&, const TRule&, const std::string& Folder, const std::string& File,
                  std::string& Dest) { Dest = Dst + Folder.substr(Src.size()) + File; };
  }
};

TEST(RuleDirectoryScanner, RuleWithoutItemsGivesNoCandidatesButWalksEverything) {
  TTree tree({"src/a.txt", "src/s/b.txt", "src/s/t/"});
  TRuleBasedDirectoryScanner scanner;
  AddRule(scanner.Rules(), tree.Src, true, {});
  // Any call here would mean a candidate reached the reduction.
  scanner.OnIsFileIdentical = [](auto&, auto&, auto&, bool&, bool&) { ADD_FAILURE() << "no candidate expected"; };
  scanner.Scan();
  EXPECT_TRUE(scanner.Candidates.empty());
  EXPECT_TRUE(scanner.FilesToCopy.empty());
  EXPECT_TRUE(scanner.NeededDirectories.Empty());
  // Both files and all three folders are walked, though none is a candidate.
  EXPECT_EQ(scanner.FileList.Count(), 2);
  EXPECT_EQ(scanner.DirectoryList.Keys(), (std::vector<std::string>{tree.Src, tree.Src + "s\\", tree.Src + "s\\t\\"}));
}

TEST(RuleDirectoryScanner, ALaterRuleThatWalksAFileWithoutIncludingItRemovesIt) {
  TTree tree({"src/a.doc", "src/b.txt", "src/s/c.doc", "src/s/d.txt"});
  TRuleBasedDirectoryScanner scanner;
  AddRule(scanner.Rules(), tree.Src, true, {Include("*.doc")});
  AddRule(scanner.Rules(), tree.Src, true, {Include("*.txt")});
  scanner.Scan();
  // The second rule walks the same tree. The .doc files it reaches without including them are
  // taken out again, so only its .txt files remain.
  EXPECT_EQ(CandidateKeys(scanner), (std::vector<std::string>{tree.Src + "b.txt", tree.Src + "s\\d.txt"}));
  EXPECT_EQ(scanner.FileList.Count(), 4); // every file walked, included or not
}

TEST(RuleDirectoryScanner, ExcludedPathsAreStillWalkedAndOnlyTheirFilesDropped) {
  TTree tree({"src/keep.txt", "src/temp/x.txt", "src/temp/deep/y.txt"});
  TRuleBasedDirectoryScanner scanner;
  AddRule(scanner.Rules(), tree.Src, true,
          {Include("*"), std::make_tuple(TRuleOperation::trtExclude, TRuleIf::triPath, TRuleOperand::troContains,
                                         std::string("temp"))});
  scanner.Scan();
  EXPECT_EQ(CandidateKeys(scanner), std::vector<std::string>{tree.Src + "keep.txt"});
  // The exclude drops files whose path contains "temp" but does not stop the walk into temp\deep\.
  EXPECT_TRUE(scanner.DirectoryList.Contains(tree.Src + "temp\\deep\\"));
}

TEST(RuleDirectoryScanner, DestinationsAndNeededDirectories) {
  TTree tree({"src/top.txt", "src/a/b/c.txt", "src/a/b/skip.bin", "src/e/only.bin", "src/f/"});
  TRuleBasedDirectoryScanner scanner;
  // The rule folder is a/: folders above it are never needed.
  AddRule(scanner.Rules(), tree.Src + "a\\", true, {Include("*.txt")});
  AddRule(scanner.Rules(), tree.Src + "e\\", true, {Include("*.txt")});
  scanner.OnCalcDestinationPath = tree.Mirror();
  scanner.Scan();

  EXPECT_EQ(scanner.NeededDirectories.Keys(), (std::vector<std::string>{tree.Src + "a\\", tree.Src + "a\\b\\"}));
  std::string dest;
  scanner.LookupDirectory(tree.Src + "a\\b\\", dest);
  EXPECT_EQ(dest, tree.Dst + "a\\b\\");
  scanner.LookupDirectory(tree.Src + "e\\", dest);
  EXPECT_EQ(dest, tree.Dst + "e\\");
  scanner.LookupDirectory(tree.Src, dest);
  EXPECT_EQ(dest, "<no dir match>");
  scanner.LookupFile(tree.Src + "a\\b\\c.txt", dest);
  EXPECT_EQ(dest, tree.Dst + "a\\b\\c.txt");
  scanner.LookupFile(tree.Src + "a\\b\\skip.bin", dest); // walked, not included
  EXPECT_EQ(dest, "<no file match>");
}

TEST(RuleDirectoryScanner, ReductionKeepsWhatIsNotIdenticalAndPassesNoFileMatch) {
  TTree tree({"src/new.txt", "src/same.txt", "src/changed.txt", "src/unmapped.txt"});
  TRuleBasedDirectoryScanner scanner;
  AddRule(scanner.Rules(), tree.Src, true, {Include("*")});
  const auto mirror = tree.Mirror();
  scanner.OnCalcDestinationPath = [&](TRuleBasedDirectoryScanner& S, const TRule& R, const std::string& Dir,
                                      const std::string& File, std::string& Dest) {
    if (File != "unmapped.txt") mirror(S, R, Dir, File, Dest);
  };
  std::map<std::string, std::string> asked; // record name -> destination handed over
  scanner.OnIsFileIdentical = [&](TRuleBasedDirectoryScanner&, const TDDSearchRec& Rec, const std::string& Dest,
                                  bool& Exists, bool& Same) {
    asked[Rec.Name] = Dest;
    // Size is the byte count of "src/" plus the name, e.g. 11 for new.txt. Time must equal Age
    // converted from its DOS date.
    EXPECT_EQ(Rec.Size, static_cast<std::int64_t>(("src/" + Rec.Name).size())); // content = relative path
    TDateTime fromAge = 0;
    ASSERT_TRUE(platform::FileDateToDateTime(Rec.Age, fromAge));
    EXPECT_EQ(Rec.Time, fromAge);
    EXPECT_TRUE(Rec.Attr & platform::faArchive);
    // The outcomes are: new.txt is missing, same.txt is present and equal, and changed.txt and
    // unmapped.txt are present but different. Only same.txt should be dropped.
    Exists = Rec.Name != "new.txt";
    Same = Rec.Name == "same.txt";
  };
  scanner.Scan();
  EXPECT_EQ(asked.size(), 4u);
  // An unmapped file still reaches the callback, with "<no file match>" as its destination, and is
  // judged like any other.
  EXPECT_EQ(asked["unmapped.txt"], "<no file match>");
  EXPECT_EQ(asked["new.txt"], tree.Dst + "new.txt");
  // Candidate order; only "exists and same" is left out.
  EXPECT_EQ(scanner.FilesToCopy,
            (std::vector<std::string>{tree.Src + "changed.txt", tree.Src + "new.txt", tree.Src + "unmapped.txt"}));
}

TEST(RuleDirectoryScanner, WithoutIdenticalTestTheCopyListIsEmpty) {
  TTree tree({"src/a.txt", "src/b.txt"});
  TRuleBasedDirectoryScanner scanner;
  AddRule(scanner.Rules(), tree.Src, true, {Include("*")});
  scanner.Scan();
  EXPECT_EQ(scanner.Candidates.size(), 2u);
  // With no OnIsFileIdentical set, no file is judged, so none is queued for copying.
  EXPECT_TRUE(scanner.FilesToCopy.empty());
}

TEST(RuleDirectoryScanner, StoppingDuringTheFirstRuleEndsTheScanWithoutResults) {
  TTree tree({"src/a/1.txt", "src/a/2.txt", "src/b/3.txt"});
  TRuleBasedDirectoryScanner scanner;
  AddRule(scanner.Rules(), tree.Src + "a\\", true, {Include("*")});
  AddRule(scanner.Rules(), tree.Src + "b\\", true, {Include("*")});
  scanner.OnFile = [](TDirectoryScanner& Sender, const std::string&, std::uint32_t, std::int64_t, std::uint32_t,
                      const std::string&) { Sender.Running = false; };
  int identical = 0;
  scanner.OnIsFileIdentical = [&](auto&, auto&, auto&, bool&, bool&) { ++identical; };
  scanner.Scan();
  EXPECT_EQ(scanner.Candidates.size(), 1u);
  EXPECT_FALSE(scanner.DirectoryList.Contains(tree.Src + "b\\"));
  EXPECT_TRUE(scanner.NeededDirectories.Empty());
  EXPECT_TRUE(scanner.FilesToCopy.empty());
  EXPECT_EQ(identical, 0);
}

TEST(RuleDirectoryScanner, StoppingDuringTheReductionLeavesNoPartialCopyList) {
  TTree tree({"src/1.txt", "src/2.txt", "src/3.txt"});
  TRuleBasedDirectoryScanner scanner;
  AddRule(scanner.Rules(), tree.Src, true, {Include("*")});
  int identical = 0;
  scanner.OnIsFileIdentical = [&](TRuleBasedDirectoryScanner& Sender, auto&, auto&, bool&, bool&) {
    if (++identical == 2) Sender.Running = false;
  };
  scanner.Scan();
  // The second call stops the scan. The third file is never asked about, and the files already
  // judged are discarded too.
  EXPECT_EQ(identical, 2);
  EXPECT_TRUE(scanner.FilesToCopy.empty());
}

TEST(RuleDirectoryScanner, FileHeldOpenByAnotherProgramIsSkippedOnce) {
  TTree tree({"src/busy.txt", "src/free.txt"});
  // An fcntl write lock, held for the whole test, marks busy.txt as open by another program.
  test::LockHolder holder(tree.Dir / "src/busy.txt", test::LockHolder::FcntlWrite);
  struct {
    bool Check, Skip;
    bool Skipped;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Check) + std::to_string(c.Skip));
    TRuleBasedDirectoryScanner scanner;
    AddRule(scanner.Rules(), tree.Src, true, {Include("*")});
    scanner.CheckOpenFiles = c.Check;
    scanner.SkipWhenOpen = c.Skip;
    std::vector<std::string> skipped;
    scanner.OnFileSkipped = [&](TRuleBasedDirectoryScanner&, const std::string& File) { skipped.push_back(File); };
    // An empty judge leaves every file to be copied, so FilesToCopy shows exactly what was
    // skipped.
    scanner.OnIsFileIdentical = [](auto&, auto&, auto&, bool&, bool&) {};
    scanner.Scan();
    if (c.Skipped) {
      EXPECT_EQ(skipped, std::vector<std::string>{tree.Src + "busy.txt (open by another program)"});
      EXPECT_EQ(scanner.FilesToCopy, std::vector<std::string>{tree.Src + "free.txt"});
    } else {
      EXPECT_TRUE(skipped.empty());
      EXPECT_EQ(scanner.FilesToCopy.size(), 2u);
    }
  }
}

TEST(RuleDirectoryScanner, KeyedByNameAloneStillFindsFilesAndFolders) {
  TTree tree({"src/a/x.txt", "src/b/y.txt"});
  TRuleBasedDirectoryScanner scanner;
  AddRule(scanner.Rules(), tree.Src, true, {Include("*")});
  scanner.Options.DumpSubdirs = false;
  scanner.OnCalcDestinationPath = tree.Mirror();
  std::vector<std::string> dests;
  scanner.OnIsFileIdentical = [&](auto&, auto&, const std::string& Dest, bool&, bool&) { dests.push_back(Dest); };
  scanner.Scan();
  // With DumpSubdirs off, Candidates are keyed by bare file name, yet each destination keeps its
  // folder.
  EXPECT_EQ(CandidateKeys(scanner), (std::vector<std::string>{"x.txt", "y.txt"}));
  EXPECT_EQ(dests, (std::vector<std::string>{tree.Dst + "a\\x.txt", tree.Dst + "b\\y.txt"}));
  EXPECT_EQ(scanner.NeededDirectories.Keys(), (std::vector<std::string>{tree.Src, tree.Src + "a\\", tree.Src + "b\\"}));
  EXPECT_EQ(scanner.FilesToCopy, (std::vector<std::string>{"x.txt", "y.txt"}));
}

TEST(RuleDirectoryScanner, NamesWithAColonPassTheReduction) {
  TTree tree({"src/a:b.txt"});
  TRuleBasedDirectoryScanner scanner;
  AddRule(scanner.Rules(), tree.Src, true, {Include("*")});
  scanner.OnIsFileIdentical = [](auto&, auto&, auto&, bool&, bool&) {};
  scanner.Scan();
  EXPECT_EQ(scanner.FilesToCopy, std::vector<std::string>{tree.Src + "a:b.txt"});
}

// ':' is an ordinary name character below a drive root: a file and a folder
// named with one are walked, mapped, copied and removed under their own names.
TEST(RuleDirectoryScanner, NamesWithAColonAreMappedAndCopiedWhole) {
  TTree tree({"src/a:b.txt", "src/x:y/c:d.txt"});
  TRuleBasedDirectoryScanner scanner;
  AddRule(scanner.Rules(), tree.Src, true, {Include("*")});
  scanner.OnCalcDestinationPath = tree.Mirror();
  std::map<std::string, std::string> dests; // source -> destination
  scanner.OnIsFileIdentical = [&](auto&, const TDDSearchRec& Source, const std::string& Dest, bool&, bool&) {
    dests[Source.Directory + Source.Name] = Dest;
  };
  scanner.Scan();
  EXPECT_EQ(scanner.NeededDirectories.Keys(), (std::vector<std::string>{tree.Src, tree.Src + "x:y\\"}));
  EXPECT_EQ(dests, (std::map<std::string, std::string>{{tree.Src + "a:b.txt", tree.Dst + "a:b.txt"},
                                                       {tree.Src + "x:y\\c:d.txt", tree.Dst + "x:y\\c:d.txt"}}));
  ASSERT_EQ(scanner.FilesToCopy.size(), 2u);

  // Copying to the mapped destinations checks that the colon survives on the host.
  // ForceDirectories makes x:y first, and DeleteTree later removes it whole.
  TLocalDestination device(tree.Dst, 0);
  for (const std::string& source : scanner.FilesToCopy) {
    device.ForceDirectories(ExtractPathPart(dests[source]));
    device.CopyFile(source, dests[source]);
  }
  EXPECT_EQ(tree.Dir.ReadFile("dst/a:b.txt"), "src/a:b.txt");
  EXPECT_EQ(tree.Dir.ReadFile("dst/x:y/c:d.txt"), "src/x:y/c:d.txt");
  EXPECT_EQ(test::HostListing(tree.Dir / "dst"), (std::vector<std::string>{"a:b.txt", "x:y"}));
  device.DeleteTree(tree.Dst + "x:y\\");
  EXPECT_EQ(test::HostListing(tree.Dir / "dst"), std::vector<std::string>{"a:b.txt"});
}

TEST(RuleDirectoryScanner, InvalidMaskEndsTheScan) {
  TTree tree({"src/a.txt"});
  TRuleBasedDirectoryScanner scanner;
  AddRule(scanner.Rules(), tree.Src, true, {Include("[]")});
  // The mask "[]" is rejected, and the EMaskException comes out of Scan.
  EXPECT_THROW(scanner.Scan(), EMaskException);
}

TEST(RuleDirectoryScanner, RulesAreCopiedAndOneDeviceServesEveryRule) {
  TTree tree({"src/a/1.txt", "src/b/2.txt"});
  TRuleCollection rules;
  AddRule(rules, tree.Src + "a\\", true, {Include("*")});
  AddRule(rules, tree.Src + "b\\", true, {Include("*")});
  TRuleBasedDirectoryScanner scanner;
  scanner.SetRules(rules);
  rules.Clear(); // the scanner works on its own copy
  std::vector<std::string> created;
  scanner.OnCreateDestinationDevice = [&](TDirectoryScanner&, TDestinationDevice&, const std::string& Path) {
    created.push_back(Path);
  };
  scanner.Scan();
  // Only one device is created, for the first rule's folder, even though the second rule's folder
  // is elsewhere.
  EXPECT_EQ(created, std::vector<std::string>{tree.Src + "a\\"});
  EXPECT_EQ(scanner.Candidates.size(), 2u);
}

TEST(RuleDirectoryScanner, ScannersOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<TTree>> trees;
  // unique_ptr keeps each TTree at one address, which the this captured by Mirror relies on.
  for (int t = 0; t < kThreads; ++t)
    trees.push_back(std::make_unique<TTree>(std::vector<std::string>{"src/a.txt", "src/s/b.txt", "src/s/c.bin"}));
  std::vector<std::size_t> copies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        TRuleBasedDirectoryScanner scanner;
        AddRule(scanner.Rules(), trees[t]->Src, true, {Include("*.txt")});
        scanner.OnCalcDestinationPath = trees[t]->Mirror();
        scanner.OnIsFileIdentical = [](auto&, auto&, auto&, bool&, bool&) {};
        scanner.Scan();
        copies[t] = scanner.FilesToCopy.size();
      }
    });
  for (auto& thread : threads) thread.join();
  // Each tree holds two .txt files; c.bin is not included.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(copies[t], 2u);
}

} // namespace
} // namespace tarnwall
