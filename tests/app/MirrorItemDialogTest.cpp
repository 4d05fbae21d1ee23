/*
 * Drives the mirror item editor through its widgets, found by object name, with a scripted message
 * box and test drives whose host folders map to drive-form paths such as X:\src\. Each test loads
 * the fixture's item with SetMirrorItem, acts on the controls, then checks the widgets and
 * WorkItem, the dialog's working copy, while the item itself stays unchanged until OK. Every
 * question the dialog asks goes to the scripted box, which answers in the order set by
 * SetNextAnswer and records each request for later checks. OK validates first, then calls
 * OnAccept, writes the item and calls OnDone, and the dialog then deletes itself. Close and Escape
 * ask before they discard any change.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "app/MirrorItemDialog.h"
#include "devices/DeviceTestSupport.h"
#include "devices/FormatCollection.h"
#include "manager/CopyManager.h"
#include "platform/MessageBox.h"
#include "system/AppLogger.h"

namespace tarnwall::app {
namespace {

using namespace platform;

// Fixture with one rule reading X:\src\, and a destination folder that already exists.
class MirrorItemDialogTest : public ::testing::Test {
protected:
  // dest/old.txt makes the destination exist, so OK raises no question about creating it.
  // BrowseFolder is replaced so that no real file dialog opens, and it always answers with the
  // host folder of src.
  MirrorItemDialogTest() {
    drives.WriteFile("src/a.txt", "a");
    drives.WriteFile("dest/old.txt", "o"); // the destination exists: OK asks nothing
    item.Name = "Docs";
    item.SetDestinationPath("X:\\dest\\");
    TRule* rule = item.Rules().Add();
    rule->SourceDirectory = "X:\\src\\";
    rule->RuleItems().Add();
    dialog = new TMirrorItemDialog(nullptr, list, &configuration, manager);
    dialog->BrowseFolder = [this](const QString&, const QString&) {
      return QString::fromStdString(drives.Host("src"));
    };
  }
  ~MirrorItemDialogTest() override {
    if (dialog) delete dialog.data();
  }

  template <class T> T* Find(const char* Name) const {
    T* w = dialog->findChild<T*>(QString::fromLatin1(Name));
    EXPECT_NE(w, nullptr) << Name;
    return w;
  }
  // The rule tree. Rules are its top-level nodes and each rule's constraints are child nodes.
  QTreeWidget* Tree() const { return Find<QTreeWidget>("RuleTreeView"); }
  bool TabShown(const char* Caption) const {
    auto* pages = Find<QTabWidget>("PageControl");
    for (int i = 0; i < pages->count(); ++i)
      if (pages->tabText(i) == QLatin1String(Caption)) return pages->isTabVisible(i);
    ADD_FAILURE() << Caption;
    return false;
  }
  void Key(int K) { QTest::keyClick(Tree(), static_cast<Qt::Key>(K)); }

  test::DeviceDrives drives;
  TScriptedMessageBox box;
  TScopedMessageBox useBox{box};
  TAppLogger logger;
  TCopyManager manager{logger};
  TConfiguration configuration;
  TMirrorItemList list;
  TMirrorItem& item = *list.Add();
  QPointer<TMirrorItemDialog> dialog;
};

// The starting state of the controls for a plain copy item, then how the pages and panels follow
// the copy type, the FTP choice and a rule's on-file-change flag.
TEST_F(MirrorItemDialogTest, ControlsFollowTheItem) {
  dialog->SetMirrorItem(item);
  EXPECT_FALSE(TabShown("Zip Options"));
  EXPECT_FALSE(TabShown("FTP Options"));
  EXPECT_TRUE(Find<QGroupBox>("replicateRadioGroup")->isEnabled());
  EXPECT_FALSE(Find<QCheckBox>("GetZIPFileFromHostCheckBox")->isEnabled());
  EXPECT_FALSE(Find<QLineEdit>("VolumeNameEdit")->isEnabled());
  EXPECT_FALSE(Find<QGroupBox>("DelayBox")->isEnabled()); // no rule on file change
  EXPECT_TRUE(Find<QGroupBox>("IntervalBox")->isEnabled());
  EXPECT_FALSE(Find<QGroupBox>("RulePanel")->isEnabled()); // nothing selected yet

  auto* copyType = Find<QComboBox>("CopyTypeCombo");
  // setCurrentIndex does not emit activated, because Qt sends activated only for a user's choice.
  // The test therefore emits it by hand, the way a click would.
  copyType->setCurrentIndex(1);
  Q_EMIT copyType->activated(1);
  EXPECT_TRUE(TabShown("Zip Options"));
  EXPECT_FALSE(Find<QGroupBox>("replicateRadioGroup")->isEnabled());
  EXPECT_TRUE(Find<QCheckBox>("GetZIPFileFromHostCheckBox")->isEnabled());
  // Index 1 of the combo is the ZIP copy type.
  EXPECT_EQ(dialog->WorkItem().Options().CopyType, moctZIP);

  Find<QCheckBox>("ToFTPSiteCheckBox")->click();
  EXPECT_TRUE(TabShown("FTP Options"));
  Find<QCheckBox>("PromptForVolumeCheckBox")->click();
  EXPECT_TRUE(Find<QLineEdit>("VolumeNameEdit")->isEnabled());

  // The only rule becomes an on-file-change rule: no interval, but a delay.
  Tree()->setCurrentItem(Tree()->topLevelItem(0));
  EXPECT_TRUE(Find<QGroupBox>("RulePanel")->isEnabled());
  // With a rule selected, the constraint panel stays hidden and the rule panel is enabled.
  EXPECT_FALSE(Find<QGroupBox>("ConstraintPanel")->isVisibleTo(dialog));
  Find<QCheckBox>("OnFileChange")->click();
  EXPECT_FALSE(Find<QGroupBox>("IntervalBox")->isEnabled());
  EXPECT_TRUE(Find<QGroupBox>("DelayBox")->isEnabled());
  EXPECT_TRUE(dialog->RulesChanged());
  // Every change so far lives in the working copy only.
  EXPECT_FALSE(item.IsFTPItem); // nothing reaches the item before OK
  EXPECT_FALSE(item.Rules().Items(0)->OnFileChange);
}

// Thinned history: the periods are set only while it is chosen, the count
// only while it is not; choosing it keeps generations, and a ZIP item cannot.
TEST_F(MirrorItemDialogTest, ThinnedHistoryTakesDaysWeeksAndMonths) {
  // A thinning period is set while thinning is off. It still shows, but its spin box stays
  // disabled.
  item.ThinDays = 5;
  dialog->SetMirrorItem(item);
  auto* thin = Find<QCheckBox>("ThinHistoryCB");
  auto* keep = Find<QSpinBox>("rxKeepLastNBackups");
  auto* days = Find<QSpinBox>("rxThinDays");
  auto* weeks = Find<QSpinBox>("rxThinWeeks");
  auto* months = Find<QSpinBox>("rxThinMonths");
  EXPECT_FALSE(thin->isChecked());
  EXPECT_EQ(days->value(), 5);
  EXPECT_TRUE(keep->isEnabled());
  EXPECT_FALSE(days->isEnabled());

  thin->click();
  EXPECT_FALSE(keep->isEnabled());
  EXPECT_TRUE(days->isEnabled() && weeks->isEnabled() && months->isEnabled());
  days->setValue(10);
  weeks->setValue(6);
  months->setValue(24);
  const TMirrorItem& work = dialog->WorkItem();
  EXPECT_TRUE(work.ThinHistory);
  // The count of older backups reads 2 in the working copy while thinning is chosen.
  EXPECT_EQ(work.KeepNOlderBackups, 2);
  EXPECT_EQ(work.ThinDays, 10);
  EXPECT_EQ(work.ThinWeeks, 6);
  EXPECT_EQ(work.ThinMonths, 24);
  EXPECT_TRUE(work.ThinsHistory());
  EXPECT_FALSE(item.ThinHistory); // nothing reaches the item before OK

  auto* copyType = Find<QComboBox>("CopyTypeCombo");
  copyType->setCurrentIndex(1);
  Q_EMIT copyType->activated(1);
  // Switching to ZIP disables thinning and its periods and gives the count back its control,
  // though thin itself stays checked.
  EXPECT_FALSE(thin->isEnabled());
  EXPECT_FALSE(days->isEnabled());
  EXPECT_TRUE(keep->isEnabled());
}

// The FTP page: TLS is off until checked, and the certificate line shows the
// fingerprint the user accepted.
TEST_F(MirrorItemDialogTest, TlsCheckBoxAndTheAcceptedCertificate) {
  item.IsFTPItem = true;
  // A fingerprint is stored while TLS is off, so the certificate line starts out hidden.
  item.FTPOptions().TLSFingerprint = "AB:CD:EF";
  dialog->SetMirrorItem(item);
  auto* tls = Find<QCheckBox>("cbUseTLS");
  auto* line = Find<QLabel>("TLSCertificateLabel");
  EXPECT_FALSE(tls->isChecked());
  EXPECT_TRUE(line->isHidden());
  tls->click();
  EXPECT_TRUE(dialog->WorkItem().FTPOptions().UseTLS);
  EXPECT_FALSE(line->isHidden());
  // The line shows the stored fingerprint exactly, after a fixed caption.
  EXPECT_EQ(line->text().toStdString(), "Accepted certificate (SHA-256): AB:CD:EF");
  EXPECT_FALSE(item.FTPOptions().UseTLS); // nothing reaches the item before OK
}

TEST_F(MirrorItemDialogTest, InsertAndDeleteKeysInTheRuleTree) {
  dialog->SetMirrorItem(item);
  // The rule tree must have focus for the Insert and Delete keys to reach it.
  Tree()->setFocus();
  // Nothing selected: Insert adds a rule and browses for its folder.
  Key(Qt::Key_Insert);
  // Insert with no selection adds a rule and calls BrowseFolder. The host folder it returns is
  // stored in drive form.
  ASSERT_EQ(Tree()->topLevelItemCount(), 2);
  ASSERT_EQ(dialog->WorkItem().Rules().Count(), 2);
  EXPECT_EQ(dialog->WorkItem().Rules().Items(1)->SourceDirectory, "X:\\src\\");
  // Shown as the folder on this machine.
  EXPECT_EQ(Tree()->currentItem()->text(0).toStdString(), drives.Host("src"));
  EXPECT_EQ(Find<QLineEdit>("SourceFolderFileEdit")->text().toStdString(), drives.Host("src"));

  // A rule selected: Insert adds a constraint to it, shown and selected.
  Key(Qt::Key_Insert);
  // The new rule is now the current node, so this second Insert adds a constraint to that rule
  // instead of adding another rule.
  EXPECT_EQ(dialog->WorkItem().Rules().Items(1)->RuleItems().Count(), 2);
  ASSERT_NE(Tree()->currentItem()->parent(), nullptr);
  EXPECT_EQ(Tree()->currentItem()->text(0), QStringLiteral("Include if file matches wildcard '*'"));
  EXPECT_TRUE(Find<QGroupBox>("ConstraintPanel")->isVisibleTo(dialog));

  // Changing the constraint rewrites its node; an extension without its
  // period is offered one when the field is left.
  Find<QComboBox>("IfCBB")->setCurrentIndex(static_cast<int>(TRuleIf::triExtension));
  auto* text = Find<QLineEdit>("TextEdit");
  text->clear();
  QTest::keyClicks(text, QStringLiteral("zip"));
  // Answers the question that offers the missing leading period. Yes stores ".zip" and rewrites
  // the node text.
  box.SetNextAnswer(mrYes);
  Q_EMIT text->editingFinished();
  EXPECT_EQ(dialog->WorkItem().Rules().Items(1)->RuleItems().Items(1)->Text, ".zip");
  EXPECT_EQ(Tree()->currentItem()->text(0), QStringLiteral("Include if extension matches wildcard '.zip'"));

  // Delete: the constraint first (declined, then confirmed), then its rule.
  box.SetNextAnswer(mrNo);
  Key(Qt::Key_Delete);
  EXPECT_EQ(dialog->WorkItem().Rules().Items(1)->RuleItems().Count(), 2);
  box.SetNextAnswer(mrYes);
  Key(Qt::Key_Delete);
  EXPECT_EQ(dialog->WorkItem().Rules().Items(1)->RuleItems().Count(), 1);
  // Selects the second rule itself, so the next Delete removes the whole rule.
  Tree()->setCurrentItem(Tree()->topLevelItem(1));
  box.SetNextAnswer(mrYes);
  Key(Qt::Key_Delete);
  EXPECT_EQ(dialog->WorkItem().Rules().Count(), 1);
  EXPECT_EQ(Tree()->topLevelItemCount(), 1);
  const auto q = box.Questions();
  // Four questions: the leading period, then constraint removal twice (declined, then confirmed),
  // then rule removal. The rule's folder appears in its host form.
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0].Request.Caption, "Missing leading period");
  EXPECT_EQ(q[1].Request.Caption, "Confirm constraint removal");
  EXPECT_EQ(q[3].Request.Text, "Are you sure you want to remove the rule for '" + drives.Host("src") + "' ?");
  // Every question had a scripted answer waiting for it.
  EXPECT_EQ(box.Unscripted(), 0u);
  EXPECT_EQ(item.Rules().Count(), 1); // the item itself is untouched
}

// A failed validation keeps the dialog open and brings the offending control forward. A valid OK
// then calls OnAccept and OnDone once each, clears EditDialog and releases the dialog.
TEST_F(MirrorItemDialogTest, OkValidatesThenAcceptsAndIsDone) {
  dialog->SetMirrorItem(item);
  // EditDialog points at the dialog so the test can see OK clear it.
  item.EditDialog = dialog.data();
  int accepted = 0, done = 0, cancelled = 0;
  // OnAccept gets the original item by pointer reference and the working copy separately.
  // Cancelled separates OK from cancel in one callback.
  dialog->OnAccept = [&](TMirrorItemDialog& Sender, TMirrorItem*& Original, bool&, bool Cancelled, TMirrorItem& Work) {
    EXPECT_EQ(&Sender, dialog.data());
    EXPECT_EQ(Original, &item);
    EXPECT_EQ(Work.Name, "Papers");
    (Cancelled ? cancelled : accepted)++;
  };
  dialog->OnDone = [&](TMirrorItemDialog&, TMirrorItem& Saved) {
    EXPECT_EQ(&Saved, &item);
    EXPECT_EQ(item.Name, "Papers"); // written before
    ++done;
  };
  dialog->show();
  auto* name = Find<QLineEdit>("ItemNameEdit");
  name->selectAll();
  QTest::keyClicks(name, QStringLiteral("Papers"));

  // A failing check keeps the window open with the control in front.
  Find<QCheckBox>("PromptForVolumeCheckBox")->click();
  box.SetNextAnswer(mrOk);
  Find<QPushButton>("OKButton")->click();
  EXPECT_EQ(accepted, 0);
  EXPECT_TRUE(dialog->isVisible());
  // Index 2 is the Options tab, which holds the volume name field.
  EXPECT_EQ(Find<QTabWidget>("PageControl")->currentIndex(), 2); // Options
  EXPECT_TRUE(Find<QWidget>("ItemNameEdit")->parentWidget()->isEnabled());
  ASSERT_EQ(box.Questions().size(), 1u);
  EXPECT_EQ(box.Questions()[0].Request.Caption, "Validation error");

  Find<QLineEdit>("VolumeNameEdit")->setText(QStringLiteral("BACKUP1"));
  Find<QPushButton>("OKButton")->click();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(item.VolumeName, "BACKUP1");
  EXPECT_EQ(item.EditDialog, nullptr);
  EXPECT_FALSE(dialog->isVisible());
  // The dialog deletes itself later, from the event loop, so the test spins Qt for up to 2 s until
  // the QPointer turns null.
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 2000)); // released
}

TEST_F(MirrorItemDialogTest, CancelAndCloseTellTheMainWindow) {
  dialog->SetMirrorItem(item);
  item.EditDialog = dialog.data();
  int cancelled = 0;
  dialog->OnAccept = [&](TMirrorItemDialog&, TMirrorItem*&, bool&, bool Cancelled, TMirrorItem&) {
    EXPECT_TRUE(Cancelled);
    ++cancelled;
  };
  dialog->OnDone = [](TMirrorItemDialog&, TMirrorItem&) { ADD_FAILURE() << "done after cancel"; };
  dialog->show();
  // Makes one change, so that closing has something to ask about.
  Find<QCheckBox>("ToFTPSiteCheckBox")->click();
  // The title bar's close counts as Cancel, after asking about the change.
  box.SetNextAnswer(mrNo);
  dialog->close();
  EXPECT_TRUE(dialog->isVisible()) << "kept";
  EXPECT_EQ(cancelled, 0);
  box.SetNextAnswer(mrYes);
  dialog->close();
  ASSERT_EQ(box.Questions().size(), 2u);
  EXPECT_EQ(box.Questions()[0].Request.Text, "Discard the changes?");
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(item.EditDialog, nullptr);
  EXPECT_FALSE(item.IsFTPItem);
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 2000));
}

// Folders picked by browsing are shown in host form and stored in the form of the drive or share
// that maps them. A folder that nothing maps is refused with a message and no change.
TEST_F(MirrorItemDialogTest, BrowsedFoldersShowInTheSystemsPathForm) {
  dialog->SetMirrorItem(item);
  QString chosen = QString::fromStdString(drives.Host("share/daily"));
  QString start;
  dialog->BrowseFolder = [&](const QString&, const QString& Start) {
    start = Start;
    return chosen;
  };
  Find<QPushButton>("DestinatioBrowseButton")->click();
  // The browser starts at the current destination X:\dest\, given as a host path with a trailing
  // slash.
  EXPECT_EQ(start.toStdString(), drives.Host("dest/")); // the current destination, on the host
  EXPECT_EQ(Find<QLineEdit>("DestinationFolderEdit")->text().toStdString(), drives.Host("share/daily"));
  // The chosen host folder is stored in the share form that the test drives map it to, not in
  // drive-letter form.
  EXPECT_EQ(dialog->WorkItem().DestinationPath(), "\\\\nas\\backup\\daily\\");

  dialog->BrowseFile = [&](const QString&, const QString&) { return QString::fromStdString(drives.Host("run.sh")); };
  Find<QPushButton>("btnFindProgAfter")->click();
  // A browsed file is stored in drive form as well.
  EXPECT_EQ(dialog->WorkItem().Options().AfterProg, "X:\\run.sh");

  // A folder no drive or share maps: said so, nothing changes.
  std::ofstream(DriveTableFile()) << "drive C: fixed \"" << drives.Host("c") << "\"\n";
  chosen = QStringLiteral("/etc");
  box.SetNextAnswer(mrOk);
  Find<QPushButton>("DestinatioBrowseButton")->click();
  // The refused folder leaves the destination as it was before.
  EXPECT_EQ(dialog->WorkItem().DestinationPath(), "\\\\nas\\backup\\daily\\");
  ASSERT_EQ(box.Questions().size(), 1u);
  EXPECT_EQ(box.Questions()[0].Request.Caption, "Folder not available");
}

// Format rows check like radio buttons, and a format cannot be removed while it is checked or
// still used by the item.
TEST_F(MirrorItemDialogTest, OneListingFormatIsCheckedAndTheCheckedOneStays) {
  int a = 0, b = 0, c = 0;
  {
    // The format list is global and shared, so it is changed only under its lock. The three new
    // formats' ids are recorded for later lookups.
    std::lock_guard<std::mutex> lock(GlobalFormatItemsLock());
    for (auto [name, id] : {std::pair{"Alpha", &a}, {"Beta", &b}, {"Gamma", &c}}) {
      TFormatItem* f = GlobalFormatItems().Add();
      f->Name = name;
      *id = f->UniqueID;
    }
  }
  // The item starts out using Alpha, so Alpha's row should load checked.
  item.FTPOptions().FormatItemID = a;
  dialog->SetMirrorItem(item);
  auto* formats = Find<QListWidget>("RxCheckListBox");
  // Finds the first row whose text matches exactly, or null when none does.
  auto row = [&](const char* Text) {
    const auto found = formats->findItems(QString::fromLatin1(Text), Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.front();
  };
  const int before = formats->count();
  ASSERT_TRUE(row("Alpha") && row("Beta"));
  EXPECT_EQ(row("Alpha")->checkState(), Qt::Checked);
  EXPECT_EQ(row("Beta")->checkState(), Qt::Unchecked);
  // Checking Beta clears every other row and stores both Beta's id and Beta's name in the working
  // copy.
  row("Beta")->setCheckState(Qt::Checked);
  EXPECT_EQ(dialog->WorkItem().FTPOptions().FormatItemID, b);
  EXPECT_EQ(dialog->WorkItem().FTPOptions().FTPFormat, "Beta");
  for (int i = 0; i < formats->count(); ++i)
    EXPECT_EQ(formats->item(i)->checkState(), formats->item(i) == row("Beta") ? Qt::Checked : Qt::Unchecked);

  // The checked one cannot go, nor the one the item still uses until OK;
  // an unused one can, after the question.
  for (const char* refused : {"Beta", "Alpha"}) {
    formats->setCurrentItem(row(refused));
    box.SetNextAnswer(mrOk);
    Find<QPushButton>("RemoveFormatButton")->click();
  }
  // Neither refusal removed a row.
  EXPECT_EQ(formats->count(), before);
  formats->setCurrentItem(row("Gamma"));
  box.SetNextAnswer(mrYes);
  Find<QPushButton>("RemoveFormatButton")->click();
  EXPECT_EQ(formats->count(), before - 1);
  EXPECT_EQ(row("Gamma"), nullptr);
  const auto q = box.Questions();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].Request.Caption, "Unable to delete item");
  EXPECT_EQ(q[1].Request.Caption, "Item can not be removed");
  EXPECT_EQ(q[2].Request.Caption, "Confirm deletion");
  EXPECT_EQ(box.Unscripted(), 0u);
  // The global list outlives this test, so the two formats it added are removed again here. Gamma
  // is already gone.
  std::lock_guard<std::mutex> lock(GlobalFormatItemsLock());
  EXPECT_EQ(GlobalFormatItems().FindByID(c), nullptr);
  for (int id : {a, b})
    if (TFormatItem* mine = GlobalFormatItems().FindByID(id)) GlobalFormatItems().Remove(mine);
}

// Paths typed in host form are stored in drive form with a trailing backslash, while the field
// keeps the text as typed.
TEST_F(MirrorItemDialogTest, FieldsShowAndTakeHostPathsAndStoreTheDriveForm) {
  dialog->SetMirrorItem(item);
  auto* destination = Find<QLineEdit>("DestinationFolderEdit");
  EXPECT_EQ(destination->text().toStdString(), drives.Host("dest"));
  destination->clear();
  QTest::keyClicks(destination, QString::fromStdString(drives.Host("out")));
  EXPECT_EQ(dialog->WorkItem().DestinationPath(), "X:\\out\\");
  // The same folder typed in drive form is the same item.
  destination->setText(QStringLiteral("x:/out"));
  EXPECT_EQ(dialog->WorkItem().DestinationPath(), "X:\\out\\");

  Tree()->setCurrentItem(Tree()->topLevelItem(0));
  auto* source = Find<QLineEdit>("SourceFolderFileEdit");
  EXPECT_EQ(source->text().toStdString(), drives.Host("src"));
  source->selectAll();
  QTest::keyClicks(source, QString::fromStdString(drives.Host("src/sub")));
  EXPECT_EQ(dialog->WorkItem().Rules().Items(0)->SourceDirectory, "X:\\src\\sub\\");
  EXPECT_EQ(source->text().toStdString(), drives.Host("src/sub")) << "what is typed stays as typed";
  EXPECT_EQ(Tree()->topLevelItem(0)->text(0).toStdString(), drives.Host("src/sub"));

  // An FTP item's destination is the server's path, stored as typed.
  Find<QCheckBox>("ToFTPSiteCheckBox")->click();
  // Once the item is an FTP item, its destination is stored exactly as typed, with no mapping.
  destination->setText(QStringLiteral("/pub/docs/"));
  EXPECT_EQ(dialog->WorkItem().DestinationPath(), "/pub/docs/");
}

// Escape closes at once with no changes but asks when there are changes. Browsing from an empty
// folder field starts at the home folder.
TEST_F(MirrorItemDialogTest, EscapeAsksOnlyWithChangesAndBrowsingStartsAtHome) {
  dialog->SetMirrorItem(item);
  QString start;
  dialog->BrowseFolder = [&](const QString&, const QString& Start) {
    start = Start;
    return QString();
  };
  // The button is enabled by hand to reach the browse action. The empty string returned cancels
  // the browse.
  Find<QPushButton>("btnFindFolder")->setEnabled(true);
  Find<QPushButton>("btnFindFolder")->click(); // the ZIP temporary folder: empty
  EXPECT_EQ(start, QDir::homePath());

  dialog->show();
  QTest::keyClick(dialog, Qt::Key_Escape);
  // With nothing changed, the dialog closes without a question, so it is either hidden or already
  // deleted.
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull() || !dialog->isVisible(); }, 2000));
  EXPECT_TRUE(box.Questions().empty()) << "nothing changed: closed without asking";

  // A fresh dialog, because the first may already have deleted itself.
  dialog = new TMirrorItemDialog(nullptr, list, &configuration, manager);
  dialog->SetMirrorItem(item);
  dialog->show();
  // Appending "2" to the name is enough to count as a change.
  QTest::keyClicks(Find<QLineEdit>("ItemNameEdit"), QStringLiteral("2"));
  box.SetNextAnswer(mrNo);
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_TRUE(dialog->isVisible());
  box.SetNextAnswer(mrYes);
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull() || !dialog->isVisible(); }, 2000));
  ASSERT_EQ(box.Questions().size(), 2u);
  EXPECT_EQ(box.Questions()[1].Request.Text, "Discard the changes?");
  // The confirmed discard leaves the item's name as it was.
  EXPECT_EQ(item.Name, "Docs");
}

// Showing the dialog before SetMirrorItem throws, and so does building one with a null
// configuration.
TEST_F(MirrorItemDialogTest, ShowingBeforeTheItemIsSetIsAnError) {
  EXPECT_THROW(dialog->show(), EAssertionFailed);
  TMirrorItemList other;
  EXPECT_THROW(TMirrorItemDialog(nullptr, other, nullptr, manager), EAssertionFailed);
}

} // namespace
} // namespace tarnwall::app
