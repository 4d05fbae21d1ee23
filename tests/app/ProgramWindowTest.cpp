// The program with its windows, in a child process on the offscreen
// platform: it starts its main window, a later start hands over and ends,
// and SIGTERM closes it the orderly way (the window's settings are saved).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "config/Usefull.h"
#include "platform/Registry.h"
#include "platform/SingleInstance.h"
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

// The running instance answers on its socket.
bool Listening(const std::string& Home) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = platform::InstanceSocketName(Home);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                            static_cast<socklen_t>(sizeof(sa_family_t) + 1 + name.size())) == 0;
  ::close(fd);
  return ok;
}

TEST(ProgramWindowTest, StartsItsWindowHandsOverAndClosesOnSigterm) {
  test::ScopedHome home;
  const pid_t first = StartProgram({});
  // A failed assertion must not leave the program running.
  struct TKillGuard {
    pid_t Pid;
    bool Ended = false;
    ~TKillGuard() {
      if (!Ended && ::kill(Pid, SIGKILL) == 0) ::waitpid(Pid, nullptr, 0);
    }
  } guard{first};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!Listening(home.Path()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(Listening(home.Path()));
  EXPECT_EQ(WaitFor(StartProgram({"-force"}), 10s), 0) << "a later start hands over and ends";
  ::kill(first, SIGTERM);
  const int status = WaitFor(first, 20s);
  guard.Ended = true;
  ASSERT_EQ(status, 0);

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
