// Replacing a whole host file so that a reader, or a crash, sees either the
// old file or the whole new one (the activity log, settings backups).
//
// ReplaceHostFile writes Data to a temporary file beside Path, named
// ReplaceTempPrefix(Path) + "<pid>-<n>", holding an exclusive flock on it
// while it writes; syncs it, renames it over Path and syncs the folder. The
// new file keeps the permissions of the file it replaces, else NewMode less
// the umask. Returns 0, or the errno of the failing step; on failure Path is
// untouched and the temporary file is removed.
//
// Leftovers: a process killed while writing leaves its temporary file behind.
// Each call first removes the temporary files of Path that are older than
// this process and not locked by a writer, so they never pile up; a file
// another process is still writing is left alone.
//
// Thread-safe; paths are host paths.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace tarnwall::platform {

int ReplaceHostFile(const std::string& Path, const void* Data, std::size_t Size, mode_t NewMode = 0666);

// Path + ".tarnwall-tmp-": every temporary file of Path starts with it.
std::string ReplaceTempPrefix(const std::string& Path);

} // namespace tarnwall::platform
