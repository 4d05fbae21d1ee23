/*
 * Tests the main window as a user meets it. Each test gets a started, shown TMirrorMainForm over a
 * fresh TCommon; its message boxes take scripted answers, and a timer closes any plain QMessageBox
 * that opens. Helpers add items under the test's home folder, refill the list, press keys on the
 * current view, and read the log or the settings store. The tests cover how the commands follow
 * the selection, the toolbar and the tray menus, and editors refusing exit. They also cover
 * close-to-tray, volume prompts, moving the configuration, notices of ended runs and opening
 * folders.
 */
#include "app/MainForm.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QTreeWidget>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "app/ActivityForm.h"
#include "app/ConfigurationDialog.h"
#include "app/Icons.h"
#include "app/InsertVolumeForm.h"
#include "app/MirrorItemDialog.h"
#include "platform/Clock.h"
#include "platform/DriveTable.h"
#include "platform/MessageBox.h"
#include "platform/Registry.h"
#include "support/TempDir.h"
#include "system/AppLogger.h"
#include "views/HostPaths.h"

namespace tarnwall::app {
namespace {

// Window stand-ins that are not built yet say so in a modal box of their
// own: it is closed as soon as it shows, so the tests go on.
class TModalCloser {
public:
  // Every 20 ms the active modal widget is checked. Only a QMessageBox is closed, so modal dialogs
  // a test drives itself, such as the configuration dialog, stay open.
  TModalCloser() {
    QObject::connect(&timer_, &QTimer::timeout, [] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->close();
    });
    timer_.start(20);
  }

private:
  QTimer timer_;
};

class MainFormTest : public ::testing::Test {
protected:
  // script_ is declared before box_, so it exists when box_ takes it. After box_ is built, every
  // message box the form shows takes the next scripted answer.
  MainFormTest() : box_(script_) {
    form_ = std::make_unique<TMirrorMainForm>(*common_);
    form_->Start({});
    form_->show();
  }
  // The form is freed before the TCommon it was built on. After this body the other members go in
  // reverse declaration order, closer_ first and home_ last.
  ~MainFormTest() override {
    form_.reset();
    common_.reset();
  }

  TMirrorItem& AddItem(const std::string& Name) {
    TMirrorItem& item = *Shell().ItemList.Add();
    item.Name = Name;
    // Inside the test's folder and not due: nothing runs unless forced.
    std::string folder = "C:" + home_.Path() + "/";
    std::replace(folder.begin(), folder.end(), '/', '\\');
    item.SetDestinationPath(folder + "backup\\" + Name + "\\");
    TRuleCollection rules;
    rules.Add()->SourceDirectory = folder + "src\\";
    item.SetRules(rules);
    // TDateTime counts in days, so +365 puts the next run a year ahead.
    item.NextExecution = platform::Now() + 365;
    return item;
  }
  void Fill() { form_->FillListView(Shell().ItemList); }
  TShell& Shell() { return form_->Shell(); }
  bool Enabled(const char* Name) { return form_->Action(QString::fromLatin1(Name))->isEnabled(); }
  // Keys go to whichever view the current list style shows.
  void Key(int Key) { QTest::keyClick(form_->CurrentView(), static_cast<Qt::Key>(Key)); }
  std::string Log() {
    std::ostringstream out;
    common_->Logger.DumpToStream(out);
    return out.str();
  }
  // The columns count as stored when the settings store holds a ListViewCollection value.
  bool StoredColumns() {
    TUsefull& store = common_->Helper;
    return store.ValueExists("ListViewCollection");
  }

  test::ScopedHome home_;
  test::TempDir dir_;
  platform::TScriptedMessageBox script_;
  platform::TScopedMessageBox box_;
  std::unique_ptr<TCommon> common_ = std::make_unique<TCommon>();
  std::unique_ptr<TMirrorMainForm> form_;
  TModalCloser closer_;
};

// Alpha is added second but sorts first, and the first row is selected.
TEST_F(MainFormTest, CommandsFollowTheSelection) {
  TMirrorItem& a = AddItem("Beta");
  TMirrorItem& b = AddItem("Alpha");
  Fill();
  // Sorted by caption, first row selected.
  EXPECT_EQ(form_->Model()->item(0, 0)->text(), "Alpha");
  EXPECT_EQ(form_->SelectedItems(), std::vector<TMirrorItem*>{&b});
  EXPECT_EQ(form_->Model()->item(0, lcOptions)->text(), "Specific days, Direct copy");

  // With nothing selected, every item command is disabled. One selected item enables editing,
  // deleting and duplicating; two disable duplicating.
  form_->SelectItems({});
  for (const char* name : {"EditSelectedItem", "MenuEditDeleteItem", "RunItemNow", "PreviewPopup", "mnuDuplicate"})
    EXPECT_FALSE(Enabled(name)) << name;
  form_->SelectItems({&a});
  EXPECT_TRUE(Enabled("EditItemButton") && Enabled("DeleteItemPopup") && Enabled("mnuDuplicate"));
  EXPECT_TRUE(Enabled("MenuEditViewContents"));
  EXPECT_FALSE(Enabled("StopItemNow")) << "nothing runs";
  form_->SelectItems({&a, &b});
  EXPECT_EQ(form_->SelectedItems(), (std::vector<TMirrorItem*>{&b, &a})) << "in the list's order";
  EXPECT_FALSE(Enabled("mnuDuplicate"));
  EXPECT_TRUE(form_->Action("PriorityNormal")->isChecked());

  // Run and preview force the selected items.
  form_->Action("PreviewItemNow")->trigger();
  EXPECT_TRUE(a.Options().Forced && a.Options().PreviewOnly && b.Options().PreviewOnly);
  form_->SelectItems({&a});
  form_->Action("RunPopup")->trigger();
  EXPECT_FALSE(a.Options().PreviewOnly);
  EXPECT_TRUE(b.Options().PreviewOnly);
  // Clears the forced flags the two triggers set.
  a.Options().Forced = b.Options().Forced = false;

  // The hidden test menu and the tray's menu.
  EXPECT_FALSE(form_->findChild<QMenu*>("Test1")->menuAction()->isVisible());
  // Only visible entries that are not separators are listed, so hidden tray actions stay out of
  // the expected list.
  QStringList tray;
  for (QAction* action : form_->TrayMenu()->actions())
    if (action->isVisible() && !action->isSeparator()) tray << action->text();
  EXPECT_EQ(tray, (QStringList{"Tarnwall: idle", "&Show", "&Run all now", "&Pause scheduled runs", "Open &activity log",
                               "E&xit"}));
}

// Every one of the 12 toolbar buttons has an icon, a word of at most 12 characters under it, and a
// tooltip equal to its text.
TEST_F(MainFormTest, ToolbarButtonsSayWhatTheyDoAndTheStatusBarSumsTheItemsUp) {
  auto* bar = form_->findChild<QToolBar*>(QStringLiteral("Toolbar"));
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
  int buttons = 0;
  for (QAction* action : bar->actions()) {
    if (action->isSeparator()) continue;
    ++buttons;
    SCOPED_TRACE(action->objectName().toStdString());
    EXPECT_FALSE(action->icon().isNull());
    EXPECT_FALSE(action->iconText().isEmpty());
    EXPECT_LE(action->iconText().size(), 12) << "a word under the picture";
    EXPECT_EQ(action->toolTip(), action->text());
  }
  EXPECT_EQ(buttons, 12);
  EXPECT_EQ(form_->Action(QStringLiteral("ConfigurationButton"))->iconText(), QStringLiteral("Settings"));

  // The status bar summary with no items, then with one item never run.
  EXPECT_EQ(form_->SummaryPanel()->text(), QStringLiteral("No backups yet"));
  AddItem("A");
  Fill();
  EXPECT_EQ(form_->SummaryPanel()->text(), QStringLiteral("1 backup: 1 never run"));
}

TEST_F(MainFormTest, TheTrayRunsEverythingPausesTheScheduleAndSaysSoInItsFirstLine) {
  TMirrorItem& a = AddItem("A");
  TMirrorItem& b = AddItem("B");
  Fill();
  QAction* state = form_->Action(QStringLiteral("SystemTrayState"));
  QAction* resume = form_->Action(QStringLiteral("SystemTrayResume"));
  // The tray's first line is a disabled action that only shows state.
  EXPECT_FALSE(state->isEnabled()) << "a line to read";
  form_->Action(QStringLiteral("SystemTrayRunAll"))->trigger();
  EXPECT_TRUE(a.Options().Forced && b.Options().Forced);
  EXPECT_FALSE(a.Options().PreviewOnly);
  a.Options().Forced = b.Options().Forced = false;

  auto* pause = form_->TrayMenu()->findChild<QMenu*>(QStringLiteral("SystemTrayPause"));
  ASSERT_NE(pause, nullptr);
  QStringList choices;
  for (QAction* action : pause->actions()) choices << action->text();
  EXPECT_EQ(choices, (QStringList{"For 1 hour", "For 4 hours", "Until resumed"}));
  const TDateTime before = platform::Now();
  // The first choice pauses until about now plus 1/24 day, checked to within five seconds (5/86400
  // day).
  pause->actions()[0]->trigger();
  const TDateTime until = Shell().CopyManager->ScheduledRunsPausedUntil;
  EXPECT_NEAR(until, before + 1.0 / 24, 5.0 / 86400);
  EXPECT_TRUE(state->text().startsWith(QStringLiteral("Tarnwall: idle; scheduled runs paused until ")))
      << state->text().toStdString();
  EXPECT_EQ(form_->TrayIcon()->toolTip(), state->text());
  EXPECT_TRUE(resume->isVisible());
  // "Until resumed" drops the time from the state line.
  pause->actions()[2]->trigger();
  EXPECT_EQ(state->text(), QStringLiteral("Tarnwall: idle; scheduled runs paused"));

  resume->trigger();
  // Resuming moves the pause end to now or earlier.
  EXPECT_LE(Shell().CopyManager->ScheduledRunsPausedUntil, platform::Now());
  EXPECT_FALSE(resume->isVisible());
  EXPECT_EQ(state->text(), QStringLiteral("Tarnwall: idle"));

  form_->Action(QStringLiteral("SystemTrayActivity"))->trigger();
  ASSERT_NE(form_->ActivityWindow(), nullptr);
  EXPECT_TRUE(form_->ActivityWindow()->isVisible());
  form_->ActivityWindow()->close();
}

// Return opens an editor for the selected item and links it through item.EditDialog. Insert opens
// a second editor, for a new item.
TEST_F(MainFormTest, KeysOpenEditorsAndDeleteAndDuplicateAddsARow) {
  TMirrorItem& item = AddItem("Docs");
  Fill();
  form_->SetViewStyle(vsReport);
  Key(Qt::Key_Return);
  ASSERT_EQ(form_->Editors().size(), 1u);
  EXPECT_EQ(item.EditDialog, form_->Editors()[0]);
  Key(Qt::Key_Return); // the open editor comes forward, no second one
  EXPECT_EQ(form_->Editors().size(), 1u);
  Key(Qt::Key_Insert);
  EXPECT_EQ(form_->Editors().size(), 2u);

  // Closing and restoring settings are refused while editors are open.
  script_.SetNextAnswer(platform::mrOk);
  form_->ExitProgram();
  EXPECT_EQ(script_.Questions().back().Request.Caption, "Items are being edited");
  script_.SetNextAnswer(platform::mrOk);
  form_->RestoreSettings();
  EXPECT_EQ(script_.Questions().size(), 2u);
  EXPECT_EQ(script_.Questions().back().Request.Caption, "Items are being edited");
  // Deleting an editor by hand clears the item's EditDialog link.
  for (TMirrorItemDialog* editor : form_->Editors()) delete editor;
  EXPECT_EQ(item.EditDialog, nullptr) << "a closed editor leaves the item";

  // With no editors open, duplicating adds "Copy of Docs", which sorts before "Docs".
  form_->DuplicateItem();
  ASSERT_EQ(Shell().ItemList.Count(), 2);
  EXPECT_EQ(form_->Model()->rowCount(), 2);
  EXPECT_EQ(form_->Model()->item(0, 0)->text(), "Copy of Docs");

  form_->SelectItems({&item});
  script_.SetNextAnswer(platform::mrYes);
  // Delete asks first; the scripted Yes removes Docs and leaves only the copy.
  Key(Qt::Key_Delete);
  EXPECT_EQ(Shell().ItemList.Count(), 1);
  ASSERT_EQ(form_->Model()->rowCount(), 1);
  EXPECT_EQ(form_->Model()->item(0, 0)->text(), "Copy of Docs");
  EXPECT_EQ(script_.Unscripted(), 0u);
}

// Exit(false) asks nothing and closes both editors without keeping their work. It hides the form,
// stops the copy manager's timer, and stores only the item as it was.
TEST_F(MainFormTest, ASignalClosesOpenEditorsWithoutSavingAndShutsDownInOrder) {
  TMirrorItem& item = AddItem("Docs");
  Fill();
  form_->SetViewStyle(vsReport);
  Key(Qt::Key_Return);
  Key(Qt::Key_Insert); // and a new item's editor
  ASSERT_EQ(form_->Editors().size(), 2u);
  form_->Editors()[0]->WorkItem().Name = "Edited, never saved";

  // SIGTERM (logout, a service stop) closes the program as Exit(false) does.
  form_->Exit(false);
  EXPECT_TRUE(script_.Questions().empty()) << script_.Questions().front().Request.Text;
  EXPECT_TRUE(form_->Editors().empty());
  EXPECT_EQ(item.EditDialog, nullptr);
  EXPECT_FALSE(form_->isVisible());
  EXPECT_FALSE(Shell().CopyManager->TimerEnabled()) << "the shell shut down";
  TMirrorItemList stored;
  stored.ReadFromStore(common_->Helper, false);
  ASSERT_EQ(stored.Count(), 1) << "saved in order, without the editors' work";
  EXPECT_EQ(stored.GetCollectionItem(0)->Name, "Docs");
}

// Editing the row's text renames the item and saves the list without asking. A rename to "beta",
// while "Beta" exists, is refused with one Validation error box and the row shows ALPHA again.
TEST_F(MainFormTest, RenameInPlaceKeepsOrRestoresTheCaption) {
  TMirrorItem& alpha = AddItem("Alpha");
  AddItem("Beta");
  Fill();
  // ListItem is cast back to the QStandardItem of the item's row.
  QStandardItem* row = static_cast<QStandardItem*>(alpha.ListItem);
  row->setText("ALPHA");
  EXPECT_EQ(alpha.Name, "ALPHA");
  EXPECT_TRUE(script_.Questions().empty());
  TMirrorItemList stored;
  stored.ReadFromStore(common_->Helper, false);
  EXPECT_EQ(stored.FindByName("ALPHA") != nullptr, true) << "the list was saved";

  script_.SetNextAnswer(platform::mrOk);
  row->setText("beta");
  EXPECT_EQ(alpha.Name, "ALPHA");
  EXPECT_EQ(row->text(), "ALPHA");
  EXPECT_EQ(script_.Questions().back().Request.Caption, "Validation error");
}

// Leaving Details writes the column widths: the 333 given to the source column is read back over
// the defaults.
TEST_F(MainFormTest, LeavingDetailsSavesTheColumnsOtherStyleChangesDoNot) {
  form_->SetViewStyle(vsReport);
  EXPECT_FALSE(StoredColumns());
  form_->DetailsView()->header()->resizeSection(lcSource, 333);
  form_->SetViewStyle(vsIcon);
  ASSERT_TRUE(StoredColumns());
  TListColumns columns("TListColumn");
  DefaultListColumns(columns);
  ReadListColumns(common_->Helper, false, columns);
  EXPECT_EQ(columns.Items(lcSource)->Width, 333);

  {
    platform::TRegistry registry(common_->Helper.RootKey());
    registry.OpenKey(common_->Helper.SoftwareKey(), false);
    registry.DeleteValue("ListViewCollection");
  }
  form_->SetViewStyle(vsList);
  form_->SetViewStyle(vsSmallIcon);
  EXPECT_FALSE(StoredColumns());
  EXPECT_EQ(form_->ViewStyle(), vsSmallIcon);
  EXPECT_TRUE(form_->Action("ShowSmallIcon")->isChecked());

  // The style is what the configuration keeps.
  TConfiguration config;
  form_->SaveWindowState(config);
  EXPECT_EQ(config.ListViewStyle, vsSmallIcon);
}

// The close button never leaves the user without a way back: to the tray
// where one exists (said once), else minimised on the taskbar. The way back
// (a tray click, the tray's Show, a second start) always brings the window
// up; a hide still pending from the close never undoes it. Run many times:
// the old deferred hide made this fail at random.
TEST_F(MainFormTest, CloseKeepsAWayBackAndEveryWayBackShowsTheWindow) {
  Shell().Configuration.MinimizeOnClose = true;
  for (const bool tray : {true, false}) {
    form_->SetTrayAvailability([tray] { return tray; });
    // Each pass runs 25 close cycles. cycle % 3 picks both the wait of 0, 1 or 2 ms and the way
    // back: a tray click, the tray's Show, or a second start through Shell().Wake.
    for (int cycle = 0; cycle < 25; ++cycle) {
      const std::string what = (tray ? "tray, cycle " : "no tray, cycle ") + std::to_string(cycle);
      form_->close();
      QTest::qWait(cycle % 3); // the window manager's pace varies
      // Closed or minimised, the item timer keeps running and the configuration records the window
      // as minimised.
      EXPECT_TRUE(Shell().Configuration.IsMinimized) << what;
      EXPECT_TRUE(Shell().CopyManager->TimerEnabled()) << what << ": still running";
      if (tray) {
        EXPECT_FALSE(form_->isVisible()) << what;
      } else {
        EXPECT_TRUE(form_->isVisible()) << what << ": on the taskbar, never gone";
        EXPECT_TRUE(form_->isMinimized()) << what;
      }
      switch (cycle % 3) {
      case 0:
        Q_EMIT form_->TrayIcon()->activated(QSystemTrayIcon::Trigger);
        break;
      case 1:
        form_->Action(QStringLiteral("SystemTrayShow"))->trigger();
        break;
      default:
        Shell().Wake({}); // a second start
        break;
      }
      QTest::qWait(5); // anything still pending runs now
      EXPECT_TRUE(form_->isVisible()) << what;
      EXPECT_FALSE(form_->isMinimized()) << what;
      EXPECT_FALSE(Shell().Configuration.IsMinimized) << what;
    }
  }
  // Across both passes, 50 closes in all, the tray message is shown once.
  EXPECT_EQ(form_->TrayMessagesShown(), 1) << "the tray says once where the window went";

  // Exit1 really ends the program: the window hides and the shell stops.
  form_->Action("Exit1")->trigger();
  EXPECT_FALSE(form_->isVisible());
  EXPECT_FALSE(Shell().CopyManager->TimerEnabled()) << "the shell shut down";
}

// SetTrayIcon(6) writes the load error only when ICON_6 is missing; the tooltip is idle either
// way.
TEST_F(MainFormTest, TrayIconIsSetOrTheMissingOneLogged) {
  form_->SetTrayIcon(6);
  const bool logged = Log().find("Unable to load icon: 6") != std::string::npos;
  EXPECT_EQ(logged, !HasAppIcon("ICON_6"));
  EXPECT_EQ(form_->TrayIcon()->toolTip(), "Tarnwall: idle");
}

// The stored configuration says minimised and not on the taskbar. The next form must restore the
// first form's position and size, which are kept when that form is freed.
TEST_F(MainFormTest, PlaceIsKeptAndAMinimisedStartHidesOnlyIntoATray) {
  form_->setGeometry(50, 60, 700, 400);
  QTest::qWait(50);
  const QPoint place = form_->pos();
  const QSize size = form_->size();
  TConfiguration config;
  config.IsMinimized = true;
  config.FormOnTaskBar = false;
  WriteConfiguration(common_->Helper, &config);
  form_.reset();

  form_ = std::make_unique<TMirrorMainForm>(*common_);
  form_->SetTrayAvailability([] { return true; });
  // With a tray, Start returns false and the window does not show.
  EXPECT_FALSE(form_->Start({})) << "minimised off the taskbar: the tray only";
  EXPECT_EQ(form_->pos(), place);
  EXPECT_EQ(form_->size(), size);
  form_.reset();

  // No tray to come back from: on the taskbar, minimised.
  form_ = std::make_unique<TMirrorMainForm>(*common_);
  form_->SetTrayAvailability([] { return false; });
  ASSERT_TRUE(form_->Start({}));
  form_->show();
  EXPECT_TRUE(form_->isVisible());
  EXPECT_TRUE(form_->isMinimized());
  QTest::qWait(5);
  EXPECT_TRUE(form_->isVisible()) << "and it stays there";
  EXPECT_EQ(script_.Unscripted(), 0u);
}

// A second ShowVolumePrompt call reuses the open prompt instead of adding a child.
TEST_F(MainFormTest, OneVolumePromptForAllWaitingRunsAndANewOneAfterItClosed) {
  TVolumeChangeCollection pending;
  pending.Add(1, "Docs", "E:\\", "BACKUP1", "<no volume loaded>");
  form_->ShowVolumePrompt(pending);
  form_->ShowVolumePrompt(pending);
  const QList<TfrmInsertVolume*> prompts = form_->findChildren<TfrmInsertVolume*>();
  ASSERT_EQ(prompts.size(), 1);
  QPointer<TfrmInsertVolume> first = prompts[0];
  first->close();
  QTest::qWait(50);
  // The prompt is freed once the event loop has run after its close, so the QPointer reads null.
  EXPECT_TRUE(first.isNull()) << "a closed prompt is freed";
  form_->ShowVolumePrompt(pending);
  EXPECT_EQ(form_->findChildren<TfrmInsertVolume*>().size(), 1);
}

// The configuration window works on the program's own settings store: moving
// the settings between per-user and global storage reaches the store the
// program writes the configuration into.
TEST_F(MainFormTest, TheConfigurationWindowMovesTheProgramsOwnSettings) {
  ASSERT_FALSE(common_->Helper.GlobalConfiguration());
  Shell().Configuration.SepConfigPerUser = true;
  // The zero-delay timer fires inside the modal dialog's own event loop once Options1 opens it. A
  // failed ASSERT there only leaves the lambda.
  QTimer::singleShot(0, [this] {
    auto* dialog = qobject_cast<TConfigurationDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    // Answers the confirmation that unticking cbSepConfig brings up.
    script_.SetNextAnswer(platform::mrYes); // to global settings, confirmed
    dialog->findChild<QCheckBox*>(QStringLiteral("cbSepConfig"))->click();
    dialog->findChild<QPushButton*>(QStringLiteral("OKButton"))->click();
  });
  form_->Action(QStringLiteral("Options1"))->trigger();
  EXPECT_FALSE(Shell().Configuration.SepConfigPerUser);
  EXPECT_TRUE(common_->Helper.GlobalConfiguration());
}

// With showing off, an exception is only logged. With showing on, it is also shown in one box
// holding its text. The log text is matched exactly as the program writes it.
TEST_F(MainFormTest, UnhandledExceptionsAreLoggedAndShownAsConfigured) {
  Shell().Configuration.ShowUnhandledException = false;
  form_->HandleUnhandled(std::runtime_error("first"));
  EXPECT_TRUE(script_.Questions().empty());
  Shell().Configuration.ShowUnhandledException = true;
  script_.SetNextAnswer(platform::mrOk);
  form_->HandleUnhandled(EItemException("second"));
  ASSERT_EQ(script_.Questions().size(), 1u);
  EXPECT_EQ(script_.Questions()[0].Request.Text, "second");
  const std::string log = Log();
  EXPECT_NE(log.find("Unhandeled Execption: first"), std::string::npos) << log;
  EXPECT_NE(log.find("Unhandeled Execption: second"), std::string::npos) << log;
}

// Each of three openings clears both unread flags. Closing keeps the window for the next opening.
TEST_F(MainFormTest, EveryOpeningOfTheActivityWindowMarksTheWarningsRead) {
  for (int opening = 0; opening < 3; ++opening) {
    Shell().Configuration.UnreadWarningExists = true;
    Shell().Configuration.UnreadErrorExists = true;
    form_->ShowActivity();
    EXPECT_FALSE(Shell().Configuration.UnreadWarningExists) << "opening " << opening;
    EXPECT_FALSE(Shell().Configuration.UnreadErrorExists) << "opening " << opening;
    form_->ActivityWindow()->close(); // hidden, kept for the next opening
  }
}

// A first start shows the report style and a hint over the empty list; the hint hides once an item
// is filled in.
TEST_F(MainFormTest, AnEmptyListSaysHowToBeginAndANewItemIsSelectedAfterOk) {
  EXPECT_EQ(form_->ViewStyle(), vsReport) << "the columns show from the first start";
  QLabel* hint = form_->EmptyListHint();
  EXPECT_TRUE(hint->isVisible());
  EXPECT_EQ(hint->text(), QStringLiteral("No backups yet: Insert adds one"));

  AddItem("Beta");
  Fill();
  EXPECT_FALSE(hint->isVisible());
  dir_.WriteFile("new-src/a.txt", "a");
  form_->NewItem();
  ASSERT_EQ(form_->Editors().size(), 1u);
  TMirrorItemDialog* editor = form_->Editors()[0];
  // Every day, first at noon; the Saturday box is ticked like the others.
  EXPECT_TRUE(editor->findChild<QCheckBox*>(QStringLiteral("Saturday"))->isChecked());
  EXPECT_TRUE(editor->findChild<QCheckBox*>(QStringLiteral("Sunday"))->isChecked());
  editor->findChild<QLineEdit*>(QStringLiteral("DestinationFolderEdit"))
      ->setText(QString::fromStdString(dir_.Path() + "/new-dst"));
  // No name: refused before the destination is looked at, let alone made.
  editor->findChild<QPushButton*>(QStringLiteral("OKButton"))->click();
  ASSERT_EQ(script_.Questions().size(), 1u);
  EXPECT_EQ(script_.Questions()[0].Request.Text, "Item must have a name, please specify one");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/new-dst"));
  editor->findChild<QLineEdit*>(QStringLiteral("ItemNameEdit"))->setText(QStringLiteral("Alpha"));
  // setText does not emit textEdited, so it is emitted by hand for the editor to take the name.
  Q_EMIT editor->findChild<QLineEdit*>(QStringLiteral("ItemNameEdit"))->textEdited(QStringLiteral("Alpha"));
  editor->findChild<QLineEdit*>(QStringLiteral("DestinationFolderEdit"))
      ->setText(QString::fromStdString(dir_.Path() + "/new-dst"));
  // A rule is added straight to the editor's work item, with its source in stored form and one
  // rule item.
  TRule* rule = editor->WorkItem().Rules().Add();
  rule->SourceDirectory = StoredFormOf(dir_.Path() + "/new-src", true);
  rule->RuleItems().Add();
  script_.SetNextAnswer(platform::mrYes); // create the destination folder
  editor->findChild<QPushButton*>(QStringLiteral("OKButton"))->click();
  ASSERT_EQ(Shell().ItemList.Count(), 2) << script_.Questions().back().Request.Text;
  TMirrorItem* added = Shell().ItemList.FindByName("Alpha");
  ASSERT_NE(added, nullptr);
  // The new item is selected and sorts first. It runs every day, first at NewItemHour, in the
  // future.
  EXPECT_EQ(form_->SelectedItems(), std::vector<TMirrorItem*>{added});
  EXPECT_EQ(added->Options().OnDays, EveryDay);
  EXPECT_GT(added->NextExecution, platform::Now()) << "not at once";
  EXPECT_EQ(DecodeTime(added->NextExecution).Hour, NewItemHour);
  EXPECT_EQ(form_->Model()->item(0, lcOptions)->text(), QStringLiteral("Every day, Direct copy"));
  EXPECT_TRUE(Enabled("RunItemNow"));
  // The item keeps the destination in stored form, while the column shows the host path.
  EXPECT_EQ(added->DestinationPath(), StoredFormOf(dir_.Path() + "/new-dst", true));
  EXPECT_EQ(form_->Model()->item(0, lcDestination)->text().toStdString(), dir_.Path() + "/new-dst");
  // A new item keeps a history; the stored one keeps what it had.
  EXPECT_EQ(added->KeepNOlderBackups, TMirrorItem::NewItemKeptBackups);
  EXPECT_EQ(Shell().ItemList.FindByName("Beta")->KeepNOlderBackups, 1);
}

TEST_F(MainFormTest, AnEndedRunIsToldWithTheTrayOrElsewhereAndTheTooltipFollows) {
  TMirrorItem& item = AddItem("Docs");
  // The run's child entry becomes the notice text, and the item's state gives the title "Backup
  // Docs failed".
  TLogItem* run = common_->Logger.InsertTypedEntry(nullptr, "Docs, completed", TLogMessageType::lmtError);
  common_->Logger.AppendTypedEntry(run, "Disk full on /backup", TLogMessageType::lmtError);
  item.LastExecutionState = stError;

  form_->SetTrayAvailability([] { return true; });
  form_->RunCompleted(item);
  EXPECT_EQ(form_->LastNoticeRoute(), TMirrorMainForm::TNoticeRoute::Tray);
  EXPECT_EQ(form_->LastNotice().Title, "Backup Docs failed");
  EXPECT_EQ(form_->LastNotice().Text, "Disk full on /backup");
  EXPECT_EQ(form_->TrayIcon()->toolTip(), QStringLiteral("Tarnwall: last run of Docs failed"));

  // No tray and no session bus: standard error, never nothing.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  form_->SetTrayAvailability([] { return false; });
  item.LastExecutionState = stWarning;
  form_->RunCompleted(item);
  EXPECT_EQ(form_->LastNoticeRoute(), TMirrorMainForm::TNoticeRoute::Log);

  // A completed run is told only when chosen.
  item.LastExecutionState = stCompleted;
  form_->SetTrayAvailability([] { return true; });
  const int before = form_->TrayMessagesShown();
  form_->RunCompleted(item);
  EXPECT_EQ(form_->TrayMessagesShown(), before);
  Shell().Configuration.NotifyWhenCompleted = true;
  form_->RunCompleted(item);
  EXPECT_EQ(form_->TrayMessagesShown(), before + 1);
  EXPECT_EQ(form_->LastNotice().Title, "Backup Docs completed");
  EXPECT_EQ(form_->TrayIcon()->toolTip(), QStringLiteral("Tarnwall: last run of Docs completed"));
  // While an item is in a running state, a tick puts the number of running items in the tooltip;
  // the state is reset afterwards.
  item.SetRunState(2);
  form_->Ticked();
  EXPECT_EQ(form_->TrayIcon()->toolTip(), QStringLiteral("Tarnwall: 1 item running"));
  item.SetRunState(0);
}

TEST_F(MainFormTest, TheStatusColumnSaysHowTheLastRunEndedInHostPaths) {
  TMirrorItem& item = AddItem("Docs");
  Fill();
  auto status = [&] { return form_->Model()->item(0, lcStatus)->text().toStdString(); };
  EXPECT_EQ(status(), "never run");

  // A failed run whose reason names a folder in the stored form.
  const std::string stored = StoredFormOf(home_.Path() + "/backup", true);
  TLogItem* run =
      common_->Logger.InsertTypedEntry(nullptr, "Execution of Docs was terminated", TLogMessageType::lmtError);
  common_->Logger.AppendTypedEntry(run, "Disk not connected: " + stored, TLogMessageType::lmtError);
  item.LastExecutionState = stError;
  form_->SetTrayAvailability([] { return true; });
  form_->RunCompleted(item);
  const std::string reason = "Disk not connected: " + home_.Path() + "/backup";
  EXPECT_EQ(status(), "failed: " + reason);
  EXPECT_EQ(form_->LastNotice().Text, reason);

  // The message clicked: the log, with the same host path.
  Q_EMIT form_->TrayIcon()->messageClicked();
  ASSERT_NE(form_->ActivityWindow(), nullptr);
  EXPECT_TRUE(form_->ActivityWindow()->isVisible());
  auto* tree = form_->ActivityWindow()->findChild<QTreeWidget*>(QStringLiteral("TreeView"));
  ASSERT_NE(tree, nullptr);
  // The activity tree fills through the event loop, so the test waits up to 2 s.
  ASSERT_TRUE(QTest::qWaitFor([&] { return tree->topLevelItemCount() > 0; }, 2000));
  ASSERT_GT(tree->topLevelItem(0)->childCount(), 0);
  EXPECT_EQ(tree->topLevelItem(0)->child(0)->text(0).toStdString(), reason);
  form_->ActivityWindow()->close();

  // A good run: in words, with its age.
  item.LastExecutionState = stCompleted;
  // 2/(24*60) day is two minutes, shown as "OK, 2 min ago".
  item.LastExecuted = platform::Now() - 2.0 / (24 * 60);
  common_->Logger.InsertTypedEntry(nullptr, "Docs, completed", TLogMessageType::lmtTick);
  form_->RunCompleted(item);
  EXPECT_EQ(status(), "OK, 2 min ago");
}

// A desktop without a file manager or browser: xdg-open fails, and the user
// is told (and offered the path) instead of nothing happening; the manual
// opens in a window of the program.
TEST_F(MainFormTest, NothingOpenedIsToldAndTheManualStillShows) {
  // An xdg-open that exits with 3 is put first on PATH. TPathBack restores PATH when the test's
  // scope ends, also after an ASSERT returns early.
  dir_.WriteFile("bin/xdg-open", "#!/bin/sh\nexit 3\n");
  ASSERT_EQ(::chmod((dir_.Path() + "/bin/xdg-open").c_str(), 0755), 0);
  const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir_.Path() + "/bin:" + oldPath).c_str(), 1);
  struct TPathBack {
    std::string Path;
    ~TPathBack() { ::setenv("PATH", Path.c_str(), 1); }
  } back{oldPath};

  TMirrorItem& item = AddItem("Docs");
  Fill();
  form_->SelectItems({&item});
  // Yes is scripted for the "Nothing opened" box. Afterwards its text and the clipboard must both
  // hold the folder's host path.
  script_.SetNextAnswer(platform::mrYes);
  form_->ViewContents();
  // The failed open is reported through the event loop, so the test waits up to 8 s.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !script_.Questions().empty(); }, 8000));
  EXPECT_EQ(script_.Questions()[0].Request.Caption, "Nothing opened");
  const std::string folder = platform::ToHostPath(item.DestinationPath());
  EXPECT_NE(script_.Questions()[0].Request.Text.find(folder), std::string::npos);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), folder);

  // Contents1 opens the manual in a ManualWindow child of the form, found by waiting up to 8 s.
  form_->Action(QStringLiteral("Contents1"))->trigger();
  QWidget* manual = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (manual = form_->findChild<QWidget*>(QStringLiteral("ManualWindow"))) != nullptr; }, 8000));
  EXPECT_TRUE(manual->isVisible());
  EXPECT_EQ(manual->windowTitle(), QStringLiteral("Tarnwall Help"));
}

} // namespace
} // namespace tarnwall::app
