#include "platform/ReplaceFile.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwall::platform {
namespace {

// When this process started, as near as the library can tell: temporary
// files last written before it belong to processes that are gone, unless a
// live writer holds its lock on them.
const struct timespec processStart = [] {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}();

bool Before(const struct timespec& A, const struct timespec& B) {
  return A.tv_sec < B.tv_sec || (A.tv_sec == B.tv_sec && A.tv_nsec < B.tv_nsec);
}

std::string FolderOf(const std::string& Path) {
  const auto slash = Path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : Path.substr(0, slash);
}

std::string NameOf(const std::string& Path) {
  const auto slash = Path.rfind('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

void RemoveStaleTemporaries(const std::string& Path) {
  const std::string folder = FolderOf(Path);
  const std::string prefix = NameOf(ReplaceTempPrefix(Path));
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return; // the write itself will report the folder
  const int dirFd = ::dirfd(dir);
  while (const struct dirent* entry = ::readdir(dir)) {
    if (std::string(entry->d_name).compare(0, prefix.size(), prefix) != 0) continue;
    const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A writer holds its lock from creation to rename; a lock we get means
    // nobody is writing it.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && Before(st.st_mtim, processStart) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      (void)::unlinkat(dirFd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

} // namespace

std::string ReplaceTempPrefix(const std::string& Path) { return Path + ".tarnwall-tmp-"; }

int ReplaceHostFile(const std::string& Path, const void* Data, std::size_t Size, mode_t NewMode) {
  static std::atomic<unsigned> counter{0};
  RemoveStaleTemporaries(Path);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = ReplaceTempPrefix(Path) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NewMode);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  auto fail = [&](int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return error;
  };
  if (::flock(fd, LOCK_EX) != 0) return fail(errno);
  // Keep the permissions a user gave the previous file.
  struct stat old {};
  if (::stat(Path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)::fchmod(fd, old.st_mode & 07777);

  const auto* bytes = static_cast<const char*>(Data);
  std::size_t done = 0;
  while (done < Size) {
    const ssize_t n = ::write(fd, bytes + done, Size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  // Renamed while still locked, so that no cleaner takes it for a leftover.
  if (::rename(temp.c_str(), Path.c_str()) != 0) return fail(errno);
  ::close(fd); // the data is synced already: nothing a close could report is lost

  // Make the rename itself durable; the new file is in place either way.
  const int dirFd = ::open(FolderOf(Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return 0;
}

} // namespace tarnwall::platform
