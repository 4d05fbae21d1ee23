/*
 * Tests the watch handles returned by FindFirstChangeNotification on the host file system. A
 * handle watches a folder, with or without its subtree, for the changes selected by a filter of
 * FILE_NOTIFY_CHANGE_* flags; Wait(ms) reports whether a matching change has signalled and keeps
 * reporting it until Next re-arms the handle. Folders that are created, moved in, moved out or
 * removed change the set counted by WatchedFolders. Failures come back as WinError codes, through
 * the out parameter when a watch is made and through LastError for folders that could not be added
 * later.
 */
#include "platform/ChangeNotification.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/TempDir.h"

namespace tarnwall::platform {
namespace {

// File names, folder names and last writes together: the filter most tests here use.
constexpr std::uint32_t ManagerFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE; // 19

// Long enough for the kernel to have queued an event that was made before
// the call (events are queued synchronously, so this is only a safety margin).
constexpr unsigned Settle = 200;

// Fails the test on any error code and returns the handle, which is null when the call failed.
std::unique_ptr<TChangeNotification> Watch(const std::string& Path, bool Subtree,
                                           std::uint32_t Filter = ManagerFilter) {
  WinError error = ERROR_SUCCESS;
  auto handle = FindFirstChangeNotification(Path, Subtree, Filter, error);
  EXPECT_EQ(error, ERROR_SUCCESS) << Path;
  return handle;
}

// Takes the signal seen so far and re-arms, so the next check sees only what follows.
void Clear(TChangeNotification& Handle) {
  // Wait(0) takes up anything pending before Next re-arms; the assertion then proves nothing was
  // left over.
  Handle.Wait(0);
  Handle.Next();
  ASSERT_FALSE(Handle.Wait(0));
}

TEST(ChangeNotificationTest, SubtreeWatchFollowsFoldersMadeAfterItStarted) {
  test::TempDir dir;
  auto handle = Watch(dir.Path() + "/", true);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->Wait(0));

  std::filesystem::create_directories(dir / "a/b/c");
  EXPECT_TRUE(handle->Wait(Settle)) << "a new folder is a name change";
  EXPECT_TRUE(handle->Wait(0)) << "stays signalled until re-armed";
  Clear(*handle);
  // The root plus a, a/b and a/b/c make four watched folders.
  EXPECT_EQ(handle->WatchedFolders(), 4u);

  dir.WriteFile("a/b/c/deep.txt", "x");
  EXPECT_TRUE(handle->Wait(Settle)) << "a file three levels down, in folders made after the start";
}

TEST(ChangeNotificationTest, FileWrittenIntoFolderBeforeItsWatchExistedStillSignals) {
  // Only file names count: the folders themselves do not signal, the file
  // found in them when their watch is added does.
  test::TempDir dir;
  auto handle = Watch(dir.Path(), true, FILE_NOTIFY_CHANGE_FILE_NAME);
  ASSERT_TRUE(handle);
  std::filesystem::create_directories(dir / "staging/x");
  dir.WriteFile("staging/x/file", "1");
  std::filesystem::rename(dir / "staging", dir / "moved"); // the rename of a folder alone would not count
  EXPECT_TRUE(handle->Wait(Settle));
}

TEST(ChangeNotificationTest, WatchWithoutSubtreeSeesOnlyItsOwnFolder) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  auto handle = Watch(dir.Path(), false);
  ASSERT_TRUE(handle);
  dir.WriteFile("sub/inner.txt", "x");
  // Without the subtree, a write inside sub goes unseen, while one in the folder itself signals.
  EXPECT_FALSE(handle->Wait(Settle));
  dir.WriteFile("top.txt", "x");
  EXPECT_TRUE(handle->Wait(Settle));
}

TEST(ChangeNotificationTest, FilterDecidesWhatCounts) {
  test::TempDir dir;
  dir.WriteFile("f.txt", "old");
  auto names = Watch(dir.Path(), true, FILE_NOTIFY_CHANGE_FILE_NAME);
  auto writes = Watch(dir.Path(), true, FILE_NOTIFY_CHANGE_LAST_WRITE);
  auto dirs = Watch(dir.Path(), true, FILE_NOTIFY_CHANGE_DIR_NAME);
  ASSERT_TRUE(names && writes && dirs);

  // Appending changes only the last-write time, so only the writes handle may signal.
  std::ofstream(dir / "f.txt", std::ios::app) << "more";
  EXPECT_TRUE(writes->Wait(Settle));
  EXPECT_FALSE(names->Wait(0)) << "a write is no name change";
  EXPECT_FALSE(dirs->Wait(0));

  std::filesystem::create_directory(dir / "d");
  EXPECT_TRUE(dirs->Wait(Settle));
  EXPECT_FALSE(names->Wait(0)) << "a folder is no file name";

  ::unlink((dir / "f.txt").c_str());
  EXPECT_TRUE(names->Wait(Settle));
}

TEST(ChangeNotificationTest, ReArmKeepsChangesMadeAfterTheLastLook) {
  test::TempDir dir;
  auto handle = Watch(dir.Path(), true);
  ASSERT_TRUE(handle);
  dir.WriteFile("one", "1");
  ASSERT_TRUE(handle->Wait(Settle));
  dir.WriteFile("two", "2"); // after the look, before the re-arm
  handle->Next();
  // Next keeps the change made after the last look, so the handle signals again; only a second
  // Next with nothing new clears it.
  EXPECT_TRUE(handle->Wait(Settle));
  handle->Next();
  EXPECT_FALSE(handle->Wait(0));
}

TEST(ChangeNotificationTest, FolderMovedOutIsNoLongerWatchedAndMovedInIs) {
  test::TempDir dir;
  test::TempDir outside;
  std::filesystem::create_directories(dir / "tree/leaving");
  std::filesystem::create_directories(outside / "arriving/inner");
  auto handle = Watch(dir / "tree", true);
  ASSERT_TRUE(handle);
  // The tree itself and leaving.
  EXPECT_EQ(handle->WatchedFolders(), 2u);

  std::filesystem::rename(dir / "tree/leaving", outside / "left");
  std::filesystem::rename(outside / "arriving", dir / "tree/arrived");
  // Clear lets the handle take up both renames before the count is checked.
  Clear(*handle);
  EXPECT_EQ(handle->WatchedFolders(), 3u); // tree, arrived, arrived/inner

  outside.WriteFile("left/file", "x");
  EXPECT_FALSE(handle->Wait(Settle)) << "the folder that left the tree";
  dir.WriteFile("tree/arrived/inner/file", "x");
  EXPECT_TRUE(handle->Wait(Settle)) << "the folder that came into the tree";
}

TEST(ChangeNotificationTest, LinksToFoldersAreNotFollowed) {
  test::TempDir dir;
  test::TempDir target;
  std::filesystem::create_directories(dir / "tree");
  std::filesystem::create_directory_symlink(target.Path(), dir / "tree/link");
  auto handle = Watch(dir / "tree", true);
  ASSERT_TRUE(handle);
  // The link is not counted as a folder, so only the tree is watched.
  EXPECT_EQ(handle->WatchedFolders(), 1u);
  target.WriteFile("f", "x");
  EXPECT_FALSE(handle->Wait(Settle));
}

TEST(ChangeNotificationTest, RemovingTheWatchedFolderSignalsAndFreesItsWatches) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "tree/sub");
  auto handle = Watch(dir / "tree", true, FILE_NOTIFY_CHANGE_FILE_NAME);
  ASSERT_TRUE(handle);
  std::filesystem::remove_all(dir / "tree");
  // Removal signals even though the filter is file names only, and every watch is freed.
  EXPECT_TRUE(handle->Wait(Settle));
  EXPECT_EQ(handle->WatchedFolders(), 0u);
}

TEST(ChangeNotificationTest, FailuresAreCodes) {
  test::TempDir dir;
  dir.WriteFile("plain", "x");
  struct Case {
    std::string Path;
    WinError Expected;
  } cases[] = {
      {dir / "missing", ERROR_FILE_NOT_FOUND},
      {dir / "missing/deeper", ERROR_PATH_NOT_FOUND},
      {dir / "plain", ERROR_DIRECTORY},
      {"Q:\\nowhere\\", ERROR_INVALID_DRIVE},
  };
  // Each path fails with a null handle and its own code: a missing last part, a missing parent, a
  // file instead of a folder, and a drive-letter path.
  for (const Case& c : cases) {
    WinError error = ERROR_SUCCESS;
    EXPECT_EQ(FindFirstChangeNotification(c.Path, true, ManagerFilter, error), nullptr) << c.Path;
    EXPECT_EQ(error, c.Expected) << c.Path;
  }
}

TEST(ChangeNotificationTest, WatchLimitFailsTheCallAndLaterFoldersSignalWithTheCode) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  struct Reset {
    // The destructor puts the limit back to 0 even when an assertion returns early, so later tests
    // run without this limit.
    ~Reset() { SetWatchLimitForTesting(0); }
  } reset;

  // With a limit of 2, the three folders dir, a and a/b do not fit, so the whole call fails.
  SetWatchLimitForTesting(2);
  WinError error = ERROR_SUCCESS;
  EXPECT_EQ(FindFirstChangeNotification(dir.Path(), true, ManagerFilter, error), nullptr);
  EXPECT_EQ(error, ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_EQ(SysErrorMessage(error), "Not enough quota is available to process this command.");

  // The failed call gave its watches back: two folders fit.
  auto handle = FindFirstChangeNotification(dir / "a", true, FILE_NOTIFY_CHANGE_FILE_NAME, error);
  // Only a and a/b are watched here, which fits the limit.
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->LastError(), ERROR_SUCCESS);
  // The new c would need a third watch; the failure signals as a change, and LastError carries the
  // quota code.
  std::filesystem::create_directory(dir / "a/b/c");
  EXPECT_TRUE(handle->Wait(Settle)) << "a folder that cannot be watched counts as a change";
  EXPECT_EQ(handle->LastError(), ERROR_NOT_ENOUGH_QUOTA);
}

} // namespace
} // namespace tarnwall::platform
