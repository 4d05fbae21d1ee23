/*
 * Sums up a folder tree in one depth-first pass. It counts the regular files and their bytes and
 * keeps the newest status change time. SummariseTree opens the root, following a link there, and
 * records the root's own change time. Walk then goes down through subfolders by
 * descriptor-relative calls that never follow a link. The files' change times are kept apart from
 * those of folders and links, and are used only when nothing else lies below the root.
 */
#include "platform/TreeSummary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/DriveTable.h"

namespace tarnwall::platform {

namespace {

// With O_NOFOLLOW, a subfolder that was replaced by a link fails to open instead of being
// followed.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Seconds decide first, nanoseconds only on a tie: 5 s 10 ns is newer than 5 s 9 ns.
bool Newer(const struct timespec& T, const FileTime& Than) {
  return T.tv_sec > Than.Seconds || (T.tv_sec == Than.Seconds && T.tv_nsec > Than.Nanoseconds);
}

FileTime TimeOf(const struct timespec& T) { return {T.tv_sec, static_cast<std::int32_t>(T.tv_nsec)}; }

struct DirCloser {
  DIR* Dir;
  ~DirCloser() {
    if (Dir != nullptr) ::closedir(Dir);
  }
};

// Adds what is below the open folder Fd (which it takes over); errno on
// failure. Files' changes go to NewestFile, the other entries' to Summary.
int Walk(int Fd, TreeSummary& Summary, FileTime& NewestFile) {
  // fdopendir takes Fd over, and DirCloser's closedir closes it; only when fdopendir fails is Fd
  // closed here.
  DirCloser dir{::fdopendir(Fd)};
  if (dir.Dir == nullptr) {
    const int err = errno;
    ::close(Fd);
    return err;
  }
  for (;;) {
    // readdir returns null both at the end and on an error; with errno cleared first, the end
    // returns 0.
    errno = 0;
    const dirent* e = ::readdir(dir.Dir);
    if (e == nullptr) return errno;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.Dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry removed between readdir and fstatat is passed over.
      if (errno == ENOENT) continue;
      return errno;
    }
    FileTime& newest = S_ISREG(st.st_mode) ? NewestFile : Summary.NewestChange;
    if (Newer(st.st_ctim, newest)) newest = TimeOf(st.st_ctim);
    if (S_ISREG(st.st_mode)) {
      ++Summary.Files;
      Summary.Bytes += st.st_size;
    } else if (S_ISDIR(st.st_mode)) {
      const int fd = ::openat(::dirfd(dir.Dir), e->d_name, kFolderFlags);
      if (fd < 0) {
        if (errno == ENOENT) continue;
        return errno;
      }
      // The first failure anywhere below stops the whole walk. Each level of depth holds one open
      // folder.
      if (const int err = Walk(fd, Summary, NewestFile)) return err;
    }
  }
}

} // namespace

WinError SummariseTree(const std::string& Folder, TreeSummary& Summary) {
  // Reset first, so a failure leaves only what was counted before it.
  Summary = {};
  std::string host;
  try {
    host = ToHostPath(Folder);
  } catch (const std::exception&) {
    return ERROR_PATH_NOT_FOUND;
  }
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  // The root as the user named it (it may be a link the user made).
  const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoToWinError(errno, host, ErrorContext::Directory);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return ErrnoToWinError(err, host);
  }
  Summary.RootChange = TimeOf(st.st_ctim);
  FileTime newestFile;
  const int err = Walk(fd, Summary, newestFile);
  // A zero NewestChange means no folder or link lay below the root, so the files' newest time is
  // used; an empty root keeps zero.
  if (Summary.NewestChange.Seconds == 0 && Summary.NewestChange.Nanoseconds == 0) Summary.NewestChange = newestFile;
  // Walk returns an errno, mapped here; its partial counts stay in Summary.
  return err == 0 ? ERROR_SUCCESS : ErrnoToWinError(err, host);
}

} // namespace tarnwall::platform
