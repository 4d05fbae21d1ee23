/*
 * Tests the drive table, which maps Windows drive letters and \\server\share names to host
 * folders. Parse reads drive and share lines and reports a bad line by file name and line number.
 * ResolvePath, ToWindowsPath and ToSystemPath translate between the two forms, never climbing
 * above a root. The current table comes from DriveTableFile(), and edits to that file are seen at
 * once, while a DriveTablePin keeps one table on its thread. ScopedDriveTable sets up a table from
 * text for one test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "PlatformTestSupport.h"
#include "platform/DriveTable.h"
#include "platform/FileSystem.h"

namespace tarnwall::platform {
namespace {

using test::ScopedDriveTable;
using test::TempDir;

// Covers a lower-case drive letter, quoted fields with a doubled quote for a literal one, and a
// share root with a trailing slash.
const char* const SampleTable = R"(# drives and shares
drive C: fixed /
drive e: removable /media/usb BACKUP1
drive F: remote "/mnt/with blank" "My ""Files"""

share \\NAS\Backup /srv/backup
share \\nas\other /srv/other/
)";

TEST(DriveTable, ParsesDrivesSharesQuotesAndComments) {
  // The second argument is the file name used in error messages.
  DriveTable t = DriveTable::Parse(SampleTable, "drives.conf");
  ASSERT_EQ(t.Drives.size(), 3u);
  const DriveEntry* e = t.FindDrive('E');
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Type, DRIVE_REMOVABLE);
  EXPECT_EQ(e->HostRoot, "/media/usb");
  EXPECT_EQ(e->Label, "BACKUP1");
  const DriveEntry* f = t.FindDrive('f');
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->HostRoot, "/mnt/with blank");
  EXPECT_EQ(f->Label, "My \"Files\"");
  ASSERT_NE(t.FindShare("nas", "BACKUP"), nullptr);
  // The trailing slash of the share's root is dropped, and server and share names match regardless
  // of case.
  EXPECT_EQ(t.FindShare("nas", "other")->HostRoot, "/srv/other");
  EXPECT_EQ(t.FindShare("nas", "third"), nullptr);
  // Without a C: line the host root is still reachable as C:.
  DriveTable noC = DriveTable::Parse("drive D: fixed /data\n", "x");
  ASSERT_NE(noC.FindDrive('C'), nullptr);
  EXPECT_EQ(noC.FindDrive('C')->HostRoot, "/");
}

TEST(DriveTable, BadLinesNameFileAndLine) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"# ok\ndrive E: floppy /x\n", "t.conf line 2: unknown drive type \"floppy\""},
      {"drive EE: fixed /x\n", "t.conf line 1: bad drive \"EE:\""},
      {"drive E: fixed relative\n", "t.conf line 1: the host folder \"relative\" is not an absolute path"},
      {"\n\nshare \\\\server /x\n", "t.conf line 3: bad share"},
      {"drive E: fixed \"/x\n", "t.conf line 1: unterminated quote"},
      {"mount E: /x\n", "t.conf line 1: unknown entry \"mount\""},
      {"drive E: fixed /x\ndrive e: fixed /y\n", "t.conf line 2: drive E: given twice"},
  };
  for (const auto& c : cases) {
    try {
      DriveTable::Parse(c.text, "t.conf");
      ADD_FAILURE() << c.text;
    } catch (const EPlatformError& e) {
      // rfind(expected, 0) == 0 checks that the message starts with the expected text, so more
      // detail may follow it.
      EXPECT_EQ(e.Message().rfind(c.expected, 0), 0u) << e.Message();
    }
  }
}

TEST(DriveTable, WindowsPathsMapToHostPaths) {
  DriveTable t = DriveTable::Parse(SampleTable, "drives.conf");
  struct Case {
    const char* windows;
    const char* host;
  } cases[] = {
      {"C:\\", "/"},
      {"c:\\Data\\File.TXT", "/Data/File.TXT"}, // the host's case is kept
      {"E:\\dir\\sub\\", "/media/usb/dir/sub/"},
      {"E:dir/f", "/media/usb/dir/f"},
      {"E:\\..\\..\\etc\\passwd", "/media/usb/etc/passwd"}, // never above the drive root
      {"E:\\a\\.\\b\\..\\c", "/media/usb/a/c"},
      {"\\\\nas\\backup\\x\\y", "/srv/backup/x/y"},
      {"\\\\NAS\\BACKUP", "/srv/backup"},
      {"\\\\nas\\backup\\..\\..\\z", "/srv/backup/z"},
      {"\\dir\\f", "/dir/f"},
      {"/host/path", "/host/path"},
      {"rel\\f", "rel/f"},
  };
  // Dot-dot components are resolved but stopped at the drive or share root, a leading backslash
  // means the host root through C:, and paths without a drive pass through with slashes.
  for (const auto& c : cases) EXPECT_EQ(ResolvePath(c.windows, t).HostPath, c.host) << c.windows;
}

TEST(DriveTable, HostPathsMapToTheLongestDriveRoot) {
  DriveTable t = DriveTable::Parse("drive E: removable /media/usb\ndrive G: fixed /media/usb/inner\n", "x");
  // With E: at /media/usb and G: at /media/usb/inner, the longest matching root wins; a trailing
  // separator is kept, and a bare root gives "E:\".
  EXPECT_EQ(ToWindowsPath("/media/usb/f.txt", t), "E:\\f.txt");
  EXPECT_EQ(ToWindowsPath("/media/usb/inner/d/", t), "G:\\d\\");
  EXPECT_EQ(ToWindowsPath("/media/usb", t), "E:\\");
  EXPECT_EQ(ToWindowsPath("/media/usbstick/f", t), "C:\\media\\usbstick\\f"); // whole components only
  EXPECT_EQ(ToWindowsPath("/", t), "C:\\");
  // Round trips through both directions.
  for (const char* w : {"E:\\a\\b.txt", "G:\\x\\", "C:\\var\\tmp\\f"})
    EXPECT_EQ(ToWindowsPath(ResolvePath(w, t).HostPath, t), w);
}

TEST(DriveTable, SystemPathsUseSharesWhereTheyAreDeeper) {
  // Here C: is /home, so a host path such as /etc lies outside every drive and share.
  DriveTable t = DriveTable::Parse("drive C: fixed /home\ndrive E: removable /media/usb\n"
                                   "share \\\\nas\\backup /home/srv/backup\nshare \\\\nas\\usb /media\n",
                                   "x");
  struct Case {
    const char* host;
    const char* system;
  } cases[] = {
      {"/home/srv/backup/daily/", "\\\\nas\\backup\\daily\\"}, // the share is deeper than C:
      {"/home/srv/backup", "\\\\nas\\backup\\"},
      {"/home/srv/other/", "C:\\srv\\other\\"},
      {"/media/usb/x", "E:\\x"},                 // the drive is deeper than the share
      {"/media/cd/y/", "\\\\nas\\usb\\cd\\y\\"}, // only the share holds it
  };
  // /home/srv/backup lies under both C: (/home) and the backup share, and the share's root is
  // longer, so the share is used.
  for (const auto& c : cases) EXPECT_EQ(ToSystemPath(c.host, t), c.system) << c.host;
  try {
    ToSystemPath("/etc/x", t);
    ADD_FAILURE() << "mapped a folder outside every drive and share";
  } catch (const EPlatformError& e) {
    EXPECT_NE(std::string(e.what()).find("/etc/x"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("drive table"), std::string::npos) << e.what();
  }
}

TEST(DriveTable, UnmappedPathsRaiseNamingThePath) {
  DriveTable t = DriveTable::Parse("drive C: fixed /home\n", "x");
  struct Case {
    const char* path;
    WinError code;
  } cases[] = {
      {"Q:\\data", ERROR_INVALID_DRIVE}, {"\\\\srv\\none\\f", ERROR_BAD_NET_NAME}, {"\\\\srv", ERROR_INVALID_NAME}};
  for (const auto& c : cases) {
    try {
      ResolvePath(c.path, t);
      ADD_FAILURE() << c.path;
    } catch (const EPlatformError& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_NE(e.Message().find(c.path), std::string::npos) << e.Message();
    }
  }
  try {
    ToWindowsPath("/etc/passwd", t);
    ADD_FAILURE();
  } catch (const EPlatformError& e) {
    EXPECT_NE(e.Message().find("/etc/passwd"), std::string::npos);
  }
}

TEST(DriveTable, CurrentTableFollowsTheFile) {
  TempDir media;
  ScopedDriveTable table("drive E: removable " + media.Path() + " TABLE\n");
  // ToHostPath reads the table currently in the file.
  EXPECT_EQ(ToHostPath("E:\\x"), media.Path() + "/x");
  EXPECT_EQ(ToWindowsPath(media.Path() + "/x"), "E:\\x");
  // An edit of the file is seen without a restart.
  std::ofstream(DriveTableFile()) << "drive E: fixed /elsewhere\n# longer than before\n";
  EXPECT_EQ(ToHostPath("E:\\x"), "/elsewhere/x");
  std::ofstream(DriveTableFile()) << "drive E: nonsense /x\n";
  // A broken table makes each mapping throw.
  EXPECT_THROW(ToHostPath("E:\\x"), EPlatformError);
  // Every file operation reports the broken table as a failure, not a crash.
  EXPECT_FALSE(Fs().FileExists("E:\\x"));
}

// Rewrites the file in place: same inode, same size, the old modification time.
void RewriteInPlace(const std::string& Text) {
  // Opening with in|out writes over the start without truncating, which keeps the inode; the new
  // text must match the old length for the size check to pass.
  struct stat before {};
  ASSERT_EQ(::stat(DriveTableFile().c_str(), &before), 0);
  std::ofstream(DriveTableFile(), std::ios::in | std::ios::out) << Text;
  // utimensat takes access time first and modification time second; both are put back to the
  // values read before.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, DriveTableFile().c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(DriveTableFile().c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
}

TEST(DriveTable, RewriteInPlaceWithTheSameSizeAndTimeIsSeen) {
  ScopedDriveTable table("drive E: fixed /aaaa\n");
  // "/aaaa" and "/bbbb" have the same length, so neither the inode, the size nor the modification
  // time shows the change, yet it is seen.
  EXPECT_EQ(ToHostPath("E:\\x"), "/aaaa/x");
  RewriteInPlace("drive E: fixed /bbbb\n");
  EXPECT_EQ(ToHostPath("E:\\x"), "/bbbb/x");
}

TEST(DriveTable, PinHoldsTheTableOnItsThreadUntilTheOutermostPinEnds) {
  ScopedDriveTable table("drive E: fixed /aaaa\n");
  {
    // Holds the table read now for this thread, however the file changes.
    DriveTablePin outer;
    RewriteInPlace("drive E: fixed /bbbb\n");
    EXPECT_EQ(ToHostPath("E:\\x"), "/aaaa/x");
    {
      DriveTablePin inner;
      EXPECT_EQ(ToHostPath("E:\\x"), "/aaaa/x");
    }
    EXPECT_EQ(ToHostPath("E:\\x"), "/aaaa/x"); // the inner pin gave back the outer one
    std::string other;
    // Another thread has no pin, so it reads the rewritten file.
    std::thread([&] { other = ToHostPath("E:\\x"); }).join();
    EXPECT_EQ(other, "/bbbb/x");
  }
  EXPECT_EQ(ToHostPath("E:\\x"), "/bbbb/x");
  // A broken table is not pinned: each mapping under the pin still fails.
  std::ofstream(DriveTableFile()) << "drive E: nonsense /x\n";
  // Taken while the table is broken, so there is no table to hold and mappings keep failing.
  DriveTablePin pin;
  EXPECT_THROW(ToHostPath("E:\\x"), EPlatformError);
  EXPECT_FALSE(Fs().FileExists("E:\\x"));
}

} // namespace
} // namespace tarnwall::platform
