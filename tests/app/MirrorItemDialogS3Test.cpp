// The item editor's object-storage page, offscreen.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "app/MirrorItemDialog.h"
#include "devices/DeviceTestSupport.h"
#include "manager/CopyManager.h"
#include "platform/MessageBox.h"
#include "system/AppLogger.h"

namespace tarnwall::app {
namespace {

using namespace platform;

// Fixture for the object-storage page: an item with one rule in a list, a scripted message box
// installed for the fixture's lifetime, and a dialog that is built but not yet given the item.
class MirrorItemDialogS3Test : public ::testing::Test {
protected:
  // The file under src makes the rule's source folder exist. The dialog gets the list, the
  // configuration and the copy manager here, and each test must call SetMirrorItem before it shows
  // the dialog.
  MirrorItemDialogS3Test() {
    drives.WriteFile("src/a.txt", "a");
    item.Name = "Offsite";
    item.SetDestinationPath("X:\\dest\\");
    TRule* rule = item.Rules().Add();
    rule->SourceDirectory = "X:\\src\\";
    rule->RuleItems().Add();
    dialog = new TMirrorItemDialog(nullptr, list, &configuration, manager);
  }
  // QPointer becomes null once the dialog has deleted itself, as it does after OK, so this deletes
  // only a dialog that is still alive.
  ~MirrorItemDialogS3Test() override {
    if (dialog) delete dialog.data();
  }
  // A missing widget counts as a failed expectation and comes back as null, so the caller's next
  // use of it also ends the test.
  template <class T> T* Find(const char* Name) const {
    T* w = dialog->findChild<T*>(QString::fromLatin1(Name));
    EXPECT_NE(w, nullptr) << Name;
    return w;
  }
  // Looks the tab up by its caption rather than its index. A caption that is not present fails the
  // test and counts as hidden.
  bool TabShown(const char* Caption) const {
    auto* pages = Find<QTabWidget>("PageControl");
    for (int i = 0; i < pages->count(); ++i)
      if (pages->tabText(i) == QLatin1String(Caption)) return pages->isTabVisible(i);
    ADD_FAILURE() << Caption;
    return false;
  }
  // selectAll comes first so the typed keys replace the field's text instead of being added to it,
  // and the edit signals fire the same way they do for a user.
  void Type(const char* Name, const char* Text) {
    auto* edit = Find<QLineEdit>(Name);
    edit->selectAll();
    QTest::keyClicks(edit, QString::fromUtf8(Text));
  }

  test::DeviceDrives drives;
  TScriptedMessageBox box;
  // Declared after box, so the box is installed once it exists and is uninstalled before it is
  // destroyed, because members are destroyed in reverse order.
  TScopedMessageBox useBox{box};
  TAppLogger logger;
  TCopyManager manager{logger};
  TConfiguration configuration;
  TMirrorItemList list;
  // Binds to the entry that list.Add created, which is why list must be declared before it.
  TMirrorItem& item = *list.Add();
  QPointer<TMirrorItemDialog> dialog;
};

TEST_F(MirrorItemDialogS3Test, ThePageTakesTheSettingsAndTestsTheConnection) {
  dialog->SetMirrorItem(item);
  dialog->show();
  EXPECT_FALSE(TabShown("Object Storage"));
  // FTP is checked first, so that checking S3 afterwards shows the two destination kinds excluding
  // each other.
  Find<QCheckBox>("ToFTPSiteCheckBox")->click();
  Find<QCheckBox>("ToS3CheckBox")->click();
  EXPECT_TRUE(TabShown("Object Storage"));
  EXPECT_FALSE(TabShown("FTP Options"));
  EXPECT_FALSE(Find<QCheckBox>("ToFTPSiteCheckBox")->isChecked()); // one kind at a time
  auto* pages = Find<QTabWidget>("PageControl");
  for (int i = 0; i < pages->count(); ++i)
    if (pages->tabText(i) == QStringLiteral("Object Storage")) pages->setCurrentIndex(i);
  Type("DestinationFolderEdit", "/office/docs");
  // A test is refused while the endpoint and the bucket are still empty, even though a folder has
  // been typed.
  EXPECT_FALSE(Find<QPushButton>("S3TestButton")->isEnabled()); // no endpoint, no bucket yet
  Type("S3EndpointEdit", "http://nas.lan:9000");
  Type("S3BucketEdit", "backups");
  // The http endpoint alone is enough to make the result label warn about the connection, before
  // any test is run.
  EXPECT_NE(Find<QLabel>("S3TestResultLabel")->text().indexOf(QStringLiteral("unencrypted")), -1);
  // Port 1 on loopback fails the connection quickly, so the click below produces the failure text
  // without any server.
  Type("S3EndpointEdit", "http://127.0.0.1:1"); // nothing listens there
  Type("S3AccessKeyEdit", "AKEY");
  Type("S3SecretKeyEdit", "a-secret-key");
  EXPECT_EQ(Find<QLineEdit>("S3SecretKeyEdit")->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(Find<QLineEdit>("S3ProfileEdit")->isEnabled());
  ASSERT_TRUE(Find<QPushButton>("S3TestButton")->isEnabled());
  Find<QPushButton>("S3TestButton")->click();
  const QString said = Find<QLabel>("S3TestResultLabel")->text();
  EXPECT_TRUE(said.startsWith(QStringLiteral("Connection failed."))) << said.toStdString();
  EXPECT_NE(said.indexOf(QStringLiteral("the server could not be reached")), -1) << said.toStdString();
  // The failure report must not echo the secret key that was typed.
  EXPECT_EQ(said.indexOf(QStringLiteral("a-secret-key")), -1);
  QTest::qWait(50); // the layout follows the new text
  if (const char* dir = std::getenv("TARNWALL_SCREENSHOT_DIR"))
    dialog->grab().save(QString::fromUtf8(dir) + QStringLiteral("/item-editor-object-storage.png"));

  // A clean OK asks nothing and copies every field into the item. The folder gains a trailing
  // slash, while the endpoint is kept exactly as typed.
  Find<QPushButton>("OKButton")->click();
  EXPECT_TRUE(box.Questions().empty()) << box.Questions()[0].Request.Text;
  EXPECT_TRUE(item.IsS3Item);
  EXPECT_FALSE(item.IsFTPItem);
  EXPECT_EQ(item.DestinationPath(), "/office/docs/");
  EXPECT_EQ(item.S3Options().Bucket, "backups");
  EXPECT_EQ(item.S3Options().Endpoint, "http://127.0.0.1:1");
  EXPECT_EQ(item.S3Options().SecretKey, "a-secret-key");
}

} // namespace
} // namespace tarnwall::app
