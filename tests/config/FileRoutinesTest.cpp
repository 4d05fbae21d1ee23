/*
 * Tests the file helpers that work on Windows-form paths over the host file system: the temp
 * folder and temp file names, FileSizeOf with wildcard masks, and RunProgramAndWait. ScopedTmpDir
 * sets TMPDIR for the length of a test and then restores or removes it, because GetTempDirectory
 * reads it. Paths go into the helpers through ToWindowsPath and are checked on disk through
 * ToHostPath.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "config/FileRoutines.h"
#include "platform/DriveTable.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

using platform::ToHostPath;
using platform::ToWindowsPath;
using test::TempDir;

// Points TMPDIR at a folder for the test's lifetime.
class ScopedTmpDir {
public:
  explicit ScopedTmpDir(const std::string& dir) {
    // Remembers whether TMPDIR was set, so the destructor can unset it rather than leave it set to
    // an empty string.
    if (const char* old = std::getenv("TMPDIR")) previous_ = old, had_ = true;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (had_)
      setenv("TMPDIR", previous_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

private:
  std::string previous_;
  bool had_ = false;
};

TEST(FileRoutines, TempDirectoryIsInDriveFormWithItsBackslash) {
  TempDir tmp;
  ScopedTmpDir use(tmp.Path());
  EXPECT_EQ(GetTempDirectory(), ToWindowsPath(tmp.Path()) + "\\");
  unsetenv("TMPDIR");
  // Without TMPDIR the folder falls back to C:\tmp with its backslash.
  EXPECT_EQ(GetTempDirectory(), "C:\\tmp\\");
}

TEST(FileRoutines, TempFileNameInFallsBackToTheTempFolder) {
  TempDir tmp, folder;
  ScopedTmpDir use(tmp.Path());
  struct Case {
    std::string folder, prefix, expectedStart;
  } cases[] = {
      {ToWindowsPath(folder.Path()), "backup", ToWindowsPath(folder.Path()) + "\\bac"},
      {ToWindowsPath(folder.Path()) + "\\", "", ToWindowsPath(folder.Path()) + "\\tmp"},
      {ToWindowsPath(folder / "missing"), "zz", ToWindowsPath(tmp.Path()) + "\\zz"},
      {"", "q", ToWindowsPath(tmp.Path()) + "\\q"},
  };
  for (const auto& c : cases) {
    std::string name = TempFileNameIn(c.folder, c.prefix);
    EXPECT_EQ(name.rfind(c.expectedStart, 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    struct stat st {};
    // Each name is created on disk as an empty file, so the same name is not handed out twice.
    ASSERT_EQ(::stat(ToHostPath(name).c_str(), &st), 0) << name; // created, empty
    EXPECT_EQ(st.st_size, 0);
  }
  std::string a = NewTempFileName(), b = NewTempFileName();
  EXPECT_NE(a, b);
  // With no folder given, names go into the temp folder with the tmp prefix.
  EXPECT_EQ(a.rfind(ToWindowsPath(tmp.Path()) + "\\tmp", 0), 0u) << a;
}

TEST(FileRoutines, FileSizeOfTakesTheFirstFileAndSkipsDirectories) {
  TempDir dir;
  dir.WriteFile(".hidden.log", "12345");
  std::string ro = dir.WriteFile("readonly.dat", "abc");
  // The size is read even when the file is read-only.
  ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
  dir.WriteFile("folder.log/x", "");
  std::string root = ToWindowsPath(dir.Path()) + "\\";
  EXPECT_EQ(FileSizeOf(root + ".hidden.log"), 5);
  EXPECT_EQ(FileSizeOf(root + "readonly.dat"), 3);
  // A mask returns the size of the first matching file.
  EXPECT_EQ(FileSizeOf(root + "*.dat"), 3);
  EXPECT_EQ(FileSizeOf(root + "*.log"), 5); // the directory matching the mask is passed over
  // A directory, a missing name and a missing parent all give the same does-not-exist message.
  for (const std::string& missing : {root + "folder.log", root + "none", root + "nodir\\f"}) {
    try {
      FileSizeOf(missing);
      ADD_FAILURE() << missing;
    } catch (const EGeneralError& e) {
      EXPECT_EQ(e.Message(), "Unable to get size of file " + missing + ", it does not exist");
    }
  }
}

TEST(FileRoutines, RunProgramAndWaitStartsWithoutShellInTheProgramFolder) {
  TempDir dir;
  std::string script = dir.WriteFile("bin dir/tool.sh", "#!/bin/sh\n"
                                                        "pwd > out.txt\n"
                                                        "for a in \"$@\"; do echo \"[$a]\" >> out.txt; done\n"
                                                        "exit 7\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // Quotes keep the space in the path together as one program name.
  std::string program = "\"" + ToWindowsPath(script) + "\"";
  // Runs to its end: True whatever its exit code.
  ASSERT_TRUE(RunProgramAndWait(program, "one \"two words\" $HOME;x", 2));
  // The script starts in its own folder, and arguments are split only on unquoted spaces and
  // passed literally, with no shell expansion of $HOME or the semicolon.
  EXPECT_EQ(dir.ReadFile("bin dir/out.txt"), dir.Path() + "/bin dir\n[one]\n[two words]\n[$HOME;x]\n");

  // The process was ended by a signal, yet it did end, so the result is still true.
  EXPECT_TRUE(RunProgramAndWait("/bin/sh", "-c \"kill -KILL $$\"", 0)); // ended by a signal: it still ended
  EXPECT_TRUE(RunProgramAndWait("sh", "-c true", 0));                   // on PATH, in the caller's folder
  // A missing file, an unmapped drive letter, a file without execute permission and an empty name
  // all return false.
  EXPECT_FALSE(RunProgramAndWait(ToWindowsPath(dir / "missing.exe"), "", 0));
  EXPECT_FALSE(RunProgramAndWait("Q:\\unmapped\\p.exe", "", 0));
  std::string plain = dir.WriteFile("notexec.sh", "#!/bin/sh\n");
  EXPECT_FALSE(RunProgramAndWait(ToWindowsPath(plain), "", 0));
  EXPECT_FALSE(RunProgramAndWait("", "", 0));
}

} // namespace
} // namespace tarnwall
