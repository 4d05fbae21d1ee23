#include "copy/ZipCopy.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <unordered_set>

#include "base/AsciiCase.h"
#include "config/FileRoutines.h"
#include "config/PathRoutines.h"
#include "copy/ArchivePassword.h"
#include "copy/BackupLayout.h"
#include "platform/FileSystem.h"

namespace tarnwall {

namespace {

std::string MessageOf(const std::exception& E) { return E.what(); }

std::string WithSeparator(const std::string& Folder) {
  if (Folder.empty() || Folder.back() == '\\' || Folder.back() == '/') return Folder;
  return Folder + "\\";
}

// Writes a file's data through to its disk (one file, not the whole file
// system as MakeDurable does). Raises EDestinationDeviceException on failure.
void SyncFile(const std::string& Path) {
  std::unique_ptr<platform::FileHandle> file;
  platform::WinError e =
      platform::Fs().CreateFile(Path, platform::GENERIC_READ,
                                platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
                                platform::OPEN_EXISTING, file);
  if (e == platform::ERROR_SUCCESS) e = file->Sync();
  if (e != platform::ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to write " + Path + " to disk: " + platform::SysErrorMessage(e));
}

// Copies the local file From to To (replaced), written through to its disk.
// To is one of the run's own scratch names, which the next run removes if this
// one is killed: no temporary name of another kind is left behind. On failure
// To is removed and EDestinationDeviceException names the files and the cause.
void CopyToScratch(const std::string& From, const std::string& To) {
  platform::FileSystem& fs = platform::Fs();
  std::unique_ptr<platform::FileHandle> in, out;
  platform::WinError e =
      fs.CreateFile(From, platform::GENERIC_READ, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                    platform::OPEN_EXISTING, in);
  if (e == platform::ERROR_SUCCESS) e = fs.CreateFile(To, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS, out);
  std::vector<char> buffer;
  while (e == platform::ERROR_SUCCESS) {
    std::size_t done = 0;
    e = out->CopyFrom(*in, 1 << 30, done);
    if (e == platform::ERROR_NOT_SUPPORTED) {
      buffer.resize(1 << 20);
      e = in->Read(buffer.data(), buffer.size(), done);
      for (std::size_t at = 0; e == platform::ERROR_SUCCESS && at < done;) {
        std::size_t written = 0;
        e = out->Write(buffer.data() + at, done - at, written);
        if (e == platform::ERROR_SUCCESS && written == 0) e = platform::ERROR_DISK_FULL;
        at += written;
      }
    }
    if (e == platform::ERROR_SUCCESS && done == 0) break;
  }
  if (e == platform::ERROR_SUCCESS) e = out->Sync();
  if (e == platform::ERROR_SUCCESS) e = out->Close();
  if (e == platform::ERROR_SUCCESS) return;
  if (out) {
    (void)out->Close();
    (void)fs.DeleteFile(To);
  }
  throw EDestinationDeviceException("Unable to copy file '" + From + "' to '" + To +
                                    "': " + platform::SysErrorMessage(e));
}

// The writer's temporary file for Archive: Archive + "." + six letters or digits.
bool IsWriterLeftover(const std::string& Archive, const std::string& Name) {
  if (Name.size() != Archive.size() + 7 || Name.compare(0, Archive.size(), Archive) != 0 || Name[Archive.size()] != '.')
    return false;
  return std::all_of(Name.begin() + static_cast<std::ptrdiff_t>(Archive.size()) + 1, Name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Takes this run's handlers off the shared component when the use ends, so
// that the component never calls into a run that has gone.
struct TUnhook {
  TInfoZIP* Zip;
  ~TUnhook() {
    Zip->OnProgress = nullptr;
    Zip->OnError = nullptr;
    Zip->Password.Wipe();
  }
};

} // namespace

std::mutex& TZipCopy::ZipLock() {
  static std::mutex lock;
  return lock;
}

TZipCopy::TZipCopy(TAppLogger& Log) : TCopyBase(Log), Zip(AcquireZip()) {
  std::lock_guard lock(ZipLock());
  Zip->QuietOperation = false;
  Zip->Update = false;
  Zip->Freshen = false;
  Zip->Recurse = false;
  Zip->ReportOnUnknownEvents = true;
}

TZipCopy::~TZipCopy() {
  ArchiveNames.clear();
  ArchiveEntries.clear();
  ReleaseZip();
}

std::string TZipCopy::ZipFileName(int Generation) const {
  const TMirrorItem& item = *Item();
  if (Generation < 0) {
    const std::string folder =
        item.Options().TempFolderVal == 1 ? WithSeparator(item.Options().TempFolder) : item.DestinationPath();
    return folder + item.Name + "-in-progress" + ".zip";
  }
  if (Generation <= 1) return item.DestinationPath() + item.Name + ".zip";
  return item.DestinationPath() + item.Name + "-" + std::to_string(Generation) + ".zip";
}

// --- Before the scan -----------------------------------------------------

void TZipCopy::ReadPassword() {
  password_.Wipe();
  if (!Item()->EncryptArchive) return;
  // Not a copy error: the run ends as terminated, in error.
  if (!Zip->EncryptionSupported())
    throw EGeneralError("This build's ZIP library cannot encrypt with AES-256: the archive was not touched");
  try {
    password_ = ArchivePasswordOf(*Item());
  } catch (const EArchivePassword& e) {
    throw EArchivePassword(e.Message() + ". The archive was not touched");
  }
}

void TZipCopy::PrepareDestination() {
  TMirrorItem& item = *Item();
  TDestinationDevice& device = *DestDevice();
  // Before anything at the destination is touched.
  ReadPassword();
  WorkZipName = ZipFileName(-1);
  RemoteZipName.clear();
  BaseZipName.clear();
  if (!device.DirectoryExists(item.DestinationPath())) {
    if (item.Options().PreviewOnly)
      LogUnder(PreviewNode(), "Directory " + item.DestinationPath() + ", created for zip file");
    else
      device.ForceDirectories(item.DestinationPath());
  }
  if (device.FileExists(WorkZipName)) device.DeleteFile(WorkZipName);
  if (!item.IsRemoteItem() && !item.Options().PreviewOnly) {
    RemoveWriterLeftovers(WorkZipName);
    if (StagedZipName() != WorkZipName && device.FileExists(StagedZipName())) device.DeleteFile(StagedZipName());
  }

  if (item.IsRemoteItem()) {
    platform::FileSystem& fs = platform::Fs();
    std::string temp;
    if (const platform::WinError e = fs.GetTempFileName(ZipTempFolder(), "zip", 0, temp))
      throw ECopyException("Unable to create a temporary file for the ZIP archive: " + platform::SysErrorMessage(e));
    (void)fs.DeleteFile(temp);
    WorkZipName = temp;
    RemoteZipName = StripPathRoot(ZipFileName(1));
    if (device.FileExists(ServerWorkName())) device.DeleteFile(ServerWorkName());
    // An object-storage item always updates the stored archive.
    if (item.IsS3Item || item.FTPOptions().GetZipFromHost) {
      SetCurrentFile("Getting ZIP from host");
      if (device.FileExists(RemoteZipName)) device.CopyFile(RemoteZipName, WorkZipName);
      SetCurrentFile("");
    }
    return;
  }
  // The current archive is where the new one starts: its members are copied
  // raw into the new archive when it is written, so no copy is made here.
  if (device.FileExists(ZipFileName(1))) {
    SetStatus("Preparing for ZIP backup");
    BaseZipName = ZipFileName(1);
  }
}

void TZipCopy::RemoveWriterLeftovers(const std::string& Archive) {
  const std::string folder = ExtractPathPart(Archive);
  const std::string archive = ExtractNamePart(Archive);
  std::vector<std::string> found;
  {
    std::unique_ptr<platform::FindHandle> find;
    platform::FindData data;
    if (platform::Fs().FindFirst(folder + "*", platform::faAnyFile, find, data) != platform::ERROR_SUCCESS) return;
    do {
      if (!(data.Attr & platform::faDirectory) && IsWriterLeftover(archive, data.Name)) found.push_back(data.Name);
    } while (find->FindNext(data) == platform::ERROR_SUCCESS);
  }
  for (const std::string& name : found) DestDevice()->DeleteFile(folder + name);
}

std::string TZipCopy::StagedZipName() const { return Item()->DestinationPath() + Item()->Name + "-in-progress.zip"; }

bool TZipCopy::WorkExists() { return platform::Fs().FileExists(WorkZipName); }

void TZipCopy::ReadMembers() {
  ArchiveNames.clear();
  ArchiveEntries.clear();
  const bool fromWork = WorkExists();
  const std::string archive = fromWork ? WorkZipName : BaseZipName;
  if (archive.empty() || !platform::Fs().FileExists(archive)) return;
  std::unique_ptr<platform::FindHandle> find;
  platform::FindData data;
  if (platform::Fs().FindFirst(archive, platform::faAnyFile, find, data) != platform::ERROR_SUCCESS)
    throw ECopyException("Apparently, the file " + archive + " exists, but Tarnwall cannot perform a FindFirst on it");
  // An empty or member-less work archive is no archive; a base archive like
  // that is simply not used.
  auto drop = [&] {
    if (fromWork)
      (void)platform::Fs().DeleteFile(archive);
    else
      BaseZipName.clear();
  };
  if (data.Size == 0) {
    drop();
    return;
  }
  TInfoZIP reader;
  reader.ZipFilename = archive;
  reader.GetContents(ArchiveEntries);
  if (ArchiveEntries.empty()) drop();
  ArchiveNames.reserve(ArchiveEntries.size());
  for (const auto& entry : ArchiveEntries) ArchiveNames.emplace(entry->Name, entry.get());
  CheckEncryption(archive);
}

void TZipCopy::CheckEncryption(const std::string& Archive) {
  passwordChanged_ = false;
  unencrypted_ = 0;
  const ZipDirEntry* smallest = nullptr;
  int encrypted = 0;
  for (const auto& entry : ArchiveEntries) {
    if (!entry->Name.empty() && entry->Name.back() == '/') continue;
    if (!(entry->Flags & 0x0001)) {
      ++unencrypted_;
      continue;
    }
    ++encrypted;
    if (!smallest || entry->CompressedSize < smallest->CompressedSize) smallest = entry.get();
  }
  if (password_.Empty()) {
    if (encrypted > 0)
      LogUnder(RunLogNode(), std::to_string(encrypted) +
                                 " encrypted files of the archive are written again from their sources, unencrypted");
    unencrypted_ = 0;
    return;
  }
  // One member tells: the item writes every member under one password.
  if (smallest && !TInfoZIP::PasswordOpens(Archive, smallest->Name, password_)) {
    passwordChanged_ = true;
    LogUnder(RunLogNode(), "The archive password has changed: every file is encrypted again with the new one");
  }
  if (unencrypted_ > 0)
    LogUnder(RunLogNode(),
             std::to_string(unencrypted_) + " files of the archive are not encrypted yet: encrypting them");
}

bool TZipCopy::NeedsRewrite(const ZipDirEntry& Member) const {
  return (Member.Flags & 0x0001) && (password_.Empty() || passwordChanged_);
}

void TZipCopy::BeforeScan() {
  Assert(Scanner != nullptr, "Scanner not initialized", "ThZipCopy");
  try {
    ReadMembers();
  } catch (const std::exception& e) {
    LogError("Error listing internals of ZIP file: " + MessageOf(e));
    Terminate();
  }
}

void TZipCopy::CalcDestinationPath(TRuleBasedDirectoryScanner&, const TRule&, const std::string& Dir,
                                   const std::string& FileName, std::string& Dest) {
  Dest = ZipMemberName(*Item(), Dir + FileName);
}

void TZipCopy::IsFileIdentical(TRuleBasedDirectoryScanner&, const TDDSearchRec& SourceRec, const std::string& DestFile,
                               bool& DoesExist, bool& IsSame) {
  DoesExist = false;
  IsSame = false;
  if (ArchiveEntries.empty()) return;
  const auto it = ArchiveNames.find(DestFile);
  if (it == ArchiveNames.end()) return;
  DoesExist = true;
  const ZipDirEntry& member = *it->second;
  // The member's date and size are read from the archive itself, exactly:
  // how far an FTP server's listings can be trusted does not apply to them.
  // Its exact time, where it has one, tells a change that leaves the DOS
  // date-time as it was (within its two seconds, or before 1980).
  bool sameTime;
  if (member.Unix.HasTime && SourceRec.ExactTime) {
    sameTime = member.Unix.ModTime == SourceRec.LastWrite.Seconds;
  } else {
    const std::int64_t difference = static_cast<std::int64_t>(member.DosDateTime) - SourceRec.Age;
    sameTime = difference >= -4 && difference <= 4;
  }
  IsSame = sameTime && SourceRec.Size == static_cast<std::int64_t>(member.UncompressedSize) && !NeedsRewrite(member);
}

// --- Copying -------------------------------------------------------------

void TZipCopy::ConfigureZip() {
  Zip->ZipFilename = WorkZipName;
  Zip->BaseArchive.clear();
  Zip->FileList = FileList();
  Zip->ReportOnUnknownEvents = true;
  Zip->Privilege = true;
  Zip->IncExtra = true;
  Zip->IncSystem = true;
  Zip->MoveFiles = false;
  Zip->Update = false;
  Zip->Freshen = false;
  Zip->OnProgress = [this](int Code, const std::string& FileName, const std::string& Info, int& Result) {
    ZipProgress(Code, FileName, Info, Result);
  };
  Zip->OnError = [this](const std::string& Message, int Code) {
    zipError_ = Code;
    LogError(Message);
  };
  Zip->OnPrint = nullptr;
  Zip->SetCompressionLevel(Item()->Compression);
  Zip->Password = password_;
}

void TZipCopy::CopyFiles() {
  // An archive to encrypt is written even when no file changed.
  if ((FileList().empty() && unencrypted_ == 0) || Terminated()) return;
  TMirrorItem& item = *Item();
  SetStatus("Waiting...");
  item.SetRunState(4);
  std::mt19937 random(std::random_device{}());
  while (Zip->ZipBusy() && !Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(550 + random() % 500));
  if (Terminated()) return;

  SetStatus("Waiting for DLL...");
  std::lock_guard lock(ZipLock());
  ConfigureZip();
  const TUnhook unhook{Zip};
  const bool work = WorkExists();
  // Without a work archive the current one is the starting point.
  if (!work && !BaseZipName.empty()) Zip->BaseArchive = BaseZipName;
  Zip->Grow = work || !BaseZipName.empty();
  Zip->NoDirEntries = !item.UseFullPathNames;
  Zip->JunkDirNames = !item.UseFullPathNames;
  if (Terminated()) return;
  item.SetRunState(2);
  SetStatus("Zipping...");
  zipError_ = 0;
  zipped_ = true;
  try {
    Zip->Add();
  } catch (const std::exception& e) {
    LogError(MessageOf(e));
    std::vector<std::string> lines;
    Zip->DumpOptions(lines);
    for (const std::string& line : lines) LogError("-" + line);
    // Only "nothing to do" leaves a usable archive behind; any other failure
    // (a full disk above all) means the new archive was not written, and
    // going on would shift the generations around a copy of the old one.
    if (zipError_ != zrNothing) Terminate();
  }
}

void TZipCopy::ZipProgress(int Code, const std::string& FileName, const std::string& Info, int& Result) {
  SetStatus(ExtractNamePart(FileName));
  std::string text;
  switch (Code) {
  case zpcAdding:
    text = "Added";
    break;
  case zpcUpdating:
    text = "Updated";
    break;
  case zpcDeleting:
    LogDeletedFile(FileName + ", removed");
    return;
  case zpcError:
    LogError(Info);
    return;
  default:
    text = Info;
    break;
  }
  CopySingleFile(text.empty() ? "<Unknown>" : text + " " + FileName, FileName);
  if (Terminated()) Result = -9;
}

// --- After copying -------------------------------------------------------

bool TZipCopy::KeepLastBackups() {
  TMirrorItem& item = *Item();
  // No file changed (the copy phase was skipped), but the archive must be encrypted.
  if (unencrypted_ > 0 && !zipped_ && !item.Options().PreviewOnly) CopyFiles();
  if (Terminated()) return false;
  if (item.Options().PreviewOnly) {
    if (item.KeepNOlderBackups > 1)
      LogUnder(PreviewNode(), "Last " + std::to_string(item.KeepNOlderBackups) + " zip files will be kept");
    return true;
  }
  // The shift itself waits for the end of the run, so that a stopped run
  // leaves the generations as they were.
  rotate_ = item.KeepNOlderBackups > 1;
  // Nothing was written: the new archive is the current one as it stands.
  // Only a shift of the generations needs it as a file of its own.
  if (rotate_ && !WorkExists() && !BaseZipName.empty() && !item.IsRemoteItem()) {
    SetStatus("Preparing for ZIP backup");
    CopyToScratch(BaseZipName, WorkZipName);
  }
  return true;
}

void TZipCopy::DeleteIfPresent(const std::string& Name, const char* Suffix) {
  TDestinationDevice& device = *DestDevice();
  try {
    if (!device.FileExists(Name)) return;
    device.SetFileAttr(Name, 0);
    device.DeleteFile(Name);
  } catch (const std::exception& e) {
    LogError(MessageOf(e) + Suffix);
  }
}

void TZipCopy::Rotate(int Generation) {
  TDestinationDevice& device = *DestDevice();
  if (!device.FileExists(ZipFileName(Generation)) || Generation == Item()->KeepNOlderBackups) return;
  Rotate(Generation + 1);
  DeleteIfPresent(ZipFileName(Generation + 1), " (Error removing file)");
  try {
    device.MoveFile(ZipFileName(Generation), ZipFileName(Generation + 1));
  } catch (const std::exception& e) {
    LogError(MessageOf(e) + " (error moving ZIP file)");
  }
}

void TZipCopy::ShiftKeepingCurrent() {
  const std::string current = ZipFileName(1);
  const std::string older = ZipFileName(2);
  if (!DestDevice()->FileExists(current)) return;
  std::uint32_t attr = 0;
  const bool readOnly =
      platform::Fs().GetFileAttributes(current, attr) == platform::ERROR_SUCCESS && (attr & platform::faReadOnly);
  // A read-only archive moves, as Rotate moves it: a link would share the
  // attributes that are cleared when the new archive replaces it.
  if (readOnly) return Rotate(1);
  Rotate(2);
  DeleteIfPresent(older, " (Error removing file)");
  // The current archive stays in place, under its older name too, until the
  // new one replaces it in one rename: it is never missing.
  if (platform::Fs().CreateLink(current, older) == platform::ERROR_SUCCESS) return;
  try {
    DestDevice()->MoveFile(current, older);
  } catch (const std::exception& e) {
    LogError(MessageOf(e) + " (error moving ZIP file)");
  }
}

void TZipCopy::RemoveDeletedFiles() {
  {
    std::lock_guard lock(ZipLock());
    Zip->NoDirEntries = false;
    Zip->JunkDirNames = false;
  }
  // The members this run added have their sources in the scanner's list, so
  // the members whose sources are gone are among those the run started from:
  // the archive just written need not be read again.
  std::unordered_set<std::string_view> sourced;
  sourced.reserve(static_cast<std::size_t>(Scanner->FileMap.Count()));
  for (const auto& [source, member] : Scanner->FileMap) {
    Assert(!member.empty() && member != "<no file match>", "Unable to match file while doing ZIP.Remove()",
           "ThZipCopy");
    sourced.insert(member);
  }
  std::vector<std::string> names;
  for (const auto& [name, entry] : ArchiveNames)
    if (!sourced.contains(name)) names.emplace_back(name);
  std::sort(names.begin(), names.end());
  ListDelete(&names, nullptr);
  if (names.empty()) return;

  if (DeletesFiles()) {
    SetStatus("Listing & Removing deleted files");
    std::lock_guard lock(ZipLock());
    ConfigureZip();
    const TUnhook unhook{Zip};
    Zip->FileList = names;
    if (!WorkExists()) Zip->BaseArchive = BaseZipName;
    Zip->Delete();
    // The writer removes an archive left without members.
    emptied_ = !WorkExists();
  } else {
    SetStatus("Listing deleted files");
    for (const std::string& name : names) {
      LogDeletedFile(name);
      if (NeedsRewrite(*ArchiveNames.at(name)))
        LogError(name + " is kept as it was, encrypted with the former password: its source is gone");
    }
  }
}

void TZipCopy::FinishBackup() {
  if (RemoteZipName.empty())
    FinishLocal();
  else
    FinishFtp();
}

std::string TZipCopy::ServerWorkName() const {
  return StripPathRoot(Item()->DestinationPath() + Item()->Name + "-in-progress.zip");
}

void TZipCopy::FinishFtp() {
  if (!Terminated()) {
    TDestinationDevice& device = *DestDevice();
    try {
      if (!WorkExists()) {
        // Every member was pruned: the archive on the server goes with its members.
        if (emptied_) {
          if (rotate_) Rotate(1);
          DeleteIfPresent(ZipFileName(1), " (Error removing file)");
        }
        return;
      }
      SetCurrentFile("Send ZIP to host");
      if (rotate_) {
        // The generations shift only once the new archive is complete on the
        // server, so a failed upload leaves them as they were.
        device.CopyFile(WorkZipName, ServerWorkName());
        Rotate(1);
        device.MoveFile(ServerWorkName(), RemoteZipName);
      } else {
        device.CopyFile(WorkZipName, RemoteZipName);
      }
      (void)platform::Fs().DeleteFile(WorkZipName);
      SetCurrentFile("");
      return;
    } catch (const std::exception& e) {
      LogError(MessageOf(e));
      Terminate();
    }
  }
  if (WorkExists()) {
    (void)platform::Fs().DeleteFile(WorkZipName);
    LogError("Temporary FTP ZIP file " + WorkZipName + " was removed");
  }
  if (Item()->IsS3Item || Item()->FTPOptions().GetZipFromHost)
    LogError("Backup was not copied to FTP host because of abnormal termination");
}

void TZipCopy::FinishLocal() {
  TDestinationDevice& device = *DestDevice();
  if (Terminated()) {
    if (device.FileExists(WorkZipName)) {
      device.DeleteFile(WorkZipName);
      LogError("Temporary ZIP file " + WorkZipName + " was removed due to abnormal termination");
    }
    return;
  }
  const std::string current = ZipFileName(1);
  try {
    if (!device.FileExists(WorkZipName)) {
      // Every member was pruned: the current archive goes with its members.
      if (emptied_) {
        if (rotate_) Rotate(1);
        DeleteIfPresent(current, " (Error removing file)");
      }
      return;
    }
    // The new archive is on disk beside the current one before anything older
    // is shifted or replaced (the run makes the renames durable when it ends).
    SyncFile(WorkZipName);
    std::string ready = WorkZipName;
    if (!SameText(ExtractPathRoot(WorkZipName), ExtractPathRoot(current))) {
      // From another drive: copied beside the archive first, so that a copy
      // that fails (a full disk) shifts and replaces nothing.
      ready = StagedZipName();
      try {
        CopyToScratch(WorkZipName, ready);
      } catch (const std::exception& e) {
        LogError(MessageOf(e) + ", error copying file from temp location to dest location");
        LogError("Temporary backup file was left as: " + WorkZipName);
        return;
      }
      try {
        device.DeleteFile(WorkZipName);
      } catch (const std::exception&) {
        LogError("Unable to delete temporary backup file after it was copied to the destination");
        LogError("This file can be removed. It is located at: " + WorkZipName);
      }
    }
    if (rotate_) ShiftKeepingCurrent();
    // The current archive is replaced as Rotate replaces one: its attributes
    // (read-only above all) are cleared first. One rename: it is never missing.
    if (device.FileExists(current)) device.SetFileAttr(current, 0);
    if (const platform::WinError e = platform::Fs().MoveFile(ready, current, true))
      throw EDestinationDeviceException("Unable to move file '" + ready + "' to '" + current +
                                        "': " + platform::SysErrorMessage(e));
  } catch (const std::exception& e) {
    LogError(MessageOf(e) + ", error moving completed backup to its proper location");
    Terminate();
  }
}

} // namespace tarnwall
