// Waiting for a child process in tests.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace tarnwall::test {

// The child's exit status (128 + the signal that ended it), or -1 when it
// has not ended within Timeout (it is left running).
int WaitForExit(pid_t Pid, std::chrono::milliseconds Timeout);

} // namespace tarnwall::test
