// Copy threads: one run of one backup item on a worker thread, through its
// phases (program before, connect, volume, speed check, prepare, scan, copy,
// keep the last backups, files no longer on the source, finish, program
// after, report). TCopyBase holds the run; the copy variants (TDirectCopy,
// TZipCopy) fill in the destination-specific phases.
//
// Ownership and threads (the contract with the copy manager):
//  - The manager creates a run (make_unique<TDirectCopy>(Logger)) on the main
//    thread, sets it up (SetItem, RequireWriteAccess, EmailAddress, the four
//    events, Priority), hands it to its TCopyThreadList with Add(), which owns it from
//    then on, and calls Resume() once. A run that is never added may be
//    destroyed unstarted.
//  - The run executes on its own std::thread. Its final report runs on the
//    main thread through the dispatcher's Synchronize (platform/Dispatcher.h),
//    as does BeforeScan. Its very last step removes it from the list
//    (TCopyThreadList::Remove). The list then joins and frees it on the main
//    thread: through posted work, and at the latest in Reap(), WaitFor() or the
//    list's destructor. No run is detached: destroying the list terminates and
//    joins every run still going, processing main-thread work meanwhile so
//    that a run waiting in Synchronize can finish.
//  - Pointers to runs obtained from the list stay valid while the list's lock
//    is held, and on the main thread until the next Reap (ProcessMessages,
//    WaitFor and Reap may free finished runs).
//  - Stopping is cooperative: Terminate() sets a flag that the run reads
//    between phases, in the scanner's handlers (which stop the walk) and in the
//    device's progress handler (which aborts the current copy).
//  - Not owned, must outlive the run: the item and the activity log. The run's
//    entries in the log stay valid while the run holds them (it keeps its run
//    entry held in the logger, so truncation and ClearLog leave it alone).
//  - Events: OnSpeedCheck, OnVolumeRequest and OnCopyError run on the run's
//    thread; OnCopyCompleted runs on the main thread inside the final report.
//  - VolumeAnswer is written by the main thread and read by the run, which
//    polls it every 300 ms while it waits for a volume.
//
// Failures: ECopyException (model/MirrorItem.h) raised in a phase is logged
// under "Errors" as a warning and the run goes on to the program after; any
// other exception is logged, terminates the run and is reported through
// OnCopyError. Nothing escapes the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "devices/DestinationDevices.h"
#include "devices/local/LocalDestination.h"
#include "files/CopyList.h"
#include "files/RuleDirectoryScanner.h"
#include "model/MirrorItem.h"
#include "model/MirrorItemList.h"
#include "system/AppLogger.h"

namespace tarnwall {

class TCopyBase;
class TCopyThreadList;

using TSpeedCheckEvent = std::function<void(TCopyBase& Sender, bool& Failed)>;
using TVolumeRequestEvent = std::function<void(TCopyBase& Sender)>;
using TCopyErrorEvent = std::function<void(TCopyBase& Sender, const std::string& Message)>;
using TCopyCompletedEvent = std::function<void(TCopyBase& Sender, TMirrorItem& Item)>;

// How a run pauses before connecting (1,100 ms). Tests and benchmarks set a
// pause that returns at once.
using TCopyPause = std::function<void(int Milliseconds)>;
// The pause new runs take (a real sleep unless replaced). Set it before runs
// are created; runs copy it at construction.
void SetDefaultCopyPause(TCopyPause Pause);
TCopyPause DefaultCopyPause();

// Where a local item writes: a mirror item's destination folder with its
// generations and in-progress folder, or a ZIP item's archives.
struct TItemDestination {
  std::string ItemName;
  std::string Folder;        // DestinationPath, ending in a separator
  std::string ZipName;       // "" for a mirror item; else the item's Name
  std::string ZipTempFolder; // a ZIP item's own folder for its in-progress archive, or ""
};
TItemDestination ItemDestinationOf(const TMirrorItem& Item);
// The destinations of every local item of List, as runs leave them out of
// their scans (TCopyBase::Destinations).
std::vector<TItemDestination> ItemDestinations(const TMirrorItemList& List);

// Answers to a volume request (VolumeAnswer).
enum : std::uint8_t {
  vaPending = 0,
  vaContinue = 1,
  vaNoVolume = 2,
  vaTimedOut = 3,
  vaCancelled = 4,
};

class TCopyBase {
public:
  // Created suspended: nothing runs before Resume().
  explicit TCopyBase(TAppLogger& Log);
  TCopyBase(const TCopyBase&) = delete;
  TCopyBase& operator=(const TCopyBase&) = delete;
  // Joins the thread if it ran; clears the item's status, sets its RunState
  // to 0. Destroy a run only after it has finished or was never started.
  virtual ~TCopyBase();

  // --- set-up by the manager, before Resume ---
  // Stores Item; the run entry's text becomes the item's Name + " running ...".
  void SetItem(TMirrorItem* Item);
  TMirrorItem* Item() const { return item_; }
  bool RequireWriteAccess = false;
  // The configuration's e-mail address, copied when the run is set up: the
  // FTP password of an item with UseConfigEMAILAsPassword (ItemFtpLogin).
  // Only read by the run once it has started.
  std::string EmailAddress;
  TThreadPriority Priority = tpNormal;
  TSpeedCheckEvent OnSpeedCheck;
  TVolumeRequestEvent OnVolumeRequest;
  TCopyErrorEvent OnCopyError;
  TCopyCompletedEvent OnCopyCompleted;
  // The pause of the connect step (from DefaultCopyPause()).
  TCopyPause Pause;
  // Where the items write (every local item's, this one's too). No scan
  // walks into them, so no item backs up another's backups. Set by the
  // manager (ItemDestinations) before Resume; a run without it leaves out
  // its own destination.
  std::vector<TItemDestination> Destinations;

  // --- thread control (main thread) ---
  // Starts the run on its own thread, once. The run must be in a thread list.
  void Resume();
  // Asks the run to stop; any thread.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // True once the run has left its thread list (its work is done).
  bool Finished() const { return finished_.load(); }
  bool Started() const { return started_; }
  TCopyThreadList* ThreadList() const { return threadList_; }

  // The answer to OnVolumeRequest: vaPending until the main thread sets it.
  std::atomic<std::uint8_t> VolumeAnswer{vaPending};

  // --- state, readable by the manager ---
  TAppLogger& Logger() const { return logger_; }
  TLogItem* RunLogNode() const { return runLogNode_; }
  // The run's statistics (CreateInfo's object); made at the first call.
  TCopyInfo& Info();
  // The destination device while the run holds one (null before connecting
  // and after finishing). The manager reads it while the run waits for a
  // volume, when the run does not touch it.
  TDestinationDevice* DestDevice() const { return destDevice_.get(); }
  TDestinationDevice* SourceDevice() const { return sourceDevice_.get(); }
  int Percent() const { return percent_.load(); }
  std::string CurrentFileText() const;

protected:
  // --- the run ---
  // The whole run, steps in order; runs on the run's thread.
  virtual void Execute();

  // --- phases a copy variant provides ---
  virtual bool KeepLastBackups() = 0;
  virtual void CopyFiles() = 0;
  virtual void PrepareDestination() = 0;
  virtual void DeleteListedFile(const std::string& Path) = 0;
  virtual void DeleteListedDirectory(const std::string& Path) = 0;
  virtual void RemoveDeletedFiles() = 0;
  virtual void AfterBackup() = 0;
  virtual void FinishBackup() = 0;
  // The scanner's OnCalcDestinationPath.
  virtual void CalcDestinationPath(TRuleBasedDirectoryScanner& Sender, const TRule& Rule, const std::string& Dir,
                                   const std::string& FileName, std::string& Dest) = 0;

  // --- phases with a base behaviour ---
  // The scanner's OnFile: stops the walk when the run is terminated.
  virtual void FileScanned(TDirectoryScanner& Sender, const std::string& strDir, std::uint32_t iTime,
                           std::int64_t iSize, std::uint32_t iAttr, const std::string& strName);
  // The scanner's OnDirectory: DirectoriesExamined + 1; stops the walk when
  // the run is terminated.
  virtual void DirectoryScanned(TDirectoryScanner& Sender, const std::string& strDir);
  // The scanner's OnIsFileIdentical: FileExists, then FilesMatch through
  // DestDevice.
  virtual void IsFileIdentical(TRuleBasedDirectoryScanner& Sender, const TDDSearchRec& SourceRec,
                               const std::string& DestFile, bool& DoesExist, bool& IsSame);
  // Creates the destination directories of the walked (ReplicateEmpty) or
  // needed source directories; lists them in preview mode.
  virtual void CreateDestinationDirectories();
  // On the main thread, before the scan. Does nothing here.
  virtual void BeforeScan();
  // On the main thread: the final report in the activity log.
  virtual void ReportCompletion();
  // Records a copied file: logs it with DumpActualFiles, FilesCopied + 1,
  // marks the item modified.
  virtual void CopySingleFile(const std::string& Source, const std::string& Dest);
  // The statistics object of the run; a TCopyInfo here.
  virtual std::unique_ptr<TCopyInfo> CreateInfo();
  // The scanner made its own device for a source folder. An FTP device gets
  // the item's FTP settings here (with EmailAddress), as
  // CreateItemDestinationDevice gives them.
  virtual void SourceDeviceCreated(TDirectoryScanner& Sender, TDestinationDevice& Device, const std::string& Path);
  // Counts a destination directory the run created (CreateDestinationDirectories).
  virtual void DirectoryCreated(const std::string& Dir);

  // --- services ---
  void SetStatus(const std::string& Text);
  // Under "Errors" (when there is a run entry); Warnings + 1 in every case.
  void LogError(const std::string& Message);
  // An lmtInformation entry under Parent (null without a run entry).
  TLogItem* LogUnder(TLogItem* Parent, const std::string& Text);
  // An lmtFile entry under "Files copied to destination".
  TLogItem* LogCopied(const std::string& Text);
  // Under "Files no longer on source" / "Directories no longer on source",
  // only with the item's DumpDeletedFiles; null otherwise.
  TLogItem* LogDeletedFile(const std::string& Text);
  TLogItem* LogDeletedDirectory(const std::string& Text);
  // Adds FileName under "The following files were skipped because they were
  // open"; also the scanner's OnFileSkipped.
  void FileSkipped(const std::string& FileName);
  // The scanner's FilesToCopy (assertion without a scanner). Empty after a
  // folder-by-folder scan: use FilesToCopyCount and FileToCopy, which serve
  // both kinds of scan.
  std::vector<std::string>& FileList();
  // The files the scan chose to copy, in candidate order.
  struct TFileToCopy {
    std::string Source, Dest; // Dest "<no file match>" when it has none
    std::uint32_t Attr = 0;
    std::int64_t Size = 0;
    bool Known = false; // Attr and Size are the scan's
  };
  std::size_t FilesToCopyCount() const;
  TFileToCopy FileToCopy(std::size_t Index) const;
  // The file CopySingleFile is about to copy, so that the attributes and
  // size the scan listed are at hand (ScannedFacts).
  void SetFileBeingCopied(const TFileToCopy& File);
  // The attributes and size the scan listed for Source; false when unknown.
  bool ScannedFacts(const std::string& Source, std::uint32_t& Attr, std::int64_t& Size) const;
  // Lists (and, through DeleteListedFile/DeleteListedDirectory, deletes) the
  // destination entries without a source: files in order, then directories
  // from the last to the first. FileList must not be null.
  void ListDelete(const std::vector<std::string>* FileList, const std::vector<std::string>* DirList);
  // True when DeleteListedFile/DeleteListedDirectory may delete: the item's
  // DeleteDeletedFiles is set and the scan saw the whole source (no read
  // error, no rule folder missing or empty while its destination holds files).
  bool DeletesFiles() const;
  // Makes what the run wrote to the destination durable (one sync of the
  // destination's file system). Before anything older is deleted or
  // replaced, and before the report. A variant that reports its writes
  // (TracksWrites) skips the sync when the run wrote nothing.
  void MakeDurable();
  // The run changed something at the destination (see TracksWrites).
  void NoteWrite() { wrote_ = true; }
  // True when the variant calls NoteWrite for every change it makes at the
  // destination; false (every MakeDurable syncs) here.
  virtual bool TracksWrites() const { return false; }
  // True when the variant's destination mirrors each source folder in one
  // folder of its own, so that the scan may judge a folder at a time and
  // record what the destination holds beyond it (FolderReduced).
  virtual bool ReducesByFolder() const { return false; }
  // The deletion phase will run (not a preview; deleted files are listed or
  // removed).
  bool WillListDeletedFiles() const;
  // The scan's record of the destination, when it reduced by folder: the
  // folders it listed, with their subfolders' names, and the files they held
  // that no source candidate stands for (full paths, in no order).
  struct TListedFolder {
    std::vector<std::string> Subfolders;
  };
  const std::unordered_map<std::string, TListedFolder>& ListedFolders() const { return listedFolders_; }
  const std::vector<std::string>& OrphanFiles() const { return orphanFiles_; }
  // Removes a temporary a killed copy left at the destination (never a
  // destination file); one that cannot be removed is left for the next run.
  void RemoveCopyLeftover(const std::string& Path);
  // The file being copied (CurrentFileText); Percent back to 0.
  void SetCurrentFile(const std::string& Name);
  // The run's totals for the item's progress (files and bytes of FileList);
  // each copied file (CopySingleFile) then counts as done.
  void BeginProgress();
  // The attributes of Dest when the identical-file test found it at the
  // destination and not identical (so it will be replaced).
  bool KnownDestinationAttr(const std::string& Dest, std::uint32_t& Attr) const;
  // Whether any file at the destination will be replaced (KnownDestinationAttr).
  bool HasReplacedFiles() const { return !replacedAttrs_.empty(); }

  // The new backup is made in NewBase (an empty folder) from the complete
  // backup in ReferenceBase (both ending in the device's separator): the scan
  // judges each file against its copy there, and those it finds identical
  // are listed in FilesToLink instead of being copied. Set before the scan.
  void LinkFrom(const std::string& NewBase, const std::string& ReferenceBase);
  bool Links() const { return !linkReference_.empty(); }
  // The files found identical in the reference backup (their destinations
  // in the new one).
  const TCopyList& FilesToLink() const { return linkList_; }
  // The reference backup's file for Dest in the new backup.
  std::string ReferenceFile(const std::string& Dest) const;
  // A file was linked: counts as done in the item's progress.
  void CountDone(std::int64_t Size);

  // A file at the destination where the backup needs the folder Dir: deleted
  // (and logged as no longer on the source) when the run deletes such files;
  // else raises EDestinationDeviceException.
  void ReplaceFileInTheWay(const std::string& Dir);
  // A folder at the destination where the file Dest must go (seen by the
  // identical-file test): removed as a folder no longer on the source when
  // the run deletes, else logged as a conflict. False: Dest cannot be written.
  bool ReplaceFolderInTheWay(const std::string& Dest);
  // Path lies below a destination folder that could not be made.
  bool BelowUnusableFolder(const std::string& Path) const;

  // Child entries of the run entry, made on first use.
  TLogItem* PreviewNode();
  TLogItem* SkippedNode();
  TLogItem* DeletedFilesNode();
  TLogItem* DeletedDirsNode();
  TLogItem* ErrorsNode();
  TLogItem* CopiedNode();
  TLogItem* DeviceActivityNode();

  // Owned for the run (see the phases).
  std::unique_ptr<TRuleBasedDirectoryScanner> Scanner;
  std::unique_ptr<TDestinationDevice> destDevice_;
  std::unique_ptr<TDestinationDevice> sourceDevice_;

private:
  friend class TCopyThreadList;
  void Run();
  bool RunSteps();
  void Scan();
  void CopyPhase();
  void DeletedFilesPhase();
  void CheckSourceComplete();
  // A local rule folder that does not exist ends the run (a disk that is not
  // connected is no backup with warnings); a ZIP item whose archives would
  // lie in its own source is refused. Raises EGeneralError.
  void CheckSources();
  void RunProgram(bool Before);
  void WaitForVolume();
  void ProgressHandler(int Percent, bool& Abort);
  void MessageHandler(const std::string& Msg);
  void RemoveIfEmpty(TLogItem*& Node);
  TLogItem* ChildNode(TLogItem*& Node, const char* Text, TLogMessageType Type);
  void ReportOnMainThread();
  void ListDestination(const std::string& Dir);
  void FolderReduced(const std::string& Dir, const std::vector<std::string>& Names);

  TMirrorItem* item_ = nullptr;
  TAppLogger& logger_;
  TLogItem* runLogNode_ = nullptr;
  TLogItem* deletedFilesNode_ = nullptr;
  TLogItem* deletedDirsNode_ = nullptr;
  TLogItem* errorsNode_ = nullptr;
  TLogItem* copiedNode_ = nullptr;
  TLogItem* previewNode_ = nullptr;
  TLogItem* deviceActivityNode_ = nullptr;
  TLogItem* skippedNode_ = nullptr;
  std::unique_ptr<TCopyInfo> info_;
  TCopyThreadList* threadList_ = nullptr;
  std::atomic<int> percent_{0};
  mutable std::mutex textMutex_;
  std::string currentFileText_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  bool started_ = false;
  // The mount point the destination was found on when connected ("": none).
  std::string connectedMount_;
  // Why deletion is off for this run ("" = it is not).
  std::string deletionBlocked_;
  // The identical-file test reads each destination folder once: the entries
  // of the folder asked last, and the attributes of the files found there
  // that will be replaced.
  struct TListedEntry {
    std::uint32_t Age = 0;
    std::int64_t Size = 0;
    std::uint32_t Attr = 0;
    platform::FileTime LastWrite;
    bool ExactTime = false;
    std::uint32_t Mode = 0;
    std::uint32_t Owner = 0, Group = 0;
    bool OwnerKnown = false;
  };
  std::string listedDir_;
  bool listed_ = false;
  bool wrote_ = false;
  std::unordered_map<std::string, TListedEntry> listing_;
  std::unordered_map<std::string, std::uint32_t> replacedAttrs_;
  std::string linkNew_, linkReference_;
  TCopyList linkList_;
  std::string linkSourceDir_; // the source folder of linkList_'s last folder
  void AddFileToLink(const TDDSearchRec& SourceRec, const std::string& DestFile);
  std::unordered_set<std::string> foldersInTheWay_;
  std::unordered_map<std::string, TListedFolder> listedFolders_;
  TFileToCopy beingCopied_;
  std::vector<std::string> orphanFiles_;
  std::vector<std::string> unusableFolders_;
  std::mutex waitMutex_;
  std::condition_variable waitCondition_;
  std::thread thread_;
};

// The copy manager's list of runs, with its own re-entrant lock. It owns the
// runs (see the contract at the top). Add, Reap, WaitFor and destruction
// belong to the main thread; Remove is called by a run on its own thread;
// Lock, Runs and Count may be used from any thread.
class TCopyThreadList {
public:
  TCopyThreadList();
  // Terminates every run still in the list and waits for them all
  // (processing main-thread work meanwhile), then frees them.
  ~TCopyThreadList();
  TCopyThreadList(const TCopyThreadList&) = delete;
  TCopyThreadList& operator=(const TCopyThreadList&) = delete;

  // Takes Run, records this list as its ThreadList and returns it. The caller
  // then resumes it.
  TCopyBase* Add(std::unique_ptr<TCopyBase> Run);
  std::recursive_mutex& Lock() const;
  // The runs in the list (not yet finished), in the order they were added.
  std::vector<TCopyBase*> Runs() const;
  int Count() const;
  // The run's last step: it leaves the list; the main thread will join and
  // free it. Raises EAssertionFailed for a run not in the list.
  void Remove(TCopyBase* Run);
  // Waits up to Milliseconds for Run to leave the list; true when it has (or
  // never was in it). Frees runs that have finished, Run included, so Run
  // must not be used after a true answer. Never dereferences Run.
  bool WaitFor(const TCopyBase* Run, int Milliseconds);
  // Joins and frees every run that has left the list; returns how many.
  int Reap();

private:
  struct TState;
  std::shared_ptr<TState> state_;
};

} // namespace tarnwall
