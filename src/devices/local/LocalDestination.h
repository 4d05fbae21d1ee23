// The device for drive paths (C:\..., fixed, removable or mapped) and UNC
// paths (\\machine\share\...), and the source side of every run. A thin layer
// over the platform file system (platform::Fs()) that turns each failure into
// the device's message; drive letters and shares are mapped to host folders
// by the platform's drive and share tables.
//
// CopyFile writes a new file without a name (where the file system can make
// one) and names it only when the copy is complete, so a copy cut short,
// even by the program's death, leaves nothing behind. A file that replaces
// another (or where unnamed files cannot be made) is written into a
// temporary file beside the destination and renamed over it only when
// complete, so a failed or aborted copy leaves an existing destination file
// as it was.
//
// Threads: one thread at a time (see DestinationDevices.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "devices/DestinationDevices.h"
#include "platform/FileSystem.h"

namespace tarnwall {

// "Access was denied, code 5" for a code of the network connection call;
// "code <n>" for codes without a text.
std::string NetworkErrorText(platform::WinError Code);
// The text for a failed file call, "" for codes without one.
std::string FileErrorText(platform::WinError Code);

// The name of a temporary file that CopyFile writes beside its destination
// (".tarnwall-" + 16 hex digits + ".tmp", a name no user file is likely to
// carry). A run that finds one left by a copy that was killed removes it.
bool IsCopyTempName(const std::string& Name);
// Such a name for Unique (every device that writes beside its target uses it).
std::string CopyTempName(std::uint64_t Unique);

class TLocalDestination : public TDestinationDevice {
public:
  // Bytes of the copy buffer: 128 KiB and 128 bytes.
  static constexpr std::size_t CopyBufferSize = 131200;

  TLocalDestination(const std::string& Path, int Timeout);

  // Ages within 4 of each other (up to 8 seconds) and equal sizes.
  bool FilesMatch(std::uint32_t AgeA, std::uint32_t AgeB, std::int64_t SizeA, std::int64_t SizeB) override;
  // Equal sizes and equal times to the nanosecond; within 2 seconds where the
  // destination's file system rounds times (FAT, exFAT) or is not known to
  // keep them exactly. The file system is looked at once per device.
  bool FilesMatchExact(const platform::FileTime& TimeA, const platform::FileTime& TimeB, std::uint32_t AgeA,
                       std::uint32_t AgeB, std::int64_t SizeA, std::int64_t SizeB) override;
  // Nanoseconds of rounding the destination's times may carry (0: exact).
  std::int64_t TimeTolerance();
  void DeleteFile(const std::string& FileName) override;
  // Without touching the file: older backups may share it.
  void DeleteReadOnlyFile(const std::string& FileName) override;
  bool CanLink() const override { return true; }
  // Compares two stats (of Source and Existing), then links.
  TLinkResult LinkUnchanged(const std::string& Source, const std::string& Existing, const std::string& NewName,
                            platform::WinError& Code) override;
  void MoveFile(const std::string& OldName, const std::string& NewName) override;
  // Keeps the source's permission bits (owner and group too as root), its
  // nanosecond modification time and its holes; replaces a read-only Dest.
  // The temporary is made 0600, or with the source's bits where they need no
  // change after (MadeWithMode), so the data is never open to more readers
  // than the source allows. The source's size and time are compared
  // before and after (on the open file); a file that changes meanwhile is
  // copied again, at most CopyAttempts times in all, then kept with
  // CopyWarning set and a time that makes the next run copy it again.
  void CopyFile(const std::string& Source, const std::string& Dest) override;
  // New files are made ahead, on the file system's thread, where it can.
  void ExpectCopies(std::vector<std::string> Folders, std::vector<TExpectedCopy> Copies) override;
  void EndCopies() override;
  static constexpr int CopyAttempts = 3;
  void SetFileAttr(const std::string& FileName, std::uint32_t Attr) override;
  std::uint32_t GetFileAttr(const std::string& FileName) override;
  std::uint32_t GetFileAge(const std::string& FileName) override;
  // Raises EGeneralError for a missing file.
  std::int64_t GetFileSize(const std::string& FileName) override;
  bool FileExists(const std::string& FileName) override;
  // UNC: connects the share. Drive: checks the medium. Then both check that
  // the destination is on its mount (MountProblem) and make RootPath's last
  // folder when it is missing; the folders above it must exist, as a missing
  // one means a disk or share that is not there.
  void Connect() override;
  // The host mount point the destination lay on at its last good run ("":
  // not known; then a destination below /media, /run/media or /mnt must lie
  // on a file system mounted there). Set before Connect.
  std::string ExpectedMount;
  // The mount point Connect found the destination on ("" when unknown).
  std::string ConnectedMount;
  // Why the destination is not on the file system it belongs on ("" when it
  // is, or when that cannot be told): the medium is gone and its mount folder
  // left empty or removed. Sets ConnectedMount.
  std::string MountProblem();
  std::unique_ptr<TDDSearch> CreateSearch(std::uint32_t Attr) override;
  // Folders are created 0700; those that stand for a source folder get its
  // mode from CopyFolderMetadata (as root exactly; otherwise with the owner's
  // rwx added, so that later runs can still write into them).
  void CreateDirectory(const std::string& Dir) override;
  bool CopyFolderMetadata(const std::string& SourceDir, const std::string& DestDir) override;
  void MoveDirectory(const std::string& OldDir, const std::string& NewDir) override;
  bool ExchangeDirectories(const std::string& A, const std::string& B) override;
  void RemoveDirectory(const std::string& Dir) override;
  bool DirectoryExists(const std::string& Dir) override;
  bool GetVolumeName(const std::string& Path, std::string& Name) override;
  // For RootPath also false while MountProblem has one.
  bool VolumeAvailable(const std::string& Path) override;
  void ChangeDirectory(const std::string& Dir) override;
  // One sync of the file system holding RootPath.
  void FlushWrites() override;

  // Allocated by the first CopyFile that copies through a buffer (the
  // kernel copies between most local files without one), kept until the
  // device is freed.
  const char* CopyBuffer() const { return copyBuffer_.get(); }

private:
  // Dir (separators converted, no trailing one) lies strictly below RootPath;
  // RootEnd is where RootPath ends in it.
  bool BelowRoot(const std::string& Dir, std::size_t& RootEnd) const;
  // Some level of Dir below RootPath is not a real folder (a link to one).
  // Levels found real are remembered until the device removes or moves a
  // folder, so a run looks at each folder once, not once per level per use.
  bool LinkBelowRoot(const std::string& Dir) const;
  mutable std::unordered_set<std::string> realFolders_;
  // Two folders about to be renamed, in host separators without a trailing
  // one.
  std::pair<std::string, std::string> FoldersToRename(const std::string& A, const std::string& B);
  // Copies the data of Input to Output (positioned at 0), holes as holes
  // where the file may have some (Holes: it takes less room than its Size).
  void CopyData(platform::FileHandle& Input, platform::FileHandle& Output, std::int64_t Size, bool Holes,
                const std::string& Source, const std::string& Dest);
  // As root, gives the temporary Output in Folder its source's owner and
  // group, unless the folder gives new files those anyway (asked of the first
  // temporary made in each folder). False when they could not be set.
  bool KeepOwner(platform::FileHandle& Output, const std::string& Folder, const platform::FileStatus& Source);
  std::string ownerFolder_; // where newFileOwner_ and newFileGroup_ were seen
  std::uint32_t newFileOwner_ = 0, newFileGroup_ = 0;
  // The mode a copy of Source into Folder can be made with so that it needs
  // no chmod after: Source's bits, when they have no special ones, the
  // folder's creation mask (asked once per folder in a row; none where its
  // file system keeps no modes) leaves them all, and, as root, the folder is known to give new
  // files Source's owner and group. Nothing otherwise (made 0600).
  std::optional<std::uint32_t> MadeWithMode(const std::string& Folder, const platform::FileStatus& Source);
  // New files made ahead for the copies expected (ExpectCopies).
  std::unique_ptr<platform::UnnamedFileSupply> supply_;
  std::string maskFolder_; // where folderKeeps_ was asked
  std::uint32_t folderKeeps_ = 0;
  bool maskKnown_ = false;
  // The file CopyFile made last, with the read-only bit it gave it (its
  // source's mode): a SetFileAttr that asks for the same has nothing to do.
  std::string copied_;
  bool copiedReadOnly_ = false;
  std::unique_ptr<char[]> copyBuffer_;
  std::int64_t timeTolerance_ = -1; // not yet known
  // True the first time owners or modes could not be set at the destination.
  bool MetadataRefusedFirstTime();
  bool metadataRefused_ = false;
};

class TDDLocalSearch : public TDDSearch {
public:
  explicit TDDLocalSearch(std::uint32_t AttrMask) : Attr(AttrMask) {}

  void FindFirst(const std::string& Path) override;
  // A mask that matches nothing in an existing folder gives Eof; a folder
  // that cannot be listed raises.
  void FindFirstMask(const std::string& Path, const std::string& Mask) override;
  void FindNext() override;
  std::string GetName() const override { return data_.Name; }
  std::int64_t GetSize() const override { return data_.Size; }
  std::uint32_t GetTime() const override { return data_.Age; }
  std::uint32_t GetAttr() const override { return data_.Attr; }
  bool Eof() const override { return LastResult != 0; }
  char GetSeparator() const override { return LocalDeviceSeparator; }
  bool GetLastWrite(platform::FileTime& Time) const override;
  std::string GetReadError() const override;
  std::string GetSkipReason() const override;
  std::uint64_t GetInode() const override { return data_.Inode; }
  std::uint32_t GetMode() const override { return data_.Mode; }
  bool GetOwner(std::uint32_t& Owner, std::uint32_t& Group) const override {
    Owner = data_.Owner;
    Group = data_.Group;
    return true;
  }

  const std::uint32_t Attr;
  // 0: on an entry; ERROR_NO_MORE_FILES: at the end.
  platform::WinError LastResult = platform::ERROR_NO_MORE_FILES;

private:
  platform::FindData data_;
  std::string folder_;                           // the folder listed, ending in a separator
  std::unique_ptr<platform::FindHandle> handle_; // open while not null
};

} // namespace tarnwall
