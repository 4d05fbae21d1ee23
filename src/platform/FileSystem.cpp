/*
 * Chooses the process-wide current file system and implements the FileSystem helpers that are
 * built on its virtual calls: temporary names, ages and date-times through GetFileTimes and
 * SetFileTimes, and removing a read-only name. Because these helpers call the virtuals, a wrapper
 * such as a fault injector sees and can fail each underlying call. Glob is the wildcard engine
 * behind MatchesMask.
 */
#include "platform/FileSystem.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <unistd.h>

#include "platform/DosTime.h"

namespace tarnwall::platform {
namespace {

// Null means Fs() answers PosixFileSystem(); only ScopedFileSystem changes it.
std::atomic<FileSystem*> current{nullptr};

// Letters compare without regard to case. After a mismatch it returns to the last '*' and lets
// that star take one more character of the name.
bool Glob(const char* n, const char* m) {
  // Iterative match with one back-track point for the last '*'.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*n != '\0') {
    if (*m == '*') {
      star = m++;
      resume = n;
    } else if (*m == '?' || (*m != '\0' && std::tolower(static_cast<unsigned char>(*m)) ==
                                               std::tolower(static_cast<unsigned char>(*n)))) {
      ++m;
      ++n;
    } else if (star != nullptr) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*m == '*') ++m;
  return *m == '\0';
}

FileTime ToFileTime(std::time_t t) { return FileTime{static_cast<std::int64_t>(t), 0}; }

} // namespace

bool MatchesMask(const std::string& Name, const std::string& Mask) {
  if (Mask == "*.*" || Mask == "*") return true;
  return Glob(Name.c_str(), Mask.c_str());
}

FileSystem& Fs() {
  FileSystem* fs = current.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : PosixFileSystem();
}

// The previous value is read before the store, so nested guards restore in reverse order.
ScopedFileSystem::ScopedFileSystem(FileSystem& Replacement) : previous_(current.load()) {
  current.store(&Replacement, std::memory_order_release);
}

ScopedFileSystem::~ScopedFileSystem() { current.store(previous_, std::memory_order_release); }

WinError FileSystem::GetTempFileName(const std::string& Folder, const std::string& Prefix, std::uint32_t Unique,
                                     std::string& Result) {
  std::string dir = Folder;
  if (dir.empty() || (dir.back() != '\\' && dir.back() != '/')) dir += '\\';
  std::string prefix = Prefix.substr(0, 3);
  auto nameFor = [&](std::uint32_t n) {
    char hex[16];
    // Only the low 16 bits are used, in upper-case hex without padding: prefix "trs" and n 0x1A2B
    // give "trs1A2B.tmp".
    std::snprintf(hex, sizeof hex, "%X", n & 0xFFFFu);
    return dir + prefix + hex + ".tmp";
  };
  // A given number only builds the name; neither the folder nor the file is checked.
  if (Unique != 0) {
    Result = nameFor(Unique);
    return ERROR_SUCCESS;
  }
  if (!DirectoryExists(Folder.empty() ? "." : Folder)) return ERROR_DIRECTORY;
  auto ticks = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  // Mixing the clock with the process id spreads the starting points of processes that start at
  // the same moment.
  std::uint32_t start = ((ticks ^ static_cast<std::uint32_t>(::getpid()) * 2654435761u) & 0xFFFFu);
  for (std::uint32_t i = 0; i < 0x10000u; ++i) {
    std::uint32_t n = (start + i) & 0xFFFFu;
    // Number 0 is skipped, so at most 65535 names are tried.
    if (n == 0) continue;
    std::string name = nameFor(n);
    std::unique_ptr<FileHandle> file;
    WinError err = CreateFile(name, GENERIC_WRITE, 0, CREATE_NEW, file);
    if (err == ERROR_SUCCESS) {
      err = file->Close();
      if (err != ERROR_SUCCESS) return err;
      Result = name;
      return ERROR_SUCCESS;
    }
    // A taken or refused name moves on to the next number; any other error ends the search.
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) return err;
  }
  return ERROR_FILE_EXISTS;
}

WinError FileSystem::GetFileAge(const std::string& Path, std::uint32_t& Age) {
  FileTime t;
  WinError err = GetFileTimes(Path, &t, nullptr);
  // The DOS age keeps whole seconds only; nanoseconds are dropped.
  if (err == ERROR_SUCCESS) Age = TimeTToDosDateTime(static_cast<std::time_t>(t.Seconds));
  return err;
}

WinError FileSystem::SetFileAge(const std::string& Path, std::uint32_t Age) {
  std::time_t t = 0;
  if (!DosDateTimeToTimeT(Age, t)) return ERROR_INVALID_PARAMETER;
  FileTime ft = ToFileTime(t);
  return SetFileTimes(Path, &ft, nullptr);
}

WinError FileSystem::GetFileDateTime(const std::string& Path, TDateTime& Value) {
  FileTime t;
  WinError err = GetFileTimes(Path, &t, nullptr);
  if (err == ERROR_SUCCESS)
    Value = TimeTToDateTime(static_cast<std::time_t>(t.Seconds)) + t.Nanoseconds / 1e9 / 86400.0;
  return err;
}

WinError FileSystem::SetFileDateTime(const std::string& Path, TDateTime Value) {
  std::time_t t = DateTimeToTimeT(Value);
  // A result of -1 counts as unconvertible.
  if (t == static_cast<std::time_t>(-1)) return ERROR_INVALID_PARAMETER;
  FileTime ft = ToFileTime(t);
  return SetFileTimes(Path, &ft, nullptr);
}

std::size_t MaxNameLength(const std::string& Path) {
  constexpr std::size_t Default = 255;
  std::string host;
  try {
    // A path that maps to no host path throws here and falls back to 255.
    host = ToHostPath(Path);
  } catch (const std::exception&) {
    return Default;
  }
  for (;;) {
    const long limit = ::pathconf(host.empty() ? "/" : host.c_str(), _PC_NAME_MAX);
    if (limit > 0) return static_cast<std::size_t>(limit);
    // The search starts before the last character so that a trailing '/' is skipped. "/a/b" climbs
    // to "/a", then to "/" once slash is 0, and gives 255 when "/" has no answer either.
    const auto slash = host.find_last_of('/', host.size() > 1 ? host.size() - 2 : 0);
    if (host.size() <= 1 || slash == std::string::npos) return Default;
    host.resize(slash == 0 ? 1 : slash);
  }
}

WinError FileSystem::RemoveName(const std::string& Path) {
  std::uint32_t attr = 0;
  // The entry's own attributes are used, not a link target's. If the lookup fails, the delete is
  // still tried; if clearing the bit fails, its error is returned and nothing is deleted.
  if (GetEntryAttributes(Path, attr) == ERROR_SUCCESS && (attr & faReadOnly) != 0)
    if (WinError err = SetFileAttributes(Path, attr & ~faReadOnly)) return err;
  return DeleteFile(Path);
}

} // namespace tarnwall::platform
