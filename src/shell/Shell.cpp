#include "shell/Shell.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/AsciiCase.h"
#include "config/FileRoutines.h"
#include "config/SettingPaths.h"
#include "platform/Autostart.h"
#include "platform/Clock.h"
#include "platform/DriveTable.h"
#include "platform/FileSystem.h"
#include "platform/Home.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "shell/cli/DisabledItems.h"
#include "views/ConfigurationEditor.h"
#include "views/SettingsText.h"

namespace tarnwall {

namespace {

constexpr const char* Module = "Shell";

// The program's folder with its separator ("the application's folder").
std::string ProgramFolder() { return platform::TarnwallHome() + "/"; }

int Weekday(TDateTime Value) { return static_cast<int>(static_cast<long long>(Value) % 7); }

// Where the items' destination mounts are kept: beside the items' stored
// form, which other readers of it must find unchanged.
std::string DestinationMountsKey(const TUsefull& Helper) { return "\\" + Helper.SoftwareKey() + "\\DestinationMounts"; }

struct TCloseKey {
  platform::TRegistry& Registry;
  ~TCloseKey() { Registry.CloseKey(); }
};

} // namespace

TCommon::TCommon() {
  Logger.SetDumpLimitMessage("Remaining log items truncated");
  Logger.SetAutoTruncLog(false);
}

// TMainFormObserver: the copy manager's reports, carried to the main thread.
class TShell::TObserverImpl : public TObserver {
public:
  explicit TObserverImpl(TShell& Shell) : shell_(Shell) {}

  void Update(TNotificationContext& Notification) override {
    if (auto* manager = dynamic_cast<TCopyManagerNotification*>(&Notification)) {
      // From the manager's timer: on the main thread already.
      if (manager->Kind == 0) {
        shell_.ItemsRunning = true;
        shell_.View.RefreshControls();
      } else if (manager->Kind == 1) {
        shell_.ItemsRunning = false;
      } else {
        shell_.View.RefreshControls();
      }
    } else if (auto* volume = dynamic_cast<TCopyManagerVolumeChangeNotification*>(&Notification)) {
      // From a copy thread: the sender waits while the main thread shows it.
      const TVolumeChangeCollection& table = volume->VolumeChangeCollection();
      platform::Synchronize([&] { shell_.View.ShowVolumePrompt(table); });
    } else if (auto* completed = dynamic_cast<TBackupCompletedNotification*>(&Notification)) {
      const int id = completed->ItemID;
      platform::Synchronize([&] { shell_.BackupCompleted(id); });
    }
  }

private:
  TShell& shell_;
};

TShell::TShell(TCommon& CommonModule, TShellView& ShellView) : Common(CommonModule), View(ShellView) {
  platform::TDispatcher* dispatcher = platform::TDispatcher::Current();
  Assert(dispatcher != nullptr && dispatcher->IsMainThread(), "The shell needs the main thread's dispatcher", Module);
  lastTick_ = platform::Now() - 1.0;
  CopyManager = std::make_unique<TCopyManager>(Common.Logger);
  observer_ = std::make_unique<TObserverImpl>(*this);
  CopyManager->Attach(observer_.get());
  timer_ = std::make_unique<platform::TTimer>(
      *dispatcher, 1000, [this] { HousekeepingTick(); }, true);
  Flags = {};
}

TShell::~TShell() {
  *alive_ = false;
  timer_.reset();
  CopyManager->Detach(observer_.get());
  observer_.reset();
  CopyManager.reset(); // stops what still runs
}

std::string TShell::LogFileHostPath() const { return HostPathOfSetting(Configuration.Logfile); }

void TShell::Startup(const std::vector<std::string>& Arguments) {
  bool firstRun = false;
  try {
    ReadConfiguration(Common.Helper, &Configuration);
    // Paths stored as host paths by earlier versions are read as the
    // configuration window stores them; the next save writes them so.
    StoreConfigurationPaths(Configuration);
    ConfigurationRead = true;
    // IsMinimized decides whether a window shows at start: the view's part.
    Common.Logger.SetMaxLogSize(Configuration.MaxLogfileSize);
    if (!Configuration.Logfile.empty()) {
      try {
        Common.Logger.LoadFromFile(LogFileHostPath());
      } catch (const std::exception& e) {
        // The application's standard exception box; start-up goes on.
        platform::ShowMessageBox(e.what(), "Tarnwall", platform::mbOK, platform::miError);
      }
    }
  } catch (const std::exception&) {
    firstRun = true;
  }
  if (firstRun) FirstRunDefaults();
  SetConfiguredTempFolders(Configuration.ZipTempDir, Configuration.FTPTempDir);

  try {
    ReadItemList();
  } catch (const std::exception&) {
    // What was loaded stays; nothing stored yet on a first run.
  }
  // Not skipped when the items could not be read: "-check" on a fresh
  // folder must still end.
  try {
    ApplyCommandLine(Arguments, ItemList, Flags);
    if (Flags.ForceAll)
      for (int i = 0; i < ItemList.Count(); ++i) ItemList.GetCollectionItem(i)->Options().Forced = true;
    for (int i = 0; i < ItemList.Count(); ++i) {
      TMirrorItem* item = ItemList.GetCollectionItem(i);
      item->ExcludeFromNameCheck = false;
      item->EditDialog = nullptr;
    }
    View.FillListView(ItemList);
  } catch (const std::exception&) {
    // What was loaded stays.
  }
  try {
    ReadFormatItems();
  } catch (const std::exception& e) {
    Common.Logger.InsertTypedEntry(nullptr, std::string(e.what()) + ", reading the FTP listing formats",
                                   TLogMessageType::lmtWarning);
  }
  SyncAutostart();

  CopyManager->ItemList = &ItemList;
  CopyManager->Configuration = &Configuration;
  CopyManager->OnStatus = [this](void*, const std::string& Text) { View.ShowStatus(Text); };
  CopyManager->OnLogMaintenance = [this] { LogMaintenance(); };
  CopyManager->OnTick = [this] { CheckModeTick(); };
  CopyManager->Start();
  if (Flags.CheckMode) CopyManager->CheckNow();
  View.RefreshControls();
}

// The session's autostart entry follows the settings' Run entry.
void TShell::SyncAutostart() {
  try {
    const bool run = Common.Helper.RunEntryExists();
    platform::SyncAutostartEntry(run ? std::optional<std::string>(platform::ExecutablePath()) : std::nullopt,
                                 platform::TarnwallHome());
  } catch (const std::exception& e) {
    Common.Logger.InsertTypedEntry(nullptr, std::string(e.what()) + ", writing the autostart entry",
                                   TLogMessageType::lmtWarning);
  }
}

void TShell::FirstRunDefaults() {
  try {
    Configuration.ZipFileUtility = DefaultZipViewer(Common.Helper);
    Configuration.ZipTempDir = GetTempDirectory();
    Configuration.FTPTempDir = Configuration.ZipTempDir;
    Configuration.Logfile = ProgramFolder() + "QZ-Log.Log";
    Common.Logger.SetMaxLogSize(Configuration.MaxLogfileSize);
    Configuration.RegistryDataFile = ProgramFolder() + "QZRegistry.QZS";
    // Stored as the configuration window stores them: in drive form.
    StoreConfigurationPaths(Configuration);
  } catch (const std::exception&) {
    // Defaults are best effort.
  }
  // A valid class from the start: the repair line would read as a problem on
  // a first start.
  Configuration.ThreadPriority = platform::NORMAL_PRIORITY_CLASS;
  // The view that shows the columns (the stored default stays as it was).
  Configuration.ListViewStyle = vsReport;
  // The hive follows the configuration also on a first run.
  Common.Helper.SetRootKey(Configuration.SepConfigPerUser ? platform::HKEY_CURRENT_USER : platform::HKEY_LOCAL_MACHINE);
  // The Run entry follows the setting from the first start on (Startup syncs
  // the session's autostart entry with it), not only after the configuration
  // window's OK.
  try {
    Common.Helper.WriteRunEntry(Configuration.StartWithWindows);
  } catch (const std::exception& e) {
    Common.Logger.InsertTypedEntry(nullptr, std::string(e.what()) + ", writing the Run entry",
                                   TLogMessageType::lmtWarning);
  }
  ConfigurationRead = true;
}

void TShell::ReadItemList() {
  ItemList.ReadFromStore(Common.Helper, Configuration.Encrypted);
  // Items written by hand or by earlier versions: paths as the item editor
  // stores them. An item the editor would refuse stays (it is the user's),
  // and says why.
  for (const std::string& reason : NormalizeStoredItems(ItemList)) {
    Common.Logger.InsertTypedEntry(nullptr, reason, TLogMessageType::lmtWarning);
    std::fprintf(stderr, "tarnwall: %s\n", reason.c_str());
  }
  try {
    ReadDestinationMounts();
  } catch (const std::exception& e) {
    Common.Logger.InsertTypedEntry(nullptr, std::string(e.what()) + ", reading the destinations' mounts",
                                   TLogMessageType::lmtWarning);
  }
  try {
    ReadDisabledItems(Common.Helper, ItemList);
  } catch (const std::exception& e) {
    Common.Logger.InsertTypedEntry(nullptr, std::string(e.what()) + ", reading the disabled items",
                                   TLogMessageType::lmtWarning);
  }
}

// One value per item name: the mount point, a line feed, the destination.
void TShell::ReadDestinationMounts() {
  platform::TRegistry registry(Common.Helper.RootKey());
  TCloseKey closer{registry};
  if (!registry.OpenKeyReadOnly(DestinationMountsKey(Common.Helper))) return;
  for (int i = 0; i < ItemList.Count(); ++i) {
    TMirrorItem* item = ItemList.GetCollectionItem(i);
    if (!registry.ValueExists(item->Name)) continue;
    const std::string value = registry.ReadString(item->Name);
    const auto cut = value.find('\n');
    if (cut == std::string::npos) continue;
    item->DestinationMount = value.substr(0, cut);
    item->DestinationMountPath = value.substr(cut + 1);
  }
}

void TShell::WriteDestinationMounts() {
  platform::TRegistry registry(Common.Helper.RootKey());
  TCloseKey closer{registry};
  const std::string key = DestinationMountsKey(Common.Helper);
  // Items renamed or deleted since leave no value behind.
  registry.DeleteKey(key);
  bool any = false;
  for (int i = 0; i < ItemList.Count() && !any; ++i) any = !ItemList.GetCollectionItem(i)->DestinationMount.empty();
  if (!any) return;
  if (!registry.OpenKey(key, true)) throw ERegistryException("Unable to open key: " + key);
  for (int i = 0; i < ItemList.Count(); ++i) {
    const TMirrorItem* item = ItemList.GetCollectionItem(i);
    if (!item->DestinationMount.empty())
      registry.WriteString(item->Name, item->DestinationMount + "\n" + item->DestinationMountPath);
  }
}

void TShell::SaveItems(bool WithBackupFile) {
  SaveStep("the items", [this, WithBackupFile] {
    ItemList.WriteToStore(Common.Helper, Configuration.Encrypted,
                          WithBackupFile ? Configuration.RegistryDataFile : std::string());
  });
  SaveStep("the destinations' mounts", [this] { WriteDestinationMounts(); });
  SaveStep("the disabled items", [this] { WriteDisabledItems(Common.Helper, ItemList); });
}

void TShell::SaveActivityLog() {
  SaveStep("the activity log", [this] {
    if (!Configuration.Logfile.empty()) Common.Logger.SaveToFile(LogFileHostPath());
  });
}

void TShell::ReadFormatItems() {
  std::lock_guard lock(GlobalFormatItemsLock());
  if (Common.Helper.ValueExists("FormatItems"))
    Common.Helper.ReadCollection("FormatItems", &FormatItems, Configuration.Encrypted);
  else
    FormatItems.Clear();
  // A first run, or a store whose formats were all deleted, starts with the
  // ready formats so that new FTP items have one to pick.
  AddReadyFormats(FormatItems);
}

void TShell::Activate() {
  if (ListViewColumnsRead) return;
  View.ReadListViewColumns(Common.Helper, Configuration.Encrypted);
  ListViewColumnsRead = true;
  ApplyConfiguration();
}

void TShell::ApplyConfiguration() {
  if (!ConfigurationRead) return;
  if (Configuration.ThreadPriority != platform::NORMAL_PRIORITY_CLASS &&
      Configuration.ThreadPriority != platform::IDLE_PRIORITY_CLASS) {
    Configuration.ThreadPriority = platform::NORMAL_PRIORITY_CLASS;
    Common.Logger.AppendTypedEntry(nullptr, "Thread priority was invalid and has been reset to NORMAL_PRIORITY_CLASS",
                                   TLogMessageType::lmtInformation);
  }
  if (!platform::SetPriorityClass(Configuration.ThreadPriority))
    Common.Logger.AppendTypedEntry(nullptr, "Unable to change process priority of QZ (in ApplyConfiguration)",
                                   TLogMessageType::lmtWarning);
  const int threadPriority = Configuration.ThreadPriority == platform::IDLE_PRIORITY_CLASS
                                 ? platform::THREAD_PRIORITY_NORMAL
                                 : platform::THREAD_PRIORITY_HIGHEST;
  // A priority the user may not take is tried once and said once, as what
  // it is: the program runs as it is, nothing is wrong.
  if (!threadPriorityRefused_) {
    bool needsPrivilege = false;
    if (!platform::SetThreadPriority(threadPriority, &needsPrivilege)) {
      if (needsPrivilege) {
        threadPriorityRefused_ = true;
        // Said once: not again while the log still says it.
        static const char* const said = "The program's window runs at normal priority: a higher one needs "
                                        "privileges this user does not have";
        bool known = false;
        {
          std::lock_guard lock(LogLock());
          const TLogItem& root = *Common.Logger.Root();
          for (int i = 0; i < root.Count() && !known; ++i) known = root.GetChild(i)->Text() == said;
        }
        if (!known) Common.Logger.AppendTypedEntry(nullptr, said, TLogMessageType::lmtInformation);
      } else {
        Common.Logger.AppendTypedEntry(nullptr, "Unable to change thread priority of QZ (in ApplyConfiguration)",
                                       TLogMessageType::lmtWarning);
      }
    }
  }
  Common.Logger.SetMaxLogSize(Configuration.MaxLogfileSize);
  SetConfiguredTempFolders(Configuration.ZipTempDir, Configuration.FTPTempDir);
  View.ConfigurationApplied(Configuration);
}

int TShell::TrayIconIndex() const {
  int index = 1;
  if (Configuration.UnreadWarningExists) index = 2;
  if (Configuration.UnreadErrorExists) index = 3;
  if (ItemsRunning) index += 3;
  return index;
}

void TShell::UnreadShown() {
  Configuration.UnreadErrorExists = false;
  Configuration.UnreadWarningExists = false;
  lastTrayIconIndex_ = -1;
}

void TShell::HousekeepingTick() {
  const TDateTime now = platform::Now();
  const bool newDay = Weekday(lastTick_) != Weekday(now);
  for (int i = 0; i < ItemList.Count(); ++i) {
    try {
      TMirrorItem* item = ItemList.GetCollectionItem(i);
      if (item->EditDialog == nullptr && (item->Modified || newDay)) {
        View.RefreshRow(*item);
        item->Modified = false;
      }
    } catch (const std::exception& e) {
      Common.Logger.InsertTypedEntry(nullptr, std::string(e.what()) + ", in CacheFlushTimer",
                                     TLogMessageType::lmtWarning);
    }
  }
  lastTick_ = now;
  const int index = TrayIconIndex();
  if (index != lastTrayIconIndex_) {
    View.SetTrayIcon(index);
    lastTrayIconIndex_ = index;
  }
  View.Ticked();
}

// A check starts every due item it can on each tick, in list order, up to
// MaxConcurrentThreads; the rest wait for a later tick. So a tick that
// leaves nothing running found nothing left to run: the check is over. (A
// run started by the tick is still listed: its report needs this thread.)
void TShell::CheckModeTick() {
  if (Flags.CheckMode && !stopping_ && CopyManager->Threads().Count() == 0) View.RequestClose();
}

// A run of a check reported: once it has left the list, the next tick at
// once, which starts the items waiting for a free place or ends the check.
void TShell::AfterCheckRun(int ItemID) {
  if (stopping_) return;
  TCopyBase* reported = nullptr;
  for (TCopyBase* run : CopyManager->Threads().Runs())
    if (run->Item() != nullptr && run->Item()->ID() == ItemID) reported = run;
  // Its report is done; what is left of the run is quick. Other work of
  // this thread waits meanwhile, so the wait is short and is tried again.
  if (reported != nullptr && !CopyManager->Threads().WaitFor(reported, 50)) {
    PostAfterCheckRun(ItemID);
    return;
  }
  CopyManager->CheckNow();
}

void TShell::PostAfterCheckRun(int ItemID) {
  std::weak_ptr<bool> alive = alive_;
  platform::Post([this, alive, ItemID] {
    if (auto a = alive.lock(); a && *a) AfterCheckRun(ItemID);
  });
}

void TShell::BackupCompleted(int ItemID) {
  TMirrorItem* item = ItemList.GetItemByID(ItemID);
  ++runsCompleted_;
  if (item->LastExecutionState == stWarning) {
    Configuration.UnreadWarningExists = true;
    worstRun_ = std::max(worstRun_, 1);
  } else if (item->LastExecutionState == stError) {
    Configuration.UnreadErrorExists = true;
    worstRun_ = 2;
  }
  View.RunCompleted(*item);
  // A crash or power loss later must not cost the run's record: the items'
  // run state and the log are saved now, as at exit.
  SaveItems(false);
  SaveActivityLog();
  // The run waits for this call to return before it can end.
  if (Flags.CheckMode) PostAfterCheckRun(ItemID);
}

void TShell::Wake(const std::vector<std::string>& Arguments) {
  TCommandLineFlags flags;
  ApplyCommandLine(Arguments, ItemList, flags);
  if (flags.ForceAll)
    for (int i = 0; i < ItemList.Count(); ++i) ItemList.GetCollectionItem(i)->Options().Forced = true;
  View.BringToFront();
  CopyManager->CheckNow();
}

void TShell::CommandChangedItems() {
  SaveItems(false);
  View.FillListView(ItemList);
  View.RefreshControls();
  CopyManager->CheckNow();
}

// Whether and when: when the manager announces it and nothing runs. The log
// is truncated to its size limit; memory the allocator no longer uses goes
// back to the system (the heap compaction of the configuration).
void TShell::LogMaintenance() {
  if (CopyManager->IsAnyThreadProcessing()) return;
  View.ShowStatus("Truncating log");
  Common.Logger.Truncate();
  if (Configuration.PerformHeapCompaction) platform::TrimHeap();
}

void TShell::SaveStep(const char* What, const std::function<void()>& Step) {
  // One failing step must not cost the others: each is tried, failures are
  // reported on standard error (nobody may be there to see a box).
  try {
    Step();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwall: unable to save %s: %s\n", What, e.what());
  }
}

bool TShell::CloseQuery(bool Ask) {
  timer_->SetEnabled(false);
  if (View.EditorsOpen()) {
    platform::ShowMessageBox("Please close the open item dialogs before attempting to shut down the application",
                             "Items are being edited", platform::mbOK, platform::miExclamation);
    timer_->SetEnabled(true);
    return false;
  }
  if (!ListViewColumnsRead) Activate();
  if (Ask && CopyManager->IsAnyThreadProcessing() &&
      platform::ShowMessageBox("Some copy threads are running, shutting down will terminate these threads (may cause "
                               "data loss / corruption) - Are you sure ?",
                               "Backup in progress", platform::mbYesNo, platform::miQuestion) == platform::mrNo) {
    timer_->SetEnabled(true);
    return false;
  }
  stopping_ = true;
  CopyManager->Stop();
  View.SaveWindowState(Configuration);
  SaveItems(true);
  SaveStep("the configuration", [this] { WriteConfiguration(Common.Helper, &Configuration); });
  SyncAutostart();
  SaveStep("the FTP listing formats", [this] {
    std::lock_guard lock(GlobalFormatItemsLock());
    Common.Helper.WriteCollection("FormatItems", &FormatItems, Configuration.Encrypted);
  });
  SaveStep("the list columns", [this] { View.WriteListViewColumns(Common.Helper, Configuration.Encrypted); });
  SaveActivityLog();
  return true;
}

void TShell::RestoreSettings(const std::string& FileName) {
  timer_->SetEnabled(false);
  stopping_ = true;
  CopyManager->Stop();
  const platform::TModalResult answer =
      platform::ShowMessageBox("This will overwrite your QZ settings with those from the file " + FileName +
                                   ", are you sure you want to continue ? (Please make sure that the " +
                                   "encryption setting is correct (i.e: Matches what is was when you saved the file) " +
                                   "before clicking on YES",
                               "Please confirm action", platform::mbYesNo, platform::miExclamation);
  if (answer != platform::mrNo) {
    try {
      Common.Helper.LoadSettingsFromFile(FileName, Configuration.Encrypted);
      for (int i = ItemList.Count() - 1; i >= 0; --i) ItemList.Delete(ItemList.GetCollectionItem(i));
      ReadItemList();
      ReadFormatItems();
      View.ReadListViewColumns(Common.Helper, Configuration.Encrypted);
      View.FillListView(ItemList);
      ReadConfiguration(Common.Helper, &Configuration);
      StoreConfigurationPaths(Configuration);
      ApplyConfiguration();
    } catch (const std::exception& e) {
      platform::ShowMessageBox(e.what(), "Tarnwall", platform::mbOK, platform::miError);
    }
  }
  stopping_ = false;
  CopyManager->Start();
  timer_->SetEnabled(true);
}

std::string DefaultZipViewer(TUsefull& Helper) {
  const platform::HKEY previous = Helper.RootKey();
  std::string result;
  try {
    const std::string cls = Helper.ReadDefaultValue(platform::HKEY_CLASSES_ROOT, ".zip");
    if (!cls.empty()) {
      std::string command = Helper.ReadDefaultValue(platform::HKEY_CLASSES_ROOT, cls + "\\shell\\open\\command");
      std::string lower = command;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t exe = lower.find(".exe");
      if (exe != std::string::npos) command = command.substr(0, exe + 4);
      if (!command.empty() && command.front() == '"') command.erase(0, 1);
      if (platform::Fs().FileExists(command)) result = command;
    }
  } catch (const std::exception&) {
    // No association in the registry: ask the desktop.
  }
  Helper.SetRootKey(previous);
  if (result.empty()) result = platform::DesktopDefaultApplication("application/zip");
  return result;
}

} // namespace tarnwall
