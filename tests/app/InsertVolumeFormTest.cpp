/*
 * Tests the prompt that asks for the right volumes. The fixture builds a shell on a view that
 * ignores close requests, and a two-row table of runs waiting for a volume. Each test drives the
 * countdown by calling CountdownStep directly rather than waiting for a timer. It then checks the
 * recheck, cancel, beep and close callbacks, which the Prompt helper records in counters. One test
 * leaves the answers unset so that they reach the shell's copy manager, and counts its
 * volume-change notifications.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <optional>

#include "app/InsertVolumeForm.h"
#include "copy/CopyBase.h"
#include "support/TempDir.h"

namespace tarnwall::app {
namespace {

// Pumps the event loop in 20 ms slices until Done holds or TimeoutMs passes. It then asks Done
// once more, so a condition met during the last slice still counts.
bool SpinUntil(const std::function<bool()>& Done, int TimeoutMs = 3000) {
  QElapsedTimer clock;
  clock.start();
  while (!Done() && clock.elapsed() < TimeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return Done();
}

// RequestClose does nothing, so the shell built on this view never closes a real window.
class TQuietView final : public TShellView {
public:
  void RequestClose() override {}
};

// Counts the copy manager's volume-table notifications.
class TVolumeNotices final : public TObserver {
public:
  // Only volume-change notifications are counted; any other notification from the copy manager
  // leaves Count unchanged.
  void Update(TNotificationContext& Notification) override {
    if (dynamic_cast<TCopyManagerVolumeChangeNotification*>(&Notification) != nullptr) ++Count;
  }
  int Count = 0;
};

class InsertVolumeFormTest : public ::testing::Test {
protected:
  // Row 1 waits for BACKUP-A with nothing loaded; row 2 waits for TAPE-7 while TAPE-3 is loaded.
  // The report shows the columns in the order name, expected, path, loaded.
  InsertVolumeFormTest() {
    two_.Add(1, "Documents", "/media/usb/", "BACKUP-A", "<no volume loaded>");
    two_.Add(2, "Photos", "/media/tape/", "TAPE-7", "TAPE-3");
  }
  // A prompt whose answers are recorded instead of reaching the shell.
  std::unique_ptr<TfrmInsertVolume> Prompt() {
    auto prompt = std::make_unique<TfrmInsertVolume>(shell_);
    // The first answer counts OK rechecks. The second records the reason byte, so tests can tell
    // vaTimedOut from vaCancelled.
    prompt->SetAnswers({[this] { ++rechecks_; }, [this](std::uint8_t Answer) { cancels_.push_back(Answer); }});
    // The beep becomes a counter, so the ticks are counted and make no sound.
    prompt->SetBeep([this] { ++beeps_; });
    prompt->OnClosed = [this] { ++closed_; };
    return prompt;
  }
  static QPushButton& Button(TfrmInsertVolume& Prompt, const char* Name) {
    return *Prompt.findChild<QPushButton*>(QString::fromLatin1(Name));
  }

  // Declared first, so it is constructed before common_ and the shell, and destroyed after them.
  test::ScopedHome home_;
  TCommon common_;
  TQuietView view_;
  // Needs common_ and view_ already built, which their earlier declaration guarantees.
  TShell shell_{common_, view_};
  TVolumeChangeCollection two_;
  int rechecks_ = 0, beeps_ = 0, closed_ = 0;
  std::vector<std::uint8_t> cancels_;
};

TEST_F(InsertVolumeFormTest, ShowsEveryWaitingRunWithTheCaptionForTheirNumber) {
  auto prompt = Prompt();
  EXPECT_EQ(prompt->windowTitle(), QStringLiteral("Correct volume not loaded"));
  EXPECT_EQ(Button(*prompt, "CancelButton").text(), QStringLiteral("&Cancel <30>"));
  EXPECT_TRUE(Button(*prompt, "CancelButton").isDefault());
  prompt->SetPending(two_);
  EXPECT_EQ(prompt->windowTitle(), QStringLiteral("Correct volumes not loaded"));
  auto* report = prompt->findChild<QTreeWidget*>(QStringLiteral("ReportList"));
  ASSERT_EQ(report->topLevelItemCount(), 2);
  EXPECT_EQ(report->headerItem()->text(1), QStringLiteral("Expected Vol"));
  const QTreeWidgetItem* photos = report->topLevelItem(1);
  EXPECT_EQ(QStringList({photos->text(0), photos->text(1), photos->text(2), photos->text(3)}),
            QStringList({"Photos", "TAPE-7", "/media/tape/", "TAPE-3"}));
}

// After 30 steps the caption reads <1> and nothing is cancelled. The 31st step cancels with
// vaTimedOut and closes the prompt, so 31 steps gave 31 beeps.
TEST_F(InsertVolumeFormTest, TheCountdownBeepsEachSecondAndGivesTheRunsUpAtItsEnd) {
  auto prompt = Prompt();
  prompt->SetPending(two_);
  prompt->show();
  for (int i = 0; i < 30; ++i) prompt->CountdownStep();
  EXPECT_TRUE(cancels_.empty());
  EXPECT_TRUE(prompt->isVisible());
  EXPECT_EQ(Button(*prompt, "CancelButton").text(), QStringLiteral("&Cancel <1>"));
  prompt->CountdownStep();
  EXPECT_EQ(cancels_, std::vector<std::uint8_t>{vaTimedOut});
  EXPECT_EQ(beeps_, 31);
  EXPECT_FALSE(prompt->isVisible());
  EXPECT_EQ(closed_, 1);
  prompt->CountdownStep(); // a late tick does nothing more
  EXPECT_EQ(cancels_.size(), 1u);
}

// OK after 25 steps restarts the count: 30 further steps still cancel nothing, and only the 31st
// times out.
TEST_F(InsertVolumeFormTest, OkRechecksAndStartsTheCountdownAgain) {
  auto prompt = Prompt();
  prompt->SetPending(two_);
  prompt->show();
  for (int i = 0; i < 25; ++i) prompt->CountdownStep();
  Button(*prompt, "OKButton").click();
  // The recheck arrives through the event loop, hence SpinUntil.
  EXPECT_TRUE(SpinUntil([&] { return rechecks_ == 1; }));
  EXPECT_TRUE(prompt->isVisible());
  for (int i = 0; i < 30; ++i) prompt->CountdownStep();
  EXPECT_TRUE(cancels_.empty()) << "30 more seconds after OK";
  prompt->CountdownStep();
  EXPECT_EQ(cancels_.size(), 1u);
}

// The counters are shared by both passes, so they are reset before each pass.
TEST_F(InsertVolumeFormTest, CancelAndClosingGiveTheRunsUpOnce) {
  for (bool byButton : {true, false}) {
    cancels_.clear();
    closed_ = 0;
    auto prompt = Prompt();
    prompt->SetPending(two_);
    prompt->show();
    if (byButton)
      Button(*prompt, "CancelButton").click();
    else
      prompt->close();
    EXPECT_EQ(cancels_, std::vector<std::uint8_t>{vaCancelled}) << byButton;
    EXPECT_FALSE(prompt->isVisible());
    EXPECT_EQ(closed_, 1);
  }
}

// An empty table closes the prompt as finished, not as given up: no cancel now and none on a later
// tick.
TEST_F(InsertVolumeFormTest, AnEmptyTableClosesWithoutCancelling) {
  auto prompt = Prompt();
  prompt->SetPending(two_);
  prompt->show();
  TVolumeChangeCollection empty;
  prompt->SetPending(empty);
  EXPECT_FALSE(prompt->isVisible());
  EXPECT_TRUE(cancels_.empty());
  EXPECT_EQ(closed_, 1);
  prompt->CountdownStep();
  EXPECT_TRUE(cancels_.empty());
}

// Without SetAnswers, each answer becomes exactly one volume-change notification from the shell's
// copy manager.
TEST_F(InsertVolumeFormTest, AnswersReachTheCopyManagerThroughTheShell) {
  TVolumeNotices notices;
  shell_.CopyManager->Attach(&notices);
  {
    TfrmInsertVolume prompt(shell_);
    prompt.SetBeep([] {});
    prompt.SetPending(two_);
    prompt.show();
    Button(prompt, "OKButton").click();
    EXPECT_TRUE(SpinUntil([&] { return notices.Count == 1; })); // RecheckVolumes reported the table
    Button(prompt, "CancelButton").click();
    EXPECT_EQ(notices.Count, 2); // CancelVolumeRequests did too
  }
  // Detached before notices, a local, goes out of scope.
  shell_.CopyManager->Detach(&notices);
}

// The width set on the first prompt must come back on a fresh prompt, built after the first was
// closed and destroyed at the block's end.
TEST_F(InsertVolumeFormTest, ColumnWidthsAreKeptForTheNextPrompt) {
  {
    auto prompt = Prompt();
    prompt->SetPending(two_);
    prompt->findChild<QTreeWidget*>(QStringLiteral("ReportList"))->setColumnWidth(0, 222);
    prompt->close();
  }
  auto prompt = Prompt();
  EXPECT_EQ(prompt->findChild<QTreeWidget*>(QStringLiteral("ReportList"))->columnWidth(0), 222);
}

} // namespace
} // namespace tarnwall::app
