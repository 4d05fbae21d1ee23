/*
 * Checks how stored setting paths map to host paths and how the configured temporary folders are
 * chosen. The first test fixes HOME, a drive table file in the scoped home and a temp folder. It
 * then maps each stored form: Windows drive paths, a removable drive letter, host paths, tilde
 * paths and relative names, which resolve under the scoped home's path. The second test checks
 * that a configured temp folder is used only while it exists, with GetTempDirectory as the
 * fallback.
 */
#include "config/SettingPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/FileRoutines.h"
#include "platform/DriveTable.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

// Sets an environment variable for one scope and, on destruction, restores its earlier value or
// unsets it if it had none.
class ScopedEnv {
public:
  ScopedEnv(const char* Name, const std::string& Value) : name_(Name) {
    // The old value is copied into previous_ before setenv runs, because the string getenv points
    // at may change once the variable is set.
    if (const char* old = std::getenv(Name)) previous_ = old, had_ = true;
    ::setenv(Name, Value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, previous_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  const char* name_;
  std::string previous_;
  bool had_ = false;
};

TEST(SettingPaths, EveryStoredFormReachesTheHostOutsideTheCurrentFolder) {
  test::ScopedHome home;
  test::TempDir dir;
  ScopedEnv userHome("HOME", dir.Path() + "/ann");
  { std::ofstream(home.Path() + "/drives.conf") << "drive E: removable " << dir.Path() << "/usb\n"; }
  const std::string d = dir.Path();
  struct Case {
    std::string Stored, Host;
  } cases[] = {
      {"", ""},
      {platform::ToWindowsPath(d + "/a/QZ-Log.Log"), d + "/a/QZ-Log.Log"},
      {"E:\\backup\\settings.qzs", d + "/usb/backup/settings.qzs"},
      {d + "/host/file.log", d + "/host/file.log"}, // written by an earlier version
      {"~/logs/my.log", d + "/ann/logs/my.log"},
      {"~", d + "/ann/"},
      {"QZ-Log.Log", home.Path() + "/QZ-Log.Log"},
      {"sub\\x.qzs", home.Path() + "/sub/x.qzs"},
  };
  for (const Case& c : cases) EXPECT_EQ(HostPathOfSetting(c.Stored), c.Host) << c.Stored;
  EXPECT_THROW(HostPathOfSetting("Q:\\x"), std::exception);

  // Only a name with no separator, drive or tilde counts as a bare program name, and an empty
  // string does not count.
  EXPECT_TRUE(IsBareProgramName("file-roller"));
  for (const char* path : {"C:\\usr\\bin\\unzip", "/usr/bin/unzip", "~/bin/viewer", "bin/viewer", ""})
    EXPECT_FALSE(IsBareProgramName(path)) << path;
}

TEST(SettingPaths, TemporaryFoldersAreTheConfiguredOnesWhileTheyExist) {
  test::ScopedHome home;
  test::TempDir dir;
  std::filesystem::create_directories(dir.Path() + "/zip");
  SetConfiguredTempFolders(platform::ToWindowsPath(dir.Path() + "/zip") + "\\", dir.Path() + "/ftp/");
  EXPECT_EQ(ZipTempFolder(), platform::ToWindowsPath(dir.Path() + "/zip") + "\\");
  // The FTP folder was configured before it existed, so the system temp directory is returned
  // until it is created; a folder that is used comes back in Windows form with a trailing
  // backslash.
  EXPECT_EQ(FtpTempFolder(), GetTempDirectory()) << "a folder that is missing is not used";
  std::filesystem::create_directories(dir.Path() + "/ftp");
  EXPECT_EQ(FtpTempFolder(), platform::ToWindowsPath(dir.Path() + "/ftp") + "\\");
  SetConfiguredTempFolders("", "");
  EXPECT_EQ(ZipTempFolder(), GetTempDirectory());
}

} // namespace
} // namespace tarnwall
