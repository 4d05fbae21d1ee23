/*
 * Holds the routines all destination devices share, built on each device's own virtual operations
 * such as DirectoryExists, CreateDirectory, CreateSearch, DeleteFile, SetFileAttr and
 * RemoveDirectory. A device that supplies those gets directory creation, link-aware tree deletion
 * and folder-attribute copying. Each routine first turns the path's separators into the device's
 * Separator, and RootLength marks where a drive or share root ends. WaitForFileAccess retries
 * opening a file using a clock and a pause it is handed; the plain overload hands it a steady
 * clock and a real sleep.
 */
#include "devices/DestinationDevices.h"

#include <chrono>
#include <thread>
#include <vector>

#include "base/AsciiCase.h"
#include "config/PathRoutines.h"
#include "platform/FileSystem.h"

namespace tarnwall {

namespace {

// Length of the root of Path: "X:\" or "X:" or "\\machine\share\" (with the
// device's separator); 0 when Path has none.
std::size_t RootLength(const std::string& Path, char Sep) {
  // For example, "C:\a" gives 3 and "C:a" gives 2. The share form "\\srv\share\x" gives 12, which
  // covers "\\srv\share\". A bare "\\srv" with no further separator counts as all root.
  if (platform::StartsWithDrive(Path)) return Path.size() >= 3 && Path[2] == Sep ? 3 : 2;
  if (Path.size() >= 2 && Path[0] == Sep && Path[1] == Sep) {
    std::size_t afterMachine = Path.find(Sep, 2);
    if (afterMachine == std::string::npos) return Path.size();
    std::size_t afterShare = Path.find(Sep, afterMachine + 1);
    return afterShare == std::string::npos ? Path.size() : afterShare + 1;
  }
  return 0;
}

bool IsSeparator(char C) { return C == '\\' || C == '/'; }

} // namespace

bool IsActionableEntryName(const std::string& Name) {
  // Both separators are refused whatever the device's own separator is.
  return !Name.empty() && Name != "." && Name != ".." && Name.find_first_of("\\/") == std::string::npos;
}

// ---------------------------------------------------------------- TDDSearch

std::string TDDSearch::NormalizePath(const std::string& Path) const {
  std::string result = Path;
  for (char& c : result)
    if (IsSeparator(c)) c = GetSeparator();
  return result;
}

// ---------------------------------------------------------------- TDestinationDevice

TDestinationDevice::TDestinationDevice(const std::string& Path, int /*Timeout*/) : RootPath(Path) {}

void TDestinationDevice::ConvertSeparators(std::string& Path) const {
  for (char& c : Path)
    if (IsSeparator(c)) c = Separator;
}

int TDestinationDevice::ProgressPercent(std::int64_t Done) const {
  // A zero total would divide by zero. For example, Done 50 of 200 gives 25; the cast truncates,
  // so 199 of 200 gives 99, and Done above CopySize gives more than 100.
  if (CopySize == 0) return 0;
  return static_cast<int>(static_cast<double>(Done) / static_cast<double>(CopySize) * 100.0);
}

void TDestinationDevice::DoMessage(const std::string& Msg) {
  if (OnMessage) OnMessage(*this, Msg);
}

std::string TDestinationDevice::LastPathComponent(const std::string& Path) {
  return ExtractNamePart(RemoveTrailingSlash(Path));
}

void TDestinationDevice::SetOnMessage(TDDMessageEvent Handler) { OnMessage = std::move(Handler); }

void TDestinationDevice::ForceDirectories(std::string Dir) {
  ConvertSeparators(Dir);
  const std::size_t rootLength = RootLength(Dir, Separator);
  std::vector<std::string> levels;
  // For "C:\a\b\c" with a root length of 3, this gives "C:\a\", "C:\a\b\" and "C:\a\b\c". A
  // trailing separator on the last level adds it only once, since both conditions then hold at the
  // same i.
  for (std::size_t i = rootLength; i < Dir.size(); ++i)
    if (Dir[i] == Separator || i + 1 == Dir.size()) levels.push_back(Dir.substr(0, i + 1));
  // The deepest level that exists first, looking upwards: a folder whose
  // parent is there costs two looks, not one per level from the root.
  std::size_t missing = levels.size();
  while (missing > 0 && !DirectoryExists(levels[missing - 1])) --missing;
  // Only the levels below the deepest existing one are made, in order from the top down.
  for (std::size_t i = missing; i < levels.size(); ++i) {
    try {
      CreateDirectory(levels[i]);
    } catch (const Exception&) {
      // Another run sharing the destination may have made it meanwhile.
      if (!DirectoryExists(levels[i])) throw;
    }
  }
}

void TDestinationDevice::DeleteTree(std::string Dir) {
  ConvertSeparators(Dir);
  if (Dir.empty()) return;
  // Dir ends in Separator from here on, so DeleteTreeLevel can append entry names directly.
  if (Dir.back() != Separator) Dir += Separator;
  // Dir itself may be a link to a directory: look at its entry in the parent
  // listing, where a link never carries the directory bit, and remove just
  // the link.
  const std::string withoutSeparator = Dir.substr(0, Dir.size() - 1);
  const std::string parent = ExtractPathPart(withoutSeparator);
  const std::string name = ExtractNamePart(withoutSeparator);
  // The probe is skipped for a root, such as "C:\" whose root length equals its size, and for a
  // path without a parent. Such a Dir goes straight to DeleteTreeLevel.
  if (!parent.empty() && IsActionableEntryName(name) && RootLength(Dir, Separator) < Dir.size()) {
    std::unique_ptr<TDDSearch> probe = CreateSearch(ddAllEntries);
    if (!probe) throw EDestinationDeviceException("Unable to create TDDSearch instance for: " + Dir);
    probe->FindFirstMask(parent, name);
    while (!probe->Eof() && probe->GetName() != name) probe->FindNext();
    // 16 is the directory bit. An entry found without it is removed as a single name. If no entry
    // is found, the code goes on to the tree walk.
    if (!probe->Eof() && (probe->GetAttr() & 16) == 0) {
      probe.reset();
      DeleteFile(withoutSeparator);
      return;
    }
  }
  DeleteTreeLevel(Dir);
}

void TDestinationDevice::DeleteReadOnlyFile(const std::string& FileName) {
  SetFileAttr(FileName, 0);
  DeleteFile(FileName);
}

// Dir must end in Separator. Folders are recursed depth-first, so each folder is empty by the time
// its own RemoveDirectory runs.
void TDestinationDevice::DeleteTreeLevel(const std::string& Dir) {
  std::unique_ptr<TDDSearch> search = CreateSearch(ddAllEntries);
  if (!search) throw EDestinationDeviceException("Unable to create TDDSearch instance for: " + Dir);
  search->FindFirst(Dir);
  while (!search->Eof()) {
    const std::string name = search->GetName();
    if (IsActionableEntryName(name)) {
      if ((search->GetAttr() & 16) == 0) {
        // Delete first and clear read-only only when that is what stands in
        // the way: on a link, clearing it would change the link's target.
        const std::string file = Dir + name;
        const std::uint32_t attr = search->GetAttr();
        try {
          DeleteFile(file);
        } catch (const EDestinationDeviceException&) {
          // Attribute bits: 1 is read-only and 4 is system. The failure is rethrown unless the
          // file is read-only and not a system file; only then is the attribute cleared and the
          // delete tried again.
          if ((attr & 1) == 0 || (attr & 4) != 0) throw;
          DeleteReadOnlyFile(file);
        }
      } else {
        DeleteTreeLevel(Dir + name + Separator);
      }
    }
    search->FindNext();
  }
  // The listing of Dir is released before Dir is removed. Its attributes are cleared first so that
  // a read-only folder can be removed too.
  search.reset();
  SetFileAttr(Dir, 0);
  RemoveDirectory(Dir);
}

void TDestinationDevice::CopyFolderAttributes(const std::string& SourceDir, std::string DestDir) {
  if (SourceDir.empty() || DestDir.empty()) return;
  ConvertSeparators(DestDir);
  auto missing = [&](const std::string& Which) {
    return EDestinationDeviceException("Unable to copy folder attributes from " + SourceDir + " to " + DestDir + ", " +
                                       Which + " does not exist");
  };
  // Missing folders raise an error, while an empty path simply returns above.
  if (!DirectoryExists(SourceDir)) throw missing(SourceDir);
  if (!DirectoryExists(DestDir)) throw missing(DestDir);

  // The root is measured on a copy with normalized separators, but the part of the original Path
  // below that root is returned.
  auto belowRoot = [](const std::string& Path, char Sep) {
    std::string p = Path;
    for (char& c : p)
      if (IsSeparator(c)) c = Sep;
    return Path.substr(RootLength(p, Sep));
  };
  std::string source = SourceDir;
  std::string dest = DestDir;
  for (;;) {
    // The source is measured with the local separator and the destination with the device's own.
    // For example, "D:\data\photos" and "\\nas\bk\data\photos" match on "photos" and then on
    // "data". After that, the source has nothing left below "D:\", so the loop stops and roots are
    // never changed.
    const std::string a = LastPathComponent(belowRoot(source, LocalDeviceSeparator));
    const std::string b = LastPathComponent(belowRoot(dest, Separator));
    if (a.empty() || b.empty() || !SameText(a, b)) break;
    SetFileAttr(dest, GetFileAttr(source));
    // The trailing separator is dropped first so that ExtractPathPart moves up one level.
    source = ExtractPathPart(RemoveTrailingSlash(source));
    dest = ExtractPathPart(RemoveTrailingSlash(dest));
  }
}

// ---------------------------------------------------------------- WaitForFileAccess

bool WaitForFileAccess(const std::string& FileName, int Access, int TimeoutSeconds, int Share,
                       const TAccessWaitTimer& Timer, platform::WinError* LastError) {
  using namespace platform;
  static constexpr std::uint32_t accesses[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
  static constexpr std::uint32_t shares[] = {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE};
  // An Access or Share outside 0 to 2, such as -1 or 3, falls back to index 0: read access and
  // read sharing.
  const std::uint32_t access = accesses[Access >= 0 && Access <= 2 ? Access : 0];
  const std::uint32_t share = shares[Share >= 0 && Share <= 2 ? Share : 0];
  const std::int64_t start = Timer.NowMilliseconds();
  for (;;) {
    // The handle is released at the end of each pass, so a successful open leaves nothing open.
    std::unique_ptr<FileHandle> file;
    const WinError err = Fs().CreateFile(FileName, access, share, OPEN_EXISTING, file);
    if (LastError != nullptr) *LastError = err;
    if (err == ERROR_SUCCESS) return true;
    // The pause comes before the time check. So with TimeoutSeconds 2, tries start at 0, 500,
    // 1000, 1500 and 2000 ms, and the fifth pause reaches 2500, which is past 2000, so the
    // function returns false.
    Timer.Sleep(500);
    if (Timer.NowMilliseconds() - start > static_cast<std::int64_t>(TimeoutSeconds) * 1000) return false;
  }
}

bool WaitForFileAccess(const std::string& FileName, int Access, int TimeoutSeconds, int Share,
                       platform::WinError* LastError) {
  TAccessWaitTimer timer;
  // The steady clock is monotonic, so changes to the wall clock neither cut the wait short nor
  // stretch it.
  timer.NowMilliseconds = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  timer.Sleep = [](int Milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds)); };
  return WaitForFileAccess(FileName, Access, TimeoutSeconds, Share, timer, LastError);
}

std::string OpenFailureReason(platform::WinError Code) {
  switch (Code) {
  case platform::ERROR_ACCESS_DENIED:
    return "access denied";
  case platform::ERROR_SHARING_VIOLATION:
  // A sharing violation and a lock violation both mean another program holds the file.
  case platform::ERROR_LOCK_VIOLATION:
    return "open by another program";
  case platform::ERROR_FILE_NOT_FOUND:
  case platform::ERROR_PATH_NOT_FOUND:
    return "vanished";
  default:
    // Any other code is shown as its decimal number.
    return "error " + std::to_string(Code);
  }
}

} // namespace tarnwall
