#include "copy/DirectCopy.h"

#include <algorithm>

#include "config/PathRoutines.h"
#include "copy/BackupLayout.h"
#include "copy/GenerationRecord.h"
#include "copy/HistoryThinning.h"
#include "platform/Clock.h"
#include "platform/DriveTable.h"
#include "platform/FileSystem.h"
#include "platform/WinError.h"

namespace tarnwall {

namespace {

constexpr const char* kModule = "ThDirectCopy";

// WaitForFileAccess: access and sharing codes.
constexpr int kAccessRead = 0;
constexpr int kAccessReadWrite = 2;
constexpr int kShareRead = 0;
constexpr int kShareReadWrite = 2;

// Path without its trailing separator, cut after the separator before that.
std::string ParentOf(const std::string& Dir) {
  const std::string path = RemoveTrailingSlash(Dir);
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

} // namespace

TLogItem* TDirectCopyInfo::WriteToLog(TAppLogger& Logger, TLogItem* Node) const {
  TLogItem* last = TCopyInfo::WriteToLog(Logger, Node);
  last = Logger.InsertEntryAfter(last, "Directories created: " + std::to_string(DirectoriesCreated));
  if (FilesLinked == 0) return last;
  return Logger.InsertEntryAfter(last, "Files linked to the previous backup: " + std::to_string(FilesLinked));
}

TDirectCopy::TDirectCopy(TAppLogger& Log) : TCopyBase(Log) {}

std::unique_ptr<TCopyInfo> TDirectCopy::CreateInfo() { return std::make_unique<TDirectCopyInfo>(); }

void TDirectCopy::DirectoryCreated(const std::string&) { ++static_cast<TDirectCopyInfo&>(Info()).DirectoriesCreated; }

std::string TDirectCopy::Base() const {
  std::string base = Item()->GetGenerationPath(-1);
  if (DestDevice() != nullptr) DestDevice()->ConvertSeparators(base);
  return base;
}

std::string TDirectCopy::DrivePart(const std::string& Path) { return BackupDrivePart(Path); }

bool TDirectCopy::IncludesDrivePart() const {
  return Item()->CommonPrefixes().Count() > 1 || Item()->DirectoryReplication == tdtFull;
}

std::string TDirectCopy::CalcDestinationDirectory(const TRule& Rule, const std::string& Dir) const {
  std::string result = Base() + MirrorRelativeDirectory(*Item(), Rule, Dir);
  if (DestDevice() != nullptr) DestDevice()->ConvertSeparators(result);
  return result;
}

void TDirectCopy::CalcDestinationPath(TRuleBasedDirectoryScanner&, const TRule& Rule, const std::string& Dir,
                                      const std::string& FileName, std::string& Dest) {
  // The scanner asks once per directory and then once per file in it.
  if (&Rule != lastRule_ || Dir != lastDir_) {
    lastDestDir_ = CalcDestinationDirectory(Rule, Dir);
    lastRule_ = &Rule;
    lastDir_ = Dir;
  }
  Dest = lastDestDir_ + FileName;
}

void TDirectCopy::PrepareDestination() {
  const std::string base = Base();
  try {
    const bool preview = Item()->Options().PreviewOnly;
    // An in-progress folder left by a run that was killed holds a partial
    // copy that may hold files no longer on the source: start afresh.
    if (!preview && Item()->KeepNOlderBackups > 1 && DestDevice()->DirectoryExists(base)) {
      NoteWrite();
      DestDevice()->DeleteTree(base);
      LogUnder(RunLogNode(), "Temporary backup directory " + base + " of an interrupted run was removed");
    }
    if (!preview && Item()->KeepNOlderBackups > 1) {
      // The newest complete backup lends the new one its unchanged files;
      // the empty folder a first run's connect made is none.
      const std::string first = GenerationPath(1);
      if (DestDevice()->DirectoryExists(first)) {
        auto search = DestDevice()->CreateSearch(ddAllEntries);
        search->FindFirst(first);
        if (!search->Eof()) {
          if (DestDevice()->CanLink())
            LinkFrom(base, first);
          else
            SayWhyNotLinked(platform::ERROR_NOT_SUPPORTED);
        }
      }
    }
    if (DestDevice()->DirectoryExists(base)) return;
    if (preview) {
      LogUnder(PreviewNode(), "Base directory, " + base + ", created");
      return;
    }
    NoteWrite();
    DestDevice()->ForceDirectories(base);
    DirectoryCreated(base);
  } catch (const Exception& e) {
    throw ECopyException("Error creating direct destination path '" + base + "', error: " + e.Message());
  }
}

void TDirectCopy::ExpectCopies() {
  if (!Scanner || !Scanner->ReducedByFolder() || Item()->Options().PreviewOnly || DestDevice() == nullptr) return;
  const TCopyList& list = Scanner->CopyList;
  std::vector<std::string> folders;
  folders.reserve(list.FolderCount());
  for (std::uint32_t f = 0; f < list.FolderCount(); ++f) folders.push_back(list.DestFolder(f));
  std::vector<TDestinationDevice::TExpectedCopy> copies(list.Count());
  std::uint32_t attr = 0;
  for (std::size_t i = 0; i < list.Count(); ++i) {
    const std::uint32_t folder = list.FolderOf(i);
    // A copy that replaces a file is made otherwise.
    if (folders[folder].empty() || (HasReplacedFiles() && KnownDestinationAttr(list.Dest(i), attr))) continue;
    copies[i].Folder = folder;
    copies[i].Mode = list.Mode(i);
  }
  DestDevice()->ExpectCopies(std::move(folders), std::move(copies));
}

void TDirectCopy::CopyFiles() {
  SetStatus("Copying");
  BeginProgress();
  // One look at the drive table for the whole copy, not one per file.
  const platform::DriveTablePin pin;
  LinkUnchangedFiles();
  if (Terminated()) return;
  ExpectCopies();
  struct EndCopies {
    TDestinationDevice* Device;
    ~EndCopies() {
      if (Device == nullptr) return;
      Device->CopyIndex = TDestinationDevice::NoCopyIndex;
      Device->EndCopies();
    }
  } end{DestDevice()};
  for (std::size_t i = 0, count = FilesToCopyCount(); i < count; ++i) {
    const TFileToCopy file = FileToCopy(i);
    if (file.Dest == "<no file match>") throw EAssertionFailed("Unable to match file " + file.Source, kModule);
    SetFileBeingCopied(file);
    if (end.Device != nullptr) end.Device->CopyIndex = i;
    CopySingleFile(file.Source, file.Dest);
    if (Terminated()) break;
  }
}

void TDirectCopy::LinkUnchangedFiles() {
  const TCopyList& list = FilesToLink();
  if (list.Empty()) return;
  TDestinationDevice& device = *DestDevice();
  auto& info = static_cast<TDirectCopyInfo&>(Info());
  bool links = true;
  for (std::size_t i = 0; i < list.Count() && !Terminated(); ++i) {
    const std::string dest = list.Dest(i);
    if (dest.empty() || BelowUnusableFolder(dest)) continue;
    const std::string source = list.Source(i);
    if (links) {
      NoteWrite();
      platform::WinError code = platform::ERROR_SUCCESS;
      const auto result = device.LinkUnchanged(source, ReferenceFile(dest), dest, code);
      if (result == TDestinationDevice::TLinkResult::Linked) {
        ++info.FilesLinked;
        CountDone(list.Size(i));
        continue;
      }
      if (result == TDestinationDevice::TLinkResult::Failed) {
        SayWhyNotLinked(code);
        // The file system has no links at all: no use asking for each file.
        links = code != platform::ERROR_NOT_SUPPORTED && code != platform::ERROR_NOT_SAME_DEVICE;
      }
    }
    SetFileBeingCopied(TFileToCopy{source, dest, list.Attr(i), list.Size(i), true});
    CopySingleFile(source, dest);
  }
}

void TDirectCopy::SayWhyNotLinked(platform::WinError Code) {
  if (std::find(notLinkedSaid_.begin(), notLinkedSaid_.end(), Code) != notLinkedSaid_.end()) return;
  notLinkedSaid_.push_back(Code);
  std::string why;
  switch (Code) {
  case platform::ERROR_NOT_SUPPORTED:
    why = "the destination cannot give a file a second name (hard link)";
    break;
  case platform::ERROR_NOT_SAME_DEVICE:
    why = "the previous backup lies on another file system";
    break;
  case platform::ERROR_TOO_MANY_LINKS:
    why = "some files are at the file system's limit of names per file";
    break;
  default:
    why = platform::SysErrorMessage(Code);
    break;
  }
  LogUnder(RunLogNode(), "Unchanged files were copied, not shared with the previous backup: " + why);
}

void TDirectCopy::CopySingleFile(const std::string& Source, const std::string& Dest) {
  // A dozen path mappings follow; one look at the drive table serves them all.
  const platform::DriveTablePin pin;
  TDestinationDevice& device = *DestDevice();
  const TMirrorOptions& options = Item()->Options();
  // The attributes the scan just listed, else asked of the file system.
  std::uint32_t attr = 0;
  std::int64_t size = 0;
  if (!ScannedFacts(Source, attr, size) && platform::Fs().GetFileAttributes(Source, attr) != platform::ERROR_SUCCESS)
    attr = 0;

  if (BelowUnusableFolder(Dest) || !ReplaceFolderInTheWay(Dest)) return;
  std::uint32_t destAttr = 0;
  NoteWrite();
  const bool replaces = KnownDestinationAttr(Dest, destAttr);
  // A device with links replaces a read-only file itself, and never clears
  // the bit of a file older backups share.
  if (replaces && (destAttr & platform::faReadOnly) != 0 && !device.CanLink())
    device.SetFileAttr(Dest, destAttr & ~platform::faReadOnly);

  const std::string name = TDestinationDevice::LastPathComponent(Source);
  SetCurrentFile(name);
  SetStatus(name);
  try {
    if (options.CheckToSeeIfFilesOpen && options.OpenFileCheckType == ofctWait) {
      const int share = RequireWriteAccess ? kShareRead : kShareReadWrite;
      const int timeout = options.OpenFileCheckTime;
      SetStatus("Wait: " + TDestinationDevice::LastPathComponent(Dest));
      // A destination that does not exist yet is no one's open file.
      if (device.FileExists(Dest) && !WaitForFileAccess(Dest, kAccessReadWrite, timeout, share)) {
        FileSkipped(Dest + " (timed out @ dest)");
        return;
      }
      SetStatus("Wait: " + name);
      if (!WaitForFileAccess(Source, kAccessRead, timeout, share)) {
        FileSkipped(Source + " (timed out on source)");
        return;
      }
    }
    device.ReplacesExisting = replaces;
    device.CopyFile(Source, Dest);
    if (!device.CopyWarning.empty()) LogError(device.CopyWarning);
    device.SetFileAttr(Dest, attr);
    TCopyBase::CopySingleFile(Source, Dest);
  } catch (const EDestinationDeviceWarningException& e) {
    LogError(e.Message());
  } catch (const Exception& e) {
    LogError(e.Message());
    // A file deleted from the source since the scan is not a failed run.
    if (platform::Fs().FileExists(Source)) Terminate();
  }
}

bool TDirectCopy::KeepLastBackups() {
  const int keep = Item()->KeepNOlderBackups;
  if (keep <= 1) return true;
  if (Item()->Options().PreviewOnly) {
    const TMirrorItem& item = *Item();
    if (item.ThinsHistory())
      LogUnder(PreviewNode(), "Every backup of the last day, then one a day for " + std::to_string(item.ThinDays) +
                                  " days, one a week for " + std::to_string(item.ThinWeeks) +
                                  " weeks and one a month for " + std::to_string(item.ThinMonths) +
                                  " months will be kept");
    else
      LogUnder(PreviewNode(), "Last " + std::to_string(keep) + " backups will be kept");
    return true;
  }
  RecordMade();
  // The new copy must be on disk before the oldest one goes.
  MakeDurable();
  TDestinationDevice& device = *DestDevice();
  // Connecting makes the destination folder when it is missing (the first
  // run, or a crash before the new backup took its name): that empty folder
  // is no backup and must not push a real one out of the generations.
  const std::string first = GenerationPath(1);
  NoteWrite();
  if (device.DirectoryExists(first)) {
    auto search = device.CreateSearch(ddAllEntries);
    search->FindFirst(first);
    if (search->Eof()) device.RemoveDirectory(first);
  }
  // From here on the run puts the new backup in place before it honours a
  // stop (FinishBackup): a shift left half done would cost the newest backup.
  shifting_ = true;
  // The older generations move up and the second place is freed; the
  // destination itself keeps the old backup until the new one takes its
  // name in one step (PlaceNewBackup).
  if (Item()->ThinsHistory())
    ThinGenerations();
  else
    Shift(2, keep);
  const std::string second = GenerationPath(2);
  if (device.DirectoryExists(second)) device.DeleteTree(second);
  return true;
}

std::string TDirectCopy::GenerationPath(int Generation) const {
  std::string path = Item()->GetGenerationPath(Generation);
  DestDevice()->ConvertSeparators(path);
  return path;
}

void TDirectCopy::Shift(int Generation, int Keep) {
  TDestinationDevice& device = *DestDevice();
  if (Generation == Keep || !device.DirectoryExists(GenerationPath(Generation))) return;
  Shift(Generation + 1, Keep);
  if (device.DirectoryExists(GenerationPath(Generation + 1))) device.DeleteTree(GenerationPath(Generation + 1));
  device.MoveDirectory(GenerationPath(Generation), GenerationPath(Generation + 1));
}

void TDirectCopy::RecordMade() {
  made_ = static_cast<std::int64_t>(DateTimeToTimeT(platform::Now()));
  NoteWrite();
  DestDevice()->CreateDirectory(Base() + GenerationRecordName(made_));
}

bool TDirectCopy::IsRunRecord(const std::string& Path) const {
  const std::string path = RemoveTrailingSlash(Path);
  const std::string base = Base();
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
         IsGenerationRecordName(path.substr(base.size()));
}

std::vector<int> TDirectCopy::OlderGenerations() {
  TDestinationDevice& device = *DestDevice();
  const std::string first = RemoveTrailingSlash(GenerationPath(1));
  const std::string parent = ParentOf(GenerationPath(1));
  const std::string stem = TDestinationDevice::LastPathComponent(first) + "-";
  std::vector<int> numbers;
  auto search = device.CreateSearch(ddAllEntries);
  for (search->FindFirst(parent); !search->Eof(); search->FindNext()) {
    const std::string name = search->GetName();
    if ((search->GetAttr() & platform::faDirectory) == 0 || name.size() <= stem.size() ||
        name.size() > stem.size() + 6 || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] == '0')
      continue;
    const std::string digits = name.substr(stem.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const int number = std::stoi(digits); number >= 2) numbers.push_back(number);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::optional<std::int64_t> TDirectCopy::GenerationMade(int Number) {
  auto search = DestDevice()->CreateSearch(ddAllEntries);
  for (search->FindFirst(GenerationPath(Number)); !search->Eof(); search->FindNext())
    if ((search->GetAttr() & platform::faDirectory) != 0)
      if (const auto made = GenerationRecordTime(search->GetName())) return made;
  return std::nullopt;
}

void TDirectCopy::ThinGenerations() {
  const TMirrorItem& item = *Item();
  std::vector<int> numbers{1};
  const std::vector<int> older = OlderGenerations();
  numbers.insert(numbers.end(), older.begin(), older.end());
  // The new backup first; a generation without a record (made before
  // records were kept) is kept, as its age is not known.
  std::vector<std::int64_t> made{made_};
  std::vector<int> dated{0};
  for (int number : numbers) {
    if (number == 1 && !DestDevice()->DirectoryExists(GenerationPath(1))) continue;
    if (const auto when = GenerationMade(number)) {
      made.push_back(*when);
      dated.push_back(number);
    }
  }
  const std::vector<bool> keep = BackupsToKeep(made, made_, {item.ThinDays, item.ThinWeeks, item.ThinMonths});
  std::vector<int> dropped;
  for (std::size_t i = 1; i < keep.size(); ++i)
    if (!keep[i]) dropped.push_back(dated[i]);
  std::vector<int> kept;
  for (int number : older)
    if (std::find(dropped.begin(), dropped.end(), number) == dropped.end()) kept.push_back(number);
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it)
    if (*it != 1) RemoveGeneration(*it, "no longer kept by the thinned history");
  dropReplaced_ = !dropped.empty() && dropped.front() == 1;
  Renumber(kept, 3);
}

void TDirectCopy::DropReplaced() {
  if (!dropReplaced_) return;
  dropReplaced_ = false;
  RemoveGeneration(2, "no longer kept by the thinned history");
  std::vector<int> older = OlderGenerations();
  Renumber(older, 2);
}

void TDirectCopy::RemoveGeneration(int Number, const std::string& Why) {
  const std::string path = GenerationPath(Number);
  NoteWrite();
  DestDevice()->DeleteTree(path);
  LogUnder(RunLogNode(), "Backup " + path + " was removed, " + Why);
}

void TDirectCopy::Renumber(const std::vector<int>& Numbers, int First) {
  TDestinationDevice& device = *DestDevice();
  const auto move = [&](std::size_t i) {
    const int target = First + static_cast<int>(i);
    if (Numbers[i] == target) return;
    NoteWrite();
    device.MoveDirectory(GenerationPath(Numbers[i]), GenerationPath(target));
  };
  // Those that move down free their places before the ones behind them
  // come; those that move up (by one, never past another) go last first.
  for (std::size_t i = 0; i < Numbers.size(); ++i)
    if (Numbers[i] > First + static_cast<int>(i)) move(i);
  for (std::size_t i = Numbers.size(); i-- > 0;)
    if (Numbers[i] < First + static_cast<int>(i)) move(i);
}

void TDirectCopy::CopyFolderMetadata() {
  if (!Scanner) return;
  TDestinationDevice& device = *DestDevice();
  const bool all = Item()->ReplicateEmpty;
  // One look at the drive table for the whole pass: it only maps paths.
  const platform::DriveTablePin pin;
  for (const auto& [dir, dest] : Scanner->DirectoryList) {
    if (dest.empty() || (!all && !Scanner->NeededDirectories.Contains(dir)) || BelowUnusableFolder(dest)) continue;
    try {
      if (device.CopyFolderMetadata(dir, dest)) NoteWrite();
    } catch (const Exception& e) {
      LogError(e.Message());
    }
  }
}

void TDirectCopy::FinishBackup() {
  const int keep = Item()->KeepNOlderBackups;
  // A preview leaves the destination as it found it.
  if (Item()->Options().PreviewOnly || DestDevice() == nullptr) return;
  // Once the generations shifted, the new backup is finished whatever came
  // after; a stop is honoured before the shift or after this.
  const bool stopped = Terminated() && !shifting_;
  // Last, when nothing more is written into the folders: their times stay.
  if (!stopped) CopyFolderMetadata();
  if (keep <= 1) return;
  TDestinationDevice& device = *DestDevice();
  const std::string base = Base();
  NoteWrite();
  if (stopped) {
    if (device.DirectoryExists(base)) {
      device.DeleteTree(base);
      LogError("Temporary backup directory " + base + " was removed");
    } else {
      LogError("Backup was abnormally terminated, but the temporary backup directory " + base + " did not exist!");
    }
    return;
  }
  try {
    if (!device.DirectoryExists(base)) return;
    const std::string first = GenerationPath(1);
    if (!shifting_ && device.DirectoryExists(first)) {
      LogError("Backup completed, but left as " + base + ", because the directory " + first + " already exists");
      return;
    }
    PlaceNewBackup(base);
    DropReplaced();
    if (Terminated())
      LogUnder(RunLogNode(), "The run was stopped after the older backups were shifted: the new backup " + first +
                                 " was put in place first");
  } catch (const Exception& e) {
    LogError(e.Message() + ", error moving completed backup to its proper location");
    Terminate();
  }
}

void TDirectCopy::PlaceNewBackup(const std::string& NewBackup) {
  TDestinationDevice& device = *DestDevice();
  const std::string first = GenerationPath(1);
  if (!device.DirectoryExists(first)) {
    device.MoveDirectory(NewBackup, first);
    return;
  }
  // The old backup keeps the destination's name until the new one takes it
  // in one step: a kill at any moment leaves the old or the new backup there.
  const std::string second = GenerationPath(2);
  device.MoveDirectory(NewBackup, second);
  if (device.ExchangeDirectories(first, second)) return;
  // A file system that cannot exchange: a short moment without the name.
  device.MoveDirectory(first, NewBackup);
  device.MoveDirectory(second, first);
  device.MoveDirectory(NewBackup, second);
}

std::unordered_set<std::string> TDirectCopy::KeptDestinationFolders() const {
  TDestinationDevice& device = *DestDevice();
  const std::string base = Base();
  std::unordered_set<std::string> kept{base};
  if (IncludesDrivePart()) {
    for (int i = 0; i < Item()->CommonPrefixes().Count(); ++i) {
      std::string drive = base + DrivePart(Item()->CommonPrefixes().Items(i)->GroupName);
      device.ConvertSeparators(drive);
      kept.insert(drive);
      kept.insert(ParentOf(drive));
    }
  }
  const auto keep = [&](const std::string& Dir) {
    std::string dest;
    Scanner->LookupDirectory(Dir, dest);
    Assert(dest != "<no dir match>", "Unable to match directory during Remove()", kModule);
    // The folders between the base and a kept folder hold something that is
    // on the source, so they are not "no longer on source" either.
    for (std::string up = dest; up.size() > base.size() && kept.insert(up).second;) up = ParentOf(up);
  };
  if (Item()->ReplicateEmpty)
    for (const auto& [dir, dest] : Scanner->DirectoryList) keep(dir);
  else
    for (const std::string& dir : Scanner->NeededDirectories) keep(dir);
  return kept;
}

void TDirectCopy::RemoveDeletedFiles() {
  if (Scanner->ReducedByFolder()) {
    RemoveDeletedFilesByFolder();
    return;
  }
  TDestinationDevice& device = *DestDevice();
  const std::string base = Base();

  TDirectoryScanner walker(device);
  walker.Options.Subdirectories = true;
  walker.Options.Masks = ScannerMaskAll;
  walker.Options.Directory = base;
  walker.Scan();

  for (const auto& [key, rec] : Scanner->Candidates) {
    (void)key;
    std::string dest;
    Scanner->LookupFile(rec.Directory + rec.Name, dest);
    Assert(dest != "<no file match>", "Unable to match file during Remove()", kModule);
    walker.FileList.Remove(dest);
  }

  if (!walker.DirectoryList.Contains(base))
    throw EAssertionFailed("Fatal error: Unable to find destination path: " + base + ", in dir-scan list", kModule);
  const std::unordered_set<std::string> kept = KeptDestinationFolders();

  std::vector<std::string> files;
  for (const std::string& file : walker.FileList) {
    // Leftovers of a copy that was killed are removed, never listed.
    if (IsCopyTempName(TDestinationDevice::LastPathComponent(file))) {
      RemoveCopyLeftover(file);
      continue;
    }
    files.push_back(file);
  }
  std::vector<std::string> dirs;
  for (const auto& [dir, value] : walker.DirectoryList)
    if (!kept.contains(dir)) dirs.push_back(dir);
  ListDelete(&files, &dirs);
}

// The scan listed each destination folder of a source folder and kept what
// it holds beyond the source: only the folders it did not list (those above
// the rules' folders, and those no source folder stands for) are read here,
// one at a time.
void TDirectCopy::RemoveDeletedFilesByFolder() {
  TDestinationDevice& device = *DestDevice();
  const std::string base = Base();
  const char separator = device.Separator;
  const std::unordered_set<std::string> kept = KeptDestinationFolders();
  const auto& listedFolders = ListedFolders();

  std::vector<std::string> files, dirs;
  // The scan's finds, but for a file the copy replaced by a folder since.
  for (const std::string& file : OrphanFiles())
    if (!kept.contains(file + separator) || !device.DirectoryExists(file)) files.push_back(file);

  // Lists Dir now: its files go to files, its folders' names to Subfolders.
  auto search = device.CreateSearch(ddAllEntries);
  const auto listNow = [&](const std::string& Dir, std::vector<std::string>& Subfolders) {
    try {
      search->FindFirst(Dir);
    } catch (const EDestinationDeviceException&) {
      // A folder the copy replaced by a file since it was seen is passed by.
      if (Dir == base || device.DirectoryExists(Dir)) throw;
      return;
    }
    for (; !search->Eof(); search->FindNext()) {
      const std::string name = search->GetName();
      if (!IsActionableEntryName(name)) continue;
      if ((search->GetAttr() & platform::faDirectory) != 0) {
        Subfolders.push_back(name);
      } else if (IsCopyTempName(name)) {
        // Leftovers of a copy that was killed are removed, never listed.
        RemoveCopyLeftover(Dir + name);
      } else {
        files.push_back(Dir + name);
      }
    }
  };

  if (!device.DirectoryExists(base))
    throw EAssertionFailed("Fatal error: Unable to find destination path: " + base + ", in dir-scan list", kModule);
  std::vector<std::string> pending{base};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    const platform::DriveTablePin pin;
    std::vector<std::string> subfolders;
    const auto listed = listedFolders.find(dir);
    if (listed != listedFolders.end())
      subfolders = listed->second.Subfolders;
    else
      listNow(dir, subfolders);
    for (const std::string& name : subfolders) {
      std::string sub = dir + name + separator;
      if (!kept.contains(sub)) {
        // The copy may have replaced it by a file since the scan saw it.
        if (listed != listedFolders.end() && !device.DirectoryExists(sub)) continue;
        dirs.push_back(sub);
      }
      pending.push_back(std::move(sub));
    }
  }
  std::sort(files.begin(), files.end(), TScanKeyLess());
  std::sort(dirs.begin(), dirs.end(), TScanKeyLess());
  ListDelete(&files, &dirs);
}

void TDirectCopy::DeleteListedFile(const std::string& Path) { DeleteListed(Path, false); }

void TDirectCopy::DeleteListedDirectory(const std::string& Path) { DeleteListed(Path, true); }

void TDirectCopy::DeleteListed(const std::string& Path, bool Directory) {
  // The run's record of when the backup was made is no source file.
  if (Directory && IsRunRecord(Path)) return;
  TLogItem* entry = Directory ? LogDeletedDirectory(Path) : LogDeletedFile(Path);
  if (!DeletesFiles()) return;
  NoteWrite();
  TDestinationDevice& device = *DestDevice();
  try {
    device.SetFileAttr(Path, 0);
    if (Directory)
      device.RemoveDirectory(Path);
    else
      device.DeleteFile(Path);
    if (entry != nullptr) entry->SetText(entry->Text() + ", removed");
  } catch (const Exception& e) {
    if (entry == nullptr) return;
    entry->SetText(entry->Text() + (Directory ? ", error while removing directory [" : ", error while removing [") +
                   e.Message() + "]");
    entry->SetMsgType(TLogMessageType::lmtWarning);
  }
}

} // namespace tarnwall
