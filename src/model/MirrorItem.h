// A backup item: sources (rules), destination, copy type, schedule and the
// switches of one backup job, with its schedule and consistency checks.
//
// Items live in the collection of TMirrorItemList, which owns them. The
// published-property tables below are the stored form: property names, order,
// enumeration member names and declared defaults must not change.
//
// Threads: items are edited on the main thread. A copy thread writes only the
// run-time fields StatusText, RunState and Modified while it runs, which are
// safe to read from the main thread meanwhile (a locked text, atomics); it
// advances the schedule (CalculateNextExecution) and writes LastExecuted and
// LastExecutionState on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "base/DateTime.h"
#include "base/Exceptions.h"
#include "model/Rule.h"
#include "model/S3Options.h"

namespace tarnwall {

TARNWALL_DECLARE_EXCEPTION(EItemException, Exception);
TARNWALL_DECLARE_EXCEPTION(ECopyException, Exception);

enum TMirrorOptionsDayType : uint8_t { dtMonday, dtTuesday, dtWednesday, dtThursday, dtFriday, dtSaturday, dtSunday };
// Set of TMirrorOptionsDayType: bit 0 = dtMonday ... bit 6 = dtSunday.
using TMirrorOptionsDays = uint8_t;
constexpr TMirrorOptionsDays DayBit(TMirrorOptionsDayType Day) { return static_cast<TMirrorOptionsDays>(1u << Day); }
constexpr TMirrorOptionsDays WorkDays = 0x1F;

enum TMirrorOptionsCopyType : uint8_t { moctCopy, moctZIP };
enum TOpenFileCheckType : uint8_t { ofctSkip, ofctWait };
enum TExecutionState : uint8_t { stCompleted, stError, stWarning };
enum TDirectoryTypes : uint8_t { tdtFull, tdtIntelligent, tdtSimple };
enum TThreadPriority : uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TMirrorOptions : public TPersistent {
public:
  const char* ClassName() const override { return "TMirrorOptions"; }
  void Assign(const TPersistent* Source) override;
  const TPropList& Properties() const override;

  TMirrorOptionsDays OnDays = WorkDays;
  bool Ready = false;
  bool Forced = false;
  TMirrorOptionsCopyType CopyType = moctCopy;
  bool SkipOpenFiles = true;
  bool WaitForFiles = false;
  int TempFolderVal = 0;
  std::string TempFolder;
  std::string BeforeProg;
  std::string BeforeParams;
  std::string AfterProg;
  std::string AfterParams;
  bool RunBackupIfBeforeProgFails = false;
  bool RunAfterIfBackupFails = true;
  bool PreviewOnly = false; // never stored
  bool CheckToSeeIfFilesOpen = true;
  TOpenFileCheckType OpenFileCheckType = ofctSkip;
  int OpenFileCheckTime = 1;
};

class TFTPOptions : public TPersistent {
public:
  const char* ClassName() const override { return "TFTPOptions"; }
  void Assign(const TPersistent* Source) override;
  const TPropList& Properties() const override;

  std::string ServerAddr;
  std::string UserName;
  std::string Password;
  std::string FTPFormat;
  int Timeout = 15;
  bool GetZipFromHost = false;
  bool Anonymous = false;
  bool UseConfigEMAILAsPassword = false;
  bool DumpFTPActivity = false;
  int FormatItemID = -1;
  bool PassiveMode = false;
  int Port = 21;
  // Explicit TLS for the log-in and the data; off by default, so stored
  // items without these fields read and write unchanged.
  bool UseTLS = false;
  // SHA-256 fingerprint of the server certificate the user accepted.
  std::string TLSFingerprint;
  // SFTP instead of FTP: the server is reached over SSH (Port then defaults
  // to 22). Log-in by the key file when one is named (its passphrase read
  // from SshPassphraseFile when the desktop cannot ask), else by the agent,
  // else by Password. Host keys live in known_hosts files, not here.
  bool UseSFTP = false;
  std::string SshIdentityFile;
  std::string SshPassphraseFile;
};

// Per-drive common source prefix: GroupName is a root (C:\ or
// \\server\share\), Prefix the longest directory below it that holds the
// source folders of every rule on that root.
class TGroup : public TCollectionItem {
public:
  using TCollectionItem::TCollectionItem;
  const char* ClassName() const override { return "TGroup"; }
  void Assign(const TPersistent* Source) override;
  const TPropList& Properties() const override;

  std::string GroupName;
  std::string Prefix;
  std::vector<std::string> Paths; // run-time only
};

using TGroupCollection = TOwnedCollection<TGroup>;

class TAppLogger;
class TLogItem;

// Statistics of one run, owned by its copy thread.
class TCopyInfo {
public:
  virtual ~TCopyInfo() = default;
  void Clear();
  // Writes the statistics under Node, as its first child followed by
  // siblings ("Expected start time: ", "Started: ", "Completed: ",
  // "Duration: ", "Directories examined: ", "Files examined: ",
  // "Files copied: "); returns the last entry written.
  virtual TLogItem* WriteToLog(TAppLogger& Logger, TLogItem* Node) const;

  int DirectoriesExamined = 0;
  int FilesExamined = 0;
  TDateTime Started = 0;
  TDateTime ExpectedStart = 0;
  TDateTime Completed = 0;
  int Warnings = 0;
  int FilesCopied = 0;
  bool Terminated = false;
};

class TMirrorItem : public TCollectionItem {
public:
  explicit TMirrorItem(TCollection* Collection);
  ~TMirrorItem() override;
  const char* ClassName() const override { return "TMirrorItem"; }
  void Assign(const TPersistent* Source) override;
  const TPropList& Properties() const override;

  // --- published ---
  std::string Name;
  TRuleCollection& Rules() { return *rules_; }
  const TRuleCollection& Rules() const { return *rules_; }
  // Copies the rules of Source, then sorts them.
  void SetRules(const TRuleCollection& Source);
  TGroupCollection& CommonPrefixes() { return *commonPrefixes_; }
  const TGroupCollection& CommonPrefixes() const { return *commonPrefixes_; }
  const std::string& DestinationPath() const { return destinationPath_; }
  // A different text clears DestinationValidated.
  void SetDestinationPath(const std::string& Value);
  bool DestinationValidated = false;
  TMirrorOptions& Options() { return *options_; }
  const TMirrorOptions& Options() const { return *options_; }
  TExecutionState LastExecutionState = stCompleted;
  TFTPOptions& FTPOptions() { return *ftpOptions_; }
  const TFTPOptions& FTPOptions() const { return *ftpOptions_; }
  TDateTime LastExecuted = 0.0;
  TDateTime NextExecution = 0.0; // Now at construction
  int Interval = 24;
  bool DumpFileList = false;
  bool DumpZIPActivity = false;
  bool DumpActualFiles = false;
  bool DumpDeletedFiles = false;
  bool DeleteDeletedFiles = false;
  bool UseFullPathNames = true;
  int Compression = 9;
  // Write-only input: True selects tdtFull, False tdtIntelligent.
  void SetReplicateFullTree(bool Value) { DirectoryReplication = Value ? tdtFull : tdtIntelligent; }
  TDirectoryTypes DirectoryReplication = tdtFull;
  TThreadPriority ThreadPriority = tpNormal;
  bool DelayIntervalEnabled = true;
  int DelayInterval = 5;
  bool ReplicateEmpty = true;
  bool AllRulesOFC() const { return NumberOfOFCRules() == Rules().Count(); }
  int NumberOfOFCRules() const;
  int KeepNOlderBackups = 1;
  // What an item made in the editor keeps: generations share unchanged
  // files, so a history costs little. Stored items keep what they store.
  static constexpr int NewItemKeptBackups = 7;
  // Thinned history instead of the last N: every backup of the last day,
  // then one a day for ThinDays days, one a week for ThinWeeks weeks, one a
  // month for ThinMonths months (copy/HistoryThinning.h). Honoured by a
  // mirror item that keeps generations (KeepNOlderBackups > 1, which then
  // counts nothing); stored items without it keep the last N.
  bool ThinHistory = false;
  int ThinDays = 7;
  int ThinWeeks = 4;
  int ThinMonths = 12;
  bool ThinsHistory() const { return ThinHistory && KeepNOlderBackups > 1 && options_->CopyType == moctCopy; }
  bool VolumeNameSpecified = false;
  std::string VolumeName;
  bool IsFTPItem = false;
  // ZIP items: every member is encrypted (AES-256). The password is never
  // stored here: it is in the keyring under the item's name, or in the file
  // PasswordFile names (drive form; empty: the keyring). copy/ArchivePassword.h.
  bool EncryptArchive = false;
  std::string PasswordFile;
  // Object storage: the bucket and its server in S3Options, the folder in
  // the destination path.
  bool IsS3Item = false;
  TS3Options& S3Options() { return *s3Options_; }
  const TS3Options& S3Options() const { return *s3Options_; }
  // The destination is on a server (FTP, object storage), not a path here.
  bool IsRemoteItem() const { return IsFTPItem || IsS3Item; }

  // --- run-time ---
  std::string StatusText() const;
  void SetStatusText(const std::string& Value);
  // How far the copying of a run is (FilesTotal 0: not copying). Set by the
  // copy thread, read by the windows; guarded like StatusText.
  struct TRunProgress {
    int FilesDone = 0, FilesTotal = 0;
    std::int64_t BytesDone = 0, BytesTotal = 0;
    std::string CurrentFile;
  };
  TRunProgress Progress() const;
  void SetProgress(const TRunProgress& Value);
  // Applies Change to the progress under the lock.
  void UpdateProgress(const std::function<void(TRunProgress&)>& Change);
  uint8_t RunState() const { return runState_.load(); }
  void SetRunState(uint8_t Value);
  void* EditDialog = nullptr;
  void* ListItem = nullptr;
  bool ExcludeFromNameCheck = false;
  // Set by copy threads, read and cleared by the main thread's housekeeping.
  std::atomic<bool> Modified{true};
  std::string ConflictingItems;
  // The host mount point the destination lay on at the item's last good run
  // and the DestinationPath it was seen for (both "": not known). Written on
  // the main thread by the run's report, read by the next run's connect; kept
  // beside the item's stored form (see the shell), never in it.
  std::string DestinationMount;
  std::string DestinationMountPath;
  // Runs by the schedule or a change are off (a forced run still runs). Kept
  // beside the item's stored form (see the shell), never in it; Assign does
  // not copy it.
  bool Disabled = false;

  // --- schedule ---
  bool IsDayEnabled(TDateTime Time) const;
  bool ShouldExecute(TDateTime Time) const;
  // ShouldExecute without the Forced flag: due by the schedule or a change.
  bool DueBySchedule(TDateTime Time) const;
  // Advances NextExecution, also for a forced run that is due by the
  // schedule as well (that run is the due one too).
  void CalculateNextExecution();
  // A change was seen in a watched source folder: due after the delay.
  void FileChangeSeen();
  // The interval used for stepping: Interval, but never below one hour.
  int EffectiveInterval() const { return Interval < 1 ? 1 : Interval; }

  // --- destination ---
  // The folder of a generation (-1: the run in progress, 0 and 1: the
  // destination, N: the Nth older backup) with a trailing separator; an FTP
  // item's path carries only the FTP separator.
  std::string GetGenerationPath(int Generation) const;
  // The path delimiter of the item's destination device.
  char DestinationSeparator() const;
  // Turns every '\\' and '/' into the device's delimiter and ends the path
  // with one (an FTP path also starts with one).
  void NormalizeDestinationPath();
  // Checks interactively (through the current message box) that the
  // destination exists, creating it on request: 0 when verified or declined,
  // else a code for ValidationMessage (5, 6, 7, 13). Sets
  // DestinationValidated on success. Connect failures of the device propagate.
  // EmailAddress: the configuration's e-mail address, the FTP password of an
  // item with UseConfigEMAILAsPassword. Shown: how the questions name the
  // destination (the stored form when empty).
  int VerifyDestination(const std::string& EmailAddress = std::string(),
                        const std::function<std::string(const std::string&)>& Shown = {});

  // --- checks ---
  // Returns 0 or the first failing code (1..16; 16: the destination lies
  // inside a rule's source folder); ItemList holds the items
  // to check destination conflicts against, Exclude is skipped in it.
  int Validate(const TCollection* ItemList, const TMirrorItem* Exclude);
  void ValidationMessage(int Code, std::string& Msg) const;
  bool CheckExternalPrograms(std::string& Msg) const;
  bool CheckRuleSources(int& RuleIndex, std::string& Msg);

  void SortRules();
  void RebuildCommonPrefixes();
  std::string GetPrefixForGroup(const std::string& GroupName) const;

private:
  std::unique_ptr<TRuleCollection> rules_;
  std::unique_ptr<TGroupCollection> commonPrefixes_;
  std::unique_ptr<TMirrorOptions> options_;
  std::unique_ptr<TFTPOptions> ftpOptions_;
  std::unique_ptr<TS3Options> s3Options_;
  std::string destinationPath_;
  mutable std::mutex statusLock_;
  std::string statusText_;
  TRunProgress progress_;
  std::atomic<uint8_t> runState_{0};
};

// Names of the enumeration members, in ordinal order, as stored.
const std::vector<std::string>& DayTypeNames();
const std::vector<std::string>& CopyTypeNames();
const std::vector<std::string>& OpenFileCheckTypeNames();
const std::vector<std::string>& ExecutionStateNames();
const std::vector<std::string>& DirectoryTypeNames();
const std::vector<std::string>& ThreadPriorityNames();

} // namespace tarnwall
