#include "files/RuleDirectoryScanner.h"

#include <algorithm>

#include "base/AsciiCase.h"
#include "config/PathRoutines.h"
#include "platform/DosTime.h"
#include "platform/FileSystem.h"

namespace tarnwall {

namespace {
constexpr const char* kModule = "RuleDirectoryScanner";

// WaitForFileAccess: read access; sharing "readers" or "readers and writers".
constexpr int kAccessRead = 0;
constexpr int kShareRead = 0;
constexpr int kShareReadWrite = 2;

// Whether the open-file check must open Rec. Other programs announce an open
// with a lock, so a file that no lock names in the table and that anyone may
// read needs no open here: the copy checks again when it opens the file.
bool MustTryOpen(const TDDSearchRec& Rec, const std::optional<std::vector<std::uint64_t>>& Locked) {
  if (!Locked || Rec.Inode == 0 || (Rec.Mode & 0444) != 0444) return true;
  return std::binary_search(Locked->begin(), Locked->end(), Rec.Inode);
}
} // namespace

TRuleBasedDirectoryScanner::TRuleBasedDirectoryScanner() : rules_(std::make_unique<TRuleCollection>()) {}

TRuleBasedDirectoryScanner::TRuleBasedDirectoryScanner(TDestinationDevice& Device)
    : TDirectoryScanner(Device), rules_(std::make_unique<TRuleCollection>()) {}

TRuleBasedDirectoryScanner::~TRuleBasedDirectoryScanner() = default;

void TRuleBasedDirectoryScanner::SetRules(const TRuleCollection& Value) { rules_->Assign(&Value); }

void TRuleBasedDirectoryScanner::Clear() {
  NeededDirectories.Clear();
  FoldersWithFiles.Clear();
  FileMap.Clear();
  Candidates.clear();
  TDirectoryScanner::Clear();
}

void TRuleBasedDirectoryScanner::AddDirectory(const std::string& Directory) {
  folderFiles_ = 0;
  if (DirectoryList.Contains(Directory)) return;
  std::string dest;
  if (OnCalcDestinationPath && currentRule_ != nullptr)
    OnCalcDestinationPath(*this, *currentRule_, Directory, "", dest);
  DirectoryList.Add(Directory, dest);
}

TDDSearchRec TRuleBasedDirectoryScanner::MakeRecord(const std::string& Directory, const TDDSearch& Search) const {
  TDDSearchRec rec;
  rec.Age = Search.GetTime();
  if (!platform::FileDateToDateTime(rec.Age, rec.Time)) rec.Time = 0;
  rec.Size = Search.GetSize();
  rec.Attr = Search.GetAttr();
  rec.Name = Search.GetName();
  rec.Directory = Directory;
  rec.ExactTime = Search.GetLastWrite(rec.LastWrite);
  rec.Mode = Search.GetMode();
  rec.Inode = Search.GetInode();
  rec.OwnerKnown = Search.GetOwner(rec.Owner, rec.Group);
  return rec;
}

void TRuleBasedDirectoryScanner::AddFile(const std::string& Directory, const TDDSearch& Search) {
  // Folder by folder, the run keeps no record of the files it walks.
  if (!byFolder_) TDirectoryScanner::AddFile(Directory, Search);
}

bool TRuleBasedDirectoryScanner::FileFound(const std::string& Directory, const TDDSearch& Search) {
  // Only Scan walks with a current rule.
  Assert(currentRule_ != nullptr, "RuleScanner failed - rules not initialized", kModule);
  ++folderFiles_;
  const std::string name = Search.GetName();
  if (byFolder_) {
    if (currentRule_->IsIncluded(Directory, name)) folderRecs_.push_back(MakeRecord(Directory, Search));
    return TDirectoryScanner::FileFound(Directory, Search);
  }
  const std::string path = Directory + name;
  const std::string& key = Options.DumpSubdirs ? path : name;
  if (currentRule_->IsIncluded(Directory, name)) {
    if (!Candidates.contains(key)) Candidates.emplace(key, MakeRecord(Directory, Search));
    if (OnCalcDestinationPath) {
      std::string dest;
      OnCalcDestinationPath(*this, *currentRule_, Directory, name, dest);
      if (!dest.empty()) FileMap.Add(path, dest);
    }
  } else {
    Candidates.erase(key);
  }
  return TDirectoryScanner::FileFound(Directory, Search);
}

void TRuleBasedDirectoryScanner::FolderDone(const std::string& Directory) {
  if (folderFiles_ > 0) FoldersWithFiles.Add(Directory);
  folderFiles_ = 0;
  if (!byFolder_) return;
  std::vector<TDDSearchRec> recs = std::move(folderRecs_);
  folderRecs_.clear();
  // The order of the whole-tree reduction: keys in list order.
  std::sort(recs.begin(), recs.end(),
            [](const TDDSearchRec& A, const TDDSearchRec& B) { return TScanKeyLess()(A.Name, B.Name); });
  std::vector<std::string> names;
  names.reserve(recs.size());
  for (const TDDSearchRec& rec : recs) names.push_back(rec.Name);
  if (!recs.empty()) AddNeededDirectory(Directory);
  const std::string* folderDest = DirectoryList.Find(Directory);
  const std::string destDir = folderDest != nullptr ? *folderDest : std::string();
  bool folderListed = false;
  std::uint32_t folder = 0;
  for (TDDSearchRec& rec : recs) {
    if (!Running) return;
    const std::string dest = destDir.empty() ? std::string("<no file match>") : destDir + rec.Name;
    bool copy = false;
    if (!ReduceOne(rec, dest, locked_, copy)) {
      skippedKeys_.push_back(Directory + rec.Name + " (" + skipReason_ + ")");
      continue;
    }
    if (!copy) continue;
    if (!folderListed) {
      folder = CopyList.AddFolder(Directory, destDir);
      folderListed = true;
    }
    CopyList.Add(folder, rec.Name, rec.Attr, rec.Size, rec.Mode);
  }
  if (OnFolderReduced) OnFolderReduced(*this, Directory, names);
}

void TRuleBasedDirectoryScanner::EntrySkipped(const std::string& Directory, const std::string& EntryName,
                                              const std::string& Reason) {
  // Only what the rules would have backed up is worth a word.
  if (currentRule_ != nullptr && currentRule_->IsIncluded(Directory, EntryName))
    TDirectoryScanner::EntrySkipped(Directory, EntryName, Reason);
}

bool TRuleBasedDirectoryScanner::RulesWalkApart() const {
  const auto rooted = [this](const TRule& Rule) {
    std::string root = UpperCase(Rule.SourceDirectory);
    if (root.empty() || root.back() != Separator()) root += Separator();
    return root;
  };
  for (int i = 0; i < rules_->Count(); ++i) {
    const std::string a = rooted(*rules_->Items(i));
    for (int j = i + 1; j < rules_->Count(); ++j) {
      const std::string b = rooted(*rules_->Items(j));
      if (a == b) return false;
      if (b.compare(0, a.size(), a) == 0 && rules_->Items(i)->IncludeSubdirs) return false;
      if (a.compare(0, b.size(), b) == 0 && rules_->Items(j)->IncludeSubdirs) return false;
    }
  }
  return true;
}

void TRuleBasedDirectoryScanner::Scan() {
  Assert(rules_ != nullptr, "RuleScanner failed - rules not initialized", kModule);
  Clear();
  CopyList.Clear();
  skippedKeys_.clear();
  // A folder is reduced at once only where no later rule can walk it again
  // (and change what an earlier one decided).
  byFolder_ = ReduceByFolder && OnIsFileIdentical && Options.DumpSubdirs && RulesWalkApart();
  locked_.reset();
  // One look at the lock table serves every candidate.
  if (byFolder_ && CheckOpenFiles && SkipWhenOpen) locked_ = platform::LockedInodes();
  for (int i = 0; i < rules_->Count(); ++i) {
    TRule* rule = rules_->Items(i);
    currentRule_ = rule;
    rule->PrepareMasks();
    Options.Directory = rule->SourceDirectory;
    Options.Subdirectories = rule->IncludeSubdirs;
    EnsureDevice();
    Walk();
    if (!Running) {
      currentRule_ = nullptr;
      // A stopped scan hands out no partial copy list.
      CopyList.Clear();
      return;
    }
  }
  currentRule_ = nullptr;
  if (byFolder_) {
    CopyList.Sort();
    std::sort(skippedKeys_.begin(), skippedKeys_.end(), TScanKeyLess());
    if (OnFileSkipped)
      for (const std::string& key : skippedKeys_) OnFileSkipped(*this, key);
    skippedKeys_.clear();
    return;
  }
  BuildNeededDirectories();
  Reduce();
}

void TRuleBasedDirectoryScanner::AddNeededDirectory(std::string Dir) {
  const char separator = Separator();
  if (!NeededDirectories.Add(Dir)) return;
  for (;;) {
    Dir = RemoveTrailingSlash(Dir);
    const auto cut = Dir.rfind(separator);
    if (cut == std::string::npos) break;
    Dir.resize(cut + 1);
    if (!DirectoryList.Contains(Dir)) break;
    NeededDirectories.Add(Dir);
  }
}

void TRuleBasedDirectoryScanner::BuildNeededDirectories() {
  // The record's folder rather than the key's: without DumpSubdirs the key
  // is the bare name.
  for (const auto& [key, rec] : Candidates) AddNeededDirectory(rec.Directory);
}

bool TRuleBasedDirectoryScanner::HoldsEntries(const std::string& Root) const {
  const auto below = [&Root](const std::string& Path) {
    return Path.size() > Root.size() && Path.compare(0, Root.size(), Root) == 0;
  };
  if (FoldersWithFiles.Contains(Root)) return true;
  for (const std::string& dir : FoldersWithFiles)
    if (below(dir)) return true;
  for (const auto& [dir, dest] : DirectoryList)
    if (below(dir)) return true;
  return false;
}

bool TRuleBasedDirectoryScanner::ReduceOne(const TDDSearchRec& Rec, const std::string& Dest,
                                           const std::optional<std::vector<std::uint64_t>>& Locked, bool& Copy) {
  const std::string path = Rec.Directory + Rec.Name;
  platform::WinError error = platform::ERROR_SUCCESS;
  if (CheckOpenFiles && SkipWhenOpen && MustTryOpen(Rec, Locked) &&
      !WaitForFileAccess(path, kAccessRead, 0, ReadShareOnly ? kShareRead : kShareReadWrite, &error)) {
    // Not every file that cannot be opened is open elsewhere: say why.
    skipReason_ = OpenFailureReason(error);
    return false;
  }
  bool exists = false;
  bool same = false;
  OnIsFileIdentical(*this, Rec, Dest, exists, same);
  Copy = !(exists && same);
  return true;
}

void TRuleBasedDirectoryScanner::Reduce() {
  if (!OnIsFileIdentical) return;
  // One look at the lock table serves every candidate.
  const auto locked = CheckOpenFiles && SkipWhenOpen ? platform::LockedInodes() : std::nullopt;
  for (const auto& [key, rec] : Candidates) {
    if (!Running) {
      FilesToCopy.clear();
      return;
    }
    // Compared whole: host file names may hold a ':', which a split at the
    // last delimiter would cut.
    const std::string path = rec.Directory + rec.Name;
    Assert(key == path || key == rec.Name, "Files dont match during reduction phase", kModule);
    std::string dest;
    LookupFile(path, dest);
    bool copy = false;
    if (!ReduceOne(rec, dest, locked, copy)) {
      if (OnFileSkipped) OnFileSkipped(*this, key + " (" + skipReason_ + ")");
      continue;
    }
    if (copy) FilesToCopy.push_back(key);
  }
}

void TRuleBasedDirectoryScanner::LookupDirectory(const std::string& Directory, std::string& Dest) const {
  const std::string* value = DirectoryList.Find(Directory);
  Dest = value ? *value : "<no dir match>";
}

void TRuleBasedDirectoryScanner::LookupFile(const std::string& FileName, std::string& Dest) const {
  const std::string* value = FileMap.Find(FileName);
  Dest = value ? *value : "<no file match>";
}

} // namespace tarnwall
