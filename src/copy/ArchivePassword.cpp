/*
 * Finds the password of an item's encrypted archives in a fixed order: a file named by the caller,
 * then the item's own password file, then the keyring entry under the item's name. Each failure
 * becomes EArchivePassword carrying the reader's reason. Drive or share paths are mapped to host
 * paths before reading. SetArchivePasswordFile stores the drive form and checks the file before it
 * changes the item.
 */
#include "copy/ArchivePassword.h"

#include "model/MirrorItem.h"
#include "platform/DriveTable.h"
#include "platform/Secrets.h"

namespace tarnwall {

namespace {

// Drive form is a drive letter or a leading double backslash (a share); anything else is read as a
// host path already.
bool IsDriveForm(const std::string& Path) { return platform::StartsWithDrive(Path) || Path.rfind("\\\\", 0) == 0; }

std::string HostPathOf(const std::string& Path) { return IsDriveForm(Path) ? platform::ToHostPath(Path) : Path; }

TSecret FromFile(const std::string& Path) {
  TSecret password;
  std::string error;
  if (!platform::ReadOwnerOnlyPassword(HostPathOf(Path), password, error)) throw EArchivePassword(error);
  return password;
}

} // namespace

TSecret ArchivePasswordOf(const TMirrorItem& Item, const std::string& PasswordFileOverride) {
  platform::KeepSecretsOutOfCoreDumps();
  if (!PasswordFileOverride.empty()) return FromFile(PasswordFileOverride);
  if (!Item.PasswordFile.empty()) return FromFile(Item.PasswordFile);
  TSecret password;
  std::string error;
  if (!platform::KeyringLookup(Item.Name, password, error))
    throw EArchivePassword("The archive password of " + Item.Name + " cannot be read. " + error);
  return password;
}

void CheckArchivePasswordFile(const std::string& Path) { (void)FromFile(Path); }

void SetArchivePasswordFile(TMirrorItem& Item, const std::string& Path) {
  // A host path is turned into drive form first, so the check reads exactly the path the item will
  // keep; the item changes only after the check passes.
  const std::string stored = IsDriveForm(Path) ? Path : platform::ToWindowsPath(Path);
  CheckArchivePasswordFile(stored);
  Item.EncryptArchive = true;
  Item.PasswordFile = stored;
}

} // namespace tarnwall
