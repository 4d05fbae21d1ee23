// The "Encrypt the archive" part of the item editor without its window: what
// the user typed (the password twice, or a password file), the checks at OK,
// the one warning that a lost password is a lost backup, and where the
// password goes when the item is saved (the keyring entry under the item's
// name; a password file is named, never read into the settings).
//
// Main thread only (the warning is a message box). The typed passwords live
// in TSecret and are wiped with the object.
#pragma once

#include <string>

#include "base/Secret.h"

namespace tarnwall {

class TMirrorItem;

// Shown beside the option, and in the manual.
extern const char* const kArchiveNamesNotEncrypted;

class TArchiveEncryptionEditor {
public:
  // The typed password, twice (the password file is the item's PasswordFile).
  TSecret Password, Repeat;

  // At OK, for the item being saved (Work; Original: the item it edits, null
  // for a new one). Returns "" to go on, else the message that was shown (the
  // passwords differ, no password, a refused password file) or "Not
  // confirmed" when the user did not accept the warning, which is asked
  // whenever a new password or password file is given.
  std::string Check(const TMirrorItem& Work, const TMirrorItem* Original);
  // After the item was saved: stores a typed password in the keyring under
  // the item's name, unless the item names a password file. Returns "" or
  // the error (for the caller to show).
  std::string Apply(TMirrorItem& Saved);

private:
  bool HasNewPassword() const { return !Password.Empty() || !Repeat.Empty(); }
};

} // namespace tarnwall
