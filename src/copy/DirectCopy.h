// The copy thread of items with copy type moctCopy: reproduces the selected
// source files as plain files in a directory tree at the destination, keeps
// the last N backups as numbered generation folders ("-2", "-3", ...) beside
// the destination, and lists or removes destination entries that no longer
// exist on the source. The run and its threading are TCopyBase's
// (copy/CopyBase.h).
//
// Layout: with one backup kept the run mirrors into DestinationPath itself;
// with N > 1 it makes a complete new backup in DestinationPath-in-progress
// from the newest complete one: a file the scan finds identical there (and
// with the same mode and, as root, owner) gets a second name (a hard link) in
// the new backup, the others are copied. Where links cannot be made (FTP, a
// file system without them, a file at its link limit) the files are copied
// and the log says why, once. No file at the destination is ever changed in
// place, as generations may share it. The run then makes the new backup
// durable, shifts the older generations up, then gives the new copy the
// destination's name in one step (the old one becomes DestinationPath-2). A
// run stopped before the shift removes the in-progress folder; once the
// shift began, the new backup is put in place first.
//
// Failures: replication errors raise EItemException inside the scanner's
// handler and end the run as terminated; a base directory that cannot be made
// is the copy error "Error creating direct destination path '%s', error: %s";
// a file that fails to copy is logged, and only an unreadable source lets the
// run go on with the next file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "copy/CopyBase.h"
#include "platform/WinError.h"

namespace tarnwall {

class TDirectCopyInfo : public TCopyInfo {
public:
  // The lines of TCopyInfo, then "Directories created: " and the number.
  TLogItem* WriteToLog(TAppLogger& Logger, TLogItem* Node) const override;

  // Destination directories the run created (the base directory and each
  // reproduced source directory that was missing).
  int DirectoriesCreated = 0;
  // Files of the new backup linked to the previous one instead of copied.
  int FilesLinked = 0;
};

class TDirectCopy : public TCopyBase {
public:
  explicit TDirectCopy(TAppLogger& Log);

  // The destination directory of source directory Dir walked under Rule.
  std::string CalcDestinationDirectory(const TRule& Rule, const std::string& Dir) const;
  // The folder name that stands for the drive or share of Path: "C\" for
  // C:\..., "server\share\" for \\server\share\...; a root of at most one
  // character is returned as it is. Raises EGeneralError "Do not know the
  // format of %s" for any other root.
  static std::string DrivePart(const std::string& Path);
  // More than one CommonPrefixes group, or full replication.
  bool IncludesDrivePart() const;

protected:
  bool KeepLastBackups() override;
  void CopyFiles() override;
  void PrepareDestination() override;
  void DeleteListedFile(const std::string& Path) override;
  void DeleteListedDirectory(const std::string& Path) override;
  void RemoveDeletedFiles() override;
  void AfterBackup() override {}
  void FinishBackup() override;
  void CalcDestinationPath(TRuleBasedDirectoryScanner& Sender, const TRule& Rule, const std::string& Dir,
                           const std::string& FileName, std::string& Dest) override;
  void CopySingleFile(const std::string& Source, const std::string& Dest) override;
  std::unique_ptr<TCopyInfo> CreateInfo() override;
  void DirectoryCreated(const std::string& Dir) override;
  bool TracksWrites() const override { return true; }
  bool ReducesByFolder() const override { return true; }

private:
  // Tells the device the new files the copy list will make, in its order.
  void ExpectCopies();
  // Links the files the scan found identical in the previous backup; copies
  // those that cannot be linked.
  void LinkUnchangedFiles();
  // Why files were copied rather than linked, said once for each reason.
  void SayWhyNotLinked(platform::WinError Code);
  std::vector<platform::WinError> notLinkedSaid_;
  // GetGenerationPath(-1) of the item in the device's separators.
  std::string Base() const;
  // GetGenerationPath(Generation) in the device's separators.
  std::string GenerationPath(int Generation) const;
  void Shift(int Generation, int Keep);
  // Records in the new backup when it was made (copy/GenerationRecord.h).
  void RecordMade();
  // Whether Path is the record folder of the new backup or of the one it
  // was made from (not a source file).
  bool IsRunRecord(const std::string& Path) const;
  // Thinned history: removes the older generations the rule no longer
  // keeps and numbers the others from 3 up, the newest complete one
  // excepted: when the rule drops it, DropReplaced removes it once the new
  // backup took the destination's name.
  void ThinGenerations();
  void DropReplaced();
  // The numbers of the generations there are (2 and up, also beyond a gap
  // a killed run left), ascending.
  std::vector<int> OlderGenerations();
  // When generation Number was made, from its record.
  std::optional<std::int64_t> GenerationMade(int Number);
  // Gives the generations Numbers (ascending) the numbers First, First + 1,
  // ... keeping their order, each move into a free place.
  void Renumber(const std::vector<int>& Numbers, int First);
  void RemoveGeneration(int Number, const std::string& Why);
  std::int64_t made_ = 0;
  bool dropReplaced_ = false;
  // Gives NewBackup (complete and durable) the destination's name; the
  // backup there becomes the second generation (whose place is free).
  void PlaceNewBackup(const std::string& NewBackup);
  // The generations began to shift: the new backup must be put in place.
  bool shifting_ = false;
  // The destination's folders the backup keeps: the base, the drive parts,
  // the kept source folders' destinations and the folders above them.
  std::unordered_set<std::string> KeptDestinationFolders() const;
  // RemoveDeletedFiles from the scan's record of the destination.
  void RemoveDeletedFilesByFolder();
  // Modes, owners and times of the backup's folders from their source folders.
  void CopyFolderMetadata();
  void DeleteListed(const std::string& Path, bool Directory);

  // The destination folder of the directory the scanner asked about last.
  const TRule* lastRule_ = nullptr;
  std::string lastDir_;
  std::string lastDestDir_;
};

} // namespace tarnwall
