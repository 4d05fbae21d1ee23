// The one-shot commands that read an item's backups:
//
//   tarnwall --list-backups NAME [--json]
//   tarnwall --restore NAME [--generation N] [--to FOLDER] [--overwrite]
//                           [--dry-run] [--password-file FILE] [PATH...]
//   tarnwall --verify NAME [--generation N] [--password-file FILE]
//
// An encrypted item's archives are opened with the password in FILE, else
// with the item's own (its password file, or the keyring).
//
// They run beside a resident instance without taking its lock, read the
// settings without writing them, print their report to Out and add an entry
// to the activity log file. Paths are host paths or drive form.
//
// Exit status: 0 done, nothing differs, no conflict; 1 done with conflicts,
// differences or files left out; 2 error (unknown item, no such generation,
// destination not reachable, bad arguments).
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tarnwall {

// Whether Arguments ask for one of these commands.
bool IsRestoreCommand(const std::vector<std::string>& Arguments);

// Runs the command Arguments ask for; nullopt when they ask for none.
std::optional<int> RunRestoreCommand(const std::vector<std::string>& Arguments, std::ostream& Out, std::ostream& Err);

} // namespace tarnwall
