// The plain main loop: the dispatcher of headless runs and of tests.
//
// The thread that constructs the loop is its main thread; Run, RunFor,
// RunUntil and the timer operations belong to it (EAssertionFailed
// elsewhere). Quit, Post, Synchronize and Shutdown may come from any thread.
// Timers run on the monotonic clock, so changing the wall clock (or the
// injectable clock of Clock.h) does not move them.
//
// Each turn of the loop runs the pending work (posted functions and
// Synchronize requests, in order), then the due timers, then sleeps until the
// next timer is due or new work arrives. Exceptions escaping posted work or a
// timer go to the dispatcher's exception handler; the loop carries on.
//
// Destroying the loop shuts it down (see Dispatcher.h): waiting workers get
// EDispatcherShutdown. Destroy it on its main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Dispatcher.h"

namespace tarnwall::platform {

class TEventLoop final : public TDispatcher {
public:
  TEventLoop();
  ~TEventLoop() override;

  // Runs until Quit() or Shutdown().
  void Run();
  // Ends the innermost Run, RunFor or RunUntil, or the next one to start if
  // none is running. Any thread.
  void Quit();
  // Runs for about Ms milliseconds (less after Quit or Shutdown).
  void RunFor(unsigned Ms);
  // Runs until Predicate (evaluated on the main thread after every turn and at
  // least every few milliseconds) holds, or TimeoutMs pass; returns the
  // predicate's last value.
  bool RunUntil(const std::function<bool()>& Predicate, unsigned TimeoutMs);

  void ProcessMessages() override;

  TTimerId AddTimer(unsigned IntervalMs, TTask Fn, bool Enabled = true) override;
  void RemoveTimer(TTimerId Id) override;
  void SetTimerEnabled(TTimerId Id, bool Enabled) override;
  void SetTimerInterval(TTimerId Id, unsigned IntervalMs) override;
  bool TimerEnabled(TTimerId Id) const override;
  unsigned TimerInterval(TTimerId Id) const override;

protected:
  void WakeUp() override;
  void OnShutdown() override;

private:
  using TClockType = std::chrono::steady_clock;
  using TTimePoint = TClockType::time_point;

  struct TTimerEntry {
    unsigned Interval = 0;
    std::shared_ptr<TTask> Fn; // shared so that a handler may remove its own timer
    bool Enabled = false;
    bool Running = false;
    TTimePoint Due;
    std::uint64_t Armed = 0; // counts restarts, so a firing does not undo one made by its handler
  };

  void RunLoop(const TTimePoint* Deadline, const std::function<bool()>* Predicate);
  void FireDueTimers();
  bool NextTimerDue(TTimePoint& Due) const;
  void Arm(TTimerEntry& Timer);
  void CheckMainThread() const;

  std::map<TTimerId, TTimerEntry> timers_; // main thread only
  TTimerId nextTimerId_ = 1;

  std::mutex wakeMutex_;
  std::condition_variable wakeCondition_;
  bool woken_ = false;
  bool quit_ = false;
};

} // namespace tarnwall::platform
