/*
 * Checks the archive encryption editor's Check and Apply. The fixture holds a working item and its
 * original in one list, a scratch folder with an owner-only password file, and a scripted message
 * box that records each question. Each case sets the two typed passwords, the working item's
 * password file and whether the original encrypted. It then compares the text Check returns with
 * the single question asked. Check refuses input that yields no password, warns before a new
 * password or file is taken, and asks nothing of an item that does not encrypt.
 */
#include "views/ArchiveEncryptionEditor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "model/MirrorItemList.h"
#include "platform/DriveTable.h"
#include "platform/MessageBox.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

using namespace platform;
namespace fs = std::filesystem;

class ArchiveEncryptionEditorTest : public ::testing::Test {
protected:
  ArchiveEncryptionEditorTest() {
    // Every test starts from an encrypting working item; the last test turns this off.
    work_.EncryptArchive = true;
    const std::string file = dir_.WriteFile("secret", "s3cret\n");
    // Owner read and write only, so this file passes the permission check that the group-readable
    // file below fails.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }

  TMirrorItemList items_;
  // Both references bind into items_, which is declared above them and so is built before they are
  // initialised.
  TMirrorItem& work_ = *items_.Add();
  TMirrorItem& original_ = *items_.Add();
  TArchiveEncryptionEditor editor_;
  test::TempDir dir_;
  TScriptedMessageBox box_;
  // Sends message boxes to box_ while the fixture lives; declared after box_, so it is destroyed
  // before it.
  TScopedMessageBox useBox_{box_};
};

TEST_F(ArchiveEncryptionEditorTest, RefusesWhatCannotGiveAPassword) {
  struct Case {
    const char* Name;
    std::string Password, Repeat, File;
    bool WasEncrypted;
    std::string Refused; // the start of the message shown
  } cases[] = {
      {"passwords differ", "one", "two", "", false, "The two passwords differ."},
      {"no password for a new encrypted item", "", "", "", false, "Type the archive password twice"},
      {"group-readable file", "", "", "group", false, "Permissions 0640 for the password file"},
      {"missing file", "", "", "missing", false, "Unable to read the password file"},
  };
  const std::string group = dir_.WriteFile("group", "pw");
  // The added group read bit gives mode 0640, which the third case's refusal names.
  fs::permissions(group, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    box_.Clear();
    editor_.Password = TSecret(c.Password);
    editor_.Repeat = TSecret(c.Repeat);
    work_.PasswordFile = c.File.empty() ? "" : ToWindowsPath(dir_ / c.File);
    original_.EncryptArchive = c.WasEncrypted;
    const std::string refused = editor_.Check(work_, &original_);
    // rfind from position 0 matches only at the start, so this checks that the message begins with
    // the expected text.
    EXPECT_EQ(refused.rfind(c.Refused, 0), 0u) << refused;
    ASSERT_EQ(box_.Questions().size(), 1u);
    // The refusal returned is the very text the user was shown.
    EXPECT_EQ(box_.Questions()[0].Request.Text, refused);
  }
}

TEST_F(ArchiveEncryptionEditorTest, ANewPasswordOrFileIsTakenOnlyAfterTheWarning) {
  struct Case {
    const char* Name;
    std::string Password, File;
    bool WasEncrypted;
    std::string OriginalFile;
    bool Warns;
  } cases[] = {
      {"typed password", "pw", "", false, "", true},
      {"password file", "", "secret", false, "", true},
      {"same password file as before", "", "secret", true, "secret", false},
      {"keyring item, password kept", "", "", true, "", false},
  };
  for (const Case& c : cases) {
    // Each case runs once with Cancel and once with OK, so both answers to the warning are seen.
    for (const TModalResult answer : {mrCancel, mrOk}) {
      SCOPED_TRACE(std::string(c.Name) + (answer == mrOk ? ", OK" : ", Cancel"));
      box_.Clear();
      box_.SetNextAnswer(answer);
      editor_.Password = TSecret(c.Password);
      editor_.Repeat = TSecret(c.Password);
      work_.PasswordFile = c.File.empty() ? "" : ToWindowsPath(dir_ / c.File);
      original_.EncryptArchive = c.WasEncrypted;
      // In the third case the original already encrypted with the same file, so nothing new is
      // taken and no warning is due.
      original_.PasswordFile = c.OriginalFile.empty() ? "" : ToWindowsPath(dir_ / c.OriginalFile);
      const std::string result = editor_.Check(work_, &original_);
      if (!c.Warns) {
        EXPECT_EQ(result, "");
        EXPECT_TRUE(box_.Questions().empty());
        continue;
      }
      ASSERT_EQ(box_.Questions().size(), 1u);
      const std::string text = box_.Questions()[0].Request.Text;
      EXPECT_EQ(text.rfind("A lost password is a lost backup", 0), 0u) << text;
      EXPECT_NE(text.find(kArchiveNamesNotEncrypted), std::string::npos);
      // The typed password never appears in the warning text.
      EXPECT_EQ(text.find("pw"), std::string::npos);
      EXPECT_EQ(result, answer == mrOk ? "" : "Not confirmed");
    }
  }
  // Across all cases and answers, no question went without a scripted answer.
  EXPECT_EQ(box_.Unscripted(), 0u);
}

TEST_F(ArchiveEncryptionEditorTest, NothingIsAskedOfAnItemThatDoesNotEncrypt) {
  work_.EncryptArchive = false;
  editor_.Password = TSecret("one");
  EXPECT_EQ(editor_.Check(work_, &original_), "");
  // Apply also has nothing to refuse when the item does not encrypt.
  EXPECT_EQ(editor_.Apply(work_), "");
  EXPECT_TRUE(box_.Questions().empty());
}

} // namespace
} // namespace tarnwall
