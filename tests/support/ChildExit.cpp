/*
 * Polls a child every 20 ms until it ends or Timeout passes, returning its exit code, 128 plus the
 * signal number if killed, or -1.
 */
#include "support/ChildExit.h"

#include <sys/wait.h>

#include <thread>

namespace tarnwall::test {

int WaitForExit(pid_t Pid, std::chrono::milliseconds Timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  int status = 0;
  while (::waitpid(Pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // For example, a child ended by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace tarnwall::test
