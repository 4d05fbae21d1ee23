// A file system for tests that fails chosen calls: the Nth write, a write
// past a byte budget (disk full), renames, deletes and other operations,
// optionally only for paths that contain a given text. Everything else is
// forwarded to the target (usually PosixFileSystem()).
//
// Use:
//   FaultInjectingFileSystem faults(PosixFileSystem());
//   ScopedFileSystem use(faults);
//   faults.FailNth(FaultOp::Write, 3);      // the third write from now fails
//   faults.SetDiskFree(1000);               // ERROR_DISK_FULL after 1000 more bytes
//
// Thread-safe: rules and counters are guarded by a mutex. File handles opened
// through it report their writes back to it, so they must not outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace tarnwall::platform {

enum class FaultOp {
  Open,
  Write,
  Sync,
  Close,
  Move,
  Delete,
  CreateDirectory,
  RemoveDirectory,
  SetAttributes,
  SetTimes,
  Find,
  SyncFileSystem,
  Link
};

class FaultInjectingFileSystem : public ForwardingFileSystem {
public:
  explicit FaultInjectingFileSystem(FileSystem& Target) : ForwardingFileSystem(Target) {}

  // The Nth call of Op from now (1 = the next one) whose path contains
  // PathContains fails with Code; Times further matching calls fail after it
  // (1 = only that one; 0 = every one from then on).
  void FailNth(FaultOp Op, int Nth, WinError Code = ERROR_IO_DEVICE, const std::string& PathContains = {},
               int Times = 1);
  // Every matching call of Op fails with Code until Clear.
  void FailAlways(FaultOp Op, WinError Code, const std::string& PathContains = {});
  // Writes may add Bytes more in total; the write that crosses the limit
  // stores what fits and fails with ERROR_DISK_FULL, later ones store
  // nothing. GetDiskFreeSpace reports the remaining budget as free space.
  void SetDiskFree(std::uint64_t Bytes);
  // CreateUnnamedFile answers ERROR_NOT_SUPPORTED, as FAT and network shares
  // do (Clear leaves this as it is).
  void WithoutUnnamedFiles() { unnamedFiles_ = false; }
  // Removes all rules and the disk budget; counters stay.
  void Clear();

  // Calls seen and bytes stored through this wrapper.
  int Calls(FaultOp Op) const;
  std::uint64_t BytesWritten() const;

  // Crash points. Mutating calls are opens for writing, writes, renames,
  // deletions, mkdir, rmdir, setting attributes, modes or owners and setting
  // times. With
  // CrashAtMutation(N) the Nth mutating call from now ends the process with
  // _exit(ExitCode) before it happens (for a test's child process); 0 turns
  // it off. With RecordMutations the path of every mutating call is kept.
  void CrashAtMutation(int Nth, int ExitCode = 86);
  int Mutations() const;
  void RecordMutations(bool On);
  std::vector<std::string> MutatedPaths() const;
  // Consulted before every mutating call (counts it; may end the process).
  void Mutation(const std::string& Path);

  // Consulted by the wrapper and its handles: the code for this call, or
  // ERROR_SUCCESS to let it through. Counts the call.
  WinError Check(FaultOp Op, const std::string& Path);
  // How many of Count bytes a write may store now (the disk budget).
  std::size_t Allow(std::size_t Count);
  void Stored(std::size_t Count);

  WinError CreateFile(const std::string& Path, std::uint32_t Access, std::uint32_t ShareMode, std::uint32_t Disposition,
                      std::unique_ptr<FileHandle>& Result) override;
  WinError CreateTempFile(const std::string& Path, std::uint32_t Mode, std::unique_ptr<FileHandle>& Result) override;
  WinError CreateUnnamedFile(const std::string& Path, std::uint32_t Mode, std::unique_ptr<FileHandle>& Result) override;
  // Not known where setting attributes below Folder always fails (as on a
  // file system that keeps no modes); not counted as a call.
  WinError GetCreationMask(const std::string& Folder, std::uint32_t& Kept) override;
  WinError SetFileAttributes(const std::string& Path, std::uint32_t Attr) override;
  // Owners and modes (by path or on a handle) count as setting attributes.
  WinError SetOwner(const std::string& Path, std::uint32_t Owner, std::uint32_t Group) override;
  WinError CreatePrivateDirectory(const std::string& Path) override;
  // Counts as setting attributes (FaultOp::SetAttributes).
  WinError SetPosixMode(const std::string& Path, std::uint32_t Mode) override;
  WinError SetFileTimes(const std::string& Path, const FileTime* LastWrite, const FileTime* LastAccess) override;
  WinError CreateDirectory(const std::string& Path) override;
  WinError RemoveDirectory(const std::string& Path) override;
  WinError DeleteFile(const std::string& Path) override;
  WinError MoveFile(const std::string& From, const std::string& To, bool ReplaceExisting) override;
  // Counts as a move (FaultOp::Move).
  WinError ExchangePaths(const std::string& A, const std::string& B) override;
  // A rule's path text may name either side (FaultOp::Link).
  WinError CreateLink(const std::string& Existing, const std::string& NewName) override;
  // Counts as a delete (FaultOp::Delete).
  WinError RemoveName(const std::string& Path) override;
  WinError GetDiskFreeSpace(const std::string& Path, std::uint64_t& FreeBytes, std::uint64_t& TotalBytes) override;
  WinError FindFirst(const std::string& PathAndPattern, std::uint32_t AttrMask, std::unique_ptr<FindHandle>& Handle,
                     FindData& Data) override;
  WinError SyncFileSystem(const std::string& Path) override;

  // Folders opened through it are wrapped too: making files and folders,
  // naming, removing and setting metadata below them are checked as the
  // calls by path are (the folder's host path stands for the path).
  WinError OpenFolder(const std::string& Path, std::unique_ptr<FolderHandle>& Result) override;

  // An open or create of Path through Open, with its fault check (a
  // Mutation first when it Mutates); the file it gives is wrapped so that
  // its calls are checked too.
  WinError Opened(const std::string& Path, bool Mutates,
                  const std::function<WinError(std::unique_ptr<FileHandle>&)>& Open,
                  std::unique_ptr<FileHandle>& Result);

private:
  struct Rule {
    FaultOp Op;
    int Skip;  // matching calls still to let through
    int Times; // failures left; 0 = unlimited
    WinError Code;
    std::string PathContains;
  };
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::atomic<bool> unnamedFiles_{true};
  int calls_[13] = {};
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> diskFree_;
  int mutations_ = 0;
  int crashAt_ = 0; // absolute mutation number, 0 = never
  int crashCode_ = 86;
  bool recording_ = false;
  std::vector<std::string> mutatedPaths_;
};

} // namespace tarnwall::platform
