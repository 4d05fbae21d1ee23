// The copy thread of items with copy type moctZIP: keeps one archive per
// item at the destination (DestinationPath + Name + ".zip") and brings it up
// to date on every run through the shared TInfoZIP (copy/InfoZip.h); older
// archives are kept as Name-2.zip, Name-3.zip, ... up to KeepNOlderBackups.
//
// A run builds the new archive under the in-progress name (Name-in-progress.zip
// at the destination, or in the item's temporary folder), starting from the
// current archive without copying it first: unchanged members are copied raw
// into the new archive in the same write that adds the changed files. The
// archives in place are touched only when the run ends normally: then the
// generations shift and the new archive replaces Name.zip in one rename (or,
// from a temporary folder on another drive, by a copy to a temporary name
// beside it and a rename). A stopped run removes its in-progress archive and
// leaves every archive as it was, and so does a run whose archive could not
// be written (a full disk): it is terminated. While older archives are kept,
// Name.zip is linked as Name-2.zip where the destination allows links, so it
// is in place until the new archive replaces it. A run removes what earlier
// runs killed meanwhile left: its in-progress archive and the writer's
// "<in-progress archive>.XXXXXX". FTP items build the archive in a local
// temporary file and send it to the server at the end.
//
// Encrypted items: the password is read before anything at the destination
// is touched (a run without it ends in error); members are written under it,
// and members that are not encrypted yet are encrypted from the archive
// itself. When the password no longer opens the archive (it was changed),
// every file is written again from its source under the new one, and the
// run says so; a member whose source is gone then keeps the former password.
//
// Threads: the phases run on the run's thread, BeforeScan on the main thread
// (it reads the archive's member list with a component of its own, so that
// the main thread never waits for another run's archive write). Every use of
// the shared component happens under one lock shared by all ZIP runs, after
// waiting (random 550-1,049 ms steps) while the component is busy.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/Secret.h"
#include "copy/CopyBase.h"
#include "copy/InfoZip.h"

namespace tarnwall {

class TZipCopy : public TCopyBase {
public:
  explicit TZipCopy(TAppLogger& Log);
  ~TZipCopy() override;

  // The archive of a generation: 0 or 1 the current one, 2 and up the older
  // ones, -1 the archive in progress.
  std::string ZipFileName(int Generation) const;

  // The lock that every ZIP run holds around each use of the shared component.
  static std::mutex& ZipLock();

protected:
  bool KeepLastBackups() override;
  void CopyFiles() override;
  void PrepareDestination() override;
  void DeleteListedFile(const std::string&) override {}
  void DeleteListedDirectory(const std::string&) override {}
  void RemoveDeletedFiles() override;
  void AfterBackup() override {}
  void CalcDestinationPath(TRuleBasedDirectoryScanner& Sender, const TRule& Rule, const std::string& Dir,
                           const std::string& FileName, std::string& Dest) override;
  void IsFileIdentical(TRuleBasedDirectoryScanner& Sender, const TDDSearchRec& SourceRec, const std::string& DestFile,
                       bool& DoesExist, bool& IsSame) override;
  void CreateDestinationDirectories() override {}
  void BeforeScan() override;
  void FinishBackup() override;

  TInfoZIP* Zip;
  // Members of the archive the run starts from, by name (views of the
  // entries' names).
  ZipDirEntryList ArchiveEntries;
  std::unordered_map<std::string_view, const ZipDirEntry*> ArchiveNames;
  // FTP items: the archive's path on the server; empty otherwise.
  std::string RemoteZipName;
  // The archive being built.
  std::string WorkZipName;
  // The current archive that the new one starts from while WorkZipName does
  // not exist yet (empty: none).
  std::string BaseZipName;

private:
  // Sets up the shared component for this run; ZipLock must be held.
  void ConfigureZip();
  void ZipProgress(int Code, const std::string& FileName, const std::string& Info, int& Result);
  // Reads the members of the work archive, or of the base archive while there
  // is no work archive, into ArchiveEntries and ArchiveNames.
  void ReadMembers();
  void Rotate(int Generation);
  // Rotate(1) for a local destination whose current archive is about to be
  // replaced: Name.zip stays in place, linked as Name-2.zip, where links can
  // be made.
  void ShiftKeepingCurrent();
  // FTP items: the server path the new archive is sent to before it replaces
  // the current one, while generations are kept.
  std::string ServerWorkName() const;
  void DeleteIfPresent(const std::string& Name, const char* Suffix);
  // Removes what the archive writer left beside Archive when a run was
  // killed while it wrote: "<archive>.XXXXXX", never anything else.
  void RemoveWriterLeftovers(const std::string& Archive);
  // Where a work archive built on another drive is copied before it replaces
  // the current one: Name-in-progress.zip in the destination folder.
  std::string StagedZipName() const;
  // Whether the work archive exists (on the local file system for FTP items).
  bool WorkExists();
  void FinishLocal();
  void FinishFtp();

  // Reads the item's password (encrypted items); ECopyException without it.
  void ReadPassword();
  // Compares the archive's encryption with the item's (after ReadMembers).
  void CheckEncryption(const std::string& Archive);
  // Whether a member must be written again from its source: it is encrypted
  // and the item no longer encrypts, or its password is the former one.
  bool NeedsRewrite(const ZipDirEntry& Member) const;

  TSecret password_; // empty: the item does not encrypt
  bool passwordChanged_ = false;
  // Members that are not encrypted yet, in an archive that should be.
  int unencrypted_ = 0;
  // CopyFiles wrote (or tried to write) the archive.
  bool zipped_ = false;

  // KeepLastBackups decided to shift the generations when the run ends well.
  bool rotate_ = false;
  // The last pruning removed every member (the archive is gone).
  bool emptied_ = false;
  // Result code of the last failed operation of the component (0: none).
  int zipError_ = 0;
};

} // namespace tarnwall
