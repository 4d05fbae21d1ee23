#include "app/QtDispatcher.h"

#include <QCoreApplication>
#include <QTimer>

namespace tarnwall::app {

TQtDispatcher::TQtDispatcher() = default;

TQtDispatcher::~TQtDispatcher() {
  Shutdown();
  for (auto& [id, entry] : timers_) delete entry.Timer;
  timers_.clear();
}

void TQtDispatcher::CheckMainThread() const {
  Assert(IsMainThread(), "Timers belong to the main thread", "QtDispatcher");
}

void TQtDispatcher::WakeUp() {
  // A queued call on an object of the GUI thread is safe from any thread; the
  // call runs whatever is queued by then, so surplus wake-ups find nothing.
  // Called by name, so that the queued call carries nothing of ours from the
  // worker to the GUI thread: everything it reads is behind our own lock.
  QMetaObject::invokeMethod(this, "RunQueued", Qt::QueuedConnection);
}

void TQtDispatcher::RunQueued() {
  if (!IsShutDown()) RunPending();
}

void TQtDispatcher::OnShutdown() {
  // Shutdown may come from any thread; the timers are stopped on their own.
  if (IsMainThread())
    StopTimers();
  else
    QMetaObject::invokeMethod(this, "StopTimers", Qt::QueuedConnection);
}

void TQtDispatcher::StopTimers() {
  for (auto& [id, entry] : timers_) entry.Timer->stop();
}

void TQtDispatcher::ProcessMessages() {
  if (!IsMainThread() || IsShutDown()) return;
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  RunPending();
}

void TQtDispatcher::Arm(TEntry& Entry) {
  if (Entry.Enabled && Entry.Interval > 0 && !IsShutDown()) {
    Entry.Timer->start(static_cast<int>(Entry.Interval));
  } else {
    Entry.Timer->stop();
  }
}

void TQtDispatcher::Fire(platform::TTimerId Id) {
  auto it = timers_.find(Id);
  if (it == timers_.end() || it->second.Running || IsShutDown()) return;
  // The handler may remove its own timer: keep the function alive, and look
  // the entry up again afterwards.
  const std::shared_ptr<TTask> fn = it->second.Fn;
  it->second.Running = true;
  RunGuarded(*fn);
  it = timers_.find(Id);
  if (it != timers_.end()) it->second.Running = false;
}

platform::TTimerId TQtDispatcher::AddTimer(unsigned IntervalMs, TTask Fn, bool Enabled) {
  CheckMainThread();
  const platform::TTimerId id = nextId_++;
  TEntry& entry = timers_[id];
  entry.Timer = new QTimer(this);
  entry.Fn = std::make_shared<TTask>(std::move(Fn));
  entry.Interval = IntervalMs;
  entry.Enabled = Enabled;
  connect(entry.Timer, &QTimer::timeout, this, [this, id] { Fire(id); });
  Arm(entry);
  return id;
}

void TQtDispatcher::RemoveTimer(platform::TTimerId Id) {
  CheckMainThread();
  auto it = timers_.find(Id);
  if (it == timers_.end()) return;
  // The timer may be the one whose signal runs now: delete it later.
  it->second.Timer->stop();
  it->second.Timer->disconnect(this);
  it->second.Timer->deleteLater();
  timers_.erase(it);
}

void TQtDispatcher::SetTimerEnabled(platform::TTimerId Id, bool Enabled) {
  CheckMainThread();
  auto it = timers_.find(Id);
  if (it == timers_.end()) return;
  it->second.Enabled = Enabled;
  Arm(it->second);
}

void TQtDispatcher::SetTimerInterval(platform::TTimerId Id, unsigned IntervalMs) {
  CheckMainThread();
  auto it = timers_.find(Id);
  if (it == timers_.end()) return;
  it->second.Interval = IntervalMs;
  Arm(it->second);
}

bool TQtDispatcher::TimerEnabled(platform::TTimerId Id) const {
  CheckMainThread();
  auto it = timers_.find(Id);
  return it != timers_.end() && it->second.Enabled;
}

unsigned TQtDispatcher::TimerInterval(platform::TTimerId Id) const {
  CheckMainThread();
  auto it = timers_.find(Id);
  return it == timers_.end() ? 0 : it->second.Interval;
}

} // namespace tarnwall::app
