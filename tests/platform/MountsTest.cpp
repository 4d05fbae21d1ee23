#include "platform/Mounts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/TempDir.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

std::string Describe(const std::string& Path) {
  const std::optional<platform::MountEntry> mount = platform::MountOf(Path);
  return Path + " on " + (mount ? mount->MountPoint + " (" + mount->FsType + ")" : "nothing");
}

// Runs Paths through MountOf in a child that has chrooted into a folder which
// is no mount point (its own /proc and a tmpfs at /disk mounted inside), as a
// process in a build or test chroot sees the system. Returns the child's
// descriptions, or nullopt where no private mount namespace can be made (not
// root, or "/" is itself no mount point, as inside another chroot).
std::optional<std::string> DescribedInAChroot(const std::string& Root, const std::vector<std::string>& Paths) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const std::string proc = Root + "/proc", disk = Root + "/disk";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("/proc", proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount("tarnwall-test", disk.c_str(), "tmpfs", 0, "size=1m") != 0 || ::chroot(Root.c_str()) != 0 ||
        ::chdir("/") != 0)
      ::_exit(3);
    std::string text;
    for (const std::string& path : Paths) text += Describe(path) + "\n";
    const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

TEST(Mounts, InAChrootWhoseRootIsNoMountPointFoldersLieOnTheRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for chroot and mounts";
  TempDir root;
  for (const char* folder : {"proc", "disk", "media/stick"}) fs::create_directories(root / folder);
  const std::optional<std::string> seen = DescribedInAChroot(root.Path(), {"/", "/media/stick", "/disk"});
  if (!seen) GTEST_SKIP() << "no private mount namespace here";
  // The empty mount folder of a gone disk must not look like "no mount known":
  // a remembered mount is compared against "/".
  EXPECT_EQ(*seen, "/ on / ()\n"
                   "/media/stick on / ()\n"
                   "/disk on /disk (tmpfs)\n");
}

TEST(Mounts, TheLongestMountPointHoldsAPath) {
  const std::optional<platform::MountEntry> root = platform::MountOf("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->MountPoint, "/");
  const std::optional<platform::MountEntry> proc = platform::MountOf("/proc/self");
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->MountPoint, "/proc");
  EXPECT_EQ(proc->FsType, "proc");
  EXPECT_FALSE(platform::MountOf("/no/such/folder/here"));
}

} // namespace
} // namespace tarnwall::test
