// TRuleBasedDirectoryScanner turns a backup item's rules into the list of
// source files a run copies.
//
// Scan walks the source folder of every rule (in collection order) through
// one device and keeps each file its rule includes as a candidate; a file
// that a later rule walks again without including it is dropped, a file that
// a later rule includes again keeps its first record. It asks
// OnCalcDestinationPath for the destination of every walked directory
// (DirectoryList values) and of every candidate (FileMap), collects the
// directories that hold candidates together with their walked ancestors
// (NeededDirectories), and finally, in the reduction phase, asks
// OnIsFileIdentical for every candidate whether an identical copy already
// exists; what is not identical goes into FilesToCopy. Without an
// OnIsFileIdentical handler FilesToCopy stays empty.
//
// With CheckOpenFiles and SkipWhenOpen both set, the reduction first tries to
// open for reading each candidate that a lock names in one snapshot of the
// host's lock table, or that not everyone may read (once, then a 500 ms pause
// on failure); a file another program holds open is reported through
// OnFileSkipped and left out of FilesToCopy.
//
// With ReduceByFolder (and OnIsFileIdentical, DumpSubdirs, and rules whose
// walks never reach the same folder), the reduction runs on each folder as
// soon as its listing is complete, and only what will be copied is kept, in
// CopyList (Candidates, FileMap, FilesToCopy and FileList stay empty);
// OnFolderReduced names each folder's candidates. A run's memory then grows
// with what it copies, not with the files it walks. The destination of a
// file is its folder's (OnCalcDestinationPath with no file name) + its name.
// The results (CopyList in candidate order, NeededDirectories, skipped files
// in order) are those of the whole-tree reduction.
//
// Stopping: clearing Running during a walk returns from Scan at once, with no
// further rules, no NeededDirectories and an empty FilesToCopy. Clearing it
// during the reduction also leaves FilesToCopy empty, so a stopped scan never
// hands out a partial copy list.
//
// Failure modes: an invalid mask of a rule (EMaskException), device errors and
// exceptions from handlers end Scan; assertions use the module
// "RuleDirectoryScanner". Threads: as TDirectoryScanner; all handlers run on
// the scanning thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "files/CopyList.h"
#include "files/DirectoryScanner.h"
#include "model/Rule.h"
#include "platform/FileSystem.h"

namespace tarnwall {

// One candidate file.
struct TDDSearchRec {
  TDateTime Time = 0; // modification time, converted from Age
  std::int64_t Size = 0;
  std::uint32_t Attr = 0; // Windows attribute bits
  std::string Name;       // without directory
  std::uint32_t Age = 0;  // the DOS packed date-time the listing gave
  std::string Directory;  // the folder it was found in (ends in a separator)
  // The exact last-write time, where the listing gave one (ExactTime).
  platform::FileTime LastWrite;
  bool ExactTime = false;
  std::uint32_t Mode = 0;  // host permission bits where the listing gave them
  std::uint64_t Inode = 0; // host inode number where the listing gave one
  std::uint32_t Owner = 0, Group = 0;
  bool OwnerKnown = false; // the listing gave Owner and Group
};

class TRuleBasedDirectoryScanner;

// With an empty strFilename: the destination directory of strDir; otherwise
// the destination file of strDir + strFilename. Empty: no destination.
using TCalcDestEvent =
    std::function<void(TRuleBasedDirectoryScanner& objSender, const TRule& objRule, const std::string& strDir,
                       const std::string& strFilename, std::string& strCalculatedDestFile)>;
using TIsFileIdentical =
    std::function<void(TRuleBasedDirectoryScanner& objSender, const TDDSearchRec& objSourceFileInfo,
                       const std::string& strDestinationFile, bool& bDoesExist, bool& bIsSame)>;
using TFileSkipped = std::function<void(TRuleBasedDirectoryScanner& objSender, const std::string& strFilename)>;
// A folder was reduced (ReduceByFolder): the names of its candidates.
using TFolderReduced = std::function<void(TRuleBasedDirectoryScanner& objSender, const std::string& strDir,
                                          const std::vector<std::string>& Names)>;

class TRuleBasedDirectoryScanner : public TDirectoryScanner {
public:
  TRuleBasedDirectoryScanner();
  explicit TRuleBasedDirectoryScanner(TDestinationDevice& Device);
  ~TRuleBasedDirectoryScanner() override;
  const char* ClassName() const override { return "TRuleBasedDirectoryScanner"; }

  void Scan() override;
  // Empties NeededDirectories, FileMap and Candidates, then the inherited
  // lists. FilesToCopy is left alone (a scanner serves one run).
  void Clear() override;

  // Copies the given rules (rules and their items, without masks).
  void SetRules(const TRuleCollection& Value);
  TRuleCollection& Rules() { return *rules_; }

  // The destination directory recorded for Directory, or "<no dir match>"
  // when it was not walked.
  void LookupDirectory(const std::string& Directory, std::string& Dest) const;
  // The destination file recorded for a source file (directory + name), or
  // "<no file match>".
  void LookupFile(const std::string& FileName, std::string& Dest) const;

  // The rule whose folder is being walked (null outside a walk).
  const TRule* CurrentRule() const { return currentRule_; }

  // Source file (directory + name) -> destination file.
  TSortedStringMap FileMap;
  // Directories holding a candidate, with every walked ancestor of them.
  TSortedStringList NeededDirectories;
  // Key (directory + name, or the name alone without Options.DumpSubdirs)
  // -> the file's record.
  std::map<std::string, TDDSearchRec, TScanKeyLess> Candidates;
  // Candidate keys to copy, in candidate order.
  std::vector<std::string> FilesToCopy;
  // The files to copy of a folder-by-folder scan, in candidate order.
  TCopyList CopyList;
  bool SkipWhenOpen = false;
  bool CheckOpenFiles = false;
  // The open test lets other programs read only (else read and write).
  bool ReadShareOnly = false;
  // Reduce folder by folder where the rules allow it (see above).
  bool ReduceByFolder = false;
  // True while (and after) a scan that reduced folder by folder.
  bool ReducedByFolder() const { return byFolder_; }
  // Every walked folder in which a file was reported.
  TSortedStringList FoldersWithFiles;
  // A file or folder was reported below Root (a walked folder's path).
  bool HoldsEntries(const std::string& Root) const;

  TCalcDestEvent OnCalcDestinationPath;
  TIsFileIdentical OnIsFileIdentical;
  // The name of a file that could not be opened, followed by the reason in
  // parentheses ("(open by another program)", "(access denied)", "(vanished)").
  TFileSkipped OnFileSkipped;
  TFolderReduced OnFolderReduced;

protected:
  void AddFile(const std::string& Directory, const TDDSearch& Search) override;
  void AddDirectory(const std::string& Directory) override;
  bool FileFound(const std::string& Directory, const TDDSearch& Search) override;
  void EntrySkipped(const std::string& Directory, const std::string& EntryName, const std::string& Reason) override;
  void FolderDone(const std::string& Directory) override;

private:
  void BuildNeededDirectories();
  void AddNeededDirectory(std::string Dir);
  void Reduce();
  // One candidate of the reduction; false: left out (open elsewhere).
  bool ReduceOne(const TDDSearchRec& Rec, const std::string& Dest,
                 const std::optional<std::vector<std::uint64_t>>& Locked, bool& Copy);
  bool RulesWalkApart() const;
  TDDSearchRec MakeRecord(const std::string& Directory, const TDDSearch& Search) const;

  std::unique_ptr<TRuleCollection> rules_;
  TRule* currentRule_ = nullptr;
  bool byFolder_ = false;
  int folderFiles_ = 0;
  // The folder being walked: its included files (ReduceByFolder).
  std::vector<TDDSearchRec> folderRecs_;
  std::optional<std::vector<std::uint64_t>> locked_;
  std::vector<std::string> skippedKeys_;
  // Why the last file ReduceOne passed over could not be opened.
  std::string skipReason_;
};

} // namespace tarnwall
