/*
 * Implements a backup item and its option objects. It holds the tables of enumeration names, the
 * property lists that give each persisted field a name and often a default, and Assign methods
 * that copy fields one by one. It also decides when an item runs, checks the item's destination
 * and settings, and groups rule source folders by their root. Validate and VerifyDestination
 * return numbered codes, and ValidationMessage turns those codes into text. Progress and status
 * text are guarded by statusLock_, while the other fields are read and written without a lock.
 */
#include "model/MirrorItem.h"

#include <algorithm>
#include <cmath>

#include "base/AsciiCase.h"
#include "config/PathRoutines.h"
#include "devices/DestDeviceFactory.h"
#include "model/ItemServices.h"
#include "platform/MessageBox.h"
#include "system/AppLogger.h"
#include "system/CustomSorter.h"

namespace tarnwall {

// The days start with Monday and end with Sunday; the day mapping in IsDayEnabled depends on that
// order.
const std::vector<std::string>& DayTypeNames() {
  static const std::vector<std::string> n{"dtMonday", "dtTuesday",  "dtWednesday", "dtThursday",
                                          "dtFriday", "dtSaturday", "dtSunday"};
  return n;
}
const std::vector<std::string>& CopyTypeNames() {
  static const std::vector<std::string> n{"moctCopy", "moctZIP"};
  return n;
}
const std::vector<std::string>& OpenFileCheckTypeNames() {
  static const std::vector<std::string> n{"ofctSkip", "ofctWait"};
  return n;
}
const std::vector<std::string>& ExecutionStateNames() {
  static const std::vector<std::string> n{"stCompleted", "stError", "stWarning"};
  return n;
}
const std::vector<std::string>& DirectoryTypeNames() {
  static const std::vector<std::string> n{"tdtFull", "tdtIntelligent", "tdtSimple"};
  return n;
}
const std::vector<std::string>& ThreadPriorityNames() {
  static const std::vector<std::string> n{"tpIdle",   "tpLowest",  "tpLower",       "tpNormal",
                                          "tpHigher", "tpHighest", "tpTimeCritical"};
  return n;
}

// ---------------------------------------------------------------- options

void TMirrorOptions::Assign(const TPersistent* Source) {
  // Any other kind of source goes to the base class's Assign. PreviewOnly is copied here even
  // though its property is marked NotStored.
  const auto* s = dynamic_cast<const TMirrorOptions*>(Source);
  if (s == nullptr) return TPersistent::Assign(Source);
  OnDays = s->OnDays;
  Ready = s->Ready;
  Forced = s->Forced;
  CopyType = s->CopyType;
  SkipOpenFiles = s->SkipOpenFiles;
  WaitForFiles = s->WaitForFiles;
  TempFolderVal = s->TempFolderVal;
  TempFolder = s->TempFolder;
  BeforeProg = s->BeforeProg;
  BeforeParams = s->BeforeParams;
  AfterProg = s->AfterProg;
  AfterParams = s->AfterParams;
  RunBackupIfBeforeProgFails = s->RunBackupIfBeforeProgFails;
  RunAfterIfBackupFails = s->RunAfterIfBackupFails;
  PreviewOnly = s->PreviewOnly;
  CheckToSeeIfFilesOpen = s->CheckToSeeIfFilesOpen;
  OpenFileCheckType = s->OpenFileCheckType;
  OpenFileCheckTime = s->OpenFileCheckTime;
}

// The list is built once, in a function-local static shared by every instance. The third argument,
// where one is given, is the field's default.
const TPropList& TMirrorOptions::Properties() const {
  using C = TMirrorOptions;
  static const TPropList props = {
      prop::Set("OnDays", &C::OnDays, DayTypeNames()),
      prop::Boolean("Ready", &C::Ready),
      prop::Boolean("Forced", &C::Forced, false),
      prop::Enumeration("CopyType", &C::CopyType, CopyTypeNames()),
      prop::Boolean("SkipOpenFiles", &C::SkipOpenFiles, true),
      prop::Boolean("WaitForFiles", &C::WaitForFiles, false),
      prop::Integer("TempFolderVal", &C::TempFolderVal, 0),
      prop::String("TempFolder", &C::TempFolder),
      prop::String("BeforeProg", &C::BeforeProg),
      prop::String("BeforeParams", &C::BeforeParams),
      prop::String("AfterProg", &C::AfterProg),
      prop::String("AfterParams", &C::AfterParams),
      prop::Boolean("RunBackupIfBeforeProgFails", &C::RunBackupIfBeforeProgFails, false),
      prop::Boolean("RunAfterIfBackupFails", &C::RunAfterIfBackupFails, true),
      prop::NotStored(prop::Boolean("PreviewOnly", &C::PreviewOnly)),
      prop::Boolean("CheckToSeeIfFilesOpen", &C::CheckToSeeIfFilesOpen, true),
      prop::Enumeration("OpenFileCheckType", &C::OpenFileCheckType, OpenFileCheckTypeNames(),
                        std::optional<TOpenFileCheckType>(ofctSkip)),
      prop::Integer("OpenFileCheckTime", &C::OpenFileCheckTime, 1),
  };
  return props;
}

// Copies the credentials as well, including Password and the SSH key and passphrase file paths.
void TFTPOptions::Assign(const TPersistent* Source) {
  const auto* s = dynamic_cast<const TFTPOptions*>(Source);
  if (s == nullptr) return TPersistent::Assign(Source);
  ServerAddr = s->ServerAddr;
  UserName = s->UserName;
  Password = s->Password;
  FTPFormat = s->FTPFormat;
  Timeout = s->Timeout;
  GetZipFromHost = s->GetZipFromHost;
  Anonymous = s->Anonymous;
  UseConfigEMAILAsPassword = s->UseConfigEMAILAsPassword;
  DumpFTPActivity = s->DumpFTPActivity;
  FormatItemID = s->FormatItemID;
  PassiveMode = s->PassiveMode;
  Port = s->Port;
  UseTLS = s->UseTLS;
  TLSFingerprint = s->TLSFingerprint;
  UseSFTP = s->UseSFTP;
  SshIdentityFile = s->SshIdentityFile;
  SshPassphraseFile = s->SshPassphraseFile;
}

// FormatItemID defaults to -1; Validate rejects any value below 1 unless UseSFTP is set.
const TPropList& TFTPOptions::Properties() const {
  using C = TFTPOptions;
  static const TPropList props = {
      prop::String("ServerAddr", &C::ServerAddr),
      prop::String("UserName", &C::UserName),
      prop::String("Password", &C::Password),
      prop::String("FTPFormat", &C::FTPFormat),
      prop::Integer("Timeout", &C::Timeout, 15),
      prop::Boolean("GetZipFromHost", &C::GetZipFromHost, false),
      prop::Boolean("Anonymous", &C::Anonymous, false),
      prop::Boolean("UseConfigEMAILAsPassword", &C::UseConfigEMAILAsPassword, false),
      prop::Boolean("DumpFTPActivity", &C::DumpFTPActivity, false),
      prop::Integer("FormatItemID", &C::FormatItemID, -1),
      prop::Boolean("PassiveMode", &C::PassiveMode, false),
      prop::Integer("Port", &C::Port, 21),
      prop::Boolean("UseTLS", &C::UseTLS, false),
      prop::String("TLSFingerprint", &C::TLSFingerprint),
      prop::Boolean("UseSFTP", &C::UseSFTP, false),
      prop::String("SshIdentityFile", &C::SshIdentityFile),
      prop::String("SshPassphraseFile", &C::SshPassphraseFile),
  };
  return props;
}

// Paths is copied here but has no entry in Properties.
void TGroup::Assign(const TPersistent* Source) {
  const auto* s = dynamic_cast<const TGroup*>(Source);
  if (s == nullptr) return TCollectionItem::Assign(Source);
  GroupName = s->GroupName;
  Prefix = s->Prefix;
  Paths = s->Paths;
}

const TPropList& TGroup::Properties() const {
  static const TPropList props = {
      prop::String("GroupName", &TGroup::GroupName),
      prop::String("Prefix", &TGroup::Prefix),
  };
  return props;
}

void TCopyInfo::Clear() {
  DirectoriesExamined = 0;
  FilesExamined = 0;
  Started = 0;
  ExpectedStart = 0;
  Completed = 0;
  Warnings = 0;
  FilesCopied = 0;
  Terminated = false;
}

// The first line goes in at Node, and each later line goes after the one before it. The last line
// is returned so the caller can keep adding after it. Duration is the TDateTime difference between
// Completed and Started.
TLogItem* TCopyInfo::WriteToLog(TAppLogger& Logger, TLogItem* Node) const {
  TLogItem* last = Logger.InsertEntry(Node, "Expected start time: " + FormatDateTimeC(ExpectedStart));
  auto line = [&](const std::string& Text) { last = Logger.InsertEntryAfter(last, Text); };
  line("Started: " + FormatDateTimeC(Started));
  line("Completed: " + FormatDateTimeC(Completed));
  line("Duration: " + FormatLongTime(Completed - Started));
  line("Directories examined: " + std::to_string(DirectoriesExamined));
  line("Files examined: " + std::to_string(FilesExamined));
  line("Files copied: " + std::to_string(FilesCopied));
  return last;
}

// ---------------------------------------------------------------- the item

TMirrorItem::TMirrorItem(TCollection* Collection)
    : TCollectionItem(Collection), rules_(std::make_unique<TRuleCollection>(this)),
      commonPrefixes_(std::make_unique<TGroupCollection>("TGroup", this)), options_(std::make_unique<TMirrorOptions>()),
      ftpOptions_(std::make_unique<TFTPOptions>()), s3Options_(std::make_unique<TS3Options>()) {
  // A new item's next run is set to the moment it was created; CalculateNextExecution treats that
  // moment as a time that has already come.
  NextExecution = CurrentTime();
}

TMirrorItem::~TMirrorItem() = default;

const TPropList& TMirrorItem::Properties() const {
  using C = TMirrorItem;
  static const TPropList props = {
      prop::String("Name", &C::Name),
      prop::Object<C>("Rules", TPropKind::Collection, [](C& c) -> TPersistent* { return &c.Rules(); }),
      prop::Object<C>("CommonPrefixes", TPropKind::Collection,
                      [](C& c) -> TPersistent* { return &c.CommonPrefixes(); }),
      [] {
        // The path goes through SetDestinationPath, so setting a different value clears
        // DestinationValidated.
        TPropInfo p{"DestinationPath", TPropKind::String};
        p.GetString = [](const TPersistent& o) { return prop::As<C>(o).DestinationPath(); };
        p.SetString = [](TPersistent& o, const std::string& v) { prop::As<C>(o).SetDestinationPath(v); };
        return p;
      }(),
      prop::Boolean("DestinationValidated", &C::DestinationValidated, false),
      prop::Object<C>("Options", TPropKind::Object, [](C& c) -> TPersistent* { return &c.Options(); }),
      prop::Enumeration("LastExecutionState", &C::LastExecutionState, ExecutionStateNames()),
      prop::Object<C>("FTPOptions", TPropKind::Object, [](C& c) -> TPersistent* { return &c.FTPOptions(); }),
      prop::Float("LastExecuted", &C::LastExecuted),
      prop::Float("NextExecution", &C::NextExecution),
      prop::Integer("Interval", &C::Interval, 24),
      prop::Boolean("DumpFileList", &C::DumpFileList, false),
      prop::Boolean("DumpZIPActivity", &C::DumpZIPActivity, false),
      prop::Boolean("DumpActualFiles", &C::DumpActualFiles, false),
      prop::Boolean("DumpDeletedFiles", &C::DumpDeletedFiles, false),
      prop::Boolean("DeleteDeletedFiles", &C::DeleteDeletedFiles, false),
      prop::Boolean("UseFullPathNames", &C::UseFullPathNames, true),
      prop::Integer("Compression", &C::Compression),
      [] {
        // There is only a setter and the property is not stored: a value read in is passed to
        // SetReplicateFullTree and nothing is written back.
        TPropInfo p{"ReplicateFullTree", TPropKind::Boolean};
        p.Stored = false;
        p.SetOrdinal = [](TPersistent& o, int64_t v) { prop::As<C>(o).SetReplicateFullTree(v != 0); };
        return p;
      }(),
      prop::Enumeration("DirectoryReplication", &C::DirectoryReplication, DirectoryTypeNames(),
                        std::optional<TDirectoryTypes>(tdtFull)),
      prop::Enumeration("ThreadPriority", &C::ThreadPriority, ThreadPriorityNames(),
                        std::optional<TThreadPriority>(tpNormal)),
      prop::Boolean("DelayIntervalEnabled", &C::DelayIntervalEnabled, true),
      prop::Integer("DelayInterval", &C::DelayInterval, 5),
      prop::Boolean("ReplicateEmpty", &C::ReplicateEmpty),
      [] {
        // This one and NumberOfOFCRules have only getters, because both are worked out from the
        // rules.
        TPropInfo p{"AllRulesOFC", TPropKind::Boolean};
        p.GetOrdinal = [](const TPersistent& o) -> int64_t { return prop::As<C>(o).AllRulesOFC() ? 1 : 0; };
        return p;
      }(),
      [] {
        TPropInfo p{"NumberOfOFCRules", TPropKind::Integer};
        p.GetOrdinal = [](const TPersistent& o) -> int64_t { return prop::As<C>(o).NumberOfOFCRules(); };
        return p;
      }(),
      prop::Integer("KeepNOlderBackups", &C::KeepNOlderBackups, 1),
      prop::Boolean("ThinHistory", &C::ThinHistory, false),
      prop::Integer("ThinDays", &C::ThinDays, 7),
      prop::Integer("ThinWeeks", &C::ThinWeeks, 4),
      prop::Integer("ThinMonths", &C::ThinMonths, 12),
      prop::Boolean("VolumeNameSpecified", &C::VolumeNameSpecified, false),
      prop::String("VolumeName", &C::VolumeName),
      prop::Boolean("IsFTPItem", &C::IsFTPItem, false),
      prop::Boolean("EncryptArchive", &C::EncryptArchive, false),
      prop::String("PasswordFile", &C::PasswordFile),
      prop::Boolean("IsS3Item", &C::IsS3Item, false),
      prop::Object<C>("S3Options", TPropKind::Object, [](C& c) -> TPersistent* { return &c.S3Options(); }),
  };
  return props;
}

// destinationPath_ is copied directly rather than through SetDestinationPath, so
// DestinationValidated is kept as it is in the source. The rules are sorted after copying. The
// copied common prefixes are then rebuilt from those rules. Progress and status text are not
// copied.
void TMirrorItem::Assign(const TPersistent* Source) {
  const auto* s = dynamic_cast<const TMirrorItem*>(Source);
  if (s == nullptr) return TCollectionItem::Assign(Source);
  Name = s->Name;
  SetRules(s->Rules());
  commonPrefixes_->Assign(&s->CommonPrefixes());
  destinationPath_ = s->destinationPath_;
  DestinationValidated = s->DestinationValidated;
  options_->Assign(&s->Options());
  LastExecutionState = s->LastExecutionState;
  ftpOptions_->Assign(&s->FTPOptions());
  s3Options_->Assign(&s->S3Options());
  LastExecuted = s->LastExecuted;
  NextExecution = s->NextExecution;
  Interval = s->Interval;
  DumpFileList = s->DumpFileList;
  DumpZIPActivity = s->DumpZIPActivity;
  DumpActualFiles = s->DumpActualFiles;
  DumpDeletedFiles = s->DumpDeletedFiles;
  DeleteDeletedFiles = s->DeleteDeletedFiles;
  UseFullPathNames = s->UseFullPathNames;
  Compression = s->Compression;
  DirectoryReplication = s->DirectoryReplication;
  ThreadPriority = s->ThreadPriority;
  DelayIntervalEnabled = s->DelayIntervalEnabled;
  DelayInterval = s->DelayInterval;
  ReplicateEmpty = s->ReplicateEmpty;
  KeepNOlderBackups = s->KeepNOlderBackups;
  ThinHistory = s->ThinHistory;
  ThinDays = s->ThinDays;
  ThinWeeks = s->ThinWeeks;
  ThinMonths = s->ThinMonths;
  VolumeNameSpecified = s->VolumeNameSpecified;
  VolumeName = s->VolumeName;
  IsFTPItem = s->IsFTPItem;
  EncryptArchive = s->EncryptArchive;
  PasswordFile = s->PasswordFile;
  IsS3Item = s->IsS3Item;
  EditDialog = s->EditDialog;
  ListItem = s->ListItem;
  // runState_ is atomic, so the source's value is read with load.
  runState_ = s->runState_.load();
  Modified = true;
  RebuildCommonPrefixes();
}

void TMirrorItem::SetRules(const TRuleCollection& Source) {
  rules_->Assign(&Source);
  SortRules();
}

// Any change to the text, even a different separator, clears DestinationValidated. Modified is set
// even when the value is the same.
void TMirrorItem::SetDestinationPath(const std::string& Value) {
  if (Value != destinationPath_) DestinationValidated = false;
  destinationPath_ = Value;
  Modified = true;
}

// Returns a copy taken while the lock is held.
TMirrorItem::TRunProgress TMirrorItem::Progress() const {
  std::lock_guard<std::mutex> g(statusLock_);
  return progress_;
}

void TMirrorItem::SetProgress(const TRunProgress& Value) {
  std::lock_guard<std::mutex> g(statusLock_);
  progress_ = Value;
  Modified = true;
}

// Change runs while statusLock_ is held. It must not call Progress, SetProgress, StatusText or
// SetStatusText, because std::mutex cannot be locked twice by the same thread.
void TMirrorItem::UpdateProgress(const std::function<void(TRunProgress&)>& Change) {
  std::lock_guard<std::mutex> g(statusLock_);
  Change(progress_);
  Modified = true;
}

std::string TMirrorItem::StatusText() const {
  std::lock_guard<std::mutex> g(statusLock_);
  return statusText_;
}

void TMirrorItem::SetStatusText(const std::string& Value) {
  std::lock_guard<std::mutex> g(statusLock_);
  // Modified is set only when the text really changes.
  if (Value != statusText_) Modified = true;
  statusText_ = Value;
}

void TMirrorItem::SetRunState(uint8_t Value) {
  runState_ = Value;
  Modified = true;
}

int TMirrorItem::NumberOfOFCRules() const {
  int n = 0;
  for (int i = 0; i < rules_->Count(); ++i)
    if (rules_->Items(i)->OnFileChange) ++n;
  return n;
}

// ---------------------------------------------------------------- schedule

bool TMirrorItem::IsDayEnabled(TDateTime Time) const {
  // DayOfWeek: 1 = Sunday ... 7 = Saturday; the set starts with Monday.
  int dow = DayOfWeek(Time);
  // Example: a Wednesday gives dow 4, and 4 - 2 = 2, which is dtWednesday. A Sunday gives 1, which
  // maps to dtSunday, the last name.
  auto day = static_cast<TMirrorOptionsDayType>(dow == 1 ? dtSunday : dow - 2);
  return (options_->OnDays & DayBit(day)) != 0;
}

// Forced wins over everything, including Disabled.
bool TMirrorItem::ShouldExecute(TDateTime Time) const { return options_->Forced || DueBySchedule(Time); }

bool TMirrorItem::DueBySchedule(TDateTime Time) const {
  if (Disabled) return false;
  // Items driven by file changes wait for Ready, which FileChangeSeen sets. They compare the
  // current time, not Time, with NextExecution, and a time equal to it already counts. All other
  // items need Time to be strictly later.
  if (AllRulesOFC()) return options_->Ready && CurrentTime() >= NextExecution && IsDayEnabled(Time);
  return IsDayEnabled(Time) && Time > NextExecution;
}

void TMirrorItem::CalculateNextExecution() {
  const TDateTime now = CurrentTime();
  // A forced run of an item whose time has come (or was never stored) would
  // otherwise leave it due, and it would run again right after; that time
  // has come also when it is this very moment (an item made just now).
  const bool due = IsDayEnabled(now) && !(now < NextExecution);
  // A forced run before its time keeps its schedule. Items driven only by file changes get their
  // time from FileChangeSeen. Items with no enabled days are not stepped.
  if ((!options_->Forced || due) && !AllRulesOFC() && options_->OnDays != 0) {
    // EffectiveInterval is divided by 24, so the step is in days. For example, 24 gives a step of
    // 1.0.
    const double step = EffectiveInterval() / 24.0;
    // t == t is false only for NaN.
    TDateTime t = NextExecution;
    // A value that cannot be stepped (never set, or corrupt) starts from now.
    if (!(t == t) || t < now - 366.0 * 200) t = now;
    // A time long past (never run: 0) is brought up to now in whole steps at
    // once, keeping its time of day; stepping there one by one takes seconds.
    else if (t < now)
      t += std::floor((now - t) / step) * step;
    // Example: a daily step with t 3.5 days back jumps by floor(3.5) = 3 steps to half a day back.
    // The loop then adds one step to reach half a day ahead and stops there if that day is
    // enabled.
    for (;;) {
      t += step;
      if (DueBySchedule(t) && now < t) break;
      // This caps the search at a week. A step of more than 7 days leaves the cap at once.
      if (t - now > 7.0) break;
    }
    NextExecution = t;
    if (t - now > 7.0) {
      ShowItemWarning("Could not properly set next execution time for: " + Name + ", it has been set to next week",
                      "Error setting NextExecution time");
      NextExecution = now + 7.0;
    }
  }
  // These are cleared on every call, even when the schedule was not stepped, so one force or one
  // file change gives one run.
  options_->Ready = false;
  options_->Forced = false;
  Modified = true;
}

void TMirrorItem::FileChangeSeen() {
  const TDateTime now = CurrentTime();
  // Each call moves the time again, so a stream of changes keeps the run back until the changes
  // stop for DelayInterval minutes. For example, 5 gives now + 5 minutes.
  NextExecution = DelayIntervalEnabled ? now + DelayInterval * OneMinute : now;
  options_->Ready = true;
  Modified = true;
}

// ---------------------------------------------------------------- destination

std::string TMirrorItem::GetGenerationPath(int Generation) const {
  // -1 is the in-progress path, except for a direct copy that keeps one backup, which is written
  // straight into the destination. 0 and 1 give the destination itself, and N > 1 gives the path
  // with "-N" added. Example: "D:\Backup\" with generation 3 becomes "D:\Backup-3\".
  std::string result;
  if (Generation == -1) {
    if (options_->CopyType == moctCopy && KeepNOlderBackups == 1) return destinationPath_;
    result = RemoveTrailingSlash(destinationPath_) + "-in-progress";
  } else if (Generation > 1) {
    result = RemoveTrailingSlash(destinationPath_) + "-" + std::to_string(Generation);
  } else {
    result = destinationPath_;
  }
  // An empty destination stays empty instead of becoming a bare separator.
  if (result.empty()) return result;
  // The run hands these paths to the item's device: they carry its separator.
  const char sep = DestinationSeparator();
  // For a remote item every separator is changed. A local path keeps the separators it has, and
  // one is added only when it has no trailing separator.
  if (IsRemoteItem())
    for (char& c : result)
      if (c == '\\' || c == '/') c = sep;
  if (result.back() != '\\' && result.back() != '/') result += sep;
  return result;
}

char TMirrorItem::DestinationSeparator() const { return ItemDestinationSeparator(*this); }

// Example: a remote path "backup\daily" with the separator '/' becomes "/backup/daily/". Local
// paths get no leading separator.
void TMirrorItem::NormalizeDestinationPath() {
  if (destinationPath_.empty()) return;
  const char sep = DestinationSeparator();
  std::string path = destinationPath_;
  for (char& c : path)
    if (c == '\\' || c == '/') c = sep;
  if (path.back() != sep) path += sep;
  if (IsRemoteItem() && path.front() != sep) path.insert(path.begin(), sep);
  // A changed text clears DestinationValidated through the setter.
  SetDestinationPath(path);
}

// Returns 0 when the destination is valid or when the check is skipped. The other codes are 5 for
// an empty path, 7 when the user declines to create a folder, 6 when creating it fails, and 13 for
// a direct copy with more than one backup at a root. Shown, when given, changes how the path looks
// in the questions.
int TMirrorItem::VerifyDestination(const std::string& EmailAddress,
                                   const std::function<std::string(const std::string&)>& Shown) {
  using namespace platform;
  if (DestinationValidated) return 0;
  NormalizeDestinationPath();
  // An object-storage folder needs no making; its editor page tests the connection.
  if (IsS3Item) return 0;
  // Declining the connection returns 0 without setting DestinationValidated, so the question comes
  // back on the next call.
  if (IsFTPItem && ShowMessageBox("Connect to the FTP server to verify the destination path ?",
                                  "Confirm connection to server", mbYesNo, miQuestion) != mrYes)
    return 0;
  std::unique_ptr<TDestinationDevice> device = CreateItemDestinationDevice(*this, EmailAddress);
  if (destinationPath_.empty()) return 5;

  // 0 when the folder exists or was created, else the code.
  auto createOnRequest = [&](const char* Question, const char* Caption) {
    std::string text = Question;
    // Every Question passed in must contain "%s"; the path, as Shown gives it, takes its place.
    text.replace(text.find("%s"), 2, Shown ? Shown(destinationPath_) : destinationPath_);
    if (ShowMessageBox(text, Caption, mbYesNo, miQuestion) != mrYes) return 7;
    try {
      // Only the last folder: a missing one above it is a disk or share that
      // is not there, not something to make on the disk below.
      if (IsRemoteItem())
        device->ForceDirectories(destinationPath_);
      else
        device->CreateDirectory(destinationPath_);
    } catch (const std::exception&) {
      return 6;
    }
    return 0;
  };

  // A typo in the destination must not make folders unasked.
  device->CreateRootOnConnect = false;
  device->Connect();
  if (!device->DirectoryExists(destinationPath_))
    if (int code = createOnRequest("Do you want to create destination path '%s' ?", "Destination path does not exist"))
      return code;
  // GetGenerationPath adds "-N" to the destination, and a root such as "D:\" has no folder name to
  // extend.
  if (options_->CopyType == moctCopy) {
    const bool atRoot =
        IsRemoteItem() ? destinationPath_ == "/" : SameText(ExtractPathRoot(destinationPath_), destinationPath_);
    if (KeepNOlderBackups > 1 && atRoot) return 13;
    if (!device->DirectoryExists(destinationPath_))
      if (int code = createOnRequest("Do you want to create the destination/item path '%s' ?",
                                     "Destination/Item path does not exist"))
        return code;
  }
  // This stays set until SetDestinationPath is given a different path.
  DestinationValidated = true;
  return 0;
}

// ---------------------------------------------------------------- checks

namespace {

// Whether every archive name of a ZIP item (Name-in-progress.zip, Name-N.zip)
// fits the file name limit of the folders it is written to. An FTP server's
// limit cannot be asked for: the common 255 bytes stand for it.
bool ZipNamesFit(const TMirrorItem& Item) {
  // Example: Name "Docs" with KeepNOlderBackups 12 gives 2 digits. The longest name is then 4 +
  // max(16, 5 + 2) = 20, since "-in-progress.zip" has 16 characters and "-12.zip" has 7. A
  // KeepNOlderBackups of 1 is counted as 2, which is 1 digit.
  const std::size_t generation = std::to_string(std::max(2, Item.KeepNOlderBackups)).size();
  const std::size_t longest = Item.Name.size() + std::max<std::size_t>(16, 5 + generation);
  std::size_t limit = Item.IsRemoteItem() ? 255 : ItemNameLimit(Item.DestinationPath());
  // When a temporary folder is chosen, the archive is also written there, so the smaller of the
  // two limits applies.
  if (!Item.IsRemoteItem() && Item.Options().TempFolderVal == 1)
    limit = std::min(limit, ItemNameLimit(Item.Options().TempFolder));
  return longest <= limit;
}

} // namespace

// The first check that fails sets the code. ConflictingItems is cleared first and filled only for
// codes 10 and 11. The path is normalized first so that comparisons see the same separators.
// Exclude lets the caller skip one item, such as the stored copy of the item being edited.
int TMirrorItem::Validate(const TCollection* ItemList, const TMirrorItem* Exclude) {
  ConflictingItems.clear();
  NormalizeDestinationPath();
  if (IsFTPItem) {
    // SFTP lists without a format and may log in without a password (key, agent).
    const bool sftp = ftpOptions_->UseSFTP;
    if (ftpOptions_->FormatItemID < 1 && !sftp) return 1;
    if (ftpOptions_->ServerAddr.empty()) return 2;
    if (ftpOptions_->UserName.empty() && !ftpOptions_->Anonymous) return 3;
    if (ftpOptions_->Password.empty() && !ftpOptions_->UseConfigEMAILAsPassword && !sftp) return 4;
  }
  if (VolumeNameSpecified && VolumeName.empty()) return 12;
  // Only listing or deleting the files removed from the source makes a shared folder a problem.
  // FTP items match on server and path, ignoring case. Object-storage items must match exactly on
  // endpoint, bucket and path. Local items match on path, ignoring case. Items of different kinds
  // never conflict.
  if (options_->CopyType == moctCopy && (DumpDeletedFiles || DeleteDeletedFiles)) {
    Assert(ItemList != nullptr, "Item list cannot be nil", "UMirrorItem");
    for (int i = 0; i < ItemList->Count(); ++i) {
      const auto* other = dynamic_cast<const TMirrorItem*>(ItemList->GetItem(i));
      Assert(other != nullptr, "Item within mirror item list is not a TMirrorItem!!!", "UMirrorItem");
      if (other == Exclude || other == this) continue;
      bool conflict = false;
      if (IsFTPItem && other->IsFTPItem)
        conflict = SameText(ftpOptions_->ServerAddr, other->FTPOptions().ServerAddr) &&
                   SameText(destinationPath_, other->DestinationPath());
      else if (IsS3Item && other->IsS3Item)
        conflict = s3Options_->Endpoint == other->S3Options().Endpoint &&
                   s3Options_->Bucket == other->S3Options().Bucket && destinationPath_ == other->DestinationPath();
      else if (!IsRemoteItem() && !other->IsRemoteItem())
        conflict = SameText(destinationPath_, other->DestinationPath());
      if (conflict) {
        if (!ConflictingItems.empty()) ConflictingItems += ", ";
        ConflictingItems += other->Name;
      }
    }
    // When both options are on, 11 is returned.
    if (!ConflictingItems.empty()) return DeleteDeletedFiles ? 11 : 10;
  }
  if (options_->CopyType == moctZIP && options_->TempFolderVal == 1) {
    if (options_->TempFolder.empty()) return 14;
    if (!ItemDirectoryExists(options_->TempFolder)) return 15;
  }
  if (options_->CopyType == moctZIP && !ZipNamesFit(*this)) return 16;
  if (!IsRemoteItem() && options_->CopyType == moctCopy && !destinationPath_.empty()) {
    // A destination inside a folder it backs up would back itself up.
    for (int i = 0; i < rules_->Count(); ++i) {
      std::string source = rules_->Items(i)->SourceDirectory;
      if (source.empty()) continue;
      // The separator stops "C:\Data2\" from matching the source "C:\Data". Example: the source
      // "C:\Data" becomes "C:\Data\", and the destination "c:\data\backup\" then returns 17.
      if (source.back() != '\\' && source.back() != '/') source += '\\';
      if (destinationPath_.size() >= source.size() && SameText(destinationPath_.substr(0, source.size()), source))
        return 17;
    }
  }
  return 0;
}

void TMirrorItem::ValidationMessage(int Code, std::string& Msg) const {
  static const char* const texts[] = {
      "A formatter must be selected if you intend to use FTP",
      "FTP Server address must be specified",
      "Username must be specified",
      "Password for FTP server was not specified",
      "Destination folder must be specified",
      "Unable to create specified directory",
      "Creation of specified directory cancelled",
      "Unable to create specified FTP directory",
      "Creation of specified FTP directory cancelled",
      "Another item is already backing up to this directory and the option 'List files that have been deleted "
      "from the source' would cause invalid information to be written to the log. Please change the items "
      "destination path",
      "Another item is already backing up to this directory and the option 'Delete files no longer on the "
      "source' would cause other backup files to be deleted (this is probably not what you want to do!). Please "
      "change the items destination path.",
      "\"Prompt if volume loaded\" is enabled, but no volume name has been specified",
      "You may not backup to the root of any device, if direct copy is enabled, and \"keep last n backups\" is "
      "greater than 1.\rPlease specify a directory that resides within the device specified, or change the "
      "number of backups kept to 1",
      "Temporary folder must be specified (cannot be blank)",
      "Temporay folder specified does not exist, please check your entry",
      "The item's name is too long for its ZIP archives: ",
      "The destination folder lies inside a source folder of this item, so each backup would copy the earlier ones "
      "again. Please choose a destination outside the item's source folders",
  };
  // Codes outside 1..17 leave Msg as it was. The table is indexed by Code - 1. Codes 8 and 9 have
  // texts but are not returned by Validate or VerifyDestination.
  if (Code < 1 || Code > 17) return;
  Msg = texts[Code - 1];
  // The names use the same max(2, KeepNOlderBackups) as ZipNamesFit, so the message shows the
  // names that were checked.
  if (Code == 16)
    Msg += "\"" + Name + "-in-progress.zip\" or \"" + Name + "-" + std::to_string(std::max(2, KeepNOlderBackups)) +
           ".zip\" would be longer than the destination allows for a file name. Please choose a shorter name";
  if (Code == 10 || Code == 11) Msg += "\rThe conflicting items are: " + ConflictingItems;
}

bool TMirrorItem::CheckExternalPrograms(std::string& Msg) const {
  // An empty program path means no program and passes. The before program is checked first.
  if (!options_->BeforeProg.empty() && !ItemFileExists(options_->BeforeProg)) {
    Msg = "Program to be executed before item begins does not exist";
    return false;
  }
  if (!options_->AfterProg.empty() && !ItemFileExists(options_->AfterProg)) {
    Msg = "Program to be executed after item completes does not exist";
    return false;
  }
  return true;
}

// Stops at the first rule whose check leaves a message. RuleIndex is set to 0 when every rule
// passes.
bool TMirrorItem::CheckRuleSources(int& RuleIndex, std::string& Msg) {
  for (int i = 0; i < rules_->Count(); ++i) {
    std::string message;
    rules_->Items(i)->CheckSourceDirectory(message);
    if (!message.empty()) {
      RuleIndex = i;
      Msg = message;
      return false;
    }
  }
  RuleIndex = 0;
  return true;
}

void TMirrorItem::SortRules() {
  // An empty rule list leaves Modified as it is.
  if (rules_->Count() == 0) return;
  TCollectionSort sorter;
  sorter.Compare = CompareRules;
  sorter.Sort(*rules_);
  Modified = true;
}

// Groups the rules by the root of their source folder, ignoring case; sources without a root are
// skipped. Each group then gets a prefix. It starts from the group's longest path, which drops the
// Prefix set when the group was made, and is shortened with ExtractPathPart until every path
// contains it. The test uses find, so a path only has to contain the prefix somewhere, not start
// with it.
void TMirrorItem::RebuildCommonPrefixes() {
  commonPrefixes_->Clear();
  for (int i = 0; i < rules_->Count(); ++i) {
    const std::string& source = rules_->Items(i)->SourceDirectory;
    const std::string root = ExtractPathRoot(source);
    if (root.empty()) continue;
    const std::string below = StripPathRoot(source);
    TGroup* group = nullptr;
    for (int g = 0; g < commonPrefixes_->Count() && group == nullptr; ++g)
      if (SameText(commonPrefixes_->Items(g)->GroupName, root)) group = commonPrefixes_->Items(g);
    if (group == nullptr) {
      group = commonPrefixes_->Add();
      group->GroupName = root;
      group->Prefix = below;
    }
    group->Paths.push_back(below);
  }
  for (int g = 0; g < commonPrefixes_->Count(); ++g) {
    TGroup* group = commonPrefixes_->Items(g);
    std::string prefix;
    for (const auto& p : group->Paths)
      if (p.size() > prefix.size()) prefix = p;
    auto allContain = [&] {
      for (const auto& p : group->Paths)
        if (p.find(prefix) == std::string::npos) return false;
      return true;
    };
    while (!prefix.empty() && !allContain()) prefix = ExtractPathPart(RemoveTrailingSlash(prefix));
    group->Prefix = prefix;
  }
}

// An unknown group gives an empty prefix.
std::string TMirrorItem::GetPrefixForGroup(const std::string& GroupName) const {
  for (int g = 0; g < commonPrefixes_->Count(); ++g)
    if (SameText(commonPrefixes_->Items(g)->GroupName, GroupName)) return commonPrefixes_->Items(g)->Prefix;
  return {};
}

} // namespace tarnwall
