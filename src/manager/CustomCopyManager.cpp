/*
 * Schedules and supervises the backup runs. A main-thread timer ticks every ManagerTickMs, or once
 * after a start delay. Each tick builds missing change-notification watches when the item set
 * changed, records changes seen on watched folders, starts due items up to MaxConcurrentThreads as
 * TDirectCopy or TZipCopy runs, does log maintenance and tells observers when the number of
 * running items changes. Runs live in threads_ under its recursive lock, and the speed-check and
 * copy-error callbacks reach the configuration only through platform::Synchronize. Items waiting
 * for a volume are kept in volumeChanges_, whose lock is always taken before the list's. Stop,
 * also run by the destructor, disables the timer, closes every watch and terminates each run.
 */
#include "manager/CustomCopyManager.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

#include "base/AsciiCase.h"
#include "config/ConfigurationObject.h"
#include "config/PathRoutines.h"
#include "config/SettingPaths.h"
#include "config/SpeedLimit.h"
#include "copy/DirectCopy.h"
#include "copy/ZipCopy.h"
#include "devices/DestinationDevices.h"
#include "manager/SpeedCheck.h"
#include "model/MirrorItemList.h"
#include "platform/Clock.h"
#include "platform/Dispatcher.h"
#include "platform/DriveTable.h"
#include "platform/FileSystem.h"

namespace tarnwall {

namespace {

constexpr const char* Module = "CustomCopyManager";

// Serialises IsAnyThreadProcessing, and the log file writes of CopyErrorHandler.
std::mutex processingLock;
std::mutex logFileLock;

std::string Quoted(const std::string& Text) { return "\"" + Text + "\""; }

// Negative IDs fail the assertion before any lookup; zero is accepted.
void CheckID(int ItemID) { Assert(ItemID >= 0, "Item ID must not be negative", Module); }

} // namespace

// Singular up to 1 and plural above it: 1 gives "... 1 minute", 5 gives "... 5 minutes".
std::string StartDelayStatus(int Minutes) {
  std::string text = "Copy start will be delayed for " + std::to_string(Minutes) + " minute";
  if (Minutes > 1) text += "s";
  return text;
}

// Must be built on the main thread with its dispatcher current, because the timer fires through
// that dispatcher and so every tick runs on the main thread; Start or CheckNow turn the timer on.
TCustomCopyManager::TCustomCopyManager(std::unique_ptr<TSubjectInterface> Subject, TAppLogger* Logger)
    : subject_(std::move(Subject)), logger_(Logger) {
  Assert(subject_ != nullptr, "Subject implementation not instatiated", Module);
  Assert(logger_ != nullptr, "Application logger not instantiated", Module);
  platform::TDispatcher* dispatcher = platform::TDispatcher::Current();
  Assert(dispatcher != nullptr && dispatcher->IsMainThread(), "The copy manager needs the main thread's dispatcher",
         Module);
  timer_ = std::make_unique<platform::TTimer>(
      *dispatcher, ManagerTickMs, [this] { TimerEventHandler(); }, false);
  started_ = platform::Now();
}

TCustomCopyManager::~TCustomCopyManager() {
  // Runs call back into this object until they have left the list.
  Stop();
}

// ------------------------------------------------------------------ control

void TCustomCopyManager::SetStatus(const std::string& Text) {
  // OnStatus is called before status_ takes the new text.
  if (OnStatus) OnStatus(this, Text);
  status_ = Text;
}

void TCustomCopyManager::Start() {
  Assert(Configuration != nullptr, "Configuration not set", Module);
  // With a start delay the first tick comes StartDelay minutes later: 2 gives an interval of
  // 120000 ms, and that tick puts the interval back to ManagerTickMs and the status to "Idle".
  if (Configuration->StartDelay > 0) {
    SetStatus(StartDelayStatus(Configuration->StartDelay));
    timer_->SetInterval(static_cast<unsigned>(Configuration->StartDelay) * 60000u);
  }
  stopped_ = false;
  timer_->SetEnabled(true);
}

void TCustomCopyManager::CheckNow() {
  // A 1 ms interval makes the next tick come at once; switching the timer off and on again applies
  // it in place of a pending longer interval such as the start delay.
  timer_->SetInterval(1);
  timer_->SetEnabled(false);
  stopped_ = false;
  timer_->SetEnabled(true);
}

void TCustomCopyManager::Warn(const std::string& Text) {
  logger_->InsertTypedEntry(nullptr, Text, TLogMessageType::lmtWarning);
}

void TCustomCopyManager::Log(const std::string& Text, TLogMessageType Type) {
  logger_->AppendTypedEntry(nullptr, Text, Type);
}

TCopyBase* TCustomCopyManager::FindThread(int ItemID) const {
  // Held so that no run leaves the list while it is searched; the first run whose item has ItemID
  // is returned, and a run without an item never matches.
  std::lock_guard<std::recursive_mutex> lock(threads_.Lock());
  for (TCopyBase* run : threads_.Runs())
    if (run->Item() != nullptr && run->Item()->ID() == ItemID) return run;
  return nullptr;
}

bool TCustomCopyManager::IsItemRunning(int ItemID) const {
  CheckID(ItemID);
  return FindThread(ItemID) != nullptr;
}

bool TCustomCopyManager::IsAnyThreadProcessing() {
  // A global lock, so concurrent callers check one after another. Any exception while walking the
  // items counts as processing (true) and is logged with the index reached, for example ", index:
  // 3".
  std::lock_guard<std::mutex> lock(processingLock);
  int index = 0;
  try {
    for (; index < ItemList->Count(); ++index)
      if (IsItemRunning(ItemList->GetCollectionItem(index)->ID())) return true;
  } catch (const std::exception& e) {
    char text[64];
    std::snprintf(text, sizeof text, ", index: %d", index);
    Warn(std::string(e.what()) + text + ", in TCustomCopyManager.IsAnyThreadProcessing");
    return true;
  }
  return false;
}

int TCustomCopyManager::GetItemIDByName(const std::string& Name) const {
  TMirrorItem* item = ItemList->FindByName(Name);
  // An unknown name fails the assertion instead of giving an ID.
  Assert(item != nullptr, "No item of that name", Module);
  return item->ID();
}

void TCustomCopyManager::StopItem(int ItemID) {
  CheckID(ItemID);
  TCopyBase* run = FindThread(ItemID);
  // The item must have a run here; RemoveItemThread is the form that accepts a missing one.
  Assert(run != nullptr, "The item has no copy thread", Module);
  StopThread(run);
}

// Terminates the run and waits for it in slices, keeping the main thread's
// work going so that a run waiting for it (its final report) can end. After
// StopSlicesBeforeAsking slices the user is asked whether to keep waiting.
void TCustomCopyManager::StopThread(TCopyBase* Thread) {
  Thread->Terminate();
  int timeouts = 0;
  for (;;) {
    if (threads_.WaitFor(Thread, StopSliceMs)) return; // gone (and freed)
    // Thread is still valid here: nothing was reaped since WaitFor.
    if (++timeouts > StopSlicesBeforeAsking) {
      // On No the run is left running in the list and this returns.
      if (!ConfirmKeepWaiting(*Thread)) return; // it keeps running
      timeouts = 0;
    }
    platform::ProcessMessages();
  }
}

void TCustomCopyManager::Stop() {
  // The status goes out first, and stopped_ then keeps UpdateStatus from turning the timer back
  // on.
  SetStatus("Shutting down threads ...");
  stopped_ = true;
  timer_->SetEnabled(false);
  try {
    // With handles_ empty, the next CreateHandles builds every watch anew if the manager is
    // started again.
    handles_.reset(); // each handle closes its watch
  } catch (const std::exception& e) {
    Warn(std::string(e.what()) + ", in CopyManager.Stop, removing handlers");
  }
  try {
    // Each run once: one the user chose not to wait for stays in the list
    // (it is joined when the list goes) instead of being asked about forever.
    std::set<const TCopyBase*> givenUp;
    for (;;) {
      TCopyBase* next = nullptr;
      {
        std::lock_guard<std::recursive_mutex> lock(threads_.Lock());
        for (TCopyBase* run : threads_.Runs())
          if (!givenUp.count(run)) {
            next = run;
            break;
          }
      }
      // Ends once every run still listed has been handed to StopThread once.
      if (next == nullptr) break;
      givenUp.insert(next);
      StopThread(next);
    }
    threads_.Reap();
  } catch (const std::exception& e) {
    Warn(std::string(e.what()) + ", in CopyManager.Stop, deleting threadlist");
  }
}

// Returns 0 when the run was stopped and its watches removed, 1 when the user declined, and 2 when
// the item has no run (logged only with LogCMThreads).
int TCustomCopyManager::RemoveItemThread(int ItemID) {
  CheckID(ItemID);
  TCopyBase* run = FindThread(ItemID);
  if (run == nullptr) {
    if (Configuration != nullptr && Configuration->LogCMThreads)
      Log("System requested deletion of item with ID " + std::to_string(ItemID) +
              ", but thread for this item not found",
          TLogMessageType::lmtInformation);
    return 2;
  }
  if (!ConfirmThreadTermination()) return 1;
  // The name is read before StopThread, which may free the run.
  std::string name = run->Item()->Name;
  StopThread(run);
  // With the run gone, EvaluateItem finds no run and erases the item's entries from the
  // volume-change table.
  EvaluateItem(ItemID);
  RemoveItemHandles(ItemID);
  if (Configuration != nullptr && Configuration->LogCMThreads)
    Log("Thread for " + Quoted(name) + " was deleted", TLogMessageType::lmtInformation);
  return 0;
}

bool TCustomCopyManager::ItemChanged(int ItemID, bool CopyTypeChanged) {
  CheckID(ItemID);
  // Only a change of copy type removes a running run; if the user declines, nothing is changed and
  // false is returned, leaving the watches in place.
  if (CopyTypeChanged && IsItemRunning(ItemID)) {
    TMirrorItem* item = ItemList->Collection().FindItemID(ItemID);
    std::string name = item != nullptr ? item->Name : std::string();
    if (RemoveItemThread(ItemID) != 0) return false;
    if (Configuration != nullptr && Configuration->LogCMThreads)
      Log("Thread for " + Quoted(name) + " was stopped and deleted (copy type changed)",
          TLogMessageType::lmtInformation);
  }
  // The item's watches are dropped in every other case and rebuilt on the next tick because
  // handlesChanged_ is set.
  RemoveItemHandles(ItemID);
  handlesChanged_ = true;
  return true;
}

// Only marks the watches for rebuilding: the next tick's CreateHandles creates what is missing, so
// the result is always true.
bool TCustomCopyManager::RegisterItemHandles(int ItemID) {
  CheckID(ItemID);
  handlesChanged_ = true;
  return true;
}

bool TCustomCopyManager::RemoveItemHandles(int ItemID) {
  // Before the first tick has built the list there is nothing to remove, and the result is false.
  if (!handles_) return false;
  auto& handles = *handles_;
  for (auto it = handles.begin(); it != handles.end();) {
    if (it->ItemID == ItemID) {
      it = handles.erase(it);
      EvaluateItem(ItemID);
    } else {
      ++it;
    }
  }
  return true;
}

bool TCustomCopyManager::HandleExists(int ItemID, int RuleID) const {
  if (!handles_) return false;
  return std::any_of(handles_->begin(), handles_->end(),
                     [&](const TItemHandle& h) { return h.ItemID == ItemID && h.RuleID == RuleID; });
}

TItemHandle* TCustomCopyManager::FindHandle(int ItemID, int RuleID) {
  if (!handles_) return nullptr;
  for (TItemHandle& h : *handles_)
    if (h.ItemID == ItemID && h.RuleID == RuleID) return &h;
  return nullptr;
}

// ------------------------------------------------------------------ the tick

void TCustomCopyManager::TimerEventHandler() {
  // Any interval other than the regular tick, from the start delay or from CheckNow, is used once:
  // it is reset here and the status set to "Idle".
  if (timer_->Interval() != ManagerTickMs) {
    timer_->SetInterval(ManagerTickMs);
    SetStatus("Idle");
  }
  // Each phase has its own try, so a failure while creating watches still lets due items start in
  // the same tick.
  try {
    CreateHandles();
  } catch (const std::exception& e) {
    Warn(std::string(e.what()) + ", in TimerEventHandler while creating OFC handlers");
  }
  try {
    CheckHandles();
  } catch (const std::exception& e) {
    Warn(std::string(e.what()) + ", in TimerEventHandler while checking OFC handles");
  }
  try {
    StartDueItems();
  } catch (const std::exception& e) {
    Warn(std::string(e.what()) + ", in TimerEventHandler while checking item run state");
  }
  CheckLogMaintenance();
  UpdateStatus();
  // Wraps to 0 at the largest int instead of overflowing.
  tickCount_ = tickCount_ == std::numeric_limits<int>::max() ? 0 : tickCount_ + 1;
  if (OnTick) OnTick();
}

void TCustomCopyManager::CreateHandles() {
  // Built on the first tick and later only when ItemChanged or RegisterItemHandles marked it;
  // existing watches stay, and only missing item and rule pairs get one.
  if (handles_ && !handlesChanged_) return;
  if (!handles_) handles_.emplace();
  for (int i = 0; i < ItemList->Count(); ++i) {
    TMirrorItem* item = ItemList->GetCollectionItem(i);
    // Items with ExcludeFromNameCheck and rules without OnFileChange get no watch.
    if (item->ExcludeFromNameCheck) continue;
    for (int r = 0; r < item->Rules().Count(); ++r) {
      TRule* rule = item->Rules().Items(r);
      if (!rule->OnFileChange || HandleExists(item->ID(), rule->ID())) continue;
      // A pair whose watch could not be made is tried again only at the next rebuild, not on every
      // tick.
      if (!CreateChangeHandle(*item, *rule) && Configuration->LogCMHandles)
        Log("Unable to create new OnChangeHandle for " + Quoted(item->Name + ", rule: " + rule->SourceDirectory),
            TLogMessageType::lmtError);
    }
  }
  handlesChanged_ = false;
}

bool TCustomCopyManager::CreateChangeHandle(TMirrorItem& Item, TRule& Rule) {
  // The trailing separator is removed before watching, and IncludeSubdirs decides whether
  // subfolders are watched too.
  std::string path = RemoveTrailingSlash(Rule.SourceDirectory);
  platform::WinError error = platform::ERROR_SUCCESS;
  auto handle = platform::FindFirstChangeNotification(path, Rule.IncludeSubdirs, ChangeHandleFilter, error);
  if (handle) {
    handles_->push_back(TItemHandle{Item.ID(), std::move(handle), Rule.ID()});
    if (Configuration->LogCMHandles)
      Log("Handler created for [" + Item.Name + ", Location: " + path + ", Rule: " + Rule.SourceDirectory + "]",
          TLogMessageType::lmtInformation);
    return true;
  }
  // A system limit means no on-change backups at all: say so also when the
  // diagnostic logging is off.
  bool limit = error == platform::ERROR_NOT_ENOUGH_QUOTA || error == platform::ERROR_TOO_MANY_OPEN_FILES;
  if (Configuration->LogCMHandles || limit)
    Log("Unable to create FindFirstChangeNotification handler for [Item: " + Item.Name + ", Rule: " + path +
            "], error " + std::to_string(error),
        limit ? TLogMessageType::lmtError : TLogMessageType::lmtInformation);
  return false;
}

void TCustomCopyManager::CheckHandles() {
  if (!handles_) return;
  for (TItemHandle& h : *handles_) {
    // Wait(0) polls without blocking, and a watch with no change is passed over.
    if (!h.Handle->Wait(0)) continue;
    if (!IsItemRunning(h.ItemID)) {
      TMirrorItem* item = ItemList->GetItemByID(h.ItemID);
      // The change is recorded on the item only when no run of it is active.
      item->FileChangeSeen();
    }
    // Also while the item runs: that change is dropped.
    h.Handle->Next();
  }
}

void TCustomCopyManager::StartDueItems() {
  const TDateTime now = platform::Now();
  for (int i = 0; i < ItemList->Count(); ++i) {
    TMirrorItem* item = ItemList->GetCollectionItem(i);
    // A running item's schedule belongs to its run: not read until it has ended.
    if (IsItemRunning(item->ID()) || !item->ShouldExecute(now)) continue;
    // Forced items ignore the pause; the others wait until ScheduledRunsPausedUntil has passed.
    if (!item->Options().Forced && now < ScheduledRunsPausedUntil) continue;
    std::lock_guard<std::recursive_mutex> lock(threads_.Lock());
    // The count and the start happen under one lock hold: with MaxConcurrentThreads at 2 and two
    // runs active, a third due item waits for a later tick.
    if (threads_.Count() < Configuration->MaxConcurrentThreads) StartItem(*item);
  }
}

std::unique_ptr<TCopyBase> TCustomCopyManager::CreateCopyThread(TMirrorItem& Item) {
  // moctCopy gives a TDirectCopy and moctZIP a TZipCopy; any other type yields null, so StartItem
  // starts nothing.
  if (Item.Options().CopyType == moctCopy) return std::make_unique<TDirectCopy>(*logger_);
  // The shared ZIP component's temporary folder is left alone: runs use it
  // concurrently, and the ZIP copy builds its archives beside the destination
  // or in the item's own temporary folder.
  if (Item.Options().CopyType == moctZIP) return std::make_unique<TZipCopy>(*logger_);
  if (Configuration->LogCMThreads) Log("Unsupported copy type for: " + Item.Name, TLogMessageType::lmtError);
  return nullptr;
}

void TCustomCopyManager::StartItem(TMirrorItem& Item) {
  std::unique_ptr<TCopyBase> run = CreateCopyThread(Item);
  if (!run) return;
  run->SetItem(&Item);
  // The run gets a copy of these settings as they are now, so later configuration changes do not
  // reach it.
  run->RequireWriteAccess = Configuration->RequireWriteAccess;
  run->EmailAddress = Configuration->EmailAddress;
  // No run walks into where any item writes.
  if (ItemList != nullptr) run->Destinations = ItemDestinations(*ItemList);
  // The callbacks capture this, so each run calls into this manager until it has left the list.
  run->OnSpeedCheck = [this](TCopyBase& Sender, bool& Failed) { OnSpeedCheck(Sender, Failed); };
  run->OnVolumeRequest = [this](TCopyBase& Sender) { VolumeRequestHandler(Sender); };
  run->OnCopyError = [this](TCopyBase& Sender, const std::string& Message) { CopyErrorHandler(Sender, Message); };
  run->OnCopyCompleted = [this](TCopyBase& Sender, TMirrorItem& Done) { CopyCompletedHandler(Sender, Done); };
  run->Priority = Item.ThreadPriority;
  // The run is added to the list before it resumes, so FindThread and IsItemRunning already see
  // it.
  threads_.Add(std::move(run))->Resume();
  if (Configuration->LogCMThreads) Log("Created thread for: " + Item.Name, TLogMessageType::lmtInformation);
}

void TCustomCopyManager::CheckLogMaintenance() {
  TConfiguration& config = *Configuration;
  const TDateTime now = platform::Now();
  // Nothing is done without a log file, with a TruncateInterval of 0, or until LastLogWriteDate
  // has passed.
  if (config.Logfile.empty() || !(now > config.LastLogWriteDate) || config.TruncateInterval == 0) return;
  SetStatus("Performing log truncation");
  if (OnLogMaintenance) OnLogMaintenance();
  bool written = false;
  try {
    written = platform::Fs().FileExists(HostPathOfSetting(config.Logfile));
  } catch (const std::exception&) {
    // A drive the table no longer knows: not written, as a missing file.
  }
  // TruncateInterval counts hours: 12 puts the next maintenance 12 / 24 = 0.5 day ahead; while the
  // file is missing the date stays, and the step repeats on each tick.
  if (written) config.LastLogWriteDate = now + config.TruncateInterval / 24.0;
}

void TCustomCopyManager::UpdateStatus() {
  const int n = threads_.Count();
  SetStatus(n > 0 ? std::to_string(n) + " item(s) running" : "Idle");
  // Observers are told only when the number of runs differs from the last tick's.
  if (n == lastRunningCount_) return;
  const bool wasEnabled = timer_->Enabled();
  // The timer stays off while observers are notified and comes back on only if it was on before
  // and Stop was not called meanwhile.
  timer_->SetEnabled(false);
  auto send = [this](int Kind) {
    TCopyManagerNotification notification;
    notification.Subject = this;
    notification.Kind = Kind;
    Notify(notification);
  };
  // Kind 0 when the first run starts, 2 on every change and 1 when the last one ends: 0 to 2 runs
  // sends 0 then 2, 2 to 0 sends 2 then 1, and 1 to 3 sends only 2.
  if (lastRunningCount_ == 0 && n >= 1) send(0);
  send(2);
  if (lastRunningCount_ > 0 && n == 0) send(1);
  lastRunningCount_ = n;
  // An observer may have stopped the manager meanwhile.
  if (wasEnabled && !stopped_) timer_->SetEnabled(true);
}

// ------------------------------------------------------------ run events

void TCustomCopyManager::OnSpeedCheck(TCopyBase& Sender, bool& Failed) {
  // Failed starts false, so every early return counts as a passed check.
  Failed = false;
  TMirrorItem* item = Sender.Item();
  Assert(item != nullptr, "OnSpeedCheck called, but sender is not derived from TCopyBase", Module);
  const std::string device = DeviceNameFor(*item);
  // The configuration belongs to the main thread (the configuration window's
  // OK assigns it): this run's entry is copied there. Measured through this
  // run's own item: the entry's item link is only set while the
  // configuration window lists the devices.
  TSpeedLimitCollection probe;
  bool limited = false;
  platform::Synchronize([&] {
    if (!Configuration->PerformSpeedCheck) return;
    const TSpeedLimitInfo* limit = Configuration->SpeedLimit().FindByName(device);
    if (limit == nullptr || !limit->ObeyLimit) return;
    probe.Add()->Assign(limit);
    limited = true;
  });
  // Checks turned off, no limit for the device, or a limit that is not obeyed: no check is made.
  if (!limited) return;
  {
    // The check is skipped, and passes, while any other run writes to a device of the same name.
    std::lock_guard<std::recursive_mutex> lock(threads_.Lock());
    for (TCopyBase* run : threads_.Runs())
      if (run != &Sender && run->Item() != nullptr && DeviceNameFor(*run->Item()) == device) return;
  }
  // A preview run only logs that a check would be made.
  if (item->Options().PreviewOnly) {
    logger_->AppendEntry(Sender.RunLogNode(), "Perform speed check");
    return;
  }
  try {
    TSpeedLimitInfo& entry = *probe.Items(0);
    entry.Item = item;
    // Fails when the speed measured over the entry's TestPeriod is below its Threshold.
    Failed = MeasureSpeed(entry, entry.TestPeriod, nullptr, Sender.EmailAddress) < entry.Threshold;
  } catch (const std::exception& e) {
    // A measurement that fails counts as a failed check; the cause is kept
    // beside the run's own message.
    Failed = true;
    logger_->AppendTypedEntry(Sender.RunLogNode(), "Speed check: " + std::string(e.what()),
                              TLogMessageType::lmtWarning);
  }
}

void TCustomCopyManager::CopyErrorHandler(TCopyBase&, const std::string&) {
  // The log file's name is the main thread's (see OnSpeedCheck).
  std::string logfile;
  platform::Synchronize([&] {
    if (Configuration != nullptr) logfile = Configuration->Logfile;
  });
  // The lock is taken before the empty check, so one run's save waits for the previous run's save
  // to end.
  std::lock_guard<std::mutex> lock(logFileLock);
  if (logfile.empty()) return;
  try {
    // Each error report writes the logger's contents to the configured log file.
    logger_->SaveToFile(HostPathOfSetting(logfile));
  } catch (const std::exception& e) {
    Warn(std::string(e.what()) + ", in CopyErrorHandler");
  }
}

void TCustomCopyManager::CopyCompletedHandler(TCopyBase&, TMirrorItem& Item) {
  TBackupCompletedNotification notification;
  // Observers get the ID of the item whose run completed.
  notification.ItemID = Item.ID();
  Notify(notification);
}

// ------------------------------------------------------------ volumes

void TCustomCopyManager::VolumeRequestHandler(TCopyBase& Sender) {
  Assert(Sender.Item() != nullptr, "VolumeRequestHandler called, but sender has no item", Module);
  // The item is evaluated first, then observers get a fresh copy of the whole table.
  EvaluateItem(Sender.Item()->ID());
  NotifyVolumeChanges();
}

void TCustomCopyManager::EvaluateItem(int ItemID) {
  // Always the table's lock before the list's.
  std::lock_guard<std::recursive_mutex> tableLock(volumeLock_);
  std::lock_guard<std::recursive_mutex> listLock(threads_.Lock());
  auto eraseEntries = [this, ItemID] {
    for (int i = volumeChanges_.Count() - 1; i >= 0; --i)
      if (volumeChanges_.Items(i)->ItemID == ItemID) volumeChanges_.Delete(i);
  };
  std::string current;
  TCopyBase* run = nullptr;
  TMirrorItem* item = nullptr;
  try {
    run = FindThread(ItemID);
    item = ItemList->Collection().FindItemID(ItemID);
    // Without a run or an item nothing waits for a volume, so the item's entries are erased.
    if (run == nullptr || item == nullptr) {
      eraseEntries();
      return;
    }
    // The placeholder stays unless the run's device has the volume of the destination path and
    // reports its label.
    current = "<no volume loaded>";
    TDestinationDevice* device = run->DestDevice();
    std::string label;
    if (device != nullptr && device->VolumeAvailable(item->DestinationPath()) &&
        device->GetVolumeName(item->DestinationPath(), label))
      current = label;
  } catch (const std::exception& e) {
    Log("TCustomCopyManager.EvaluateItem::" + std::string(e.what()), TLogMessageType::lmtError);
    return;
  }
  try {
    // Labels are compared without regard to case: a loaded "BACKUP" matches an expected "Backup".
    const bool matches = SameText(current, item->VolumeName);
    TVolumeChangeItem* entry = nullptr;
    for (int i = 0; i < volumeChanges_.Count() && entry == nullptr; ++i)
      if (volumeChanges_.Items(i)->ItemID == ItemID) entry = volumeChanges_.Items(i);
    if (matches) {
      if (entry != nullptr) volumeChanges_.Remove(entry);
      // Only a match tells the run to continue; otherwise its entry is refreshed or added, and the
      // run's VolumeAnswer is left as it was.
      run->VolumeAnswer = vaContinue;
    } else if (entry != nullptr) {
      entry->ItemName = item->Name;
      entry->ExpectedVolume = item->VolumeName;
      entry->CurrentVolume = current;
      entry->VolumeName = ExtractPathRoot(item->DestinationPath());
    } else {
      volumeChanges_.Add(ItemID, item->Name, ExtractPathRoot(item->DestinationPath()), item->VolumeName, current);
    }
  } catch (const std::exception& e) {
    Log("TCustomCopyManager.EvaluateItem(2)::" + std::string(e.what()), TLogMessageType::lmtError);
  }
}

std::unique_ptr<TVolumeChangeCollection> TCustomCopyManager::VolumeChanges() const {
  // Observers get a copy taken under the lock, so runs can change the table while they read it.
  std::lock_guard<std::recursive_mutex> lock(volumeLock_);
  auto copy = std::make_unique<TVolumeChangeCollection>();
  copy->Assign(&volumeChanges_);
  return copy;
}

void TCustomCopyManager::NotifyVolumeChanges() {
  std::unique_ptr<TVolumeChangeCollection> table = VolumeChanges();
  TCopyManagerVolumeChangeNotification notification(*table);
  notification.Subject = this;
  Notify(notification);
}

void TCustomCopyManager::RecheckVolumes() {
  // The IDs are collected first because EvaluateItem erases entries while they would still be
  // indexed.
  std::vector<int> ids;
  {
    std::lock_guard<std::recursive_mutex> lock(volumeLock_);
    for (int i = 0; i < volumeChanges_.Count(); ++i) ids.push_back(volumeChanges_.Items(i)->ItemID);
  }
  for (int id : ids) EvaluateItem(id);
  NotifyVolumeChanges();
}

void TCustomCopyManager::CancelVolumeRequests(std::uint8_t Answer) {
  {
    std::lock_guard<std::recursive_mutex> tableLock(volumeLock_);
    std::lock_guard<std::recursive_mutex> listLock(threads_.Lock());
    while (volumeChanges_.Count() > 0) {
      // Each waiting run gets Answer, and the table ends empty, including entries whose run has
      // gone.
      if (TCopyBase* run = FindThread(volumeChanges_.Items(0)->ItemID)) run->VolumeAnswer = Answer;
      volumeChanges_.Delete(0);
    }
  }
  // Observers are told after both locks are released.
  NotifyVolumeChanges();
}

} // namespace tarnwall
