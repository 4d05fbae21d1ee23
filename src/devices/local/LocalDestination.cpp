#include "devices/local/LocalDestination.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include "config/FileRoutines.h"
#include "config/PathRoutines.h"
#include "platform/DriveTable.h"
#include "platform/Mounts.h"

namespace tarnwall {

using namespace platform;

std::string NetworkErrorText(WinError Code) {
  const char* text = "";
  switch (Code) {
  case 5:
    text = "Access was denied";
    break;
  case 66:
    text = "Bad device type";
    break;
  case 67:
    text = "Bad network name supplied";
    break;
  case 85:
    text = "This device has already been mapped";
    break;
  case 86:
    text = "Invalid password for machine";
    break;
  case 170:
    text = "Busy";
    break;
  case 1200:
    text = "Bad device";
    break;
  case 1202:
    text = "Device already remembered";
    break;
  case 1203:
    text = "No network found, or bad path given";
    break;
  case 1204:
    text = "Bad provide - check destination machine";
    break;
  case 1205:
    text = "Unable to open profile";
    break;
  case 1206:
    text = "Bad profile";
    break;
  case 1208:
    text = "Function returned an extended error";
    break;
  case 1222:
    text = "No network was found";
    break;
  case 1223:
    text = "Request was cancelled";
    break;
  default:
    break;
  }
  std::string result = text;
  if (!result.empty()) result += ", ";
  return result + "code " + std::to_string(Code);
}

std::string FileErrorText(WinError Code) {
  switch (Code) {
  case 2:
    return "File not found";
  case 3:
    return "The system cannot find the path specified.";
  case 14:
    return "Not enough storage is available to complete this operation";
  case 15:
    return "The system cannot find the drive specified";
  case 19:
    return "The destination media is write protected.";
  case 112:
    return "Out of disk space on destination";
  case 206:
    return "The file name or extension is too long.";
  default:
    return {};
  }
}

namespace {

constexpr const char* kCopyTempPrefix = ".tarnwall-";
constexpr const char* kCopyTempSuffix = ".tmp";
constexpr std::size_t kCopyTempDigits = 16;

std::string WithFileError(const std::string& Msg, WinError Code) {
  const std::string text = FileErrorText(Code);
  return text.empty() ? Msg : Msg + ", " + text;
}

[[noreturn]] void RaiseCopyError(const std::string& Msg, WinError Code) {
  throw EDestinationDeviceException(WithFileError(Msg, Code));
}

[[noreturn]] void RaiseCopyWarning(const std::string& Msg, WinError Code) {
  throw EDestinationDeviceWarningException(WithFileError(Msg, Code));
}

std::string DropTrailingSeparator(const std::string& Path) { return RemoveTrailingSlash(Path); }

// The root of Path as GetVolumeInformation wants it: "X:\" or "\\machine\share\".
std::string VolumeRoot(const std::string& Path) {
  std::string root = ExtractPathRoot(Path);
  if (root.size() == 2 && root[1] == ':') root += '\\';
  return root;
}

// The name of the temporary file a copy writes before it becomes Dest:
// hidden (a dot name) in Dest's folder, so that the final rename stays on one
// file system. Fresh names are tried until Make (which makes the file, or
// names it) finds one free; errors are Make's, those of creating a file
// there (3, 5, 19, ...).
template <class TMake> WinError WithFreeTempName(const std::string& Dest, std::string& TempName, TMake Make) {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t seed = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
  std::string folder = ExtractPathPart(Dest);
  if (folder.empty()) folder = ".\\";
  WinError err = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 16 && (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS); ++attempt) {
    TempName = folder + CopyTempName(seed + counter.fetch_add(0x9E3779B97F4A7C15ull));
    err = Make(TempName);
  }
  return err;
}

bool SameTime(const FileTime& A, const FileTime& B) { return A.Seconds == B.Seconds && A.Nanoseconds == B.Nanoseconds; }

} // namespace

std::string CopyTempName(std::uint64_t Unique) {
  char name[48];
  std::snprintf(name, sizeof name, "%s%016llX%s", kCopyTempPrefix, static_cast<unsigned long long>(Unique),
                kCopyTempSuffix);
  return name;
}

bool IsCopyTempName(const std::string& Name) {
  const std::size_t prefix = std::strlen(kCopyTempPrefix), suffix = std::strlen(kCopyTempSuffix);
  if (Name.size() != prefix + kCopyTempDigits + suffix || Name.compare(0, prefix, kCopyTempPrefix) != 0 ||
      Name.compare(prefix + kCopyTempDigits, suffix, kCopyTempSuffix) != 0)
    return false;
  return std::all_of(Name.begin() + static_cast<std::ptrdiff_t>(prefix),
                     Name.begin() + static_cast<std::ptrdiff_t>(prefix + kCopyTempDigits),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

TLocalDestination::TLocalDestination(const std::string& Path, int Timeout) : TDestinationDevice(Path, Timeout) {
  Separator = LocalDeviceSeparator;
}

bool TLocalDestination::FilesMatch(std::uint32_t AgeA, std::uint32_t AgeB, std::int64_t SizeA, std::int64_t SizeB) {
  const std::int64_t difference = static_cast<std::int64_t>(AgeA) - static_cast<std::int64_t>(AgeB);
  return difference >= -4 && difference <= 4 && SizeA == SizeB;
}

std::int64_t TLocalDestination::TimeTolerance() {
  if (timeTolerance_ >= 0) return timeTolerance_;
  std::string root = RootPath, type;
  ConvertSeparators(root);
  if (Fs().GetFileSystemName(root, type) != ERROR_SUCCESS) type.clear();
  // These keep nanoseconds; FAT and exFAT keep 2 s, and of the rest (network
  // shares, FUSE, unknown) nothing is promised, so they get FAT's margin.
  static const char* const exact[] = {"ext4", "xfs", "btrfs", "tmpfs", "nfs", "zfs", "overlay"};
  const bool keepsNanoseconds =
      std::any_of(std::begin(exact), std::end(exact), [&](const char* t) { return type == t; });
  timeTolerance_ = keepsNanoseconds ? 0 : 2'000'000'000;
  return timeTolerance_;
}

bool TLocalDestination::FilesMatchExact(const FileTime& TimeA, const FileTime& TimeB, std::uint32_t, std::uint32_t,
                                        std::int64_t SizeA, std::int64_t SizeB) {
  if (SizeA != SizeB) return false;
  const std::int64_t a = TimeA.Seconds * 1'000'000'000 + TimeA.Nanoseconds;
  const std::int64_t b = TimeB.Seconds * 1'000'000'000 + TimeB.Nanoseconds;
  const std::int64_t tolerance = TimeTolerance();
  return a - b <= tolerance && b - a <= tolerance;
}

void TLocalDestination::DeleteFile(const std::string& FileName) {
  std::string name = FileName;
  ConvertSeparators(name);
  if (Fs().DeleteFile(name) != ERROR_SUCCESS) throw EDestinationDeviceException("Unable to delete file: " + name);
}

void TLocalDestination::DeleteReadOnlyFile(const std::string& FileName) {
  std::string name = FileName;
  ConvertSeparators(name);
  if (Fs().RemoveName(name) != ERROR_SUCCESS) throw EDestinationDeviceException("Unable to delete file: " + name);
}

TDestinationDevice::TLinkResult TLocalDestination::LinkUnchanged(const std::string& Source, const std::string& Existing,
                                                                 const std::string& NewName, WinError& Code) {
  (void)Source;
  std::string existing = Existing, name = NewName;
  ConvertSeparators(existing);
  ConvertSeparators(name);
  Code = Fs().CreateLink(existing, name);
  return Code == ERROR_SUCCESS ? TLinkResult::Linked : TLinkResult::Failed;
}

void TLocalDestination::MoveFile(const std::string& OldName, const std::string& NewName) {
  std::string from = OldName, to = NewName;
  ConvertSeparators(from);
  ConvertSeparators(to);
  if (Fs().MoveFile(from, to, false) != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to move file '" + from + "' to '" + to + "'");
}

void TLocalDestination::SetFileAttr(const std::string& FileName, std::uint32_t Attr) {
  std::string name = FileName;
  ConvertSeparators(name);
  const bool justCopied = name == copied_ && ((Attr & faReadOnly) != 0) == copiedReadOnly_;
  copied_.clear();
  if (justCopied) return;
  if (Fs().SetFileAttributes(name, Attr) != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to set attributes of file: " + name);
}

std::uint32_t TLocalDestination::GetFileAttr(const std::string& FileName) {
  std::string name = FileName;
  ConvertSeparators(name);
  std::uint32_t attr = 0;
  if (Fs().GetFileAttributes(name, attr) != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to get attributes of file: " + name);
  return attr;
}

std::uint32_t TLocalDestination::GetFileAge(const std::string& FileName) {
  std::string name = FileName;
  ConvertSeparators(name);
  std::uint32_t age = 0;
  if (Fs().GetFileAge(name, age) != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to get age of file '" + name + "', file does not exist");
  return age;
}

std::int64_t TLocalDestination::GetFileSize(const std::string& FileName) {
  std::string name = FileName;
  ConvertSeparators(name);
  return FileSizeOf(name);
}

bool TLocalDestination::FileExists(const std::string& FileName) {
  std::string name = FileName;
  ConvertSeparators(name);
  return Fs().FileExists(name);
}

std::unique_ptr<TDDSearch> TLocalDestination::CreateSearch(std::uint32_t Attr) {
  return std::make_unique<TDDLocalSearch>(Attr);
}

namespace {

// The entry at Path (exactly that name) is what a folder walk lists as a
// system entry: a link to a folder, a dangling link, a device or FIFO; a link
// to a file stands for the file there.
bool SystemEntry(const std::string& Path) {
  std::uint32_t attr = 0;
  if (Fs().GetEntryAttributes(Path, attr) != ERROR_SUCCESS || (attr & faSysFile) == 0) return false;
  std::uint32_t target = 0;
  return Fs().GetFileAttributes(Path, target) != ERROR_SUCCESS || (target & faDirectory) != 0 ||
         (target & faSysFile) != 0;
}

} // namespace

bool TLocalDestination::BelowRoot(const std::string& Dir, std::size_t& RootEnd) const {
  std::string root = RootPath;
  ConvertSeparators(root);
  root = DropTrailingSeparator(root);
  if (root.empty() || Dir.size() <= root.size() + 1 || Dir.compare(0, root.size(), root) != 0 ||
      Dir[root.size()] != LocalDeviceSeparator)
    return false;
  RootEnd = root.size();
  return true;
}

bool TLocalDestination::LinkBelowRoot(const std::string& Dir) const {
  // The destination folder itself may be a link the user set up; what lies
  // below it is the backup's own, and a link there would lead the backup's
  // writes and deletions out of it.
  std::size_t end = 0;
  if (!BelowRoot(Dir, end)) return false;
  while (end < Dir.size()) {
    end = Dir.find(LocalDeviceSeparator, end + 1);
    if (end == std::string::npos) end = Dir.size();
    std::string level = Dir.substr(0, end);
    if (realFolders_.contains(level)) continue;
    std::uint32_t attr = 0;
    if (Fs().GetEntryAttributes(level, attr) != ERROR_SUCCESS) continue;
    if ((attr & faDirectory) == 0) return true;
    realFolders_.insert(std::move(level));
  }
  return false;
}

void TLocalDestination::CreateDirectory(const std::string& Dir) {
  std::string dir = Dir;
  ConvertSeparators(dir);
  dir = DropTrailingSeparator(dir);
  std::size_t rootEnd = 0;
  // A link (or another system entry) where the backup needs a folder is
  // replaced, as a link where it needs a file is: the backup never writes
  // through it.
  if (BelowRoot(dir, rootEnd) && SystemEntry(dir) && Fs().DeleteFile(dir) != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to replace the link " + dir + " by a directory");
  // Open to no one else until it has its source folder's mode (a folder
  // that stands for none stays so).
  if (Fs().CreatePrivateDirectory(dir) != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to create directory: " + dir);
}

bool TLocalDestination::MetadataRefusedFirstTime() {
  if (metadataRefused_) return false;
  metadataRefused_ = true;
  return true;
}

bool TLocalDestination::CopyFolderMetadata(const std::string& SourceDir, const std::string& DestDir) {
  std::string source = DropTrailingSeparator(SourceDir), dest = DestDir;
  ConvertSeparators(source);
  ConvertSeparators(dest);
  dest = DropTrailingSeparator(dest);
  FileSystem& fs = Fs();
  FileStatus from, to;
  if (fs.GetFileStatus(source, from) != ERROR_SUCCESS || fs.GetFileStatus(dest, to) != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to copy folder attributes from " + source + " to " + dest);
  // A link where the backup has a folder is never followed (it is replaced
  // when the backup needs the folder).
  if (LinkBelowRoot(dest)) return false;
  bool changed = false;
  // Owner before mode: changing the owner clears setgid.
  const bool newOwner = MayChangeOwners() && (from.Owner != to.Owner || from.Group != to.Group);
  bool kept = !newOwner || fs.SetOwner(dest, from.Owner, from.Group) == ERROR_SUCCESS;
  // Without root's overrides the program must still write into the folder on
  // later runs: the owner keeps full access, nobody else gains any.
  const std::uint32_t mode = MayChangeOwners() ? from.Mode : from.Mode | 0700;
  if (mode != to.Mode || newOwner) {
    changed = true;
    kept = fs.SetPosixMode(dest, mode) == ERROR_SUCCESS && kept;
  }
  // Said once per run; a folder that keeps no mode stays private (0700).
  if (!kept && MetadataRefusedFirstTime())
    throw EDestinationDeviceException("Unable to keep the owner or permissions of " + source + " at " + dest +
                                      " (said once per run: the destination may not store them)");
  if (!SameTime(from.LastWrite, to.LastWrite)) {
    changed = true;
    if (fs.SetFileTimes(dest, &from.LastWrite, nullptr) != ERROR_SUCCESS)
      throw EDestinationDeviceException("Unable to set date/time of file: " + dest);
  }
  return changed;
}

std::pair<std::string, std::string> TLocalDestination::FoldersToRename(const std::string& A, const std::string& B) {
  // Levels found real may change now.
  realFolders_.clear();
  std::string a = A, b = B;
  ConvertSeparators(a);
  ConvertSeparators(b);
  return {DropTrailingSeparator(a), DropTrailingSeparator(b)};
}

void TLocalDestination::MoveDirectory(const std::string& OldDir, const std::string& NewDir) {
  const auto [from, to] = FoldersToRename(OldDir, NewDir);
  if (WinError err = Fs().MoveFile(from, to, false))
    throw EDestinationDeviceException("Unable to move directory '" + from + "' to '" + to + "', error " +
                                      std::to_string(err));
}

bool TLocalDestination::ExchangeDirectories(const std::string& A, const std::string& B) {
  const auto [a, b] = FoldersToRename(A, B);
  const WinError err = Fs().ExchangePaths(a, b);
  if (err == ERROR_NOT_SUPPORTED) return false;
  if (err != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to exchange directories '" + a + "' and '" + b + "', error " +
                                      std::to_string(err));
  return true;
}

void TLocalDestination::RemoveDirectory(const std::string& Dir) {
  realFolders_.clear();
  std::string dir = Dir;
  ConvertSeparators(dir);
  dir = DropTrailingSeparator(dir);
  if (Fs().RemoveDirectory(dir) != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to remove directory: " + dir);
}

bool TLocalDestination::DirectoryExists(const std::string& Dir) {
  std::string dir = Dir;
  ConvertSeparators(dir);
  std::uint32_t attr = 0;
  if (Fs().GetFileAttributes(dir, attr) != ERROR_SUCCESS || (attr & faDirectory) == 0) return false;
  return !LinkBelowRoot(DropTrailingSeparator(dir));
}

bool TLocalDestination::GetVolumeName(const std::string& Path, std::string& Name) {
  std::string path = Path;
  ConvertSeparators(path);
  VolumeInfo info;
  std::string root;
  try {
    root = VolumeRoot(path);
  } catch (const EPathError&) {
    root.clear();
  }
  if (root.empty() || Fs().GetVolumeInformation(root, info) != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to get volume information for " + path.substr(0, 3));
  Name = info.Label;
  return true;
}

bool TLocalDestination::VolumeAvailable(const std::string& Path) {
  try {
    std::string name;
    if (!GetVolumeName(Path, name)) return false;
  } catch (const Exception&) {
    return false;
  }
  return Path != RootPath || MountProblem().empty();
}

std::string TLocalDestination::MountProblem() {
  ConnectedMount.clear();
  std::string host;
  try {
    host = ToHostPath(RootPath);
  } catch (const std::exception&) {
    return std::string();
  }
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  const std::string nearest = NearestExistingFolder(host);
  const std::optional<MountEntry> mount = MountOf(nearest);
  if (!mount) return std::string();
  const std::string prefix = "The destination " + RootPath + " is not connected: ";
  if (!ExpectedMount.empty()) {
    if (mount->MountPoint != ExpectedMount)
      return prefix + "at its last backup it lay on the disk mounted at " + ExpectedMount +
             ", which is not mounted now (" + nearest + " lies on " + mount->MountPoint +
             "). Connect that disk and run the item again";
  } else if (const std::string media = MediaMountFolder(host); !media.empty()) {
    const bool onMedia = mount->MountPoint.compare(0, media.size(), media) == 0 &&
                         (mount->MountPoint.size() == media.size() || mount->MountPoint[media.size()] == '/');
    if (!onMedia)
      return prefix + "no disk is mounted at " + nearest + " (it lies on " + mount->MountPoint +
             "). Connect the disk that holds " + host + " and run the item again";
  }
  ConnectedMount = mount->MountPoint;
  return std::string();
}

void TLocalDestination::ChangeDirectory(const std::string& /*Dir*/) {}

void TLocalDestination::FlushWrites() {
  std::string root = RootPath;
  ConvertSeparators(root);
  if (WinError err = Fs().SyncFileSystem(root))
    throw EDestinationDeviceException("Unable to flush the writes to " + root + ", error " + std::to_string(err));
}

void TLocalDestination::Connect() {
  std::string root;
  try {
    root = RemoveTrailingSlash(ExtractPathRoot(RootPath));
  } catch (const EPathError& e) {
    throw EDestinationDeviceException(e.Message());
  }
  if (root.size() > 1 && root[0] == '\\' && root[1] == '\\') {
    if (WinError err = Fs().AddConnection(root))
      throw EDestinationDeviceException("Destination device " + root + " is unavailable, " + NetworkErrorText(err));
    // A share's folders are the server's to make; its mount is checked.
    if (const std::string problem = MountProblem(); !problem.empty()) throw EDestinationDeviceException(problem);
    return;
  }
  if (!VolumeAvailable(RootPath)) {
    const std::string problem = MountProblem();
    throw EDestinationDeviceException(
        !problem.empty() ? problem : "Device " + root + " not loaded, please insert disk/volume in the device");
  }
  if (const std::string problem = MountProblem(); !problem.empty()) throw EDestinationDeviceException(problem);
  if (CreateRootOnConnect && !DirectoryExists(RootPath)) {
    // Only the destination's own folder is made: a missing folder above it
    // is a disk or share that is not there, and making it would put the
    // backup on the disk below.
    std::string parent = RemoveTrailingSlash(RootPath);
    const auto cut = parent.find_last_of("\\/");
    parent = cut == std::string::npos ? std::string() : parent.substr(0, cut + 1);
    if (!parent.empty() && !DirectoryExists(parent))
      throw EDestinationDeviceException("The destination " + RootPath + " is not connected: the folder " + parent +
                                        " above it does not exist (is its disk connected?)");
    try {
      CreateDirectory(RootPath);
    } catch (const Exception&) {
      // Another run to the same folder may have made it meanwhile.
      if (DirectoryExists(RootPath)) return;
      throw EDestinationDeviceException("Destination directory " + RootPath +
                                        ", does not exist, nor could it be created - destination is unavailable");
    }
  }
}

void TLocalDestination::CopyData(FileHandle& Input, FileHandle& Output, std::int64_t Size, bool Holes,
                                 const std::string& Source, const std::string& Dest) {
  // A file that stats empty is read to its end (files of virtual file
  // systems stat empty and yield data only to read); one that may have holes
  // is copied range of data by range of data, so that holes stay holes; any
  // other is one range of its size.
  constexpr std::int64_t kToTheEnd = INT64_MAX;
  bool sparse = Size > 0 && Holes;
  bool direct = Size > 0;
  std::int64_t position = 0;
  int lastPercent = 0;
  for (;;) {
    std::int64_t start = position, end = Size > 0 && !sparse ? Size : kToTheEnd;
    if (sparse) {
      const WinError err = Input.NextData(position, start, end);
      if (err == ERROR_NOT_SUPPORTED) {
        sparse = false;
        start = position;
        end = kToTheEnd;
      } else if (err != ERROR_SUCCESS) {
        RaiseCopyError("Unable to read from file: " + Source, err);
      } else if (start == end) {
        break; // only a hole is left
      }
    }
    if (start != position) {
      if (WinError err = Input.Seek(start, SeekOrigin::Begin))
        RaiseCopyError("Unable to read from file: " + Source, err);
      if (WinError err = Output.Seek(start, SeekOrigin::Begin)) RaiseCopyError("Unable to write to file: " + Dest, err);
      position = start;
    }
    bool atEnd = false;
    // Inside the kernel where the file systems allow it, else through the
    // buffer; in chunks either way, so progress is reported and an abort is
    // seen between them.
    while (position < end) {
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(CopyBufferSize, end - position));
      std::size_t read = 0;
      if (direct) {
        const WinError err = Output.CopyFrom(Input, chunk, read);
        if (err == ERROR_NOT_SUPPORTED && read == 0) {
          direct = false;
          continue;
        }
        if (err != ERROR_SUCCESS) RaiseCopyError("Unable to write to file: " + Dest, err);
      } else {
        if (!copyBuffer_) {
          copyBuffer_.reset(new (std::nothrow) char[CopyBufferSize]);
          if (!copyBuffer_)
            throw EDestinationDeviceException("Unable to allocate memory for file copy of " + Source + " to " + Dest);
        }
        if (WinError err = Input.Read(copyBuffer_.get(), chunk, read))
          RaiseCopyError("Unable to read from file: " + Source, err);
        if (read > 0) {
          std::size_t written = 0;
          if (WinError err = Output.Write(copyBuffer_.get(), read, written))
            RaiseCopyError("Unable to write to file: " + Dest, err);
          if (written != read)
            RaiseCopyError("Number of bytes written not equal to number of bytes read, error copying " + Source +
                               " to " + Dest,
                           ERROR_SUCCESS);
        }
      }
      if (read == 0) {
        atEnd = true;
        break;
      }
      position += static_cast<std::int64_t>(read);
      if (OnProgress) {
        bool abort = false;
        const int percent = ProgressPercent(position);
        if (percent != lastPercent) {
          lastPercent = percent;
          OnProgress(*this, percent, abort);
        }
        if (abort) RaiseCopyError("Copy operation was terminated", ERROR_SUCCESS);
      }
    }
    // Data up to the size it had: the check after the copy sees any growth.
    if (atEnd || !sparse || position >= Size) break;
  }
  if (position >= Size) return;
  // A hole at the end has no data to copy: the length says it.
  std::int64_t length = 0;
  if (WinError err = Input.Seek(0, SeekOrigin::End, &length))
    RaiseCopyError("Unable to read from file: " + Source, err);
  if (length > position) {
    if (WinError err = Output.Seek(length, SeekOrigin::Begin)) RaiseCopyError("Unable to write to file: " + Dest, err);
    if (WinError err = Output.SetEndOfFile()) RaiseCopyError("Unable to write to file: " + Dest, err);
  }
}

namespace {

// Mode's permission bits when it has no special ones (setuid, setgid, sticky).
std::optional<std::uint32_t> PlainBits(std::uint32_t Mode) {
  const std::uint32_t bits = Mode & 07777;
  if ((bits & ~0777u) != 0) return std::nullopt;
  return bits;
}

} // namespace

std::optional<std::uint32_t> TLocalDestination::MadeWithMode(const std::string& Folder, const FileStatus& Source) {
  const std::optional<std::uint32_t> plain = PlainBits(Source.Mode);
  if (!plain) return std::nullopt;
  const std::uint32_t bits = *plain;
  // As root, a copy whose owner or group must change is made private: until
  // then it belongs to whoever the folder gives new files.
  if (MayChangeOwners() && (Folder != ownerFolder_ || Source.Owner != newFileOwner_ || Source.Group != newFileGroup_))
    return std::nullopt;
  if (Folder != maskFolder_) {
    maskFolder_ = Folder;
    maskKnown_ = Fs().GetCreationMask(Folder, folderKeeps_) == ERROR_SUCCESS;
  }
  if (!maskKnown_ || (bits & ~folderKeeps_) != 0) return std::nullopt;
  return bits;
}

bool TLocalDestination::KeepOwner(FileHandle& Output, const std::string& Folder, const FileStatus& Source) {
  if (!MayChangeOwners()) return true;
  if (Folder != ownerFolder_) {
    FileStatus made;
    if (Output.GetStatus(made) != ERROR_SUCCESS) return Output.SetOwner(Source.Owner, Source.Group) == ERROR_SUCCESS;
    ownerFolder_ = Folder;
    newFileOwner_ = made.Owner;
    newFileGroup_ = made.Group;
  }
  if (Source.Owner == newFileOwner_ && Source.Group == newFileGroup_) return true;
  return Output.SetOwner(Source.Owner, Source.Group) == ERROR_SUCCESS;
}

void TLocalDestination::ExpectCopies(std::vector<std::string> Folders, std::vector<TExpectedCopy> Copies) {
  supply_.reset();
  for (std::string& folder : Folders) ConvertSeparators(folder);
  // What MadeWithMode will most often ask: the source's bits, or private
  // where it has special ones.
  for (TExpectedCopy& copy : Copies) copy.Mode = PlainBits(copy.Mode).value_or(0600);
  supply_ = Fs().SupplyUnnamedFiles(std::move(Folders), std::move(Copies));
}

void TLocalDestination::EndCopies() { supply_.reset(); }

void TLocalDestination::CopyFile(const std::string& SourceName, const std::string& DestName) {
  std::string Source = SourceName, Dest = DestName;
  ConvertSeparators(Source);
  ConvertSeparators(Dest);
  FileSystem& fs = Fs();
  CopyWarning.clear();
  copied_.clear();
  // The caller's hints are for this call alone.
  const bool replaces = ReplacesExisting;
  const std::size_t index = CopyIndex;
  ReplacesExisting = false;
  CopyIndex = NoCopyIndex;

  std::unique_ptr<FileHandle> input;
  const std::uint32_t share = RequireWriteAccess ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (WinError err = fs.CreateFile(Source, GENERIC_READ, share, OPEN_EXISTING, input)) {
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      throw EGeneralError("Unable to get size of file " + Source + ", it does not exist");
    RaiseCopyWarning("Unable to open input file " + Source, err);
  }
  // Size and time before the copy, from the open file: what the copy is
  // stamped with when the file stayed the same throughout.
  FileStatus before;
  if (input->GetStatusAtOpen(before) != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to get date/time of file: " + Source);
  CopySize = before.Size;

  std::string tempName;
  std::unique_ptr<FileHandle> output;
  const std::string folder = ExtractPathPart(Dest);
  const std::optional<std::uint32_t> made = MadeWithMode(folder, before);
  // A name the host cannot hold there is this file's problem, not the run's.
  auto raiseOutputError = [&](WinError Code) {
    if (Code == ERROR_FILENAME_EXCED_RANGE) RaiseCopyWarning("Unable to open output file " + Dest, Code);
    RaiseCopyError("Unable to open output file " + Dest, Code);
  };
  // Without a name until it is whole where the file system can: a copy cut
  // short, the program killed, leave nothing behind. (A file that replaces
  // another needs a temporary's name anyway.)
  if (!replaces && supply_ && index != NoCopyIndex) output = supply_->Take(index, Dest, made.value_or(0600));
  const bool unnamed =
      output || (!replaces && fs.CreateUnnamedFile(Dest, made.value_or(0600), output) == ERROR_SUCCESS);
  if (!unnamed) {
    const WinError err = WithFreeTempName(
        Dest, tempName, [&](const std::string& Name) { return fs.CreateTempFile(Name, made.value_or(0600), output); });
    if (err != ERROR_SUCCESS) raiseOutputError(err);
  }
  // Until the rename, a failure removes the temporary file and leaves Dest alone.
  struct TempGuard {
    std::string Name;
    std::unique_ptr<FileHandle>* File;
    ~TempGuard() {
      if (Name.empty()) return;
      File->reset();
      (void)Fs().SetFileAttributes(Name, 0);
      (void)Fs().DeleteFile(Name);
    }
  } guard{tempName, &output};

  FileStatus after;
  bool settled = false;
  for (int attempt = 1; !settled && attempt <= CopyAttempts; ++attempt) {
    if (attempt > 1) {
      before = after;
      CopySize = before.Size;
      if (WinError err = input->Seek(0, SeekOrigin::Begin)) RaiseCopyError("Unable to read from file: " + Source, err);
      if (WinError err = output->Seek(0, SeekOrigin::Begin)) RaiseCopyError("Unable to write to file: " + Dest, err);
      if (WinError err = output->SetEndOfFile()) RaiseCopyError("Unable to write to file: " + Dest, err);
    }
    CopyData(*input, *output, before.Size, before.Allocated < before.Size, Source, Dest);
    if (input->GetStatus(after) != ERROR_SUCCESS)
      throw EDestinationDeviceException("Unable to get date/time of file: " + Source);
    settled = after.Size == before.Size && SameTime(after.LastWrite, before.LastWrite);
  }

  // Owner first: changing it clears setuid and setgid. A file system that
  // stores neither (FAT) leaves the copy private (0600), never wider.
  const bool ownerKept = KeepOwner(*output, folder, before);
  const bool modeKept = (made && *made == (before.Mode & 07777)) || output->SetMode(before.Mode) == ERROR_SUCCESS;
  if ((!ownerKept || !modeKept) && MetadataRefusedFirstTime())
    CopyWarning = "Unable to keep the owner or permissions of " + Source + " at " + Dest +
                  " (said once per run: the destination may not store them)";
  FileTime stamp = before.LastWrite;
  if (!settled) {
    // An hour before the source's present time: the next run sees a
    // different time and copies the file again, whatever the file system
    // rounds.
    stamp = FileTime{after.LastWrite.Seconds - 3600, after.LastWrite.Nanoseconds};
    CopyWarning = Source + " changed while it was copied (" + std::to_string(CopyAttempts) +
                  " tries); its copy may be inconsistent and will be copied again by the next run" +
                  (CopyWarning.empty() ? "" : "; " + CopyWarning);
  }
  if (output->SetTimes(&stamp, &before.LastAccess) != ERROR_SUCCESS) {
    if (WinError err = output->SetTimes(&stamp, nullptr))
      throw EDestinationDeviceException("Unable to set date/time of file: " + Dest + ", code " + std::to_string(err));
  }
  // A new file gets its name now; one that replaces another takes a
  // temporary's name and replaces it as a named temporary does.
  bool placed = false;
  if (unnamed) {
    WinError err = output->LinkAs(Dest, false);
    if (err == ERROR_ALREADY_EXISTS) {
      err = WithFreeTempName(Dest, tempName, [&](const std::string& Name) { return output->LinkAs(Name, true); });
      if (err == ERROR_SUCCESS) guard.Name = tempName;
    } else {
      placed = err == ERROR_SUCCESS;
    }
    if (err != ERROR_SUCCESS) raiseOutputError(err);
  }
  (void)input->Close();
  // A failing close can be the last write failing (network file systems).
  if (WinError err = output->Close()) {
    if (placed) (void)fs.DeleteFile(Dest);
    RaiseCopyError("Unable to write to file: " + Dest, err);
  }
  // A read-only destination cannot be replaced: it is cleared for a second
  // try and put back if that fails too. A link at Dest is replaced as itself;
  // the attribute calls never reach its target.
  if (WinError err = placed ? ERROR_SUCCESS : fs.MoveFile(tempName, Dest, true)) {
    std::uint32_t destAttr = 0;
    if (err != ERROR_ACCESS_DENIED || fs.GetFileAttributes(Dest, destAttr) != ERROR_SUCCESS ||
        (destAttr & (faReadOnly | faDirectory)) != faReadOnly)
      raiseOutputError(err);
    if (fs.SetFileAttributes(Dest, 0) != ERROR_SUCCESS)
      throw EDestinationDeviceException("Unable to set attributes of file: " + Dest);
    if (WinError again = fs.MoveFile(tempName, Dest, true)) {
      (void)fs.SetFileAttributes(Dest, destAttr);
      raiseOutputError(again);
    }
  }
  if (modeKept) {
    copied_ = Dest;
    copiedReadOnly_ = (before.Mode & 0200) == 0;
  }
  guard.Name.clear();
}

// ---------------------------------------------------------------- TDDLocalSearch

void TDDLocalSearch::FindFirst(const std::string& Path) { FindFirstMask(Path, "*.*"); }

bool TDDLocalSearch::GetLastWrite(FileTime& Time) const {
  if (data_.ReadError != ERROR_SUCCESS) return false;
  Time = data_.LastWrite;
  return true;
}

std::string TDDLocalSearch::GetReadError() const {
  if (data_.ReadError == ERROR_SUCCESS) return {};
  return "Unable to read " + folder_ + data_.Name + ", error: " + std::to_string(data_.ReadError);
}

std::string TDDLocalSearch::GetSkipReason() const {
  if (data_.ReadError != ERROR_SUCCESS || (data_.Attr & faSysFile) == 0) return {};
  return data_.LinkToDirectory ? "link to a folder, not followed" : "not a regular file";
}

void TDDLocalSearch::FindFirstMask(const std::string& Path, const std::string& Mask) {
  handle_.reset();
  std::string path = Path;
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  folder_ = path;
  WinError result = Fs().FindFirst(path + Mask, Attr, handle_, data_);
  // Nothing matching the mask in a folder that exists is an empty listing.
  if (result == ERROR_FILE_NOT_FOUND) result = ERROR_NO_MORE_FILES;
  LastResult = result;
  if (result != ERROR_SUCCESS) handle_.reset();
  if (result != ERROR_SUCCESS && result != ERROR_NO_MORE_FILES)
    throw EDestinationDeviceException("Unable to perform findfirst on: " + Path + " (" + Mask +
                                      "), error: " + std::to_string(result));
}

void TDDLocalSearch::FindNext() {
  if (!handle_) {
    LastResult = ERROR_NO_MORE_FILES;
    return;
  }
  const WinError result = handle_->FindNext(data_);
  LastResult = result;
  if (result == ERROR_NO_MORE_FILES) handle_.reset();
  if (result != ERROR_SUCCESS && result != ERROR_NO_MORE_FILES) {
    handle_.reset();
    throw EDestinationDeviceException("Error doing FindNext, code: " + std::to_string(result));
  }
}

} // namespace tarnwall
