/*
 * Takes an advisory lock from a forked child, so the test process sees the file locked by another
 * process. Two close-on-exec pipes link the two sides. The child reports over ready whether it got
 * the lock, then blocks on release until the parent closes its end, and exits, which drops the
 * lock. The constructor returns only after that report, and the destructor closes release and
 * reaps the child.
 */
#include "support/LockHolder.h"

#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwall::test {

LockHolder::LockHolder(const std::string& HostPath, Kind Lock) {
  int ready[2], release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error("pipe failed");
  }
  // Read kinds open the file read-only and write kinds read-write, since fcntl read and write
  // locks each need a descriptor open for that access.
  bool write = Lock == FcntlWrite || Lock == OfdWrite || Lock == FlockExclusive;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(ready[0]);
    ::close(release[1]);
    int fd = ::open(HostPath.c_str(), write ? O_RDWR : O_RDONLY);
    bool ok = fd >= 0;
    if (ok) {
      if (Lock == FlockExclusive || Lock == FlockShared) {
        ok = ::flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
      } else {
        struct flock fl {};
        fl.l_type = write ? F_WRLCK : F_RDLCK;
        fl.l_whence = SEEK_SET;
        ok = ::fcntl(fd, (Lock == OfdWrite || Lock == OfdRead) ? F_OFD_SETLK : F_SETLK, &fl) == 0;
      }
    }
    char status = ok ? '1' : '0';
    (void)::write(ready[1], &status, 1);
    char dummy;
    // read returns 0 once the parent's write end of release is closed, because the child closed
    // its own copy above; that ends the wait.
    while (::read(release[0], &dummy, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  if (pid < 0) {
    ::close(ready[0]);
    ::close(release[1]);
    throw std::runtime_error("fork failed");
  }
  pid_ = pid;
  release_ = release[1];
  char status = '0';
  ssize_t n = ::read(ready[0], &status, 1);
  ::close(ready[0]);
  // A short read means the child ended before reporting; it is reaped before throwing.
  if (n != 1 || status != '1') {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the helper process could not lock " + HostPath);
  }
}

LockHolder::~LockHolder() {
  ::close(release_);
  ::waitpid(pid_, nullptr, 0);
}

} // namespace tarnwall::test
