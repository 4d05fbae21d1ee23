// The file system as the core sees it: Windows-form paths in, Windows error
// codes out.
//
// The core never calls POSIX for files: every call goes through the current
// FileSystem, Fs(). The POSIX implementation (NewPosixFileSystem) maps paths
// through the drive and share tables (platform/DriveTable.h); tests replace the
// current instance with a ScopedFileSystem, typically a
// FaultInjectingFileSystem (platform/FaultInjectingFileSystem.h) wrapped
// around the real one.
//
// Failure model: every operation that can fail returns a WinError
// (ERROR_SUCCESS = 0); nothing here raises for a file-system failure. A path
// that maps to no drive or share fails with the code of the EPlatformError
// that ResolvePath raises (ERROR_INVALID_DRIVE, ERROR_BAD_NET_NAME, ...); a
// path on a removable or cd-rom drive whose host folder is missing fails with
// ERROR_NOT_READY (no medium). Paths named in a call are followed through
// symbolic links, except by the calls that change or remove an entry:
// DeleteFile, RemoveDirectory, SetFileAttributes, SetFileTimes and the target
// of MoveFile act on a link itself, so that a link planted in a destination
// never lends its target a change.
//
// Thread-safety: a FileSystem may be used from any number of threads at once.
// A FileHandle or FindHandle belongs to one thread at a time.
//
// The Windows view of host files:
//  - faReadOnly: the owner has no write permission. Setting it clears the
//    owner's write bit; clearing it sets that bit. Writing to, truncating or
//    deleting a read-only file fails with ERROR_ACCESS_DENIED, also for root.
//  - faHidden: the name starts with '.'. It cannot be set or cleared (the
//    name decides); SetFileAttributes ignores it.
//  - faSysFile: entries that are neither regular files nor directories:
//    FIFOs, sockets, devices, symbolic links to directories and dangling
//    links. It is not stored and cannot be set. Such entries cannot be opened
//    as files (ERROR_ACCESS_DENIED), so a backup never blocks on a FIFO.
//  - faDirectory: a directory (never a symbolic link to one, see below).
//  - faArchive: every regular file.
//  - faVolumeID: never reported.
//
// Names: '\', '*' and '?' in host names are carried in the core as
// private-use code points (platform/HostNames.h); listings give names in that
// form and every path given here is mapped back, so a name is one name and
// never a pattern or two folders.
//
// Symbolic links: a link to a file stands for its target (data, size, times,
// attributes). A link to a directory is never entered by find: it is
// reported as a system entry (faSysFile, no faDirectory bit, size 0), so a
// walk never descends into it; DeleteFile and RemoveDirectory on it remove
// the link, never the target.
//
// Share modes: Linux has no mandatory share modes, so they are emulated with
// advisory locks (see CreateFile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/DateTime.h"
#include "platform/DriveTable.h"
#include "platform/WinError.h"

namespace tarnwall::platform {

// Attribute bits.
enum : std::uint32_t {
  faReadOnly = 1,
  faHidden = 2,
  faSysFile = 4,
  faVolumeID = 8,
  faDirectory = 16,
  faArchive = 32,
  faAnyFile = 63,
};

// CreateFile access, share and disposition values (Windows values).
enum : std::uint32_t {
  GENERIC_READ = 0x80000000u,
  GENERIC_WRITE = 0x40000000u,
  FILE_SHARE_READ = 1,
  FILE_SHARE_WRITE = 2,
  FILE_SHARE_DELETE = 4,
  CREATE_NEW = 1,
  CREATE_ALWAYS = 2,
  OPEN_EXISTING = 3,
  OPEN_ALWAYS = 4,
  TRUNCATE_EXISTING = 5,
};

enum class SeekOrigin { Begin, Current, End };

// A moment in host time (UTC seconds since 1970 and nanoseconds).
struct FileTime {
  std::int64_t Seconds = 0;
  std::int32_t Nanoseconds = 0;
};

// One entry found by FindFirst/FindNext.
struct FindData {
  std::string Name;      // without its folder, case as on the host, in the core's form (HostNames.h)
  std::int64_t Size = 0; // 0 for directories and system entries
  std::uint32_t Attr = 0;
  std::uint32_t Age = 0; // DOS packed date-time of the last write, local time
  FileTime LastWrite;
  // POSIX permission bits (07777: rwx for owner, group, others, setuid,
  // setgid, sticky) of the entry, of its target for a link to a file.
  std::uint32_t Mode = 0;
  std::uint32_t Owner = 0; // uid and gid, as Mode
  std::uint32_t Group = 0;
  // Set when the entry is listed but cannot be examined (EACCES, EIO, ELOOP,
  // ...): only Name is valid and the entry is reported whatever the mask. An
  // entry that vanished meanwhile (ENOENT) is not reported at all.
  WinError ReadError = ERROR_SUCCESS;
  // A symbolic link to a directory (reported as a system entry, never entered).
  bool LinkToDirectory = false;
  // The inode number of the entry (of its target for a link to a file).
  std::uint64_t Inode = 0;
};

// What one fstat of an open file (or one stat of a folder) tells.
struct FileStatus {
  std::int64_t Size = 0;
  FileTime LastWrite;
  FileTime LastAccess;
  std::uint32_t Mode = 0; // 07777
  std::uint32_t Owner = 0;
  std::uint32_t Group = 0;
  // Bytes the file takes on its medium; less than Size when it may have holes.
  std::int64_t Allocated = 0;
};

struct VolumeInfo {
  std::string Label;
  std::uint32_t SerialNumber = 0; // from the host file system id; 0 when unknown
  std::string FileSystemName;     // "ext4", "nfs", ...; "" when unknown
};

// An open file. Closes itself when destroyed (errors of that close are lost:
// call Close to see them). Not thread-safe.
class FileHandle {
public:
  virtual ~FileHandle() = default;
  // Done = bytes read; 0 at the end of the file.
  [[nodiscard]] virtual WinError Read(void* Buffer, std::size_t Count, std::size_t& Done) = 0;
  // Done = bytes written; a failure may follow a partial write (disk full).
  [[nodiscard]] virtual WinError Write(const void* Buffer, std::size_t Count, std::size_t& Done) = 0;
  // Copies up to Count bytes from Source's position to this file's position
  // inside the kernel, moving both; Done = bytes copied, 0 at Source's end
  // (less than Count may come before the end, as with Read of a pipe).
  // ERROR_NOT_SUPPORTED, with nothing copied, when the two files cannot be
  // copied so (another kind of handle, file systems that refuse): the caller
  // then copies through Read and Write. A failure may follow a partial copy.
  [[nodiscard]] virtual WinError CopyFrom(FileHandle& Source, std::size_t Count, std::size_t& Done) {
    (void)Source;
    (void)Count;
    Done = 0;
    return ERROR_NOT_SUPPORTED;
  }
  [[nodiscard]] virtual WinError Seek(std::int64_t Offset, SeekOrigin Origin, std::int64_t* NewPosition = nullptr) = 0;
  [[nodiscard]] virtual WinError GetSize(std::int64_t& Size) = 0;
  // Cuts or extends the file at the current position.
  [[nodiscard]] virtual WinError SetEndOfFile() = 0;
  // Data and metadata to stable storage.
  [[nodiscard]] virtual WinError Sync() = 0;
  // Either pointer may be null.
  [[nodiscard]] virtual WinError GetTimes(FileTime* LastWrite, FileTime* LastAccess) = 0;
  [[nodiscard]] virtual WinError SetTimes(const FileTime* LastWrite, const FileTime* LastAccess) = 0;
  // Size, times, permission bits and owner of the open file.
  [[nodiscard]] virtual WinError GetStatus(FileStatus& Status) {
    (void)Status;
    return ERROR_NOT_SUPPORTED;
  }
  // The status as the open found it (the open looks anyway, so this costs
  // no second look); what GetStatus says where a handle keeps none.
  [[nodiscard]] virtual WinError GetStatusAtOpen(FileStatus& Status) { return GetStatus(Status); }
  // Sets the POSIX permission bits (07777) / owner and group of the open file.
  [[nodiscard]] virtual WinError SetMode(std::uint32_t Mode) {
    (void)Mode;
    return ERROR_NOT_SUPPORTED;
  }
  [[nodiscard]] virtual WinError SetOwner(std::uint32_t Owner, std::uint32_t Group) {
    (void)Owner;
    (void)Group;
    return ERROR_NOT_SUPPORTED;
  }
  // The first range of data at or after From: [Start, End). End == Start at
  // the end of the file. The position does not move. ERROR_NOT_SUPPORTED
  // where holes cannot be found: the caller then takes the whole file as data.
  [[nodiscard]] virtual WinError NextData(std::int64_t From, std::int64_t& Start, std::int64_t& End) {
    (void)From;
    Start = End = 0;
    return ERROR_NOT_SUPPORTED;
  }
  // Names a file that CreateUnnamedFile made: Path, in the folder it was made
  // in, appears with the data written so far. ERROR_ALREADY_EXISTS when Path
  // is taken (by any entry, a dangling link too), which changes nothing.
  // AsTemporary: Path is a temporary's name, and the file then holds it as
  // CreateTempFile's files do. ERROR_NOT_SUPPORTED for any other file.
  [[nodiscard]] virtual WinError LinkAs(const std::string& Path, bool AsTemporary) {
    (void)Path;
    (void)AsTemporary;
    return ERROR_NOT_SUPPORTED;
  }
  // Names a file that FolderHandle::CreateUnnamedFile made: Name (one
  // component) in that folder appears with the data written so far.
  // ERROR_ALREADY_EXISTS when Name is taken, unless Replace: then a file or
  // link of that name is replaced in one step, never followed (a folder in
  // the way gives ERROR_ACCESS_DENIED). A replacing name passes through a
  // short-lived name of the IsPlacingTempName form. ERROR_NOT_SUPPORTED for
  // any other file.
  [[nodiscard]] virtual WinError LinkAt(const std::string& Name, bool Replace) {
    (void)Name;
    (void)Replace;
    return ERROR_NOT_SUPPORTED;
  }
  // Releases the file and its share-mode locks; later calls fail with ERROR_INVALID_HANDLE.
  [[nodiscard]] virtual WinError Close() = 0;
  // The Windows path it was opened with.
  virtual const std::string& Path() const = 0;
};

// An enumeration started by FindFirst; destroying it is find-close.
class FindHandle {
public:
  virtual ~FindHandle() = default;
  // ERROR_NO_MORE_FILES at the end.
  [[nodiscard]] virtual WinError FindNext(FindData& Data) = 0;
};

// What one entry is, as the entry itself says (a link is a link).
enum class EntryKind : std::uint8_t { Missing, File, Folder, Link, Other };

struct EntryInfo {
  EntryKind Kind = EntryKind::Missing;
  std::int64_t Size = 0; // of a file
  FileTime LastWrite;
  std::uint32_t Mode = 0; // 07777
  std::uint32_t Owner = 0;
  std::uint32_t Group = 0;
  std::int64_t Allocated = 0; // bytes on the medium, of a file
  std::uint32_t Links = 0;    // names of the same file
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
};

// An open folder (FileSystem::OpenFolder). Everything below it is reached
// by names of one component relative to it, and no call ever passes through
// a symbolic link: a link is an entry like any other (EntryKind::Link) that
// OpenFolder and OpenFile refuse (ERROR_CANT_RESOLVE_FILENAME, or
// ERROR_DIRECTORY/ERROR_PATH_NOT_FOUND for what is not a folder), so a link
// planted anywhere below never lends its target a read or a write. Errors
// name no path (ERROR_FILE_NOT_FOUND for a missing name). Closes itself when
// destroyed; files made by CreateUnnamedFile must be closed first. Belongs to
// one thread at a time.
class FolderHandle {
public:
  virtual ~FolderHandle() = default;
  // The host path it was opened as, for messages.
  virtual const std::string& Path() const = 0;
  // The folder itself.
  [[nodiscard]] virtual WinError Info(EntryInfo& Info) = 0;
  // Entry Name; Kind Missing (and ERROR_SUCCESS) when there is none.
  [[nodiscard]] virtual WinError Look(const std::string& Name, EntryInfo& Info) = 0;
  // Every entry but "." and "..", in the folder's order. Full: every field
  // of each; otherwise only Kind (and what a kind costs no look to tell).
  [[nodiscard]] virtual WinError List(std::vector<std::pair<std::string, EntryInfo>>& Entries, bool Full) = 0;
  [[nodiscard]] virtual WinError OpenFolder(const std::string& Name, std::unique_ptr<FolderHandle>& Result) = 0;
  // One level, with Mode less the umask; ERROR_ALREADY_EXISTS when taken.
  [[nodiscard]] virtual WinError MakeFolder(const std::string& Name, std::uint32_t Mode) = 0;
  // A regular file, for reading; anything else gives ERROR_ACCESS_DENIED.
  // Its GetStatusAtOpen costs no further look.
  [[nodiscard]] virtual WinError OpenFile(const std::string& Name, std::unique_ptr<FileHandle>& Result) = 0;
  // A new file for reading and writing without a name in this folder (Mode
  // less the umask), named by its LinkAt, gone when closed unnamed or when
  // the process dies. Where the folder's file system has no unnamed files it
  // is made under a name of the IsPlacingTempName form, removed when it is
  // closed unnamed.
  [[nodiscard]] virtual WinError CreateUnnamedFile(std::uint32_t Mode, std::unique_ptr<FileHandle>& Result) = 0;
  // A file or link (never a folder).
  [[nodiscard]] virtual WinError Remove(const std::string& Name) = 0;
  // Of the folder itself.
  [[nodiscard]] virtual WinError SetMode(std::uint32_t Mode) = 0;
  [[nodiscard]] virtual WinError SetOwner(std::uint32_t Owner, std::uint32_t Group) = 0;
  [[nodiscard]] virtual WinError SetTimes(const FileTime& LastWrite) = 0;
};

// Whether Name has the form of the short-lived names that placing files
// uses ("trs", one to four upper-case hex digits, ".tmp"): what a placing
// that was killed may leave behind.
bool IsPlacingTempName(const std::string& Name);

// Forwards every call to a target; derive from it to change some calls.
class ForwardingFolderHandle : public FolderHandle {
public:
  explicit ForwardingFolderHandle(std::unique_ptr<FolderHandle> Target) : target_(std::move(Target)) {}
  FolderHandle& Target() const { return *target_; }
  const std::string& Path() const override { return target_->Path(); }
  WinError Info(EntryInfo& Info) override { return target_->Info(Info); }
  WinError Look(const std::string& Name, EntryInfo& Info) override { return target_->Look(Name, Info); }
  WinError List(std::vector<std::pair<std::string, EntryInfo>>& Entries, bool Full) override {
    return target_->List(Entries, Full);
  }
  WinError OpenFolder(const std::string& Name, std::unique_ptr<FolderHandle>& Result) override {
    return target_->OpenFolder(Name, Result);
  }
  WinError MakeFolder(const std::string& Name, std::uint32_t Mode) override { return target_->MakeFolder(Name, Mode); }
  WinError OpenFile(const std::string& Name, std::unique_ptr<FileHandle>& Result) override {
    return target_->OpenFile(Name, Result);
  }
  WinError CreateUnnamedFile(std::uint32_t Mode, std::unique_ptr<FileHandle>& Result) override {
    return target_->CreateUnnamedFile(Mode, Result);
  }
  WinError Remove(const std::string& Name) override { return target_->Remove(Name); }
  WinError SetMode(std::uint32_t Mode) override { return target_->SetMode(Mode); }
  WinError SetOwner(std::uint32_t Owner, std::uint32_t Group) override { return target_->SetOwner(Owner, Group); }
  WinError SetTimes(const FileTime& LastWrite) override { return target_->SetTimes(LastWrite); }

private:
  std::unique_ptr<FolderHandle> target_;
};

// Unnamed files made ahead for copies about to ask for them
// (FileSystem::SupplyUnnamedFiles), on a thread of the file system's own, so
// that making a file's inode overlaps copying the one before it. Destroying
// the supply stops the making and joins the thread; the files made and not
// taken vanish with it, as unnamed files do. Belongs to one thread.
class UnnamedFileSupply {
public:
  virtual ~UnnamedFileSupply() = default;
  // The file made for the wanted file Index, handed over as
  // CreateUnnamedFile(Path, Mode) would have made it; nullptr when none was
  // made for it (the caller makes one itself) or Path is not in its folder.
  // Those made for lower indices and not taken go: indices only rise.
  [[nodiscard]] virtual std::unique_ptr<FileHandle> Take(std::size_t Index, const std::string& Path,
                                                         std::uint32_t Mode) = 0;
};

// One file a copy is about to want: made with Mode in Folders[Folder].
struct UnnamedFileWanted {
  static constexpr std::uint32_t NoFolder = UINT32_MAX; // none wanted at this index
  std::uint32_t Folder = NoFolder;
  std::uint32_t Mode = 0600;
};

class FileSystem {
public:
  virtual ~FileSystem() = default;

  // Opens or creates a file. Access: GENERIC_READ and/or GENERIC_WRITE.
  // Disposition: CREATE_NEW (ERROR_FILE_EXISTS when present), CREATE_ALWAYS,
  // OPEN_EXISTING (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND), OPEN_ALWAYS,
  // TRUNCATE_EXISTING.
  //
  // Share modes: the open fails with ERROR_SHARING_VIOLATION (before anything
  // is truncated) when it conflicts, by the Windows rules, with another open
  // of the same file, in this process or another: its access against their
  // share mode, their access against its share mode. Our own opens announce
  // their access and share mode with OFD read locks on single bytes far beyond
  // any data (so they never block reading or writing). A lock that another
  // program holds (fcntl, OFD or flock) counts as that program having the file
  // open: a write lock as "read and write, sharing nothing", a read lock as
  // "read, sharing reading only". An open that is exactly that (GENERIC_READ,
  // FILE_SHARE_READ alone) also holds a shared flock while open, so that
  // programs that lock with flock see it too. A file opened without FILE_SHARE_DELETE (or
  // locked by another program) cannot be deleted or renamed (ERROR_SHARING_VIOLATION).
  // Advisory locks cannot stop programs that do not look at them.
  // Directories may be opened for reading only (for their times).
  [[nodiscard]] virtual WinError CreateFile(const std::string& Path, std::uint32_t Access, std::uint32_t ShareMode,
                                            std::uint32_t Disposition, std::unique_ptr<FileHandle>& Result) = 0;

  // A new file, CREATE_NEW, opened for reading and writing and sharing
  // nothing: a copy's temporary. It is made with the permission bits Mode
  // (0777 at most) less what the host takes away at creation (the umask, the
  // folder's default ACL); pass 0600 for a file only the caller may read and
  // write, and never more than its source allows.
  [[nodiscard]] virtual WinError CreateTempFile(const std::string& Path, std::uint32_t Mode,
                                                std::unique_ptr<FileHandle>& Result) = 0;

  // A new file without a name in the folder of Path, made with Mode as
  // CreateTempFile makes one and opened for reading and writing: no other
  // open can reach it, and it is gone when closed (or when the process dies)
  // unless LinkAs named it first. Its handle's Path() is Path.
  // ERROR_NOT_SUPPORTED where the host file system cannot make one.
  [[nodiscard]] virtual WinError CreateUnnamedFile(const std::string& Path, std::uint32_t Mode,
                                                   std::unique_ptr<FileHandle>& Result) {
    (void)Path;
    (void)Mode;
    Result.reset();
    return ERROR_NOT_SUPPORTED;
  }

  // The unnamed files a copy is about to ask for, Wanted[i] by index i
  // (UnnamedFileSupply::Take), in that order; Folders are folder paths (a
  // trailing separator or not). nullptr when nothing is made ahead: the
  // default, and what a wrapper of another file system answers, so that it
  // sees every call it changes.
  [[nodiscard]] virtual std::unique_ptr<UnnamedFileSupply> SupplyUnnamedFiles(std::vector<std::string> Folders,
                                                                              std::vector<UnnamedFileWanted> Wanted) {
    (void)Folders;
    (void)Wanted;
    return nullptr;
  }

  // The permission bits a file made in Folder keeps of those it is made with
  // (the complement of the umask), when that is all the host takes away:
  // ERROR_NOT_SUPPORTED where the folder has a default ACL, the umask is not
  // known, or the folder's file system does not store modes as made.
  [[nodiscard]] virtual WinError GetCreationMask(const std::string& Folder, std::uint32_t& Kept) {
    (void)Folder;
    Kept = 0;
    return ERROR_NOT_SUPPORTED;
  }

  // Opens the folder Path as named (links in Path are followed: the user
  // chose it); see FolderHandle for everything below it.
  [[nodiscard]] virtual WinError OpenFolder(const std::string& Path, std::unique_ptr<FolderHandle>& Result) {
    (void)Path;
    Result.reset();
    return ERROR_NOT_SUPPORTED;
  }

  // True for an existing entry that is not a directory; false on any error.
  virtual bool FileExists(const std::string& Path) = 0;
  // True for an existing directory, also when Path itself is a link to one
  // (a path named explicitly is followed; only enumerations never enter
  // links); false on any error.
  virtual bool DirectoryExists(const std::string& Path) = 0;

  [[nodiscard]] virtual WinError GetFileAttributes(const std::string& Path, std::uint32_t& Attr) = 0;
  // The attributes of the entry Path names itself, never of a link's target:
  // a link (to a folder or not) is a system entry without faDirectory, as a
  // listing shows it. The name is taken exactly as given.
  [[nodiscard]] virtual WinError GetEntryAttributes(const std::string& Path, std::uint32_t& Attr) = 0;
  // Only faReadOnly has an effect; the other bits are accepted and ignored.
  // On a symbolic link nothing changes (a link has no permissions of its own
  // here) and the call succeeds; its target is never touched.
  [[nodiscard]] virtual WinError SetFileAttributes(const std::string& Path, std::uint32_t Attr) = 0;

  // POSIX permission bits (07777) of an entry, followed through links.
  [[nodiscard]] virtual WinError GetPosixMode(const std::string& Path, std::uint32_t& Mode) = 0;
  // Sets the POSIX permission bits (07777) of an entry. On a symbolic link
  // nothing changes and the call succeeds; its target is never touched.
  [[nodiscard]] virtual WinError SetPosixMode(const std::string& Path, std::uint32_t Mode) = 0;

  // Size, times, mode and owner of an entry, followed through links.
  [[nodiscard]] virtual WinError GetFileStatus(const std::string& Path, FileStatus& Status) = 0;
  // Owner and group of an entry (root only); never through a link.
  [[nodiscard]] virtual WinError SetOwner(const std::string& Path, std::uint32_t Owner, std::uint32_t Group) = 0;

  // Times of the last write and last access; either pointer may be null.
  // SetFileTimes on a symbolic link sets the link's own times.
  [[nodiscard]] virtual WinError GetFileTimes(const std::string& Path, FileTime* LastWrite, FileTime* LastAccess) = 0;
  [[nodiscard]] virtual WinError SetFileTimes(const std::string& Path, const FileTime* LastWrite,
                                              const FileTime* LastAccess) = 0;

  // One level; ERROR_ALREADY_EXISTS when present, ERROR_PATH_NOT_FOUND when
  // the parent is missing. A trailing separator is allowed.
  [[nodiscard]] virtual WinError CreateDirectory(const std::string& Path) = 0;
  // As CreateDirectory, but only the caller may enter it (0700) until its
  // mode is set.
  [[nodiscard]] virtual WinError CreatePrivateDirectory(const std::string& Path) = 0;
  // An empty directory (ERROR_DIR_NOT_EMPTY otherwise), or a link to one.
  [[nodiscard]] virtual WinError RemoveDirectory(const std::string& Path) = 0;
  // A file or link (never its target); ERROR_ACCESS_DENIED for a directory
  // and for a read-only file.
  [[nodiscard]] virtual WinError DeleteFile(const std::string& Path) = 0;
  // Renames a file or directory. Without ReplaceExisting an existing target
  // gives ERROR_ALREADY_EXISTS; a link at To is replaced as an entry of its
  // own (its target is neither consulted nor changed). A temporary that this
  // file system made (CreateTempFile) and the caller closed is open nowhere,
  // so From is not looked at for other opens then. A file moves across host file systems (copied,
  // then removed; times and permissions kept); a directory does not
  // (ERROR_NOT_SAME_DEVICE).
  [[nodiscard]] virtual WinError MoveFile(const std::string& From, const std::string& To, bool ReplaceExisting) = 0;
  // Swaps the entries A and B (both must exist) in one step, so that no
  // moment sees either name missing. ERROR_NOT_SUPPORTED where the host file
  // system cannot (the default).
  [[nodiscard]] virtual WinError ExchangePaths(const std::string& A, const std::string& B) {
    (void)A;
    (void)B;
    return ERROR_NOT_SUPPORTED;
  }

  // Gives the regular file Existing a second name, NewName (a hard link; it
  // must not exist yet), without opening or changing the file. Codes:
  // ERROR_NOT_SUPPORTED where the file system has no links (vfat, exFAT, some
  // shares: EPERM, EOPNOTSUPP), ERROR_NOT_SAME_DEVICE across file systems,
  // ERROR_TOO_MANY_LINKS at the file's link limit; ERROR_NOT_SUPPORTED here.
  [[nodiscard]] virtual WinError CreateLink(const std::string& Existing, const std::string& NewName) {
    (void)Existing;
    (void)NewName;
    return ERROR_NOT_SUPPORTED;
  }
  // Removes the name Path of a file (or link), read-only or not, leaving the
  // file itself as it is: its other names (hard links) keep its mode. Here:
  // read-only cleared, then DeleteFile.
  [[nodiscard]] virtual WinError RemoveName(const std::string& Path);

  // Starts an enumeration of PathAndPattern (C:\dir\*.*). Pattern: '*' and
  // '?' wildcards, letters compared without regard to case, "*.*" and "*"
  // match every name. AttrMask: hidden, system and directory entries are
  // reported only when their bit is in the mask; read-only and archive
  // entries always. "." and ".." are never reported.
  // Results: ERROR_SUCCESS with the first entry in Data and the enumeration
  // in Handle; ERROR_NO_MORE_FILES when the folder exists but nothing matches
  // a pattern that would match "." (Windows would have listed "." first);
  // ERROR_FILE_NOT_FOUND when nothing matches another pattern;
  // ERROR_PATH_NOT_FOUND for a missing folder.
  [[nodiscard]] virtual WinError FindFirst(const std::string& PathAndPattern, std::uint32_t AttrMask,
                                           std::unique_ptr<FindHandle>& Handle, FindData& Data) = 0;

  // Space available to the caller and total size of the volume holding Path.
  [[nodiscard]] virtual WinError GetDiskFreeSpace(const std::string& Path, std::uint64_t& FreeBytes,
                                                  std::uint64_t& TotalBytes) = 0;
  // Root is "X:\" or "\\server\share\" (more of a path is ignored).
  // ERROR_NOT_READY for a removable drive without a medium.
  [[nodiscard]] virtual WinError GetVolumeInformation(const std::string& Root, VolumeInfo& Info) = 0;
  // The type of the host file system holding Path ("ext4", "vfat", ...; ""
  // when unknown), which may differ from its drive root's (a mount below it).
  [[nodiscard]] virtual WinError GetFileSystemName(const std::string& Path, std::string& Name) = 0;
  // DRIVE_* for a root "X:\", "X:" or "\\server\share\"; DRIVE_NO_ROOT_DIR for
  // anything else or a letter not in the table.
  virtual std::uint32_t GetDriveType(const std::string& Root) = 0;

  // Connects a UNC root (\\server\share): ERROR_SUCCESS when the share is in
  // the share table and its folder can be read; ERROR_BAD_NET_NAME when it is
  // not in the table; ERROR_NO_NET_OR_BAD_PATH when its folder is missing or
  // unreachable; ERROR_ACCESS_DENIED when it may not be read. A path that is
  // not UNC also gives ERROR_BAD_NET_NAME.
  [[nodiscard]] virtual WinError AddConnection(const std::string& UncRoot) = 0;

  // The temporary folder in drive form with a trailing '\' (TMPDIR, else /tmp).
  // Empty when it maps to no drive.
  virtual std::string GetTempPath() = 0;

  // Writes everything written to the file system holding Path (a file or
  // folder that exists) to stable storage: one call makes a whole batch of
  // writes, renames and deletions durable.
  [[nodiscard]] virtual WinError SyncFileSystem(const std::string& Path) = 0;

  // --- Built on the operations above (they go through any wrapper). ---

  // GetTempFileName: Folder + the first three characters of Prefix + hex
  // digits + ".tmp". Unique 0: tries numbers from a clock-derived start until
  // CreateFile(CREATE_NEW) succeeds, leaving the empty file; otherwise the
  // name for that number (low 16 bits), nothing created. ERROR_DIRECTORY when
  // Folder is not a directory.
  [[nodiscard]] WinError GetTempFileName(const std::string& Folder, const std::string& Prefix, std::uint32_t Unique,
                                         std::string& Result);
  // The last-write time as an age / a TDateTime (local time).
  [[nodiscard]] WinError GetFileAge(const std::string& Path, std::uint32_t& Age);
  [[nodiscard]] WinError SetFileAge(const std::string& Path, std::uint32_t Age);
  [[nodiscard]] WinError GetFileDateTime(const std::string& Path, TDateTime& Value);
  [[nodiscard]] WinError SetFileDateTime(const std::string& Path, TDateTime Value);
};

// True when the process may give files any owner (root): a backup then keeps
// owners and groups.
bool MayChangeOwners();

// The real file system on the host. One instance serves the whole process.
FileSystem& PosixFileSystem();

// The current file system. Defaults to PosixFileSystem().
FileSystem& Fs();

// Makes Replacement the current file system for its lifetime and restores the
// previous one afterwards. Replacement must outlive the guard. Swap only
// while no other thread uses Fs() (set-up and tear-down of a test).
class ScopedFileSystem {
public:
  explicit ScopedFileSystem(FileSystem& Replacement);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

private:
  FileSystem* previous_;
};

// Forwards every call to a target; derive from it to change some calls.
class ForwardingFileSystem : public FileSystem {
public:
  explicit ForwardingFileSystem(FileSystem& Target) : target_(Target) {}
  FileSystem& Target() const { return target_; }

  WinError CreateFile(const std::string& Path, std::uint32_t Access, std::uint32_t ShareMode, std::uint32_t Disposition,
                      std::unique_ptr<FileHandle>& Result) override {
    return target_.CreateFile(Path, Access, ShareMode, Disposition, Result);
  }
  WinError CreateTempFile(const std::string& Path, std::uint32_t Mode, std::unique_ptr<FileHandle>& Result) override {
    return target_.CreateTempFile(Path, Mode, Result);
  }
  WinError CreateUnnamedFile(const std::string& Path, std::uint32_t Mode,
                             std::unique_ptr<FileHandle>& Result) override {
    return target_.CreateUnnamedFile(Path, Mode, Result);
  }
  WinError GetCreationMask(const std::string& Folder, std::uint32_t& Kept) override {
    return target_.GetCreationMask(Folder, Kept);
  }
  WinError OpenFolder(const std::string& Path, std::unique_ptr<FolderHandle>& Result) override {
    return target_.OpenFolder(Path, Result);
  }
  bool FileExists(const std::string& Path) override { return target_.FileExists(Path); }
  bool DirectoryExists(const std::string& Path) override { return target_.DirectoryExists(Path); }
  WinError GetFileAttributes(const std::string& Path, std::uint32_t& Attr) override {
    return target_.GetFileAttributes(Path, Attr);
  }
  WinError GetEntryAttributes(const std::string& Path, std::uint32_t& Attr) override {
    return target_.GetEntryAttributes(Path, Attr);
  }
  WinError SetFileAttributes(const std::string& Path, std::uint32_t Attr) override {
    return target_.SetFileAttributes(Path, Attr);
  }
  WinError GetPosixMode(const std::string& Path, std::uint32_t& Mode) override {
    return target_.GetPosixMode(Path, Mode);
  }
  WinError SetPosixMode(const std::string& Path, std::uint32_t Mode) override {
    return target_.SetPosixMode(Path, Mode);
  }
  WinError GetFileStatus(const std::string& Path, FileStatus& Status) override {
    return target_.GetFileStatus(Path, Status);
  }
  WinError SetOwner(const std::string& Path, std::uint32_t Owner, std::uint32_t Group) override {
    return target_.SetOwner(Path, Owner, Group);
  }
  WinError GetFileTimes(const std::string& Path, FileTime* LastWrite, FileTime* LastAccess) override {
    return target_.GetFileTimes(Path, LastWrite, LastAccess);
  }
  WinError SetFileTimes(const std::string& Path, const FileTime* LastWrite, const FileTime* LastAccess) override {
    return target_.SetFileTimes(Path, LastWrite, LastAccess);
  }
  WinError CreateDirectory(const std::string& Path) override { return target_.CreateDirectory(Path); }
  WinError CreatePrivateDirectory(const std::string& Path) override { return target_.CreatePrivateDirectory(Path); }
  WinError RemoveDirectory(const std::string& Path) override { return target_.RemoveDirectory(Path); }
  WinError DeleteFile(const std::string& Path) override { return target_.DeleteFile(Path); }
  WinError MoveFile(const std::string& From, const std::string& To, bool ReplaceExisting) override {
    return target_.MoveFile(From, To, ReplaceExisting);
  }
  WinError ExchangePaths(const std::string& A, const std::string& B) override { return target_.ExchangePaths(A, B); }
  WinError CreateLink(const std::string& Existing, const std::string& NewName) override {
    return target_.CreateLink(Existing, NewName);
  }
  WinError RemoveName(const std::string& Path) override { return target_.RemoveName(Path); }
  WinError FindFirst(const std::string& PathAndPattern, std::uint32_t AttrMask, std::unique_ptr<FindHandle>& Handle,
                     FindData& Data) override {
    return target_.FindFirst(PathAndPattern, AttrMask, Handle, Data);
  }
  WinError GetDiskFreeSpace(const std::string& Path, std::uint64_t& FreeBytes, std::uint64_t& TotalBytes) override {
    return target_.GetDiskFreeSpace(Path, FreeBytes, TotalBytes);
  }
  WinError GetVolumeInformation(const std::string& Root, VolumeInfo& Info) override {
    return target_.GetVolumeInformation(Root, Info);
  }
  WinError GetFileSystemName(const std::string& Path, std::string& Name) override {
    return target_.GetFileSystemName(Path, Name);
  }
  std::uint32_t GetDriveType(const std::string& Root) override { return target_.GetDriveType(Root); }
  WinError AddConnection(const std::string& UncRoot) override { return target_.AddConnection(UncRoot); }
  std::string GetTempPath() override { return target_.GetTempPath(); }
  WinError SyncFileSystem(const std::string& Path) override { return target_.SyncFileSystem(Path); }

private:
  FileSystem& target_;
};

// Windows wildcard match of a file name ('*', '?', letters without regard to
// case; "*.*" matches every name).
bool MatchesMask(const std::string& Name, const std::string& Mask);

// The inode numbers of all files that someone holds a lock on (fcntl, OFD or
// flock; our own opens' share-mode markers included) at this moment, sorted,
// from one read of the host's lock table; nothing when it cannot be read. A
// file whose number is missing was held open by no program that announces it.
// Numbers only: some file systems list their files under another device than
// stat reports. Not a call of FileSystem: wrappers neither see nor fail it.
std::optional<std::vector<std::uint64_t>> LockedInodes();

// The longest file name, in bytes, that the file system holding Path takes
// (Path or, when it does not exist yet, the nearest folder above it that
// does); 255 when it cannot be told.
std::size_t MaxNameLength(const std::string& Path);


} // namespace tarnwall::platform
