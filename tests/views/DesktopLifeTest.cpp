// The main window's way back and what the desktop is told, decided without a
// display.
#include <gtest/gtest.h>

#include "model/MirrorItemList.h"
#include "support/TempDir.h"
#include "system/AppLogger.h"
#include "views/DesktopNotices.h"
#include "views/FormPlacement.h"
#include "views/MainWindowModel.h"
#include "views/WindowLife.h"

namespace tarnwall {
namespace {

TEST(WindowLife, AWindowIsHiddenOnlyWhereATrayBringsItBack) {
  // With the first argument false, closing exits whatever the second is.
  EXPECT_EQ(CloseAction(false, true), TCloseAction::Exit);
  EXPECT_EQ(CloseAction(false, false), TCloseAction::Exit);
  // With it true, the second chooses between hiding to the tray and minimizing.
  EXPECT_EQ(CloseAction(true, true), TCloseAction::HideToTray);
  EXPECT_EQ(CloseAction(true, false), TCloseAction::Minimize);

  struct Case {
    bool Minimized, OnTaskBar, Tray;
    TStartShow Show;
  } cases[] = {
      {false, false, false, TStartShow::Normal}, {false, true, true, TStartShow::Normal},
      {true, false, true, TStartShow::Hidden},   {true, false, false, TStartShow::Minimized},
      {true, true, true, TStartShow::Minimized}, {true, true, false, TStartShow::Minimized},
  };
  for (const Case& c : cases) {
    // Only a minimized start that is off the task bar and has a tray starts hidden; any other
    // minimized start is minimized, and any start not minimized is normal.
    EXPECT_EQ(StartShow(c.Minimized, c.OnTaskBar, c.Tray), c.Show) << c.Minimized << c.OnTaskBar << c.Tray;
    // Hiding on minimize needs a tray and no task bar button, the same pair that starts hidden.
    EXPECT_EQ(HideWhenMinimized(c.OnTaskBar, c.Tray), !c.OnTaskBar && c.Tray);
  }
}

TEST(DialogPlacement, OverThePointerOnlyWhereTheUserClicked) {
  const TFormGeometry main{100, 100, 800, 600};
  // With both arguments true, the pointer inside the window anchors the dialog, while the pointer
  // at 50,300 falls back to the owner.
  EXPECT_EQ(DialogAnchor(true, true, main, 300, 300), TDialogAnchor::Pointer);
  EXPECT_EQ(DialogAnchor(true, true, main, 50, 300), TDialogAnchor::Owner) << "a key pressed, pointer elsewhere";
  EXPECT_EQ(DialogAnchor(false, true, main, 300, 300), TDialogAnchor::Owner);
  // With both flags false the dialog centres on the screen; with the first true alone it still
  // goes to the pointer.
  EXPECT_EQ(DialogAnchor(false, false, main, 300, 300), TDialogAnchor::Screen) << "from the tray";
  EXPECT_EQ(DialogAnchor(true, false, main, 300, 300), TDialogAnchor::Pointer);
}

class RunNotices : public ::testing::Test {
protected:
  // Builds a log of three runs, newest first: Docs2 on top, then the Docs run with warnings, then
  // an older Docs run whose error must not be reported.
  RunNotices() {
    item.Name = "Docs";
    // Newest first: a later run of Docs2 must not be taken for Docs.
    TLogItem* old = log.InsertTypedEntry(nullptr, "Docs, completed", TLogMessageType::lmtTick);
    log.AppendTypedEntry(old, "an old error", TLogMessageType::lmtError);
    TLogItem* run = log.InsertTypedEntry(nullptr, "Docs, warnings exist, completed", TLogMessageType::lmtWarning);
    // A group of the type names no error: its first message does.
    TLogItem* errors = log.AppendTypedEntry(run, "Errors", TLogMessageType::lmtError);
    log.AppendTypedEntry(errors, "Unable to open input file C:\\a.txt", TLogMessageType::lmtWarning);
    // This error-typed line is what FirstProblemOfLastRun returns, not the warning-typed line
    // above it.
    log.AppendTypedEntry(errors, "Access denied on C:\\b.txt", TLogMessageType::lmtError);
    // A warning group counts each of its entries.
    TLogItem* skipped = log.AppendTypedEntry(run, "Skipped because open", TLogMessageType::lmtWarning);
    log.AppendEntry(skipped, "C:\\open.doc");
    log.AppendEntry(skipped, "C:\\open2.doc");
    log.AppendTypedEntry(run, "Files examined: 4", TLogMessageType::lmtInformation);
    log.InsertTypedEntry(nullptr, "Docs2, completed", TLogMessageType::lmtTick);
  }
  test::ScopedHome home; // no drive table: C: is the host root
  TAppLogger log;
  TMirrorItem item{nullptr};
};

TEST_F(RunNotices, WarningsAndErrorsAreToldWithTheFirstErrorCompletionOnlyWhenChosen) {
  EXPECT_EQ(FirstProblemOfLastRun(log, "Docs"), "Access denied on C:\\b.txt");
  // Docs2 completed with no messages and Mail has no run, so both give an empty problem.
  EXPECT_EQ(FirstProblemOfLastRun(log, "Docs2"), "");
  EXPECT_EQ(FirstProblemOfLastRun(log, "Mail"), "");
  EXPECT_EQ(LastRunInLog(log, "Docs").Warnings, 3);
  // Docs2 has no children, so no warnings.
  EXPECT_EQ(LastRunInLog(log, "Docs2").Warnings, 0);

  // The body shows host paths (C: is the host root without a drive table).
  item.LastExecutionState = stError;
  // The second argument is false, yet an error is told anyway.
  TRunNotice n = RunEndedNotice(item, false, "Access denied on C:\\b.txt");
  EXPECT_TRUE(n.Due && n.Error && n.Problem);
  EXPECT_EQ(n.Title, "Backup Docs failed");
  // The problem's drive path is shown as a host path: C:\b.txt becomes /b.txt.
  EXPECT_EQ(n.Text, "Access denied on /b.txt");

  item.LastExecutionState = stWarning;
  n = RunEndedNotice(item, false, "");
  EXPECT_TRUE(n.Due && n.Problem && !n.Error);
  EXPECT_EQ(n.Title, "Backup Docs completed with warnings");
  // Without a problem text, a warning notice still carries some body text.
  EXPECT_FALSE(n.Text.empty());

  item.LastExecutionState = stCompleted;
  // A clean completion is told only when the second argument asks for it.
  EXPECT_FALSE(RunEndedNotice(item, false, "").Due);
  n = RunEndedNotice(item, true, "");
  EXPECT_TRUE(n.Due && !n.Problem);
  EXPECT_EQ(n.Title, "Backup Docs completed");

  item.LastExecutionState = stError;
  item.Options().PreviewOnly = true;
  EXPECT_FALSE(RunEndedNotice(item, true, "x").Due) << "a preview copies nothing";
}

TEST(TrayToolTip, TheStateLineSaysWhetherScheduledRunsArePausedAndUntilWhen) {
  const TDateTime now = EncodeDateTime(2024, 5, 15, 10, 20, 0);
  EXPECT_EQ(TrayStateLine(0, "", stCompleted, 0, now), "Tarnwall: idle");
  EXPECT_EQ(TrayStateLine(2, "", stCompleted, 0, now), "Tarnwall: 2 items running");
  ASSERT_EQ(PauseChoices().size(), 3u);
  const TDateTime hour = PauseEnd(PauseChoices()[0], now);
  // The first pause choice lasts one hour.
  EXPECT_NEAR(hour, now + OneHour, 1e-9);
  // On the same day the pause end is given as a time only.
  EXPECT_EQ(TrayStateLine(0, "Docs", stError, hour, now),
            "Tarnwall: last run of Docs failed; scheduled runs paused until 11:20");
  // Past midnight: the date too; over: not said.
  const TDateTime late = EncodeDateTime(2024, 5, 15, 22, 30, 0);
  // The second choice, taken late in the evening, ends on the next day, so the date is given too.
  EXPECT_EQ(TrayStateLine(0, "", stCompleted, PauseEnd(PauseChoices()[1], late), late),
            "Tarnwall: idle; scheduled runs paused until 2024-05-16 02:30");
  // At the pause end itself the pause is over and is no longer mentioned.
  EXPECT_EQ(TrayStateLine(0, "", stCompleted, hour, hour), "Tarnwall: idle");
  // Well after now the third choice still pauses, and the line gives no end.
  EXPECT_EQ(TrayStateLine(0, "", stCompleted, PauseEnd(PauseChoices()[2], now), now + 400),
            "Tarnwall: idle; scheduled runs paused");
}

TEST(TrayToolTip, TellsWhatRunsOrHowTheLastRunEnded) {
  EXPECT_EQ(TrayToolTip(0, "", stCompleted), "Tarnwall");
  // Running items are told before the last run's outcome.
  EXPECT_EQ(TrayToolTip(1, "Docs", stError), "Tarnwall: 1 item running");
  EXPECT_EQ(TrayToolTip(2, "", stCompleted), "Tarnwall: 2 items running");
  EXPECT_EQ(TrayToolTip(0, "Docs", stError), "Tarnwall: last run of Docs failed");
  EXPECT_EQ(TrayToolTip(0, "Docs", stWarning), "Tarnwall: last run of Docs completed with warnings");
  EXPECT_EQ(TrayToolTip(0, "Docs", stCompleted), "Tarnwall: last run of Docs completed");
}

TEST(RunProgress, RowAndStatusBarShowWhatIsDoneOfTheWhole) {
  EXPECT_EQ(SizeText(0), "0 bytes");
  EXPECT_EQ(SizeText(1023), "1023 bytes");
  // 1536 / 1024 = 1.5, given to one decimal.
  EXPECT_EQ(SizeText(1536), "1.5 KB");
  // (80 × 1024 + 400) / 1024 KB = 80.39 MB, shown as 80.4.
  EXPECT_EQ(SizeText(80LL * 1024 * 1024 + 400 * 1024), "80.4 MB");
  EXPECT_EQ(ProgressText({}), "");
  // 4096 bytes shows as 4.0 KB: the decimal stays even when it is zero.
  EXPECT_EQ(ProgressText({3, 10, 1536, 4096, "a.txt"}), "3 of 10 files, 1.5 KB of 4.0 KB");
  // One file takes the singular, and zero sizes drop the byte part.
  EXPECT_EQ(ProgressText({0, 1, 0, 0, ""}), "0 of 1 file");

  TMirrorItemList items;
  TMirrorItem& a = *items.Add();
  TMirrorItem& b = *items.Add();
  EXPECT_EQ(OverallProgress(items), -1) << "nothing runs";
  a.SetRunState(3);
  a.SetProgress({1, 4, 300, 1000, "x"});
  b.SetProgress({0, 4, 0, 1000, ""}); // not running: not counted
  // Only a counts: 300 of 1000 bytes is 30.
  EXPECT_EQ(OverallProgress(items), 30);
  b.SetRunState(3);
  // b now counts too: (300 + 0) of (1000 + 1000) bytes is 15.
  EXPECT_EQ(OverallProgress(items), 15);
  a.SetProgress({2, 4, 0, 0, ""}); // no sizes: by files
  b.SetProgress({0, 4, 0, 0, ""});
  // Without sizes, progress goes by files: (2 + 0) of (4 + 4) is 25.
  EXPECT_EQ(OverallProgress(items), 25);

  a.Name = "A";
  a.SetStatusText("(45%) big.iso");
  a.SetProgress({1, 4, 300, 1000, "big.iso"});
  // The row's status joins the progress text and the status text with a dash.
  EXPECT_EQ(RowTexts(a, 0)[lcStatus], "1 of 4 files, 300 bytes of 1000 bytes - (45%) big.iso");
  a.SetRunState(0);
  a.SetStatusText("");
  EXPECT_EQ(RowTexts(a, 0)[lcStatus], "never run") << "finished: the progress goes";
}

} // namespace
} // namespace tarnwall
