/*
 * Tests the dispatcher that runs work on a main thread. Synchronize blocks a worker until its task
 * has run there and then hands back the task's value or exception. Post queues work without
 * waiting, and ProcessMessages drains the queue only when called on the main thread. TEventLoop
 * adds repeating timers and Run/Quit, and Shutdown or destruction fail both waiting and later
 * requests with EDispatcherShutdown. TManualDispatcher leaves pumping to the test, and the free
 * functions forward to whichever dispatcher a TScopedDispatcher has installed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/EventLoop.h"

namespace tarnwall::platform {
namespace {

// Passed to RunUntil so that a loop that never finishes fails the test instead of hanging it.
constexpr unsigned Generous = 10000; // ms; only a hang ever reaches it

// A dispatcher without a loop of its own: the test drives RunPending and sees
// when a request has been queued (WakeUp follows every enqueue).
class TManualDispatcher final : public TDispatcher {
public:
  // Counts WakeUp calls; tests spin until it is nonzero, which tells them a Synchronize request is
  // sitting in the queue.
  std::atomic<int> Wakeups{0};
  // Runs queued work only on the main thread, matching the rule that ProcessMessages off the main
  // thread does nothing.
  void ProcessMessages() override {
    if (IsMainThread()) RunPending();
  }
  // The timer members do nothing, since the tests that use this dispatcher need no timers.
  TTimerId AddTimer(unsigned, TTask, bool) override { return 0; }
  void RemoveTimer(TTimerId) override {}
  void SetTimerEnabled(TTimerId, bool) override {}
  void SetTimerInterval(TTimerId, unsigned) override {}
  bool TimerEnabled(TTimerId) const override { return false; }
  unsigned TimerInterval(TTimerId) const override { return 0; }

protected:
  void WakeUp() override { ++Wakeups; }
};

// Each worker issues its calls one after another and each call blocks, so seen[w] must list the
// calls in order, all run on the main thread.
TEST(EventLoopTest, SynchronizeFromSeveralWorkersRunsOnMainThreadInOrder) {
  TEventLoop loop;
  constexpr int Workers = 4;
  constexpr int Calls = 50;
  // Touched only on the main thread, through Synchronize: no lock.
  std::vector<std::vector<int>> seen(Workers);
  int offMain = 0;
  std::vector<std::vector<int>> results(Workers);
  std::atomic<int> finished{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < Workers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < Calls; ++i) {
        // Blocks until the lambda has run on the main thread and returns its value; for example,
        // worker 2, call 7 gets 2007.
        results[w].push_back(loop.Synchronize([&, w, i] {
          if (!loop.IsMainThread()) ++offMain;
          seen[w].push_back(i);
          return w * 1000 + i;
        }));
      }
      ++finished;
    });
  }
  // The main thread must pump the loop here, or no worker's Synchronize would ever be served and
  // the joins below would hang.
  const bool done = loop.RunUntil([&] { return finished == Workers; }, Generous);
  for (std::thread& t : threads) t.join();

  ASSERT_TRUE(done);
  EXPECT_EQ(offMain, 0);
  for (int w = 0; w < Workers; ++w) {
    ASSERT_EQ(seen[w].size(), static_cast<std::size_t>(Calls));
    for (int i = 0; i < Calls; ++i) {
      EXPECT_EQ(seen[w][i], i) << "worker " << w;
      EXPECT_EQ(results[w][i], w * 1000 + i) << "worker " << w;
    }
  }
}

TEST(EventLoopTest, ExceptionsThrownOnTheMainThreadReachTheWorker) {
  TEventLoop loop;
  std::string tarnwallMessage, tarnwallClass, stdMessage;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    try {
      // An EGeneralError thrown on the main thread reaches the worker with its message and
      // ClassName intact.
      loop.Synchronize([] { throw EGeneralError("Unable to get size of file x"); });
    } catch (const Exception& e) {
      tarnwallMessage = e.Message();
      tarnwallClass = e.ClassName();
    }
    try {
      (void)loop.Synchronize([]() -> int { throw std::runtime_error("plain"); });
    } catch (const std::runtime_error& e) {
      // A standard exception arrives as itself, caught here as std::runtime_error.
      stdMessage = e.what();
    }
    finished = true;
  });
  EXPECT_TRUE(loop.RunUntil([&] { return finished.load(); }, Generous));
  worker.join();
  EXPECT_EQ(tarnwallMessage, "Unable to get size of file x");
  EXPECT_EQ(tarnwallClass, "EGeneralError");
  EXPECT_EQ(stdMessage, "plain");
}

TEST(EventLoopTest, SynchronizeOnTheMainThreadRunsInlineEvenAfterShutdown) {
  TEventLoop loop;
  // On the main thread Synchronize runs the task directly and rethrows inline, so it needs no loop
  // and still runs after Shutdown.
  EXPECT_EQ(loop.Synchronize([] { return 7; }), 7);
  EXPECT_THROW(loop.Synchronize([] { throw EGeneralError("inline"); }), EGeneralError);
  loop.Shutdown();
  bool ran = false;
  loop.Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(EventLoopTest, PostedWorkRunsLaterInOrderAndBeforeALaterSynchronize) {
  TEventLoop loop;
  std::vector<std::string> order; // main thread only
  loop.Post([&] { order.push_back("a"); });
  loop.Post([&] { order.push_back("b"); });
  EXPECT_TRUE(order.empty()) << "Post must not run its work inline";

  std::atomic<bool> finished{false};
  std::thread worker([&] {
    loop.Post([&] { order.push_back("c"); });
    // From the same worker, d is queued behind c, and both are behind a and b, so this call
    // returns only after all the work ahead of it has run.
    loop.Synchronize([&] { order.push_back("d"); });
    finished = true;
  });
  EXPECT_TRUE(loop.RunUntil([&] { return finished.load(); }, Generous));
  worker.join();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(EventLoopTest, ProcessMessagesIsReentrantAndRunsEachTaskOnce) {
  TEventLoop loop;
  std::vector<std::string> order;
  loop.Post([&] {
    order.push_back("a begin");
    // The nested call runs b and c. a was already taken off the queue, so it is not run a second
    // time.
    loop.ProcessMessages(); // runs b and c
    loop.ProcessMessages(); // nothing left
    order.push_back("a end");
  });
  loop.Post([&] { order.push_back("b"); });
  loop.Post([&] { order.push_back("c"); });
  loop.ProcessMessages();
  EXPECT_EQ(order, (std::vector<std::string>{"a begin", "b", "c", "a end"}));

  // Work that re-posts itself must not keep one ProcessMessages call busy.
  int runs = 0;
  // Posts itself on every run; runs staying at 1 shows that one ProcessMessages call does not run
  // the copy posted during it.
  std::function<void()> again = [&] {
    ++runs;
    loop.Post(again);
  };
  loop.Post(again);
  loop.ProcessMessages();
  EXPECT_EQ(runs, 1);
}

TEST(EventLoopTest, ProcessMessagesOffTheMainThreadDoesNothing) {
  TEventLoop loop;
  bool ran = false; // written on the main thread only
  loop.Post([&] { ran = true; });
  // The worker's call returns without running the posted task, which stays queued until the main
  // thread pumps.
  std::thread worker([&] { loop.ProcessMessages(); });
  worker.join();
  EXPECT_FALSE(ran);
  loop.ProcessMessages();
  EXPECT_TRUE(ran);
}

TEST(EventLoopTest, EscapingExceptionsGoToTheHandlerAndTheLoopCarriesOn) {
  TEventLoop loop;
  std::vector<std::string> caught;
  // Receives every exception that escapes a posted task or a timer handler; rethrown here only to
  // read its text.
  loop.SetExceptionHandler([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      caught.push_back(e.what());
    }
  });
  bool after = false;
  loop.Post([] { throw EGeneralError("posted"); });
  loop.Post([&] { after = true; });
  int ticks = 0;
  const TTimerId timer = loop.AddTimer(1, [&] {
    ++ticks;
    throw EGeneralError("timer");
  });
  // Two ticks mean the timer threw at least twice, so with the posted throw the handler has seen
  // at least three exceptions.
  EXPECT_TRUE(loop.RunUntil([&] { return ticks >= 2; }, Generous));
  loop.RemoveTimer(timer);
  // The task posted after the throwing one still ran.
  EXPECT_TRUE(after);
  ASSERT_GE(caught.size(), 3u);
  EXPECT_EQ(caught[0], "posted");
  EXPECT_EQ(caught[1], "timer");
}

TEST(EventLoopTest, TimersRepeatUntilRemovedOrDisabled) {
  TEventLoop loop;
  int fast = 0, slow = 0, disabled = 0;
  const TTimerId fastId = loop.AddTimer(5, [&] { ++fast; });
  const TTimerId slowId = loop.AddTimer(60000, [&] { ++slow; });
  // The last argument false creates the timer disabled.
  const TTimerId offId = loop.AddTimer(
      1, [&] { ++disabled; }, false);
  EXPECT_TRUE(loop.RunUntil([&] { return fast >= 5; }, Generous));
  // The 60 s timer cannot have fired in the short time five 5 ms ticks take.
  EXPECT_EQ(slow, 0);
  EXPECT_EQ(disabled, 0);
  EXPECT_FALSE(loop.TimerEnabled(offId));

  loop.RemoveTimer(fastId);
  const int atRemoval = fast;
  // 50 ms of looping would give the 5 ms timer about ten ticks if its removal had not stopped it.
  loop.RunFor(50);
  EXPECT_EQ(fast, atRemoval);

  // Enabling restarts the count; a shorter interval takes effect at once.
  loop.SetTimerEnabled(offId, true);
  loop.SetTimerInterval(slowId, 2);
  EXPECT_EQ(loop.TimerInterval(slowId), 2u);
  EXPECT_TRUE(loop.RunUntil([&] { return disabled >= 2 && slow >= 2; }, Generous));
  loop.SetTimerEnabled(offId, false);
  const int atDisable = disabled;
  // 30 ms at a 1 ms interval would add ticks if disabling had not stopped the timer.
  loop.RunFor(30);
  EXPECT_EQ(disabled, atDisable);
}

TEST(EventLoopTest, TimerHandlersMayRemoveOrRestartTheirTimerAndAreNotReentered) {
  TEventLoop loop;
  int once = 0;
  TTimerId onceId = 0;
  onceId = loop.AddTimer(1, [&] {
    ++once;
    // onceId is captured by reference and assigned before the loop runs, so the handler removes
    // its own timer and once stays 1.
    loop.RemoveTimer(onceId);
  });

  // A handler that waits while processing messages (as stopping threads
  // does) must not be fired again from inside itself.
  int depth = 0, maxDepth = 0, ticks = 0;
  const TTimerId busyId = loop.AddTimer(1, [&] {
    ++ticks;
    // depth rises on entry and falls on exit; maxDepth 1 shows the nested ProcessMessages calls
    // never fired this timer again.
    maxDepth = std::max(maxDepth, ++depth);
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      loop.ProcessMessages();
    }
    --depth;
  });
  EXPECT_TRUE(loop.RunUntil([&] { return ticks >= 3; }, Generous));
  loop.RemoveTimer(busyId);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(maxDepth, 1);

  // The copy manager's pattern: a tick that sets a new interval keeps it.
  int restarted = 0;
  // TTimer starts disabled, as the next check shows, and fires only after SetEnabled(true).
  TTimer timer(loop, 1, [&] {
    ++restarted;
    // An interval set from inside the tick must stick: after 30 more ms at 60000 ms, restarted is
    // still 1.
    timer.SetInterval(60000);
  });
  EXPECT_FALSE(timer.Enabled());
  timer.SetEnabled(true);
  EXPECT_TRUE(loop.RunUntil([&] { return restarted >= 1; }, Generous));
  loop.RunFor(30);
  EXPECT_EQ(restarted, 1);
  EXPECT_EQ(timer.Interval(), 60000u);
}

TEST(EventLoopTest, QuitFromAWorkerEndsRun) {
  TEventLoop loop;
  std::atomic<bool> served{false};
  std::thread worker([&] {
    // Served only while Run is pumping, so the Quit that follows arrives during Run.
    loop.Synchronize([&] { served = true; });
    loop.Quit();
  });
  loop.Run();
  worker.join();
  EXPECT_TRUE(served);
  // A Quit before Run ends the next Run at once.
  loop.Quit();
  // The earlier Quit is remembered, so this Run returns at once; otherwise the test would hang.
  loop.Run();
}

TEST(DispatcherShutdownTest, FailsABlockedWorkerAndLaterRequests) {
  TManualDispatcher dispatcher;
  std::atomic<int> failures{0};
  bool ran = false;
  std::thread worker([&] {
    try {
      dispatcher.Synchronize([&] { ran = true; });
    } catch (const EDispatcherShutdown&) {
      ++failures;
    }
  });
  while (dispatcher.Wakeups == 0) std::this_thread::yield(); // the request is queued
  // The worker is blocked in Synchronize with its request queued; Shutdown wakes it with
  // EDispatcherShutdown and the task never runs.
  dispatcher.Shutdown();
  worker.join();
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(ran);

  std::thread later([&] {
    EXPECT_THROW(dispatcher.Synchronize([] {}), EDispatcherShutdown);
    // After shutdown Post returns false instead of queuing the work.
    EXPECT_FALSE(dispatcher.Post([] {}));
  });
  later.join();
  // The request failed at shutdown is not run by a later ProcessMessages.
  dispatcher.ProcessMessages();
  EXPECT_FALSE(ran);
}

TEST(DispatcherShutdownTest, DestroyingTheDispatcherFailsPendingRequests) {
  auto dispatcher = std::make_unique<TManualDispatcher>();
  std::atomic<bool> failed{false};
  std::thread worker([&] {
    try {
      dispatcher->Synchronize([] {});
    } catch (const EDispatcherShutdown&) {
      failed = true;
    }
  });
  while (dispatcher->Wakeups == 0) std::this_thread::yield();
  // Destroying the dispatcher with a request queued fails that request just as Shutdown does.
  dispatcher.reset();
  worker.join();
  EXPECT_TRUE(failed);
}

TEST(DispatcherShutdownTest, ShutdownFromAWorkerEndsTheLoopAndFailsWhatWaits) {
  TEventLoop loop;
  std::atomic<bool> failed{false};
  std::thread worker([&] {
    // Returns only once Run is serving requests, so the Shutdown below happens while the loop is
    // running.
    loop.Synchronize([] {}); // the loop is running
    // Shutdown from a worker ends Run, and this worker's next Synchronize throws.
    loop.Shutdown();
    try {
      loop.Synchronize([] {});
    } catch (const EDispatcherShutdown&) {
      failed = true;
    }
  });
  loop.Run();
  worker.join();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(loop.IsShutDown());
}

TEST(CurrentDispatcherTest, FreeFunctionsUseTheInstalledDispatcher) {
  // With no dispatcher installed, the free functions act as after a shutdown: not on the main
  // thread, Post fails, ProcessMessages does nothing, and Synchronize throws.
  ASSERT_EQ(TDispatcher::Current(), nullptr);
  EXPECT_FALSE(IsMainThread());
  EXPECT_FALSE(Post([] {}));
  ProcessMessages();
  EXPECT_THROW(Synchronize([] {}), EDispatcherShutdown);

  TEventLoop loop;
  {
    // Installs loop for this scope; once the guard ends, Current is null again.
    TScopedDispatcher installed(loop);
    EXPECT_TRUE(IsMainThread());
    bool posted = false;
    EXPECT_TRUE(Post([&] { posted = true; }));
    ProcessMessages();
    EXPECT_TRUE(posted);

    std::atomic<bool> finished{false};
    // Starts true so that a false reading proves the worker found itself off the main thread.
    bool workerSawMain = true;
    int value = 0;
    std::thread worker([&] {
      workerSawMain = IsMainThread();
      value = Synchronize([] { return 42; });
      // Adding a timer off the main thread raises EAssertionFailed.
      EXPECT_THROW(loop.AddTimer(1, [] {}), EAssertionFailed);
      finished = true;
    });
    EXPECT_TRUE(loop.RunUntil([&] { return finished.load(); }, Generous));
    worker.join();
    EXPECT_FALSE(workerSawMain);
    EXPECT_EQ(value, 42);
  }
  EXPECT_EQ(TDispatcher::Current(), nullptr);
}

} // namespace
} // namespace tarnwall::platform
