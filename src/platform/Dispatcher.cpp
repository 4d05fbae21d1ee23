#include "platform/Dispatcher.h"

#include <atomic>
#include <iostream>

namespace tarnwall::platform {

namespace {

std::atomic<TDispatcher*> currentDispatcher{nullptr};

const char* const ShutdownMessage = "The main thread no longer processes requests (dispatcher shut down)";

} // namespace

TDispatcher::TDispatcher() : mainThread_(std::this_thread::get_id()) {}

// The loop's own destructor has normally shut down already; this catches a
// loop that forgot, so that no worker is left waiting on freed state.
TDispatcher::~TDispatcher() { CloseQueue(); }

bool TDispatcher::Post(TTask Fn) {
  {
    std::lock_guard lock(mutex_);
    if (shutDown_) return false;
    queue_.push_back(TQueued{std::move(Fn), nullptr});
  }
  WakeUp();
  return true;
}

void TDispatcher::SynchronizeTask(TTask Fn) {
  auto request = std::make_shared<TRequest>();
  {
    std::lock_guard lock(mutex_);
    if (shutDown_) throw EDispatcherShutdown(ShutdownMessage);
    queue_.push_back(TQueued{std::move(Fn), request});
  }
  WakeUp();
  request->Wait();
}

void TDispatcher::TRequest::Finish(std::exception_ptr Outcome) {
  {
    std::lock_guard lock(Mutex);
    Error = std::move(Outcome);
    Done = true;
  }
  Finished.notify_all();
}

void TDispatcher::TRequest::Wait() {
  std::exception_ptr error;
  {
    std::unique_lock lock(Mutex);
    Finished.wait(lock, [this] { return Done; });
    // Taken out, so that the exception dies on this thread and not with the
    // main thread's copy of the request.
    error = std::move(Error);
  }
  if (error) std::rethrow_exception(std::move(error));
}

void TDispatcher::Shutdown() {
  if (CloseQueue()) OnShutdown();
}

bool TDispatcher::CloseQueue() {
  std::deque<TQueued> dropped;
  {
    std::lock_guard lock(mutex_);
    if (shutDown_) return false;
    shutDown_ = true;
    dropped.swap(queue_);
  }
  for (TQueued& queued : dropped) {
    if (queued.Request) queued.Request->Finish(std::make_exception_ptr(EDispatcherShutdown(ShutdownMessage)));
  }
  // Posted work is destroyed here, outside the lock, since its captures may
  // do anything when they go.
  return true;
}

bool TDispatcher::IsShutDown() const {
  std::lock_guard lock(mutex_);
  return shutDown_;
}

bool TDispatcher::HasPending() const {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

std::size_t TDispatcher::RunPending() {
  Assert(IsMainThread(), "Pending work may only run on the main thread", "Dispatcher");
  std::size_t budget = 0;
  {
    std::lock_guard lock(mutex_);
    budget = queue_.size();
  }
  // One task at a time, so that a nested call (work calling ProcessMessages)
  // goes on with the next one and nothing runs twice or out of order.
  std::size_t ran = 0;
  while (ran < budget) {
    TQueued queued;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      queued = std::move(queue_.front());
      queue_.pop_front();
    }
    ++ran;
    if (queued.Request) {
      std::exception_ptr error;
      try {
        queued.Fn();
      } catch (...) {
        error = std::current_exception();
      }
      // Handed over only once the catch has ended and released its hold.
      queued.Request->Finish(std::move(error));
    } else {
      RunGuarded(queued.Fn);
    }
  }
  return ran;
}

void TDispatcher::RunGuarded(const TTask& Fn) {
  try {
    Fn();
  } catch (...) {
    HandleException(std::current_exception());
  }
}

void TDispatcher::SetExceptionHandler(TExceptionHandler Handler) {
  std::lock_guard lock(mutex_);
  exceptionHandler_ = std::move(Handler);
}

void TDispatcher::HandleException(std::exception_ptr Error) {
  TExceptionHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = exceptionHandler_;
  }
  if (handler) {
    handler(Error);
    return;
  }
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& e) {
    std::cerr << "Unhandled exception: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Unhandled exception: (not a standard exception)" << std::endl;
  }
}

TDispatcher* TDispatcher::Current() { return currentDispatcher.load(std::memory_order_acquire); }

TScopedDispatcher::TScopedDispatcher(TDispatcher& Dispatcher)
    : previous_(currentDispatcher.exchange(&Dispatcher, std::memory_order_acq_rel)) {}

TScopedDispatcher::~TScopedDispatcher() { currentDispatcher.store(previous_, std::memory_order_release); }

TTimer::TTimer(TDispatcher& Dispatcher, unsigned IntervalMs, TDispatcher::TTask OnTimer, bool Enabled)
    : dispatcher_(Dispatcher), id_(Dispatcher.AddTimer(IntervalMs, std::move(OnTimer), Enabled)) {}

TTimer::~TTimer() { dispatcher_.RemoveTimer(id_); }

bool IsMainThread() {
  TDispatcher* dispatcher = TDispatcher::Current();
  return dispatcher != nullptr && dispatcher->IsMainThread();
}

bool Post(TDispatcher::TTask Fn) {
  TDispatcher* dispatcher = TDispatcher::Current();
  return dispatcher != nullptr && dispatcher->Post(std::move(Fn));
}

void ProcessMessages() {
  if (TDispatcher* dispatcher = TDispatcher::Current()) dispatcher->ProcessMessages();
}

} // namespace tarnwall::platform
