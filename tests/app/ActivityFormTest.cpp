/*
 * Tests the activity window against a small log: two top-level runs, the first with a warning
 * child, each shown with a TREE_ pixmap. A scripted message box answers the questions, which are
 * then checked by caption. Showing the window queues a refresh, so those tests spin the event loop
 * with SpinUntil; the others call Refresh directly. Long logs check that a dump keeps processing
 * events, moves its progress bar only forward, and survives a refresh asked for in its middle.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

#include "app/ActivityForm.h"
#include "app/Icons.h"
#include "platform/MessageBox.h"

namespace tarnwall::app {
namespace {

using namespace platform;
using M = TLogMessageType;

// Processes events in 20 ms slices until Done holds or TimeoutMs passes, then checks Done once
// more so that success on the last slice still counts. With a predicate that is always false, it
// is a plain wait of TimeoutMs.
bool SpinUntil(const std::function<bool()>& Done, int TimeoutMs = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!Done() && clock.elapsed() < TimeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return Done();
}

// The texts of the tree's top-level nodes, in order.
QStringList TopTexts(QTreeWidget& Tree) {
  QStringList out;
  for (int i = 0; i < Tree.topLevelItemCount(); ++i) out << Tree.topLevelItem(i)->text(0);
  return out;
}

// The members are built before the constructor body runs, so the entries are logged after form_
// exists and appear only after a refresh.
class ActivityFormTest : public ::testing::Test {
protected:
  ActivityFormTest() {
    TLogItem* run = log_.AppendTypedEntry(nullptr, "Documents completed", M::lmtTick);
    log_.AppendTypedEntry(run, "cannot read report.doc", M::lmtWarning);
    log_.AppendTypedEntry(nullptr, "Photos ended in error", M::lmtError);
  }
  QTreeWidget& Tree() { return *form_.findChild<QTreeWidget*>(QStringLiteral("TreeView")); }
  // Fires the toolbar action found by its object name, the same path a click takes.
  void Trigger(const char* Action) { form_.findChild<QAction*>(QString::fromLatin1(Action))->trigger(); }

  TAppLogger log_;
  TConfiguration config_;
  TActivityForm form_{log_, config_};
  TScriptedMessageBox box_;
  TScopedMessageBox installed_{box_};
};

TEST_F(ActivityFormTest, ShowsTheLogAsATreeWithTheTypesPicture) {
  EXPECT_EQ(form_.windowTitle(), QStringLiteral("Recent activity"));
  form_.Refresh();
  ASSERT_EQ(TopTexts(Tree()), (QStringList{"Documents completed", "Photos ended in error"}));
  QTreeWidgetItem* warning = Tree().topLevelItem(0)->child(0);
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->text(0), QStringLiteral("cannot read report.doc"));
  // The icons are compared as 16-pixel images because QIcon has no value equality: the warning
  // maps to TREE_2 and the error to TREE_4.
  EXPECT_EQ(warning->icon(0).pixmap(16).toImage(), AppPixmap(QStringLiteral("TREE_2"), 16).toImage());
  EXPECT_EQ(Tree().topLevelItem(1)->icon(0).pixmap(16).toImage(), AppPixmap(QStringLiteral("TREE_4"), 16).toImage());
}

TEST_F(ActivityFormTest, ShowingTheWindowFillsIt) {
  form_.show();
  EXPECT_TRUE(SpinUntil([&] { return Tree().topLevelItemCount() == 2; }));
  form_.hide();
}

TEST_F(ActivityFormTest, TheTreeRefusesEdits) {
  form_.show();
  // The refresh that showing makes, before holding on to a node.
  ASSERT_TRUE(SpinUntil([&] { return Tree().topLevelItemCount() == 2; }));
  // A plain 50 ms wait lets any further queued refresh finish, so the node held below is not
  // replaced during the checks.
  SpinUntil([] { return false; }, 50);
  QTreeWidgetItem* node = Tree().topLevelItem(0);
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(node->flags() & Qt::ItemIsEditable);
  Tree().setCurrentItem(node);
  // Editing is tried three ways (editItem, F2 and a double click); none of them may open a line
  // editor.
  Tree().editItem(node);
  QTest::keyClick(&Tree(), Qt::Key_F2);
  QTest::mouseDClick(Tree().viewport(), Qt::LeftButton, {}, Tree().visualItemRect(node).center());
  QCoreApplication::processEvents();
  EXPECT_EQ(Tree().viewport()->findChild<QLineEdit*>(), nullptr);
  EXPECT_EQ(Tree().topLevelItem(0)->text(0), QStringLiteral("Documents completed"));
  form_.hide();
}

TEST_F(ActivityFormTest, ClearLogAnsweredNoLeavesTheTreeAndTheLog) {
  form_.Refresh();
  box_.SetNextAnswer(mrNo);
  Trigger("ClearLogTBButton");
  EXPECT_EQ(TopTexts(Tree()).size(), 2);
  EXPECT_EQ(log_.Count(), 2);
  ASSERT_EQ(box_.Questions().size(), 1u);
  EXPECT_EQ(box_.Questions()[0].Request.Caption, "Clear log contents");

  box_.SetNextAnswer(mrYes);
  Trigger("ClearLogTBButton");
  EXPECT_EQ(log_.Count(), 0);
  EXPECT_EQ(Tree().topLevelItemCount(), 0);
  EXPECT_EQ(box_.Unscripted(), 0u);
}

TEST_F(ActivityFormTest, RefreshButtonAndF5ShowNewlyLoggedEntries) {
  form_.show();
  form_.Refresh();
  log_.InsertTypedEntry(nullptr, "Music started", M::lmtInformation);
  EXPECT_EQ(Tree().topLevelItemCount(), 2); // not before a refresh
  Trigger("RefreshTBButton");
  EXPECT_EQ(TopTexts(Tree()).value(0), QStringLiteral("Music started"));

  log_.InsertEntry(nullptr, "Video started");
  // F5 is sent to the tree, not the window, so the shortcut must work from the child widget.
  QTest::keyClick(&Tree(), Qt::Key_F5);
  EXPECT_EQ(TopTexts(Tree()).value(0), QStringLiteral("Video started"));
  form_.hide();
}

TEST_F(ActivityFormTest, TheAdapterRefreshesWhenTheLastRunEnds) {
  form_.Refresh();
  TSubject manager;
  manager.Attach(&form_.Adapter());
  log_.InsertEntry(nullptr, "Backup finished");
  TCopyManagerNotification countChanged;
  countChanged.Kind = 2;
  manager.Notify(countChanged);
  // Waits 50 ms so that a refresh queued by this notification would already have run before the
  // count is checked.
  SpinUntil([] { return false; }, 50);
  EXPECT_EQ(Tree().topLevelItemCount(), 2);

  TCopyManagerNotification lastEnded;
  lastEnded.Kind = 1;
  manager.Notify(lastEnded);
  // The refresh after this notification may be queued, so the test spins until the new entry leads
  // the tree.
  EXPECT_TRUE(SpinUntil([&] { return TopTexts(Tree()).value(0) == QStringLiteral("Backup finished"); }));
  manager.Detach(&form_.Adapter());
}

TEST_F(ActivityFormTest, ALongDumpMovesTheProgressBarAndKeepsTheWindowResponsive) {
  log_.ClearLog();
  // 3000 runs, each with a 60-character child, make the dump long enough for the probe timer to
  // fire during it.
  for (int i = 0; i < 3000; ++i) {
    TLogItem* run = log_.AppendEntry(nullptr, "run " + std::to_string(i));
    log_.AppendTypedEntry(run, std::string(60, 'x'), M::lmtFile);
  }
  log_.SetMaxLogSize(200); // kilobytes: the scale of the progress figure
  form_.show();
  SpinUntil([] { return false; }, 100); // the refresh that showing makes
  QProgressBar* bar = form_.findChild<QProgressBar*>(QStringLiteral("ProgressBar"));
  // Events that arrive during the dump run during it, and see the bar moving.
  std::vector<int> seen;
  // A zero-interval timer fires only while the event loop runs, so seen fills only if the dump
  // processes events.
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (bar->isVisible()) seen.push_back(bar->value());
  });
  probe.start(0);
  form_.Refresh();
  probe.stop();
  EXPECT_EQ(Tree().topLevelItemCount(), 3000);
  EXPECT_FALSE(bar->isVisible());
  ASSERT_FALSE(seen.empty());
  // The bar must pass 10 at some point, which shows it did not stay at its start.
  EXPECT_GT(*std::max_element(seen.begin(), seen.end()), 10);
  // It moves forward only (the dump's end reports 0, just before it hides).
  while (seen.size() > 1 && seen.back() == 0) seen.pop_back();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_FALSE(log_.OnProgress); // the window's handler is gone again
  form_.hide();
}

TEST_F(ActivityFormTest, ARefreshAskedForDuringADumpFollowsIt) {
  for (int i = 0; i < 2000; ++i) log_.AppendEntry(nullptr, std::string(80, 'y'));
  log_.SetMaxLogSize(100);
  form_.show();
  bool asked = false;
  // The zero-delay shot can fire only inside the outer dump's event processing. Afterwards the
  // tree must lead with the entry it logged and hold exactly the log's count.
  QTimer::singleShot(0, &form_, [&] {
    asked = true;
    log_.InsertEntry(nullptr, "logged during the dump");
    form_.Refresh(); // must not clear the tree under the running dump
  });
  form_.Refresh();
  EXPECT_TRUE(asked);
  EXPECT_EQ(TopTexts(Tree()).value(0), QStringLiteral("logged during the dump"));
  EXPECT_EQ(Tree().topLevelItemCount(), log_.Count());
  form_.hide();
}

TEST_F(ActivityFormTest, ViewAsTextWritesTheFileInTheProgramsFolderAndOpensIt) {
  std::string opened;
  form_.SetTextViewerLauncher([&](const std::string& Path) {
    opened = Path;
    return true;
  });
  Trigger("ViewAsTextTBButton");
  // A successful launch opens the text file's path and raises no box; a failed launch raises
  // exactly one box, captioned View as text.
  EXPECT_EQ(opened, LogTextFilePath());
  EXPECT_TRUE(box_.Questions().empty());

  form_.SetTextViewerLauncher([](const std::string&) { return false; });
  Trigger("ViewAsTextTBButton");
  ASSERT_EQ(box_.Questions().size(), 1u);
  EXPECT_EQ(box_.Questions()[0].Request.Caption, "View as text");
}

TEST_F(ActivityFormTest, TheWindowComesBackWhereItWasClosed) {
  TUsefull store;
  store.RecordHiveOnDestroy = false;
  {
    TActivityForm first(log_, config_);
    // Both forms share one placement store, so the second reads what the first stored when it
    // closed.
    first.UsePlacementStore(store);
    first.show();
    first.move(120, 90);
    first.resize(520, 310);
    QCoreApplication::processEvents();
    first.close();
  }
  TActivityForm second(log_, config_);
  second.UsePlacementStore(store);
  second.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(second.pos(), QPoint(120, 90)); // no drift by the frame's width
  EXPECT_EQ(second.size(), QSize(520, 310));
  second.hide();
}

TEST_F(ActivityFormTest, AltF5PutsTheToolbarBackAndItsDockingIsKept) {
  auto toolbarOf = [](TActivityForm& Form) { return Form.findChild<QToolBar*>(QStringLiteral("ActivityToolbar")); };
  auto frameOf = [](TActivityForm& Form) { return Form.findChild<QMainWindow*>(); };
  {
    TActivityForm first(log_, config_);
    first.show();
    // Docks the toolbar on the left, as a user would, before close stores the layout.
    frameOf(first)->addToolBar(Qt::LeftToolBarArea, toolbarOf(first));
    QCoreApplication::processEvents();
    first.close(); // keeps the docking
  }
  TActivityForm second(log_, config_);
  second.show();
  EXPECT_EQ(frameOf(second)->toolBarArea(toolbarOf(second)), Qt::LeftToolBarArea);
  toolbarOf(second)->hide();
  // Alt+F5 returns the toolbar to the bottom area and shows it again, even after it was hidden.
  QTest::keyClick(&second, Qt::Key_F5, Qt::AltModifier);
  EXPECT_EQ(frameOf(second)->toolBarArea(toolbarOf(second)), Qt::BottomToolBarArea);
  EXPECT_TRUE(toolbarOf(second)->isVisible());
  second.close();
}

} // namespace
} // namespace tarnwall::app
