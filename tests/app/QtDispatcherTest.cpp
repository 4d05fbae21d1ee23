/*
 * Checks the Qt-backed dispatcher and message box. Work posted or synchronized from a worker
 * thread runs on the thread that spins Qt's loop. Timers fire and stop, and one can remove itself
 * from inside its own callback. Shutdown makes a worker waiting in Synchronize throw, and a
 * question asked from a worker is shown and answered on the GUI thread. The main thread never
 * blocks on a worker while a call is pending; it spins the loop with SpinUntil so the queued calls
 * are delivered.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <thread>

#include "app/QtDispatcher.h"
#include "app/QtMessageBox.h"

namespace tarnwall::app {
namespace {

using namespace platform;

// Runs the Qt loop until Done holds or the time is up.
bool SpinUntil(const std::function<bool()>& Done, int TimeoutMs = 5000) {
  // Each pass handles events for at most 20 ms. Done is checked once more at the end, so a late
  // success still counts after the timeout.
  QElapsedTimer clock;
  clock.start();
  while (!Done() && clock.elapsed() < TimeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return Done();
}

TEST(QtDispatcher, WorkersReachTheGuiThreadThroughQtsLoop) {
  TDispatcher& dispatcher = *TDispatcher::Current();
  std::thread::id postedOn, syncedOn;
  int answer = 0;
  // Atomic because the worker writes it while the main thread polls it.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    dispatcher.Post([&] { postedOn = std::this_thread::get_id(); });
    answer = dispatcher.Synchronize([&] {
      syncedOn = std::this_thread::get_id();
      return 42;
    });
    done = true;
  });
  // Synchronize blocks the worker until the main loop runs its call, so the loop has to be spun
  // before the join.
  EXPECT_TRUE(SpinUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(postedOn, std::this_thread::get_id());
  EXPECT_EQ(syncedOn, std::this_thread::get_id());
}

TEST(QtDispatcher, TimersFireRestartStopAndMayRemoveThemselves) {
  TQtDispatcher dispatcher;
  int fired = 0, never = 0, once = 0;
  const TTimerId repeating = dispatcher.AddTimer(10, [&] { ++fired; });
  // This timer has an interval of 0, and the test checks that it never fires.
  dispatcher.AddTimer(0, [&] { ++never; });
  TTimerId self = 0;
  // self is captured by reference, so the callback sees the id assigned after AddTimer returns.
  self = dispatcher.AddTimer(5, [&] {
    ++once;
    dispatcher.RemoveTimer(self);
  });
  EXPECT_TRUE(SpinUntil([&] { return fired >= 3; }));
  dispatcher.SetTimerEnabled(repeating, false);
  const int stoppedAt = fired;
  // Spins for 60 ms with nothing to wait for, giving a timer that is still enabled the chance to
  // fire.
  SpinUntil([] { return false; }, 60);
  EXPECT_EQ(fired, stoppedAt);
  EXPECT_EQ(never, 0);
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(dispatcher.TimerEnabled(repeating));
  // A removed timer reports an interval of 0.
  EXPECT_EQ(dispatcher.TimerInterval(self), 0u); // gone
}

TEST(QtDispatcher, ShutdownFailsAWaitingWorker) {
  auto dispatcher = std::make_unique<TQtDispatcher>();
  std::atomic<bool> failed{false};
  // Captures the dispatcher object itself rather than the unique_ptr, which is reset only after
  // the join.
  std::thread worker([&failed, &calling = *dispatcher] {
    try {
      calling.Synchronize([] { return 1; });
    } catch (const EDispatcherShutdown&) {
      failed = true;
    }
  });
  // The request is queued but the loop is not run: the shut-down that ends the
  // loop (and that destroying the dispatcher runs) must release the worker.
  // The dispatcher itself outlives the worker's call, as every caller's must:
  // the worker still touches it after queueing its request.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The 50 ms wait gives the worker time to queue its request before the loop is shut down.
  dispatcher->Shutdown();
  worker.join();
  EXPECT_TRUE(failed);
  dispatcher.reset();
}

TEST(QtMessageBox, AQuestionFromAWorkerIsAnsweredOnTheGuiThread) {
  TQtMessageBox box;
  QString shownText;
  std::thread::id shownOn;
  box.OnShow = [&](QMessageBox& Box) {
    shownText = Box.text();
    shownOn = std::this_thread::get_id();
    // A zero-delay timer clicks No once the box's own event loop is running.
    QTimer::singleShot(0, &Box, [&Box] { Box.button(QMessageBox::No)->click(); });
  };
  TMainThreadMessageBox marshalled(box, *TDispatcher::Current());
  std::atomic<TModalResult> answer{mrNone};
  // The "\r" in the text must appear as "\n", and the default of Yes must give way to the answer
  // clicked.
  std::thread worker([&] { answer = marshalled.Ask({"first\rsecond", "Caption", mbYesNoCancel, miQuestion, mrYes}); });
  EXPECT_TRUE(SpinUntil([&] { return answer.load() != mrNone; }));
  worker.join();
  EXPECT_EQ(answer.load(), mrNo);
  EXPECT_EQ(shownText, QStringLiteral("first\nsecond"));
  EXPECT_EQ(shownOn, std::this_thread::get_id());
}

} // namespace
} // namespace tarnwall::app
