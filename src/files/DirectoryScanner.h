// TDirectoryScanner walks one directory tree through a destination device and
// its search iterator, and reports every directory and file it meets through
// virtual operations and events. It decides nothing about files itself:
// subclasses (TRuleBasedDirectoryScanner) and event handlers do.
//
// Walk order: depth-first with a stack of pending directories. All files of a
// directory are reported before any of its subdirectories is walked, and the
// subdirectory listed last is walked first. Every directory reaches
// AddDirectory before its entries are reported. Directory paths end in the
// device's separator; file names travel apart from their directory.
//
// Safety: entries named "", "." or "..", or carrying a separator, are never
// reported or entered. Symbolic links to directories are listed by the local
// device as system entries without the directory bit, so the walk never
// descends into them: it reports them as files, or with SkipSpecialEntries
// leaves them out with the reason. An entry the listing names but cannot
// examine is a read error (ReadErrors), never a file that is gone.
//
// Failure modes: Scan with an empty Options.Directory raises EAssertionFailed
// ("Scanner directory not specified", module "DirectoryScanner"); a device
// without an iterator raises EScannerException; device and iterator errors
// (a folder that cannot be listed) and exceptions from handlers leave Scan
// unchanged, with the lists holding what was gathered so far. With
// SkipUnreadable set, a folder that cannot be listed (in full) is recorded in
// ReadErrors instead and the walk goes on with the next folder.
//
// Threads: a scanner is used by one thread at a time and its events run on
// that thread. Running is atomic, so another thread may clear it to stop a
// walk at the next entry. Scanners share no state with each other, so
// several threads may create and run their own scanners at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "devices/DestinationDevices.h"
#include "files/ScanLists.h"

namespace tarnwall {

TARNWALL_DECLARE_EXCEPTION(EScannerException, Exception);

// Kinds of entries the enumeration returns besides normal files.
enum class TScannerMaskSetTypes : std::uint8_t { ReadOnly, Hidden, SystemFile, Archive };
// Bit n = member n.
using TScannerMaskSet = std::uint8_t;
constexpr TScannerMaskSet ScannerMask(TScannerMaskSetTypes Kind) {
  return static_cast<TScannerMaskSet>(1u << static_cast<unsigned>(Kind));
}
// ReadOnly, Hidden, SystemFile and Archive: what the copy threads ask for.
inline constexpr TScannerMaskSet ScannerMaskAll = 0x0F;

// The device attribute mask for a set: ReadOnly 1, Hidden 2, SystemFile 4,
// Archive 32, and always 16 (directories).
std::uint32_t ScannerAttributeMask(TScannerMaskSet Masks);

class TScannerOptions : public TPersistent {
public:
  const char* ClassName() const override { return "TScannerOptions"; }
  // Copies all four from another TScannerOptions; anything else fails with
  // the base class's assignment error.
  void Assign(const TPersistent* Source) override;
  const TPropList& Properties() const override;

  // Root of the walk; the walk terminates it with the device's separator.
  std::string Directory;
  TScannerMaskSet Masks = 0;
  bool Subdirectories = false;
  // Key candidates by directory + name (true) or by name alone.
  bool DumpSubdirs = true;
};

class TDirectoryScanner;

// A subdirectory was found (strDir is its full path, ending in a separator).
using TDirectoryNotify = std::function<void(TDirectoryScanner& Sender, const std::string& strDir)>;
// A file was found: its directory, DOS date-time, size, attribute bits, name.
using TFileNotify = std::function<void(TDirectoryScanner& Sender, const std::string& strDir, std::uint32_t iTime,
                                       std::int64_t iSize, std::uint32_t iAttr, const std::string& strName)>;
// The scanner created its own device for strPath.
using TDestinationDeviceCreated =
    std::function<void(TDirectoryScanner& Sender, TDestinationDevice& objDestDevice, const std::string& strPath)>;

class TDirectoryScanner : public TComponent {
public:
  // The device is created by the first Scan (CreateDestinationDevice on
  // Options.Directory) and owned by the scanner.
  TDirectoryScanner();
  // CreateWithDevice: walks through Device, which the caller owns and which
  // must outlive the scanner (ExternalDevice is set).
  explicit TDirectoryScanner(TDestinationDevice& Device);
  ~TDirectoryScanner() override;
  const char* ClassName() const override { return "TDirectoryScanner"; }

  // Clears the lists and walks Options.Directory.
  virtual void Scan();
  // Empties DirectoryList and FileList.
  virtual void Clear();

  TDestinationDevice* SourceDevice() const { return device_; }
  bool ExternalDevice() const { return externalDevice_; }

  TDirectoryNotify OnDirectory;
  TFileNotify OnFile;
  TDestinationDeviceCreated OnCreateDestinationDevice;
  TScannerOptions Options;
  // Set when a walk starts; clearing it ends the walk at the next entry.
  std::atomic<bool> Running{false};
  // Directories still to walk (a stack: the last entry is walked next).
  std::vector<std::string> PendingDirectories;
  // Directory + name of every file reported, each once.
  TSortedStringList FileList;
  // Every directory walked, the root included (values: see subclasses).
  TSortedStringMap DirectoryList;
  // Go on past folders that cannot be listed, recording why in ReadErrors
  // (one message per folder, emptied by Clear).
  // An entry listed but not examinable (a folder that can be read but not
  // entered) is recorded there too, whatever SkipUnreadable says, and left
  // out: only an entry that vanished is gone.
  bool SkipUnreadable = false;
  std::vector<std::string> ReadErrors;
  // Leave out entries that are neither files nor folders (FIFOs, sockets,
  // devices, links to folders) and entries whose names a path cannot carry,
  // recording each with the reason in SkippedEntries (emptied by Clear).
  // Without it such entries are reported as files (the destination walk
  // lists them as no longer on the source).
  bool SkipSpecialEntries = false;
  std::vector<std::string> SkippedEntries;

protected:
  // Adds Directory + the entry's name to FileList unless present.
  virtual void AddFile(const std::string& Directory, const TDDSearch& Search);
  // Adds Directory to DirectoryList (without value) unless present.
  virtual void AddDirectory(const std::string& Directory);
  // Raises OnDirectory with Directory + EntryName + separator; true = walk it.
  virtual bool AcceptDirectory(const std::string& Directory, const std::string& EntryName);
  // AddFile, then OnFile with the entry's fields.
  virtual bool FileFound(const std::string& Directory, const TDDSearch& Search);
  // An entry left out under SkipSpecialEntries: recorded in SkippedEntries.
  virtual void EntrySkipped(const std::string& Directory, const std::string& EntryName, const std::string& Reason);
  // Every entry of Directory has been reported (or its listing failed and
  // was recorded); its subdirectories are still to come. Not called for a
  // folder whose walk was stopped.
  virtual void FolderDone(const std::string& Directory);

  // Creates and owns a device for Options.Directory when there is none.
  void EnsureDevice();
  // The walk of Options.Directory through the device.
  void Walk();
  // The device's separator ('\' while there is no device).
  char Separator() const;

private:
  // FindFirst / FindNext; false when SkipUnreadable caught a failure.
  bool ListFirst(TDDSearch& Search, const std::string& Directory);
  bool ListNext(TDDSearch& Search);

  std::unique_ptr<TDestinationDevice> ownedDevice_;
  TDestinationDevice* device_ = nullptr;
  bool externalDevice_ = false;
};

} // namespace tarnwall
