// Runs that write only where the user put the backup and never lose the
// newest one: a destination whose disk is gone, a stop that lands while the
// generations shift, missing source folders, and backups that lie in other
// items' sources.
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "copy/CopyTestSupport.h"
#include "copy/ZipCopy.h"
#include "platform/FileSystem.h"
#include "platform/Mounts.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

class DestinationSafety : public CopyRunTest {
protected:
  void SetUp() override {
    src_ = dir_ / "src";
    dir_.WriteFile("src/a.txt", "alpha");
    dir_.WriteFile("src/sub/b.txt", "bravo");
  }
  void TearDown() override {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }
  // A tmpfs at Folder (made); false where mounting is not allowed.
  bool MountTmpfs(const std::string& Folder) {
    fs::create_directories(Folder);
    if (::mount("tarnwall-test", Folder.c_str(), "tmpfs", 0, "size=4m") != 0) return false;
    mounted_ = Folder;
    return true;
  }
  void Unmount() {
    ASSERT_EQ(::umount2(mounted_.c_str(), 0), 0);
    mounted_.clear();
  }
  std::string src_, mounted_;
};

TEST_F(DestinationSafety, DiskGoneFromItsMountFolderIsNotConnectedAndNothingIsWritten) {
  const std::string media = dir_ / "media";
  if (!MountTmpfs(media)) GTEST_SKIP() << "cannot mount a tmpfs here";
  TMirrorItem& item = NewItem("Stick", src_, media + "/backup");
  TLogItem* first = Run(item);
  ASSERT_EQ(first->MsgType(), TLogMessageType::lmtTick) << Dump(first);
  EXPECT_EQ(TreeOf(media + "/backup"), TreeOf(src_));
  // The run remembers the file system the destination lay on.
  EXPECT_EQ(item.DestinationMount, media);
  EXPECT_EQ(item.DestinationMountPath, item.DestinationPath());

  // Unplugged: the mount folder stays, empty, on the disk below.
  Unmount();
  dir_.WriteFile("src/c.txt", "charlie");
  TLogItem* second = Run(item);
  EXPECT_EQ(second->MsgType(), TLogMessageType::lmtError) << Dump(second);
  EXPECT_EQ(item.LastExecutionState, stError);
  EXPECT_NE(Dump(second).find("is not connected"), std::string::npos) << Dump(second);
  EXPECT_NE(Dump(second).find(media), std::string::npos) << "names the missing disk\n" << Dump(second);
  EXPECT_TRUE(fs::is_empty(media)) << "nothing written on the disk below";

  // The same with the mount folder removed, as desktops do.
  fs::remove(media);
  TLogItem* third = Run(item);
  EXPECT_EQ(third->MsgType(), TLogMessageType::lmtError) << Dump(third);
  EXPECT_FALSE(fs::exists(media));

  // Plugged in again: the run goes on where it was.
  ASSERT_TRUE(MountTmpfs(media));
  TLogItem* fourth = Run(item);
  EXPECT_EQ(fourth->MsgType(), TLogMessageType::lmtTick) << Dump(fourth);
  EXPECT_EQ(TreeOf(media + "/backup"), TreeOf(src_));
}

TEST_F(DestinationSafety, NewItemBelowMediaFoldersNeedsADiskMountedThere) {
  // As a new user has it: no memory of a mount, the stick's folder left
  // empty by an unmount.
  const std::optional<platform::MountEntry> mnt = platform::MountOf("/media");
  if (!mnt || mnt->MountPoint == "/media") GTEST_SKIP() << "/media is a mount of its own here";
  const std::string stick = "/media/tarnwall-test-" + std::to_string(::getpid());
  fs::create_directories(stick);
  struct Remove {
    std::string Path;
    ~Remove() { fs::remove_all(Path); }
  } remove{stick};
  TMirrorItem& item = NewItem("Stick", src_, stick + "/backup");
  TLogItem* entry = Run(item);
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtError) << Dump(entry);
  EXPECT_NE(Dump(entry).find("no disk is mounted at " + stick), std::string::npos) << Dump(entry);
  EXPECT_TRUE(fs::is_empty(stick));
  // With the disk mounted the backup goes onto it.
  if (!MountTmpfs(stick)) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(Run(item)->MsgType(), TLogMessageType::lmtTick);
  EXPECT_EQ(TreeOf(stick + "/backup"), TreeOf(src_));
  Unmount();
}

TEST_F(DestinationSafety, FoldersAboveTheDestinationAreNeverMade) {
  TMirrorItem& item = NewItem("Far", src_, dir_ / "gone/deeper/backup");
  TLogItem* entry = Run(item);
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtError) << Dump(entry);
  EXPECT_NE(Dump(entry).find("is not connected"), std::string::npos) << Dump(entry);
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  // The destination's own folder is made when the one above it is there.
  fs::create_directories(dir_ / "gone/deeper");
  EXPECT_EQ(Run(item)->MsgType(), TLogMessageType::lmtTick);
  EXPECT_EQ(TreeOf(dir_ / "gone/deeper/backup"), TreeOf(src_));
}

// Counts the renames of generation folders and stops the run after the Nth.
class TStopAfterGenerationMove : public platform::ForwardingFileSystem {
public:
  TStopAfterGenerationMove(int Nth, std::atomic<TCopyBase*>& Run)
      : ForwardingFileSystem(platform::PosixFileSystem()), nth_(Nth), run_(Run) {}
  platform::WinError MoveFile(const std::string& From, const std::string& To, bool Replace) override {
    const platform::WinError err = Target().MoveFile(From, To, Replace);
    Count(From);
    return err;
  }
  platform::WinError ExchangePaths(const std::string& A, const std::string& B) override {
    const platform::WinError err = Target().ExchangePaths(A, B);
    Count(A);
    return err;
  }
  int Moves() const { return moves_; }

private:
  void Count(const std::string& From) {
    const auto cut = From.find_last_of("\\/");
    const std::string name = cut == std::string::npos ? From : From.substr(cut + 1);
    if (name.rfind("dst", 0) != 0) return;
    if (++moves_ == nth_ && run_.load() != nullptr) run_.load()->Terminate();
  }
  const int nth_;
  std::atomic<TCopyBase*>& run_;
  int moves_ = 0;
};

TEST_F(DestinationSafety, StopWhileGenerationsShiftStillPutsTheNewBackupInPlace) {
  TMirrorItem& item = NewItem("Kept", src_, dir_ / "dst");
  item.KeepNOlderBackups = 3;
  std::vector<std::map<std::string, std::string>> versions;
  for (int v = 1; v <= 3; ++v) {
    dir_.WriteFile("src/a.txt", "alpha " + std::to_string(v));
    versions.push_back(TreeOf(src_));
    ASSERT_EQ(Run(item)->MsgType(), TLogMessageType::lmtTick);
  }
  const std::string pristine = dir_ / "pristine";
  fs::create_directories(pristine);
  for (const char* g : {"dst", "dst-2", "dst-3"}) fs::copy(dir_ / g, pristine + "/" + g, fs::copy_options::recursive);
  dir_.WriteFile("src/a.txt", "alpha 4");
  const auto incoming = TreeOf(src_);

  // How many generation renames a whole run makes.
  std::atomic<TCopyBase*> none{nullptr};
  int total = 0;
  {
    TStopAfterGenerationMove counter(0, none);
    platform::ScopedFileSystem use(counter);
    Run(item);
    total = counter.Moves();
  }
  ASSERT_GE(total, 2);
  for (int n = 1; n <= total; ++n) {
    for (const char* g : {"dst", "dst-2", "dst-3", "dst-in-progress"}) fs::remove_all(dir_ / g);
    for (const char* g : {"dst", "dst-2", "dst-3"}) fs::copy(pristine + "/" + g, dir_ / g, fs::copy_options::recursive);
    std::atomic<TCopyBase*> run{nullptr};
    TStopAfterGenerationMove stopper(n, run);
    platform::ScopedFileSystem use(stopper);
    TLogItem* entry = Run(item, std::function<void(TDirectCopy&)>([&](TDirectCopy& R) { run = &R; }));
    EXPECT_EQ(TreeOf(dir_ / "dst"), incoming) << "stop after generation rename " << n << "\n" << Dump(entry);
    EXPECT_EQ(TreeOf(dir_ / "dst-2"), versions[2]) << n;
    EXPECT_EQ(TreeOf(dir_ / "dst-3"), versions[1]) << n;
    EXPECT_FALSE(fs::exists(dir_ / "dst-in-progress")) << n;
  }
}

TEST_F(DestinationSafety, MissingSourceFolderTerminatesTheRunAndSaysSo) {
  struct Case {
    const char* Name;
    bool MissingFirst;
  };
  for (const Case c : {Case{"first rule", true}, Case{"second rule", false}}) {
    SCOPED_TRACE(c.Name);
    // Rules are kept sorted by folder: "a-..." comes before "src", "z-..." after.
    const std::string missing = dir_ / (c.MissingFirst ? "a-unplugged" : "z-unplugged");
    dir_.WriteFile(fs::path(missing).filename().string() + "/m.txt", "on the disk");
    const std::string dst = dir_ / ("dst-" + std::to_string(c.MissingFirst));
    TMirrorItem& item = NewItem(c.Name, "", dst);
    AddRule(item, src_);
    AddRule(item, missing);
    item.DirectoryReplication = tdtFull;
    item.DeleteDeletedFiles = true;
    ASSERT_EQ(item.Rules().Items(0)->SourceDirectory == WinPath(missing) + "\\", c.MissingFirst);
    ASSERT_EQ(Run(item)->MsgType(), TLogMessageType::lmtTick);
    const auto before = TreeOf(dst);

    // The disk holding the folder is not connected.
    fs::remove_all(missing);
    TLogItem* entry = Run(item);
    const std::string dump = Dump(entry);
    EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtError) << dump;
    EXPECT_EQ(item.LastExecutionState, stError);
    EXPECT_NE(dump.find("The source folder " + WinPath(missing) + "\\ does not exist"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("FTP"), std::string::npos) << dump;
    EXPECT_EQ(TreeOf(dst), before) << "nothing deleted";
  }
}

TEST_F(DestinationSafety, ItemsLeaveEveryItemsBackupsOutOfTheirScans) {
  // Three mirror items and a ZIP item write into the one source folder.
  dir_.WriteFile("src/data.bin", std::string(4096, 'x'));
  TMirrorItem& one = NewItem("One", src_, src_ + "/bk1");
  TMirrorItem& two = NewItem("Two", src_, src_ + "/bk2");
  two.KeepNOlderBackups = 2;
  TMirrorItem& three = NewItem("Three", src_, src_ + "/bk3");
  TMirrorItem& zip = NewItem("Arch", dir_ / "elsewhere", src_ + "/zips");
  zip.Options().CopyType = moctZIP;
  zip.KeepNOlderBackups = 2;
  dir_.WriteFile("elsewhere/e.txt", "echo");
  fs::create_directories(src_ + "/zips");
  const auto withAll = [&](TCopyBase& Run) { Run.Destinations = ItemDestinations(items_); };
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(Run<TZipCopy>(zip, withAll)->MsgType(), TLogMessageType::lmtTick);
    for (TMirrorItem* item : {&one, &two, &three})
      ASSERT_NE(Run<TDirectCopy>(*item, withAll)->MsgType(), TLogMessageType::lmtError) << item->Name;
  }
  ASSERT_TRUE(fs::exists(src_ + "/zips/Arch.zip"));
  ASSERT_TRUE(fs::exists(src_ + "/zips/Arch-2.zip"));
  ASSERT_TRUE(fs::exists(src_ + "/bk2-2"));
  // Each backup holds the source's own files and the folder the archives lie
  // in, but no backup and no archive.
  for (const char* backup : {"bk1", "bk2", "bk2-2", "bk3"}) {
    SCOPED_TRACE(backup);
    for (const auto& [path, content] : TreeOf(src_ + "/" + backup)) {
      EXPECT_EQ(path.rfind("bk", 0), std::string::npos) << path;
      EXPECT_EQ(path.rfind("zips/", 0), std::string::npos) << path;
    }
    EXPECT_TRUE(fs::exists(src_ + "/" + backup + "/data.bin"));
  }
  // Said once per run for each destination met.
  TLogItem* entry = Run<TDirectCopy>(three, withAll);
  const std::string dump = Dump(entry);
  const std::string line = "The destination " + WinPath(src_) + "\\bk2\\ of the item Two lies inside a source folder";
  const auto at = dump.find(line);
  EXPECT_NE(at, std::string::npos) << dump;
  EXPECT_EQ(dump.find(line, at + 1), std::string::npos) << dump;
  EXPECT_NE(dump.find("The ZIP archives of the item Arch"), std::string::npos) << dump;
}

TEST_F(DestinationSafety, ZipItemWhoseArchivesLieInItsSourceIsRefused) {
  TMirrorItem& zip = NewItem("Self", src_, src_ + "/sub");
  zip.Options().CopyType = moctZIP;
  TLogItem* entry = Run<TZipCopy>(zip);
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtError) << Dump(entry);
  EXPECT_NE(Dump(entry).find("inside its source folder"), std::string::npos) << Dump(entry);
  EXPECT_FALSE(fs::exists(src_ + "/sub/Self.zip"));
  EXPECT_FALSE(fs::exists(src_ + "/sub/Self-in-progress.zip"));
}

} // namespace
} // namespace tarnwall::test
