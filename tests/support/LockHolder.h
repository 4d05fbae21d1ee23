// Another program holding a file open: a child process that takes an
// advisory lock on a host file and keeps it until the holder is destroyed.
// Used to show files "in use" (sharing violations) in tests.
#pragma once

#include <string>
#include <sys/types.h>

namespace tarnwall::test {

class LockHolder {
public:
  enum Kind {
    FcntlWrite, // process-associated fcntl write lock on the whole file
    FcntlRead,
    OfdWrite, // open-file-description lock on the whole file
    OfdRead,
    FlockExclusive,
    FlockShared,
  };

  // Returns once the child holds the lock; throws std::runtime_error when it
  // cannot take it.
  LockHolder(const std::string& HostPath, Kind Lock);
  // Ends the child, which releases the lock, and waits for it.
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

private:
  pid_t pid_ = -1;
  int release_ = -1; // closing it tells the child to end
};

} // namespace tarnwall::test
