// What a folder tree holds, in one pass that never follows a link: the
// regular files below it, their bytes, and the newest status change of
// anything below it.
//
// The status change time is set by the system whenever an entry is made,
// written, renamed into place or given a time or mode, and no program can set
// it back: for a tree a program wrote, the newest one below its root is when
// that program last wrote into it, whatever times it gave the files. The
// root's own is left out (renaming the root changes it), and so are the
// files' where anything else lies below the root: a file that backups share
// (hard links) changes whenever another backup links or lets go of it, while
// the folders a run made change only when it writes into them.
//
// Thread-safety: none needed; it keeps no state.
#pragma once

#include <cstdint>
#include <string>

#include "platform/FileSystem.h"
#include "platform/WinError.h"

namespace tarnwall::platform {

struct TreeSummary {
  int Files = 0;          // regular files
  std::int64_t Bytes = 0; // their sizes
  FileTime NewestChange;  // of the folders and links below; of the files where there are none; zero for an empty root
  FileTime RootChange;    // the root's own
};

// Summarises the tree below Folder (drive form or host path). An entry that
// goes while it is walked is passed over; any other failure returns its code
// and leaves Summary partly filled.
WinError SummariseTree(const std::string& Folder, TreeSummary& Summary);

} // namespace tarnwall::platform
