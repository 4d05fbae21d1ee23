/*
 * Carries out the scanner's walk. Scan checks the root, clears the lists, makes sure a device
 * exists and calls Walk. Walk pops folders from a stack and lists each one through the device's
 * search iterator. It sorts every entry into an unsafe name, a read error, a skipped entry, a
 * subdirectory or a file, and passes it to the virtual hooks that subclasses override. ListFirst
 * and ListNext wrap the iterator so that, with SkipUnreadable, a failed listing becomes a
 * ReadErrors message. Also holds the scanner options' copying and property list.
 */
#include "files/DirectoryScanner.h"

#include "devices/DestDeviceFactory.h"
#include "platform/Dispatcher.h"
#include "platform/DriveTable.h"
#include "platform/FileSystem.h"

namespace tarnwall {

namespace {
constexpr const char* kModule = "DirectoryScanner";
} // namespace

// The directory bit is always set so the walk can see subfolders; for example, Masks 0x09
// (ReadOnly and Archive) adds the read-only and archive bits to it.
std::uint32_t ScannerAttributeMask(TScannerMaskSet Masks) {
  using TKind = TScannerMaskSetTypes;
  std::uint32_t attr = platform::faDirectory;
  if (Masks & ScannerMask(TKind::ReadOnly)) attr |= platform::faReadOnly;
  if (Masks & ScannerMask(TKind::Hidden)) attr |= platform::faHidden;
  if (Masks & ScannerMask(TKind::SystemFile)) attr |= platform::faSysFile;
  if (Masks & ScannerMask(TKind::Archive)) attr |= platform::faArchive;
  return attr;
}

// ---------------------------------------------------------------- TScannerOptions

void TScannerOptions::Assign(const TPersistent* Source) {
  // A source that is not a TScannerOptions is passed to the base class's Assign.
  const auto* other = dynamic_cast<const TScannerOptions*>(Source);
  if (other == nullptr) {
    TPersistent::Assign(Source);
    return;
  }
  Directory = other->Directory;
  Masks = other->Masks;
  Subdirectories = other->Subdirectories;
  DumpSubdirs = other->DumpSubdirs;
}

const TPropList& TScannerOptions::Properties() const {
  // Built once on first use by extending the base list; the Masks names are listed in enum order,
  // so name n stands for bit n.
  static const TPropList props = ExtendProps(
      TPersistent::Properties(),
      {
          prop::String<TScannerOptions>("Directory", &TScannerOptions::Directory),
          prop::Set<TScannerOptions>("Masks", &TScannerOptions::Masks, {"ReadOnly", "Hidden", "SystemFile", "Archive"}),
          prop::Boolean<TScannerOptions>("Subdirectories", &TScannerOptions::Subdirectories, false),
          prop::Boolean<TScannerOptions>("DumpSubdirs", &TScannerOptions::DumpSubdirs, true),
      });
  return props;
}

// ---------------------------------------------------------------- TDirectoryScanner

TDirectoryScanner::TDirectoryScanner() = default;

TDirectoryScanner::TDirectoryScanner(TDestinationDevice& Device) : device_(&Device), externalDevice_(true) {}

TDirectoryScanner::~TDirectoryScanner() = default;

void TDirectoryScanner::AddFile(const std::string& Directory, const TDDSearch& Search) {
  FileList.Add(Directory + Search.GetName());
}

void TDirectoryScanner::AddDirectory(const std::string& Directory) { DirectoryList.Add(Directory); }

void TDirectoryScanner::Clear() {
  DirectoryList.Clear();
  FileList.Clear();
  ReadErrors.clear();
  SkippedEntries.clear();
}

bool TDirectoryScanner::AcceptDirectory(const std::string& Directory, const std::string& EntryName) {
  // A "." entry passes the folder's own path; any other entry gets name plus separator. Returning
  // true accepts every directory.
  if (OnDirectory) OnDirectory(*this, EntryName == "." ? Directory : Directory + EntryName + Separator());
  return true;
}

bool TDirectoryScanner::FileFound(const std::string& Directory, const TDDSearch& Search) {
  AddFile(Directory, Search);
  // FileList already holds the file by the time OnFile runs.
  if (OnFile) OnFile(*this, Directory, Search.GetTime(), Search.GetSize(), Search.GetAttr(), Search.GetName());
  return true;
}

void TDirectoryScanner::EntrySkipped(const std::string& Directory, const std::string& EntryName,
                                     const std::string& Reason) {
  SkippedEntries.push_back("Skipped " + Directory + EntryName + ": " + Reason);
}

void TDirectoryScanner::FolderDone(const std::string&) {}

char TDirectoryScanner::Separator() const { return device_ ? device_->Separator : LocalDeviceSeparator; }

void TDirectoryScanner::Scan() {
  // The check comes before Clear, so a failed Scan leaves the previous results in place.
  Assert(!Options.Directory.empty(), "Scanner directory not specified", kModule);
  Clear();
  EnsureDevice();
  Walk();
}

void TDirectoryScanner::EnsureDevice() {
  if (device_ != nullptr) return;
  // Only reached when no device was given to the constructor, so OnCreateDestinationDevice fires
  // only for a device the scanner owns.
  ownedDevice_ = CreateDestinationDevice(Options.Directory);
  device_ = ownedDevice_.get();
  if (OnCreateDestinationDevice) OnCreateDestinationDevice(*this, *device_, Options.Directory);
}

void TDirectoryScanner::Walk() {
  const char separator = Separator();
  // Every later path is built as folder + name, so the root must end in the separator; with '\',
  // "C:\Data" becomes "C:\Data\".
  if (Options.Directory.empty() || Options.Directory.back() != separator) Options.Directory += separator;

  PendingDirectories.clear();
  PendingDirectories.push_back(Options.Directory);
  Running = true;

  std::unique_ptr<TDDSearch> search =
      device_ ? device_->CreateSearch(ScannerAttributeMask(Options.Masks)) : std::unique_ptr<TDDSearch>();
  // Nothing has been reported yet when this is thrown.
  if (!search) throw EScannerException("Unable to create TDDSearch instance for '" + Options.Directory + "'");

  while (!PendingDirectories.empty() && Running) {
    // Taking the last element makes the subdirectory listed last the next one walked.
    const std::string current = std::move(PendingDirectories.back());
    PendingDirectories.pop_back();
    // Every path of one folder maps through one look at the drive table.
    const platform::DriveTablePin pin;
    AddDirectory(current);
    // False only when SkipUnreadable caught a failure; the folder stays in DirectoryList and still
    // gets FolderDone.
    if (!ListFirst(*search, current)) {
      FolderDone(current);
      continue;
    }
    while (!search->Eof() && Running) {
      const std::string name = search->GetName();
      const std::string readError = search->GetReadError();
      // The name check comes first, so a bad name is never counted as a read error or a skip.
      const std::string skipReason = SkipSpecialEntries ? search->GetSkipReason() : std::string();
      // A listing (an FTP server's above all) must never lead the walk out
      // of the folder being listed, nor back into it.
      if (!IsActionableEntryName(name)) {
        // Empty names and dot entries are dropped without a record.
        if (SkipSpecialEntries && !name.empty() && name != "." && name != "..")
          EntrySkipped(current, name, "the name holds a path separator");
      } else if (!readError.empty()) {
        ReadErrors.push_back(readError);
      } else if (!skipReason.empty()) {
        EntrySkipped(current, name, skipReason);
      } else {
        if (search->GetAttr() & platform::faDirectory) {
          // Pushed while the folder is still being listed, so it is walked only after every file
          // of this folder has been reported.
          if (AcceptDirectory(current, name) && Options.Subdirectories)
            PendingDirectories.push_back(current + name + separator);
        } else {
          FileFound(current, *search);
        }
      }
      // A caught failure ends this folder's listing early; FolderDone still follows if the walk is
      // running.
      if (!ListNext(*search)) break;
      // Lets pending messages run between entries, which may clear Running.
      platform::ProcessMessages();
    }
    // A stopped walk gets no FolderDone for the folder it was in.
    if (Running) FolderDone(current);
  }
}

bool TDirectoryScanner::ListFirst(TDDSearch& Search, const std::string& Directory) {
  // Without SkipUnreadable, iterator exceptions escape from Scan.
  if (!SkipUnreadable) {
    Search.FindFirst(Directory);
    return true;
  }
  try {
    Search.FindFirst(Directory);
    return true;
  } catch (const EDestinationDeviceException& e) {
    ReadErrors.push_back(e.Message());
    return false;
  }
}

bool TDirectoryScanner::ListNext(TDDSearch& Search) {
  if (!SkipUnreadable) {
    Search.FindNext();
    return true;
  }
  try {
    Search.FindNext();
    return true;
  } catch (const EDestinationDeviceException& e) {
    ReadErrors.push_back(e.Message());
    return false;
  }
}

} // namespace tarnwall
