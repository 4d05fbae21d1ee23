/*
 * Runs one item's backup on its own thread and keeps the list of running copies. Resume starts a
 * thread that calls Run, which sets the priority, calls Execute and finally removes the run from
 * its TCopyThreadList. Execute drives RunSteps: the before program, device creation, the volume
 * wait, source checks, connection and speed check, then scan, copy, keeping older backups and
 * handling deleted files. Once the destination has been touched, RunSteps always finishes it. The
 * scan uses TCopyScanner, which leaves out temporary copies, the settings database and every
 * item's destination. The base class answers the scanner's callbacks from one cached listing per
 * destination folder, while subclasses supply the phases themselves.
 */
#include "copy/CopyBase.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "config/FileRoutines.h"
#include "config/PathRoutines.h"
#include "devices/DestDeviceFactory.h"
#include "devices/ftp/FtpDestination.h"
#include "platform/Clock.h"
#include "platform/Dispatcher.h"
#include "platform/DosTime.h"
#include "platform/DriveTable.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Registry.h"

namespace tarnwall {

namespace {

constexpr const char* kModule = "ThCopyBase";
// The run pauses through its Pause hook before any device is made; a run whose hook is empty skips
// the pause.
constexpr int kConnectPauseMs = 1100;
// WaitForVolume rechecks the answer and termination at least this often, even when nothing
// notifies its condition.
constexpr int kVolumePollMs = 300;
// RunProgramAndWait: a minimised window.
constexpr int kShowMinimized = 2;

// Serialises the creation and set-up of scanners, as the copy threads always
// have; cheap, and it keeps scanner construction off concurrent paths.
std::mutex& ScannerLock() {
  static std::mutex lock;
  return lock;
}

// Guards the default pause slot: SetDefaultCopyPause may replace it on one thread while a new run
// copies it on another.
std::mutex& PauseLock() {
  static std::mutex lock;
  return lock;
}

TCopyPause& DefaultPauseSlot() {
  // Until SetDefaultCopyPause replaces it, a pause just blocks the calling thread for the given
  // number of milliseconds.
  static TCopyPause pause = [](int Milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
  };
  return pause;
}

// A path on a drive (X:...) or a share (\\server\share...).
bool IsLocalPath(const std::string& Path) {
  // The size check keeps a bare "\\" from counting as a share.
  return platform::StartsWithDrive(Path) || (Path.size() > 2 && Path[0] == '\\' && Path[1] == '\\');
}

std::string MessageOf(const std::exception& Error) {
  // The program's own exceptions report through Message(); any other standard exception gives
  // what().
  if (const auto* e = dynamic_cast<const Exception*>(&Error)) return e->Message();
  return Error.what();
}

// The Windows form of the program's own settings database, "" when it lies
// on no drive. Its files are never opened by a copy: closing any descriptor
// of them drops the POSIX locks SQLite holds in this process.
std::string RegistryDatabaseWindowsPath() {
  try {
    // A database path under no drive makes the conversion throw, and the resulting empty string
    // turns the database check in TCopyScanner off.
    return platform::ToWindowsPath(platform::RegistryDatabasePath());
  } catch (const std::exception&) {
    return std::string();
  }
}

// "-in-progress" or "-" and digits: what follows a backup's name in the
// names of its older generations and of the one being made.
bool IsGenerationSuffix(std::string_view Rest) {
  // An empty rest is the base name itself, the current generation. With base "Docs", the names
  // "Docs", "Docs-in-progress" and "Docs-12" match, while "Docs-", "Docs-x" and "Docs12" do not.
  if (Rest.empty() || Rest == "-in-progress") return true;
  return Rest.size() > 1 && Rest[0] == '-' &&
         std::all_of(Rest.begin() + 1, Rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Name is Base followed by a generation suffix.
bool IsGenerationOf(std::string_view Name, std::string_view Base) {
  // The comparison with the base is case-sensitive.
  return Name.size() >= Base.size() && Name.compare(0, Base.size(), Base) == 0 &&
         IsGenerationSuffix(Name.substr(Base.size()));
}

// The scanner of a run: the rule scanner that keeps away from leftover
// temporary copies, from the program's own settings database and from
// where the items write.
class TCopyScanner : public TRuleBasedDirectoryScanner {
public:
  // Called with the full path of each database file met; the walk then leaves that file out.
  std::function<void(const std::string&)> OnDatabaseSkipped;
  // Filled by Scan before the walk. Folder destinations are refused in AcceptDirectory, ZIP
  // archives in FileFound.
  std::vector<TItemDestination> Destinations;
  // A destination met in the walk (once for each).
  std::function<void(const TItemDestination&)> OnDestinationSkipped;

protected:
  bool AcceptDirectory(const std::string& Directory, const std::string& EntryName) override {
    for (std::size_t i = 0; i < Destinations.size(); ++i) {
      const TItemDestination& d = Destinations[i];
      // Only folder destinations of at least two characters are matched here.
      if (!d.ZipName.empty() || d.Folder.size() < 2) continue;
      // The folder's parent, then a name that is the folder's or one of its generations'.
      const std::string folder = RemoveTrailingSlash(d.Folder);
      // Example: Folder "D:\Backup\Docs\" gives folder "D:\Backup\Docs" and cut 9, so only entries
      // of the directory "D:\Backup\" are compared. "Docs", "Docs-3" or "Docs-in-progress" there
      // is refused.
      const auto cut = folder.find_last_of("\\/");
      if (cut == std::string::npos || Directory.size() != cut + 1 || folder.compare(0, cut + 1, Directory) != 0)
        continue;
      if (!IsGenerationOf(EntryName, std::string_view(folder).substr(cut + 1))) continue;
      Skipped(i);
      return false;
    }
    // Anything that is not a destination goes through the rules' own filter.
    return TRuleBasedDirectoryScanner::AcceptDirectory(Directory, EntryName);
  }

  bool FileFound(const std::string& Directory, const TDDSearch& Search) override {
    const std::string name = Search.GetName();
    // Returning true lets the walk go on while leaving this file out of the copy.
    if (IsCopyTempName(name)) {
      // Another run's copy in progress (its destination lies in this source).
      EntrySkipped(Directory, name, "a temporary file of a copy in progress");
      return true;
    }
    if (IsDatabaseFile(Directory + name)) {
      if (OnDatabaseSkipped) OnDatabaseSkipped(Directory + name);
      return true;
    }
    for (std::size_t i = 0; i < Destinations.size(); ++i) {
      const TItemDestination& d = Destinations[i];
      // For ZIP destinations only names ending in ".zip" are checked; the suffix test is
      // case-sensitive.
      if (d.ZipName.empty() || name.size() < 4 || name.compare(name.size() - 4, 4, ".zip") != 0) continue;
      const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
      // A match is either an archive of any generation in the destination folder, or the archive
      // being written in the item's work folder, such as "Docs-in-progress.zip" there. Both
      // directory comparisons are exact strings.
      const bool archive = Directory == d.Folder && IsGenerationOf(stem, d.ZipName);
      const bool work = !d.ZipTempFolder.empty() && Directory == d.ZipTempFolder && stem == d.ZipName + "-in-progress";
      if (!archive && !work) continue;
      Skipped(i);
      return true;
    }
    return TRuleBasedDirectoryScanner::FileFound(Directory, Search);
  }

private:
  void Skipped(std::size_t Index) {
    // Grown on first use, so that Destinations may be set after the scanner is made.
    if (logged_.size() < Destinations.size()) logged_.resize(Destinations.size(), false);
    // Each destination is reported at most once per scanner, however many of its entries the walk
    // meets.
    if (logged_[Index]) return;
    logged_[Index] = true;
    if (OnDestinationSkipped) OnDestinationSkipped(Destinations[Index]);
  }

  bool IsDatabaseFile(const std::string& Path) const {
    if (database_.empty() || Path.size() < database_.size() || Path.compare(0, database_.size(), database_) != 0)
      return false;
    const std::string rest = Path.substr(database_.size());
    // Matches the database file itself and the -wal, -shm and -journal files SQLite keeps beside
    // it under the same name.
    return rest.empty() || rest == "-wal" || rest == "-shm" || rest == "-journal";
  }

  // Looked up once per scanner, when the scanner is made.
  const std::string database_ = RegistryDatabaseWindowsPath();
  std::vector<bool> logged_;
};

} // namespace

TItemDestination ItemDestinationOf(const TMirrorItem& Item) {
  TItemDestination d;
  d.ItemName = Item.Name;
  d.Folder = Item.DestinationPath();
  // Ending the folder in a separator lets the scanner compare it whole with directory paths, which
  // end in one.
  if (!d.Folder.empty() && d.Folder.back() != '\\' && d.Folder.back() != '/') d.Folder += '\\';
  if (Item.Options().CopyType == moctZIP) {
    d.ZipName = Item.Name;
    // A separate work folder is recorded only when TempFolderVal is 1 and a folder is named; the
    // in-progress archive is then looked for there.
    if (Item.Options().TempFolderVal == 1 && !Item.Options().TempFolder.empty()) {
      d.ZipTempFolder = Item.Options().TempFolder;
      if (d.ZipTempFolder.back() != '\\' && d.ZipTempFolder.back() != '/') d.ZipTempFolder += '\\';
    }
  }
  return d;
}

std::vector<TItemDestination> ItemDestinations(const TMirrorItemList& List) {
  std::vector<TItemDestination> result;
  for (int i = 0; i < List.Count(); ++i) {
    const TMirrorItem* item = List.GetCollectionItem(i);
    // Remote items and items without a destination path give no entry.
    if (!item->IsRemoteItem() && !item->DestinationPath().empty()) result.push_back(ItemDestinationOf(*item));
  }
  return result;
}

void SetDefaultCopyPause(TCopyPause Pause) {
  std::lock_guard<std::mutex> g(PauseLock());
  // A run copies the pause when it is constructed, so a change here reaches only runs made
  // afterwards.
  DefaultPauseSlot() = std::move(Pause);
}

TCopyPause DefaultCopyPause() {
  std::lock_guard<std::mutex> g(PauseLock());
  return DefaultPauseSlot();
}

// ---------------------------------------------------------------- TCopyBase

TCopyBase::TCopyBase(TAppLogger& Log) : Pause(DefaultCopyPause()), logger_(Log) {
  // The run's log node is made under the logger's lock with empty text and held until the
  // destructor releases it.
  std::lock_guard<std::recursive_mutex> g(LogLock());
  runLogNode_ = logger_.InsertEntry(nullptr, "");
  logger_.Hold(runLogNode_);
}

TCopyBase::~TCopyBase() {
  // The thread is joined before the item's status is cleared, so the run cannot write the status
  // after the reset.
  if (thread_.joinable()) thread_.join();
  if (item_ != nullptr) {
    item_->SetStatusText("");
    item_->SetProgress({});
    item_->SetRunState(0);
  }
  logger_.Release(runLogNode_);
}

void TCopyBase::SetItem(TMirrorItem* Item) {
  item_ = Item;
  // The node shows the item as running until ReportCompletion writes the outcome.
  if (item_ != nullptr) runLogNode_->SetText(item_->Name + " running ...");
}

TCopyInfo& TCopyBase::Info() {
  // Created on first use through the virtual CreateInfo, so a subclass can supply its own info
  // type.
  if (!info_) info_ = CreateInfo();
  return *info_;
}

std::string TCopyBase::CurrentFileText() const {
  std::lock_guard<std::mutex> g(textMutex_);
  return currentFileText_;
}

void TCopyBase::Resume() {
  // Resume may be called once, after SetItem and after the run was added to a TCopyThreadList,
  // which sets threadList_.
  Assert(!started_, "A copy thread can be resumed only once", kModule);
  Assert(item_ != nullptr, "Copy thread started without an item", kModule);
  Assert(threadList_ != nullptr, "Assertion failure", kModule);
  // The info is made here, on the calling thread, before the run's thread exists, so its lazy
  // creation never happens on two threads at once.
  Info();
  started_ = true;
  thread_ = std::thread([this] { Run(); });
}

void TCopyBase::Terminate() {
  {
    std::lock_guard<std::mutex> g(waitMutex_);
    // Set under the mutex WaitForVolume waits on, so that wait cannot miss the change.
    terminated_ = true;
  }
  waitCondition_.notify_all();
}

void TCopyBase::Run() {
  // The item's priority relative to the process class, in the steps of the
  // Windows thread priorities (idle and time-critical are the far ends).
  // Without the privilege to raise a thread the kernel refuses the higher
  // ones; the run then goes on at the process's priority.
  static constexpr int kPriorityStep[] = {-15, -2, -1, 0, 1, 2, 15};
  // Priority indexes the step table directly; the normal priority leaves the thread as it is.
  if (Priority != tpNormal) platform::SetThreadPriority(kPriorityStep[Priority]);
  try {
    Execute();
  } catch (const std::exception& e) {
    // Execute catches everything a run raises; this is a last guard so that
    // the run always leaves its list.
    std::fprintf(stderr, "Copy thread: %s\n", e.what());
  }
  Assert(threadList_ != nullptr, "Assertion failure", kModule);
  // Remove moves this run into the list's done set, from which it is freed later; nothing of the
  // run may be touched after this call.
  threadList_->Remove(this);
}

// ---------------------------------------------------------------- the run

void TCopyBase::Execute() {
  // The outer try catches whatever RunSteps and the after program raise; the teardown below runs
  // either way.
  try {
    bool leftEarly = false;
    bool copyFailed = false;
    try {
      // False means the run was stopped or the older backups could not be kept; the after program
      // is then skipped.
      leftEarly = !RunSteps();
    } catch (const ECopyException& e) {
      LogError(e.Message());
      copyFailed = true;
    }
    // A backup cut short by a copy error skips the program after unless the
    // item asks for it anyway.
    if (!leftEarly && (!copyFailed || item_->Options().RunAfterIfBackupFails)) RunProgram(false);
  } catch (const std::exception& e) {
    const std::string message = MessageOf(e);
    LogError(message);
    // Any error other than a copy error marks the run stopped, so the report shows it as
    // terminated.
    Terminate();
    // An error raised inside the handler is logged and goes no further.
    if (OnCopyError) {
      try {
        OnCopyError(*this, message);
      } catch (const std::exception& inner) {
        LogError(MessageOf(inner));
      }
    }
  }

  // The devices are released first; the terminated flag is then recorded before ReportOnMainThread
  // reads it.
  destDevice_.reset();
  sourceDevice_.reset();
  Info().Terminated = Terminated();
  SetStatus("");
  item_->SetRunState(0);
  ReportOnMainThread();
  // The scanner stays alive until after the report and is freed only at the very end.
  Scanner.reset();
}

// Steps 1 to 15; false when the run was left early (stopped, or the older
// backups could not be kept).
bool TCopyBase::RunSteps() {
  TCopyInfo& info = Info();
  // Clearing the counters lets the same info serve a new run.
  info.Clear();
  // The schedule is the main thread's (it may warn through a message box).
  platform::Synchronize([&] {
    info.ExpectedStart = item_->NextExecution;
    item_->CalculateNextExecution();
  });
  info.Started = platform::Now();

  RunProgram(true);

  item_->SetRunState(1);
  SetStatus("Connecting ...");
  if (Pause) Pause(kConnectPauseMs);

  // May give no device; that case is reported only after the volume wait below.
  destDevice_ = CreateItemDestinationDevice(*item_, EmailAddress);
  if (destDevice_) {
    destDevice_->OnProgress = [this](TDestinationDevice&, int Value, bool& Abort) { ProgressHandler(Value, Abort); };
    destDevice_->SetOnMessage([this](TDestinationDevice&, const std::string& Msg) { MessageHandler(Msg); });
    destDevice_->RequireWriteAccess = RequireWriteAccess;
  }
  const TRuleCollection& rules = item_->Rules();
  // An item without rules uses a drive path here, which makes a local source device.
  const std::string firstSource = rules.Count() > 0 ? rules.Items(0)->SourceDirectory : "c:\\autoexec.bat";
  // A folder on a drive or share is local even when it is missing (the
  // check below says so): never an FTP site.
  if (IsLocalPath(firstSource))
    sourceDevice_ = std::make_unique<TLocalDestination>(firstSource, 0);
  else
    sourceDevice_ = CreateDestinationDevice(firstSource);
  // The source device gets the same write-access requirement as the destination.
  sourceDevice_->RequireWriteAccess = RequireWriteAccess;

  WaitForVolume();

  if (!destDevice_)
    throw EGeneralError("Unable to instantiate a destination device class for '" + item_->DestinationPath() + "'");
  // Before anything is made at the destination.
  CheckSources();
  // Connect runs only after CheckSources has passed, so a missing source disk leaves the
  // destination untouched.
  destDevice_->Connect();
  // Only local destinations report a mount; ReportCompletion saves it to the item.
  if (auto* local = dynamic_cast<TLocalDestination*>(destDevice_.get())) connectedMount_ = local->ConnectedMount;

  if (OnSpeedCheck) {
    SetStatus("Speed test ...");
    bool failed = false;
    OnSpeedCheck(*this, failed);
    if (failed)
      throw ECopyException("Copy did not execute, destination device \"" + item_->DestinationPath() +
                           "\" failed its speed check");
  }
  // A stop up to here returns without FinishBackup, since nothing was made at the destination.
  if (Terminated()) return false;

  // From here on the destination was touched: finish it on every way out.
  auto finish = [this] {
    // Runs on every way out from here: finishing the backup, the subclass's after step, flushing
    // writes, then releasing both devices.
    FinishBackup();
    AfterBackup();
    MakeDurable();
    sourceDevice_.reset();
    destDevice_.reset();
  };
  auto finishAfterError = [&] {
    try {
      finish();
    } catch (const std::exception& e) {
      LogError(MessageOf(e));
    }
  };
  bool completed = false;
  try {
    // Each Terminated check returns false, and finish then handles the backup as a stopped one.
    completed = [this] {
      SetStatus("Scanning");
      PrepareDestination();
      if (Terminated()) return false;
      runLogNode_->SetMsgType(TLogMessageType::lmtQuestion);
      Scan();
      if (Terminated()) return false;
      CopyPhase();
      if (Terminated()) return false;
      // A false answer from KeepLastBackups leaves the run early, without the deleted-files phase.
      if (!KeepLastBackups()) return false;
      if (Terminated()) return false;
      DeletedFilesPhase();
      return !Terminated();
    }();
  } catch (const ECopyException&) {
    // A copy error finishes the backup as it stands and is passed on; Execute logs it and may
    // still run the after program.
    finishAfterError();
    throw;
  } catch (...) {
    // Any other error terminates the run: the backup is finished as a
    // stopped one (its in-progress copy removed), not as a complete one.
    Terminate();
    finishAfterError();
    throw;
  }
  // On the normal path finish runs outside the try, so its errors reach Execute like any other
  // failure.
  finish();
  return completed;
}

void TCopyBase::RunProgram(bool Before) {
  SetStatus("Executing program ...");
  item_->SetRunState(Before ? 6 : 7);
  const TMirrorOptions& options = item_->Options();
  const std::string& program = Before ? options.BeforeProg : options.AfterProg;
  // The run state has already been set, even when no program is named.
  if (program.empty()) return;
  // In preview mode the program is only logged, never started.
  if (options.PreviewOnly) {
    LogUnder(PreviewNode(),
             "Would execute program \"" + program + (Before ? "\" before the backup" : "\" after backup"));
    return;
  }
  // Success returns at once. A failing after program always raises ECopyException. A failing
  // before program raises it only when RunBackupIfBeforeProgFails is off; otherwise the backup
  // goes on.
  if (RunProgramAndWait(program, Before ? options.BeforeParams : options.AfterParams, kShowMinimized)) return;
  if (!Before)
    throw ECopyException("Failed to execute program " + program + " after completion of item, backup terminated");
  if (!options.RunBackupIfBeforeProgFails)
    throw ECopyException("Failed to execute program " + program + ", backup terminated");
}

void TCopyBase::WaitForVolume() {
  // Nothing waits unless the item names a volume and a handler is set to ask for it.
  if (!item_->VolumeNameSpecified || item_->VolumeName.empty() || !OnVolumeRequest) return;
  // Set before the handler runs, so an answer given inside the handler is not overwritten.
  VolumeAnswer = vaPending;
  OnVolumeRequest(*this);
  {
    std::unique_lock<std::mutex> lock(waitMutex_);
    // Woken by Terminate, or by the poll interval for answers written without a notify.
    while (!Terminated() && VolumeAnswer.load() == vaPending)
      waitCondition_.wait_for(lock, std::chrono::milliseconds(kVolumePollMs));
  }
  // A stop while waiting wins over any answer.
  if (Terminated()) throw EGeneralError("Terminated while waiting for volume to be loaded");
  switch (VolumeAnswer.load()) {
  case vaNoVolume:
    throw EGeneralError("Ended because no volume was loaded in the destination device");
  case vaTimedOut:
    throw EGeneralError("Terminated due to timeout while waiting for correct volume to be loaded");
  case vaCancelled:
    throw EGeneralError("Terminated by user, while requesting that correct volume be loaded");
  default:
    break;
  }
}

void TCopyBase::Scan() {
  const TMirrorOptions& options = item_->Options();
  {
    // The scanner is built and set up under the lock shared by every run; the walk itself runs
    // outside it.
    std::lock_guard<std::mutex> g(ScannerLock());
    auto scanner = std::make_unique<TCopyScanner>();
    scanner->OnDatabaseSkipped = [this](const std::string& Path) {
      LogUnder(runLogNode_, "Skipped " + Path + ": the program's own settings database is not copied");
    };
    // A destination inside a source would back itself up, one level deeper
    // each run, and items would back up each other's backups.
    if (!item_->IsRemoteItem()) {
      // Remote items walk without destination checks.
      scanner->Destinations = Destinations;
      const TItemDestination own = ItemDestinationOf(*item_);
      const bool listed = std::any_of(Destinations.begin(), Destinations.end(), [&](const TItemDestination& D) {
        return D.Folder == own.Folder && D.ZipName == own.ZipName;
      });
      // The item's own folder destination is added when the list lacks it; an unlisted ZIP
      // destination of its own is not added.
      if (!listed && own.ZipName.empty()) scanner->Destinations.push_back(own);
    }
    scanner->OnDestinationSkipped = [this](const TItemDestination& D) {
      if (D.ZipName.empty() && D.ItemName == item_->Name)
        LogUnder(runLogNode_, "The destination " + D.Folder +
                                  " lies inside a source folder: it and its older backups are left out of the scan");
      else if (D.ZipName.empty())
        LogUnder(runLogNode_, "The destination " + D.Folder + " of the item " + D.ItemName +
                                  " lies inside a source folder: it and its older backups are left out of the scan");
      else
        LogUnder(runLogNode_, "The ZIP archives of the item " + D.ItemName + " in " + D.Folder +
                                  " lie inside a source folder: they are left out of the scan");
    };
    // From here on the scanner is reached through the Scanner member.
    Scanner = std::move(scanner);
    Scanner->OnCreateDestinationDevice = [this](TDirectoryScanner& Sender, TDestinationDevice& Device,
                                                const std::string& Path) { SourceDeviceCreated(Sender, Device, Path); };
    Scanner->Options.Masks = ScannerMaskAll;
    Scanner->ReadShareOnly = RequireWriteAccess;
    Scanner->OnFileSkipped = [this](TRuleBasedDirectoryScanner&, const std::string& Name) { FileSkipped(Name); };
    Scanner->SkipWhenOpen = options.OpenFileCheckType == ofctSkip;
    // CheckOpenFiles is set only when open files are to be skipped.
    if (Scanner->SkipWhenOpen) Scanner->CheckOpenFiles = options.CheckToSeeIfFilesOpen;
    // A folder that cannot be listed is noted and the walk goes on, so that
    // one unreadable folder neither stops the backup of the rest nor, as a
    // gap in the listing, passes for files deleted from the source.
    Scanner->SkipUnreadable = true;
    Scanner->SkipSpecialEntries = true;
  }

  SetStatus("Perform Scan");
  // BeforeScan runs on the main thread and returns before the walk starts.
  platform::Synchronize([this] { BeforeScan(); });

  Scanner->SetRules(item_->Rules());
  Scanner->OnDirectory = [this](TDirectoryScanner& Sender, const std::string& Dir) { DirectoryScanned(Sender, Dir); };
  Scanner->OnFile = [this](TDirectoryScanner& Sender, const std::string& Dir, std::uint32_t Time, std::int64_t Size,
                           std::uint32_t Attr,
                           const std::string& Name) { FileScanned(Sender, Dir, Time, Size, Attr, Name); };
  Scanner->OnIsFileIdentical = [this](TRuleBasedDirectoryScanner& Sender, const TDDSearchRec& Rec,
                                      const std::string& Dest, bool& Exists,
                                      bool& Same) { IsFileIdentical(Sender, Rec, Dest, Exists, Same); };
  Scanner->OnCalcDestinationPath = [this](TRuleBasedDirectoryScanner& Sender, const TRule& Rule, const std::string& Dir,
                                          const std::string& FileName, std::string& Dest) {
    CalcDestinationPath(Sender, Rule, Dir, FileName, Dest);
  };
  // Emptied before each walk, since IsFileIdentical fills it during the walk.
  linkList_.Clear();
  Scanner->ReduceByFolder = ReducesByFolder();
  Scanner->OnFolderReduced = [this](TRuleBasedDirectoryScanner&, const std::string& Dir,
                                    const std::vector<std::string>& Names) { FolderReduced(Dir, Names); };
  SetStatus("Scan");
  Scanner->Scan();
  // Runs right after the walk, while its skipped entries and read errors are still at hand.
  CheckSourceComplete();
}

void TCopyBase::CheckSources() {
  const TRuleCollection& rules = item_->Rules();
  for (int i = 0; i < rules.Count(); ++i) {
    const std::string& folder = rules.Items(i)->SourceDirectory;
    // Only sources on a drive or share are checked; an FTP source is not.
    if (IsLocalPath(folder) && !platform::Fs().DirectoryExists(folder))
      throw EGeneralError("The source folder " + folder + " does not exist (is its disk connected?)");
  }
  // The check below applies only to local ZIP items.
  if (item_->IsRemoteItem() || item_->Options().CopyType != moctZIP) return;
  const std::string archives = ItemDestinationOf(*item_).Folder;
  for (int i = 0; i < rules.Count(); ++i) {
    const TRule& rule = *rules.Items(i);
    std::string folder = rule.SourceDirectory;
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    // Example: archives in "D:\Data\Zips\" under source "D:\Data\" are refused when the rule
    // includes subfolders; without subfolders, only archives in "D:\Data\" itself are refused. The
    // prefix test is case-sensitive.
    if (folder.empty() || archives.compare(0, folder.size(), folder) != 0) continue;
    if (archives.size() == folder.size() || rule.IncludeSubdirs)
      throw EGeneralError("The ZIP archives of " + item_->Name + " would lie in " + archives +
                          ", inside its source folder " + folder +
                          ": each run would store the earlier archives. Choose a destination outside the sources");
  }
}

// Deleting what the destination holds beyond the source is safe only when
// the scan saw the whole source.
void TCopyBase::CheckSourceComplete() {
  // Each skipped entry and each read error counts as a warning of the run.
  for (const std::string& skipped : Scanner->SkippedEntries) LogError(skipped);
  for (const std::string& error : Scanner->ReadErrors) LogError(error);
  // The first read error is named as the reason deletion is blocked, and the other checks are
  // skipped.
  if (!Scanner->ReadErrors.empty()) {
    deletionBlocked_ = "the source could not be read in full (" + Scanner->ReadErrors.front() + ")";
    return;
  }
  if (!destDevice_) return;
  for (int i = 0; i < Scanner->Rules().Count(); ++i) {
    std::string root = Scanner->Rules().Items(i)->SourceDirectory;
    if (!root.empty() && root.back() != '\\' && root.back() != '/') root += '\\';
    // A rule root that had entries in the walk cannot block deletion.
    const bool holdsEntries = Scanner->HoldsEntries(root);
    if (holdsEntries) continue;
    std::string dest;
    Scanner->LookupDirectory(root, dest);
    // "<no dir match>" is LookupDirectory's answer for a folder that has no destination.
    if (dest.empty() || dest == "<no dir match>" || !destDevice_->DirectoryExists(dest)) continue;
    auto search = destDevice_->CreateSearch(ddAllEntries);
    search->FindFirst(dest);
    // An empty destination folder has nothing to lose. Example: an empty source folder
    // "E:\Photos\" whose destination still holds files blocks deletion for the whole run.
    if (search->Eof()) continue;
    deletionBlocked_ =
        "the source folder " + root + " is empty or missing while its destination " + dest + " holds files";
    return;
  }
}

void TCopyBase::CopyPhase() {
  CreateDestinationDirectories();
  // FilesToCopyCount chooses between the folder-reduced list and the plain list.
  const std::size_t count = FilesToCopyCount();
  // Files to link make a copy phase too (a run where nothing changed).
  if (count == 0 && linkList_.Empty()) return;
  TCopyInfo& info = Info();
  // Each rule root counts as examined, on top of the directories counted during the walk.
  info.DirectoriesExamined += item_->Rules().Count();
  info.FilesExamined = static_cast<int>(count);
  const auto listFiles = [&](TLogItem* Node) {
    for (std::size_t i = 0; i < count; ++i)
      logger_.AppendTypedEntry(Node, FileToCopy(i).Source, TLogMessageType::lmtFile);
  };
  if (!item_->Options().PreviewOnly) {
    // The scanned files are listed under their own node only when DumpFileList is set and there is
    // at least one file.
    if (item_->DumpFileList && count > 0) {
      SetStatus("Dump file list to activity log");
      listFiles(logger_.AppendTypedEntry(
          runLogNode_, "Files scanned from source(s) (" + std::to_string(count) + " files)", TLogMessageType::lmtFile));
    }
    SetStatus("Performing backup");
    item_->SetRunState(3);
    // Only here is anything copied; CopyFiles is the subclass's copy step.
    CopyFiles();
  } else {
    SetStatus("Preview backup");
    item_->SetRunState(3);
    listFiles(logger_.AppendTypedEntry(PreviewNode(), "Files copied to destination", TLogMessageType::lmtFile));
    // In preview, every file to copy counts as copied.
    info.FilesCopied = static_cast<int>(count);
  }
}

void TCopyBase::DeletedFilesPhase() {
  // A preview run never lists or deletes.
  if (item_->Options().PreviewOnly) return;
  if (!item_->DumpDeletedFiles && !item_->DeleteDeletedFiles) return;
  SetStatus("Checking for deleted files");
  // The rule masks are prepared again before RemoveDeletedFiles matches against them.
  for (int i = 0; i < item_->Rules().Count(); ++i) item_->Rules().Items(i)->PrepareMasks();
  // RemoveDeletedFiles still runs so the files can be listed; DeletesFiles answers false while
  // deletionBlocked_ is set.
  if (item_->DeleteDeletedFiles && !deletionBlocked_.empty())
    LogError("Files no longer on source were not deleted, because " + deletionBlocked_);
  RemoveDeletedFiles();
  RemoveIfEmpty(deletedFilesNode_);
  RemoveIfEmpty(deletedDirsNode_);
}

void TCopyBase::ReportOnMainThread() {
  try {
    // Synchronize runs ReportCompletion on the main thread.
    platform::Synchronize([this] { ReportCompletion(); });
  } catch (const platform::EDispatcherShutdown&) {
    // The main loop has gone (the program is ending and waits for this
    // run): the report is written here instead.
    ReportCompletion();
  } catch (const std::exception& e) {
    LogError(MessageOf(e));
  }
}

// ---------------------------------------------------------------- phases with a base behaviour

void TCopyBase::FileScanned(TDirectoryScanner& Sender, const std::string&, std::uint32_t, std::int64_t, std::uint32_t,
                            const std::string&) {
  // Clearing Running tells the scanner to stop the walk.
  if (Terminated()) Sender.Running = false;
}

void TCopyBase::DirectoryScanned(TDirectoryScanner& Sender, const std::string&) {
  ++Info().DirectoriesExamined;
  if (Terminated()) Sender.Running = false;
}

// Answers from one listing per destination folder instead of three queries
// per file: the candidates arrive folder by folder.
void TCopyBase::IsFileIdentical(TRuleBasedDirectoryScanner&, const TDDSearchRec& SourceRec, const std::string& DestFile,
                                bool& DoesExist, bool& IsSame) {
  // Both answers start false, and a missing destination file leaves them so.
  Assert(destDevice_ != nullptr, "Destination device not initialized, unable to perform comparison", kModule);
  DoesExist = false;
  IsSame = false;
  // A new backup beside a complete one is judged against that one's file.
  const bool linking = Links() && DestFile.compare(0, linkNew_.size(), linkNew_) == 0;
  // Example: with new base "D:\B\Docs-in-progress\" and reference "D:\B\Docs\",
  // "D:\B\Docs-in-progress\a\x.txt" is judged as "D:\B\Docs\a\x.txt".
  const std::string judged = linking ? ReferenceFile(DestFile) : DestFile;
  const auto cut = judged.find_last_of("\\/");
  const std::string dir = cut == std::string::npos ? std::string() : judged.substr(0, cut + 1);
  // The listing is reused while files come from the same destination folder, and made again
  // whenever the folder changes.
  if (!listed_ || dir != listedDir_) ListDestination(dir);
  const auto it = listing_.find(judged.substr(dir.size()));
  if (it == listing_.end()) return;
  if (linking) {
    // If the reference has a folder under the file's name, there is nothing to link; the file is
    // then copied as new.
    if ((it->second.Attr & platform::faDirectory) != 0) return;
    IsSame = SourceRec.ExactTime && it->second.ExactTime
                 ? destDevice_->FilesMatchExact(SourceRec.LastWrite, it->second.LastWrite, SourceRec.Age,
                                                it->second.Age, SourceRec.Size, it->second.Size)
                 : destDevice_->DestFileMatches(judged, SourceRec.Age, it->second.Age, SourceRec.Size, it->second.Size);
    // Generations never share a file whose attributes differ; as root the
    // owner is the backup's too, where the destination keeps owners at all
    // (a server that lists none, SFTP or FTP, keeps none to differ).
    const TListedEntry& older = it->second;
    // Only the permission bits (07777) are compared. Owner and group count only when this process
    // may change owners and the older file's owner is known.
    if ((SourceRec.Mode & 07777) != (older.Mode & 07777) ||
        (platform::MayChangeOwners() && older.OwnerKnown &&
         (!SourceRec.OwnerKnown || SourceRec.Owner != older.Owner || SourceRec.Group != older.Group)))
      IsSame = false;
    // The new backup holds nothing yet: a changed file is a new one there.
    DoesExist = IsSame;
    // Unchanged files are collected for linking from the reference instead of being copied.
    if (IsSame) AddFileToLink(SourceRec, DestFile);
    return;
  }
  // A destination folder where the source has a file: the file counts as missing, and
  // ReplaceFolderInTheWay removes the folder before the copy.
  if ((it->second.Attr & platform::faDirectory) != 0) {
    foldersInTheWay_.insert(DestFile);
    return;
  }
  DoesExist = true;
  // The record's age is its Time as a DOS date-time; where both listings
  // gave exact times the device compares those, else the device may look the
  // destination file up for a closer answer than the listed age gives.
  IsSame = SourceRec.ExactTime && it->second.ExactTime
               ? destDevice_->FilesMatchExact(SourceRec.LastWrite, it->second.LastWrite, SourceRec.Age, it->second.Age,
                                              SourceRec.Size, it->second.Size)
               : destDevice_->DestFileMatches(DestFile, SourceRec.Age, it->second.Age, SourceRec.Size, it->second.Size);
  // The attributes of a file about to be replaced are kept for KnownDestinationAttr.
  if (!IsSame) replacedAttrs_[DestFile] = it->second.Attr;
}

void TCopyBase::LinkFrom(const std::string& NewBase, const std::string& ReferenceBase) {
  // Both bases must be set before Scan, so that IsFileIdentical can map new files onto the
  // reference.
  linkNew_ = NewBase;
  linkReference_ = ReferenceBase;
}

std::string TCopyBase::ReferenceFile(const std::string& Dest) const {
  // Dest must start with the new base; the rest of it is appended to the reference base.
  return linkReference_ + Dest.substr(linkNew_.size());
}

void TCopyBase::AddFileToLink(const TDDSearchRec& SourceRec, const std::string& DestFile) {
  // A folder record is added whenever the source directory changes; files arrive folder by folder.
  // Example: DestFile "D:\B\new\a\x.txt" with name "x.txt" gives the destination folder
  // "D:\B\new\a\".
  if (linkList_.FolderCount() == 0 || SourceRec.Directory != linkSourceDir_) {
    linkSourceDir_ = SourceRec.Directory;
    linkList_.AddFolder(SourceRec.Directory, DestFile.substr(0, DestFile.size() - SourceRec.Name.size()));
  }
  // The file is filed under the folder added last.
  linkList_.Add(static_cast<std::uint32_t>(linkList_.FolderCount() - 1), SourceRec.Name, SourceRec.Attr, SourceRec.Size,
                SourceRec.Mode);
}

void TCopyBase::CountDone(std::int64_t Size) {
  item_->UpdateProgress([Size](TMirrorItem::TRunProgress& P) {
    // Totals of zero mean no progress was begun, so nothing is counted.
    if (P.FilesTotal == 0) return;
    ++P.FilesDone;
    P.BytesDone += Size;
  });
}

void TCopyBase::ListDestination(const std::string& Dir) {
  listing_.clear();
  listedDir_ = Dir;
  // Set even when the listing fails, so a missing folder is not listed again for each of its
  // files.
  listed_ = true;
  const bool preview = item_->Options().PreviewOnly;
  auto search = destDevice_->CreateSearch(ddAllEntries);
  try {
    for (search->FindFirst(Dir); !search->Eof(); search->FindNext()) {
      const std::string name = search->GetName();
      // Leftover temporary copies are deleted while listing, except in preview.
      if (IsCopyTempName(name)) {
        // Left by a copy that was killed: never a destination file.
        if (!preview) RemoveCopyLeftover(Dir + name);
        continue;
      }
      TListedEntry& entry = listing_[name];
      entry = TListedEntry{search->GetTime(), search->GetSize(), search->GetAttr()};
      // GetLastWrite's answer tells whether the device gave an exact time.
      entry.ExactTime = search->GetLastWrite(entry.LastWrite);
      entry.Mode = search->GetMode();
      // OwnerKnown stays false when the listing gave no owner.
      entry.OwnerKnown = search->GetOwner(entry.Owner, entry.Group);
    }
  } catch (const EDestinationDeviceException&) {
    // A folder that is not there (yet) holds no copies.
  }
}

bool TCopyBase::WillListDeletedFiles() const {
  return !item_->Options().PreviewOnly && (item_->DumpDeletedFiles || item_->DeleteDeletedFiles);
}

void TCopyBase::FolderReduced(const std::string& Dir, const std::vector<std::string>& Names) {
  // Nothing is collected unless the run will list or delete files gone from the source.
  if (!WillListDeletedFiles() || !destDevice_) return;
  std::string dest;
  Scanner->LookupDirectory(Dir, dest);
  if (dest.empty() || dest == "<no dir match>") return;
  // A new backup made beside the reference holds nothing beyond the source.
  if (Links()) {
    // An empty entry is made for the folder: no subfolders, and nothing in it counts as an orphan.
    listedFolders_.try_emplace(dest);
    return;
  }
  // Reuses the cached listing when IsFileIdentical has already read this folder.
  if (!listed_ || dest != listedDir_) ListDestination(dest);
  // What the folder holds beyond the source's candidates is no longer on
  // the source; its folders are judged once the scan knows which it keeps.
  const std::unordered_set<std::string_view> names(Names.begin(), Names.end());
  TListedFolder& folder = listedFolders_[dest];
  for (const auto& [name, entry] : listing_) {
    if (!IsActionableEntryName(name)) continue;
    // Subfolders are only noted here; whether they are gone is judged once the scan knows which
    // folders it keeps.
    if ((entry.Attr & platform::faDirectory) != 0)
      folder.Subfolders.push_back(name);
    else if (!names.contains(name))
      orphanFiles_.push_back(dest + name);
  }
}

void TCopyBase::RemoveCopyLeftover(const std::string& Path) {
  // Noted as a write before the deletion is tried.
  NoteWrite();
  try {
    destDevice_->DeleteFile(Path);
  } catch (const Exception&) {
    // Still ours by its name: the next run tries again.
  }
}

bool TCopyBase::KnownDestinationAttr(const std::string& Dest, std::uint32_t& Attr) const {
  const auto it = replacedAttrs_.find(Dest);
  if (it == replacedAttrs_.end()) return false;
  Attr = it->second;
  return true;
}

void TCopyBase::SetCurrentFile(const std::string& Name) {
  {
    std::lock_guard<std::mutex> g(textMutex_);
    // The lock lets CurrentFileText read the name from another thread.
    currentFileText_ = Name;
  }
  if (item_ != nullptr)
    item_->UpdateProgress([&Name](TMirrorItem::TRunProgress& P) {
      // The item's current file changes only once totals have been set.
      if (P.FilesTotal > 0) P.CurrentFile = Name;
    });
  // The percentage starts over for each file.
  percent_ = 0;
}

void TCopyBase::CreateDestinationDirectories() {
  const bool preview = item_->Options().PreviewOnly;
  // With ReplicateEmpty every directory walked is made; otherwise only those that receive a file.
  std::vector<std::string> dirs =
      item_->ReplicateEmpty ? Scanner->DirectoryList.Keys() : Scanner->NeededDirectories.Keys();
  TLogItem* previewList = nullptr;
  if (preview)
    previewList = logger_.AppendTypedEntry(PreviewNode(), "Directories created on source", TLogMessageType::lmtFile);
  // One look at the drive table for the whole pass: it only maps paths.
  const platform::DriveTablePin pin;
  for (const std::string& dir : dirs) {
    std::string dest;
    Scanner->LookupDirectory(dir, dest);
    // A walked directory without a destination mapping is an assertion failure and ends the run.
    if (dest == "<no dir match>") throw EAssertionFailed("Unable to find match for " + dir, kModule);
    // Existing folders are left as they are, attributes included.
    if (destDevice_->DirectoryExists(dest)) continue;
    if (preview) {
      logger_.AppendEntry(previewList, dest);
      continue;
    }
    // Nothing is made below a folder that already failed in this pass.
    if (BelowUnusableFolder(dest)) continue;
    // One folder that cannot be made (a file in its place, a path too long
    // for the host) leaves out what lies below it, not the whole backup.
    try {
      NoteWrite();
      // A file standing in the folder's place is removed first, or refused when deletion is off.
      ReplaceFileInTheWay(dest);
      destDevice_->ForceDirectories(dest);
      // Attributes are copied only to folders made here.
      destDevice_->CopyFolderAttributes(dir, dest);
      DirectoryCreated(dest);
    } catch (const ECopyException&) {
      throw;
    } catch (const Exception& e) {
      LogError(e.Message() + ", nothing below " + dest + " was backed up");
      // Recorded so that BelowUnusableFolder skips everything below it.
      unusableFolders_.push_back(dest);
    }
  }
  // The preview list is dropped when no folder needed making.
  RemoveIfEmpty(previewList);
}

void TCopyBase::ReplaceFileInTheWay(const std::string& Dir) {
  const std::string path = RemoveTrailingSlash(Dir);
  // The trailing separator is removed so the path can be tested as a file.
  if (!destDevice_->FileExists(path)) return;
  // A file where a folder must go is no longer on the source (its name is
  // now a folder there).
  TLogItem* entry = LogDeletedFile(path);
  // Without deletion, the entry becomes a warning and the folder cannot be made.
  if (!DeletesFiles()) {
    if (entry != nullptr) entry->SetMsgType(TLogMessageType::lmtWarning);
    throw EDestinationDeviceException("The backup holds the file " + path +
                                      " where the source now has a folder, and files no longer on the source are "
                                      "not deleted");
  }
  // Attributes are cleared first so that a read-only file can be deleted.
  destDevice_->SetFileAttr(path, 0);
  destDevice_->DeleteFile(path);
  if (entry != nullptr) entry->SetText(entry->Text() + ", removed");
}

bool TCopyBase::ReplaceFolderInTheWay(const std::string& Dest) {
  // Only destinations that IsFileIdentical found as folders need replacing; any other gives true
  // at once.
  if (!foldersInTheWay_.contains(Dest)) return true;
  const std::string dir = Dest + destDevice_->Separator;
  TLogItem* entry = LogDeletedDirectory(dir);
  // False tells the caller not to copy this file.
  if (!DeletesFiles()) {
    if (entry != nullptr) entry->SetMsgType(TLogMessageType::lmtWarning);
    LogError("The backup holds the folder " + dir +
             " where the source now has a file, and files no longer on the source are not deleted");
    return false;
  }
  try {
    NoteWrite();
    // The whole folder tree is removed, so the file can take its name.
    destDevice_->DeleteTree(dir);
  } catch (const Exception& e) {
    if (entry != nullptr) entry->SetText(entry->Text() + ", error while removing directory [" + e.Message() + "]");
    LogError("Unable to replace the folder " + dir + " by a file: " + e.Message());
    return false;
  }
  if (entry != nullptr) entry->SetText(entry->Text() + ", removed");
  return true;
}

bool TCopyBase::BelowUnusableFolder(const std::string& Path) const {
  // A plain prefix test: every path that begins with an unusable folder counts as below it.
  return std::any_of(unusableFolders_.begin(), unusableFolders_.end(),
                     [&](const std::string& Dir) { return Path.compare(0, Dir.size(), Dir) == 0; });
}

void TCopyBase::BeforeScan() {}

void TCopyBase::ReportCompletion() {
  TCopyInfo& info = Info();
  info.Completed = platform::Now();
  const std::string& name = item_->Name;
  runLogNode_->SetText(name);
  info.WriteToLog(logger_, runLogNode_);
  if (copiedNode_ != nullptr)
    copiedNode_->SetText("Files copied to destination (" + std::to_string(info.FilesCopied) + ")");

  std::string text = name;
  TLogMessageType type = TLogMessageType::lmtTick;
  // Warnings or any skipped file make the outcome a warning; a stop overrides both with an error
  // and its own text. Example: "Docs, warnings exist, completed   (12 files)".
  if (info.Warnings >= 1 || (skippedNode_ != nullptr && skippedNode_->Count() > 0)) {
    text += ", warnings exist";
    type = TLogMessageType::lmtWarning;
  }
  if (info.Terminated) {
    type = TLogMessageType::lmtError;
    text = "Execution of " + name + " was terminated";
  } else {
    text += ", completed";
  }
  if (info.FilesCopied > 0) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "   (%d files)", info.FilesCopied);
    text += buffer;
  }
  if (item_->Options().PreviewOnly) {
    text += "    (preview mode)";
    TLogItem* preview = PreviewNode();
    // An empty preview node gets a text saying that nothing was generated.
    if (preview->Count() == 0) preview->SetText("No preview information was generated");
  }
  runLogNode_->SetText(text);
  runLogNode_->SetMsgType(type);
  RemoveIfEmpty(skippedNode_);
  RemoveIfEmpty(errorsNode_);

  // Only a run that was not stopped sets LastExecuted and, outside preview, the mount found by the
  // connect.
  if (!info.Terminated) {
    item_->LastExecuted = platform::Now();
    // The next runs must find the destination on this file system.
    if (!connectedMount_.empty() && !item_->Options().PreviewOnly) {
      item_->DestinationMount = connectedMount_;
      item_->DestinationMountPath = item_->DestinationPath();
    }
  }
  // Preview lasts one run: it is switched off after every report.
  item_->Options().PreviewOnly = false;
  // The log type chooses the item's last state; lmtTick, the remaining case, gives stCompleted.
  switch (type) {
  case TLogMessageType::lmtWarning:
    item_->LastExecutionState = stWarning;
    break;
  case TLogMessageType::lmtError:
    item_->LastExecutionState = stError;
    break;
  default:
    item_->LastExecutionState = stCompleted;
    break;
  }
  // The handler runs on the thread that calls ReportCompletion: the main thread, unless the
  // dispatcher is shutting down.
  if (OnCopyCompleted) OnCopyCompleted(*this, *item_);
}

void TCopyBase::CopySingleFile(const std::string& Source, const std::string& Dest) {
  if (item_->DumpActualFiles) LogCopied(Source + " -> " + Dest);
  ++Info().FilesCopied;
  std::uint32_t attr = 0;
  std::int64_t size = 0;
  (void)ScannedFacts(Source, attr, size);
  // Size comes from the walk's record; an unknown file counts with size 0.
  CountDone(size);
  item_->Modified = true;
}

void TCopyBase::BeginProgress() {
  TMirrorItem::TRunProgress progress;
  // Files to link count toward the totals just as files to copy do.
  for (std::size_t i = 0, count = FilesToCopyCount(); i < count; ++i) {
    ++progress.FilesTotal;
    progress.BytesTotal += FileToCopy(i).Size;
  }
  for (std::size_t i = 0; i < linkList_.Count(); ++i) {
    ++progress.FilesTotal;
    progress.BytesTotal += linkList_.Size(i);
  }
  item_->SetProgress(progress);
}

std::size_t TCopyBase::FilesToCopyCount() const {
  Assert(Scanner != nullptr, "Unable to retrieve file list - list has not been initialized", kModule);
  return Scanner->ReducedByFolder() ? Scanner->CopyList.Count() : Scanner->FilesToCopy.size();
}

TCopyBase::TFileToCopy TCopyBase::FileToCopy(std::size_t Index) const {
  TFileToCopy file;
  if (Scanner->ReducedByFolder()) {
    const TCopyList& list = Scanner->CopyList;
    file.Source = list.Source(Index);
    file.Dest = list.Dest(Index);
    // A file without a destination mapping gets this marker as its destination.
    if (file.Dest.empty()) file.Dest = "<no file match>";
    file.Attr = list.Attr(Index);
    file.Size = list.Size(Index);
    file.Known = true;
    return file;
  }
  file.Source = Scanner->FilesToCopy[Index];
  Scanner->LookupFile(file.Source, file.Dest);
  // Attributes and size are known only when the walk kept a candidate for this source.
  if (const auto it = Scanner->Candidates.find(file.Source); it != Scanner->Candidates.end()) {
    file.Attr = it->second.Attr;
    file.Size = it->second.Size;
    file.Known = true;
  }
  return file;
}

void TCopyBase::SetFileBeingCopied(const TFileToCopy& File) { beingCopied_ = File; }

bool TCopyBase::ScannedFacts(const std::string& Source, std::uint32_t& Attr, std::int64_t& Size) const {
  // The file set by SetFileBeingCopied is answered without a lookup.
  if (beingCopied_.Known && beingCopied_.Source == Source) {
    Attr = beingCopied_.Attr;
    Size = beingCopied_.Size;
    return true;
  }
  if (Scanner == nullptr) return false;
  const auto it = Scanner->Candidates.find(Source);
  if (it == Scanner->Candidates.end()) return false;
  Attr = it->second.Attr;
  Size = it->second.Size;
  return true;
}

std::unique_ptr<TCopyInfo> TCopyBase::CreateInfo() { return std::make_unique<TCopyInfo>(); }

void TCopyBase::SourceDeviceCreated(TDirectoryScanner&, TDestinationDevice& Device, const std::string&) {
  // Source devices made during the walk get the same write-access requirement.
  Device.RequireWriteAccess = RequireWriteAccess;
  // A source folder that is not on this machine is an FTP site of the item's server.
  if (auto* ftp = dynamic_cast<TFTPDestination*>(&Device)) ApplyItemFtpSettings(*ftp, *item_, EmailAddress);
}

void TCopyBase::DirectoryCreated(const std::string&) {}

// ---------------------------------------------------------------- services

void TCopyBase::SetStatus(const std::string& Text) { item_->SetStatusText(Text); }

void TCopyBase::LogError(const std::string& Message) {
  // The warning is counted even when there is no run node.
  if (runLogNode_ != nullptr) logger_.AppendEntry(ErrorsNode(), Message);
  ++Info().Warnings;
}

TLogItem* TCopyBase::LogUnder(TLogItem* Parent, const std::string& Text) {
  if (runLogNode_ == nullptr) return nullptr;
  return logger_.AppendTypedEntry(Parent, Text, TLogMessageType::lmtInformation);
}

TLogItem* TCopyBase::LogCopied(const std::string& Text) {
  return logger_.AppendTypedEntry(CopiedNode(), Text, TLogMessageType::lmtFile);
}

TLogItem* TCopyBase::LogDeletedFile(const std::string& Text) {
  // Deleted entries are logged only when DumpDeletedFiles is on; otherwise callers get null and
  // must check for it.
  if (runLogNode_ == nullptr || !item_->DumpDeletedFiles) return nullptr;
  return logger_.AppendEntry(DeletedFilesNode(), Text);
}

TLogItem* TCopyBase::LogDeletedDirectory(const std::string& Text) {
  if (runLogNode_ == nullptr || !item_->DumpDeletedFiles) return nullptr;
  return logger_.AppendEntry(DeletedDirsNode(), Text);
}

void TCopyBase::FileSkipped(const std::string& FileName) {
  TLogItem* node = SkippedNode();
  // The heading says "open" only while every file it lists was.
  static const std::string open = "(open by another program)";
  // Example: "x.doc (open by another program)" keeps the heading, as does a name containing
  // "(timed out"; any other name changes the heading for good.
  const bool wasOpen =
      FileName.size() >= open.size() && FileName.compare(FileName.size() - open.size(), open.size(), open) == 0;
  if (!wasOpen && FileName.find("(timed out") == std::string::npos)
    node->SetText("The following files were skipped because they were open or could not be read");
  logger_.AppendEntry(node, FileName);
}

std::vector<std::string>& TCopyBase::FileList() {
  Assert(Scanner != nullptr, "Unable to retrieve file list - list has not been initialized", kModule);
  return Scanner->FilesToCopy;
}

void TCopyBase::ListDelete(const std::vector<std::string>* Files, const std::vector<std::string>* Dirs) {
  Assert(Files != nullptr, "Invalid parameters to ListDelete() - ao_file_list is nil", kModule);
  if (item_->DumpDeletedFiles) {
    TLogItem* files = DeletedFilesNode();
    // The counts are appended to the headings; the directory heading gets no space before its
    // count.
    files->SetText(files->Text() + " (" + std::to_string(Files->size()) + ")");
    TLogItem* dirs = DeletedDirsNode();
    dirs->SetText(dirs->Text() + "(" + std::to_string(Dirs ? Dirs->size() : 0) + ")");
  }
  if (!item_->DeleteDeletedFiles && !item_->DumpDeletedFiles) return;
  // Each file, then each directory, is handed to the subclass's delete step.
  for (const std::string& file : *Files) DeleteListedFile(file);
  if (Dirs == nullptr) return;
  // Directories go in reverse list order, so a folder listed after its parent is handled before
  // it.
  for (auto it = Dirs->rbegin(); it != Dirs->rend(); ++it) DeleteListedDirectory(*it);
}

// True only when the item deletes files and no check has blocked deletion in this run.
bool TCopyBase::DeletesFiles() const { return item_->DeleteDeletedFiles && deletionBlocked_.empty(); }

void TCopyBase::MakeDurable() {
  // Nothing is flushed without a destination, in preview, or when the device tracks writes and
  // none was made.
  if (!destDevice_ || item_->Options().PreviewOnly || (TracksWrites() && !wrote_)) return;
  destDevice_->FlushWrites();
}

TLogItem* TCopyBase::ChildNode(TLogItem*& Node, const char* Text, TLogMessageType Type) {
  // Each heading node is made on first use under the run node and cached in its field.
  if (Node == nullptr) Node = logger_.AppendTypedEntry(runLogNode_, Text, Type);
  return Node;
}

TLogItem* TCopyBase::PreviewNode() {
  return ChildNode(previewNode_, "Preview information", TLogMessageType::lmtInformation);
}
TLogItem* TCopyBase::SkippedNode() {
  return ChildNode(skippedNode_, "The following files were skipped because they were open",
                   TLogMessageType::lmtWarning);
}
TLogItem* TCopyBase::DeletedFilesNode() {
  return ChildNode(deletedFilesNode_, "Files no longer on source", TLogMessageType::lmtFile);
}
TLogItem* TCopyBase::DeletedDirsNode() {
  return ChildNode(deletedDirsNode_, "Directories no longer on source", TLogMessageType::lmtFile);
}
TLogItem* TCopyBase::ErrorsNode() { return ChildNode(errorsNode_, "Errors", TLogMessageType::lmtWarning); }
TLogItem* TCopyBase::CopiedNode() {
  return ChildNode(copiedNode_, "Files copied to destination", TLogMessageType::lmtFile);
}
TLogItem* TCopyBase::DeviceActivityNode() {
  return ChildNode(deviceActivityNode_, "Destination device activity", TLogMessageType::lmtInformation);
}

void TCopyBase::RemoveIfEmpty(TLogItem*& Node) {
  // Only a node without children is freed, and its field is then cleared.
  if (Node == nullptr || Node->Count() > 0) return;
  logger_.FreeEntry(Node);
  Node = nullptr;
}

void TCopyBase::ProgressHandler(int Value, bool& Abort) {
  // Setting Abort tells the device to stop the transfer once the run is stopped.
  Abort = Terminated();
  percent_ = Value;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "(%d%%) ", Value);
  // Example: 42 and "x.txt" show "(42%) x.txt".
  SetStatus(buffer + CurrentFileText());
}

void TCopyBase::MessageHandler(const std::string& Msg) {
  // An object-storage device says only what a run must show (leftovers it
  // cleared, keys it left alone), never a request by request account.
  if (item_->FTPOptions().DumpFTPActivity || item_->IsS3Item) logger_.AppendEntry(DeviceActivityNode(), Msg);
}

// ---------------------------------------------------------------- TCopyThreadList

struct TCopyThreadList::TState {
  // One lock guards both sets and the condition wait; it is recursive, so a holder may call back
  // into the list.
  mutable std::recursive_mutex Lock;
  // Notified by Remove when a run leaves Running.
  std::condition_variable_any Changed;
  // The list owns each TCopyBase until Remove moves it to Done, where finished runs wait to be
  // freed.
  std::vector<std::unique_ptr<TCopyBase>> Running;
  std::vector<std::unique_ptr<TCopyBase>> Done;

  int Reap() {
    std::vector<std::unique_ptr<TCopyBase>> done;
    {
      std::lock_guard<std::recursive_mutex> g(Lock);
      done.swap(Done);
    }
    // Joined and freed outside the lock: a run's last step takes it.
    const int n = static_cast<int>(done.size());
    // Clearing runs each TCopyBase destructor, which joins that run's thread.
    done.clear();
    return n;
  }
};

// The state is shared so that a reap posted by Remove can outlive the list.
TCopyThreadList::TCopyThreadList() : state_(std::make_shared<TState>()) {}

TCopyThreadList::~TCopyThreadList() {
  // Every run is asked to stop before the list starts waiting.
  for (TCopyBase* run : Runs()) run->Terminate();
  for (;;) {
    std::vector<TCopyBase*> runs = Runs();
    if (runs.empty()) break;
    // Never dereferenced after a true answer; a false one leaves the run alive.
    bool allStarted = true;
    // Runs that never started have no thread to take them out of the list on their own.
    for (TCopyBase* run : runs) allStarted = allStarted && run->Started();
    if (!allStarted) {
      // A run that was never resumed leaves the list here.
      std::lock_guard<std::recursive_mutex> g(state_->Lock);
      auto& list = state_->Running;
      for (auto it = list.begin(); it != list.end();) {
        if (!(*it)->Started()) {
          state_->Done.push_back(std::move(*it));
          it = list.erase(it);
        } else {
          ++it;
        }
      }
      // Goes round again so that the started runs are waited for.
      continue;
    }
    // Waits up to 100 ms for the first run, then pumps messages so that runs blocked in
    // Synchronize can finish.
    WaitFor(runs.front(), 100);
    platform::ProcessMessages();
  }
  // Frees whatever the last waits left in Done.
  Reap();
}

TCopyBase* TCopyThreadList::Add(std::unique_ptr<TCopyBase> Run) {
  Assert(Run != nullptr, "No copy thread to add", kModule);
  std::lock_guard<std::recursive_mutex> g(state_->Lock);
  // Sets threadList_, which Resume and Run both require.
  Run->threadList_ = this;
  state_->Running.push_back(std::move(Run));
  return state_->Running.back().get();
}

std::recursive_mutex& TCopyThreadList::Lock() const { return state_->Lock; }

std::vector<TCopyBase*> TCopyThreadList::Runs() const {
  std::lock_guard<std::recursive_mutex> g(state_->Lock);
  std::vector<TCopyBase*> runs;
  for (const auto& run : state_->Running) runs.push_back(run.get());
  return runs;
}

int TCopyThreadList::Count() const {
  std::lock_guard<std::recursive_mutex> g(state_->Lock);
  return static_cast<int>(state_->Running.size());
}

void TCopyThreadList::Remove(TCopyBase* Run) {
  {
    std::lock_guard<std::recursive_mutex> g(state_->Lock);
    auto& list = state_->Running;
    auto it = std::find_if(list.begin(), list.end(), [Run](const auto& r) { return r.get() == Run; });
    Assert(it != list.end(), "Copy thread not in its thread list", kModule);
    // Marked finished under the lock, so readers of the list see the flag together with the move.
    Run->finished_ = true;
    state_->Done.push_back(std::move(*it));
    list.erase(it);
  }
  state_->Changed.notify_all();
  std::weak_ptr<TState> state = state_;
  // The run is freed later on the main thread, not on its own thread, which cannot join itself.
  // The weak pointer makes the post do nothing once the list is gone.
  platform::Post([state] {
    if (auto alive = state.lock()) alive->Reap();
  });
}

bool TCopyThreadList::WaitFor(const TCopyBase* Run, int Milliseconds) {
  auto inList = [&] {
    for (const auto& r : state_->Running)
      if (r.get() == Run) return true;
    return false;
  };
  bool finished;
  {
    std::unique_lock<std::recursive_mutex> lock(state_->Lock);
    // The predicate rechecks membership under the lock on each wake; the wait answers false once
    // the time runs out.
    finished = state_->Changed.wait_for(lock, std::chrono::milliseconds(Milliseconds), [&] { return !inList(); });
  }
  // A finished run is freed at once.
  if (finished) Reap();
  return finished;
}

int TCopyThreadList::Reap() { return state_->Reap(); }

} // namespace tarnwall
