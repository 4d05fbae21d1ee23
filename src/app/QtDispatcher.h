// The main-thread dispatcher of the desktop program: the dispatcher's queue
// and timers carried by Qt's event loop, so that copy threads, the copy
// manager's tick and the windows share the one GUI thread.
//
// Construct it on the GUI thread after the QApplication and destroy it there
// before the QApplication goes. Like every dispatcher it must outlive the
// threads that call it: shut it down first (Shutdown; a worker waiting in
// Synchronize then gets EDispatcherShutdown), join them, then destroy it.
// Everything else follows TDispatcher's contract (platform/Dispatcher.h).
#pragma once

#include <QObject>
#include <map>
#include <memory>

#include "platform/Dispatcher.h"

class QTimer;

namespace tarnwall::app {

class TQtDispatcher final : public QObject, public platform::TDispatcher {
  Q_OBJECT
public:
  TQtDispatcher();
  ~TQtDispatcher() override;

  void ProcessMessages() override;

  platform::TTimerId AddTimer(unsigned IntervalMs, TTask Fn, bool Enabled = true) override;
  void RemoveTimer(platform::TTimerId Id) override;
  void SetTimerEnabled(platform::TTimerId Id, bool Enabled) override;
  void SetTimerInterval(platform::TTimerId Id, unsigned IntervalMs) override;
  bool TimerEnabled(platform::TTimerId Id) const override;
  unsigned TimerInterval(platform::TTimerId Id) const override;

protected:
  void WakeUp() override;
  void OnShutdown() override;

private:
  // Queued by name from other threads (WakeUp, OnShutdown).
  Q_INVOKABLE void RunQueued();
  Q_INVOKABLE void StopTimers();

  struct TEntry {
    QTimer* Timer = nullptr; // child of this object
    std::shared_ptr<TTask> Fn;
    unsigned Interval = 0;
    bool Enabled = false;
    bool Running = false;
  };
  void Fire(platform::TTimerId Id);
  void Arm(TEntry& Entry);
  void CheckMainThread() const;

  std::map<platform::TTimerId, TEntry> timers_;
  platform::TTimerId nextId_ = 1;
};

} // namespace tarnwall::app
