/*
 * Checks the encryption settings at OK and, after saving, stores a typed password in the keyring.
 * Each refusal is shown in an error box and its text returned; Apply wipes both typed passwords
 * whatever happens.
 */
#include "views/ArchiveEncryptionEditor.h"

#include "copy/ArchivePassword.h"
#include "model/MirrorItem.h"
#include "platform/MessageBox.h"
#include "platform/Secrets.h"

namespace tarnwall {

const char* const kArchiveNamesNotEncrypted =
    "File and folder names, sizes and dates are not encrypted (a limit of ZIP archives): whoever has the archive "
    "can read them.";

namespace {

constexpr const char* kCaption = "Encrypt the archive";

// Shows the message as an error box and returns it, so Check can refuse in one statement.
std::string Refuse(const std::string& Message) {
  platform::ShowMessageBox(Message, kCaption, platform::mbOK, platform::miError);
  return Message;
}

} // namespace

std::string TArchiveEncryptionEditor::Check(const TMirrorItem& Work, const TMirrorItem* Original) {
  if (!Work.EncryptArchive) return {};
  const bool wasEncrypted = Original && Original->EncryptArchive;
  const bool inFile = !Work.PasswordFile.empty();
  if (inFile) {
    try {
      CheckArchivePasswordFile(Work.PasswordFile);
    } catch (const std::exception& e) {
      return Refuse(e.what());
    }
  } else {
    if (!(Password == Repeat)) return Refuse("The two passwords differ.");
    // A keyring item keeps its password unless a new one is typed.
    if (!HasNewPassword() && (!wasEncrypted || !Original->PasswordFile.empty()))
      return Refuse("Type the archive password twice, or name a file that holds it.");
  }
  // A password file is new when the item was not encrypted before or named another file; moving
  // from one file to another asks the warning again.
  const bool fileChanged = inFile && (!wasEncrypted || Original->PasswordFile != Work.PasswordFile);
  // An unchanged file, or a keyring item with nothing typed, keeps its password and skips the
  // warning.
  if (!fileChanged && (inFile || !HasNewPassword())) return {};
  const std::string warning =
      "A lost password is a lost backup: without it no one, not even this program, can restore the archive. Keep "
      "the password somewhere safe apart from this computer.\n\n" +
      std::string(kArchiveNamesNotEncrypted) + "\n\nUse this password?";
  if (platform::ShowMessageBox(warning, kCaption, platform::mbOKCancel, platform::miWarning, platform::mrCancel) !=
      platform::mrOk)
    return "Not confirmed";
  return {};
}

std::string TArchiveEncryptionEditor::Apply(TMirrorItem& Saved) {
  std::string error;
  // Only a typed password for an item without a password file goes to the keyring; a failed store
  // gets its reason prefixed.
  if (Saved.EncryptArchive && Saved.PasswordFile.empty() && !Password.Empty() &&
      !platform::KeyringStore(Saved.Name, Password, error))
    error = "The password could not be stored in the keyring: " + error;
  Password.Wipe();
  Repeat.Wipe();
  return error;
}

} // namespace tarnwall
