// The password of an item's encrypted archives: read when a run, a restore or
// a verify needs it, from the file the item names or from the keyring entry
// under the item's name, and never kept beyond that use.
//
// Failures raise EArchivePassword with one line that says where the password
// was looked for and why it could not be read (the password never appears).
#pragma once

#include <string>

#include "base/Exceptions.h"
#include "base/Secret.h"

namespace tarnwall {

class TMirrorItem;

TARNWALL_DECLARE_EXCEPTION(EArchivePassword, Exception);

// The password of Item's archives: from PasswordFileOverride (a host path or
// drive form, as typed on a command line) when given, else from the item's
// PasswordFile, else from the keyring entry under the item's name.
TSecret ArchivePasswordOf(const TMirrorItem& Item, const std::string& PasswordFileOverride = {});

// Raises EArchivePassword (saying why) unless the file at Path (a host path,
// or drive form) holds a password and only its owner may read it.
void CheckArchivePasswordFile(const std::string& Path);

// Makes Item an encrypted ZIP item whose password is in the file at Path (a
// host path, or drive form): the file must hold a password and be readable
// by its owner only. Path is stored in drive form; the password is not
// stored. Raises EArchivePassword (the item unchanged) when the file is
// refused, EPlatformError when Path is under no drive.
void SetArchivePasswordFile(TMirrorItem& Item, const std::string& Path);

} // namespace tarnwall
