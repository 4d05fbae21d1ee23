/*
 * Tests the activity view's helpers without a window. It covers the picture chosen for each log
 * message type, confirming and clearing the log, writing the log as indented text for an opener
 * callback, where that text file lives, and how refreshes are triggered and serialised. Message
 * boxes are scripted through TScriptedMessageBox, so each test checks both the answer taken and
 * the exact question asked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/TempDir.h"
#include "views/ActivityView.h"

namespace tarnwall {
namespace {

using namespace platform;
using M = TLogMessageType;

TEST(ActivityView, EachMessageTypeHasItsOwnPictureInOrdinalOrder) {
  const struct {
    M Type;
    const char* Name;
  } cases[] = {{M::lmtBlank, "TREE_0"},       {M::lmtTick, "TREE_1"},  {M::lmtWarning, "TREE_2"},
               {M::lmtInformation, "TREE_3"}, {M::lmtError, "TREE_4"}, {M::lmtQuestion, "TREE_5"},
               {M::lmtFile, "TREE_6"}};
  // Picture name and index agree for each type: index N is TREE_N, in the enum's order.
  for (const auto& c : cases) {
    EXPECT_EQ(LogImageName(c.Type), c.Name);
    EXPECT_EQ("TREE_" + std::to_string(LogImageIndex(c.Type)), c.Name);
  }
}

struct ClearCase {
  TModalResult Answer;
  int EntriesAfter;
};

class ActivityViewClear : public ::testing::TestWithParam<ClearCase> {};

TEST_P(ActivityViewClear, AsksFirstAndOnlyYesClears) {
  TAppLogger log;
  log.AppendTypedEntry(nullptr, "run", M::lmtError);
  log.AppendEntry(nullptr, "other");
  TScriptedMessageBox box;
  box.SetNextAnswer(GetParam().Answer);
  // Only mrYes clears the log and returns true. mrNo keeps both entries.
  EXPECT_EQ(ConfirmAndClearLog(log, box), GetParam().Answer == mrYes);
  EXPECT_EQ(log.Count(), GetParam().EntriesAfter);
  // Exactly one question is asked, whatever the answer.
  ASSERT_EQ(box.Questions().size(), 1u);
  const TMessageRequest asked = box.Questions()[0].Request;
  EXPECT_EQ(asked.Text, "This action cannot be undone, are you sure ?");
  EXPECT_EQ(asked.Caption, "Clear log contents");
  EXPECT_EQ(asked.Buttons, mbYesNo);
  EXPECT_EQ(asked.Icon, miExclamation);
  EXPECT_EQ(box.Unscripted(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, ActivityViewClear, ::testing::Values(ClearCase{mrYes, 0}, ClearCase{mrNo, 2}));

TEST(ActivityView, ViewAsTextOverwritesTheFileWithTheTextFormAndOpensIt) {
  test::TempDir dir;
  // The old file is longer than the new text, so a leftover tail would show if the file were not
  // truncated.
  const std::string path = dir.WriteFile("log.text.file", "an older and much longer dump that must go away\r\n");
  TAppLogger log;
  TLogItem* run = log.AppendEntry(nullptr, "Run of Documents");
  log.AppendTypedEntry(log.AppendEntry(run, "Errors"), "disk full", M::lmtWarning);
  TScriptedMessageBox box;
  std::vector<std::string> opened;
  EXPECT_TRUE(ViewLogAsText(
      log, path,
      [&](const std::string& Path) {
        opened.push_back(Path);
        return true;
      },
      box));
  // Each nesting level is indented by three spaces, and each line ends in CRLF.
  EXPECT_EQ(dir.ReadFile("log.text.file"), "Run of Documents\r\n   Errors\r\n      disk full\r\n");
  EXPECT_EQ(opened, std::vector<std::string>{path});
  EXPECT_TRUE(box.Questions().empty());
}

TEST(ActivityView, ViewAsTextReportsAFileItCannotWriteAndOpensNothing) {
  test::TempDir dir;
  TAppLogger log;
  log.AppendEntry(nullptr, "entry");
  TScriptedMessageBox box;
  bool opened = false;
  // The parent folder does not exist, so the write fails. The message names the path and the
  // system's reason, and the opener is never called.
  const std::string path = dir / "missing-folder/log.text.file";
  EXPECT_FALSE(ViewLogAsText(
      log, path,
      [&](const std::string&) {
        opened = true;
        return true;
      },
      box));
  EXPECT_FALSE(opened);
  ASSERT_EQ(box.Questions().size(), 1u);
  EXPECT_EQ(box.Questions()[0].Request.Caption, "View as text");
  EXPECT_NE(box.Questions()[0].Request.Text.find(path), std::string::npos);
  EXPECT_NE(box.Questions()[0].Request.Text.find("No such file"), std::string::npos);
}

TEST(ActivityView, ViewAsTextReportsAViewerThatDoesNotStart) {
  test::TempDir dir;
  TAppLogger log;
  TScriptedMessageBox box;
  // An opener returning false is reported, even though the file, here for an empty log, has been
  // written.
  EXPECT_FALSE(ViewLogAsText(
      log, dir / "log.text.file", [](const std::string&) { return false; }, box));
  ASSERT_EQ(box.Questions().size(), 1u);
  EXPECT_EQ(box.Questions()[0].Request.Text, "Unable to open \"" + (dir / "log.text.file") + "\" in a text viewer");
  // The file was written all the same, for the user to open by hand.
  EXPECT_TRUE(std::filesystem::exists(dir / "log.text.file"));
}

TEST(ActivityView, TheTextFileLivesInTheProgramsFolder) {
  test::ScopedHome home;
  EXPECT_EQ(LogTextFilePath(), home.Path() + "/log.text.file");
}

TEST(ActivityView, TheAdapterRefreshesOnlyWhenTheLastRunEnded) {
  int refreshes = 0;
  TActivityRefreshAdapter adapter([&] { ++refreshes; });
  TSubject manager;
  manager.Attach(&adapter);
  // Of the six notifications sent in this test, exactly one leads to a refresh.
  for (int kind : {0, 2, 1, 2}) {
    TCopyManagerNotification n;
    n.Kind = kind;
    manager.Notify(n);
  }
  TBackupCompletedNotification completed;
  manager.Notify(completed);
  TVolumeChangeCollection table;
  TCopyManagerVolumeChangeNotification volume(table);
  manager.Notify(volume);
  EXPECT_EQ(refreshes, 1);
}

TEST(ActivityView, ARefreshAskedForDuringOneFollowsItOnceAndNeverNests) {
  TRefreshGate gate;
  int runs = 0, depth = 0, deepest = 0;
  // The refresh re-enters the gate twice while the first run is still in progress.
  std::function<void()> refresh = [&] {
    ++runs;
    deepest = std::max(deepest, ++depth);
    if (runs == 1) {
      gate.Run(refresh); // two requests while the first runs...
      gate.Run(refresh);
    }
    --depth;
  };
  gate.Run(refresh);
  EXPECT_EQ(runs, 2); // ...give one more refresh
  // deepest stays 1, because the queued run starts only after the first one has returned.
  EXPECT_EQ(deepest, 1);
  EXPECT_FALSE(gate.Busy());
}

TEST(ActivityView, TheGateOpensAgainAfterAFailingRefresh) {
  TRefreshGate gate;
  EXPECT_THROW(gate.Run([] { throw std::runtime_error("view gone"); }), std::runtime_error);
  int runs = 0;
  // The exception passed out through Run, yet the next Run executes, so the gate was released.
  gate.Run([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

} // namespace
} // namespace tarnwall
