/*
 * Tests the configuration dialog against a live configuration, an empty mirror list and a settings
 * store. For each test, XDG_CONFIG_HOME points at a temporary folder and is restored afterwards.
 * Each test drives widgets by object name, answers questions through a scripted message box, and
 * compares the dialog's working copy with the live configuration, which changes only on OK. The
 * network tests write a drive table and add an FTP item to check the device listing and limit
 * editing. The estimate test runs real measurements on the worker while spinning the event loop.
 */
#include "app/ConfigurationDialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "config/Usefull.h"
#include "platform/DriveTable.h"
#include "platform/MessageBox.h"
#include "support/TempDir.h"

namespace tarnwall::app {
namespace {

using namespace platform;
namespace stdfs = std::filesystem;

// The same loop as in the activity tests, with a 10 s default timeout.
bool SpinUntil(const std::function<bool()>& Done, int TimeoutMs = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!Done() && clock.elapsed() < TimeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return Done();
}

// Searches the whole tree for an exact text and returns the first match or null, so tests can also
// assert that a node is absent.
QTreeWidgetItem* FindNode(QTreeWidget* Tree, const QString& Text) {
  const QList<QTreeWidgetItem*> found = Tree->findItems(Text, Qt::MatchExactly | Qt::MatchRecursive);
  return found.isEmpty() ? nullptr : found.first();
}

class ConfigurationDialogTest : public ::testing::Test {
protected:
  // The old value is kept so TearDown can restore it, or unset it when there was none. The store
  // is created after the variable changes and destroyed before the variable is restored.
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) previousXdg_ = old;
    ::setenv("XDG_CONFIG_HOME", xdg_.Path().c_str(), 1);
    store_ = std::make_unique<TUsefull>();
  }
  void TearDown() override {
    store_.reset();
    if (previousXdg_)
      ::setenv("XDG_CONFIG_HOME", previousXdg_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  // EXPECT is used because ASSERT needs a void function. A missing child still fails the test, and
  // its name is reported.
  template <class T> T* Child(QWidget& Dialog, const char* Name) {
    T* child = Dialog.findChild<T*>(QString::fromUtf8(Name));
    EXPECT_NE(child, nullptr) << Name;
    return child;
  }

  test::ScopedHome home_;
  test::TempDir xdg_;
  test::TempDir scratch_;
  std::optional<std::string> previousXdg_;
  TScriptedMessageBox box_;
  TScopedMessageBox useBox_{box_};
  std::unique_ptr<TUsefull> store_;
  TConfiguration live_;
  TMirrorItemList items_;
};

TEST_F(ConfigurationDialogTest, OkWithoutChangesKeepsLowAndNormal) {
  // 64 shows slider position 1 and Low; 32 shows position 2 and Normal. OK without touching the
  // slider must keep the stored value.
  for (int priority : {64, 32}) {
    live_.ThreadPriority = priority;
    TConfigurationDialog dialog(live_, items_, *store_);
    dialog.open();
    auto* trackbar = Child<QSlider>(dialog, "ThreadPriorityTrackBar");
    EXPECT_EQ(trackbar->value(), priority == 64 ? 1 : 2);
    EXPECT_EQ(Child<QLabel>(dialog, "PriorityLabel")->text(), priority == 64 ? "Low" : "Normal");
    Child<QPushButton>(dialog, "OKButton")->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(live_.ThreadPriority, priority);
  }
  TConfigurationDialog dialog(live_, items_, *store_);
  dialog.open();
  Child<QSlider>(dialog, "ThreadPriorityTrackBar")->setValue(1); // the user moves it to Low
  EXPECT_EQ(Child<QLabel>(dialog, "PriorityLabel")->text(), "Low");
  Child<QPushButton>(dialog, "OKButton")->click();
  // Moving the slider to position 1 is what sets 64.
  EXPECT_EQ(live_.ThreadPriority, 64);
  EXPECT_EQ(box_.Unscripted(), 0u);
}

TEST_F(ConfigurationDialogTest, CancelLeavesEverythingUntouched) {
  store_->WriteRunEntry(true);
  live_.ThreadPriority = 64;
  {
    TConfigurationDialog dialog(live_, items_, *store_);
    dialog.open();
    auto* perUser = Child<QCheckBox>(dialog, "cbSepConfig");
    box_.SetNextAnswer(mrNo);
    perUser->click(); // not confirmed: the box shows the old choice again
    EXPECT_TRUE(perUser->isChecked());
    EXPECT_TRUE(dialog.WorkingCopy().SepConfigPerUser);
    box_.SetNextAnswer(mrYes);
    perUser->click(); // to global settings, confirmed
    EXPECT_FALSE(perUser->isChecked());
    EXPECT_FALSE(dialog.WorkingCopy().SepConfigPerUser);
    // From here on every change reaches only the working copy, which the Cancel below must
    // discard.
    Child<QCheckBox>(dialog, "StartWithWindowsCB")->click();
    Child<QSlider>(dialog, "ThreadPriorityTrackBar")->setValue(2);
    Child<QSpinBox>(dialog, "rxEditMaxThreads")->setValue(4);
    Child<QLineEdit>(dialog, "EMailAddressEdit")->setText("me@example.org");
    EXPECT_EQ(dialog.WorkingCopy().MaxConcurrentThreads, 4);
    EXPECT_EQ(dialog.WorkingCopy().EmailAddress, "me@example.org");
    Child<QPushButton>(dialog, "CancelButton")->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
  }
  EXPECT_TRUE(live_.SepConfigPerUser);
  EXPECT_TRUE(live_.StartWithWindows);
  EXPECT_EQ(live_.ThreadPriority, 64);
  // 16 is the default of a fresh configuration, untouched by the spin box.
  EXPECT_EQ(live_.MaxConcurrentThreads, 16);
  EXPECT_TRUE(live_.EmailAddress.empty());
  // The confirmed switch to global settings must not reach the store either.
  EXPECT_FALSE(store_->GlobalConfiguration());
  EXPECT_TRUE(store_->RunEntryExists());
  EXPECT_EQ(box_.Unscripted(), 0u);
}

TEST_F(ConfigurationDialogTest, MissingTemporaryFolderAnsweredNoKeepsTheWindowOpen) {
  TConfigurationDialog dialog(live_, items_, *store_);
  dialog.open();
  // The nested folder does not exist yet, so OK asks whether to create it.
  const std::string missing = scratch_ / "temp/zip";
  Child<QLineEdit>(dialog, "TempDirEdit")->setText(QString::fromStdString(missing));
  box_.SetNextAnswer(mrNo);
  Child<QPushButton>(dialog, "OKButton")->click();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  // Answering No keeps the dialog open on the directories page and neither saves nor creates
  // anything.
  EXPECT_EQ(Child<QTabWidget>(dialog, "PageControl")->currentIndex(), TConfigurationDialog::pgDirectories);
  // The field still shows the folder as this computer names it (stored in
  // drive form, below).
  EXPECT_EQ(Child<QLineEdit>(dialog, "TempDirEdit")->text().toStdString(), missing);
  EXPECT_TRUE(live_.ZipTempDir.empty());
  EXPECT_FALSE(stdfs::exists(missing));

  box_.SetNextAnswer(mrYes);
  Child<QPushButton>(dialog, "OKButton")->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(stdfs::is_directory(missing));
  // Stored in drive form with a trailing backslash.
  EXPECT_EQ(live_.ZipTempDir, ToWindowsPath(missing) + "\\");
  EXPECT_EQ(box_.Unscripted(), 0u);
}

TEST_F(ConfigurationDialogTest, NetworkPageListsDevicesAndEditsTheirLimits) {
  // The table lists a fixed drive and a share mapped to the scratch folder, which the user-defined
  // entry also names.
  std::ofstream(DriveTableFile()) << "drive C: fixed /\nshare \\\\nas\\backup " << scratch_.Path() << "\n";
  TMirrorItem& ftp = *items_.Add();
  ftp.Name = "Site";
  ftp.IsFTPItem = true;
  ftp.FTPOptions().ServerAddr = "ftp.example.org";
  TSpeedLimitInfo& user = *live_.SpeedLimit().Add();
  user.Name = ToWindowsPath(scratch_.Path());
  user.UsedDefined = true;

  TConfigurationDialog dialog(live_, items_, *store_);
  dialog.open();
  auto* speedCheck = Child<QCheckBox>(dialog, "cbSpeedChecking");
  auto* group = Child<QGroupBox>(dialog, "SpeedCheckGroup");
  // The speed-check group stays disabled until speed checking is switched on.
  EXPECT_FALSE(group->isEnabled());
  speedCheck->click();
  EXPECT_TRUE(group->isEnabled());
  dialog.ShowPage(TConfigurationDialog::pgNetwork);
  auto* tree = Child<QTreeWidget>(dialog, "tvDevices");
  EXPECT_EQ(Child<QPushButton>(dialog, "btnRefreshList")->text(), "&Refresh &Global");
  EXPECT_FALSE(Child<QPushButton>(dialog, "btnClearAll")->isVisible());
  // The listing holds the drive, the share in upper case, the FTP server as a URL, and the group
  // for user-defined names.
  for (const char* text : {"C:\\", "\\\\NAS\\BACKUP\\", "ftp://ftp.example.org", "User defined / FTP"})
    EXPECT_NE(FindNode(tree, QString::fromUtf8(text)), nullptr) << text;
  QTreeWidgetItem* userNode = FindNode(tree, QString::fromStdString(user.Name));
  ASSERT_NE(userNode, nullptr);
  // Only user-defined nodes can be renamed in place.
  EXPECT_TRUE(userNode->flags() & Qt::ItemIsEditable);
  EXPECT_FALSE(FindNode(tree, "C:\\")->flags() & Qt::ItemIsEditable);

  // A group selects no entry; a device its own.
  auto* limits = Child<QGroupBox>(dialog, "LimitGroup");
  tree->setCurrentItem(FindNode(tree, "Drives"));
  EXPECT_FALSE(limits->isEnabled());
  tree->setCurrentItem(FindNode(tree, "\\\\NAS\\BACKUP\\"));
  EXPECT_TRUE(limits->isEnabled());
  auto* threshold = Child<QWidget>(dialog, "sedtThreshold");
  // The threshold is enabled only once the entry's limit applies.
  EXPECT_FALSE(threshold->isEnabled());
  Child<QCheckBox>(dialog, "cbAllowTransfer")->click();
  EXPECT_TRUE(threshold->isEnabled());
  Child<QSpinBox>(dialog, "sedtTestTimeMax")->setValue(9);
  const TSpeedLimitInfo* share = dialog.WorkingCopy().SpeedLimit().FindByName("\\\\NAS\\BACKUP\\");
  ASSERT_NE(share, nullptr);
  EXPECT_TRUE(share->ObeyLimit);
  EXPECT_EQ(share->TestPeriod, 9);
  EXPECT_EQ(live_.SpeedLimit().FindByName("\\\\NAS\\BACKUP\\"), nullptr); // only the copy so far

  // Renaming a user-defined node to a name in use keeps its text.
  box_.SetNextAnswer(mrOk);
  // The rename check runs as soon as the text is set: the duplicate is refused and the old name
  // comes back.
  userNode->setText(0, "C:\\");
  EXPECT_EQ(userNode->text(0).toStdString(), user.Name);
  EXPECT_EQ(box_.Questions().back().Request.Caption, "Name already in use");

  // A new name starts as "<New name>" in edit; emptied and confirmed, it goes.
  Child<QPushButton>(dialog, "btnAddUserDefinedName")->click();
  QTreeWidgetItem* added = tree->currentItem();
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->text(0), "<New name>");
  EXPECT_EQ(added->parent(), FindNode(tree, "User defined / FTP"));
  EXPECT_TRUE(added->flags() & Qt::ItemIsEditable);
  // The editor that the button opened is closed before the text is set directly.
  tree->closePersistentEditor(added, 0);
  box_.SetNextAnswer(mrYes);
  added->setText(0, "");
  // The removal is awaited because it may happen only once the event loop runs.
  EXPECT_TRUE(SpinUntil([&] { return FindNode(tree, "") == nullptr; }));
  EXPECT_EQ(FindNode(tree, "<New name>"), nullptr);
  EXPECT_EQ(box_.Questions().back().Request.Caption, "Confirm removal");

  Child<QPushButton>(dialog, "OKButton")->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // OK copies the working copy's speed settings into the live configuration.
  EXPECT_TRUE(live_.PerformSpeedCheck);
  ASSERT_NE(live_.SpeedLimit().FindByName("\\\\NAS\\BACKUP\\"), nullptr);
  EXPECT_TRUE(live_.SpeedLimit().FindByName("\\\\NAS\\BACKUP\\")->ObeyLimit);
  EXPECT_EQ(box_.Unscripted(), 0u);
}

TEST_F(ConfigurationDialogTest, EstimateRunsOnAWorkerAndCanBeStopped) {
  TSpeedLimitInfo& user = *live_.SpeedLimit().Add();
  user.Name = ToWindowsPath(scratch_.Path());
  user.UsedDefined = true;
  // 7 is the value that a stopped estimate must leave alone.
  user.Threshold = 7;
  live_.PerformSpeedCheck = true;
  auto dialog = std::make_unique<TConfigurationDialog>(live_, items_, *store_);
  dialog->open();
  dialog->ShowPage(TConfigurationDialog::pgNetwork);
  auto* tree = Child<QTreeWidget>(*dialog, "tvDevices");
  auto* testRate = Child<QPushButton>(*dialog, "btnTestRate");

  tree->setCurrentItem(FindNode(tree, "Drives"));
  box_.SetNextAnswer(mrOk);
  // With a group selected, the button only asks for a selection.
  testRate->click();
  ASSERT_EQ(box_.Questions().size(), 1u);
  EXPECT_EQ(box_.Questions().back().Request.Text, "Please select an item to get speed of first");
  EXPECT_EQ(box_.Questions().back().Request.Caption, "Not selected");

  tree->setCurrentItem(FindNode(tree, QString::fromStdString(user.Name)));
  Child<QCheckBox>(*dialog, "cbAllowTransfer")->click();
  // A 60 s test runs long enough to be cancelled while it is still going.
  Child<QSpinBox>(*dialog, "sedtTestTimeMax")->setValue(60);
  testRate->click();
  QProgressDialog* progress = dialog->findChild<QProgressDialog*>("EstimateProgress");
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(SpinUntil([&] { return progress->value() > 0; })); // the window keeps running meanwhile
  progress->cancel();
  EXPECT_TRUE(SpinUntil([&] { return dialog->findChild<QProgressDialog*>("EstimateProgress") == nullptr; }));
  const TSpeedLimitInfo* entry = dialog->WorkingCopy().SpeedLimit().FindByName(user.Name);
  EXPECT_EQ(entry->Threshold, 7); // a stopped estimate changes nothing

  // A short one stores its rate.
  Child<QSpinBox>(*dialog, "sedtTestTimeMax")->setValue(0);
  testRate->click();
  EXPECT_TRUE(SpinUntil([&] { return dialog->findChild<QProgressDialog*>("EstimateProgress") == nullptr; }));
  EXPECT_NE(entry->Threshold, 7);
  EXPECT_GT(entry->Threshold, 0);

  // Closing the window while one runs stops it and joins its worker.
  Child<QSpinBox>(*dialog, "sedtTestTimeMax")->setValue(60);
  testRate->click();
  EXPECT_TRUE(SpinUntil([&] { return dialog->findChild<QProgressDialog*>("EstimateProgress") != nullptr; }));
  // Destroying the dialog during an estimate must cancel it and join its worker, leaving no
  // QZSpeedTest entry in the measured folder.
  dialog.reset();
  EXPECT_FALSE(stdfs::exists(scratch_ / "QZSpeedTest"));
  EXPECT_EQ(box_.Unscripted(), 0u);
}

} // namespace
} // namespace tarnwall::app
