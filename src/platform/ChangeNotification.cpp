/*
 * Emulates directory change notifications with inotify. FindFirstChangeNotification resolves the
 * path, opens a non-blocking inotify descriptor and watches the root or the whole tree. Wait
 * drains the kernel events and uses Handle to turn each one into a Signalled flag according to the
 * filter. In subtree mode Handle also adds watches for new folders and drops watches for folders
 * moved away. The flag stays set until Next clears it. Process-wide atomics count the watches
 * alive across all instances, so a test-set limit applies to them all.
 */
#include "platform/ChangeNotification.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <vector>

#include "platform/DriveTable.h"

namespace tarnwall::platform {

namespace {

// Zero means no limit; only SetWatchLimitForTesting changes it.
std::atomic<std::size_t> watchLimit{0};
std::atomic<std::size_t> liveWatches{0};

// The kernel mask for a filter: the name events are always wanted, because a
// subtree watch follows folders through them.
std::uint32_t KernelMask(std::uint32_t Filter) {
  std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  if (Filter & (FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE)) mask |= IN_MODIFY;
  if (Filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY | FILE_NOTIFY_CHANGE_LAST_WRITE))
    mask |= IN_ATTRIB;
  return mask;
}

// Keeps the root "/" from producing "//name".
std::string Join(const std::string& Dir, const std::string& Name) { return Dir == "/" ? "/" + Name : Dir + "/" + Name; }

bool IsRealDirectory(const std::string& Dir, const dirent& Entry) {
  if (Entry.d_type == DT_DIR) return true;
  if (Entry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  // lstat does not follow links, so a symlink to a folder is not treated as a folder, matching the
  // DT_LNK case above.
  return ::lstat(Join(Dir, Entry.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

struct TChangeNotification::TImpl {
  int Fd = -1;
  std::string Root;
  bool Subtree = false;
  std::uint32_t Filter = 0;
  bool Signalled = false;
  WinError Error = ERROR_SUCCESS;
  std::map<int, std::string> Paths; // watch descriptor -> host folder

  // Closing the descriptor lets the kernel drop every watch, so only the shared count needs
  // adjusting.
  ~TImpl() {
    liveWatches -= Paths.size();
    if (Fd >= 0) ::close(Fd);
  }

  // Adds one folder. ERROR_SUCCESS, or the code of the failure.
  WinError AddWatch(const std::string& Dir, bool IsRoot) {
    std::size_t limit = watchLimit.load();
    if (limit != 0 && liveWatches.load() >= limit) return ERROR_NOT_ENOUGH_QUOTA;
    // IN_DONT_FOLLOW stops a linked subfolder from being entered, while the root itself may be a
    // link.
    std::uint32_t mask = KernelMask(Filter) | IN_ONLYDIR | (IsRoot ? 0 : IN_DONT_FOLLOW);
    int wd = ::inotify_add_watch(Fd, Dir.c_str(), mask);
    if (wd < 0) {
      int err = errno;
      if (err == ENOSPC) return ERROR_NOT_ENOUGH_QUOTA;
      if (err == ENOTDIR) return ERROR_DIRECTORY;
      return ErrnoToWinError(err, Dir, ErrorContext::Directory);
    }
    // inotify returns the existing descriptor for an inode that is already watched, so it is
    // counted only once and keeps its first path.
    if (Paths.emplace(wd, Dir).second) ++liveWatches;
    return ERROR_SUCCESS;
  }

  // Adds Dir and every folder below it that is not watched yet. Entries
  // found in a folder added after the start count as changes (they may have
  // been made before its watch existed).
  WinError AddTree(const std::string& Dir, bool IsRoot, bool SignalFound) {
    if (WinError error = AddWatch(Dir, IsRoot)) return error;
    DIR* dir = ::opendir(Dir.c_str());
    // A subfolder that cannot be opened is skipped; only the root's failure counts.
    if (dir == nullptr) return IsRoot ? ErrnoToWinError(errno, Dir, ErrorContext::Directory) : ERROR_SUCCESS;
    // Names are collected first so the directory is closed before recursing, which keeps one
    // descriptor open per level at most.
    std::vector<std::string> subdirs;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = IsRealDirectory(Dir, *entry);
      if (SignalFound && (Filter & (isDir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)))
        Signalled = true;
      if (isDir) subdirs.push_back(Join(Dir, name));
    }
    ::closedir(dir);
    for (const std::string& sub : subdirs) {
      if (WinError error = AddTree(sub, false, SignalFound)) {
        // A folder that vanished in the meantime is no failure.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return error;
      }
    }
    return ERROR_SUCCESS;
  }

  void RemoveTree(const std::string& Dir) {
    // The trailing "/" keeps "/a/b" from also removing "/a/bc".
    std::string prefix = Dir + "/";
    for (auto it = Paths.begin(); it != Paths.end();) {
      if (it->second == Dir || it->second.compare(0, prefix.size(), prefix) == 0) {
        ::inotify_rm_watch(Fd, it->first);
        it = Paths.erase(it);
        --liveWatches;
      } else {
        ++it;
      }
    }
  }

  void Follow(const std::string& Dir) {
    WinError error = AddTree(Dir, false, true);
    // Any other failure is stored and signalled, so Wait returns and the caller can read
    // LastError.
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      Error = error;
      Signalled = true;
    }
  }

  void Handle(const inotify_event& Event) {
    std::uint32_t m = Event.mask;
    if (m & IN_Q_OVERFLOW) {
      // Events were lost: something changed, and folders may be unwatched.
      Signalled = true;
      // Following the root with SignalFound set rescans it and adds only the folders that are not
      // watched yet.
      if (Subtree) Follow(Root);
      return;
    }
    auto found = Paths.find(Event.wd);
    // An IN_IGNORED that arrives after RemoveTree finds no entry and is dropped here.
    if (found == Paths.end()) return;
    const std::string dir = found->second;
    // The kernel removed the watch because its folder was deleted or the watch was removed.
    if (m & IN_IGNORED) {
      Paths.erase(found);
      --liveWatches;
      if (dir == Root) Signalled = true;
      return;
    }
    if (m & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // For a subfolder, the parent's name event already reports the change.
      if (dir == Root) Signalled = true;
      return;
    }
    bool isDir = (m & IN_ISDIR) != 0;
    if (m & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
      if (Filter & (isDir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) Signalled = true;
      // Len 0 means the event carries no name.
      if (Subtree && isDir && Event.len > 0) {
        std::string path = Join(dir, Event.name);
        if (m & (IN_CREATE | IN_MOVED_TO)) Follow(path);
        if (m & IN_MOVED_FROM) RemoveTree(path);
      }
      return;
    }
    if ((m & IN_MODIFY) && (Filter & (FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE))) Signalled = true;
    if ((m & IN_ATTRIB) &&
        (Filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY | FILE_NOTIFY_CHANGE_LAST_WRITE)))
      Signalled = true;
  }

  // Reads every event the kernel holds now.
  void Drain() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t n = ::read(Fd, buffer, sizeof buffer);
      // The descriptor is non-blocking, so an empty queue ends the loop instead of waiting.
      if (n <= 0) return; // EAGAIN: nothing more
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        Handle(*event);
        // Each record is a fixed header followed by len bytes of padded name.
        p += sizeof(inotify_event) + event->len;
      }
    }
  }
};

TChangeNotification::TChangeNotification(std::unique_ptr<TImpl> Impl) : impl_(std::move(Impl)) {}
TChangeNotification::~TChangeNotification() = default;

bool TChangeNotification::Wait(unsigned TimeoutMs) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    // Draining before the flag check counts events that are already queued; a zero timeout drains
    // once and returns.
    impl_->Drain();
    if (impl_->Signalled) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{impl_->Fd, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left));
  }
}

void TChangeNotification::Next() { impl_->Signalled = false; }
WinError TChangeNotification::LastError() const { return impl_->Error; }
std::size_t TChangeNotification::WatchedFolders() const { return impl_->Paths.size(); }

std::unique_ptr<TChangeNotification> FindFirstChangeNotification(const std::string& Path, bool WatchSubtree,
                                                                 std::uint32_t Filter, WinError& Error) {
  auto impl = std::make_unique<TChangeNotification::TImpl>();
  try {
    impl->Root = ResolvePath(Path).HostPath;
  } catch (const EPlatformError& e) {
    Error = e.Code();
    return nullptr;
  }
  while (impl->Root.size() > 1 && impl->Root.back() == '/') impl->Root.pop_back();
  impl->Subtree = WatchSubtree;
  impl->Filter = Filter;
  impl->Fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->Fd < 0) {
    Error = errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ErrnoToWinError(errno);
    return nullptr;
  }
  // At the start, existing entries are not reported as changes (SignalFound is false).
  Error = WatchSubtree ? impl->AddTree(impl->Root, true, false) : impl->AddWatch(impl->Root, true);
  // Returning drops impl, whose destructor releases its watches and descriptor.
  if (Error != ERROR_SUCCESS) return nullptr;
  return std::unique_ptr<TChangeNotification>(new TChangeNotification(std::move(impl)));
}

// A limit of 0 removes the limit.
void SetWatchLimitForTesting(std::size_t Limit) { watchLimit = Limit; }

} // namespace tarnwall::platform
