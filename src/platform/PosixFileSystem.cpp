// The host file system behind FileSystem: POSIX calls on paths mapped through
// the drive and share tables.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "platform/DosTime.h"
#include "platform/FileSystem.h"
#include "platform/HostNames.h"

namespace tarnwall::platform {
namespace {

// ---------------------------------------------------------------- paths

// Maps a Windows path; a path that maps nowhere fails with the code of its error.
WinError Map(const std::string& path, std::string& host, ResolvedPath* resolved = nullptr) {
  try {
    ResolvedPath r = ResolvePath(path);
    if (r.Where == ResolvedPath::Drive && (r.DriveInfo.Type == DRIVE_REMOVABLE || r.DriveInfo.Type == DRIVE_CDROM)) {
      struct stat st {};
      if (::stat(r.HostRoot.c_str(), &st) != 0) return ERROR_NOT_READY; // no medium in the drive
    }
    host = r.HostPath;
    if (host.empty()) host.push_back('.');
    if (resolved != nullptr) *resolved = std::move(r);
    return ERROR_SUCCESS;
  } catch (const EPlatformError& e) {
    return e.Code();
  }
}

WinError LastError(const std::string& host, ErrorContext context = ErrorContext::File) {
  return ErrnoToWinError(errno, host, context);
}

std::string BaseName(const std::string& host) {
  std::string p = host;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

void StripTrailingSlashes(std::string& host) {
  while (host.size() > 1 && host.back() == '/') host.pop_back();
}

bool ReadOnly(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

FileStatus StatusOf(const struct stat& st) {
  FileStatus s;
  s.Size = S_ISREG(st.st_mode) ? st.st_size : 0;
  s.LastWrite = {st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
  s.LastAccess = {st.st_atim.tv_sec, static_cast<std::int32_t>(st.st_atim.tv_nsec)};
  s.Mode = st.st_mode & 07777;
  s.Owner = st.st_uid;
  s.Group = st.st_gid;
  s.Allocated = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_blocks) * 512 : 0;
  return s;
}

std::uint32_t AttributesOf(const std::string& name, const struct stat& st) {
  std::uint32_t attr = 0;
  if (S_ISDIR(st.st_mode))
    attr |= faDirectory;
  else if (S_ISREG(st.st_mode))
    attr |= faArchive;
  else
    attr |= faSysFile;
  if (ReadOnly(st)) attr |= faReadOnly;
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") attr |= faHidden;
  return attr;
}

// ---------------------------------------------------------------- share modes

// Our opens announce access and share mode with one OFD read lock on a single
// byte far beyond any real data, at MarkerBase + 2 * flags, so that another
// open learns all of them from the kernel with F_OFD_GETLK.
constexpr off_t MarkerBase = static_cast<off_t>(1) << 62;
enum : unsigned { AccessRead = 1, AccessWrite = 2, DenyRead = 4, DenyWrite = 8, DenyDelete = 16 };
constexpr unsigned AllFlags = AccessRead | AccessWrite | DenyRead | DenyWrite | DenyDelete;
constexpr off_t MarkerEnd = MarkerBase + 2 * (AllFlags + 1);
constexpr unsigned ForeignRead = AccessRead | DenyWrite | DenyDelete;

// Serialises "look at the locks, then take ours" within the process.
std::mutex shareGate;

bool SetOfdLock(int fd, short type, off_t offset) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The host's lock table whole, read in one go.
std::optional<std::string> ReadLockTable() {
  const int locks = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (locks < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  ssize_t n;
  while ((n = ::read(locks, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(locks);
  if (n < 0) return std::nullopt;
  return text;
}

// Splits the next line of Rest ("id: kind mode type pid dev:ino start end")
// into at most nine Fields; returns how many it found.
size_t NextLockLine(std::string_view& Rest, std::string_view (&Fields)[9]) {
  const size_t eol = Rest.find('\n');
  const std::string_view line = Rest.substr(0, eol);
  Rest = eol == std::string_view::npos ? std::string_view() : Rest.substr(eol + 1);
  size_t count = 0;
  for (size_t pos = 0; count < 9;) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string_view::npos) break;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    Fields[count++] = line.substr(pos, end - pos);
    pos = end;
  }
  return count;
}

// What all others hold on the file open on fd, from /proc/locks, which lists
// fcntl, OFD and flock locks alike: the slow way, for the rare file that
// another program locks in a way that hides our markers from F_OFD_GETLK.
// Some file systems (btrfs, overlay) list the file under another device than
// stat reports, so a probe lock on a byte of its own shows under which name
// the file is listed.
unsigned HeldFlagsFromTable(int fd, const struct stat& st) {
  static std::atomic<unsigned> counter{0};
  static const off_t processBase = static_cast<off_t>(::getpid()) << 21;
  const off_t probe =
      MarkerEnd + (static_cast<off_t>(1) << 50) + processBase + 2 * static_cast<off_t>(counter.fetch_add(1) & 0xFFFFF);
  bool probing = SetOfdLock(fd, F_RDLCK, probe) || SetOfdLock(fd, F_WRLCK, probe);

  struct Entry {
    std::string_view kind, type, devIno;
    long long from, to;
  };
  std::vector<Entry> entries;
  char fallback[64];
  std::snprintf(fallback, sizeof fallback, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string key = fallback;
  const std::optional<std::string> text = ReadLockTable();
  std::string_view rest = text ? std::string_view(*text) : std::string_view();
  std::string_view fields[9];
  while (!rest.empty()) {
    const size_t count = NextLockLine(rest, fields);
    if (count < 2 || fields[1] == "->") continue; // a waiter, not a holder
    if (count < 8) continue;
    // id kind mode type pid dev:ino start end
    const std::string_view kind = fields[1];
    if (kind != "POSIX" && kind != "OFDLCK" && kind != "FLOCK") continue;
    long long from = 0, to = -1;
    std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), from);
    if (fields[7] != "EOF") std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), to);
    if (probing && kind == "OFDLCK" && from == probe && to == probe) {
      key = std::string(fields[5]);
      continue;
    }
    entries.push_back(Entry{kind, fields[3], fields[5], from, to});
  }
  if (probing) SetOfdLock(fd, F_UNLCK, probe);

  unsigned held = 0;
  for (const Entry& e : entries) {
    if (e.devIno != key) continue;
    if (e.kind == "OFDLCK" && e.from == e.to && e.from >= MarkerBase && e.from < MarkerEnd &&
        (e.from - MarkerBase) % 2 == 0) {
      held |= static_cast<unsigned>((e.from - MarkerBase) / 2);
    } else if (e.from >= MarkerBase && e.to >= MarkerBase) {
      // Another open's probe or a lock of ours beyond the data: no meaning.
    } else if (e.type == "WRITE") {
      held |= AllFlags; // another program has it open exclusively
    } else if (e.type == "READ") {
      held |= ForeignRead;
    }
  }
  return held;
}

// What all others hold on the file open on fd (opened by this call, so
// holding nothing yet). F_OFD_GETLK names one conflicting lock at a time; the
// ranges beside each one found are asked again, so that a file nobody else
// has open costs one call. flock locks are invisible to it: a non-blocking
// shared flock tells whether another holds one exclusively and, when
// WantShared, an exclusive one whether another holds one at all.
unsigned HeldFlags(int fd, const struct stat& st, bool WantShared) {
  unsigned held = 0;
  struct Range {
    off_t from, to; // to < 0: to the end of all offsets
  };
  Range pending[64];
  int count = 0;
  pending[count++] = Range{0, -1};
  while (count > 0 && held != AllFlags) {
    const Range r = pending[--count];
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = r.from;
    fl.l_len = r.to < 0 ? 0 : r.to - r.from;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return HeldFlagsFromTable(fd, st);
    if (fl.l_type == F_UNLCK) continue;
    const off_t from = fl.l_start;
    const off_t to = fl.l_len == 0 ? -1 : fl.l_start + fl.l_len; // exclusive end
    if (fl.l_type == F_RDLCK && fl.l_len == 1 && from >= MarkerBase && from < MarkerEnd &&
        (from - MarkerBase) % 2 == 0) {
      held |= static_cast<unsigned>((from - MarkerBase) / 2);
    } else if (from >= MarkerBase) {
      // Beyond the data and no marker of ours: no meaning.
    } else if (fl.l_type == F_WRLCK) {
      held = AllFlags; // another program has it open exclusively
      break;
    } else if (to < 0 || to > MarkerBase) {
      // A read lock over our markers hides them from this question.
      return HeldFlagsFromTable(fd, st);
    } else {
      held |= ForeignRead;
    }
    if (count + 2 > static_cast<int>(std::size(pending))) return HeldFlagsFromTable(fd, st);
    if (from > r.from) pending[count++] = Range{r.from, from};
    if (to >= 0 && (r.to < 0 || to < r.to)) pending[count++] = Range{to, r.to};
  }
  if (held == AllFlags) return held;
  // Exclusive first where shared ones matter: when nobody holds any, it answers alone.
  if (WantShared && (held & ForeignRead) != ForeignRead) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      (void)::flock(fd, LOCK_UN);
      return held;
    }
    if (errno != EWOULDBLOCK) return HeldFlagsFromTable(fd, st);
    held |= ForeignRead; // someone holds one; exclusively, if a shared one fails too
  }
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK ? AllFlags : HeldFlagsFromTable(fd, st);
  (void)::flock(fd, LOCK_UN);
  return held;
}

// For an open that reads and shares reading only, which is what another
// program's shared flock stands for: when no fcntl or OFD lock is on the
// file, a shared flock is the rest of the check (an exclusive one refuses it)
// and, kept, tells programs that use flock what the marker tells the others.
// True when it was taken, false for a conflict; nothing when the full check
// must decide.
std::optional<bool> TakeSharedRead(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK) return std::nullopt;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return std::nullopt;
}

bool Conflicts(unsigned mine, unsigned held) {
  return ((mine & AccessRead) && (held & DenyRead)) || ((mine & AccessWrite) && (held & DenyWrite)) ||
         ((mine & DenyRead) && (held & AccessRead)) || ((mine & DenyWrite) && (held & AccessWrite));
}

void TakeMarker(int fd, unsigned mine) {
  if (mine != 0)
    (void)SetOfdLock(fd, F_RDLCK, MarkerBase + 2 * static_cast<off_t>(mine)); // write-only: cannot announce
}

// Host paths of the temporaries CreateTempFile made that the caller closed
// and that were neither moved nor deleted yet: open nowhere, so a move or
// delete need not look for other opens of them.
std::mutex temporariesGate;
std::unordered_set<std::string> ownTemporaries;

void AddTemporary(const std::string& host) {
  std::lock_guard<std::mutex> lock(temporariesGate);
  ownTemporaries.insert(host);
}

bool IsTemporary(const std::string& host) {
  std::lock_guard<std::mutex> lock(temporariesGate);
  return ownTemporaries.contains(host);
}

void ForgetTemporary(const std::string& host) {
  std::lock_guard<std::mutex> lock(temporariesGate);
  ownTemporaries.erase(host);
}

// ERROR_SHARING_VIOLATION when the file at host, of lstat st (no link), may not
// be deleted or renamed.
WinError CheckDeletable(const std::string& host, struct stat st) {
  if (!S_ISREG(st.st_mode)) return ERROR_SUCCESS;
  int fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) fd = ::open(host.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return ERROR_SUCCESS; // cannot look; let the delete itself decide
  std::lock_guard<std::mutex> gate(shareGate);
  unsigned held = HeldFlags(fd, st, true);
  ::close(fd);
  return (held & DenyDelete) != 0 ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
}

// ---------------------------------------------------------------- files

// Whether linkat names an open file by its descriptor alone (AT_EMPTY_PATH):
// kernels from 6.10 let the process that opened it, older ones only a
// process that may read any folder. Not known until the first link.
enum class EmptyPathLinks { Unknown, Yes, No };
std::atomic<EmptyPathLinks> emptyPathLinks{EmptyPathLinks::Unknown};

bool ProcFds() {
  static const bool procFds = ::access("/proc/self/fd", X_OK) == 0;
  return procFds;
}

// Links the file open on fd as host (never over an entry), by its
// descriptor where the kernel allows it, else through its entry under /proc,
// which costs a look-up there. 0, or -1 with errno set.
int LinkOpenFile(int fd, int folder, const char* name) {
  if (emptyPathLinks.load(std::memory_order_relaxed) != EmptyPathLinks::No) {
    if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) {
      emptyPathLinks.store(EmptyPathLinks::Yes, std::memory_order_relaxed);
      return 0;
    }
    // A refusal reads ENOENT (or EPERM, EACCES under some security
    // modules), as a missing folder on the way does: the other way tells.
    if (errno != ENOENT && errno != EPERM && errno != EACCES) return -1;
    if (emptyPathLinks.load(std::memory_order_relaxed) == EmptyPathLinks::Yes || !ProcFds()) return -1;
  }
  char self[48];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) != 0) return -1;
  emptyPathLinks.store(EmptyPathLinks::No, std::memory_order_relaxed);
  return 0;
}

// A name of the IsPlacingTempName form, chosen at random.
std::string PlacingTempName() {
  static std::atomic<std::uint32_t> next{static_cast<std::uint32_t>(::getpid()) * 2654435761u};
  char name[16];
  std::snprintf(name, sizeof name, "trs%X.tmp", (next.fetch_add(40503u) >> 7) & 0xFFFFu);
  return name;
}

class PosixFile final : public FileHandle {
public:
  PosixFile(int fd, std::string path, std::string host) : fd_(fd), path_(std::move(path)), host_(std::move(host)) {}
  ~PosixFile() override {
    if (fd_ >= 0) (void)Close();
  }

  // The status the open took (StatusOf), kept for GetStatusAtOpen.
  void KeepStatusAtOpen(const struct stat& st) {
    opened_ = StatusOf(st);
    hasOpened_ = true;
  }
  // The file was left non-blocking, which regular files ignore.
  void LeftNonBlocking() { nonBlocking_ = true; }
  // Made by CreateTempFile: known as closed once closed.
  void MarkTemporary() { temporary_ = true; }
  // Made by CreateUnnamedFile: without a name until LinkAs gives it one.
  void MarkUnnamed() { unnamed_ = true; }

  WinError LinkAs(const std::string& Path, bool AsTemporary) override {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (!unnamed_) return ERROR_NOT_SUPPORTED;
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    // Announced before the name appears, so that no clean-up of another run
    // takes it for a leftover.
    if (AsTemporary) TakeMarker(fd_, AllFlags);
    if (LinkOpenFile(fd_, AT_FDCWD, host.c_str()) != 0)
      return errno == EEXIST ? ERROR_ALREADY_EXISTS : LastError(host, ErrorContext::CreateFile);
    unnamed_ = false;
    temporary_ = AsTemporary;
    path_ = Path;
    host_ = std::move(host);
    return ERROR_SUCCESS;
  }

  // Made by a folder's CreateUnnamedFile (Folder stays open while this is):
  // without a name, or under the temporary Placing where the folder's file
  // system has no unnamed files.
  void MarkUnnamedIn(int Folder, std::string Placing) {
    unnamed_ = true;
    folder_ = Folder;
    placing_ = std::move(Placing);
  }

  WinError LinkAt(const std::string& Name, bool Replace) override {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (!unnamed_ || folder_ < 0) return ERROR_NOT_SUPPORTED;
    const std::string host = CoreToHostName(Name);
    const char* name = host.c_str();
    if (!placing_.empty()) {
      const unsigned flags = Replace ? 0 : RENAME_NOREPLACE;
      if (::renameat2(folder_, placing_.c_str(), folder_, name, flags) != 0) return PlaceError();
    } else if (!Replace) {
      if (LinkOpenFile(fd_, folder_, name) != 0) return PlaceError();
    } else {
      // Linked under a free temporary name, then renamed over the entry.
      std::string temp;
      for (unsigned attempt = 0;; ++attempt) {
        temp = PlacingTempName();
        if (LinkOpenFile(fd_, folder_, temp.c_str()) == 0) break;
        if (errno != EEXIST || attempt >= 64) return PlaceError();
      }
      if (::renameat(folder_, temp.c_str(), folder_, name) != 0) {
        const WinError err = PlaceError();
        (void)::unlinkat(folder_, temp.c_str(), 0);
        return err;
      }
    }
    unnamed_ = false;
    placing_.clear();
    return ERROR_SUCCESS;
  }

  WinError Read(void* Buffer, std::size_t Count, std::size_t& Done) override {
    Done = 0;
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    auto* p = static_cast<char*>(Buffer);
    while (Done < Count) {
      ssize_t n = ::read(fd_, p + Done, Count - Done);
      if (n < 0) {
        if (errno == EINTR || Blocking()) continue;
        return LastError(host_);
      }
      if (n == 0) break;
      Done += static_cast<std::size_t>(n);
    }
    return ERROR_SUCCESS;
  }

  WinError Write(const void* Buffer, std::size_t Count, std::size_t& Done) override {
    Done = 0;
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    const auto* p = static_cast<const char*>(Buffer);
    while (Done < Count) {
      ssize_t n = ::write(fd_, p + Done, Count - Done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return LastError(host_);
      }
      Done += static_cast<std::size_t>(n);
    }
    return ERROR_SUCCESS;
  }

  WinError CopyFrom(FileHandle& Source, std::size_t Count, std::size_t& Done) override {
    Done = 0;
    auto* source = dynamic_cast<PosixFile*>(&Source);
    if (source == nullptr || !copyRange_) return ERROR_NOT_SUPPORTED;
    if (fd_ < 0 || source->fd_ < 0) return ERROR_INVALID_HANDLE;
    while (Done < Count) {
      ssize_t n = ::copy_file_range(source->fd_, nullptr, fd_, nullptr, Count - Done, 0);
      if (n < 0) {
        if (errno == EINTR || source->Blocking()) continue;
        // Refused for this pair of files (kernel, file systems, special files):
        // before any byte moved, the caller falls back to Read and Write.
        if (Done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                          errno == EBADF || errno == ETXTBSY)) {
          copyRange_ = false;
          return ERROR_NOT_SUPPORTED;
        }
        return LastError(host_);
      }
      const std::size_t wanted = Count - Done;
      Done += static_cast<std::size_t>(n);
      // Short: most likely the end; the caller's next call tells, which saves
      // a call that would return 0 here.
      if (n == 0 || static_cast<std::size_t>(n) < wanted) break;
    }
    return ERROR_SUCCESS;
  }

  WinError Seek(std::int64_t Offset, SeekOrigin Origin, std::int64_t* NewPosition) override {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    int whence = Origin == SeekOrigin::Begin ? SEEK_SET : Origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
    off_t pos = ::lseek(fd_, static_cast<off_t>(Offset), whence);
    if (pos < 0) return errno == EINVAL ? ERROR_NEGATIVE_SEEK : LastError(host_);
    if (NewPosition != nullptr) *NewPosition = pos;
    return ERROR_SUCCESS;
  }

  WinError GetSize(std::int64_t& Size) override {
    struct stat st {};
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (::fstat(fd_, &st) != 0) return LastError(host_);
    Size = S_ISREG(st.st_mode) ? st.st_size : 0;
    return ERROR_SUCCESS;
  }

  WinError SetEndOfFile() override {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(fd_, pos) != 0) return LastError(host_);
    return ERROR_SUCCESS;
  }

  WinError Sync() override {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    return ::fsync(fd_) == 0 ? ERROR_SUCCESS : LastError(host_);
  }

  WinError GetTimes(FileTime* LastWrite, FileTime* LastAccess) override {
    struct stat st {};
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (::fstat(fd_, &st) != 0) return LastError(host_);
    if (LastWrite != nullptr) *LastWrite = {st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
    if (LastAccess != nullptr) *LastAccess = {st.st_atim.tv_sec, static_cast<std::int32_t>(st.st_atim.tv_nsec)};
    return ERROR_SUCCESS;
  }

  WinError SetTimes(const FileTime* LastWrite, const FileTime* LastAccess) override {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    struct timespec ts[2];
    ts[0] = LastAccess ? timespec{LastAccess->Seconds, LastAccess->Nanoseconds} : timespec{0, UTIME_OMIT};
    ts[1] = LastWrite ? timespec{LastWrite->Seconds, LastWrite->Nanoseconds} : timespec{0, UTIME_OMIT};
    return ::futimens(fd_, ts) == 0 ? ERROR_SUCCESS : LastError(host_);
  }

  WinError GetStatus(FileStatus& Status) override {
    struct stat st {};
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (::fstat(fd_, &st) != 0) return LastError(host_);
    Status = StatusOf(st);
    return ERROR_SUCCESS;
  }

  WinError GetStatusAtOpen(FileStatus& Status) override {
    if (!hasOpened_) return GetStatus(Status);
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    Status = opened_;
    return ERROR_SUCCESS;
  }

  WinError SetMode(std::uint32_t Mode) override {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    return ::fchmod(fd_, static_cast<mode_t>(Mode & 07777)) == 0 ? ERROR_SUCCESS : LastError(host_);
  }

  WinError SetOwner(std::uint32_t Owner, std::uint32_t Group) override {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    return ::fchown(fd_, Owner, Group) == 0 ? ERROR_SUCCESS : LastError(host_);
  }

  WinError NextData(std::int64_t From, std::int64_t& Start, std::int64_t& End) override {
    Start = End = From;
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    // Looking moves the position: it is put back.
    const off_t position = ::lseek(fd_, 0, SEEK_CUR);
    if (position < 0) return LastError(host_);
    WinError result = ERROR_SUCCESS;
    const off_t data = ::lseek(fd_, static_cast<off_t>(From), SEEK_DATA);
    if (data < 0) {
      // ENXIO: only a hole (or nothing) is left.
      if (errno != ENXIO) result = errno == EINVAL || errno == EOPNOTSUPP ? ERROR_NOT_SUPPORTED : LastError(host_);
    } else {
      const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
      if (hole >= 0) {
        Start = data;
        End = hole;
      } else if (errno != ENXIO) { // ENXIO: truncated meanwhile
        result = LastError(host_);
      }
    }
    if (::lseek(fd_, position, SEEK_SET) < 0 && result == ERROR_SUCCESS) result = LastError(host_);
    return result;
  }

  WinError Close() override {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    int fd = fd_;
    fd_ = -1;
    if (unnamed_ && !placing_.empty()) (void)::unlinkat(folder_, placing_.c_str(), 0);
    const WinError result = ::close(fd) == 0 ? ERROR_SUCCESS : LastError(host_);
    if (temporary_) AddTemporary(host_);
    return result;
  }

  const std::string& Path() const override { return path_; }

private:
  // After EAGAIN: true when the file was non-blocking and now blocks, so the
  // call is worth repeating (some network file systems may honour the flag).
  bool Blocking() {
    if (errno != EAGAIN || !nonBlocking_) return false;
    nonBlocking_ = false;
    const int flags = ::fcntl(fd_, F_GETFL);
    return flags >= 0 && ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0;
  }

  WinError PlaceError() const {
    return errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrnoToWinError(errno, {}, ErrorContext::Rename);
  }

  int fd_;
  int folder_ = -1;       // the folder an unnamed file was made in
  std::string placing_;   // its temporary name there, where it has one
  bool copyRange_ = true; // false once copy_file_range refused this file
  bool nonBlocking_ = false;
  bool temporary_ = false;
  bool unnamed_ = false;
  bool hasOpened_ = false;
  FileStatus opened_;
  std::string path_;
  std::string host_;
};

// ---------------------------------------------------------------- folders

WinError FolderError(ErrorContext Context = ErrorContext::File) { return ErrnoToWinError(errno, {}, Context); }

void FillEntry(const struct stat& st, EntryInfo& Info) {
  Info.Kind = S_ISREG(st.st_mode)   ? EntryKind::File
              : S_ISDIR(st.st_mode) ? EntryKind::Folder
              : S_ISLNK(st.st_mode) ? EntryKind::Link
                                    : EntryKind::Other;
  Info.Size = S_ISREG(st.st_mode) ? st.st_size : 0;
  Info.LastWrite = {st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
  Info.Mode = st.st_mode & 07777;
  Info.Owner = st.st_uid;
  Info.Group = st.st_gid;
  Info.Allocated = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_blocks) * 512 : 0;
  Info.Links = static_cast<std::uint32_t>(st.st_nlink);
  Info.Device = st.st_dev;
  Info.Inode = st.st_ino;
}

bool RefusesUnnamedFiles(int error);

class PosixFolder final : public FolderHandle {
public:
  PosixFolder(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}
  ~PosixFolder() override { ::close(fd_); }

  const std::string& Path() const override { return host_; }

  WinError Info(EntryInfo& Info) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return FolderError();
    FillEntry(st, Info);
    return ERROR_SUCCESS;
  }

  WinError Look(const std::string& Name, EntryInfo& Info) override {
    struct stat st {};
    if (::fstatat(fd_, CoreToHostName(Name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Info = {};
      return errno == ENOENT ? ERROR_SUCCESS : FolderError();
    }
    FillEntry(st, Info);
    return ERROR_SUCCESS;
  }

  WinError List(std::vector<std::pair<std::string, EntryInfo>>& Entries, bool Full) override {
    Entries.clear();
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FolderError(ErrorContext::Directory);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return FolderError(ErrorContext::Directory);
    }
    WinError result = ERROR_SUCCESS;
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      EntryInfo info;
      if (Full || e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          FillEntry(st, info);
        } else if (errno != ENOENT) {
          result = FolderError();
          break;
        }
        if (info.Kind == EntryKind::Missing) continue; // gone meanwhile
      } else {
        info.Kind = e->d_type == DT_REG   ? EntryKind::File
                    : e->d_type == DT_DIR ? EntryKind::Folder
                    : e->d_type == DT_LNK ? EntryKind::Link
                                          : EntryKind::Other;
      }
      Entries.emplace_back(HostToCoreName(name), info);
      errno = 0;
    }
    if (result == ERROR_SUCCESS && errno != 0) result = FolderError(ErrorContext::Directory);
    ::closedir(dir);
    return result;
  }

  WinError OpenFolder(const std::string& Name, std::unique_ptr<FolderHandle>& Result) override {
    Result.reset();
    const int fd = ::openat(fd_, CoreToHostName(Name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return FolderError(ErrorContext::Directory);
    Result = std::make_unique<PosixFolder>(fd, Below(Name));
    return ERROR_SUCCESS;
  }

  WinError MakeFolder(const std::string& Name, std::uint32_t Mode) override {
    return ::mkdirat(fd_, CoreToHostName(Name).c_str(), static_cast<mode_t>(Mode & 07777)) == 0 ? ERROR_SUCCESS
                                                                                                : FolderError();
  }

  WinError OpenFile(const std::string& Name, std::unique_ptr<FileHandle>& Result) override {
    Result.reset();
    // Non-blocking, so that a FIFO put in its place cannot hold the open.
    const int fd =
        ::openat(fd_, CoreToHostName(Name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return FolderError();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const WinError err = S_ISREG(st.st_mode) ? FolderError() : ERROR_ACCESS_DENIED;
      ::close(fd);
      return err;
    }
    auto file = std::make_unique<PosixFile>(fd, Name, Below(Name));
    file->KeepStatusAtOpen(st);
    file->LeftNonBlocking();
    Result = std::move(file);
    return ERROR_SUCCESS;
  }

  WinError CreateUnnamedFile(std::uint32_t Mode, std::unique_ptr<FileHandle>& Result) override {
    Result.reset();
    const mode_t mode = static_cast<mode_t>(Mode & 0777);
    const bool links = emptyPathLinks.load(std::memory_order_relaxed) == EmptyPathLinks::Yes || ProcFds();
    int fd = links ? ::openat(fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode) : -1;
    std::string placing;
    if (fd < 0) {
      if (links && !RefusesUnnamedFiles(errno)) return FolderError(ErrorContext::Directory);
      for (unsigned attempt = 0; fd < 0; ++attempt) {
        placing = PlacingTempName();
        fd = ::openat(fd_, placing.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fd < 0 && (errno != EEXIST || attempt >= 64)) return FolderError(ErrorContext::CreateFile);
      }
    }
    auto file = std::make_unique<PosixFile>(fd, Below({}), Below({}));
    file->MarkUnnamedIn(fd_, std::move(placing));
    Result = std::move(file);
    return ERROR_SUCCESS;
  }

  WinError Remove(const std::string& Name) override {
    return ::unlinkat(fd_, CoreToHostName(Name).c_str(), 0) == 0 ? ERROR_SUCCESS : FolderError();
  }

  WinError SetMode(std::uint32_t Mode) override {
    return ::fchmod(fd_, static_cast<mode_t>(Mode & 07777)) == 0 ? ERROR_SUCCESS : FolderError();
  }

  WinError SetOwner(std::uint32_t Owner, std::uint32_t Group) override {
    return ::fchown(fd_, Owner, Group) == 0 ? ERROR_SUCCESS : FolderError();
  }

  WinError SetTimes(const FileTime& LastWrite) override {
    const struct timespec ts[2] = {{0, UTIME_OMIT}, {LastWrite.Seconds, LastWrite.Nanoseconds}};
    return ::futimens(fd_, ts) == 0 ? ERROR_SUCCESS : FolderError();
  }

private:
  // Names come in the core's form; the path is the host's, for messages.
  std::string Below(const std::string& Name) const {
    const std::string host = CoreToHostName(Name);
    return host_ == "/" ? "/" + host : host_ + "/" + host;
  }

  int fd_;
  std::string host_;
};

// ---------------------------------------------------------------- find

class PosixFind final : public FindHandle {
public:
  PosixFind(DIR* dir, std::string pattern, std::uint32_t mask) : dir_(dir), pattern_(std::move(pattern)), mask_(mask) {}
  ~PosixFind() override {
    if (dir_ != nullptr) ::closedir(dir_);
  }

  // Reports the host's Name alone when it exists under exactly that name.
  void SetSingle(std::string name) {
    single_ = std::move(name);
    singleOnly_ = true;
  }

  WinError FindNext(FindData& Data) override {
    if (single_) {
      std::string name = *single_;
      single_.reset();
      if (Fill(name, HostToCoreName(name), Data)) return ERROR_SUCCESS;
    }
    if (dir_ == nullptr || singleOnly_) return ERROR_NO_MORE_FILES;
    while (struct dirent* e = ::readdir(dir_)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string core = HostToCoreName(name);
      if (MatchesMask(core, pattern_) && Fill(name, std::move(core), Data)) return ERROR_SUCCESS;
    }
    ::closedir(dir_);
    dir_ = nullptr;
    return ERROR_NO_MORE_FILES;
  }

private:
  // The entry the host calls name, reported under its core name.
  bool Fill(const std::string& name, std::string core, FindData& Result) {
    FindData Data;
    int dfd = ::dirfd(dir_);
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false; // vanished meanwhile
      // Listed but not examinable (a folder that can be read but not
      // entered, an I/O error): the caller must hear of it, or the entry
      // would pass for deleted.
      Data.Name = std::move(core);
      Data.ReadError = LastError(name);
      Result = std::move(Data);
      return true;
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      // A link to a file stands for the file; a link to a directory (or to
      // nothing) is a system entry that a walk never enters.
      if (::fstatat(dfd, name.c_str(), &target, 0) == 0) {
        if (S_ISREG(target.st_mode)) st = target;
        Data.LinkToDirectory = S_ISDIR(target.st_mode);
      }
    }
    std::uint32_t attr = AttributesOf(name, st);
    std::uint32_t excluded = ~mask_ & (faHidden | faSysFile | faVolumeID | faDirectory);
    if ((attr & excluded) != 0) return false;
    Data.Name = std::move(core);
    Data.Attr = attr;
    Data.Size = S_ISREG(st.st_mode) ? st.st_size : 0;
    Data.LastWrite = {st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
    Data.Age = TimeTToDosDateTime(st.st_mtim.tv_sec);
    Data.Mode = st.st_mode & 07777;
    Data.Owner = st.st_uid;
    Data.Group = st.st_gid;
    Data.Inode = st.st_ino;
    Result = std::move(Data);
    return true;
  }

  DIR* dir_;
  std::string pattern_;
  std::uint32_t mask_;
  std::optional<std::string> single_;
  bool singleOnly_ = false;
};

// The process's umask as the kernel reports it (read each time: asking umask()
// itself would change it for a moment under the other threads' feet).
std::optional<mode_t> ProcessUmask() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view status(text, static_cast<std::size_t>(n));
  const std::size_t at = status.find("\nUmask:");
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t pos = status.find_first_of("01234567", at + 7);
  if (pos == std::string_view::npos) return std::nullopt;
  unsigned mask = 0;
  if (std::from_chars(status.data() + pos, status.data() + status.size(), mask, 8).ec != std::errc() || mask > 0777)
    return std::nullopt;
  return static_cast<mode_t>(mask);
}

// ---------------------------------------------------------------- volumes

std::string FileSystemName(const std::string& host) {
  struct statfs sf {};
  if (::statfs(host.c_str(), &sf) != 0) return {};
  switch (static_cast<unsigned long>(sf.f_type)) {
  case 0xEF53:
    return "ext4";
  case 0x58465342:
    return "xfs";
  case 0x9123683E:
    return "btrfs";
  case 0x01021994:
    return "tmpfs";
  case 0x6969:
    return "nfs";
  case 0xFF534D42:
    return "cifs";
  case 0xFE534D42:
    return "smb2";
  case 0x4d44:
    return "vfat";
  case 0x2011BAB0:
    return "exfat";
  case 0x5346544e:
    return "ntfs";
  case 0x9660:
    return "iso9660";
  case 0x65735546:
    return "fuse";
  case 0x794c7630:
    return "overlay";
  case 0x2fc12fc1:
    return "zfs";
  default:
    return {};
  }
}

std::uint32_t SerialOf(const std::string& host) {
  struct statvfs sv {};
  if (::statvfs(host.c_str(), &sv) == 0 && sv.f_fsid != 0) return static_cast<std::uint32_t>(sv.f_fsid);
  struct stat st {};
  if (::stat(host.c_str(), &st) == 0) return static_cast<std::uint32_t>(st.st_dev);
  return 0;
}

// Copies a regular file to another host file system for MoveFile.
WinError CopyAcross(const std::string& from, const std::string& to, const struct stat& st, bool replace) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return LastError(from);
  // A link at the target is replaced, never written through.
  struct stat existing {};
  if (replace && ::lstat(to.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) (void)::unlink(to.c_str());
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (replace ? O_TRUNC : O_EXCL),
                   st.st_mode & 07777);
  if (out < 0) {
    WinError err = LastError(to, ErrorContext::Rename);
    ::close(in);
    return err;
  }
  WinError err = ERROR_SUCCESS;
  std::vector<char> buffer(1 << 17);
  while (err == ERROR_SUCCESS) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = LastError(from);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = LastError(to);
        break;
      }
      done += w;
    }
  }
  struct timespec ts[2] = {st.st_atim, st.st_mtim};
  if (err == ERROR_SUCCESS && ::futimens(out, ts) != 0) err = LastError(to);
  if (err == ERROR_SUCCESS && ::fsync(out) != 0) err = LastError(to);
  if (::close(out) != 0 && err == ERROR_SUCCESS) err = LastError(to);
  ::close(in);
  if (err != ERROR_SUCCESS) {
    ::unlink(to.c_str());
    return err;
  }
  if (::unlink(from.c_str()) != 0) return LastError(from);
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- unnamed files made ahead

// The folder a file's host path is in, as O_TMPFILE takes it.
std::string HostFolderOf(const std::string& host) {
  const std::size_t cut = host.find_last_of('/');
  return cut == std::string::npos ? "." : cut == 0 ? "/" : host.substr(0, cut);
}

bool RefusesUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// One thread makes the wanted files in order, at most Ahead of them waiting
// to be taken; Take hands them over by index. The thread never names a file:
// all it makes are inodes without a name, gone when closed.
class PosixUnnamedSupply final : public UnnamedFileSupply {
public:
  PosixUnnamedSupply(const std::vector<std::string>& Folders, std::vector<UnnamedFileWanted> Wanted)
      : wanted_(std::move(Wanted)), hosts_(Folders.size()) {
    for (std::size_t i = 0; i < Folders.size(); ++i) {
      std::string host;
      if (Map(Folders[i], host) != ERROR_SUCCESS) continue; // none made there
      StripTrailingSlashes(host);
      hosts_[i] = std::move(host);
    }
    worker_ = std::thread([this] { MakeAll(); });
  }

  ~PosixUnnamedSupply() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    space_.notify_all();
    worker_.join();
    for (const Made& m : made_) ::close(m.Fd);
  }

  std::unique_ptr<FileHandle> Take(std::size_t Index, const std::string& Path, std::uint32_t Mode) override {
    Made taken{None, -1, 0};
    std::vector<int> passed;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      next_ = std::max(next_, Index);
      const auto pass = [&](bool Through) {
        while (!made_.empty() && (made_.front().Index < Index || (Through && made_.front().Index == Index))) {
          if (made_.front().Index == Index)
            taken = made_.front();
          else
            passed.push_back(made_.front().Fd);
          made_.pop_front();
        }
        if (makerWaiting_ && made_.size() <= Ahead / 2) space_.notify_one();
      };
      // Room first, so that the thread can go on to Index (it skips what
      // lies before it now), then the thread's word on Index: made, or not
      // to be made. That costs no more than making it here would.
      pass(false);
      if (position_ <= Index && !finished_) {
        takerWaiting_ = true;
        ready_.wait(lock, [&] { return position_ > Index || finished_; });
        takerWaiting_ = false;
      }
      pass(true);
      next_ = std::max(next_, Index + 1);
    }
    for (int fd : passed) ::close(fd);
    if (taken.Fd < 0) return nullptr;
    std::string host;
    if (Map(Path, host) != ERROR_SUCCESS || HostFolderOf(host) != hosts_[wanted_[Index].Folder]) {
      ::close(taken.Fd);
      return nullptr;
    }
    // Made with other bits than the copy asks for now (its source changed
    // since the scan, or the folder keeps not all of them): given exactly
    // those, never more than the copy asked for.
    if ((Mode & 0777) != taken.Mode && ::fchmod(taken.Fd, static_cast<mode_t>(Mode & 0777)) != 0) {
      ::close(taken.Fd);
      return nullptr;
    }
    auto file = std::make_unique<PosixFile>(taken.Fd, Path, host);
    file->MarkUnnamed();
    return file;
  }

private:
  struct Made {
    std::size_t Index;
    int Fd;
    std::uint32_t Mode; // the bits it was made with
  };
  static constexpr std::size_t Ahead = 16;
  static constexpr std::size_t None = SIZE_MAX;

  // Wakes are few: the thread sleeps when Ahead files wait and until half
  // of them are taken; the taker is woken only when it waits.
  void MakeAll() {
    std::vector<bool> refused(hosts_.size());
    for (std::size_t i = 0;; ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        position_ = i;
        if (takerWaiting_) ready_.notify_one();
        if (made_.size() >= Ahead) {
          makerWaiting_ = true;
          space_.wait(lock, [&] { return stop_ || made_.size() <= Ahead / 2; });
          makerWaiting_ = false;
        }
        i = std::max(i, next_); // the copy is past those before
        position_ = i;
        if (stop_ || i >= wanted_.size()) break;
      }
      const UnnamedFileWanted& w = wanted_[i];
      if (w.Folder >= hosts_.size() || hosts_[w.Folder].empty() || refused[w.Folder]) continue;
      const std::uint32_t mode = w.Mode & 0777;
      const int fd = ::open(hosts_[w.Folder].c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
      if (fd < 0) {
        if (RefusesUnnamedFiles(errno)) refused[w.Folder] = true;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      made_.push_back(Made{i, fd, mode});
    }
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    ready_.notify_all();
  }

  const std::vector<UnnamedFileWanted> wanted_;
  std::vector<std::string> hosts_; // "" where none are made
  std::mutex mutex_;
  std::condition_variable space_; // the thread waits for room
  std::condition_variable ready_; // the taker waits for the thread
  std::deque<Made> made_;
  std::size_t next_ = 0;     // the lowest index still to be taken
  std::size_t position_ = 0; // the index the thread is at: those below are made or not to be
  bool stop_ = false;
  bool finished_ = false; // the thread is done
  bool makerWaiting_ = false;
  bool takerWaiting_ = false;
  std::thread worker_;
};

// ---------------------------------------------------------------- the file system

class Posix final : public FileSystem {
  // A read of a file that exists: the open itself says whether it does, and
  // one look at what it opened says the rest.
  static WinError OpenExistingToRead(const std::string& Path, const std::string& host, unsigned mine,
                                     std::unique_ptr<FileHandle>& Result) {
    // Non-blocking, so that a FIFO put in the file's place cannot hang the open.
    const int fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      const int error = errno;
      struct stat lst {};
      // A dangling link names nothing that could be opened.
      if (error == ENOENT && ::lstat(host.c_str(), &lst) == 0) return ERROR_FILE_NOT_FOUND;
      errno = error;
      return LastError(host);
    }
    auto file = std::make_unique<PosixFile>(fd, Path, host);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return LastError(host);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    file->LeftNonBlocking();
    file->KeepStatusAtOpen(st);
    {
      std::lock_guard<std::mutex> gate(shareGate);
      const std::optional<bool> taken = mine == ForeignRead ? TakeSharedRead(fd) : std::nullopt;
      if (taken && !*taken) return ERROR_SHARING_VIOLATION;
      // Another's shared flock matters only to an open that denies reading.
      if (!taken && Conflicts(mine, HeldFlags(fd, st, (mine & DenyRead) != 0))) return ERROR_SHARING_VIOLATION;
      TakeMarker(fd, mine);
    }
    Result = std::move(file);
    return ERROR_SUCCESS;
  }

public:
  WinError CreateFile(const std::string& Path, std::uint32_t Access, std::uint32_t ShareMode, std::uint32_t Disposition,
                      std::unique_ptr<FileHandle>& Result) override {
    Result.reset();
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    if (Disposition < CREATE_NEW || Disposition > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
    bool wantRead = (Access & GENERIC_READ) != 0, wantWrite = (Access & GENERIC_WRITE) != 0;
    bool truncate = Disposition == CREATE_ALWAYS || Disposition == TRUNCATE_EXISTING;
    const unsigned mine = (wantRead ? AccessRead : 0u) | (wantWrite ? AccessWrite : 0u) |
                          ((ShareMode & FILE_SHARE_READ) ? 0u : DenyRead) |
                          ((ShareMode & FILE_SHARE_WRITE) ? 0u : DenyWrite) |
                          ((ShareMode & FILE_SHARE_DELETE) ? 0u : DenyDelete);
    if (Disposition == OPEN_EXISTING && !wantWrite) return OpenExistingToRead(Path, host, mine, Result);

    struct stat st {};
    bool exists = ::stat(host.c_str(), &st) == 0;
    if (exists) {
      if (Disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
      if (S_ISDIR(st.st_mode) && (wantWrite || truncate)) return ERROR_ACCESS_DENIED;
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
      if ((wantWrite || truncate) && ReadOnly(st)) return ERROR_ACCESS_DENIED;
    } else if (errno != ENOENT) {
      return LastError(host);
    } else if (Disposition == OPEN_EXISTING || Disposition == TRUNCATE_EXISTING) {
      struct stat lst {};
      // A dangling link names nothing that could be opened.
      return ::lstat(host.c_str(), &lst) == 0 ? ERROR_FILE_NOT_FOUND : LastError(host);
    }

    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (Disposition == CREATE_NEW)
      flags |= O_CREAT | O_EXCL;
    else if (Disposition == CREATE_ALWAYS || Disposition == OPEN_ALWAYS)
      flags |= O_CREAT;
    int fd = -1;
    if (exists && S_ISDIR(st.st_mode)) {
      fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else if (wantWrite || truncate) {
      fd = ::open(host.c_str(), flags | O_RDWR, 0666);
      if (fd < 0 && errno == EACCES && !wantRead) fd = ::open(host.c_str(), flags | O_WRONLY, 0666);
    } else {
      fd = ::open(host.c_str(), flags | O_RDONLY, 0666);
    }
    if (fd < 0)
      return LastError(host, (flags & O_EXCL) != 0 || !exists ? ErrorContext::CreateFile : ErrorContext::File);
    auto file = std::make_unique<PosixFile>(fd, Path, host);
    if (::fstat(fd, &st) != 0) return LastError(host);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED; // swapped for a FIFO meanwhile
    // The status flags are known: only O_NONBLOCK was set, and it goes.
    if ((flags & O_NONBLOCK) != 0) (void)::fcntl(fd, F_SETFL, 0);

    {
      std::lock_guard<std::mutex> gate(shareGate);
      // A file this call created (O_EXCL) is open nowhere else.
      // Another's shared flock matters only to an open that writes or denies reading.
      if ((flags & O_EXCL) == 0 && Conflicts(mine, HeldFlags(fd, st, (mine & (AccessWrite | DenyRead)) != 0)))
        return ERROR_SHARING_VIOLATION;
      TakeMarker(fd, mine);
    }
    if (truncate && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) return LastError(host);
    Result = std::move(file);
    return ERROR_SUCCESS;
  }

  WinError CreateTempFile(const std::string& Path, std::uint32_t Mode, std::unique_ptr<FileHandle>& Result) override {
    Result.reset();
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    const int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                          static_cast<mode_t>(Mode & 0777));
    if (fd < 0) return LastError(host, ErrorContext::CreateFile);
    auto file = std::make_unique<PosixFile>(fd, Path, host);
    // Created here, so open nowhere else: announce "read and write, sharing nothing".
    TakeMarker(fd, AllFlags);
    file->MarkTemporary();
    Result = std::move(file);
    return ERROR_SUCCESS;
  }

  WinError CreateUnnamedFile(const std::string& Path, std::uint32_t Mode,
                             std::unique_ptr<FileHandle>& Result) override {
    Result.reset();
    // LinkAs names the file by its descriptor or through its entry under /proc.
    if (emptyPathLinks.load(std::memory_order_relaxed) != EmptyPathLinks::Yes && !ProcFds()) return ERROR_NOT_SUPPORTED;
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    const std::string folder = HostFolderOf(host);
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(Mode & 0777));
    if (fd < 0) {
      // File systems without unnamed files refuse in one of these ways.
      if (RefusesUnnamedFiles(errno)) return ERROR_NOT_SUPPORTED;
      return LastError(folder, ErrorContext::Directory);
    }
    auto file = std::make_unique<PosixFile>(fd, Path, host);
    file->MarkUnnamed();
    Result = std::move(file);
    return ERROR_SUCCESS;
  }

  std::unique_ptr<UnnamedFileSupply> SupplyUnnamedFiles(std::vector<std::string> Folders,
                                                        std::vector<UnnamedFileWanted> Wanted) override {
    if (Wanted.empty() || (emptyPathLinks.load(std::memory_order_relaxed) != EmptyPathLinks::Yes && !ProcFds()))
      return nullptr;
    return std::make_unique<PosixUnnamedSupply>(Folders, std::move(Wanted));
  }

  WinError GetCreationMask(const std::string& Folder, std::uint32_t& Kept) override {
    Kept = 0;
    const std::optional<mode_t> mask = ProcessUmask();
    if (!mask) return ERROR_NOT_SUPPORTED;
    std::string host;
    if (WinError err = Map(Folder, host)) return err;
    // Only local file systems that store the bits a file is made with; the
    // folder's own, as another may be mounted anywhere below a backup's root
    // (FAT's fixed modes, network shares the server decides for, FUSE).
    static const char* const posix[] = {"ext4", "xfs", "btrfs", "tmpfs", "overlay"};
    const std::string type = FileSystemName(host);
    if (std::none_of(std::begin(posix), std::end(posix), [&](const char* t) { return type == t; }))
      return ERROR_NOT_SUPPORTED;
    // A default ACL decides new files' bits in place of the umask.
    if (::getxattr(host.c_str(), "system.posix_acl_default", nullptr, 0) >= 0) return ERROR_NOT_SUPPORTED;
    if (errno != ENODATA && errno != ENOTSUP) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_NOT_SUPPORTED;
    Kept = ~*mask & 0777;
    return ERROR_SUCCESS;
  }

  WinError OpenFolder(const std::string& Path, std::unique_ptr<FolderHandle>& Result) override {
    Result.reset();
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    StripTrailingSlashes(host);
    const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return LastError(host, ErrorContext::Directory);
    Result = std::make_unique<PosixFolder>(fd, host);
    return ERROR_SUCCESS;
  }

  bool FileExists(const std::string& Path) override {
    std::string host;
    if (Map(Path, host) != ERROR_SUCCESS) return false;
    struct stat st {};
    if (::stat(host.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
    return ::lstat(host.c_str(), &st) == 0; // a dangling link
  }

  bool DirectoryExists(const std::string& Path) override {
    std::string host;
    if (Map(Path, host) != ERROR_SUCCESS) return false;
    struct stat st {};
    return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  WinError GetFileAttributes(const std::string& Path, std::uint32_t& Attr) override {
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0 && ::lstat(host.c_str(), &st) != 0) return LastError(host);
    Attr = AttributesOf(BaseName(host), st);
    return ERROR_SUCCESS;
  }

  WinError GetEntryAttributes(const std::string& Path, std::uint32_t& Attr) override {
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    StripTrailingSlashes(host); // "link/" would name the link's target
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) return LastError(host);
    Attr = AttributesOf(BaseName(host), st);
    return ERROR_SUCCESS;
  }

  WinError SetFileAttributes(const std::string& Path, std::uint32_t Attr) override {
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    StripTrailingSlashes(host); // "link/" would name the link's target
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) return LastError(host);
    // Never through a link: that would lend its target write permission.
    if (S_ISLNK(st.st_mode)) return ERROR_SUCCESS;
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = (Attr & faReadOnly) ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
    if (wanted != mode && ::chmod(host.c_str(), wanted) != 0) return LastError(host);
    return ERROR_SUCCESS;
  }

  WinError GetPosixMode(const std::string& Path, std::uint32_t& Mode) override {
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return LastError(host);
    Mode = st.st_mode & 07777;
    return ERROR_SUCCESS;
  }

  WinError SetPosixMode(const std::string& Path, std::uint32_t Mode) override {
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    StripTrailingSlashes(host);
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) return LastError(host);
    if (S_ISLNK(st.st_mode)) return ERROR_SUCCESS;
    if ((st.st_mode & 07777) != (Mode & 07777) && ::chmod(host.c_str(), Mode & 07777) != 0) return LastError(host);
    return ERROR_SUCCESS;
  }

  WinError GetFileStatus(const std::string& Path, FileStatus& Status) override {
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return LastError(host);
    Status = StatusOf(st);
    return ERROR_SUCCESS;
  }

  WinError SetOwner(const std::string& Path, std::uint32_t Owner, std::uint32_t Group) override {
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    StripTrailingSlashes(host);
    return ::fchownat(AT_FDCWD, host.c_str(), Owner, Group, AT_SYMLINK_NOFOLLOW) == 0 ? ERROR_SUCCESS : LastError(host);
  }

  WinError GetFileTimes(const std::string& Path, FileTime* LastWrite, FileTime* LastAccess) override {
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return LastError(host);
    if (LastWrite != nullptr) *LastWrite = {st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
    if (LastAccess != nullptr) *LastAccess = {st.st_atim.tv_sec, static_cast<std::int32_t>(st.st_atim.tv_nsec)};
    return ERROR_SUCCESS;
  }

  WinError SetFileTimes(const std::string& Path, const FileTime* LastWrite, const FileTime* LastAccess) override {
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    StripTrailingSlashes(host);
    struct timespec ts[2];
    ts[0] = LastAccess ? timespec{LastAccess->Seconds, LastAccess->Nanoseconds} : timespec{0, UTIME_OMIT};
    ts[1] = LastWrite ? timespec{LastWrite->Seconds, LastWrite->Nanoseconds} : timespec{0, UTIME_OMIT};
    return ::utimensat(AT_FDCWD, host.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 ? ERROR_SUCCESS : LastError(host);
  }

  WinError CreateDirectory(const std::string& Path) override {
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    return ::mkdir(host.c_str(), 0777) == 0 ? ERROR_SUCCESS : LastError(host, ErrorContext::Directory);
  }

  WinError CreatePrivateDirectory(const std::string& Path) override {
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    return ::mkdir(host.c_str(), 0700) == 0 ? ERROR_SUCCESS : LastError(host, ErrorContext::Directory);
  }

  WinError RemoveDirectory(const std::string& Path) override {
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    StripTrailingSlashes(host);
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) return LastError(host, ErrorContext::Directory);
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (::stat(host.c_str(), &target) == 0 && !S_ISDIR(target.st_mode)) return ERROR_DIRECTORY;
      return ::unlink(host.c_str()) == 0 ? ERROR_SUCCESS : LastError(host);
    }
    if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
    if (ReadOnly(st)) return ERROR_ACCESS_DENIED;
    if (::rmdir(host.c_str()) == 0) return ERROR_SUCCESS;
    if (errno == EEXIST || errno == ENOTEMPTY) return ERROR_DIR_NOT_EMPTY;
    return LastError(host, ErrorContext::Directory);
  }

  WinError DeleteFile(const std::string& Path) override { return Unlink(Path, true); }

  WinError CreateLink(const std::string& Existing, const std::string& NewName) override {
    std::string from, to;
    if (WinError err = Map(Existing, from)) return err;
    if (WinError err = Map(NewName, to)) return err;
    // Flags 0: a symbolic link at Existing is linked itself, never its target.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return ERROR_SUCCESS;
    switch (errno) {
    case EPERM:
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EMLINK:
      return ERROR_TOO_MANY_LINKS;
    default:
      return LastError(to, ErrorContext::Rename);
    }
  }

  WinError RemoveName(const std::string& Path) override { return Unlink(Path, false); }

  // A read-only file refuses deletion, as on Windows, unless only its name
  // is to go (RefuseReadOnly false).
  WinError Unlink(const std::string& Path, bool RefuseReadOnly) {
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) return LastError(host);
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    const bool temporary = IsTemporary(host);
    if (!S_ISLNK(st.st_mode)) {
      if (RefuseReadOnly && ReadOnly(st)) return ERROR_ACCESS_DENIED;
      // Only a file's last name takes its data from a program that holds it
      // open; another name (kept backups share files) goes without touching
      // that program.
      if (!temporary && st.st_nlink <= 1)
        if (WinError err = CheckDeletable(host, st)) return err;
    }
    if (::unlink(host.c_str()) != 0) return LastError(host);
    if (temporary) ForgetTemporary(host);
    return ERROR_SUCCESS;
  }

  WinError ExchangePaths(const std::string& A, const std::string& B) override {
    std::string a, b;
    if (WinError err = Map(A, a)) return err;
    if (WinError err = Map(B, b)) return err;
    StripTrailingSlashes(a);
    StripTrailingSlashes(b);
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return ERROR_SUCCESS;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return ERROR_NOT_SUPPORTED;
    return LastError(a, ErrorContext::Rename);
  }

  WinError MoveFile(const std::string& From, const std::string& To, bool ReplaceExisting) override {
    std::string from, to;
    if (WinError err = Map(From, from)) return err;
    if (WinError err = Map(To, to)) return err;
    StripTrailingSlashes(from);
    StripTrailingSlashes(to);
    const bool temporary = IsTemporary(from);
    struct stat st {};
    bool looked = false; // st holds From's lstat
    auto lookAtFrom = [&] {
      looked = looked || ::lstat(from.c_str(), &st) == 0;
      return looked;
    };
    if (!temporary) {
      if (!lookAtFrom()) return LastError(from);
      if (!S_ISLNK(st.st_mode))
        if (WinError err = CheckDeletable(from, st)) return err;
    }
    // Whether an existing target may be replaced (ERROR_SUCCESS: go on).
    auto targetRefuses = [&]() -> WinError {
      struct stat target {};
      if (::lstat(to.c_str(), &target) != 0 || from == to) return ERROR_SUCCESS;
      if (!ReplaceExisting) return ERROR_ALREADY_EXISTS;
      if (!temporary && !lookAtFrom()) return LastError(from); // a temporary is a file
      // Replacing one of several names of a file (kept backups share files)
      // changes neither the file nor a program holding it: as for deleting.
      const bool lastName = target.st_nlink <= 1;
      if (S_ISDIR(target.st_mode) || S_ISDIR(st.st_mode) || (ReadOnly(target) && lastName)) return ERROR_ACCESS_DENIED;
      // A link is replaced, never what it points to, so its target's locks do not matter.
      return S_ISLNK(target.st_mode) || !lastName ? ERROR_SUCCESS : CheckDeletable(to, target);
    };
    // Most targets do not exist: then the first call does it all, and a target
    // that appears meanwhile is never replaced unchecked.
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EEXIST || errno == EINVAL)) { // EINVAL: no RENAME_NOREPLACE here
      if (WinError err = targetRefuses()) return err;
      rc = ReplaceExisting ? ::rename(from.c_str(), to.c_str())
                           : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && !ReplaceExisting && errno == EINVAL) rc = ::rename(from.c_str(), to.c_str());
    }
    if (rc != 0 && errno != EXDEV) {
      const int error = errno;
      if (error == ENOENT) {
        // Windows names the missing folder of the target.
        struct stat parent {};
        std::string dir = to.substr(0, to.rfind('/') == std::string::npos ? 0 : to.rfind('/'));
        if (!dir.empty() && ::stat(dir.c_str(), &parent) != 0) return ERROR_PATH_NOT_FOUND;
      }
      errno = error;
      return LastError(from, ErrorContext::Rename);
    }
    WinError result = ERROR_SUCCESS;
    if (rc != 0) { // another file system: copied, once the target may go
      if (WinError err = targetRefuses()) return err;
      if (!lookAtFrom()) return LastError(from);
      if (!S_ISREG(st.st_mode)) return ERROR_NOT_SAME_DEVICE;
      result = CopyAcross(from, to, st, ReplaceExisting);
    }
    if (temporary && result == ERROR_SUCCESS) ForgetTemporary(from);
    return result;
  }

  WinError FindFirst(const std::string& PathAndPattern, std::uint32_t AttrMask, std::unique_ptr<FindHandle>& Handle,
                     FindData& Data) override {
    Handle.reset();
    // The pattern follows the last separator, or the drive of "C:*.*"; a ':'
    // elsewhere belongs to a name.
    std::size_t cut = PathAndPattern.find_last_of("\\/");
    if (cut == std::string::npos && StartsWithDrive(PathAndPattern)) cut = 1;
    std::string folder = cut == std::string::npos ? std::string() : PathAndPattern.substr(0, cut + 1);
    std::string pattern = cut == std::string::npos ? PathAndPattern : PathAndPattern.substr(cut + 1);
    if (pattern.empty()) return ERROR_FILE_NOT_FOUND;
    std::string host = ".";
    if (!folder.empty())
      if (WinError err = Map(folder, host)) return err;
    DIR* dir = ::opendir(host.c_str());
    if (dir == nullptr) {
      if (errno == ENOENT || errno == ENOTDIR) return ERROR_PATH_NOT_FOUND;
      return LastError(host);
    }
    auto find = std::make_unique<PosixFind>(dir, pattern, AttrMask);
    bool wildcard = pattern.find_first_of("*?") != std::string::npos;
    if (!wildcard) {
      struct stat st {};
      const std::string name = CoreToHostName(pattern);
      std::string exact = (host.back() == '/' ? host : host + "/") + name;
      // The name as given is the common case; only a miss costs a full scan.
      if (::lstat(exact.c_str(), &st) == 0) find->SetSingle(name);
    }
    WinError err = find->FindNext(Data);
    if (err == ERROR_NO_MORE_FILES) return MatchesMask(".", pattern) ? ERROR_NO_MORE_FILES : ERROR_FILE_NOT_FOUND;
    if (err != ERROR_SUCCESS) return err;
    Handle = std::move(find);
    return ERROR_SUCCESS;
  }

  WinError SyncFileSystem(const std::string& Path) override {
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return LastError(host);
    const int rc = ::syncfs(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0) {
      errno = error;
      return LastError(host);
    }
    return ERROR_SUCCESS;
  }

  WinError GetDiskFreeSpace(const std::string& Path, std::uint64_t& FreeBytes, std::uint64_t& TotalBytes) override {
    std::string host;
    ResolvedPath r;
    if (WinError err = Map(Path, host, &r)) return err;
    if (r.Where == ResolvedPath::Drive && !MediumPresent(r.DriveInfo)) return ERROR_NOT_READY;
    struct statvfs sv {};
    if (::statvfs(host.c_str(), &sv) != 0) return LastError(host);
    FreeBytes = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
    TotalBytes = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
    return ERROR_SUCCESS;
  }

  WinError GetVolumeInformation(const std::string& Root, VolumeInfo& Info) override {
    std::string host;
    ResolvedPath r;
    if (WinError err = Map(Root, host, &r)) return err;
    if (r.Where == ResolvedPath::Host || r.Where == ResolvedPath::Relative) return ERROR_INVALID_NAME;
    Info = VolumeInfo{};
    if (r.Where == ResolvedPath::Drive) {
      if (!MediumPresent(r.DriveInfo)) {
        bool removable = r.DriveInfo.Type == DRIVE_REMOVABLE || r.DriveInfo.Type == DRIVE_CDROM;
        return removable ? ERROR_NOT_READY : ERROR_PATH_NOT_FOUND;
      }
      Info.Label = VolumeLabelOf(r.DriveInfo);
    } else {
      struct stat st {};
      if (::stat(r.HostRoot.c_str(), &st) != 0) return ERROR_BAD_NETPATH;
      DriveEntry asDrive;
      asDrive.HostRoot = r.HostRoot;
      asDrive.Label.clear();
      Info.Label = VolumeLabelOf(asDrive);
    }
    Info.SerialNumber = SerialOf(r.HostRoot);
    Info.FileSystemName = FileSystemName(r.HostRoot);
    return ERROR_SUCCESS;
  }

  WinError GetFileSystemName(const std::string& Path, std::string& Name) override {
    std::string host;
    if (WinError err = Map(Path, host)) return err;
    struct statfs sf {};
    if (::statfs(host.c_str(), &sf) != 0) return LastError(host);
    Name = FileSystemName(host);
    return ERROR_SUCCESS;
  }

  std::uint32_t GetDriveType(const std::string& Root) override {
    const std::string& p = Root;
    bool driveRoot = p.size() <= 3 && StartsWithDrive(p) && (p.size() == 2 || p[2] == '\\' || p[2] == '/');
    bool uncRoot = false;
    if (p.size() > 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/')) {
      std::size_t sep = p.find_first_of("\\/", 2);
      std::size_t end = sep == std::string::npos ? sep : p.find_first_of("\\/", sep + 1);
      uncRoot = sep != std::string::npos && sep > 2 && sep + 1 < p.size() &&
                (end == std::string::npos || end + 1 == p.size());
    }
    if (!driveRoot && !uncRoot) return DRIVE_NO_ROOT_DIR;
    try {
      ResolvedPath r = ResolvePath(p);
      return r.Where == ResolvedPath::Share ? DRIVE_REMOTE : r.DriveInfo.Type;
    } catch (const EPlatformError&) {
      return DRIVE_NO_ROOT_DIR;
    }
  }

  WinError AddConnection(const std::string& UncRoot) override {
    const std::string& p = UncRoot;
    if (p.size() < 2 || (p[0] != '\\' && p[0] != '/') || (p[1] != '\\' && p[1] != '/')) return ERROR_BAD_NET_NAME;
    ResolvedPath r;
    try {
      r = ResolvePath(p);
    } catch (const EPlatformError& e) {
      return e.Code() == ERROR_INVALID_NAME ? ERROR_BAD_NET_NAME : e.Code();
    }
    DIR* dir = ::opendir(r.HostRoot.c_str());
    if (dir == nullptr) return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_NO_NET_OR_BAD_PATH;
    ::closedir(dir);
    return ERROR_SUCCESS;
  }

  std::string GetTempPath() override {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
    try {
      std::string win = ToWindowsPath(dir);
      if (win.back() != '\\') win += '\\';
      return win;
    } catch (const EPlatformError&) {
      return {};
    }
  }
};

} // namespace

bool IsPlacingTempName(const std::string& Name) {
  if (Name.size() < 8 || Name.size() > 11 || Name.compare(0, 3, "trs") != 0 ||
      Name.compare(Name.size() - 4, 4, ".tmp") != 0)
    return false;
  return std::all_of(Name.begin() + 3, Name.end() - 4,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

bool MayChangeOwners() {
  static const bool root = ::geteuid() == 0; // asked per copied file
  return root;
}

std::optional<std::vector<std::uint64_t>> LockedInodes() {
  const std::optional<std::string> text = ReadLockTable();
  if (!text) return std::nullopt;
  std::vector<std::uint64_t> inodes;
  std::string_view rest = *text;
  std::string_view fields[9];
  while (!rest.empty()) {
    const size_t count = NextLockLine(rest, fields);
    // A waiter's line has "->" before its kind, which moves dev:ino one on.
    const size_t at = count >= 2 && fields[1] == "->" ? 6 : 5;
    if (count <= at) continue;
    const std::string_view devIno = fields[at];
    const size_t colon = devIno.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::uint64_t inode = 0;
    if (std::from_chars(devIno.data() + colon + 1, devIno.data() + devIno.size(), inode).ec == std::errc())
      inodes.push_back(inode);
  }
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
  return inodes;
}

FileSystem& PosixFileSystem() {
  static Posix instance;
  return instance;
}

} // namespace tarnwall::platform
