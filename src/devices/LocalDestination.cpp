/*
 * Implements the destination device on local and network file systems through platform::Fs().
 * TLocalDestination maps each device operation to a file-system call and turns failures into
 * EDestinationDeviceException, using text from NetworkErrorText or FileErrorText. TDDLocalSearch
 * wraps FindFirst and FindNext handles for folder walks. A copy writes a hidden temporary file in
 * the destination folder, carries over times and attributes, then renames it over the target, so a
 * failed copy leaves the old file. Below RootPath a link never counts as a folder: DirectoryExists
 * refuses paths through one, and CreateDirectory replaces one where a folder is needed.
 */
#include "devices/LocalDestination.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <random>

#include "config/FileRoutines.h"
#include "config/PathRoutines.h"

namespace tarnwall {

using namespace platform;

// Known codes get a text followed by the number; others get only the number. Examples: 5 gives
// "Access was denied, code 5", and 9 gives "code 9".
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

// Codes without a text give an empty string, and callers then append nothing.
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
  default:
    return {};
  }
}

namespace {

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
  // Example: "C:" becomes "C:\". Any other root is returned as ExtractPathRoot gives it.
  std::string root = ExtractPathRoot(Path);
  if (root.size() == 2 && root[1] == ':') root += '\\';
  return root;
}

// The temporary file a copy writes before it becomes Dest: hidden (a dot
// name) in Dest's folder, so that the final rename stays on one file system.
// Errors are those of creating a file there (3, 5, 19, ...).
WinError CreateCopyTarget(const std::string& Dest, std::string& TempName, std::unique_ptr<FileHandle>& File) {
  // The counter and seed are shared by all calls, and the counter is atomic, so concurrent copies
  // draw different names. Up to 16 names are tried while the name is taken. Any other error ends
  // the loop at once and is returned. CREATE_NEW never opens an existing file, so a temporary file
  // in use is not reused.
  static std::atomic<std::uint32_t> counter{0};
  static const std::uint32_t seed = std::random_device{}();
  std::string folder = ExtractPathPart(Dest);
  // A bare file name is written in the current folder.
  if (folder.empty()) folder = ".\\";
  WinError err = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 16 && (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS); ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, ".tw%08X.tmp", seed + counter.fetch_add(0x9E3779B1u));
    TempName = folder + name;
    err = Fs().CreateFile(TempName, GENERIC_WRITE, 0, CREATE_NEW, File);
  }
  return err;
}

} // namespace

TLocalDestination::TLocalDestination(const std::string& Path, int Timeout) : TDestinationDevice(Path, Timeout) {
  Separator = LocalDeviceSeparator;
}

bool TLocalDestination::FilesMatch(std::uint32_t AgeA, std::uint32_t AgeB, std::int64_t SizeA, std::int64_t SizeB) {
  const std::int64_t difference = static_cast<std::int64_t>(AgeA) - static_cast<std::int64_t>(AgeB);
  // Both tests must hold. Example: ages 10 and 14 with equal sizes match, while ages 10 and 15 do
  // not.
  return difference >= -4 && difference <= 4 && SizeA == SizeB;
}

void TLocalDestination::DeleteFile(const std::string& FileName) {
  std::string name = FileName;
  ConvertSeparators(name);
  if (Fs().DeleteFile(name) != ERROR_SUCCESS) throw EDestinationDeviceException("Unable to delete file: " + name);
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

// The entry as a folder walk sees it: a link to a folder (or a dangling one)
// is a system entry there, never a folder. False when there is no entry.
bool FindEntry(const std::string& Path, std::uint32_t& Attr) {
  std::unique_ptr<FindHandle> handle;
  FindData data;
  // The exact path is used as the pattern, so it finds the entry itself and not its contents.
  if (Fs().FindFirst(Path, faAnyFile, handle, data) != ERROR_SUCCESS) return false;
  Attr = data.Attr;
  return true;
}

} // namespace

// True only when Dir lies strictly inside RootPath: it starts with the root text, then a
// separator, then at least one more character. RootEnd is that separator's index. Example: with
// root "D:\bk\", "D:\bk\x" gives true and RootEnd 5, while "D:\bkx" and "D:\bk\" give false.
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
  // Each level below the root is checked in turn, ending with Dir itself. Levels that do not exist
  // are passed over, and the first existing non-folder gives true. Example: "D:\bk\a\b" checks
  // "D:\bk\a", then "D:\bk\a\b".
  while (end < Dir.size()) {
    end = Dir.find(LocalDeviceSeparator, end + 1);
    if (end == std::string::npos) end = Dir.size();
    std::uint32_t attr = 0;
    if (FindEntry(Dir.substr(0, end), attr) && (attr & faDirectory) == 0) return true;
  }
  return false;
}

void TLocalDestination::CreateDirectory(const std::string& Dir) {
  std::string dir = Dir;
  ConvertSeparators(dir);
  dir = DropTrailingSeparator(dir);
  std::size_t rootEnd = 0;
  std::uint32_t attr = 0;
  // A link (or another system entry) where the backup needs a folder is
  // replaced, as a link where it needs a file is: the backup never writes
  // through it.
  if (BelowRoot(dir, rootEnd) && FindEntry(dir, attr) && (attr & faSysFile) != 0 && (attr & faDirectory) == 0 &&
      Fs().DeleteFile(dir) != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to replace the link " + dir + " by a directory");
  if (Fs().CreateDirectory(dir) != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to create directory: " + dir);
}

void TLocalDestination::MoveDirectory(const std::string& OldDir, const std::string& NewDir) {
  std::string from = OldDir, to = NewDir;
  ConvertSeparators(from);
  ConvertSeparators(to);
  from = DropTrailingSeparator(from);
  to = DropTrailingSeparator(to);
  if (WinError err = Fs().MoveFile(from, to, false))
    throw EDestinationDeviceException("Unable to move directory '" + from + "' to '" + to + "', error " +
                                      std::to_string(err));
}

void TLocalDestination::RemoveDirectory(const std::string& Dir) {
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
  // The path must be a folder by its attributes and must not pass through a link below the root.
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
    // A root that cannot be parsed gives the same error as a volume that cannot be read. The
    // message quotes the first three characters, such as "C:\".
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
    // GetVolumeName only returns true or throws, so any throw here means unavailable.
    return GetVolumeName(Path, name);
  } catch (const Exception&) {
    return false;
  }
}

// Every local operation uses full paths, so there is no working folder to change.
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
  // A network share is connected and then accepted, with no volume or folder check.
  if (root.size() > 1 && root[0] == '\\' && root[1] == '\\') {
    if (WinError err = Fs().AddConnection(root))
      throw EDestinationDeviceException("Destination device " + root + " is unavailable, " + NetworkErrorText(err));
    return;
  }
  if (!VolumeAvailable(RootPath))
    throw EDestinationDeviceException("Device " + root + " not loaded, please insert disk/volume in the device");
  // ForceDirectories creates every missing level of RootPath, and only when CreateRootOnConnect
  // asks for it.
  if (CreateRootOnConnect && !DirectoryExists(RootPath)) {
    try {
      ForceDirectories(RootPath);
    } catch (const Exception&) {
      throw EDestinationDeviceException("Destination directory " + RootPath +
                                        ", does not exist, nor could it be created - destination is unavailable");
    }
  }
}

void TLocalDestination::CopyFile(const std::string& SourceName, const std::string& DestName) {
  std::string Source = SourceName, Dest = DestName;
  ConvertSeparators(Source);
  ConvertSeparators(Dest);
  FileSystem& fs = Fs();

  // Taken before any file is opened; the progress percentages below are computed from it.
  CopySize = GetFileSize(Source);

  std::unique_ptr<FileHandle> input;
  const std::uint32_t share = RequireWriteAccess ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (WinError err = fs.CreateFile(Source, GENERIC_READ, share, OPEN_EXISTING, input))
    RaiseCopyWarning("Unable to open input file " + Source, err);

  std::string tempName;
  std::unique_ptr<FileHandle> output;
  if (WinError err = CreateCopyTarget(Dest, tempName, output))
    RaiseCopyError("Unable to open output file " + Dest, err);
  // Until the rename, a failure removes the temporary file and leaves Dest alone.
  struct TempGuard {
    std::string Name;
    std::unique_ptr<FileHandle>* File;
    ~TempGuard() {
      if (Name.empty()) return;
      // The handle closes first, and the attributes are cleared, so a temporary file already
      // marked read-only can still be deleted.
      File->reset();
      (void)Fs().SetFileAttributes(Name, 0);
      (void)Fs().DeleteFile(Name);
    }
  } guard{tempName, &output};

  // Inside the kernel where the file systems allow it, else through the
  // buffer; in chunks either way, so progress is reported and an abort is
  // seen between them. A file that stats empty is read (files of virtual file
  // systems stat empty and yield data only to read).
  bool direct = CopySize > 0;
  std::int64_t total = 0;
  int lastPercent = 0;
  for (;;) {
    std::size_t read = 0;
    if (direct) {
      const WinError err = output->CopyFrom(*input, CopyBufferSize, read);
      // Kernel copying that is unsupported before any byte moved switches this copy to the buffer.
      // The loop then retries the same chunk.
      if (err == ERROR_NOT_SUPPORTED && read == 0) {
        direct = false;
        continue;
      }
      if (err != ERROR_SUCCESS) RaiseCopyError("Unable to write to file: " + Dest, err);
      if (read == 0) break;
    } else {
      if (!copyBuffer_) {
        // Allocated once per device and reused by later copies. nothrow turns a failed allocation
        // into a device error.
        copyBuffer_.reset(new (std::nothrow) char[CopyBufferSize]);
        if (!copyBuffer_)
          throw EDestinationDeviceException("Unable to allocate memory for file copy of " + Source + " to " + Dest);
      }
      if (WinError err = input->Read(copyBuffer_.get(), CopyBufferSize, read))
        RaiseCopyError("Unable to read from file: " + Source, err);
      if (read == 0) break;
      std::size_t written = 0;
      if (WinError err = output->Write(copyBuffer_.get(), read, written))
        RaiseCopyError("Unable to write to file: " + Dest, err);
      // A short write is an error; the temporary file is discarded by the guard.
      if (written != read)
        RaiseCopyError("Number of bytes written not equal to number of bytes read, error copying " + Source + " to " +
                           Dest,
                       ERROR_SUCCESS);
    }
    total += static_cast<std::int64_t>(read);
    if (OnProgress) {
      bool abort = false;
      const int percent = ProgressPercent(total);
      // OnProgress is called only when the percentage changes, but the abort flag is checked after
      // every chunk.
      if (percent != lastPercent) {
        lastPercent = percent;
        OnProgress(*this, percent, abort);
      }
      // Throwing here lets the guard delete the temporary file, and Dest stays untouched.
      if (abort) RaiseCopyError("Copy operation was terminated", ERROR_SUCCESS);
    }
  }

  FileTime lastWrite, lastAccess;
  if (input->GetTimes(&lastWrite, &lastAccess) != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to get date/time of file: " + Source);
  if (output->SetTimes(&lastWrite, &lastAccess) != ERROR_SUCCESS) {
    // When both times cannot be set, the write time alone is tried before giving up.
    if (WinError err = output->SetTimes(&lastWrite, nullptr))
      throw EDestinationDeviceException("Unable to set date/time of file: " + Dest + ", code " + std::to_string(err));
  }
  (void)input->Close();
  // A failing close can be the last write failing (network file systems).
  if (WinError err = output->Close()) RaiseCopyError("Unable to write to file: " + Dest, err);

  const std::uint32_t sourceAttr = GetFileAttr(Source);
  // Applied to the temporary file, so a read-only source makes the new copy read-only only once it
  // is complete.
  if (fs.SetFileAttributes(tempName, sourceAttr) != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to set attributes of file: " + Dest);

  // A read-only destination cannot be replaced: clear it for the rename and
  // put it back if the rename fails. A link at Dest is replaced as itself; the
  // attribute calls never reach its target.
  std::uint32_t destAttr = 0;
  const bool destReadOnly = fs.GetFileAttributes(Dest, destAttr) == ERROR_SUCCESS && (destAttr & faReadOnly) != 0 &&
                            (destAttr & faDirectory) == 0;
  if (destReadOnly && fs.SetFileAttributes(Dest, 0) != ERROR_SUCCESS)
    throw EDestinationDeviceException("Unable to set attributes of file: " + Dest);
  // Passing true lets the rename replace an existing Dest. On failure, Dest's read-only attribute
  // is put back.
  if (WinError err = fs.MoveFile(tempName, Dest, true)) {
    if (destReadOnly) (void)fs.SetFileAttributes(Dest, destAttr);
    RaiseCopyError("Unable to open output file " + Dest, err);
  }
  // The temporary name is now Dest, so the guard is disarmed and deletes nothing.
  guard.Name.clear();
}

// ---------------------------------------------------------------- TDDLocalSearch

void TDDLocalSearch::FindFirst(const std::string& Path) { FindFirstMask(Path, "*.*"); }

void TDDLocalSearch::FindFirstMask(const std::string& Path, const std::string& Mask) {
  handle_.reset();
  std::string path = Path;
  // A separator is added, so "C:\bk" with "*.*" searches "C:\bk\*.*". An empty path is left as it
  // is.
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  WinError result = Fs().FindFirst(path + Mask, Attr, handle_, data_);
  // Nothing matching the mask in a folder that exists is an empty listing.
  if (result == ERROR_FILE_NOT_FOUND) result = ERROR_NO_MORE_FILES;
  LastResult = result;
  // The handle is released on anything but success, so FindNext then reports the end without a
  // call.
  if (result != ERROR_SUCCESS) handle_.reset();
  if (result != ERROR_SUCCESS && result != ERROR_NO_MORE_FILES)
    throw EDestinationDeviceException("Unable to perform findfirst on: " + Path + " (" + Mask +
                                      "), error: " + std::to_string(result));
}

void TDDLocalSearch::FindNext() {
  // After the end or a failure, FindNext keeps reporting ERROR_NO_MORE_FILES.
  if (!handle_) {
    LastResult = ERROR_NO_MORE_FILES;
    return;
  }
  const WinError result = handle_->FindNext(data_);
  LastResult = result;
  if (result == ERROR_NO_MORE_FILES) handle_.reset();
  // Other errors close the handle before throwing, so a later FindNext reports the end.
  if (result != ERROR_SUCCESS && result != ERROR_NO_MORE_FILES) {
    handle_.reset();
    throw EDestinationDeviceException("Error doing FindNext, code: " + std::to_string(result));
  }
}

} // namespace tarnwall
