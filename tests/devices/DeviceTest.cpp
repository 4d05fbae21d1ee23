/*
 * Tests of the destination devices against the drive table that DeviceDrives writes. They cover
 * the factory's choice between local and FTP devices, the shared base routines (ForceDirectories,
 * DeleteTree, CopyFolderAttributes and small helpers) and WaitForFileAccess. TRecordingDevice
 * wraps a local device and logs the exists, create and attr calls that the base code makes, so
 * tests can check their exact order. A forwarding file system and a fake clock make races and
 * pauses happen on demand, so nothing really waits.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "devices/DestDeviceFactory.h"
#include "devices/DeviceTestSupport.h"
#include "devices/ftp/FtpDestination.h"
#include "devices/local/LocalDestination.h"
#include "model/MirrorItem.h"
#include "model/MirrorItemList.h"
#include "platform/FileSystem.h"
#include "support/LockHolder.h"

namespace tarnwall {
namespace {

using test::DeviceDrives;
using test::ReadOnlyOnHost;
namespace fs = std::filesystem;

// A local device that records the calls the base operations make.
class TRecordingDevice : public TLocalDestination {
public:
  // Each override records its call before forwarding it, so a call that throws still shows up in
  // Calls.
  TRecordingDevice() : TLocalDestination("X:\\", 0) {}
  bool DirectoryExists(const std::string& Dir) override {
    Calls.push_back("exists " + Dir);
    return TLocalDestination::DirectoryExists(Dir);
  }
  void CreateDirectory(const std::string& Dir) override {
    Calls.push_back("create " + Dir);
    TLocalDestination::CreateDirectory(Dir);
  }
  void SetFileAttr(const std::string& FileName, std::uint32_t Attr) override {
    Calls.push_back("attr " + FileName + " " + std::to_string(Attr));
    TLocalDestination::SetFileAttr(FileName, Attr);
  }
  std::vector<std::string> Calls;
};

TEST(DeviceFactory, ChoosesTheDeviceByPath) {
  DeviceDrives drives;
  drives.WriteFile("src/a.txt", "a");
  auto device = CreateDestinationDevice("X:\\src\\a.txt");
  ASSERT_NE(dynamic_cast<TLocalDestination*>(device.get()), nullptr);
  EXPECT_EQ(device->RootPath, "X:\\src\\a.txt");
  EXPECT_EQ(device->Separator, '\\');

  // R: maps to a folder that is absent, which the factory reports by exception as a drive with no
  // disk.
  try {
    CreateDestinationDevice("R:\\file.zip");
    ADD_FAILURE() << "no exception for an empty removable drive";
  } catch (const EDestinationDeviceException& e) {
    EXPECT_STREQ(e.what(), "There is no disk in device R:\\");
  }
  // Below the root of an empty removable drive, and any other missing folder,
  // is an FTP site, never a local device.
  for (const char* path : {"R:\\sub\\file.zip", "X:\\missing\\file", "/site/dir/", "file-without-folder"}) {
    auto ftp = CreateDestinationDevice(path);
    ASSERT_NE(dynamic_cast<TFTPDestination*>(ftp.get()), nullptr) << path;
    // Every FTP device the factory makes has a client Timeout of 30.
    EXPECT_EQ(dynamic_cast<TFTPDestination&>(*ftp).FtpClient().Timeout, 30);
    EXPECT_EQ(ftp->Separator, '/');
  }
}

TEST(DeviceFactory, ItemDevices) {
  DeviceDrives drives;
  TMirrorItemList list;
  TMirrorItem& item = *list.Add();
  item.SetDestinationPath("X:\\not\\there\\yet\\");
  auto device = CreateItemDestinationDevice(item);
  ASSERT_NE(dynamic_cast<TLocalDestination*>(device.get()), nullptr);
  EXPECT_EQ(device->RootPath, "X:\\not\\there\\yet\\");
  // Making an item's device does not create its destination; the "not" folder would appear on the
  // host if it did.
  EXPECT_FALSE(fs::exists(drives.Host("not"))); // creating connects nothing

  // IsFTPItem alone switches both the separator and the device kind, even though the path still
  // looks local.
  item.IsFTPItem = true;
  EXPECT_EQ(ItemDestinationSeparator(item), '/');
  EXPECT_NE(dynamic_cast<TFTPDestination*>(CreateItemDestinationDevice(item).get()), nullptr);
}

TEST(DeviceBase, ForceDirectoriesLooksUpwardsAndCreatesMissingLevelsTopDownOnce) {
  DeviceDrives drives;
  drives.WriteFile("a/.keep", "");
  TRecordingDevice device;
  // The forward slashes are converted to backslashes. The device probes from the full path
  // upwards, with a trailing backslash on each parent, until a level exists (X:\a), then creates
  // the missing levels from the top down, each only once.
  device.ForceDirectories("X:/a/b/c");
  EXPECT_EQ(device.Calls, (std::vector<std::string>{"exists X:\\a\\b\\c", "exists X:\\a\\b\\", "exists X:\\a\\",
                                                    "create X:\\a\\b\\", "create X:\\a\\b\\c"}));
  EXPECT_TRUE(fs::is_directory(drives.Host("a/b/c")));

  device.Calls.clear();
  device.ForceDirectories("X:\\a\\b\\c\\"); // all there: one look
  EXPECT_EQ(device.Calls, (std::vector<std::string>{"exists X:\\a\\b\\c\\"}));

  device.Calls.clear();
  device.ForceDirectories("X:\\a\\b\\d\\e"); // the parent's parent is there
  EXPECT_EQ(device.Calls,
            (std::vector<std::string>{"exists X:\\a\\b\\d\\e", "exists X:\\a\\b\\d\\", "exists X:\\a\\b\\",
                                      "create X:\\a\\b\\d\\", "create X:\\a\\b\\d\\e"}));
  EXPECT_TRUE(fs::is_directory(drives.Host("a/b/d/e")));

  device.Calls.clear();
  device.ForceDirectories("\\\\nas\\backup\\new\\"); // a share root is never created
  // \\nas\backup maps to the host's share folder, so only the level below the share root is probed
  // and created.
  EXPECT_EQ(device.Calls, (std::vector<std::string>{"exists \\\\nas\\backup\\new\\", "create \\\\nas\\backup\\new\\"}));
  EXPECT_TRUE(fs::is_directory(drives.Host("share/new")));
}

// Makes a directory when asked, but answers as if another run had made it
// just before: two runs sharing one destination race like this.
class LosesTheRace : public platform::ForwardingFileSystem {
public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // The directory really is created, but the call reports ERROR_ALREADY_EXISTS, so
  // ForceDirectories has to accept that error at each level.
  platform::WinError CreateDirectory(const std::string& Path) override {
    (void)Target().CreateDirectory(Path);
    return platform::ERROR_ALREADY_EXISTS;
  }
};

TEST(DeviceBase, ForceDirectoriesAcceptsLevelsMadeMeanwhile) {
  DeviceDrives drives;
  LosesTheRace racing(platform::Fs());
  platform::ScopedFileSystem use(racing);
  TLocalDestination device("X:\\", 0);
  // Both levels answer "already exists", and the folder on the host shows that the device still
  // went on to the deepest level.
  EXPECT_NO_THROW(device.ForceDirectories("X:\\a\\b\\"));
  EXPECT_TRUE(fs::is_directory(drives.Host("a/b")));
}

TEST(DeviceBase, DeleteTreeClearsReadOnlyAndNeverFollowsLinks) {
  DeviceDrives drives;
  drives.WriteFile("tree/plain.txt", "p");
  drives.WriteFile("tree/.hidden", "h");
  drives.WriteFile("tree/sub/deep/locked.txt", "l");
  drives.WriteFile("outside/keep.txt", "k");
  drives.WriteFile("outside/ro.txt", "r");
  ::chmod(drives.Host("tree/sub/deep/locked.txt").c_str(), 0444);
  ::chmod(drives.Host("tree/sub").c_str(), 0555); // a read-only folder
  ::chmod(drives.Host("outside/ro.txt").c_str(), 0444);
  // Three links lead out of the tree: one to a folder, one to a read-only file and one that
  // dangles. Deleting the tree must remove the links and leave their targets alone.
  fs::create_directory_symlink(drives.Host("outside"), drives.Host("tree/sub/dirlink"));
  fs::create_symlink(drives.Host("outside/ro.txt"), drives.Host("tree/filelink"));
  fs::create_symlink(drives.Host("nowhere"), drives.Host("tree/dangling"));

  TLocalDestination device("X:\\", 0);
  device.DeleteTree("X:\\tree\\");
  // symlink_status looks at the path itself, so a leftover link, even a dangling one, would still
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(drives.Host("tree"))));
  EXPECT_EQ(drives.ReadFile("outside/keep.txt"), "k");
  EXPECT_TRUE(ReadOnlyOnHost(drives.Host("outside/ro.txt"))); // the link's target kept its attributes

  // Given a link to a folder itself, only the link goes.
  fs::create_directory_symlink(drives.Host("outside"), drives.Host("link"));
  device.DeleteTree("X:\\link\\");
  EXPECT_FALSE(fs::exists(fs::symlink_status(drives.Host("link"))));
  EXPECT_EQ(drives.ReadFile("outside/keep.txt"), "k");

  try {
    // A missing folder is an error, reported as a failed search of that folder.
    device.DeleteTree("X:\\missing\\");
    ADD_FAILURE();
  } catch (const EDestinationDeviceException& e) {
    EXPECT_STREQ(e.what(), "Unable to perform findfirst on: X:\\missing\\ (*.*), error: 3");
  }
}

TEST(DeviceBase, CopyFolderAttributesFollowsTheCommonTail) {
  DeviceDrives drives;
  for (const char* dir : {"data/proj/sub", "backup/proj/sub", "same", "share/same", "one/Same"})
    drives.WriteFile(std::string(dir) + "/.keep", "");
  // Each case lists the attr calls expected. Source and destination are walked upwards in step
  // while their last components match, case ignored, and each matching destination folder gets
  // Attr 16 here. For example, data\proj\sub against backup/proj/sub matches sub and proj, then
  // stops at data against backup, so there are two calls.
  struct Case {
    const char* source;
    const char* dest;
    std::vector<std::string> set;
  } cases[] = {
      {"X:\\data\\proj\\sub\\",
       "X:/backup/proj/sub/",
       {"X:\\backup\\proj\\sub\\ 16", "X:\\backup\\proj\\ 16"}},                 // stops at data against backup
      {"X:\\same\\", "\\\\nas\\backup\\same\\", {"\\\\nas\\backup\\same\\ 16"}}, // stops at the roots
      {"X:\\same", "X:\\one\\Same", {"X:\\one\\Same 16"}},                       // names without regard to case
      {"X:\\data\\proj\\sub\\", "X:\\same\\", {}},
      {"", "X:\\same\\", {}},
  };
  for (const Case& c : cases) {
    TRecordingDevice device;
    device.CopyFolderAttributes(c.source, c.dest);
    std::vector<std::string> set;
    for (const std::string& call : device.Calls)
      if (call.rfind("attr ", 0) == 0) set.push_back(call.substr(5));
    EXPECT_EQ(set, c.set) << c.source << " -> " << c.dest;
  }

  ::chmod(drives.Host("data/proj").c_str(), 0555);
  TLocalDestination device("X:\\", 0);
  device.CopyFolderAttributes("X:\\data\\proj\\sub\\", "X:\\backup\\proj\\sub\\");
  EXPECT_TRUE(ReadOnlyOnHost(drives.Host("backup/proj")));
  EXPECT_FALSE(ReadOnlyOnHost(drives.Host("backup/proj/sub")));
  ::chmod(drives.Host("data/proj").c_str(), 0755);
  ::chmod(drives.Host("backup/proj").c_str(), 0755);

  try {
    // A destination that does not exist throws rather than being skipped.
    device.CopyFolderAttributes("X:\\data\\", "X:\\nothing\\");
    ADD_FAILURE();
  } catch (const EDestinationDeviceException& e) {
    EXPECT_STREQ(e.what(),
                 "Unable to copy folder attributes from X:\\data\\ to X:\\nothing\\, X:\\nothing\\ does not exist");
  }
}

TEST(DeviceBase, SharedRoutines) {
  TLocalDestination device("X:\\", 0);
  std::string path = "a/b\\c/";
  device.ConvertSeparators(path);
  EXPECT_EQ(path, "a\\b\\c\\");
  // While CopySize is 0, ProgressPercent gives 0 whatever is done. With CopySize 3, 1 done gives
  // 33 and 3 done gives 100.
  EXPECT_EQ(device.ProgressPercent(50), 0); // nothing to copy yet
  device.CopySize = 3;
  EXPECT_EQ(device.ProgressPercent(1), 33);
  EXPECT_EQ(device.ProgressPercent(3), 100);
  EXPECT_EQ(TDestinationDevice::LastPathComponent("C:\\a\\b\\"), "b");
  EXPECT_EQ(TDestinationDevice::LastPathComponent("/site/dir"), "dir");
  // A bare drive has no last component.
  EXPECT_EQ(TDestinationDevice::LastPathComponent("C:"), "");
  EXPECT_EQ(TDDLocalSearch(0).NormalizePath("a/b\\c"), "a\\b\\c");

  std::vector<std::string> lines;
  // With no handler set, DoMessage does nothing.
  device.DoMessage("nobody listens");
  device.SetOnMessage([&](TDestinationDevice& Sender, const std::string& Msg) {
    EXPECT_EQ(&Sender, &device);
    lines.push_back(Msg);
  });
  device.DoMessage("hello");
  EXPECT_EQ(lines, std::vector<std::string>{"hello"});

  // Empty names, the dot entries and names holding either separator are refused. "...x" passes, so
  // the test is for exactly "." and "..", not for a leading dot.
  for (const char* name : {"", ".", "..", "a/b", "..\\x"}) EXPECT_FALSE(IsActionableEntryName(name)) << name;
  EXPECT_TRUE(IsActionableEntryName("...x"));
}

// Counts pauses on a clock that moves only when paused.
struct TFakeWait {
  // Now moves only inside the pause callback, so WaitForFileAccess measures its time-out in fake
  // milliseconds and the test never sleeps.
  std::int64_t Now = 0;
  int Pauses = 0;
  std::function<void()> OnPause;
  // Both lambdas capture this, so the TFakeWait must outlive every use of the returned timer.
  TAccessWaitTimer Timer() {
    return {[this] { return Now; },
            [this](int Ms) {
              Now += Ms;
              ++Pauses;
              if (OnPause) OnPause();
            }};
  }
};

TEST(DeviceWaitForFileAccess, RetriesUntilTheTimeOut) {
  DeviceDrives drives;
  drives.WriteFile("busy.txt", "x");
  const std::string file = "X:\\busy.txt";
  {
    TFakeWait wait;
    // A free file is granted on the first try with no pause, and a missing file is refused.
    EXPECT_TRUE(WaitForFileAccess(file, 0, 0, 2, wait.Timer()));
    EXPECT_EQ(wait.Pauses, 0);
    EXPECT_FALSE(WaitForFileAccess("X:\\missing.txt", 0, 0, 2, wait.Timer()));
  }
  // An fcntl write lock keeps the file busy until holder is reset.
  auto holder = std::make_unique<test::LockHolder>(drives.Host("busy.txt"), test::LockHolder::FcntlWrite);
  {
    TFakeWait wait;
    EXPECT_FALSE(WaitForFileAccess(file, 0, 0, 2, wait.Timer()));
    EXPECT_EQ(wait.Pauses, 1); // one try, one pause
  }
  {
    TFakeWait wait;
    EXPECT_FALSE(WaitForFileAccess(file, 2, 1, 2, wait.Timer()));
    EXPECT_EQ(wait.Pauses, 3); // gives up only once more than a second has passed
  }
  {
    TFakeWait wait;
    // Releasing the lock during the second pause lets the next try succeed, so there are exactly
    // two pauses.
    wait.OnPause = [&] {
      if (wait.Pauses == 2) holder.reset(); // the other program closes the file
    };
    EXPECT_TRUE(WaitForFileAccess(file, 0, 5, 0, wait.Timer()));
    EXPECT_EQ(wait.Pauses, 2);
  }
  // A reading program admits readers that let it read.
  holder = std::make_unique<test::LockHolder>(drives.Host("busy.txt"), test::LockHolder::FcntlRead);
  TFakeWait wait;
  // Under the read lock, only the call whose last argument is 0 succeeds; the calls with 1 and 2
  // are refused.
  EXPECT_TRUE(WaitForFileAccess(file, 0, 0, 0, wait.Timer()));
  EXPECT_FALSE(WaitForFileAccess(file, 0, 0, 1, wait.Timer()));
  EXPECT_FALSE(WaitForFileAccess(file, 1, 0, 2, wait.Timer()));
  // The real pause: one try and 500 ms.
  EXPECT_FALSE(WaitForFileAccess(file, 1, 0, 2));
}

} // namespace
} // namespace tarnwall
