#include "files/RuleDirectoryScanner.h"

#include <algorithm>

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
  FileMap.Clear();
  Candidates.clear();
  TDirectoryScanner::Clear();
}

void TRuleBasedDirectoryScanner::AddDirectory(const std::string& Directory) {
  if (DirectoryList.Contains(Directory)) return;
  std::string dest;
  if (OnCalcDestinationPath && currentRule_ != nullptr)
    OnCalcDestinationPath(*this, *currentRule_, Directory, "", dest);
  DirectoryList.Add(Directory, dest);
}

bool TRuleBasedDirectoryScanner::FileFound(const std::string& Directory, const TDDSearch& Search) {
  // Only Scan walks with a current rule.
  Assert(currentRule_ != nullptr, "RuleScanner failed - rules not initialized", kModule);
  const std::string name = Search.GetName();
  const std::string path = Directory + name;
  const std::string& key = Options.DumpSubdirs ? path : name;
  if (currentRule_->IsIncluded(Directory, name)) {
    if (!Candidates.contains(key)) {
      TDDSearchRec rec;
      rec.Age = Search.GetTime();
      if (!platform::FileDateToDateTime(rec.Age, rec.Time)) rec.Time = 0;
      rec.Size = Search.GetSize();
      rec.Attr = Search.GetAttr();
      rec.Name = name;
      rec.Directory = Directory;
      rec.ExactTime = Search.GetLastWrite(rec.LastWrite);
      rec.Mode = Search.GetMode();
      rec.Inode = Search.GetInode();
      Candidates.emplace(key, std::move(rec));
    }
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

void TRuleBasedDirectoryScanner::EntrySkipped(const std::string& Directory, const std::string& EntryName,
                                              const std::string& Reason) {
  // Only what the rules would have backed up is worth a word.
  if (currentRule_ != nullptr && currentRule_->IsIncluded(Directory, EntryName))
    TDirectoryScanner::EntrySkipped(Directory, EntryName, Reason);
}

void TRuleBasedDirectoryScanner::Scan() {
  Assert(rules_ != nullptr, "RuleScanner failed - rules not initialized", kModule);
  Clear();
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
      return;
    }
  }
  currentRule_ = nullptr;
  BuildNeededDirectories();
  Reduce();
}

void TRuleBasedDirectoryScanner::BuildNeededDirectories() {
  const char separator = Separator();
  for (const auto& [key, rec] : Candidates) {
    // The record's folder rather than the key's: without DumpSubdirs the key
    // is the bare name.
    std::string dir = rec.Directory;
    if (!NeededDirectories.Add(dir)) continue;
    for (;;) {
      dir = RemoveTrailingSlash(dir);
      const auto cut = dir.rfind(separator);
      if (cut == std::string::npos) break;
      dir.resize(cut + 1);
      if (!DirectoryList.Contains(dir)) break;
      NeededDirectories.Add(dir);
    }
  }
}

void TRuleBasedDirectoryScanner::Reduce() {
  if (!OnIsFileIdentical) return;
  const bool testOpen = CheckOpenFiles && SkipWhenOpen;
  // One look at the lock table serves every candidate.
  const auto locked = testOpen ? platform::LockedInodes() : std::nullopt;
  for (const auto& [key, rec] : Candidates) {
    if (!Running) {
      FilesToCopy.clear();
      return;
    }
    // Compared whole: host file names may hold a ':', which a split at the
    // last delimiter would cut.
    const std::string path = rec.Directory + rec.Name;
    Assert(key == path || key == rec.Name, "Files dont match during reduction phase", kModule);
    if (testOpen && MustTryOpen(rec, locked) &&
        !WaitForFileAccess(path, kAccessRead, 0, ReadShareOnly ? kShareRead : kShareReadWrite)) {
      if (OnFileSkipped) OnFileSkipped(*this, key);
      continue;
    }
    std::string dest;
    LookupFile(path, dest);
    bool exists = false;
    bool same = false;
    OnIsFileIdentical(*this, rec, dest, exists, same);
    if (!(exists && same)) FilesToCopy.push_back(key);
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
