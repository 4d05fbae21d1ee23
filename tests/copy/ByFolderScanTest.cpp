// A mirror run judges the source a folder at a time and keeps only what it
// will copy; what it lists and deletes as no longer on the source must be
// exactly what a run that first walks both whole trees finds. Each case runs
// both ways on the same destination and compares the log and the result.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "copy/CopyTestSupport.h"
#include "support/LockHolder.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

// The same run with the whole-tree reduction and deletion walk.
class TWholeTreeCopy : public TDirectCopy {
public:
  using TDirectCopy::TDirectCopy;

protected:
  bool ReducesByFolder() const override { return false; }
};

struct Outcome {
  std::string Text, Files, Dirs, Errors, Copied, Open;
  std::map<std::string, std::string> Tree;
  std::vector<std::string> Folders;
};

class ByFolderScan : public CopyRunTest {
protected:
  void SetUp() override {
    src_ = dir_ / "src";
    dst_ = dir_ / "dst";
    for (const char* f : {"a.txt", "b.txt", "sub/c.txt", "sub/deeper/d.txt", "gone/g1.txt", "gone/deep/g2.txt",
                          "turn/t.txt", "flat", "other/o.txt", "keepx.tmp", "sub/y.tmp", "sub/busy.txt"})
      dir_.WriteFile(std::string("src/") + f, f);
    fs::create_directories(src_ + "/empty/inner");
  }

  // After a first run: files and folders deleted, a folder that became a
  // file and a file that became a folder, an excluded name, files the user
  // put at the destination (in a kept folder, in one above the rule, in a
  // folder of their own), a killed copy's leftover.
  void ChangeTheSource() {
    fs::remove(src_ + "/b.txt");
    dir_.WriteFile("src/sub/c.txt", "sub/c.txt, longer now");
    dir_.WriteFile("src/sub/busy.txt", "changed, and held open by another program");
    fs::remove_all(src_ + "/gone");
    fs::remove_all(src_ + "/turn");
    dir_.WriteFile("src/turn", "now a file");
    fs::remove(src_ + "/flat");
    dir_.WriteFile("src/flat/inside.txt", "now a folder");
    fs::remove_all(src_ + "/empty/inner");
    dir_.WriteFile("dst/sub/stray.txt", "put here");
    dir_.WriteFile("dst/theirs/deep/t.txt", "their own");
    dir_.WriteFile("dst/sub/.tarnwall-0123456789ABCDEF.tmp", "half");
    dir_.WriteFile("dst/theirs/.tarnwall-FEDCBA9876543210.tmp", "half");
  }

  template <class TRun> Outcome RunOn(TMirrorItem& Item, const std::string& Snapshot) {
    fs::remove_all(dst_);
    EXPECT_EQ(std::system(("cp -a '" + Snapshot + "' '" + dst_ + "'").c_str()), 0);
    TLogItem* entry = Run<TRun>(Item);
    Outcome out;
    out.Text = entry->Text();
    for (auto [node, text] :
         {std::pair{&out.Files, "Files no longer on source"}, std::pair{&out.Dirs, "Directories no longer on source"},
          std::pair{&out.Errors, "Errors"}, std::pair{&out.Copied, "Files copied to destination"},
          std::pair{&out.Open, "The following files were skipped because they were open"}})
      if (const TLogItem* child = ChildNamed(entry, text)) *node = child->Text() + "\n" + DumpEntry(child);
    out.Tree = TreeOf(dst_);
    out.Folders = FoldersOf(dst_);
    return out;
  }

  std::string src_, dst_;
};

TEST_F(ByFolderScan, ListsAndDeletesWhatTheWholeTreeWalkDoes) {
  struct Case {
    const char* Name;
    TDirectoryTypes Replication;
    bool ReplicateEmpty, Delete, SecondRule;
  };
  const Case cases[] = {
      {"intelligent, listed only", tdtIntelligent, false, false, false},
      {"intelligent, deleted", tdtIntelligent, false, true, false},
      {"intelligent, empty folders kept, deleted", tdtIntelligent, true, true, false},
      {"full paths, deleted", tdtFull, false, true, false},
      {"full paths, empty folders kept, listed only", tdtFull, true, false, false},
      {"two rules apart, deleted", tdtIntelligent, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir_.Path());
    SetUp();
    TMirrorItem& item = NewItem(c.Name, c.SecondRule ? src_ + "/sub" : src_, dst_);
    if (c.SecondRule) {
      AddRule(item, src_ + "/other");
    } else {
      ExcludeFromFirstRule(item, "*.tmp");
    }
    item.DirectoryReplication = c.Replication;
    item.ReplicateEmpty = c.ReplicateEmpty;
    item.DumpDeletedFiles = true;
    item.DumpActualFiles = true;
    item.DeleteDeletedFiles = c.Delete;
    Run(item);
    ChangeTheSource();
    const std::string snapshot = dir_ / "snapshot";
    ASSERT_EQ(std::system(("cp -a '" + dst_ + "' '" + snapshot + "'").c_str()), 0);

    // A file another program holds open is skipped, and its backup stays.
    item.Options().CheckToSeeIfFilesOpen = true;
    item.Options().OpenFileCheckType = ofctSkip;
    const LockHolder holder(src_ + "/sub/busy.txt", LockHolder::FcntlWrite);
    const Outcome byFolder = RunOn<TDirectCopy>(item, snapshot);
    const Outcome whole = RunOn<TWholeTreeCopy>(item, snapshot);
    EXPECT_EQ(byFolder.Open, whole.Open);
    EXPECT_NE(byFolder.Open.find("busy.txt"), std::string::npos) << byFolder.Open;
    const auto kept = std::find_if(byFolder.Tree.begin(), byFolder.Tree.end(),
                                   [](const auto& File) { return File.first.ends_with("sub/busy.txt"); });
    ASSERT_NE(kept, byFolder.Tree.end());
    EXPECT_EQ(kept->second, "sub/busy.txt"); // the first run's copy
    EXPECT_EQ(byFolder.Text, whole.Text);
    EXPECT_EQ(byFolder.Files, whole.Files);
    EXPECT_EQ(byFolder.Dirs, whole.Dirs);
    EXPECT_EQ(byFolder.Errors, whole.Errors);
    EXPECT_EQ(byFolder.Copied, whole.Copied); // the same files, in the same order
    EXPECT_EQ(byFolder.Tree, whole.Tree);
    EXPECT_EQ(byFolder.Folders, whole.Folders);
    // There was something to list, so this is no comparison of nothings.
    EXPECT_NE(byFolder.Files.find("stray.txt"), std::string::npos) << byFolder.Files;
    EXPECT_NE(byFolder.Dirs.find("theirs"), std::string::npos) << byFolder.Dirs;
    EXPECT_NE(byFolder.Copied.find("c.txt"), std::string::npos) << byFolder.Copied;
    EXPECT_FALSE(fs::exists(dst_ + "/sub/.tarnwall-0123456789ABCDEF.tmp"));
    items_.Delete(&item);
  }
}

} // namespace
} // namespace tarnwall::test
