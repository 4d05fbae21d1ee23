// Restoring files from a backup and comparing a backup with its sources.
//
// Restore: the chosen files of one generation go back to where they came
// from (the inverse of the item's layout, copy/BackupLayout.h), or below a
// chosen folder laid out as the backup lays it out. A file at the target that
// differs from the backup's copy is a conflict and is left alone unless
// Overwrite is set; an identical one is left as it is. Each target root (the
// chosen folder, or a rule's source folder) is opened once as named; below
// it everything is reached by names relative to open folders, so no link is
// ever passed through: a link in the way is named and left alone (replaced,
// never followed, with Overwrite). Each file is written without a name,
// given the backup's owner (as root), permissions and time, and named when
// whole, so a stopped, failed or killed restore leaves no partial file;
// set-id bits come back only with their exact owner. Nothing is written
// inside the backup read (compared by device and inode, not by name). The
// backups keep one file per name, so a file replaced at the target that has
// other names (hard links) is named in the report: they keep the old content.
//
// Verify: every source file the item's rules take is looked for in the
// backup and compared with its copy (bytes, or size and CRC for a ZIP
// member); a source whose time differs from its copy's changed since the
// backup and is not counted as damage. A ZIP generation also checks every
// member's CRC.
//
// Paths are in drive form (C:\...), mapped to the host once per target
// root. Threads: a service runs on one thread; Stop() may be called from any
// thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "restore/BackupStore.h"

namespace tarnwall {

class TAppLogger;
class TLogItem;

struct TRestoreRequest {
  int Generation = 1;
  std::vector<std::string> Paths; // source files or folders; empty: everything
  std::string Folder;             // restore below this folder; empty: the original places
  bool Overwrite = false;
  bool DryRun = false;
  // Targets to leave as they are even with Overwrite (conflicts the user
  // declined).
  std::vector<std::string> Keep;
};

enum class TRestoreAction { Restored, WouldRestore, Unchanged, Conflict, LeftOut, Failed };

struct TRestoreLine {
  TRestoreAction Action = TRestoreAction::Restored;
  std::string Target; // drive form; the backup's name where there is no target
  std::string Reason;
  std::string HostTarget; // Target as a host path, where the restore knows it
};

// The target of Line as the user reads it (a host path, or the backup's name).
std::string TargetText(const TRestoreLine& Line);

struct TRestoreReport {
  std::vector<TRestoreLine> Lines;
  bool Stopped = false;
  int Count(TRestoreAction Action) const;
  // 0 done without conflicts or files left out, else 1.
  int ExitStatus() const;
};

enum class TVerifyKind { MissingFromBackup, OnlyInBackup, Differs, ChangedSince, Damaged };

struct TVerifyLine {
  TVerifyKind Kind = TVerifyKind::Differs;
  std::string Path; // the source path, or the backup's name of what is only in the backup
  std::string Detail;
};

struct TVerifyReport {
  std::vector<TVerifyLine> Lines;
  int Compared = 0;
  bool Stopped = false;
  int ExitStatus() const { return Lines.empty() && !Stopped ? 0 : 1; }
};

// "2026-12-13 09:40:01" (local time); "-" for no date.
std::string BackupDateText(TDateTime Value);

// The text of an action or kind, as reports print it.
std::string ActionText(TRestoreAction Action);
std::string KindText(TVerifyKind Kind);

// One line of a report or log entry: "conflict /home/a.txt (reason)",
// "differs: /home/b.txt"; control characters in it written as "\xNN" so
// that it stays one line.
std::string LineText(const TRestoreLine& Line);
std::string LineText(const TVerifyLine& Line);

class TRestoreService {
public:
  TRestoreService(const TMirrorItem& Item, TBackupStore& Store) : item_(Item), store_(Store) {}

  // Raises ERestoreException for a generation that does not exist, an
  // unreachable destination and a folder inside the backup.
  TRestoreReport Restore(const TRestoreRequest& Request);
  TVerifyReport Verify(int Generation);

  void Stop() { store_.Stop = true; }
  // Before each file: its target (or name), the number done, the total.
  std::function<void(const std::string& File, int Done, int Total)> OnProgress;

private:
  const TMirrorItem& item_;
  TBackupStore& store_;
};

// The activity log entry of a restore or a verify, with one line per file
// restored or difference found; returns it.
TLogItem* LogRestore(TAppLogger& Log, const TMirrorItem& Item, const TRestoreRequest& Request,
                     const TRestoreReport& Report);
TLogItem* LogVerify(TAppLogger& Log, const TMirrorItem& Item, int Generation, const TVerifyReport& Report);

} // namespace tarnwall
