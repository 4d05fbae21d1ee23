#include "restore/RestoreService.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "base/PrintableText.h"
#include "config/PathRoutines.h"
#include "copy/BackupLayout.h"
#include "copy/InfoZip.h"
#include "model/MirrorItem.h"
#include "model/Rule.h"
#include "platform/DosTime.h"
#include "platform/DriveTable.h"
#include "restore/FolderCursor.h"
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

std::string TargetText(const TRestoreLine& Line) {
  if (!Line.HostTarget.empty()) return Line.HostTarget;
  return Line.Target.find('\\') != std::string::npos ? Host(Line.Target) : Line.Target;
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

std::string LineText(const TRestoreLine& Line) {
  return PrintableText(ActionText(Line.Action) + " " + TargetText(Line) +
                       (Line.Reason.empty() ? "" : " (" + Line.Reason + ")"));
}

std::string LineText(const TVerifyLine& Line) {
  const std::string path = Line.Path.find('\\') != std::string::npos ? Host(Line.Path) : Line.Path;
  return PrintableText(KindText(Line.Kind) + ": " + path + (Line.Detail.empty() ? "" : " (" + Line.Detail + ")"));
}

namespace {

using platform::EntryInfo;
using platform::EntryKind;
using platform::FileHandle;
using platform::FolderHandle;
using platform::WinError;

void SetWriteTime(FileHandle& File, const platform::FileTime& Time, WinError& Err) {
  if (Err == platform::ERROR_SUCCESS) Err = File.SetTimes(&Time, nullptr);
}
void SetWriteTime(FolderHandle& Folder, const platform::FileTime& Time, WinError& Err) {
  if (Err == platform::ERROR_SUCCESS) Err = Folder.SetTimes(Time);
}
bool OwnedAs(FileHandle& File, const TBackupEntry& Entry) {
  platform::FileStatus st;
  return File.GetStatus(st) == platform::ERROR_SUCCESS && st.Owner == Entry.Uid && st.Group == Entry.Gid;
}
bool OwnedAs(FolderHandle& Folder, const TBackupEntry& Entry) {
  EntryInfo info;
  return Folder.Info(info) == platform::ERROR_SUCCESS && info.Owner == Entry.Uid && info.Group == Entry.Gid;
}

// Gives Target what the backup kept of Entry: owner and group (as root),
// permissions (set-id bits only with their exact owner; Plain where none were
// kept), the modification time. In that order: a change of owner clears
// set-id bits.
template <class TTarget>
WinError ApplyKept(TTarget& Target, const TBackupEntry& Entry, std::uint32_t Plain, bool Root, bool ModeSet = false,
                   bool Owned = false) {
  WinError err = platform::ERROR_SUCCESS;
  bool exact = Owned;
  if (Entry.OwnerKept && Root) {
    err = Target.SetOwner(Entry.Uid, Entry.Gid);
    exact = err == platform::ERROR_SUCCESS;
  }
  std::uint32_t mode = Entry.ModeKept ? Entry.Mode & 07777 : Plain;
  if ((mode & 06000) != 0 && !exact && !(Entry.OwnerKept && !Root && OwnedAs(Target, Entry))) mode &= ~06000u;
  if (err == platform::ERROR_SUCCESS && !ModeSet) err = Target.SetMode(mode);
  if (Entry.TimeKept) SetWriteTime(Target, Entry.Time, err);
  return err;
}

bool IsNotFound(WinError Err) { return Err == platform::ERROR_FILE_NOT_FOUND || Err == platform::ERROR_PATH_NOT_FOUND; }

// One restore: the target roots opened so far and the folders to finish.
class TRestoreRun {
public:
  TRestoreRun(const TMirrorItem& Item, TBackupStore& Store, const TRestoreRequest& Request, TRestoreReport& Report)
      : item_(Item), store_(Store), request_(Request), report_(Report), root_(platform::MayChangeOwners()) {
    hasBackupId_ = store_.LocalBackupId(backupDevice_, backupInode_);
  }

  void Run(const std::function<void(const std::string&, int, int)>& OnProgress) {
    if (!request_.Folder.empty()) {
      TRoot& root = RootAt(request_.Folder);
      if (root.InsideBackup)
        throw ERestoreException("Will not restore into the backup being read: " + Host(request_.Folder));
    }
    std::vector<const TBackupEntry*> chosen;
    for (const TBackupEntry& e : store_.Entries())
      if (Selected(e, request_.Paths)) chosen.push_back(&e);
    for (const auto& [e, why] : store_.Refused())
      if (Selected(e, request_.Paths)) report_.Lines.push_back({TRestoreAction::LeftOut, e.Name, why});
    for (const std::string& p : request_.Paths) {
      const auto matches = [&](const TBackupEntry& e) { return Selected(e, {p}); };
      if (std::none_of(store_.Entries().begin(), store_.Entries().end(), matches) &&
          std::none_of(store_.Refused().begin(), store_.Refused().end(),
                       [&](const auto& r) { return matches(r.first); }))
        report_.Lines.push_back({TRestoreAction::LeftOut, p, "nothing in the backup matches it"});
    }

    // Folders the layout passes through on the way to a rule's folder have
    // no place of their own: what is below them does.
    std::set<std::string> onTheWay;
    if (request_.Folder.empty())
      for (const TBackupEntry* e : chosen)
        if (!e->SourcePath.empty())
          for (std::size_t slash = e->Name.find('/'); slash != std::string::npos && slash + 1 < e->Name.size();
               slash = e->Name.find('/', slash + 1))
            onTheWay.insert(e->Name.substr(0, slash + 1));

    int done = 0;
    const int total = static_cast<int>(chosen.size());
    for (const TBackupEntry* e : chosen) {
      if (e->Folder && e->SourcePath.empty() && onTheWay.count(e->Name)) continue;
      if (e->Unsafe) {
        report_.Lines.push_back({TRestoreAction::LeftOut, e->Name, "its name would leave the folder it goes to"});
        continue;
      }
      TRoot* root = nullptr;
      std::vector<std::string> parts;
      std::string shown;
      if (!Locate(*e, root, parts, shown)) continue;
      if (OnProgress) OnProgress(shown, done, total);
      ++done;
      if (e->Folder) {
        Folder(*e, *root, parts, shown);
        continue;
      }
      if (store_.Stop) {
        report_.Stopped = true;
        break;
      }
      File(*e, *root, parts, shown);
      if (report_.Stopped) break;
    }
    FinishFolders();
  }

private:
  struct TRoot {
    std::string Path; // drive form, ending in its separator
    std::unique_ptr<TFolderCursor> Cursor;
    std::vector<std::string> Missing; // parts below the cursor's root still to make
    std::string Error;
    bool InsideBackup = false;
    std::uint32_t Kept = 0755; // what the umask leaves of new files' bits
    bool KeptKnown = false;    // and nothing else takes any away
    std::set<std::vector<std::string>> Swept;
    std::set<std::vector<std::string>> Made; // folders made here, by their parts
  };

  // The root Path, opened once as named: the nearest folder that exists,
  // with what is missing below it made when first written to.
  TRoot& RootAt(const std::string& Path) {
    const std::string key = AddTrailingBackslash(RemoveTrailingSlash(Path));
    auto& slot = roots_[key];
    if (slot) return *slot;
    slot = std::make_unique<TRoot>();
    TRoot& root = *slot;
    root.Path = key;
    std::string folder = RemoveTrailingSlash(key);
    std::unique_ptr<FolderHandle> handle;
    for (;;) {
      const WinError err = Fs().OpenFolder(folder, handle);
      if (err == platform::ERROR_SUCCESS) break;
      const std::string parent = RemoveTrailingSlash(ExtractPathPart(folder));
      if (!IsNotFound(err) || parent.empty() || parent == folder) {
        root.Error = "Unable to open the folder " + Host(folder) + ", " + platform::SysErrorMessage(err);
        return root;
      }
      root.Missing.insert(root.Missing.begin(), ExtractNamePart(folder));
      folder = parent;
    }
    root.InsideBackup = Inside(*handle);
    std::uint32_t kept = 0;
    root.KeptKnown = Fs().GetCreationMask(AddTrailingBackslash(folder), kept) == platform::ERROR_SUCCESS;
    if (root.KeptKnown) root.Kept = kept;
    root.Cursor = std::make_unique<TFolderCursor>(std::move(handle));
    root.Cursor->ReplaceInTheWay = request_.Overwrite;
    root.Cursor->OnMade = [&root](const std::vector<std::string>& Parts, FolderHandle&) { root.Made.insert(Parts); };
    return root;
  }

  // Whether Folder is the backup's folder or below it: its own and its
  // parents' device and inode against the backup's.
  bool Inside(FolderHandle& Folder) const {
    if (!hasBackupId_) return false;
    std::unique_ptr<FolderHandle> up;
    FolderHandle* at = &Folder;
    for (int depth = 0; depth < 4096; ++depth) {
      EntryInfo here;
      if (at->Info(here) != platform::ERROR_SUCCESS) return false;
      if (here.Device == backupDevice_ && here.Inode == backupInode_) return true;
      std::unique_ptr<FolderHandle> parent;
      if (at->OpenFolder("..", parent) != platform::ERROR_SUCCESS) return false;
      EntryInfo above;
      if (parent->Info(above) != platform::ERROR_SUCCESS || (above.Device == here.Device && above.Inode == here.Inode))
        return false;
      up = std::move(parent);
      at = up.get();
    }
    return false;
  }

  // Where Entry goes: its root, its parts below the root's open folder and
  // its name for the report. False (and a line) where it cannot go.
  bool Locate(const TBackupEntry& Entry, TRoot*& Root, std::vector<std::string>& Parts, std::string& Shown) {
    std::string base, relative;
    if (!request_.Folder.empty()) {
      // A mirror keeps its own layout; an archive's full path names are laid
      // out below the common prefix, as a mirror would.
      const std::string named = store_.IsArchive() ? TInfoZIP::MemberPath(Entry.Name) : Entry.Name;
      relative = named;
      if (store_.IsArchive() && !Entry.SourcePath.empty()) {
        relative = PathBelowCommonPrefix(item_, Entry.SourcePath);
        if (relative.empty() && !Entry.Folder) relative = named;
      }
      base = request_.Folder;
      Shown = AddTrailingBackslash(RemoveTrailingSlash(base)) + ReplaceChar(relative, '/', '\\');
    } else {
      const TRule* rule = Entry.SourcePath.empty() ? nullptr : RuleHolding(item_, Entry.SourcePath);
      if (rule == nullptr) {
        report_.Lines.push_back({TRestoreAction::LeftOut, Entry.Name,
                                 "the backup does not keep where it came from; restore it to a folder"});
        return false;
      }
      base = rule->SourceDirectory;
      relative = Entry.SourcePath.substr(std::min(base.size(), Entry.SourcePath.size()));
      Shown = Entry.SourcePath;
    }
    Root = &RootAt(base);
    if (!Root->Error.empty()) {
      report_.Lines.push_back({TRestoreAction::Failed, Shown, Root->Error});
      return false;
    }
    if (Root->InsideBackup) {
      report_.Lines.push_back({TRestoreAction::LeftOut, Shown, "inside the backup being read"});
      return false;
    }
    Parts = Root->Missing;
    for (std::string& p : SplitRelative(relative)) Parts.push_back(std::move(p));
    return true;
  }

  void Folder(const TBackupEntry& Entry, TRoot& Root, const std::vector<std::string>& Parts, const std::string& Shown) {
    if (request_.DryRun) return;
    try {
      Root.Cursor->Reach(Parts, true);
      folders_.push_back({&Root, Parts, &Entry});
    } catch (const Exception& x) {
      report_.Lines.push_back({TRestoreAction::Failed, Shown, x.Message()});
    }
  }

  void File(const TBackupEntry& Listed, TRoot& Root, std::vector<std::string> Parts, const std::string& Shown) {
    std::unique_ptr<FileHandle> out, copy;
    const std::string host = Root.Cursor->HostPath(Parts);
    const auto line = [&](TRestoreAction Action, const std::string& Reason) {
      report_.Lines.push_back({Action, Shown, Reason, host});
    };
    try {
      if (Parts.empty()) throw ERestoreException("No name to restore " + Listed.Name + " as");
      // The backup's copy first: its open describes it (a brief listing).
      TBackupEntry entry;
      copy = store_.OpenCopy(Listed, entry);
      const std::string name = Parts.back();
      Parts.pop_back();
      FolderHandle* folder = Root.Cursor->Reach(Parts, !request_.DryRun);
      EntryInfo there;
      // A folder this restore made holds only what it put there.
      if (folder != nullptr && !Root.Made.count(Parts)) {
        if (const WinError err = folder->Look(name, there))
          throw ERestoreException("Unable to look at " + Host(Shown) + ", " + platform::SysErrorMessage(err));
      }
      const bool keep = std::find(request_.Keep.begin(), request_.Keep.end(), Shown) != request_.Keep.end();
      const bool overwrite = request_.Overwrite && !keep;
      switch (there.Kind) {
      case EntryKind::Missing:
        break;
      case EntryKind::Folder:
        line(TRestoreAction::Conflict, "a folder is in the way");
        return;
      case EntryKind::Link:
      case EntryKind::Other:
        if (!overwrite) {
          line(TRestoreAction::Conflict, there.Kind == EntryKind::Link ? "a link is in the way, not followed"
                                                                       : "something that is not a file is in the way");
          return;
        }
        break;
      case EntryKind::File: {
        if (hasBackupId_ && there.Device == backupDevice_ && there.Inode == backupInode_) {
          line(TRestoreAction::LeftOut, "inside the backup being read");
          return;
        }
        std::unique_ptr<FileHandle> existing;
        if (const WinError err = folder->OpenFile(name, existing))
          throw ERestoreException("Unable to read " + Host(Shown) + ", " + platform::SysErrorMessage(err));
        if (store_.SameContent(entry, *existing)) {
          line(TRestoreAction::Unchanged, "");
          return;
        }
        if (!overwrite) {
          const bool newer = entry.TimeKept && there.LastWrite.Seconds > entry.Time.Seconds + 2;
          line(TRestoreAction::Conflict, newer ? "newer than the backup's copy" : "differs from the backup's copy");
          return;
        }
        break;
      }
      }
      if (request_.DryRun) {
        line(TRestoreAction::WouldRestore, "");
        return;
      }
      Sweep(Root, Parts, *folder);
      // Made with its mode where nothing takes bits away and none are
      // special, which saves setting it; else private until it is set.
      const std::uint32_t plain = 0666 & Root.Kept;
      const std::uint32_t wanted = entry.ModeKept ? entry.Mode & 07777 : plain;
      const bool made = Root.KeptKnown && (wanted & ~Root.Kept & 07777) == 0;
      if (const WinError err = folder->CreateUnnamedFile(made ? wanted : 0600, out))
        throw ERestoreException("Unable to create a file in " + Root.Cursor->HostPath(Parts) + ", " +
                                platform::SysErrorMessage(err));
      if (copy)
        store_.ExtractOpened(*copy, *out);
      else
        store_.Extract(entry, *out);
      copy.reset();
      // Files made in a folder get one owner and group: learnt from the
      // first, they need no change where they are the backup's.
      if (newOwnerRoot_ != &Root || newOwnerParts_ != Parts) {
        platform::FileStatus st;
        newOwnerKnown_ = out->GetStatus(st) == platform::ERROR_SUCCESS;
        newOwner_ = {st.Owner, st.Group};
        newOwnerRoot_ = &Root;
        newOwnerParts_ = Parts;
      }
      const bool owned =
          newOwnerKnown_ && entry.OwnerKept && newOwner_.first == entry.Uid && newOwner_.second == entry.Gid;
      if (const WinError err = ApplyKept(*out, entry, plain, root_ && !owned, made, owned))
        throw ERestoreException("Unable to set the owner, permissions and time of " + Host(Shown) + ", " +
                                platform::SysErrorMessage(err));
      const WinError placed = out->LinkAt(name, there.Kind != EntryKind::Missing);
      if (placed == platform::ERROR_ALREADY_EXISTS) {
        line(TRestoreAction::Conflict, "appeared while it was restored");
        return;
      }
      if (placed != platform::ERROR_SUCCESS)
        throw ERestoreException("Unable to put " + Host(Shown) + " in place, " + platform::SysErrorMessage(placed));
      if (const WinError err = out->Close())
        throw ERestoreException("Unable to write " + Host(Shown) + ", " + platform::SysErrorMessage(err));
      // The backup keeps one file per name: other names of the file replaced
      // (hard links) still hold what it held.
      std::string reason;
      if (there.Kind == EntryKind::File && there.Links > 1)
        reason = "it had " + std::to_string(there.Links) + " names: the other" +
                 (there.Links > 2 ? "s keep" : " keeps") + " the old content";
      line(TRestoreAction::Restored, reason);
    } catch (const Exception& x) {
      out.reset(); // an unnamed file goes with its handle
      if (store_.Stop) {
        report_.Stopped = true;
        return;
      }
      line(TRestoreAction::Failed, x.Message());
    }
  }

  // Removes what an earlier restore that was killed left in Folder.
  void Sweep(TRoot& Root, const std::vector<std::string>& Parts, FolderHandle& Folder) {
    if (Root.Made.count(Parts) || !Root.Swept.insert(Parts).second) return;
    std::vector<std::pair<std::string, EntryInfo>> entries;
    if (Folder.List(entries, false) != platform::ERROR_SUCCESS) return;
    // The old form was made private (0600) and never linked elsewhere.
    for (const auto& [name, kind] : entries) {
      if (kind.Kind != EntryKind::File || !platform::IsPlacingTempName(name)) continue;
      EntryInfo info;
      if (Folder.Look(name, info) == platform::ERROR_SUCCESS && info.Kind == EntryKind::File && info.Mode == 0600 &&
          info.Links == 1)
        (void)Folder.Remove(name);
    }
  }

  // Owners, modes and times of the folders, deepest first, once the files
  // in them are written; folders made on the way get a new folder's mode.
  void FinishFolders() {
    std::set<std::pair<TRoot*, std::vector<std::string>>> described;
    for (const TFolderWork& f : folders_) described.insert({f.Root, f.Parts});
    for (auto& [key, root] : roots_)
      for (const std::vector<std::string>& parts : root->Made)
        if (!described.count({root.get(), parts})) folders_.push_back({root.get(), parts, nullptr});
    std::stable_sort(folders_.begin(), folders_.end(),
                     [](const TFolderWork& a, const TFolderWork& b) { return a.Parts.size() > b.Parts.size(); });
    for (const TFolderWork& f : folders_) {
      try {
        FolderHandle* folder = f.Root->Cursor->Reach(f.Parts, false);
        if (folder == nullptr) continue;
        WinError err = platform::ERROR_SUCCESS;
        if (f.Entry != nullptr)
          err = ApplyKept(*folder, store_.Described(*f.Entry), 0777 & f.Root->Kept, root_);
        else
          err = folder->SetMode(0777 & f.Root->Kept);
        if (err != platform::ERROR_SUCCESS)
          throw ERestoreException("Unable to set the owner, permissions and time of " +
                                  f.Root->Cursor->HostPath(f.Parts) + ", " + platform::SysErrorMessage(err));
      } catch (const Exception& x) {
        report_.Lines.push_back({TRestoreAction::Failed, f.Root->Path, x.Message()});
      }
    }
  }

  struct TFolderWork {
    TRoot* Root;
    std::vector<std::string> Parts;
    const TBackupEntry* Entry; // null: made on the way
  };

  const TMirrorItem& item_;
  TBackupStore& store_;
  const TRestoreRequest& request_;
  TRestoreReport& report_;
  const bool root_;
  bool hasBackupId_ = false;
  std::uint64_t backupDevice_ = 0, backupInode_ = 0;
  std::map<std::string, std::unique_ptr<TRoot>> roots_;
  std::vector<TFolderWork> folders_;
  const TRoot* newOwnerRoot_ = nullptr; // where newOwner_ was learnt
  std::vector<std::string> newOwnerParts_;
  bool newOwnerKnown_ = false;
  std::pair<std::uint32_t, std::uint32_t> newOwner_;
};

} // namespace

TRestoreReport TRestoreService::Restore(const TRestoreRequest& Request) {
  store_.Open(Request.Generation, true); // each file is opened anyway, which describes it
  store_.OpenContent();
  TRestoreReport report;
  TRestoreRun run(item_, store_, Request, report);
  run.Run(OnProgress);
  return report;
}

TVerifyReport TRestoreService::Verify(int Generation) {
  store_.Open(Generation, true); // every copy compared is opened, which tells its size
  store_.OpenContent();
  TVerifyReport report;
  std::map<std::string, const TBackupEntry*> files;
  for (const TBackupEntry& e : store_.Entries())
    if (!e.Folder) files.emplace(e.Name, &e);
  std::set<std::string> seen;

  // One source file against its copy: Open gives the source open (its
  // status as the open found it), or raises.
  const auto compare = [&](const std::string& Source, const TBackupEntry& Listed,
                           const std::function<std::unique_ptr<FileHandle>()>& Open) {
    platform::FileStatus status;
    TBackupEntry copy;
    try {
      std::unique_ptr<FileHandle> local = Open();
      if (const WinError err = local->GetStatusAtOpen(status))
        throw ERestoreException("Unable to read " + Host(Source) + ", " + platform::SysErrorMessage(err));
      if ((Listed.Size < 0 || status.Size == Listed.Size) && store_.SameContent(Listed, *local)) return;
      copy = store_.Described(Listed);
    } catch (const Exception& x) {
      report.Lines.push_back({TVerifyKind::Differs, Source, x.Message()});
      return;
    }
    // To the second where the backup recorded it; else within the two-second
    // step of a DOS time (or a file system that keeps no finer one).
    const bool sameTime =
        status.Size == copy.Size &&
        (copy.SecondKept ? status.LastWrite.Seconds == copy.Time.Seconds
         : copy.TimeKept
             ? std::llabs(status.LastWrite.Seconds - copy.Time.Seconds) <= 2
             : CloseAges(platform::TimeTToDosDateTime(static_cast<std::time_t>(status.LastWrite.Seconds)), copy.Age));
    report.Lines.push_back({sameTime ? TVerifyKind::Differs : TVerifyKind::ChangedSince, Source, ""});
  };
  // The copy of source file Name in Dir under Rule, counted as compared; null
  // (and the line said) where there is none or it was compared already.
  const auto copyOf = [&](const TRule& Rule, const std::string& Dir, const std::string& Name) -> const TBackupEntry* {
    const std::string source = Dir + Name;
    const std::string name = store_.IsArchive()
                                 ? ZipMemberName(item_, source)
                                 : ReplaceChar(MirrorRelativeDirectory(item_, Rule, Dir) + Name, '\\', '/');
    if (OnProgress) OnProgress(source, report.Compared, 0);
    const auto it = files.find(name);
    if (it == files.end()) {
      report.Lines.push_back({TVerifyKind::MissingFromBackup, source, ""});
      return nullptr;
    }
    if (!seen.insert(name).second) return nullptr; // one member for two same-named files
    ++report.Compared;
    return it->second;
  };

  // Every file the rules take, as the copy run walks them. Files and folders
  // are told by the listing's kinds, and a file's size and time come from
  // the open that reads it; a link or anything else is looked at as the copy
  // run looks at it (a link to a file is followed, one to a folder is not).
  // Subfolders are opened relative to their folder (and never through a
  // link); the rule's folder as named.
  std::set<std::string> walked;
  const std::function<void(const TRule&, const std::string&, std::unique_ptr<FolderHandle>)> walk =
      [&](const TRule& Rule, const std::string& Dir, std::unique_ptr<FolderHandle> folder) {
        if (store_.Stop || !walked.insert(Dir).second) return;
        std::vector<std::pair<std::string, EntryInfo>> found;
        if (!folder && Fs().OpenFolder(Dir, folder) != platform::ERROR_SUCCESS) return;
        if (folder->List(found, false) != platform::ERROR_SUCCESS) return;
        for (const auto& [name, info] : found) {
          if (store_.Stop) return;
          if (info.Kind == EntryKind::Folder) {
            std::unique_ptr<FolderHandle> sub;
            if (Rule.IncludeSubdirs && folder->OpenFolder(name, sub) == platform::ERROR_SUCCESS)
              walk(Rule, Dir + name + "\\", std::move(sub));
            continue;
          }
          if (info.Kind == EntryKind::File) {
            if (!Rule.IsIncluded(Dir, name)) continue;
            if (const TBackupEntry* copy = copyOf(Rule, Dir, name))
              compare(Dir + name, *copy, [&] {
                std::unique_ptr<FileHandle> local;
                if (const WinError err = folder->OpenFile(name, local))
                  throw ERestoreException("Unable to open " + Host(Dir + name) + ", " + platform::SysErrorMessage(err));
                return local;
              });
            continue;
          }
          std::unique_ptr<platform::FindHandle> handle;
          platform::FindData f;
          if (Fs().FindFirst(Dir + name, platform::faAnyFile, handle, f) != platform::ERROR_SUCCESS) continue;
          if (f.Attr & platform::faDirectory) {
            if (Rule.IncludeSubdirs) walk(Rule, Dir + f.Name + "\\", nullptr);
            continue;
          }
          if (!Rule.IsIncluded(Dir, f.Name)) continue;
          if (const TBackupEntry* copy = copyOf(Rule, Dir, f.Name))
            compare(Dir + f.Name, *copy, [&] {
              std::unique_ptr<FileHandle> local;
              if (const WinError err = Fs().CreateFile(Dir + f.Name, platform::GENERIC_READ,
                                                       platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                                       platform::OPEN_EXISTING, local))
                throw ERestoreException("Unable to open " + Host(Dir + f.Name) + ", " + platform::SysErrorMessage(err));
              return local;
            });
        }
      };
  // The rules' masks are compiled on a copy: the item stays as it is.
  TRuleCollection rules;
  rules.Assign(&item_.Rules());
  for (int i = 0; i < rules.Count(); ++i) {
    TRule& rule = *rules.Items(i);
    rule.PrepareMasks();
    if (Fs().DirectoryExists(rule.SourceDirectory)) walk(rule, AddTrailingBackslash(rule.SourceDirectory), nullptr);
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
    const bool bad = l.Action == TRestoreAction::Conflict || l.Action == TRestoreAction::LeftOut ||
                     l.Action == TRestoreAction::Failed || !l.Reason.empty();
    Log.AppendTypedEntry(entry, LineText(l), bad ? TLogMessageType::lmtWarning : TLogMessageType::lmtFile);
  }
  return entry;
}

TLogItem* LogVerify(TAppLogger& Log, const TMirrorItem& Item, int Generation, const TVerifyReport& Report) {
  const std::string text = Item.Name + ", verify of backup " + std::to_string(Generation) +
                           (Report.Stopped ? ", stopped" : ", completed") + "   (" + std::to_string(Report.Compared) +
                           " files compared, " + std::to_string(Report.Lines.size()) + " differences)";
  TLogItem* entry = Log.InsertTypedEntry(
      nullptr, text, Report.ExitStatus() == 0 ? TLogMessageType::lmtInformation : TLogMessageType::lmtWarning);
  for (const TVerifyLine& l : Report.Lines) Log.AppendTypedEntry(entry, LineText(l), TLogMessageType::lmtWarning);
  return entry;
}

} // namespace tarnwall
