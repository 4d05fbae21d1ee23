// A run that keeps several backups makes the new one from the newest complete
// one: unchanged files are shared (one inode, several names), changed or
// re-attributed ones are new files, and where links cannot be made the run
// copies and says why once.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "copy/CopyTestSupport.h"
#include "platform/FaultInjectingFileSystem.h"
#include "platform/FileSystem.h"
#include "restore/RestoreService.h"
#include "support/LockHolder.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

struct stat StatOf(const std::string& Path) {
  struct stat st {};
  EXPECT_EQ(::stat(Path.c_str(), &st), 0) << Path;
  return st;
}

bool SameFile(const std::string& A, const std::string& B) {
  const struct stat a = StatOf(A), b = StatOf(B);
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int CountOf(const std::string& Text, const std::string& Part) {
  int n = 0;
  for (auto at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) ++n;
  return n;
}

class GenerationLinks : public CopyRunTest {
protected:
  void SetUp() override {
    src_ = dir_ / "src";
    dst_ = dir_ / "dst";
    dir_.WriteFile("src/same.txt", "unchanged");
    dir_.WriteFile("src/edited.txt", "first");
    dir_.WriteFile("src/chmod.txt", "mode only");
    dir_.WriteFile("src/chown.txt", "owner only");
    dir_.WriteFile("src/sub/deep.txt", "deep and unchanged");
    dir_.WriteFile("src/locked.txt", "read-only");
    ::chmod((src_ + "/locked.txt").c_str(), 0444);
    ::chmod((src_ + "/chmod.txt").c_str(), 0640);
  }

  // Changes one file's content, one file's mode and (as root) one file's owner.
  void ChangeSome() {
    // A different size and a later time, so the scan sees the change.
    dir_.WriteFile("src/edited.txt", "second version");
    ::chmod((src_ + "/chmod.txt").c_str(), 0600);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((src_ + "/chown.txt").c_str(), 4321, 4321), 0);
    }
  }

  TMirrorItem& Keep3() {
    TMirrorItem& item = NewItem("Docs", src_, dst_);
    item.KeepNOlderBackups = 3;
    item.DeleteDeletedFiles = true;
    return item;
  }

  std::string src_, dst_;
};

TEST_F(GenerationLinks, UnchangedFilesAreSharedChangedOrReattributedOnesAreNot) {
  TMirrorItem& item = Keep3();
  Run(item);
  const auto first = TreeOf(dst_);
  ChangeSome();
  TLogItem* entry = Run(item);
  const std::string dump = Dump(entry);
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(entry->Text(), std::string("Docs, completed   (") + (root ? "3" : "2") + " files)") << dump;
  EXPECT_NE(dump.find(std::string("Files linked to the previous backup: ") + (root ? "3" : "4")), std::string::npos)
      << dump;

  for (const char* name : {"same.txt", "sub/deep.txt", "locked.txt"})
    EXPECT_TRUE(SameFile(dst_ + "/" + name, dst_ + "-2/" + name)) << name;
  EXPECT_FALSE(SameFile(dst_ + "/edited.txt", dst_ + "-2/edited.txt"));
  EXPECT_FALSE(SameFile(dst_ + "/chmod.txt", dst_ + "-2/chmod.txt"));
  EXPECT_NE(SameFile(dst_ + "/chown.txt", dst_ + "-2/chown.txt"), root);

  // Each generation keeps what its run saw, attributes included.
  EXPECT_EQ(TreeOf(dst_ + "-2"), first);
  EXPECT_EQ(dir_.ReadFile("dst/edited.txt"), "second version");
  EXPECT_EQ(StatOf(dst_ + "-2/chmod.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(StatOf(dst_ + "/chmod.txt").st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(StatOf(dst_ + "/chown.txt").st_uid, 4321u);
    EXPECT_EQ(StatOf(dst_ + "-2/chown.txt").st_uid, 0u);
  }
}

TEST_F(GenerationLinks, DroppingTheOldestLeavesTheOthersWholeAndEachRestores) {
  TMirrorItem& item = Keep3();
  std::vector<std::map<std::string, std::string>> seen; // by run
  for (int run = 1; run <= 4; ++run) {
    dir_.WriteFile("src/run.txt", "run " + std::to_string(run));
    if (run == 3) fs::remove(src_ + "/sub/deep.txt");
    Run(item);
    seen.push_back(TreeOf(src_));
  }
  // Run 4 removed the generation of run 1, which shared same.txt and the
  // read-only locked.txt with the others: their names there are gone, the
  // files themselves (data and mode) are as they were.
  EXPECT_FALSE(fs::exists(dst_ + "-4"));
  EXPECT_TRUE(SameFile(dst_ + "/locked.txt", dst_ + "-3/locked.txt"));
  EXPECT_EQ(StatOf(dst_ + "/locked.txt").st_mode & 07777, 0444u);
  EXPECT_EQ(StatOf(dst_ + "/same.txt").st_nlink, 3u);

  const auto store = TBackupStore::ForItem(item);
  for (int generation = 1; generation <= 3; ++generation) {
    SCOPED_TRACE("generation " + std::to_string(generation));
    const std::string target = dir_ / ("restored-" + std::to_string(generation));
    fs::create_directories(target);
    TRestoreService service(item, *store);
    TRestoreRequest request;
    request.Generation = generation;
    request.Folder = WinPath(target) + "\\";
    EXPECT_EQ(service.Restore(request).ExitStatus(), 0);
    // Restored below the folder under the source's own path.
    std::map<std::string, std::string> restored;
    const std::string below = src_.substr(1) + "/";
    for (const auto& [path, content] : TreeOf(target)) {
      const auto at = path.find(below);
      restored[at == std::string::npos ? path : path.substr(at + below.size())] = content;
    }
    EXPECT_EQ(restored, seen[static_cast<std::size_t>(4 - generation)]);
  }
  EXPECT_EQ(TRestoreService(item, *store).Verify(1).ExitStatus(), 0);
}

// A program holding a file of the newest backup open does not keep the run
// from dropping the oldest backup, which shares that file.
TEST_F(GenerationLinks, AFileInUseInTheNewestBackupDoesNotKeepTheOldestFromGoing) {
  TMirrorItem& item = Keep3();
  for (int run = 1; run <= 3; ++run) {
    dir_.WriteFile("src/run.txt", "run " + std::to_string(run));
    Run(item);
  }
  const LockHolder holder(dst_ + "/same.txt", LockHolder::FlockExclusive);
  dir_.WriteFile("src/run.txt", "run 4");
  TLogItem* entry = Run(item);
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << Dump(entry);
  EXPECT_EQ(dir_.ReadFile("dst-3/run.txt"), "run 2");
  EXPECT_FALSE(fs::exists(dst_ + "-4"));
  EXPECT_EQ(StatOf(dst_ + "/same.txt").st_nlink, 3u);
}

// Back to one backup: replacing a read-only file the older backups share
// leaves their copy as it was, read-only bit included.
TEST_F(GenerationLinks, ReplacingASharedReadOnlyFileAfterLoweringTheCountLeavesTheOlderBackups) {
  TMirrorItem& item = Keep3();
  Run(item);
  Run(item);
  ASSERT_TRUE(SameFile(dst_ + "/locked.txt", dst_ + "-2/locked.txt"));
  item.KeepNOlderBackups = 1;
  ::chmod((src_ + "/locked.txt").c_str(), 0644);
  dir_.WriteFile("src/locked.txt", "read-only, second version");
  ::chmod((src_ + "/locked.txt").c_str(), 0444);
  TLogItem* entry = Run(item);
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << Dump(entry);
  EXPECT_EQ(dir_.ReadFile("dst/locked.txt"), "read-only, second version");
  EXPECT_EQ(StatOf(dst_ + "/locked.txt").st_mode & 07777, 0444u);
  EXPECT_EQ(dir_.ReadFile("dst-2/locked.txt"), "read-only");
  EXPECT_EQ(StatOf(dst_ + "-2/locked.txt").st_mode & 07777, 0444u);
}

// Where links fail, files are copied and the log says why, once a reason.
TEST_F(GenerationLinks, FilesAreCopiedWhereLinksFail) {
  struct Case {
    const char* Name;
    platform::WinError Code;
    bool Always;      // every link fails, else only the first
    const char* Said; // in the one line of the log
  };
  const Case cases[] = {
      {"no links on the file system", platform::ERROR_NOT_SUPPORTED, true, "cannot give a file a second name"},
      {"another file system", platform::ERROR_NOT_SAME_DEVICE, true, "on another file system"},
      {"a file at its link limit", platform::ERROR_TOO_MANY_LINKS, false, "limit of names per file"},
  };
  TMirrorItem& item = Keep3();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir_ / "dst");
    fs::remove_all(dir_ / "dst-2");
    Run(item);
    platform::FaultInjectingFileSystem faults(platform::PosixFileSystem());
    platform::ScopedFileSystem use(faults);
    if (c.Always)
      faults.FailAlways(platform::FaultOp::Link, c.Code);
    else
      faults.FailNth(platform::FaultOp::Link, 1, c.Code);
    TLogItem* entry = Run(item);
    const std::string dump = Dump(entry);
    EXPECT_EQ(CountOf(dump, "Unchanged files were copied, not shared with the previous backup"), 1) << dump;
    EXPECT_NE(dump.find(c.Said), std::string::npos) << dump;
    EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << dump;
    EXPECT_EQ(TreeOf(dst_), TreeOf(src_));
    EXPECT_EQ(TreeOf(dst_ + "-2"), TreeOf(src_));
    int shared = 0;
    for (const auto& [name, content] : TreeOf(src_)) shared += SameFile(dst_ + "/" + name, dst_ + "-2/" + name);
    // A file system without links is asked once, not once a file.
    EXPECT_EQ(shared, c.Always ? 0 : 5);
    EXPECT_EQ(faults.Calls(platform::FaultOp::Link), c.Always ? 1 : 6);
  }
}

} // namespace
} // namespace tarnwall::test
