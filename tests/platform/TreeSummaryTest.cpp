// A tree's files, bytes and newest status change, never through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/TreeSummary.h"
#include "support/TempDir.h"

namespace tarnwall::platform {
namespace {

namespace fs = std::filesystem;

FileTime ChangeOf(const std::string& Path) {
  struct stat st {};
  EXPECT_EQ(::lstat(Path.c_str(), &st), 0) << Path;
  return {st.st_ctim.tv_sec, static_cast<std::int32_t>(st.st_ctim.tv_nsec)};
}

bool operator==(const FileTime& A, const FileTime& B) {
  return A.Seconds == B.Seconds && A.Nanoseconds == B.Nanoseconds;
}

TEST(TreeSummary, CountsFilesBelowWithoutFollowingLinksAndLeavesTheRootsChangeApart) {
  test::TempDir dir;
  dir.WriteFile("outside/big.bin", std::string(1000, 'b'));
  dir.WriteFile("outside/more/x.txt", "xxxxxxxx");
  dir.WriteFile("tree/a.txt", "abc");
  fs::create_directories(dir / "tree/empty");
  fs::create_symlink(dir / "outside/big.bin", dir / "tree/big");
  fs::create_symlink(dir / "outside/more", dir / "tree/more");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  dir.WriteFile("tree/sub/b.txt", "bravo"); // the last thing written below the root
  // Files are left out where folders stand for the writes: another backup
  // that shares a file (a second name) changes it.
  const FileTime written = ChangeOf(dir / "tree/sub");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  fs::create_hard_link(dir / "tree/sub/b.txt", dir / "outside/shared.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  fs::rename(dir / "tree", dir / "moved"); // changes the root only
  fs::create_directory_symlink(dir / "moved", dir / "alias");

  for (const std::string& root : {dir / "moved", dir / "alias/"}) {
    SCOPED_TRACE(root);
    TreeSummary s;
    ASSERT_EQ(SummariseTree(root, s), ERROR_SUCCESS);
    EXPECT_EQ(s.Files, 2);
    EXPECT_EQ(s.Bytes, 8);
    EXPECT_TRUE(s.NewestChange == written);
    EXPECT_TRUE(s.RootChange == ChangeOf(dir / "moved"));
    EXPECT_FALSE(s.RootChange == written);
  }
  TreeSummary none;
  EXPECT_EQ(SummariseTree(dir / "missing", none), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SummariseTree(dir / "outside/big.bin", none), ERROR_DIRECTORY);
}

} // namespace
} // namespace tarnwall::platform
