// The main-thread dispatcher: how work reaches the one main thread that owns
// the windows, the timers, the settings store and every message box.
//
// A worker runs a function on the main thread and waits for it (Synchronize),
// any thread queues work for it (Post), and code on the main thread lets
// pending work run while it waits for something (ProcessMessages). Repeating
// timers fire on the main thread.
//
// TDispatcher holds the part every loop shares: the queue of posted work and
// synchronous requests, its order, its failure on shutdown and the handling of
// exceptions that escape posted work or timers. A concrete loop supplies the
// wake-up, ProcessMessages and the timers: TEventLoop (EventLoop.h) for
// headless runs and tests; the GUI plugs into its own event loop the same way:
//   - WakeUp() makes the loop call RunPending() soon on the main thread, e.g. a
//     queued invocation on an object that lives on the main thread;
//   - ProcessMessages() processes the loop's pending events (which run the
//     queued invocations) and calls RunPending() itself;
//   - timers map to the loop's own timer objects; each firing goes through
//     RunGuarded(), and a timer is not fired again while its handler runs;
//   - after the loop has ended (and before it is destroyed) call Shutdown().
//
// Threads: the main thread is the thread that constructed the dispatcher.
// IsMainThread, Synchronize, Post, Shutdown and IsShutDown may be called from
// any thread. ProcessMessages is a no-op off the main thread. Timer operations
// belong to the main thread (EAssertionFailed elsewhere), as timers of GUI
// loops do. The dispatcher must outlive every thread that calls it.
//
// Shutdown: Shutdown() (also run by the destruction of a loop) fails every
// pending Synchronize request, and every later one made off the main thread,
// with EDispatcherShutdown; posted work that has not run is dropped and later
// Post calls return false; timers stop firing. A worker blocked in
// Synchronize therefore never waits for a loop that has gone. On the main
// thread Synchronize keeps running the function inline.
//
// Deadlock rule: the main thread must not wait for a worker (join, a lock it
// holds) that may be blocked in Synchronize, unless it calls ProcessMessages
// while waiting or calls Shutdown first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/Exceptions.h"

namespace tarnwall::platform {

// The main thread will not run a synchronous request: its dispatcher has shut
// down, or none is installed.
TARNWALL_DECLARE_EXCEPTION(EDispatcherShutdown, Exception);

using TTimerId = std::uint64_t; // 0 is never a valid timer

class TDispatcher {
public:
  using TTask = std::function<void()>;
  using TExceptionHandler = std::function<void(std::exception_ptr)>;

  TDispatcher();
  TDispatcher(const TDispatcher&) = delete;
  TDispatcher& operator=(const TDispatcher&) = delete;
  // Fails whatever is still queued (see Shutdown).
  virtual ~TDispatcher();

  bool IsMainThread() const { return std::this_thread::get_id() == mainThread_; }

  // Runs Fn on the main thread and waits for it; returns what Fn returns. On
  // the main thread Fn runs at once, inline. An exception thrown by Fn is
  // re-thrown here, in the caller. Off the main thread, after Shutdown (or
  // when Shutdown comes while waiting): EDispatcherShutdown, Fn not run.
  template <class F> auto Synchronize(F&& Fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    // The caller waits until the request has run or was failed, so the task
    // may refer to Fn and the result on the caller's stack.
    if constexpr (std::is_void_v<R>) {
      if (IsMainThread()) return Fn();
      SynchronizeTask([&Fn] { Fn(); });
    } else {
      if (IsMainThread()) return Fn();
      std::optional<R> result;
      SynchronizeTask([&result, &Fn] { result.emplace(Fn()); });
      return std::move(*result);
    }
  }

  // Queues Fn for the main thread and returns at once; also from the main
  // thread, Fn runs later, never inside Post. Work from one thread runs in the
  // order it was posted or synchronised. False (Fn dropped) after Shutdown.
  bool Post(TTask Fn);

  // On the main thread: runs the work pending at the time of the call, once,
  // and the timers that are due; never blocks. Re-entrant: work may call it
  // again, which runs the next pending work. Elsewhere: does nothing.
  virtual void ProcessMessages() = 0;

  // Repeating timers, main thread only. A timer fires every IntervalMs
  // milliseconds while enabled; an interval of 0 never fires. Enabling,
  // re-enabling or changing the interval restarts the count. A handler may
  // add, change or remove timers, itself included. Unknown ids are ignored.
  virtual TTimerId AddTimer(unsigned IntervalMs, TTask Fn, bool Enabled = true) = 0;
  virtual void RemoveTimer(TTimerId Id) = 0;
  virtual void SetTimerEnabled(TTimerId Id, bool Enabled) = 0;
  virtual void SetTimerInterval(TTimerId Id, unsigned IntervalMs) = 0;
  virtual bool TimerEnabled(TTimerId Id) const = 0;
  virtual unsigned TimerInterval(TTimerId Id) const = 0;

  // See the header comment. Idempotent; any thread.
  void Shutdown();
  bool IsShutDown() const;

  // Receives exceptions escaping posted work and timer handlers (on the main
  // thread). The default writes "Unhandled exception: " and the message to
  // standard error and carries on.
  void SetExceptionHandler(TExceptionHandler Handler);

  // The process-wide dispatcher, or null when none is installed.
  static TDispatcher* Current();

protected:
  // A task was queued: make the main thread call RunPending() soon. Called
  // with no lock held, from any thread.
  virtual void WakeUp() = 0;
  // Called by Shutdown() after the queue was failed; a loop stops here.
  virtual void OnShutdown() {}

  // Main thread: runs the tasks queued when it was called (fewer if a nested
  // call took some), in order; returns how many ran.
  std::size_t RunPending();
  bool HasPending() const;
  // Runs Fn, handing an escaping exception to the exception handler.
  void RunGuarded(const TTask& Fn);

private:
  // The waiting worker's side of a Synchronize request.
  struct TRequest {
    std::mutex Mutex;
    std::condition_variable Finished;
    bool Done = false;
    std::exception_ptr Error;
    // Hands over the outcome. The finishing thread must hold no other
    // reference to Error's exception: the worker drops the last one.
    void Finish(std::exception_ptr Outcome);
    // Waits for Finish, then re-throws what it handed over.
    void Wait();
  };
  struct TQueued {
    TTask Fn;
    std::shared_ptr<TRequest> Request; // set for Synchronize requests
  };

  void SynchronizeTask(TTask Fn);
  // Marks the queue shut and fails what it holds; false if it already was.
  bool CloseQueue();
  void HandleException(std::exception_ptr Error);

  const std::thread::id mainThread_;
  mutable std::mutex mutex_;
  std::deque<TQueued> queue_;
  bool shutDown_ = false;
  TExceptionHandler exceptionHandler_;
};

// Installs a dispatcher as the process-wide one for the guard's lifetime and
// puts the previous one back afterwards. Guards nest (LIFO). The dispatcher
// must outlive the guard, and no thread may use it through Current() after.
class TScopedDispatcher {
public:
  explicit TScopedDispatcher(TDispatcher& Dispatcher);
  ~TScopedDispatcher();
  TScopedDispatcher(const TScopedDispatcher&) = delete;
  TScopedDispatcher& operator=(const TScopedDispatcher&) = delete;

private:
  TDispatcher* previous_;
};

// A repeating timer on a dispatcher's loop that is removed with the object.
// Main thread only, like the timer operations it wraps; the dispatcher must
// outlive it.
class TTimer {
public:
  TTimer(TDispatcher& Dispatcher, unsigned IntervalMs, TDispatcher::TTask OnTimer, bool Enabled = false);
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  bool Enabled() const { return dispatcher_.TimerEnabled(id_); }
  void SetEnabled(bool Value) { dispatcher_.SetTimerEnabled(id_, Value); }
  unsigned Interval() const { return dispatcher_.TimerInterval(id_); }
  void SetInterval(unsigned IntervalMs) { dispatcher_.SetTimerInterval(id_, IntervalMs); }

private:
  TDispatcher& dispatcher_;
  TTimerId id_;
};

// The same services on the current dispatcher.
// False when none is installed.
bool IsMainThread();
// EDispatcherShutdown when none is installed.
template <class F> auto Synchronize(F&& Fn) -> std::invoke_result_t<F&> {
  TDispatcher* dispatcher = TDispatcher::Current();
  if (dispatcher == nullptr) throw EDispatcherShutdown("No main-thread dispatcher is installed");
  return dispatcher->Synchronize(std::forward<F>(Fn));
}
// False (Fn dropped) when none is installed.
bool Post(TDispatcher::TTask Fn);
// Does nothing when none is installed.
void ProcessMessages();

} // namespace tarnwall::platform
