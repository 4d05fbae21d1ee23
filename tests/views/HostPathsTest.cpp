/*
 * Tests the translation between stored Windows-style paths (drive letters and UNC shares) and host
 * paths, driven by a drive table file that each test writes. The fixture maps C: to the host root,
 * E: to a removable folder labelled STICK, and the share \\nas\backup to another temporary folder.
 * The tests cover typed paths normalised to one stored form, stored forms shown as host paths with
 * label and drive, paths rewritten inside message text, and the message given when no table line
 * covers a folder.
 */
#include "views/HostPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/DriveTable.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

// C: the host root, E: a removable stick with a label, \\nas\backup a mount.
class HostPathsTest : public ::testing::Test {
protected:
  HostPathsTest() {
    dir_.WriteFile("usb/.keep", "");
    dir_.WriteFile("nas/.keep", "");
    // Table lines: a drive letter, its kind, its host folder (quoted when needed) and an optional
    // label; a share line gives the UNC name and its folder.
    std::ofstream(platform::DriveTableFile()) << "drive C: fixed /\n"
                                              << "drive E: removable \"" << Usb() << "\" STICK\n"
                                              << "share \\\\nas\\backup \"" << Nas() << "\"\n";
  }
  std::string Usb() const { return dir_ / "usb"; }
  std::string Nas() const { return dir_ / "nas"; }

  test::ScopedHome home_;
  test::TempDir dir_;
};

TEST_F(HostPathsTest, EveryWayOfTypingAFolderStoresOneForm) {
  // HOME, or empty when unset, to compare "~" against.
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  struct Case {
    std::string Typed, Stored;
  };
  // Doubled slashes, "." and missing or extra trailing separators all collapse; a lowercase drive
  // letter is raised; folders end with a backslash; the " (STICK, E:)" suffix that shown paths
  // carry is accepted back; empty stays empty.
  const Case cases[] = {
      {"/home/ann/docs", "C:\\home\\ann\\docs\\"},
      {"/home/ann/docs/", "C:\\home\\ann\\docs\\"},
      {"/home/ann//docs/./", "C:\\home\\ann\\docs\\"},
      {"C:\\home\\ann\\docs", "C:\\home\\ann\\docs\\"},
      {"c:/home/ann/docs/", "C:\\home\\ann\\docs\\"},
      {Usb() + "/backup", "E:\\backup\\"},
      {Usb() + "/backup (STICK, E:)", "E:\\backup\\"},
      {Usb() + " (STICK, E:)", "E:\\"},
      {Nas() + "/x", "\\\\nas\\backup\\x\\"},
      {"\\\\nas\\backup\\x", "\\\\nas\\backup\\x\\"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // true marks the path as a folder.
    const TTypedPath typed = AcceptTypedPath(c.Typed, true);
    EXPECT_TRUE(typed.Mapped()) << c.Typed << ": " << typed.Message;
    EXPECT_EQ(typed.Path, c.Stored) << c.Typed;
  }
  // "~" is the user's home folder, the same as typing it out.
  EXPECT_EQ(AcceptTypedPath("~/docs", true).Path, AcceptTypedPath(home + "/docs", true).Path);
  // A file keeps its name without a separator.
  EXPECT_EQ(AcceptTypedPath("/usr/bin/zip", false).Path, "C:\\usr\\bin\\zip");
}

TEST_F(HostPathsTest, StoredFormsAreShownAsHostPathsAndTypeBackTheSame) {
  EXPECT_EQ(ShownPath("C:\\home\\ann\\docs\\"), "/home/ann/docs");
  EXPECT_EQ(ShownPath("C:\\"), "/");
  EXPECT_EQ(ShownPath("E:\\backup\\"), Usb() + "/backup (STICK, E:)");
  EXPECT_EQ(ShownPath("\\\\nas\\backup\\x\\"), Nas() + "/x");
  // Nothing to map: shown as stored.
  EXPECT_EQ(ShownPath(""), "");
  EXPECT_EQ(ShownPath("Q:\\unknown\\"), "Q:\\unknown\\");
  EXPECT_EQ(ShownPath("relative"), "relative");
  // A label on the medium itself wins over the table's.
  dir_.WriteFile("usb/.tarnwall-label", "OTHER\n");
  EXPECT_EQ(ShownPath("E:\\"), Usb() + " (OTHER, E:)");

  // Each stored form, shown and typed back, gives the same stored form.
  for (const std::string stored : {"C:\\home\\ann\\docs\\", "E:\\backup\\", "\\\\nas\\backup\\x\\"})
    EXPECT_EQ(AcceptTypedPath(ShownPath(stored), true).Path, stored);
}

TEST_F(HostPathsTest, MessagesShowTheirPathsAsHostPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"Source directory \"C:\\home\\ann\\docs\\\", does not exist",
       "Source directory \"/home/ann/docs\", does not exist"},
      {"Do you want to create destination path '\\\\nas\\backup\\x\\' ?",
       "Do you want to create destination path '" + Nas() + "/x' ?"},
      {"Unable to copy E:\\backup\\a.txt: disk full",
       "Unable to copy " + Usb() + "/backup/a.txt (STICK, E:): disk full"},
      {"(E:\\x)", "(" + Usb() + "/x (STICK, E:))"},
      {"The directory C:\\a\\b\\ is covered by rule C:\\a\\.", "The directory /a/b is covered by rule /a."},
      {"Unable to read C:\\my docs\\report 1.txt\rnext", "Unable to read /my docs/report 1.txt\rnext"},
      // Nothing the table knows, or no path at all: as written.
      {"Q:\\unknown\\x stays", "Q:\\unknown\\x stays"},
      {"no path: a\\b, AB:\\c, ratio 1:2, \\\\", "no path: a\\b, AB:\\c, ratio 1:2, \\\\"},
      {"", ""},
  };
  // A folder path loses its trailing backslash and a labelled drive's suffix follows the path;
  // spaces stay inside a path while \r ends it; unknown drives such as Q: and things that only
  // look like paths are left as written.
  for (const auto& [text, shown] : cases) EXPECT_EQ(ShownPathsIn(text), shown) << text;
}

TEST_F(HostPathsTest, AFolderNoDriveMapsSaysWhichLineToAdd) {
  // C: is not the host root: /etc is on nothing.
  std::ofstream(platform::DriveTableFile()) << "drive C: fixed \"" << Nas() << "\"\n";
  const TTypedPath typed = AcceptTypedPath("/etc/", true);
  EXPECT_FALSE(typed.Mapped());
  EXPECT_TRUE(typed.Path.empty());
  EXPECT_NE(typed.Message.find(platform::DriveTableFile()), std::string::npos) << typed.Message;
  // The message names the table file and suggests a D: line for /etc.
  EXPECT_NE(typed.Message.find("drive D: fixed /etc\r"), std::string::npos) << typed.Message;
  // An unmapped folder keeps its host path as its stored form, and IsHostForm tells that form
  // apart from a drive form.
  EXPECT_EQ(StoredFormOf("/etc", true), "/etc");
  EXPECT_TRUE(IsHostForm(StoredFormOf("/etc", true)));
  EXPECT_FALSE(IsHostForm("C:\\etc\\"));
}

} // namespace
} // namespace tarnwall
