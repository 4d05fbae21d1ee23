// Where passwords live outside the settings: a file that only its owner may
// read (for headless use) and the desktop session's Secret Service keyring.
//
// Both calls return false and set Error to one line that a user can act on
// (it names the file, its mode, or why the keyring could not be reached);
// the password never appears in it. Thread-safe: no shared state here (the
// keyring calls are synchronous D-Bus calls on a private main context).
#pragma once

#include <string>

#include "base/Secret.h"

namespace tarnwall::platform {

// Reads the password in the file at HostPath, refused (as ssh refuses a
// private key) unless it is a regular file of the current user that no one
// else may read or write (mode 0600 or 0400). One trailing newline (LF or
// CRLF) is not part of the password; an empty password is refused.
bool ReadOwnerOnlyPassword(const std::string& HostPath, TSecret& Password, std::string& Error);

// The Secret Service entry of a password, by the key that names it (an
// item's name). Lookup fails when there is no Secret Service on the session
// bus, the keyring is locked and cannot be unlocked, or there is no entry.
bool KeyringLookup(const std::string& Key, TSecret& Password, std::string& Error);
bool KeyringStore(const std::string& Key, const TSecret& Password, std::string& Error);
// Removes the entry (none there is not an error).
bool KeyringClear(const std::string& Key, std::string& Error);

// From now on the process writes no core dump (and other programs of the
// user may not attach to it): called before a password is read, since its
// bytes pass through libraries whose copies cannot all be wiped. Safe to
// call more than once, from any thread.
void KeepSecretsOutOfCoreDumps();

} // namespace tarnwall::platform
