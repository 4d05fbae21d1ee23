/*
 * The main loop of TEventLoop: each turn of RunLoop clears the wake flag, runs pending work and
 * due timers through ProcessMessages, then sleeps on a condition variable until the nearest of the
 * deadline, the next timer and the predicate poll. Quit and WakeUp set their flags under
 * wakeMutex_ and notify, so a post or Quit from any thread cuts the sleep short. Timers live in a
 * map keyed by increasing id and are touched only on the main thread; their Running flag and Armed
 * counter let a handler remove, stop or restart its own timer without the firing undoing it.
 */
#include "platform/EventLoop.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tarnwall::platform {

namespace {

// How often RunUntil looks at its predicate when nothing else wakes the loop:
// the predicate may watch state that workers change without posting.
constexpr std::chrono::milliseconds PredicatePoll{5};

} // namespace

TEventLoop::TEventLoop() = default;

TEventLoop::~TEventLoop() {
  Shutdown();
  timers_.clear();
}

void TEventLoop::CheckMainThread() const {
  Assert(IsMainThread(), "The event loop may only be driven from its main thread", "EventLoop");
}

void TEventLoop::Run() { RunLoop(nullptr, nullptr); }

void TEventLoop::RunFor(unsigned Ms) {
  const TTimePoint deadline = TClockType::now() + std::chrono::milliseconds(Ms);
  RunLoop(&deadline, nullptr);
}

bool TEventLoop::RunUntil(const std::function<bool()>& Predicate, unsigned TimeoutMs) {
  const TTimePoint deadline = TClockType::now() + std::chrono::milliseconds(TimeoutMs);
  RunLoop(&deadline, &Predicate);
  // Evaluated once more after the loop, so the result reflects the state at return even when the
  // deadline ended the loop.
  return Predicate();
}

void TEventLoop::Quit() {
  {
    std::lock_guard lock(wakeMutex_);
    quit_ = true;
  }
  wakeCondition_.notify_all();
}

void TEventLoop::WakeUp() {
  {
    std::lock_guard lock(wakeMutex_);
    woken_ = true;
  }
  wakeCondition_.notify_all();
}

void TEventLoop::OnShutdown() { WakeUp(); }

void TEventLoop::RunLoop(const TTimePoint* Deadline, const std::function<bool()>* Predicate) {
  CheckMainThread();
  for (;;) {
    {
      std::lock_guard lock(wakeMutex_);
      if (quit_) {
        // Consumed by the one loop that sees it: a Quit with no loop running stays set and ends
        // the next RunLoop before any work runs.
        quit_ = false;
        return;
      }
      // Cleared before the work runs: whatever arrives from now on wakes the
      // wait below.
      woken_ = false;
    }
    if (IsShutDown()) return;
    ProcessMessages();
    // Checked after the work, so a predicate that posted work makes true ends the loop without
    // sleeping.
    if (Predicate != nullptr && (*Predicate)()) return;

    const TTimePoint now = TClockType::now();
    if (Deadline != nullptr && now >= *Deadline) return;
    TTimePoint until = TTimePoint::max();
    if (Deadline != nullptr) until = *Deadline;
    if (TTimePoint due; NextTimerDue(due)) until = std::min(until, due);
    // Example: RunUntil with 100 ms left and a timer due in 30 ms sleeps at most 5 ms; RunFor
    // alone would sleep until the timer, 30 ms.
    if (Predicate != nullptr) until = std::min(until, now + PredicatePoll);

    std::unique_lock lock(wakeMutex_);
    const auto wake = [this] { return woken_ || quit_; };
    // With no deadline, no enabled timer and no predicate the wait has no limit; only WakeUp or
    // Quit ends it.
    if (until == TTimePoint::max()) {
      wakeCondition_.wait(lock, wake);
    } else {
      wakeCondition_.wait_until(lock, until, wake);
    }
  }
}

void TEventLoop::ProcessMessages() {
  if (!IsMainThread() || IsShutDown()) return;
  RunPending();
  FireDueTimers();
}

void TEventLoop::FireDueTimers() {
  const TTimePoint now = TClockType::now();
  // Due timers are collected and sorted by due time, then id, before any handler runs, so handlers
  // fire in due order and may change timers_ without breaking this walk.
  std::vector<std::pair<TTimePoint, TTimerId>> due;
  for (const auto& [id, timer] : timers_) {
    if (timer.Enabled && timer.Interval > 0 && !timer.Running && timer.Due <= now) due.emplace_back(timer.Due, id);
  }
  std::sort(due.begin(), due.end());
  for (const auto& [when, id] : due) {
    // An earlier handler may have removed, stopped or restarted this one.
    auto it = timers_.find(id);
    if (it == timers_.end() || !it->second.Enabled || it->second.Running || it->second.Due > now) continue;
    if (IsShutDown()) return;
    // A copy of the shared handler keeps it alive even if the handler removes its own timer.
    const std::shared_ptr<TTask> fn = it->second.Fn;
    const std::uint64_t armed = it->second.Armed;
    it->second.Running = true;
    struct TRunningReset {
      TEventLoop& Loop;
      TTimerId Id;
      std::uint64_t Armed;
      // Runs even when the handler throws, so Running is always cleared; if the handler re-armed
      // the timer (Armed changed), its new due time is kept.
      ~TRunningReset() {
        auto entry = Loop.timers_.find(Id);
        if (entry == Loop.timers_.end()) return;
        TTimerEntry& timer = entry->second;
        timer.Running = false;
        if (timer.Armed != Armed) return;
        // Ticks missed while the loop was busy are dropped, not caught up.
        const TTimePoint after = TClockType::now();
        timer.Due += std::chrono::milliseconds(timer.Interval);
        // Example: interval 10 ms, due at 100, handler done at 135: Due becomes 110, which is
        // already past, so it becomes 145 and the ticks at 110 to 130 are lost.
        if (timer.Due <= after) timer.Due = after + std::chrono::milliseconds(timer.Interval);
      }
    } reset{*this, id, armed};
    RunGuarded(*fn);
  }
}

bool TEventLoop::NextTimerDue(TTimePoint& Due) const {
  bool found = false;
  for (const auto& [id, timer] : timers_) {
    // Running timers are left out because their due time is set only when the handler returns;
    // interval 0 timers never fire.
    if (!timer.Enabled || timer.Interval == 0 || timer.Running) continue;
    if (!found || timer.Due < Due) Due = timer.Due;
    found = true;
  }
  return found;
}

void TEventLoop::Arm(TTimerEntry& Timer) {
  // Every enable, disable or interval change comes here, so the next firing is a full interval
  // from now.
  Timer.Due = TClockType::now() + std::chrono::milliseconds(Timer.Interval);
  ++Timer.Armed;
}

TTimerId TEventLoop::AddTimer(unsigned IntervalMs, TTask Fn, bool Enabled) {
  CheckMainThread();
  const TTimerId id = nextTimerId_++;
  TTimerEntry& timer = timers_[id];
  timer.Interval = IntervalMs;
  timer.Fn = std::make_shared<TTask>(std::move(Fn));
  timer.Enabled = Enabled;
  Arm(timer);
  return id;
}

void TEventLoop::RemoveTimer(TTimerId Id) {
  CheckMainThread();
  timers_.erase(Id);
}

void TEventLoop::SetTimerEnabled(TTimerId Id, bool Enabled) {
  CheckMainThread();
  auto it = timers_.find(Id);
  if (it == timers_.end()) return;
  it->second.Enabled = Enabled;
  Arm(it->second);
}

void TEventLoop::SetTimerInterval(TTimerId Id, unsigned IntervalMs) {
  CheckMainThread();
  auto it = timers_.find(Id);
  if (it == timers_.end()) return;
  it->second.Interval = IntervalMs;
  Arm(it->second);
}

bool TEventLoop::TimerEnabled(TTimerId Id) const {
  CheckMainThread();
  auto it = timers_.find(Id);
  return it != timers_.end() && it->second.Enabled;
}

unsigned TEventLoop::TimerInterval(TTimerId Id) const {
  CheckMainThread();
  auto it = timers_.find(Id);
  return it == timers_.end() ? 0 : it->second.Interval;
}

} // namespace tarnwall::platform
