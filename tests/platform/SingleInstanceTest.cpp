/*
 * Tests TSingleInstance per program folder. The first Acquire returns a guard. A later Acquire
 * hands its arguments to the running one's wake handler and returns nullptr. The folder's
 * instance.lock is taken with flock, and a socket name derived from the folder carries the
 * hand-over. A holder that never answers, or whose handler throws, makes Acquire throw
 * EPlatformError.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "support/TempDir.h"

namespace tarnwall::platform {
namespace {

using TArgs = std::vector<std::string>;

// Calls is guarded by Mutex both in the handler and where the test reads it.
struct TReceived {
  std::mutex Mutex;
  std::vector<TArgs> Calls;
  TSingleInstance::TWakeHandler Handler() {
    // The handler captures `this`, so the TReceived must outlive the guard. Here `received` is
    // declared first and is therefore destroyed last.
    return [this](const TArgs& Arguments) {
      std::lock_guard<std::mutex> lock(Mutex);
      Calls.push_back(Arguments);
    };
  }
};

TEST(SingleInstanceTest, LaterStartHandsItsArgumentsToTheRunningOne) {
  test::TempDir home;
  TReceived received;
  auto first = TSingleInstance::Acquire(home.Path(), {}, received.Handler());
  ASSERT_TRUE(first);

  TArgs args{"-runitem", "Docs", "with blank", "", "-CHECK"};
  // An empty argument and one with a blank arrive unchanged. The call is already recorded by the
  // time Acquire returns.
  EXPECT_EQ(TSingleInstance::Acquire(home.Path(), args, nullptr), nullptr);
  EXPECT_EQ(TSingleInstance::Acquire(home.Path(), {}, nullptr), nullptr);
  std::lock_guard<std::mutex> lock(received.Mutex);
  ASSERT_EQ(received.Calls.size(), 2u);
  EXPECT_EQ(received.Calls[0], args);
  EXPECT_EQ(received.Calls[1], TArgs{});
}

TEST(SingleInstanceTest, EachProgramFolderHasItsOwnInstance) {
  test::TempDir one, two;
  auto first = TSingleInstance::Acquire(one.Path(), {}, nullptr);
  auto second = TSingleInstance::Acquire(two.Path(), {}, nullptr);
  EXPECT_TRUE(first && second);
  EXPECT_NE(first->SocketName(), second->SocketName());
  // The same folder by another path is the same instance.
  EXPECT_EQ(InstanceSocketName(one.Path() + "/."), first->SocketName());
}

TEST(SingleInstanceTest, EndedOrKilledInstanceLeavesNothingThatBlocks) {
  test::TempDir home;
  // reset ends the instance in order, right away.
  TSingleInstance::Acquire(home.Path(), {}, nullptr).reset();
  EXPECT_TRUE(TSingleInstance::Acquire(home.Path(), {}, nullptr)) << "after an orderly end";

  // The pipe makes the parent wait until the child really holds the instance before killing it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto guard = TSingleInstance::Acquire(home.Path(), {}, nullptr);
    char c = guard ? '1' : '0';
    [[maybe_unused]] ssize_t n = ::write(ready[1], &c, 1);
    // The child holds the instance until SIGKILL, so none of its cleanup runs.
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(TSingleInstance::Acquire(home.Path(), {}, nullptr, 2000)) << "after the holder was killed";
}

TEST(SingleInstanceTest, HolderThatNeverAnswersOrRefusesIsAnError) {
  test::TempDir home;
  {
    // The lock is taken, but nobody listens.
    int fd = ::open((home.Path() + "/instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
    // The lock is held with no listener on the socket, so Acquire gives up within its 300 limit
    // and throws.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_THROW(TSingleInstance::Acquire(home.Path(), {}, nullptr, 300), EPlatformError);
    ::close(fd);
  }
  // The running instance's handler throws, so the hand-over is refused, and the later Acquire
  // throws with ERROR_BUSY instead of returning nullptr.
  auto first = TSingleInstance::Acquire(home.Path(), {}, [](const TArgs&) { throw Exception("busy"); });
  ASSERT_TRUE(first);
  try {
    TSingleInstance::Acquire(home.Path(), {"-force"}, nullptr);
    FAIL() << "a refused hand-over must not pass for a woken instance";
  } catch (const EPlatformError& e) {
    EXPECT_EQ(e.Code(), ERROR_BUSY);
  }
}

} // namespace
} // namespace tarnwall::platform
