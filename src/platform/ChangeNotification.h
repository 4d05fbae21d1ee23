// Change notifications on folders: a handle that becomes signalled when
// something changes in a folder (and, on request, in every folder below it),
// stays signalled until it is re-armed, and is polled without blocking.
//
// Built on inotify. A subtree watch follows the tree as it changes: folders
// created or moved into it after the watch started are watched too (and a
// file that was already in such a folder when its watch was added counts as
// a change), folders removed or moved out are dropped.
//
// Failures are codes, never exceptions: a missing folder, a folder that maps
// to no drive, and the kernel's limits (ERROR_NOT_ENOUGH_QUOTA when the watch
// limit is reached, ERROR_TOO_MANY_OPEN_FILES when no inotify instance is
// left). A folder that appears below a subtree watch but cannot be watched
// signals the handle (something did change) and is reported by LastError().
//
// Threads: a handle belongs to one thread at a time (the copy manager's main
// thread); different handles may be used on different threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/WinError.h"

namespace tarnwall::platform {

// What counts as a change (the Windows filter bits).
enum : std::uint32_t {
  FILE_NOTIFY_CHANGE_FILE_NAME = 0x1, // a file created, deleted or renamed
  FILE_NOTIFY_CHANGE_DIR_NAME = 0x2,  // a folder created, deleted or renamed
  FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x4,
  FILE_NOTIFY_CHANGE_SIZE = 0x8,
  FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10,
  FILE_NOTIFY_CHANGE_SECURITY = 0x100,
};

class TChangeNotification {
public:
  TChangeNotification(const TChangeNotification&) = delete;
  TChangeNotification& operator=(const TChangeNotification&) = delete;
  // Closes the watch (FindCloseChangeNotification).
  ~TChangeNotification();

  // WaitForSingleObject: true when signalled, waiting at most TimeoutMs
  // (0: look and return at once).
  bool Wait(unsigned TimeoutMs = 0);
  // FindNextChangeNotification: clears the signalled state. Changes that the
  // kernel reported after the last Wait are kept and signal at the next one.
  void Next();
  // The last failure to follow the tree (a folder that could not be watched);
  // ERROR_SUCCESS when none.
  WinError LastError() const;
  // Number of folders watched now (1 for a watch without subtree).
  std::size_t WatchedFolders() const;

  struct TImpl;

private:
  friend std::unique_ptr<TChangeNotification> FindFirstChangeNotification(const std::string&, bool, std::uint32_t,
                                                                          WinError&);
  explicit TChangeNotification(std::unique_ptr<TImpl> Impl);
  std::unique_ptr<TImpl> impl_;
};

// Starts watching Path (a Windows path, or a host path; a trailing separator
// is allowed) for the changes in Filter. Returns null and sets Error on
// failure; Error is ERROR_SUCCESS on success.
std::unique_ptr<TChangeNotification> FindFirstChangeNotification(const std::string& Path, bool WatchSubtree,
                                                                 std::uint32_t Filter, WinError& Error);

// For tests: makes every watch after the first Limit ones in this process
// fail as the kernel's limit does (0 lifts the restriction).
void SetWatchLimitForTesting(std::size_t Limit);

} // namespace tarnwall::platform
