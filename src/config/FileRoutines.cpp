/*
 * Resolves temporary folders and file names, reads file sizes and starts programs, keeping callers
 * in Windows path form while the host is reached through platform::Fs() and the drive table. The
 * two configured temporary folders live in file-scope strings guarded by one mutex.
 * SetConfiguredTempFolders replaces them, and ZipTempFolder and FtpTempFolder copy them out and
 * then resolve them to an existing folder or the system's. RunProgramAndWait maps a drive-form
 * program and its folder to host paths before handing them to RunAndWait.
 */
#include "config/FileRoutines.h"

#include <exception>
#include <mutex>

#include "config/PathRoutines.h"
#include "config/SettingPaths.h"
#include "platform/DriveTable.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

namespace tarnwall {

using namespace platform;

std::string GetTempDirectory() { return Fs().GetTempPath(); }

std::string TempFileNameIn(const std::string& Folder, const std::string& Prefix) {
  FileSystem& fs = Fs();
  std::string folder = !Folder.empty() && fs.DirectoryExists(Folder) ? Folder : GetTempDirectory();
  // With no usable folder at all, the name is made in the current folder.
  if (folder.empty()) folder.push_back('.');
  std::string name;
  // Any failure of GetTempFileName gives an empty name rather than an exception.
  if (fs.GetTempFileName(folder, Prefix.empty() ? "tmp" : Prefix, 0, name) != ERROR_SUCCESS) return {};
  return name;
}

std::string NewTempFileName() { return TempFileNameIn(GetTempDirectory(), "tmp"); }

namespace {

// Guards only the two strings below, and is held just long enough to copy or replace them.
std::mutex tempFoldersLock;
std::string zipTempDir;
std::string ftpTempDir;

std::string UsableTempFolder(const std::string& Stored) {
  if (!Stored.empty()) {
    try {
      // In drive form, as the system's folder: devices tell local paths
      // from a server's by it.
      const std::string folder = AddTrailingBackslash(ToWindowsPath(HostPathOfSetting(Stored)));
      if (Fs().DirectoryExists(folder)) return folder;
    } catch (const std::exception&) {
      // A drive that is gone: the system's folder serves.
    }
  }
  return GetTempDirectory();
}

} // namespace

void SetConfiguredTempFolders(const std::string& ZipTempDir, const std::string& FTPTempDir) {
  std::lock_guard lock(tempFoldersLock);
  zipTempDir = ZipTempDir;
  ftpTempDir = FTPTempDir;
}

std::string ZipTempFolder() {
  std::unique_lock lock(tempFoldersLock);
  const std::string stored = zipTempDir;
  // The lock is released before the directory check, so a slow or missing drive does not block
  // other threads.
  lock.unlock();
  return UsableTempFolder(stored);
}

std::string FtpTempFolder() {
  std::unique_lock lock(tempFoldersLock);
  const std::string stored = ftpTempDir;
  lock.unlock();
  return UsableTempFolder(stored);
}

std::int64_t FileSizeOf(const std::string& FileName) {
  std::unique_ptr<FindHandle> find;
  FindData data;
  if (Fs().FindFirst(FileName, faReadOnly | faHidden | faSysFile | faArchive, find, data) == ERROR_SUCCESS)
    return data.Size;
  throw EGeneralError("Unable to get size of file " + FileName + ", it does not exist");
}

bool RunProgramAndWait(const std::string& Program, const std::string& Parameters, int /*ShowCommand*/) {
  try {
    std::vector<std::string> args = SplitCommandLine(Program + " " + Parameters);
    if (args.empty() || args[0].empty()) return false;
    const std::string& prog = args[0];
    // A drive letter ("C:\bin\zip.exe") or any '\' (a share path) marks Windows form, which is
    // mapped to the host. "/usr/bin/zip" and bare names stay as written.
    bool windowsForm = (prog.size() >= 2 && prog[1] == ':') || prog.find('\\') != std::string::npos;
    if (windowsForm) args[0] = ToHostPath(prog);

    std::size_t first = Program.find_first_not_of("\" ");
    std::size_t last = Program.find_last_not_of("\" ");
    std::string folder =
        first == std::string::npos ? std::string() : ExtractPathPart(Program.substr(first, last - first + 1));
    std::string hostFolder;
    if (!folder.empty() && Fs().DirectoryExists(folder)) hostFolder = ToHostPath(folder);
    return RunAndWait(args, hostFolder).Started;
  } catch (const std::exception&) {
    return false;
  }
}

} // namespace tarnwall
