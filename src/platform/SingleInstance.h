// One running instance per program folder (TARNWALL_HOME).
//
// The running instance holds an exclusive lock on "instance.lock" in the
// folder for its whole life and listens on a local socket whose name is made
// from the user and the folder's real path. A later start finds the lock
// taken, connects, hands over its arguments and ends; the running instance
// receives them through its wake handler.
//
// The lock is the kernel's (flock): it goes with the process, so an instance
// that was killed leaves nothing that blocks the next start, and the socket
// lives in the abstract namespace, so no file is left behind either. Only
// processes of the same user are listened to.
//
// Threads: the wake handler runs on the guard's listener thread, one call at
// a time; it must hand real work to the main thread (the dispatcher's Post).
// The guard stops and joins that thread when it is destroyed, then releases
// the lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/WinError.h"

namespace tarnwall::platform {

class TSingleInstance {
public:
  using TWakeHandler = std::function<void(const std::vector<std::string>& Arguments)>;

  // Becomes the running instance of Home (the program folder, created if
  // missing) and returns the guard, or, when another process is the running
  // instance, hands it Arguments, waits for its acknowledgement and returns
  // null. Raises EPlatformError when neither happens within TimeoutMs (a
  // running instance that does not answer, a folder that cannot be used).
  static std::unique_ptr<TSingleInstance> Acquire(const std::string& Home, const std::vector<std::string>& Arguments,
                                                  TWakeHandler OnWake, unsigned TimeoutMs = 10000);

  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;
  ~TSingleInstance();

  // The socket's name in the abstract namespace (without the leading NUL).
  const std::string& SocketName() const { return name_; }

private:
  TSingleInstance(int LockFd, int ListenFd, std::string Name, TWakeHandler OnWake);
  void Listen();
  void Serve(int Client);

  int lockFd_;
  int listenFd_;
  int stopPipe_[2] = {-1, -1};
  std::string name_;
  TWakeHandler onWake_;
  std::thread listener_;
};

// The socket name used for Home (exposed for tests and diagnostics).
std::string InstanceSocketName(const std::string& Home);

} // namespace tarnwall::platform
