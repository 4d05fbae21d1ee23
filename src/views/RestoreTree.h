// The tree of one backup as the restore window shows it: under each source
// folder of the item (outermost ones; a host path, as the windows show
// folders) the entries by their path below it, folders the backup has no
// entry of made up from the paths of what is in them, and the layout's own
// folders above the source folders (the drive part, full replication's
// parents) left out. What the backup does not say the origin of is grouped
// apart by its name in the backup.
//
// Works on source paths in drive form or host form alike.
#pragma once

#include <string>
#include <vector>

#include "restore/RestoreService.h"

namespace tarnwall {

class TMirrorItem;

struct TRestoreTreeRow {
  // At depth 0 a source folder as the windows show it (or the group of what
  // the backup does not say the origin of); below it the entry's name.
  std::string Shown;
  std::string HostPath;   // the whole host path; "" when unknown
  std::string SourcePath; // what selecting the row restores; "" when unknown
  bool Folder = false;
  int Depth = 0;      // rows above it in the tree
  std::string Detail; // size and date of a file
};

// The heading of the group of entries whose origin the backup does not keep.
extern const char* const kOriginNotKept;

// Rows in display order: a row's parent is the nearest row above it with a
// smaller depth; folders before files, each by name.
std::vector<TRestoreTreeRow> BackupTreeRows(const TMirrorItem& Item, const std::vector<TBackupEntry>& Entries);

} // namespace tarnwall
