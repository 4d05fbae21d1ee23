// The program with its windows, in a child process on the offscreen
// platform: it starts its main window, a later start hands over and ends,
// and SIGTERM closes it the orderly way (the window's settings are saved).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/Usefull.h"
#include "platform/Registry.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

using namespace std::chrono_literals;

pid_t StartProgram(std::vector<std::string> Args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static std::string program = TARNWALL_BINARY_DIR "/tarnwall";
    std::vector<char*> argv{program.data()};
    for (std::string& a : Args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status, or -1 when the child has not ended in time (then killed).
int WaitFor(pid_t Pid, std::chrono::milliseconds Timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  int status = 0;
  while (::waitpid(Pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProgramWindowTest, StartsItsWindowHandsOverAndClosesOnSigterm) {
  test::ScopedHome home;
  const pid_t first = StartProgram({});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(WaitFor(StartProgram({"-force"}), 10s), 0) << "a later start hands over and ends";
  ::kill(first, SIGTERM);
  ASSERT_EQ(WaitFor(first, 20s), 0);

  // Only the window keeps the list's columns and its own place.
  TUsefull store;
  store.RecordHiveOnDestroy = false;
  EXPECT_TRUE(store.ValueExists("ListViewCollection"));
  EXPECT_TRUE(store.ValueExists("Items"));
  platform::TRegistry registry(store.RootKey());
  EXPECT_TRUE(registry.OpenKeyReadOnly(store.SoftwareKey() + "\\MirrorMainForm"));
}

} // namespace
} // namespace tarnwall
