// The copy manager: the scheduler. Every two seconds it looks at every item:
// it keeps one change-notification handle per on-file-change rule, so that a
// change in a watched folder makes its item due after its delay; it starts a
// copy run for every due item that is not running while fewer than
// MaxConcurrentThreads run; it answers the runs' questions (speed check,
// volume request, error) and tells its observers when the number of running
// runs changes. TCustomCopyManager holds the logic; TCopyManager
// (CopyManager.h) adds the questions put to the user.
//
// Threads: construction, the timer, Start/Stop/CheckNow, the item and handle
// bookkeeping and the destruction belong to the main thread (the thread of
// the current dispatcher, which must exist and outlive the manager).
// OnSpeedCheck, VolumeRequestHandler and CopyErrorHandler run on copy
// threads; CopyCompletedHandler on the main thread. The runs list has its
// own re-entrant lock; the volume table has one too (the copy threads'
// requests and the main thread's recheck and cancel meet there).
//
// Ownership: the manager owns the timer, the runs, the volume table, the
// change handles and the subject. The item list, the configuration and the
// logger are not owned and must outlive it; items must not be deleted while
// their run is going (RemoveItemThread first).
//
// Failures: each phase of a tick catches what it raises and logs it as a
// warning with a suffix naming the phase; nothing escapes the timer.
// Preconditions (negative IDs, a missing run, a sender of another class) are
// assertions (EAssertionFailed).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "copy/CopyBase.h"
#include "manager/SubjectObserver.h"
#include "platform/Dispatcher.h"

namespace tarnwall {

class TConfiguration;
class TMirrorItemList;

using TStatusEvent = std::function<void(void* Sender, const std::string& Text)>;

// The filter the manager watches with: file names, folder names, last write.
inline constexpr std::uint32_t ChangeHandleFilter = 19;
// The timer's normal interval.
inline constexpr unsigned ManagerTickMs = 2000;

class TCustomCopyManager : public TSubjectInterface {
public:
  // Subject and Logger stand for the virtual CreateSubject and GetLogger: a
  // null one is the assertion "Subject implementation not instatiated" or
  // "Application logger not instantiated". The timer is disabled until
  // Start.
  TCustomCopyManager(std::unique_ptr<TSubjectInterface> Subject, TAppLogger* Logger);
  // Stop, then the runs, the volume table and the subject are freed.
  ~TCustomCopyManager() override;
  TCustomCopyManager(const TCustomCopyManager&) = delete;
  TCustomCopyManager& operator=(const TCustomCopyManager&) = delete;

  // --- the subject ---
  const std::vector<TObserver*>& GetObservers() const override { return subject_->GetObservers(); }
  void Attach(TObserver* Observer) override { subject_->Attach(Observer); }
  void Detach(TObserver* Observer) override { subject_->Detach(Observer); }
  void Notify(TNotificationContext& Notification) override { subject_->Notify(Notification); }

  // --- set by the owner ---
  TMirrorItemList* ItemList = nullptr;
  TConfiguration* Configuration = nullptr;
  TStatusEvent OnStatus;
  // Log maintenance is due (announced as "Performing log truncation"); the
  // owner decides what to do.
  std::function<void()> OnLogMaintenance;
  // Runs due by the schedule or a change do not start before this moment
  // (they start on the first tick after it); forced runs ("Run now") do.
  // 0: not paused. Main thread.
  TDateTime ScheduledRunsPausedUntil = 0;
  // After every tick, when the tick's runs have started (a "-check" ends on
  // the first tick that leaves nothing running).
  std::function<void()> OnTick;

  // --- control (main thread) ---
  // Enables the timer; with a StartDelay the first tick comes after that many
  // minutes (and says so in the status).
  void Start();
  // A tick at once (interval 1 ms; the tick restores the normal interval).
  void CheckNow();
  // Closes the change handles and stops every run (see StopThread).
  void Stop();
  void StopItem(int ItemID);
  bool IsItemRunning(int ItemID) const;
  bool IsAnyThreadProcessing();
  // 0: the run was stopped and the item's handles removed; 1: the user
  // declined; 2: the item has no run.
  int RemoveItemThread(int ItemID);
  // False when the item's run had to be stopped and was not.
  bool ItemChanged(int ItemID, bool CopyTypeChanged);
  bool RegisterItemHandles(int ItemID);
  bool RemoveItemHandles(int ItemID);
  int GetItemIDByName(const std::string& Name) const;
  bool HandleExists(int ItemID, int RuleID) const;
  TItemHandle* FindHandle(int ItemID, int RuleID);

  // --- the volume table (main thread, from the prompt) ---
  // The user says the volume is loaded now.
  void RecheckVolumes();
  // Every waiting run gets Answer (vaCancelled from the prompt, vaTimedOut
  // when nobody answered) and leaves the table.
  void CancelVolumeRequests(std::uint8_t Answer = vaCancelled);
  // Re-evaluates the request of ItemID against the volume loaded now.
  void EvaluateItem(int ItemID);
  // A copy of the table, for views.
  std::unique_ptr<TVolumeChangeCollection> VolumeChanges() const;

  // --- state ---
  const std::string& Status() const { return status_; }
  int TickCount() const { return tickCount_; }
  TDateTime Started() const { return started_; }
  TCopyThreadList& Threads() { return threads_; }
  // The handle set; none before the first tick and after Stop.
  const std::optional<std::vector<TItemHandle>>& Handles() const { return handles_; }
  unsigned TimerInterval() const { return timer_->Interval(); }
  bool TimerEnabled() const { return timer_->Enabled(); }

  // --- the timer's work (public for the owner's "run now" and for tests) ---
  virtual void TimerEventHandler();

protected:
  virtual bool ConfirmThreadTermination() = 0;
  virtual bool ConfirmKeepWaiting(TCopyBase& Thread) = 0;
  virtual void ShowError(const std::string& Text) = 0;

  // The run events, wired to every run.
  virtual void OnSpeedCheck(TCopyBase& Sender, bool& Failed);
  virtual void CopyErrorHandler(TCopyBase& Sender, const std::string& Message);
  virtual void CopyCompletedHandler(TCopyBase& Sender, TMirrorItem& Item);
  void VolumeRequestHandler(TCopyBase& Sender);

  // The run for the item's copy type, not yet set up; null for a type this
  // program cannot run (logged with LogCMThreads).
  virtual std::unique_ptr<TCopyBase> CreateCopyThread(TMirrorItem& Item);
  // How long StopThread waits in one slice (100 ms), and how many slices
  // without an answer before ConfirmKeepWaiting is asked (100).
  int StopSliceMs = 100;
  int StopSlicesBeforeAsking = 100;

  void SetStatus(const std::string& Text);
  TAppLogger& Logger() const { return *logger_; }

private:
  void CreateHandles();
  bool CreateChangeHandle(TMirrorItem& Item, TRule& Rule);
  void CheckHandles();
  void StartDueItems();
  void StartItem(TMirrorItem& Item);
  void CheckLogMaintenance();
  void UpdateStatus();
  void StopThread(TCopyBase* Thread);
  void NotifyVolumeChanges();
  TCopyBase* FindThread(int ItemID) const;
  // Top-level warning, inserted first.
  void Warn(const std::string& Text);
  // Top-level entry appended at the end.
  void Log(const std::string& Text, TLogMessageType Type);

  std::unique_ptr<TSubjectInterface> subject_;
  TAppLogger* logger_;
  std::unique_ptr<platform::TTimer> timer_;
  mutable std::recursive_mutex volumeLock_;
  TVolumeChangeCollection volumeChanges_;
  TCopyThreadList threads_;
  TDateTime started_;
  int tickCount_ = 0;
  std::string status_;
  std::optional<std::vector<TItemHandle>> handles_;
  int lastRunningCount_ = 0;
  bool handlesChanged_ = false;
  bool stopped_ = true; // between Stop and Start (an observer may stop the manager from a notification)
};

// Format("%d item(s) running", Count) etc. are built here; exposed for views.
std::string StartDelayStatus(int Minutes);

} // namespace tarnwall
