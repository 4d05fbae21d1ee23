#include "restore/RestoreService.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "config/PathRoutines.h"
#include "copy/BackupLayout.h"
#include "copy/InfoZip.h"
#include "model/MirrorItem.h"
#include "model/Rule.h"
#include "platform/DosTime.h"
#include "platform/DriveTable.h"
#include "system/AppLogger.h"

namespace tarnwall {

using platform::Fs;

namespace {

// Ages closer than this are the same time (DOS times have 2-second steps).
bool CloseAges(std::uint32_t A, std::uint32_t B) {
  const std::int64_t d = static_cast<std::int64_t>(A) - static_cast<std::int64_t>(B);
  return d >= -4 && d <= 4;
}

std::string Host(const std::string& Path) { return platform::ToHostPath(Path); }

// Creates Folder and its parents; raises ERestoreException.
void ForceFolders(const std::string& Folder) {
  const std::string folder = RemoveTrailingSlash(Folder);
  if (folder.empty() || Fs().DirectoryExists(folder)) return;
  const std::string parent = RemoveTrailingSlash(ExtractPathPart(folder));
  if (!parent.empty() && parent != folder) ForceFolders(parent);
  const platform::WinError err = Fs().CreateDirectory(folder);
  if (err != platform::ERROR_SUCCESS && !Fs().DirectoryExists(folder))
    throw ERestoreException("Unable to create the folder " + Host(folder) + ", " + platform::SysErrorMessage(err));
}

bool Selected(const TBackupEntry& Entry, const std::vector<std::string>& Paths) {
  if (Paths.empty()) return true;
  if (Entry.SourcePath.empty()) return false;
  for (const std::string& p : Paths) {
    const std::string folder = AddTrailingBackslash(RemoveTrailingSlash(p));
    if (Entry.SourcePath == p || Entry.SourcePath == folder || Entry.SourcePath.rfind(folder, 0) == 0) return true;
  }
  return false;
}

} // namespace

std::string BackupDateText(TDateTime Value) {
  if (Value == 0) return "-";
  const TDateParts d = DecodeDate(Value);
  const TTimeParts t = DecodeTime(Value);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", d.Year, d.Month, d.Day, t.Hour, t.Minute, t.Second);
  return text;
}

int TRestoreReport::Count(TRestoreAction Action) const {
  return static_cast<int>(
      std::count_if(Lines.begin(), Lines.end(), [Action](const TRestoreLine& l) { return l.Action == Action; }));
}

int TRestoreReport::ExitStatus() const {
  return Stopped || Count(TRestoreAction::Conflict) + Count(TRestoreAction::LeftOut) + Count(TRestoreAction::Failed) > 0
             ? 1
             : 0;
}

std::string ActionText(TRestoreAction Action) {
  switch (Action) {
  case TRestoreAction::Restored:
    return "restored";
  case TRestoreAction::WouldRestore:
    return "would restore";
  case TRestoreAction::Unchanged:
    return "unchanged";
  case TRestoreAction::Conflict:
    return "conflict";
  case TRestoreAction::LeftOut:
    return "left out";
  case TRestoreAction::Failed:
    return "failed";
  }
  return {};
}

std::string KindText(TVerifyKind Kind) {
  switch (Kind) {
  case TVerifyKind::MissingFromBackup:
    return "missing from the backup";
  case TVerifyKind::OnlyInBackup:
    return "only in the backup";
  case TVerifyKind::Differs:
    return "differs";
  case TVerifyKind::ChangedSince:
    return "changed since the backup";
  case TVerifyKind::Damaged:
    return "damaged";
  }
  return {};
}

std::string TRestoreService::TargetOf(const TBackupEntry& Entry, const TRestoreRequest& Request) const {
  if (Request.Folder.empty()) return Entry.SourcePath;
  // A mirror keeps its own layout; an archive's full path names are laid
  // out below the common prefix, as a mirror would.
  const std::string named = store_.IsArchive() ? TInfoZIP::MemberPath(Entry.Name) : Entry.Name;
  std::string relative = named;
  if (store_.IsArchive() && !Entry.SourcePath.empty()) {
    relative = PathBelowCommonPrefix(item_, Entry.SourcePath);
    if (relative.empty() && !Entry.Folder) relative = named;
  }
  return AddTrailingBackslash(RemoveTrailingSlash(Request.Folder)) + ReplaceChar(relative, '/', '\\');
}

bool TRestoreService::InsideBackup(const std::string& Path) const {
  const std::string backup = store_.LocalBackupHostPath();
  if (backup.empty()) return false;
  std::string b = backup;
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  std::string p = Host(Path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p == b || p.rfind(b + "/", 0) == 0;
}

TRestoreReport TRestoreService::Restore(const TRestoreRequest& Request) {
  store_.Open(Request.Generation);
  if (!Request.Folder.empty() && InsideBackup(Request.Folder))
    throw ERestoreException("Will not restore into the backup being read: " + Host(Request.Folder));
  TRestoreReport report;
  std::vector<const TBackupEntry*> chosen;
  for (const TBackupEntry& e : store_.Entries())
    if (Selected(e, Request.Paths)) chosen.push_back(&e);

  // Folders first (empty ones too); their times and modes last, deepest
  // first, once the files in them are written.
  std::vector<std::pair<std::string, const TBackupEntry*>> folders;
  int done = 0;
  const int total = static_cast<int>(chosen.size());
  for (const TBackupEntry* e : chosen) {
    if (e->Unsafe) {
      report.Lines.push_back({TRestoreAction::LeftOut, e->Name, "its name would leave the folder it goes to"});
      continue;
    }
    const std::string target = TargetOf(*e, Request);
    if (target.empty()) {
      report.Lines.push_back(
          {TRestoreAction::LeftOut, e->Name, "the backup does not keep where it came from; restore it to a folder"});
      continue;
    }
    if (InsideBackup(target)) {
      report.Lines.push_back({TRestoreAction::LeftOut, target, "inside the backup being read"});
      continue;
    }
    if (OnProgress) OnProgress(target, done, total);
    ++done;
    if (e->Folder) {
      if (Request.DryRun) continue;
      try {
        ForceFolders(target);
        folders.emplace_back(target, e);
      } catch (const Exception& x) {
        report.Lines.push_back({TRestoreAction::Failed, target, x.Message()});
      }
      continue;
    }
    if (store_.Stop) {
      report.Stopped = true;
      break;
    }
    RestoreFile(*e, target, Request, report);
    if (report.Stopped) break;
  }
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [path, e] : folders) {
    const std::string folder = RemoveTrailingSlash(path);
    std::uint32_t mode = e->Mode;
    if (mode == 0 && Fs().GetPosixMode(folder, mode) == platform::ERROR_SUCCESS) mode &= 0755;
    if (mode != 0) (void)Fs().SetPosixMode(folder, mode);
    if (e->Time.Seconds != 0) (void)Fs().SetFileTimes(folder, &e->Time, nullptr);
  }
  return report;
}

void TRestoreService::RestoreFile(const TBackupEntry& Entry, const std::string& Target, const TRestoreRequest& Request,
                                  TRestoreReport& Report) {
  try {
    if (Fs().DirectoryExists(Target)) {
      Report.Lines.push_back({TRestoreAction::Conflict, Target, "a folder is in the way"});
      return;
    }
    if (Fs().FileExists(Target)) {
      if (store_.SameContent(Entry, Target)) {
        Report.Lines.push_back({TRestoreAction::Unchanged, Target, ""});
        return;
      }
      const bool keep = std::find(Request.Keep.begin(), Request.Keep.end(), Target) != Request.Keep.end();
      if (!Request.Overwrite || keep) {
        std::uint32_t age = 0;
        const bool newer =
            Fs().GetFileAge(Target, age) == platform::ERROR_SUCCESS && age > Entry.Age && !CloseAges(age, Entry.Age);
        Report.Lines.push_back({TRestoreAction::Conflict, Target,
                                newer ? "newer than the backup's copy" : "differs from the backup's copy"});
        return;
      }
    }
    if (Request.DryRun) {
      Report.Lines.push_back({TRestoreAction::WouldRestore, Target, ""});
      return;
    }
  } catch (const Exception& x) {
    Report.Lines.push_back({TRestoreAction::Failed, Target, x.Message()});
    return;
  }

  std::string temp;
  try {
    const std::string folder = ExtractPathPart(Target);
    ForceFolders(folder);
    const platform::WinError err = Fs().GetTempFileName(folder, "trs", 0, temp);
    if (err != platform::ERROR_SUCCESS)
      throw ERestoreException("Unable to create a temporary file in " + Host(folder) + ", " +
                              platform::SysErrorMessage(err));
    std::uint32_t created = 0;
    if (createdFileMode_ == 0 && Fs().GetPosixMode(temp, created) == platform::ERROR_SUCCESS)
      createdFileMode_ = created;
    if (Fs().SetPosixMode(temp, 0600) != platform::ERROR_SUCCESS)
      throw ERestoreException("Unable to protect the temporary file " + Host(temp));
    store_.Extract(Entry, temp);
    // The backup's permissions, or those of a new file (less the umask).
    const std::uint32_t mode = Entry.Mode != 0 ? Entry.Mode : (createdFileMode_ != 0 ? createdFileMode_ : 0666) & 0644;
    // A member without a time keeps the time of its writing.
    const bool timed = Entry.Time.Seconds != 0 || Entry.Time.Nanoseconds != 0;
    platform::WinError set = timed ? Fs().SetFileTimes(temp, &Entry.Time, nullptr) : platform::ERROR_SUCCESS;
    if (set == platform::ERROR_SUCCESS) set = Fs().SetPosixMode(temp, mode);
    if (set != platform::ERROR_SUCCESS)
      throw ERestoreException("Unable to set the time and permissions of " + Host(Target) + ", " +
                              platform::SysErrorMessage(set));
    const platform::WinError moved = Fs().MoveFile(temp, Target, true);
    if (moved != platform::ERROR_SUCCESS)
      throw ERestoreException("Unable to put " + Host(Target) + " in place, " + platform::SysErrorMessage(moved));
    Report.Lines.push_back({TRestoreAction::Restored, Target, ""});
  } catch (const Exception& x) {
    if (!temp.empty()) (void)Fs().DeleteFile(temp);
    if (store_.Stop) {
      Report.Stopped = true;
      return;
    }
    Report.Lines.push_back({TRestoreAction::Failed, Target, x.Message()});
  }
}

TVerifyReport TRestoreService::Verify(int Generation) {
  store_.Open(Generation);
  TVerifyReport report;
  std::map<std::string, const TBackupEntry*> files;
  for (const TBackupEntry& e : store_.Entries())
    if (!e.Folder) files.emplace(e.Name, &e);
  std::set<std::string> seen;

  // Every file the rules take, as the copy run walks them.
  std::set<std::string> walked;
  const std::function<void(const TRule&, const std::string&)> walk = [&](const TRule& Rule, const std::string& Dir) {
    if (store_.Stop || !walked.insert(Dir).second) return;
    std::unique_ptr<platform::FindHandle> handle;
    platform::FindData data;
    std::vector<platform::FindData> found;
    platform::WinError err = Fs().FindFirst(Dir + "*.*", platform::faAnyFile, handle, data);
    while (err == platform::ERROR_SUCCESS) {
      if (data.Name != "." && data.Name != "..") found.push_back(data);
      err = handle->FindNext(data);
    }
    for (const platform::FindData& f : found) {
      if (store_.Stop) return;
      if (f.Attr & platform::faDirectory) {
        if (Rule.IncludeSubdirs) walk(Rule, Dir + f.Name + "\\");
        continue;
      }
      if (!Rule.IsIncluded(Dir, f.Name)) continue;
      const std::string source = Dir + f.Name;
      const std::string name = store_.IsArchive()
                                   ? ZipMemberName(item_, source)
                                   : ReplaceChar(MirrorRelativeDirectory(item_, Rule, Dir) + f.Name, '\\', '/');
      if (OnProgress) OnProgress(source, report.Compared, 0);
      const auto it = files.find(name);
      if (it == files.end()) {
        report.Lines.push_back({TVerifyKind::MissingFromBackup, source, ""});
        continue;
      }
      if (!seen.insert(name).second) continue; // one member for two same-named files
      ++report.Compared;
      const TBackupEntry& copy = *it->second;
      try {
        if (store_.SameContent(copy, source)) continue;
      } catch (const Exception& x) {
        report.Lines.push_back({TVerifyKind::Differs, source, x.Message()});
        continue;
      }
      const bool sameTime = CloseAges(f.Age, copy.Age) && f.Size == copy.Size;
      report.Lines.push_back({sameTime ? TVerifyKind::Differs : TVerifyKind::ChangedSince, source, ""});
    }
  };
  // The rules' masks are compiled on a copy: the item stays as it is.
  TRuleCollection rules;
  rules.Assign(&item_.Rules());
  for (int i = 0; i < rules.Count(); ++i) {
    TRule& rule = *rules.Items(i);
    rule.PrepareMasks();
    if (Fs().DirectoryExists(rule.SourceDirectory)) walk(rule, AddTrailingBackslash(rule.SourceDirectory));
  }
  for (const auto& [name, e] : files)
    if (!seen.count(name)) report.Lines.push_back({TVerifyKind::OnlyInBackup, name, ""});
  try {
    for (const std::string& damage : store_.SelfCheck()) report.Lines.push_back({TVerifyKind::Damaged, damage, ""});
  } catch (const Exception&) {
    if (!store_.Stop) throw;
  }
  report.Stopped = store_.Stop;
  return report;
}

TLogItem* LogRestore(TAppLogger& Log, const TMirrorItem& Item, const TRestoreRequest& Request,
                     const TRestoreReport& Report) {
  std::string text = Item.Name + ", " + (Request.DryRun ? "restore preview" : "restore") + " of backup " +
                     std::to_string(Request.Generation) + (Report.Stopped ? ", stopped" : ", completed") + "   (" +
                     std::to_string(Report.Count(TRestoreAction::Restored)) + " files restored";
  if (const int c = Report.Count(TRestoreAction::Conflict)) text += ", " + std::to_string(c) + " conflicts";
  text += ")";
  TLogItem* entry = Log.InsertTypedEntry(
      nullptr, text, Report.ExitStatus() == 0 ? TLogMessageType::lmtInformation : TLogMessageType::lmtWarning);
  for (const TRestoreLine& l : Report.Lines) {
    if (l.Action == TRestoreAction::Unchanged) continue;
    const std::string target = l.Target.find('\\') != std::string::npos ? Host(l.Target) : l.Target;
    const bool bad = l.Action == TRestoreAction::Conflict || l.Action == TRestoreAction::LeftOut ||
                     l.Action == TRestoreAction::Failed;
    Log.AppendTypedEntry(entry, ActionText(l.Action) + " " + target + (l.Reason.empty() ? "" : " (" + l.Reason + ")"),
                         bad ? TLogMessageType::lmtWarning : TLogMessageType::lmtFile);
  }
  return entry;
}

TLogItem* LogVerify(TAppLogger& Log, const TMirrorItem& Item, int Generation, const TVerifyReport& Report) {
  const std::string text = Item.Name + ", verify of backup " + std::to_string(Generation) +
                           (Report.Stopped ? ", stopped" : ", completed") + "   (" + std::to_string(Report.Compared) +
                           " files compared, " + std::to_string(Report.Lines.size()) + " differences)";
  TLogItem* entry = Log.InsertTypedEntry(
      nullptr, text, Report.ExitStatus() == 0 ? TLogMessageType::lmtInformation : TLogMessageType::lmtWarning);
  for (const TVerifyLine& l : Report.Lines) {
    const std::string path = l.Path.find('\\') != std::string::npos ? Host(l.Path) : l.Path;
    Log.AppendTypedEntry(entry, KindText(l.Kind) + ": " + path + (l.Detail.empty() ? "" : " (" + l.Detail + ")"),
                         TLogMessageType::lmtWarning);
  }
  return entry;
}

} // namespace tarnwall
