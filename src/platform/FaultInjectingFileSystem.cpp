/*
 * A test file system that passes each call to a target file system but first counts it, may fail
 * it with a configured error, may cap the free space, and may end the process at a chosen mutating
 * call. Handles it opens are wrapped in FaultyFile and FaultyFolder, so writes, renames and
 * attribute changes on open handles go through the same Mutation and Check hooks. Rules, counters,
 * the free-space budget and the mutation log share one mutex and may be set from any thread.
 * Mutation is recorded before Check, so a call failed by a rule still counts as a mutation.
 */
#include "platform/FaultInjectingFileSystem.h"

#include <algorithm>
#include <unistd.h>

namespace tarnwall::platform {
namespace {

// Passes everything to the real handle, asking the wrapper first.
class FaultyFile final : public FileHandle {
public:
  FaultyFile(FaultInjectingFileSystem& owner, std::unique_ptr<FileHandle> target)
      : owner_(owner), target_(std::move(target)) {}

  WinError Read(void* Buffer, std::size_t Count, std::size_t& Done) override {
    return target_->Read(Buffer, Count, Done);
  }
  WinError Write(const void* Buffer, std::size_t Count, std::size_t& Done) override {
    Done = 0;
    // Example with 40 bytes of budget: a 100-byte write stores 40, sets Done to 40 and returns
    // ERROR_DISK_FULL; the budget drops to 0, so the next write reaches no target and stores
    // nothing.
    owner_.Mutation(Path());
    if (WinError err = owner_.Check(FaultOp::Write, Path())) return err;
    std::size_t allowed = owner_.Allow(Count);
    // With no budget left the target is not called at all.
    WinError err = allowed == 0 ? ERROR_SUCCESS : target_->Write(Buffer, allowed, Done);
    owner_.Stored(Done);
    if (err != ERROR_SUCCESS) return err;
    return allowed < Count ? ERROR_DISK_FULL : ERROR_SUCCESS;
  }
  WinError Seek(std::int64_t Offset, SeekOrigin Origin, std::int64_t* NewPosition) override {
    return target_->Seek(Offset, Origin, NewPosition);
  }
  WinError GetSize(std::int64_t& Size) override { return target_->GetSize(Size); }
  WinError SetEndOfFile() override { return target_->SetEndOfFile(); }
  WinError Sync() override {
    if (WinError err = owner_.Check(FaultOp::Sync, Path())) return err;
    return target_->Sync();
  }
  WinError GetTimes(FileTime* LastWrite, FileTime* LastAccess) override {
    return target_->GetTimes(LastWrite, LastAccess);
  }
  WinError SetTimes(const FileTime* LastWrite, const FileTime* LastAccess) override {
    owner_.Mutation(Path());
    if (WinError err = owner_.Check(FaultOp::SetTimes, Path())) return err;
    return target_->SetTimes(LastWrite, LastAccess);
  }
  WinError GetStatus(FileStatus& Status) override { return target_->GetStatus(Status); }
  WinError SetMode(std::uint32_t Mode) override {
    owner_.Mutation(Path());
    if (WinError err = owner_.Check(FaultOp::SetAttributes, Path())) return err;
    return target_->SetMode(Mode);
  }
  WinError SetOwner(std::uint32_t Owner, std::uint32_t Group) override {
    owner_.Mutation(Path());
    if (WinError err = owner_.Check(FaultOp::SetAttributes, Path())) return err;
    return target_->SetOwner(Owner, Group);
  }
  WinError NextData(std::int64_t From, std::int64_t& Start, std::int64_t& End) override {
    return target_->NextData(From, Start, End);
  }
  // Naming the file is its move into place.
  WinError LinkAs(const std::string& Path, bool AsTemporary) override {
    owner_.Mutation(Path);
    // Checked as a Move against the new name, not the file's own path.
    if (WinError err = owner_.Check(FaultOp::Move, Path)) return err;
    return target_->LinkAs(Path, AsTemporary);
  }
  WinError LinkAt(const std::string& Name, bool Replace) override {
    owner_.Mutation(Path() + Name);
    if (WinError err = owner_.Check(FaultOp::Move, Path() + Name)) return err;
    return target_->LinkAt(Name, Replace);
  }
  WinError Close() override {
    // The injected error is checked first, but the real close still runs and an injected error
    // wins over its result.
    WinError injected = owner_.Check(FaultOp::Close, Path());
    WinError err = target_->Close(); // the handle is released either way, as a failed close does
    return injected != ERROR_SUCCESS ? injected : err;
  }
  const std::string& Path() const override { return target_->Path(); }

private:
  FaultInjectingFileSystem& owner_;
  std::unique_ptr<FileHandle> target_;
};

class FaultyFolder final : public ForwardingFolderHandle {
public:
  FaultyFolder(FaultInjectingFileSystem& owner, std::unique_ptr<FolderHandle> target)
      : ForwardingFolderHandle(std::move(target)), owner_(owner) {}

  WinError OpenFolder(const std::string& Name, std::unique_ptr<FolderHandle>& Result) override {
    // Opening changes nothing, so only Check is made; a subfolder that opens is wrapped so its
    // operations are checked too.
    if (WinError err = owner_.Check(FaultOp::Find, Below(Name))) return err;
    WinError err = Target().OpenFolder(Name, Result);
    if (err == ERROR_SUCCESS) Result = std::make_unique<FaultyFolder>(owner_, std::move(Result));
    return err;
  }
  WinError MakeFolder(const std::string& Name, std::uint32_t Mode) override {
    return Checked(FaultOp::CreateDirectory, Below(Name), [&] { return Target().MakeFolder(Name, Mode); });
  }
  WinError CreateUnnamedFile(std::uint32_t Mode, std::unique_ptr<FileHandle>& Result) override {
    // Below of an empty name gives the folder path with a trailing '/'; the unnamed file counts as
    // a mutation and as an Open there.
    return owner_.Opened(
        Below({}), true, [&](auto& Real) { return Target().CreateUnnamedFile(Mode, Real); }, Result);
  }
  WinError Remove(const std::string& Name) override {
    return Checked(FaultOp::Delete, Below(Name), [&] { return Target().Remove(Name); });
  }
  WinError SetMode(std::uint32_t Mode) override {
    return Checked(FaultOp::SetAttributes, Path(), [&] { return Target().SetMode(Mode); });
  }
  WinError SetOwner(std::uint32_t Owner, std::uint32_t Group) override {
    return Checked(FaultOp::SetAttributes, Path(), [&] { return Target().SetOwner(Owner, Group); });
  }
  WinError SetTimes(const FileTime& LastWrite) override {
    return Checked(FaultOp::SetTimes, Path(), [&] { return Target().SetTimes(LastWrite); });
  }

private:
  std::string Below(const std::string& Name) const { return Path() + "/" + Name; }
  // The order every mutating folder call follows: count the mutation, ask the rules, and only then
  // call the target.
  template <class TCall> WinError Checked(FaultOp Op, const std::string& Where, TCall Call) {
    owner_.Mutation(Where);
    if (WinError err = owner_.Check(Op, Where)) return err;
    return Call();
  }
  FaultInjectingFileSystem& owner_;
};

} // namespace

WinError FaultInjectingFileSystem::OpenFolder(const std::string& Path, std::unique_ptr<FolderHandle>& Result) {
  if (WinError err = Check(FaultOp::Find, Path)) return err;
  WinError err = Target().OpenFolder(Path, Result);
  if (err == ERROR_SUCCESS) Result = std::make_unique<FaultyFolder>(*this, std::move(Result));
  return err;
}

// Nth below 1 is taken as 1; the first Nth-1 matching calls pass, then Times calls fail and the
// rule is dropped (0 keeps it for good). Example: FailNth(Write, 3, code, "log", 2) lets two
// matching writes pass, fails the third and fourth, and the fifth passes.
void FaultInjectingFileSystem::FailNth(FaultOp Op, int Nth, WinError Code, const std::string& PathContains, int Times) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(Rule{Op, std::max(Nth, 1) - 1, Times, Code, PathContains});
}

void FaultInjectingFileSystem::FailAlways(FaultOp Op, WinError Code, const std::string& PathContains) {
  FailNth(Op, 1, Code, PathContains, 0);
}

void FaultInjectingFileSystem::SetDiskFree(std::uint64_t Bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  diskFree_ = Bytes;
}

void FaultInjectingFileSystem::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
  diskFree_.reset();
}

int FaultInjectingFileSystem::Calls(FaultOp Op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_[static_cast<int>(Op)];
}

std::uint64_t FaultInjectingFileSystem::BytesWritten() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

WinError FaultInjectingFileSystem::Check(FaultOp Op, const std::string& Path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every call is counted, including those a rule fails.
  ++calls_[static_cast<int>(Op)];
  // Rules are tried in the order they were added and the first one that fires decides; an empty
  // PathContains matches every path.
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->Op != Op || Path.find(it->PathContains) == std::string::npos) continue;
    // A rule still skipping consumes one of its skips and lets later rules be tried for the same
    // call.
    if (it->Skip > 0) {
      --it->Skip;
      continue;
    }
    WinError code = it->Code;
    // The rule is erased just before returning, so the iterator is not used after it.
    if (it->Times > 0 && --it->Times == 0) rules_.erase(it);
    return code;
  }
  return ERROR_SUCCESS;
}

void FaultInjectingFileSystem::CrashAtMutation(int Nth, int ExitCode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted from the mutations made so far: CrashAtMutation(3) after 10 mutations ends the process
  // at the 13th; Nth of 0 or less disarms it.
  crashAt_ = Nth > 0 ? mutations_ + Nth : 0;
  crashCode_ = ExitCode;
}

int FaultInjectingFileSystem::Mutations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mutations_;
}

void FaultInjectingFileSystem::RecordMutations(bool On) {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = On;
}

std::vector<std::string> FaultInjectingFileSystem::MutatedPaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mutatedPaths_;
}

void FaultInjectingFileSystem::Mutation(const std::string& Path) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++mutations_;
  // _exit ends the process at once, without destructors or flushing, and the crashing call's path
  // is not recorded.
  if (crashAt_ != 0 && mutations_ >= crashAt_) ::_exit(crashCode_);
  if (recording_) mutatedPaths_.push_back(Path);
}

std::size_t FaultInjectingFileSystem::Allow(std::size_t Count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!diskFree_) return Count;
  // Without a budget the full count passes; with one, the count is capped to it.
  return static_cast<std::size_t>(std::min<std::uint64_t>(Count, *diskFree_));
}

void FaultInjectingFileSystem::Stored(std::size_t Count) {
  std::lock_guard<std::mutex> lock(mutex_);
  written_ += Count;
  // The min keeps the budget from wrapping below zero.
  if (diskFree_) *diskFree_ -= std::min<std::uint64_t>(Count, *diskFree_);
}

WinError FaultInjectingFileSystem::Opened(const std::string& Path, bool Mutates,
                                          const std::function<WinError(std::unique_ptr<FileHandle>&)>& Open,
                                          std::unique_ptr<FileHandle>& Result) {
  // Cleared first, so a caller sees no handle after any failure.
  Result.reset();
  if (Mutates) Mutation(Path);
  if (WinError err = Check(FaultOp::Open, Path)) return err;
  std::unique_ptr<FileHandle> real;
  WinError err = Open(real);
  if (err == ERROR_SUCCESS) Result = std::make_unique<FaultyFile>(*this, std::move(real));
  return err;
}

WinError FaultInjectingFileSystem::CreateFile(const std::string& Path, std::uint32_t Access, std::uint32_t ShareMode,
                                              std::uint32_t Disposition, std::unique_ptr<FileHandle>& Result) {
  // Reading an existing file is no mutation; write access or any disposition that may create or
  // truncate is.
  const bool mutates = (Access & GENERIC_WRITE) != 0 || Disposition != OPEN_EXISTING;
  return Opened(
      Path, mutates, [&](auto& Real) { return Target().CreateFile(Path, Access, ShareMode, Disposition, Real); },
      Result);
}

WinError FaultInjectingFileSystem::CreateTempFile(const std::string& Path, std::uint32_t Mode,
                                                  std::unique_ptr<FileHandle>& Result) {
  return Opened(
      Path, true, [&](auto& Real) { return Target().CreateTempFile(Path, Mode, Real); }, Result);
}

WinError FaultInjectingFileSystem::CreateUnnamedFile(const std::string& Path, std::uint32_t Mode,
                                                     std::unique_ptr<FileHandle>& Result) {
  Result.reset();
  // When unnamed files are switched off the call fails before it is counted or checked.
  if (!unnamedFiles_) return ERROR_NOT_SUPPORTED;
  return Opened(
      Path, true, [&](auto& Real) { return Target().CreateUnnamedFile(Path, Mode, Real); }, Result);
}

WinError FaultInjectingFileSystem::GetCreationMask(const std::string& Folder, std::uint32_t& Kept) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a permanent (Times 0) SetAttributes rule that is already active (Skip 0) and matches
    // the folder makes the mask unavailable; this call counts nothing.
    for (const Rule& rule : rules_)
      if (rule.Op == FaultOp::SetAttributes && rule.Skip == 0 && rule.Times == 0 &&
          Folder.find(rule.PathContains) != std::string::npos) {
        Kept = 0;
        return ERROR_NOT_SUPPORTED;
      }
  }
  return Target().GetCreationMask(Folder, Kept);
}

WinError FaultInjectingFileSystem::SetOwner(const std::string& Path, std::uint32_t Owner, std::uint32_t Group) {
  Mutation(Path);
  if (WinError err = Check(FaultOp::SetAttributes, Path)) return err;
  return Target().SetOwner(Path, Owner, Group);
}

WinError FaultInjectingFileSystem::CreatePrivateDirectory(const std::string& Path) {
  Mutation(Path);
  if (WinError err = Check(FaultOp::CreateDirectory, Path)) return err;
  return Target().CreatePrivateDirectory(Path);
}

WinError FaultInjectingFileSystem::SetFileAttributes(const std::string& Path, std::uint32_t Attr) {
  Mutation(Path);
  if (WinError err = Check(FaultOp::SetAttributes, Path)) return err;
  return Target().SetFileAttributes(Path, Attr);
}

WinError FaultInjectingFileSystem::SetPosixMode(const std::string& Path, std::uint32_t Mode) {
  Mutation(Path);
  if (WinError err = Check(FaultOp::SetAttributes, Path)) return err;
  return Target().SetPosixMode(Path, Mode);
}

WinError FaultInjectingFileSystem::SetFileTimes(const std::string& Path, const FileTime* LastWrite,
                                                const FileTime* LastAccess) {
  Mutation(Path);
  if (WinError err = Check(FaultOp::SetTimes, Path)) return err;
  return Target().SetFileTimes(Path, LastWrite, LastAccess);
}

WinError FaultInjectingFileSystem::CreateDirectory(const std::string& Path) {
  Mutation(Path);
  if (WinError err = Check(FaultOp::CreateDirectory, Path)) return err;
  return Target().CreateDirectory(Path);
}

WinError FaultInjectingFileSystem::RemoveDirectory(const std::string& Path) {
  Mutation(Path);
  if (WinError err = Check(FaultOp::RemoveDirectory, Path)) return err;
  return Target().RemoveDirectory(Path);
}

WinError FaultInjectingFileSystem::DeleteFile(const std::string& Path) {
  Mutation(Path);
  if (WinError err = Check(FaultOp::Delete, Path)) return err;
  return Target().DeleteFile(Path);
}

WinError FaultInjectingFileSystem::MoveFile(const std::string& From, const std::string& To, bool ReplaceExisting) {
  // A rule's path text may name either side.
  Mutation(From + "\n" + To);
  if (WinError err = Check(FaultOp::Move, From + "\n" + To)) return err;
  return Target().MoveFile(From, To, ReplaceExisting);
}

WinError FaultInjectingFileSystem::ExchangePaths(const std::string& A, const std::string& B) {
  Mutation(A + "\n" + B);
  if (WinError err = Check(FaultOp::Move, A + "\n" + B)) return err;
  return Target().ExchangePaths(A, B);
}

WinError FaultInjectingFileSystem::CreateLink(const std::string& Existing, const std::string& NewName) {
  Mutation(Existing + "\n" + NewName);
  if (WinError err = Check(FaultOp::Link, Existing + "\n" + NewName)) return err;
  return Target().CreateLink(Existing, NewName);
}

WinError FaultInjectingFileSystem::RemoveName(const std::string& Path) {
  Mutation(Path);
  if (WinError err = Check(FaultOp::Delete, Path)) return err;
  return Target().RemoveName(Path);
}

WinError FaultInjectingFileSystem::FindFirst(const std::string& PathAndPattern, std::uint32_t AttrMask,
                                             std::unique_ptr<FindHandle>& Handle, FindData& Data) {
  Handle.reset();
  if (WinError err = Check(FaultOp::Find, PathAndPattern)) return err;
  return Target().FindFirst(PathAndPattern, AttrMask, Handle, Data);
}

WinError FaultInjectingFileSystem::SyncFileSystem(const std::string& Path) {
  // A sync changes no content, so it is checked but not counted as a mutation.
  if (WinError err = Check(FaultOp::SyncFileSystem, Path)) return err;
  return Target().SyncFileSystem(Path);
}

WinError FaultInjectingFileSystem::GetDiskFreeSpace(const std::string& Path, std::uint64_t& FreeBytes,
                                                    std::uint64_t& TotalBytes) {
  WinError err = Target().GetDiskFreeSpace(Path, FreeBytes, TotalBytes);
  std::lock_guard<std::mutex> lock(mutex_);
  // The real free space is capped by the budget, so callers never see more room than writes will
  // be allowed.
  if (err == ERROR_SUCCESS && diskFree_) FreeBytes = std::min(FreeBytes, *diskFree_);
  return err;
}

} // namespace tarnwall::platform
