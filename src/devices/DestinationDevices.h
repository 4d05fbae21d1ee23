// Destination devices: the one interface through which the copy engine and
// the scanners reach files outside the source tree (a drive or UNC folder, or
// an FTP site), and the directory iterator that goes with it.
//
// A device stands for one destination root (RootPath). Every operation that
// takes a path first turns '\' and '/' into the device's Separator. Failures
// raise EDestinationDeviceException with a message naming the file and the
// cause; a source file of CopyFile that cannot be opened raises
// EDestinationDeviceWarningException instead (a warning for that file, not a
// failed run). Only the Boolean queries (FileExists, DirectoryExists,
// VolumeAvailable, FilesMatch) answer False rather than raise.
//
// Sizes are 64-bit and ages are DOS packed date-times (platform/DosTime.h);
// attributes are the Windows bits of platform/FileSystem.h.
//
// Ownership and threads: a device and the searches it creates belong to the
// thread that created them; the caller owns both (unique_ptr). Events run on
// that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "platform/FileSystem.h"

namespace tarnwall {

TARNWALL_DECLARE_EXCEPTION(EDestinationDeviceException, Exception);
TARNWALL_DECLARE_EXCEPTION(EDestinationDeviceWarningException, Exception);

// Separators of the two kinds of device.
inline constexpr char LocalDeviceSeparator = '\\';
inline constexpr char FtpDeviceSeparator = '/';

// The attribute mask that asks for every kind of entry except volume labels
// (read-only, hidden, system, directory, archive).
inline constexpr std::uint32_t ddAllEntries = 55;

// False for names a listing must never make us act on: "", "." and "..",
// and names that carry a separator (they would leave the listed folder).
bool IsActionableEntryName(const std::string& Name);

// A forward-only iterator over the entries of one directory. Callers test
// Eof() after FindFirst/FindFirstMask/FindNext and read the entry only while
// it is false.
class TDDSearch {
public:
  TDDSearch() = default;
  TDDSearch(const TDDSearch&) = delete;
  TDDSearch& operator=(const TDDSearch&) = delete;
  virtual ~TDDSearch() = default;

  // Every entry of Path.
  virtual void FindFirst(const std::string& Path) = 0;
  // The entries of Path that match Mask (local: a wildcard mask).
  virtual void FindFirstMask(const std::string& Path, const std::string& Mask) = 0;
  virtual void FindNext() = 0;
  // Path with every '\' and '/' replaced by GetSeparator().
  std::string NormalizePath(const std::string& Path) const;
  virtual std::string GetName() const = 0;
  virtual std::int64_t GetSize() const = 0;
  virtual std::uint32_t GetTime() const = 0;
  virtual std::uint32_t GetAttr() const = 0;
  virtual bool Eof() const = 0;
  virtual char GetSeparator() const = 0;
  // The exact last-write time of the entry where the listing gives one
  // (false: only the DOS age is known, as in FTP listings).
  virtual bool GetLastWrite(platform::FileTime& Time) const {
    (void)Time;
    return false;
  }
  // "" while the entry could be examined; else why not, naming it (a read
  // error: the entry may exist with contents the walk cannot see).
  virtual std::string GetReadError() const { return {}; }
  // "" for a file or folder; else why the entry is neither a file to copy nor
  // a folder to walk ("not a regular file", "link to a folder, not followed").
  virtual std::string GetSkipReason() const { return {}; }
  // The host's inode number and permission bits (07777) of the entry where
  // the listing gives them, else 0.
  virtual std::uint64_t GetInode() const { return 0; }
  virtual std::uint32_t GetMode() const { return 0; }
  // The entry's owner and group where the listing gives them.
  virtual bool GetOwner(std::uint32_t& Owner, std::uint32_t& Group) const {
    (void)Owner;
    (void)Group;
    return false;
  }
};

class TDestinationDevice;

// Progress of a copy in whole percent; setting Abort stops the copy.
using TDDProgressEvent = std::function<void(TDestinationDevice& Sender, int Percent, bool& Abort)>;
// One line for the log.
using TDDMessageEvent = std::function<void(TDestinationDevice& Sender, const std::string& Msg)>;

class TDestinationDevice {
public:
  // Timeout: seconds for FTP operations; local devices ignore it.
  TDestinationDevice(const std::string& Path, int Timeout);
  TDestinationDevice(const TDestinationDevice&) = delete;
  TDestinationDevice& operator=(const TDestinationDevice&) = delete;
  virtual ~TDestinationDevice() = default;

  // True when two files count as the same version (ages are DOS date-times).
  virtual bool FilesMatch(std::uint32_t AgeA, std::uint32_t AgeB, std::int64_t SizeA, std::int64_t SizeB) = 0;
  // FilesMatch for the existing destination file DestFile, which a device may
  // look up for a closer answer than the listed age gives.
  virtual bool DestFileMatches(const std::string& /*DestFile*/, std::uint32_t AgeA, std::uint32_t AgeB,
                               std::int64_t SizeA, std::int64_t SizeB) {
    return FilesMatch(AgeA, AgeB, SizeA, SizeB);
  }
  // The same, where both listings gave exact times: a device that keeps
  // exact times compares them at the resolution its file system keeps; the
  // others compare the ages (FilesMatch).
  virtual bool FilesMatchExact(const platform::FileTime& TimeA, const platform::FileTime& TimeB, std::uint32_t AgeA,
                               std::uint32_t AgeB, std::int64_t SizeA, std::int64_t SizeB) {
    (void)TimeA;
    (void)TimeB;
    return FilesMatch(AgeA, AgeB, SizeA, SizeB);
  }
  virtual void DeleteFile(const std::string& FileName) = 0;
  // Removes a read-only file's name where DeleteFile refused it. A device
  // whose files may have other names (hard links) leaves the file itself as
  // it is; here its read-only bit is cleared first.
  virtual void DeleteReadOnlyFile(const std::string& FileName);
  // The destination may give files second names (LinkUnchanged).
  virtual bool CanLink() const { return false; }
  // How LinkUnchanged went.
  enum class TLinkResult { Linked, Differs, Failed };
  // Gives NewName (which must not exist) the file Existing of an older backup
  // as a second name. The caller found from the listings that Existing is
  // Source's version: same size, time (as closely as the destination keeps
  // times), permission bits and, as root, owner and group; neither file is
  // opened or looked at again. Differs: not the same version, nothing made;
  // Failed: no link, Code says why (ERROR_NOT_SUPPORTED where the destination
  // has no links, which is the default).
  virtual TLinkResult LinkUnchanged(const std::string& Source, const std::string& Existing, const std::string& NewName,
                                    platform::WinError& Code) {
    (void)Source;
    (void)Existing;
    (void)NewName;
    Code = platform::ERROR_NOT_SUPPORTED;
    return TLinkResult::Failed;
  }
  virtual void MoveFile(const std::string& OldName, const std::string& NewName) = 0;
  // Copies one whole file, reporting progress through OnProgress.
  virtual void CopyFile(const std::string& Source, const std::string& Dest) = 0;
  virtual void SetFileAttr(const std::string& FileName, std::uint32_t Attr) = 0;
  virtual std::uint32_t GetFileAttr(const std::string& FileName) = 0;
  virtual std::uint32_t GetFileAge(const std::string& FileName) = 0;
  virtual std::int64_t GetFileSize(const std::string& FileName) = 0;
  virtual bool FileExists(const std::string& FileName) = 0;
  // Makes the destination usable before a run.
  virtual void Connect() = 0;
  // A new iterator; Attr is the attribute mask of local searches.
  virtual std::unique_ptr<TDDSearch> CreateSearch(std::uint32_t Attr) = 0;
  // One level.
  virtual void CreateDirectory(const std::string& Dir) = 0;
  virtual void MoveDirectory(const std::string& OldDir, const std::string& NewDir) = 0;
  // Swaps two existing directories in one step (no moment without either
  // name). False where the device cannot; raises for other failures.
  virtual bool ExchangeDirectories(const std::string& A, const std::string& B) {
    (void)A;
    (void)B;
    return false;
  }
  // Every missing level of Dir, top-down, each checked once.
  virtual void ForceDirectories(std::string Dir);
  // One empty directory.
  virtual void RemoveDirectory(const std::string& Dir) = 0;
  // Dir with everything below it. Never follows a symbolic link: a link met
  // in the tree, or given as Dir, is removed itself and its target is left
  // alone. Read-only files are made writable only when they cannot be
  // deleted otherwise.
  virtual void DeleteTree(std::string Dir);
  virtual bool DirectoryExists(const std::string& Dir) = 0;
  // Copies the attributes of SourceDir to DestDir and of their parents up
  // the tail of folder names the two paths share (compared without regard to
  // case), stopping at the first difference or at a root.
  virtual void CopyFolderAttributes(const std::string& SourceDir, std::string DestDir);
  // Gives DestDir what the host keeps of SourceDir beyond its attributes
  // (permission bits, owner and group where allowed, modification time).
  // Called once the folder's contents are final; does nothing where the far
  // side keeps none of it (FTP). True when it changed anything.
  virtual bool CopyFolderMetadata(const std::string& SourceDir, const std::string& DestDir) {
    (void)SourceDir;
    (void)DestDir;
    return false;
  }
  // The label of the medium holding Path.
  virtual bool GetVolumeName(const std::string& Path, std::string& Name) = 0;
  virtual bool VolumeAvailable(const std::string& Path) = 0;
  virtual void ChangeDirectory(const std::string& Dir) = 0;
  virtual void SetOnMessage(TDDMessageEvent Handler);
  // Makes what was written, renamed and deleted through the device durable
  // (a copy run calls it once before it deletes or replaces older backups and
  // before it reports completion). Does nothing where the far side keeps its
  // own promises (FTP).
  virtual void FlushWrites() {}

  // --- fields ---
  std::string CurrentDirectory;
  std::string RootPath;
  std::int64_t CopySize = 0;
  char Separator = LocalDeviceSeparator;
  TDDProgressEvent OnProgress;
  bool RequireWriteAccess = false;
  // Set by CopyFile when the copy was made but is not to be trusted (the
  // source changed while it was read); "" otherwise.
  std::string CopyWarning;
  // Set before CopyFile by a caller that knows Dest exists and will be
  // replaced; CopyFile clears it. A hint only: a device copies right either way.
  bool ReplacesExisting = false;
  // The copies a caller is about to ask of CopyFile, in order, each with
  // its destination folder (an index into Folders) and its source's
  // permission bits as the scan saw them; Folder NoFolder for a copy that
  // replaces a file. CopyIndex, set before each CopyFile, says which copy it
  // is. A device may prepare them ahead, until EndCopies. Hints only: a
  // device copies right either way, and by default prepares nothing.
  using TExpectedCopy = platform::UnnamedFileWanted;
  virtual void ExpectCopies(std::vector<std::string> Folders, std::vector<TExpectedCopy> Copies) {
    (void)Folders;
    (void)Copies;
  }
  virtual void EndCopies() {}
  static constexpr std::size_t NoCopyIndex = SIZE_MAX;
  std::size_t CopyIndex = NoCopyIndex;
  // Off: Connect leaves a missing destination folder missing (the item
  // editor's check asks before anything is made; a run makes it).
  bool CreateRootOnConnect = true;

  // --- routines shared by all devices ---
  // Replaces every '/' and '\' in Path by Separator.
  void ConvertSeparators(std::string& Path) const;
  // 0 when CopySize is 0, else the whole percent of CopySize that Done is.
  int ProgressPercent(std::int64_t Done) const;
  void DoMessage(const std::string& Msg);
  // What follows the last '\' or '/' (or a drive's ':') after one trailing
  // '\' or '/' is dropped.
  static std::string LastPathComponent(const std::string& Path);

protected:
  TDDMessageEvent OnMessage;

private:
  void DeleteTreeLevel(const std::string& Dir);
};

// Opens the existing FileName repeatedly until it succeeds (True) or more
// than TimeoutSeconds have passed (False), pausing 500 ms after each failed
// try; so a time-out of 0 tries once and pauses once. Access 0, 1, 2 asks for
// reading, writing, both; Share 0, 1, 2 lets others read, write, both. The
// file is closed again at once.
// LastError, when given, receives the error of the last try (ERROR_SUCCESS
// on success).
bool WaitForFileAccess(const std::string& FileName, int Access, int TimeoutSeconds, int Share,
                       platform::WinError* LastError = nullptr);
// Why a file could not be opened, in words a user reads: "access denied",
// "open by another program", "vanished", else the error's number.
std::string OpenFailureReason(platform::WinError Code);

// The pauses and the clock of WaitForFileAccess, so that tests can count the
// pauses without waiting through them.
struct TAccessWaitTimer {
  std::function<std::int64_t()> NowMilliseconds; // monotonic
  std::function<void(int Milliseconds)> Sleep;
};
bool WaitForFileAccess(const std::string& FileName, int Access, int TimeoutSeconds, int Share,
                       const TAccessWaitTimer& Timer, platform::WinError* LastError = nullptr);

} // namespace tarnwall
