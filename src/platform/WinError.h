// Windows error codes as the core sees them, the mapping from errno, and the
// system's message texts.
//
// Every operation of the platform file layer reports its failure as one of
// these codes; callers build their own messages and may append
// SysErrorMessage(code). Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string>

#include "base/Exceptions.h"

namespace tarnwall::platform {

using WinError = std::uint32_t;

// Names as in the Windows headers, so that code reads like the system's.
enum : WinError {
  ERROR_SUCCESS = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_OUTOFMEMORY = 14,
  ERROR_INVALID_DRIVE = 15,
  ERROR_CURRENT_DIRECTORY = 16,
  ERROR_NOT_SAME_DEVICE = 17,
  ERROR_NO_MORE_FILES = 18,
  ERROR_WRITE_PROTECT = 19,
  ERROR_NOT_READY = 21,
  ERROR_SEEK = 25,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_LOCK_VIOLATION = 33,
  ERROR_HANDLE_DISK_FULL = 39,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_BAD_NETPATH = 53,
  ERROR_BAD_DEV_TYPE = 66,
  ERROR_BAD_NET_NAME = 67,
  ERROR_FILE_EXISTS = 80,
  ERROR_CANNOT_MAKE = 82,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_DISK_FULL = 112,
  ERROR_SEM_TIMEOUT = 121,
  ERROR_INVALID_NAME = 123,
  ERROR_NEGATIVE_SEEK = 131,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_BUSY = 170,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_FILE_TOO_LARGE = 223,
  ERROR_NO_MORE_ITEMS = 259,
  ERROR_DIRECTORY = 267,
  ERROR_IO_DEVICE = 1117,
  ERROR_TOO_MANY_LINKS = 1142,
  ERROR_NO_NET_OR_BAD_PATH = 1203,
  ERROR_NO_NETWORK = 1222,
  ERROR_NOT_ENOUGH_QUOTA = 1816,
  ERROR_CANT_RESOLVE_FILENAME = 1921,
};

// What the failed call was doing; decides the code of ambiguous errno values
// (EEXIST is 80 for a file create and 183 for a directory or a rename, as on
// Windows; ENOTDIR is 267 where the target itself must be a directory).
enum class ErrorContext { File, CreateFile, Directory, Rename };

// errno -> Windows code. HostPath (the path of the failed call) separates
// ENOENT into 2 (the entry is missing) and 3 (a folder on the way is missing).
WinError ErrnoToWinError(int Errno, const std::string& HostPath = {}, ErrorContext Context = ErrorContext::File);

// The system's text for Code ("The system cannot find the file specified.");
// "Unknown error <code>." for codes outside the table.
std::string SysErrorMessage(WinError Code);

// A platform failure that must be raised rather than returned (a path that
// maps to no drive or share, a broken drive table). The message names the
// path and the cause; Code() is the Windows code it stands for.
class EPlatformError : public Exception {
public:
  EPlatformError(std::string message, WinError code) : Exception(std::move(message)), code_(code) {}
  WinError Code() const noexcept { return code_; }
  // "Unable to <Action> <Path>: <system text>", e.g.
  // Failure(ERROR_DISK_FULL, "write to", "E:\\f") reads
  // "Unable to write to E:\\f: There is not enough space on the disk."
  static EPlatformError Failure(WinError Code, const std::string& Action, const std::string& Path) {
    return EPlatformError("Unable to " + Action + " " + Path + ": " + SysErrorMessage(Code), Code);
  }
  const char* ClassName() const noexcept override { return "EPlatformError"; }

protected:
  void AppendAncestry(std::vector<std::string>& out) const override {
    out.emplace_back("EPlatformError");
    Exception::AppendAncestry(out);
  }

private:
  WinError code_;
};

} // namespace tarnwall::platform
