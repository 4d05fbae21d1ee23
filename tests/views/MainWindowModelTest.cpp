/*
 * Tests the main window's model functions: row texts and state images, status and summary strings,
 * new-item defaults, the duplicate, rename and delete commands, control states, the editor's
 * accept callbacks, running and stopping, view-contents commands, rule checking, column storage
 * and the shell's tray redraw. Each test builds items in the fixture's list through Item().
 * Commands talk to a fake run control that logs every call as a string, so a test can compare the
 * exact sequence. Message boxes are answered from a scripted queue: a test queues answers with
 * SetNextAnswer before the command, then inspects the recorded questions' captions and texts.
 */
#include "views/MainWindowModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/Usefull.h"
#include "manager/CopyManager.h"
#include "platform/EventLoop.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "shell/Shell.h"
#include "support/TempDir.h"
#include "system/AppLogger.h"

namespace tarnwall {
namespace {

// A copy manager as the commands see it: runs are a set of IDs; a run in
// Unstoppable survives RemoveItemThread's "stopped" (the user gave up
// waiting for it).
class TFakeRuns final : public TItemRunControl {
public:
  // An item counts as running exactly while its ID is in Running.
  bool IsItemRunning(int ItemID) const override { return Running.count(ItemID) != 0; }
  // A zero result drops the ID from Running unless it is in Unstoppable, which models a thread
  // reported stopped that keeps running. A nonzero result, as in the declined case, leaves Running
  // untouched.
  int RemoveItemThread(int ItemID) override {
    Calls.push_back("remove-thread " + std::to_string(ItemID));
    if (RemoveResult == 0 && !Unstoppable.count(ItemID)) Running.erase(ItemID);
    return RemoveResult;
  }
  // Registration always succeeds; only the call is recorded.
  bool RegisterItemHandles(int ItemID) override {
    Calls.push_back("register " + std::to_string(ItemID));
    return true;
  }
  // The result is configurable so a test can force the report for handles that cannot be removed.
  bool RemoveItemHandles(int ItemID) override {
    Calls.push_back("unregister " + std::to_string(ItemID));
    return HandlesRemovable;
  }
  // The " type" suffix lets the accept test check that a copy-type change reached the manager as
  // such.
  bool ItemChanged(int ItemID, bool CopyTypeChanged) override {
    Calls.push_back("changed " + std::to_string(ItemID) + (CopyTypeChanged ? " type" : ""));
    return ChangeAccepted;
  }
  void StopItem(int ItemID) override { Calls.push_back("stop " + std::to_string(ItemID)); }
  void CheckNow() override { Calls.push_back("check"); }

  // Running holds the IDs reported as running; Unstoppable holds the IDs that stay running after a
  // successful RemoveItemThread.
  std::set<int> Running, Unstoppable;
  int RemoveResult = 0;
  bool HandlesRemovable = true;
  bool ChangeAccepted = true;
  // Every call is appended in order as "verb ID", for example "register 3".
  std::vector<std::string> Calls;
};

class MainWindowModelTest : public ::testing::Test {
protected:
  // Members are built in declaration order, so loop_ exists before dispatcher_ binds to it and
  // script_ exists before box_ wraps it.
  MainWindowModelTest() : dispatcher_(loop_), box_(script_) {}

  TMirrorItem& Item(const std::string& Name, std::vector<bool> OfcRules = {false}) {
    TMirrorItem& item = *items_.Add();
    item.Name = Name;
    item.SetDestinationPath("C:\\backup\\" + Name + "\\");
    TRuleCollection rules;
    for (std::size_t i = 0; i < OfcRules.size(); ++i) {
      TRule* rule = rules.Add();
      rule->SourceDirectory = "C:\\src" + std::to_string(i) + "\\";
      rule->OnFileChange = OfcRules[i];
    }
    item.SetRules(rules);
    return item;
  }
  // Lists the captions of every question the scripted box recorded, in the order they were asked.
  std::vector<std::string> Captions() const {
    std::vector<std::string> captions;
    for (const auto& q : script_.Questions()) captions.push_back(q.Request.Caption);
    return captions;
  }

  // Declared first, so it is built before the other members and destroyed after them.
  test::ScopedHome home_;
  platform::TEventLoop loop_;
  platform::TScopedDispatcher dispatcher_;
  platform::TScriptedMessageBox script_;
  platform::TScopedMessageBox box_;
  TMirrorItemList items_;
  TFakeRuns runs_;
};

TEST_F(MainWindowModelTest, RowTextsFollowScheduleKindCopyTypeAndTimes) {
  const TDateTime now = EncodeDateTime(2024, 5, 15, 12, 0, 0); // a Wednesday
  TMirrorItem& days = Item("Days", {false, false});
  days.NextExecution = now + 1.0;
  // The result is indexed by the list column constants.
  TRowTexts texts = RowTexts(days, now);
  // Host paths, as a Linux user reads them; the FTP path below is the server's.
  EXPECT_EQ(texts[lcSource], "/src0, /src1");
  EXPECT_EQ(texts[lcDestination], "/backup/Days");
  // With no rule watching changes, the schedule reads "Specific days"; an unchanged copy type
  // reads "Direct copy".
  EXPECT_EQ(texts[lcOptions], "Specific days, Direct copy");
  // An item with no LastExecuted shows "Never".
  EXPECT_EQ(texts[lcLastExecuted], "Never");
  EXPECT_EQ(texts[lcNextExecution], FormatDateTimeC(now + 1.0));

  TMirrorItem& mixed = Item("Mixed", {false, true});
  mixed.Options().CopyType = moctZIP;
  mixed.LastExecuted = now - 1.0;
  mixed.NextExecution = now - 0.5;
  texts = RowTexts(mixed, now);
  // One watching and one plain rule name both schedules joined by "and"; the ZIP copy type reads
  // "to ZIP file".
  EXPECT_EQ(texts[lcOptions], "Specific days and On file change, to ZIP file");
  EXPECT_EQ(texts[lcLastExecuted], FormatDateTimeC(now - 1.0));
  // A past next execution is still shown as a time because one rule runs on schedule.
  EXPECT_EQ(texts[lcNextExecution], FormatDateTimeC(now - 0.5)) << "not every rule watches changes";

  TMirrorItem& ofc = Item("Ofc", {true, true});
  ofc.IsFTPItem = true;
  ofc.FTPOptions().ServerAddr = "ftp.example";
  ofc.SetDestinationPath("/pub/");
  ofc.NextExecution = now - 0.5;
  texts = RowTexts(ofc, now);
  // When every rule watches changes, only "On file change" is named.
  EXPECT_EQ(texts[lcOptions], "On file change, Direct copy");
  // An FTP destination stays in the server's form, prefixed with the server in parentheses.
  EXPECT_EQ(texts[lcDestination], "(ftp.example) /pub/");
  // An all-watching item whose next execution is past shows N/A.
  EXPECT_EQ(texts[lcNextExecution], "N/A");
  ofc.NextExecution = now + 0.5;
  EXPECT_EQ(NextExecutionText(ofc, now), FormatDateTimeC(now + 0.5)) << "not due yet";
}

TEST_F(MainWindowModelTest, StateImageOfRunningFailedWarnedAndDisabledDays) {
  const TDateTime wednesday = EncodeDateTime(2024, 5, 15, 12, 0, 0);
  TMirrorItem& item = Item("A");
  // The expected images by case: 1 if running; otherwise 4 for an error and 3 for a warning on any
  // day; 2 on a day outside OnDays (the fixture day is a Wednesday and only Monday is set); 5 when
  // enabled but never run; 0 when enabled with a completed run.
  struct Case {
    TMirrorOptionsDays Days;
    TExecutionState Last;
    uint8_t RunState;
    bool Ran;
    int Image;
  } cases[] = {
      {WorkDays, stCompleted, 0, true, 0},          // enabled day, last run completed
      {WorkDays, stCompleted, 0, false, 5},         // never ran: no tick of a good run
      {WorkDays, stError, 0, true, 4},              // a failed last run shows on any day
      {WorkDays, stWarning, 0, true, 3},            // ... and so do warnings
      {DayBit(dtMonday), stCompleted, 0, true, 2},  // disabled day
      {DayBit(dtMonday), stCompleted, 0, false, 2}, // ... never ran either
      {DayBit(dtMonday), stError, 0, true, 4},      // ... but an error shows
      {DayBit(dtMonday), stWarning, 0, true, 3},    // ... and so do warnings
      {DayBit(dtMonday), stError, 1, true, 1},      // running wins
  };
  // One item serves every case; each case sets all four inputs, so nothing carries over from the
  // previous one.
  for (const Case& c : cases) {
    item.Options().OnDays = c.Days;
    item.LastExecutionState = c.Last;
    // A LastExecuted of zero means the item never ran.
    item.LastExecuted = c.Ran ? wednesday - 1.0 : 0.0;
    item.SetRunState(c.RunState);
    EXPECT_EQ(RowStateImage(item, wednesday), c.Image) << int(c.Days) << " " << int(c.Last) << " " << c.Ran;
  }
  // Images are indexes into StateImageNames; two entries are checked to pin that mapping.
  EXPECT_EQ(StateImageNames()[4], "TREE_4");
  EXPECT_EQ(StateImageNames()[5], "STATE_3");
}

TEST_F(MainWindowModelTest, StatusSaysHowTheLastRunEndedInWords) {
  const TDateTime now = EncodeDateTime(2024, 5, 15, 12, 0, 0);
  // TDateTime counts in days, so a minute is 1/1440 of one.
  const TDateTime minute = 1.0 / (24 * 60);
  TMirrorItem& item = Item("A");
  // Worked ages from the cases: 10 s gives "just now"; 0.3 day is 7.2 h, shown as "7 h ago"; 1.2
  // days gives "yesterday"; 3.5 days gives "3 days ago". Warning counts come from the log, in
  // singular for 1 and without a number when the log is empty.
  struct Case {
    TExecutionState Last;
    TDateTime Ran; // 0: never
    TLastRunLog Log;
    std::string Status;
  } cases[] = {
      {stCompleted, 0, {}, "never run"},
      {stCompleted, now - 2 * minute, {}, "OK, 2 min ago"},
      {stCompleted, now - 10.0 / 86400, {}, "OK, just now"},
      {stCompleted, now - 0.3, {}, "OK, 7 h ago"},
      {stCompleted, now - 1.2, {}, "OK, yesterday"},
      {stCompleted, now - 3.5, {}, "OK, 3 days ago"},
      {stWarning, now - 5 * minute, {3, "x"}, "3 warnings, 5 min ago"},
      {stWarning, now - 5 * minute, {1, "x"}, "1 warning, 5 min ago"},
      {stWarning, now - 5 * minute, {}, "warnings, 5 min ago"}, // the log no longer holds the run
      {stError, now - minute, {0, "Disk not connected: C:\\backup\\A\\"}, "failed: Disk not connected: /backup/A"},
      {stError, 0, {}, "failed"}, // a run stopped before its first file has no last run
  };
  // Status is read through RowTexts with a log, so each case passes its own TLastRunLog.
  for (const Case& c : cases) {
    item.LastExecutionState = c.Last;
    item.LastExecuted = c.Ran;
    EXPECT_EQ(RowTexts(item, now, c.Log)[lcStatus], c.Status);
  }
  // A long reason is cut; what a run does while it runs wins.
  item.LastExecutionState = stError;
  // A 200-character reason is cut to 80 after the "failed: " prefix, giving 8 + 80 = 88
  // characters.
  EXPECT_EQ(LastRunText(item, now, {0, std::string(200, 'x')}).size(), std::string("failed: ").size() + 80);
  // While the item runs, its status text replaces the last-run text verbatim, even when that text
  // is empty.
  item.SetRunState(1);
  item.SetStatusText("Scanning");
  EXPECT_EQ(RowTexts(item, now)[lcStatus], "Scanning");
  item.SetStatusText("");
  EXPECT_EQ(RowTexts(item, now)[lcStatus], "");
}

TEST_F(MainWindowModelTest, TheSummaryCountsWhatNeedsALook) {
  // An empty list has its own wording rather than "0 backups".
  EXPECT_EQ(ItemsSummary(items_), "No backups yet");
  TMirrorItem& a = Item("A");
  a.LastExecuted = 1000;
  EXPECT_EQ(ItemsSummary(items_), "1 backup, OK");
  TMirrorItem& b = Item("B");
  // A never-run item stops the list counting as OK.
  EXPECT_EQ(ItemsSummary(items_), "2 backups: 1 never run");
  b.LastExecuted = 1000;
  EXPECT_EQ(ItemsSummary(items_), "2 backups, all OK");
  a.LastExecutionState = stError;
  b.LastExecutionState = stWarning;
  Item("C").SetRunState(1);
  // C is running and never ran, yet it is counted only as running; A and B are counted by their
  // last state.
  EXPECT_EQ(ItemsSummary(items_), "3 backups: 1 running, 1 failed, 1 with warnings");
}

TEST_F(MainWindowModelTest, ANewItemRunsEveryDayFromTheNextNoon) {
  const TDateTime day = EncodeDate(2024, 5, 15);
  // Fractions of a day give times: 9.5/24 is 9:30, so the first run is that day's noon; at noon
  // exactly, and at 15:00 (15/24), it is the next day's noon (day + 1.5).
  const std::pair<TDateTime, TDateTime> cases[] = {
      {day + 9.5 / 24, day + 0.5},  // morning: today at noon
      {day + 0.5, day + 1.5},       // noon itself is not "next"
      {day + 15.0 / 24, day + 1.5}, // afternoon: tomorrow
  };
  for (const auto& [now, first] : cases) {
    // Each pass appends a fresh item to items_.
    TMirrorItem& item = Item("New");
    PrepareNewItem(item, now);
    EXPECT_EQ(item.Options().OnDays, EveryDay);
    EXPECT_EQ(item.KeepNOlderBackups, TMirrorItem::NewItemKeptBackups);
    EXPECT_NEAR(item.NextExecution, first, 1e-9);
    EXPECT_EQ(OptionsText(item), "Every day, Direct copy");
    // Adding a watching rule to an every-day item joins both schedules with "and".
    item.Rules().Add()->OnFileChange = true;
    EXPECT_EQ(OptionsText(item), "Every day and On file change, Direct copy");
  }
  // An item read from a store without days keeps the stored default.
  EXPECT_EQ(TMirrorItem(nullptr).Options().OnDays, WorkDays);
  EXPECT_EQ(TMirrorItem(nullptr).KeepNOlderBackups, 1);
}

TEST_F(MainWindowModelTest, DuplicateNamesCountUpWithoutASpace) {
  TMirrorItem& source = Item("Docs", {true});
  // A non-null ListItem stands for the source's row, so the test can check the copy does not share
  // it.
  source.ListItem = &source; // the source's row
  source.SetRunState(1);
  // The copy gets no row and run state 0, but it gets copies of the rules. The run control sees
  // "check" first and then "register" with the copy's new ID.
  TMirrorItem& first = DuplicateItem(items_, source, runs_);
  EXPECT_EQ(first.Name, "Copy of Docs");
  EXPECT_EQ(first.Rules().Items(0)->SourceDirectory, "C:\\src0\\");
  EXPECT_EQ(first.ListItem, nullptr);
  EXPECT_EQ(first.RunState(), 0);
  EXPECT_EQ(runs_.Calls, (std::vector<std::string>{"check", "register " + std::to_string(first.ID())}));
  // Further copies put the counter in parentheses straight after "Copy of ", with no space before
  // the name.
  EXPECT_EQ(DuplicateItem(items_, source, runs_).Name, "Copy of (1)Docs");
  EXPECT_EQ(DuplicateItem(items_, source, runs_).Name, "Copy of (2)Docs");
  // Exact names: another letter case is not taken.
  Item("copy of Other");
  EXPECT_EQ(DuplicateName(items_, "Other"), "Copy of Other");
}

TEST_F(MainWindowModelTest, RenameInPlace) {
  TMirrorItem& alpha = Item("Alpha");
  Item("Beta");
  // Another letter case only: no validation (it would count the item itself).
  EXPECT_TRUE(RenameItem(items_, alpha, "ALPHA"));
  EXPECT_EQ(alpha.Name, "ALPHA");
  EXPECT_TRUE(script_.Questions().empty());

  // "beta" clashes with "Beta", so the clash check ignores case. The name is kept and
  // ExcludeFromNameCheck is left false afterwards.
  EXPECT_FALSE(RenameItem(items_, alpha, "beta"));
  EXPECT_EQ(alpha.Name, "ALPHA");
  EXPECT_FALSE(alpha.ExcludeFromNameCheck);
  // "a.b" is also refused with a validation error; only the caption is checked for it.
  EXPECT_FALSE(RenameItem(items_, alpha, "a.b"));
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Validation error", "Validation error"}));
  EXPECT_EQ(script_.Questions()[0].Request.Text, "Item with this name already exists, please choose another name");

  EXPECT_TRUE(RenameItem(items_, alpha, "Gamma"));
  EXPECT_EQ(alpha.Name, "Gamma");
  // Renaming to the current name returns false, so the caller has nothing to save.
  EXPECT_FALSE(RenameItem(items_, alpha, "Gamma")) << "nothing changed: nothing to save";
}

TEST_F(MainWindowModelTest, DeleteKeepsItemsWhoseRunGoesOn) {
  TMirrorItem& idle = Item("Idle");
  TMirrorItem& unstoppable = Item("Unstoppable");
  TMirrorItem& declined = Item("Declined");
  // Each row pointer is the item itself, so the returned rows can be compared with item addresses.
  idle.ListItem = &idle;
  unstoppable.ListItem = &unstoppable;
  declined.ListItem = &declined;
  runs_.Running = {unstoppable.ID()};
  runs_.Unstoppable = {unstoppable.ID()};

  // Answering No to the confirmation removes nothing and returns no rows.
  script_.SetNextAnswer(platform::mrNo);
  EXPECT_TRUE(DeleteItems(items_, {&idle}, runs_).empty());
  EXPECT_EQ(items_.Count(), 3);

  // The answers are Yes for the confirmation and OK for the error box about the run that stays.
  script_.SetNextAnswer(platform::mrYes);
  script_.SetNextAnswer(platform::mrOk);
  // The unstoppable item, listed first, is kept with a message. Only idle is removed, and only its
  // row is returned.
  const std::vector<void*> rows = DeleteItems(items_, {&unstoppable, &idle}, runs_);
  EXPECT_EQ(rows, std::vector<void*>{static_cast<void*>(&idle)});
  ASSERT_EQ(items_.Count(), 2);
  EXPECT_EQ(items_.GetCollectionItem(0), &unstoppable);
  EXPECT_EQ(script_.Questions().back().Request.Text, "Unable to find the item or stop the thread - see activity log");

  // The user declines to stop the run: kept without a word.
  runs_.Running = {declined.ID()};
  // A nonzero result from RemoveItemThread keeps the item without any message beyond the
  // confirmation.
  runs_.RemoveResult = 1;
  script_.Clear();
  script_.SetNextAnswer(platform::mrYes);
  EXPECT_TRUE(DeleteItems(items_, {&declined}, runs_).empty());
  EXPECT_EQ(script_.Questions().size(), 1u);
  EXPECT_EQ(items_.Count(), 2);

  // An item open in an editor stays (the editor writes back into it).
  declined.EditDialog = &declined;
  runs_.RemoveResult = 0;
  script_.SetNextAnswer(platform::mrYes);
  script_.SetNextAnswer(platform::mrOk);
  EXPECT_TRUE(DeleteItems(items_, {&declined}, runs_).empty());
  EXPECT_EQ(script_.Questions().back().Request.Caption, "Items are being edited");
  declined.EditDialog = nullptr;

  // A run that stops lets the item go; handles that cannot be removed are
  // reported but do not keep an idle item.
  runs_.RemoveResult = 0;
  // Handle removal now fails, but the report does not keep the items: both go and both rows
  // return.
  runs_.HandlesRemovable = false;
  const int unstoppableId = unstoppable.ID();
  runs_.Unstoppable.clear();
  script_.SetNextAnswer(platform::mrYes);
  script_.SetNextAnswer(platform::mrOk);
  EXPECT_EQ(DeleteItems(items_, {&declined, &unstoppable}, runs_).size(), 2u);
  EXPECT_EQ(items_.Count(), 0);
  EXPECT_EQ(script_.Questions().back().Request.Text,
            "Unable to remove handler for item with ID " + std::to_string(unstoppableId));
  EXPECT_EQ(script_.Unscripted(), 0u);
}

// Uses a real copy manager before it has any handles, so RemoveItemHandles succeeds and deleting
// asks only for confirmation.
TEST_F(MainWindowModelTest, DeletingBeforeTheManagersFirstTickIsNoHandlerFailure) {
  TAppLogger logger;
  TCopyManager manager(logger);
  manager.ItemList = &items_;
  TCopyManagerRunControl runs(manager);
  const int id = Item("A").ID();
  ASSERT_FALSE(manager.Handles().has_value());
  EXPECT_TRUE(runs.RemoveItemHandles(id));
  script_.SetNextAnswer(platform::mrYes);
  EXPECT_EQ(DeleteItems(items_, {items_.GetCollectionItem(0)}, runs).size(), 1u);
  EXPECT_EQ(script_.Questions().size(), 1u) << "only the confirmation";
}

TEST_F(MainWindowModelTest, ControlStates) {
  TConfiguration config;
  TMirrorItem& zip = Item("Zip");
  zip.Options().CopyType = moctZIP;
  TMirrorItem& copy = Item("Copy");
  TMirrorItem& other = Item("Other");

  // An empty selection disables every command checked here.
  TControlStates none = ControlStates({}, runs_, config);
  EXPECT_FALSE(none.Edit || none.Duplicate || none.Stop || none.ViewContents);

  TControlStates one = ControlStates({&zip}, runs_, config);
  EXPECT_TRUE(one.Edit && one.Duplicate);
  // A ZIP item can be viewed only once a ZIP utility is configured.
  EXPECT_FALSE(one.ViewContents) << "no ZIP viewer configured";
  config.ZipFileUtility = "/usr/bin/true";
  EXPECT_TRUE(ControlStates({&zip}, runs_, config).ViewContents);

  config.ZipFileUtility.clear();
  runs_.Running = {zip.ID()};
  // A running item in the selection enables Stop and disables Duplicate.
  TControlStates two = ControlStates({&zip, &copy}, runs_, config);
  EXPECT_TRUE(two.Stop);
  EXPECT_FALSE(two.Duplicate);
  EXPECT_FALSE(two.ViewContents) << "the walk ends at the first running item";
  // Items that are not ZIP can be viewed with no utility configured.
  EXPECT_TRUE(ControlStates({&copy, &other}, runs_, config).ViewContents);
  EXPECT_FALSE(ControlStates({&copy, &other}, runs_, config).Stop);

  // The idle priority class shows as PriorityLow.
  config.ThreadPriority = platform::IDLE_PRIORITY_CLASS;
  EXPECT_TRUE(ControlStates({}, runs_, config).PriorityLow);
}

TEST_F(MainWindowModelTest, AcceptCallbacksOfTheEditor) {
  TMirrorItem& alpha = Item("Alpha");
  Item("Beta");
  // The editor works on a copy of alpha, renamed so that it clashes with Beta.
  TMirrorItem edited(nullptr);
  edited.Assign(&alpha);
  edited.Name = "Beta";
  EXPECT_FALSE(AcceptNewItem(items_, edited));
  EXPECT_FALSE(AcceptEditedItem(items_, alpha, edited, runs_));
  // The same clash gets a different caption in each callback.
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Item options are invalid", "Validation error"}));
  EXPECT_TRUE(runs_.Calls.empty()) << "an invalid name never reaches the manager";

  // With the name restored and the copy type changed, a refusal from the manager fails the accept
  // with its own message.
  edited.Name = "Alpha";
  edited.Options().CopyType = moctZIP;
  runs_.ChangeAccepted = false;
  EXPECT_FALSE(AcceptEditedItem(items_, alpha, edited, runs_));
  EXPECT_EQ(script_.Questions().back().Request.Text, "Unable to change the copy type of the item!");
  EXPECT_EQ(runs_.Calls.back(), "changed " + std::to_string(alpha.ID()) + " type");
  runs_.ChangeAccepted = true;
  EXPECT_TRUE(AcceptEditedItem(items_, alpha, edited, runs_));
}

TEST_F(MainWindowModelTest, RunAndStopSelected) {
  TMirrorItem& a = Item("A");
  TMirrorItem& b = Item("B");
  // Passing true marks every selected item both Forced and PreviewOnly; false clears PreviewOnly
  // again.
  RunItems({&a, &b}, true, runs_);
  EXPECT_TRUE(a.Options().Forced && a.Options().PreviewOnly && b.Options().PreviewOnly);
  RunItems({&a}, false, runs_);
  EXPECT_FALSE(a.Options().PreviewOnly);

  runs_.Calls.clear();
  runs_.Running = {b.ID()};
  // Answering No to the confirmation stops nothing.
  script_.SetNextAnswer(platform::mrNo);
  StopItems({&a, &b}, runs_);
  EXPECT_TRUE(runs_.Calls.empty());
  script_.SetNextAnswer(platform::mrYes);
  StopItems({&a, &b}, runs_);
  // After Yes, only the running item b gets a stop call.
  EXPECT_EQ(runs_.Calls, (std::vector<std::string>{"stop " + std::to_string(b.ID())}));
  EXPECT_EQ(Captions().back(), "Confirmation");
}

TEST_F(MainWindowModelTest, ViewContentsCommands) {
  test::TempDir dir;
  TConfiguration config;
  TMirrorItem& copy = Item("Copy");
  // Builds the drive form of the temporary folder: "C:" followed by its path with every slash
  // turned into a backslash.
  std::string destination = "C:" + dir.Path() + "/";
  std::replace(destination.begin(), destination.end(), '/', '\\');
  copy.SetDestinationPath(destination);
  TMirrorItem& ftp = Item("Ftp");
  ftp.IsFTPItem = true;
  ftp.FTPOptions().ServerAddr = "host";
  ftp.SetDestinationPath("/pub/b/");
  TMirrorItem& zip = Item("Zip");
  zip.Options().CopyType = moctZIP;
  zip.SetDestinationPath("C:\\arch\\");

  // A plain copy opens its destination folder, in host form, with xdg-open.
  EXPECT_EQ(ViewContentsCommand(copy, config).Arguments, (std::vector<std::string>{"xdg-open", dir.Path() + "/"}));
  EXPECT_EQ(ViewContentsCommand(ftp, config).Text, "xdg-open ftp://host/pub/b/");
  // Without a ZIP utility, a ZIP item has no command at all.
  EXPECT_TRUE(ViewContentsCommand(zip, config).Arguments.empty());
  config.ZipFileUtility = "/usr/bin/viewer";
  const TViewCommand viewer = ViewContentsCommand(zip, config);
  // The archive is the destination plus the item name and ".zip", in host form.
  EXPECT_EQ(viewer.Arguments, (std::vector<std::string>{"/usr/bin/viewer", "/arch/Zip.zip"}));
  // Text quotes each argument for display.
  EXPECT_EQ(viewer.Text, "\"/usr/bin/viewer\" \"/arch/Zip.zip\"");
  // Stored in drive form, as the configuration window stores it: run on the host.
  config.ZipFileUtility = "C:\\usr\\bin\\viewer";
  EXPECT_EQ(ViewContentsCommand(zip, config).Arguments[0], "/usr/bin/viewer");
  config.ZipFileUtility = "/usr/bin/viewer";

  std::vector<std::string> status;
  script_.SetNextAnswer(platform::mrOk);
  // The runner accepts only xdg-open, so the viewer fails. Both runs still log a status line, and
  // the failure raises one error box.
  ViewContents(
      {&ftp, &zip}, config, [&](const std::string& Text) { status.push_back(Text); },
      [](const std::vector<std::string>& Args) { return Args[0] == "xdg-open"; });
  EXPECT_EQ(status, (std::vector<std::string>{"Running: xdg-open ftp://host/pub/b/", "Running: " + viewer.Text}));
  ASSERT_EQ(script_.Questions().size(), 1u);
  EXPECT_EQ(script_.Questions()[0].Request.Text, "Error executing: " + viewer.Text);
}

TEST_F(MainWindowModelTest, CheckAllRulesListsEachFailingItem) {
  test::TempDir dir;
  TMirrorItem& good = Item("Good");
  TRuleCollection rules;
  // The source is the temporary folder in drive form, so the good item's rule finds its folder.
  rules.Add()->SourceDirectory = "C:" + dir.Path() + "\\";
  good.SetRules(rules);
  script_.SetNextAnswer(platform::mrOk);
  CheckAllRules(items_);
  EXPECT_EQ(script_.Questions().back().Request.Text, "All rules for all items are OK");
  EXPECT_EQ(script_.Questions().back().Request.Caption, "Rules OK");

  // Both new items read C:\src0\, which does not exist, so each one fails.
  Item("Bad1");
  Item("Bad2");
  script_.SetNextAnswer(platform::mrOk);
  CheckAllRules(items_);
  const std::string text = script_.Questions().back().Request.Text;
  EXPECT_EQ(script_.Questions().back().Request.Caption, "Error list");
  // Host paths, in the folder and in the reason.
  EXPECT_EQ(text.rfind("The following rules have errors: \r\r/src0 - Source directory \"/src0\", does not exist", 0),
            0u)
      << text;
  // There are two carriage returns after the header and one between the two failing lines, three
  // in all.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 3) << "two lines";
}

TEST_F(MainWindowModelTest, ListColumnsAreSavedFromDetailsAndReadOnlyInTheirShape) {
  // Only leaving the report view saves the columns; other style changes do not.
  EXPECT_TRUE(StyleChangeSavesColumns(vsReport, vsIcon));
  EXPECT_FALSE(StyleChangeSavesColumns(vsIcon, vsList));
  EXPECT_FALSE(StyleChangeSavesColumns(vsSmallIcon, vsReport));

  TUsefull store;
  store.RecordHiveOnDestroy = false;
  TListColumns columns("TListColumn");
  DefaultListColumns(columns);
  // The default status column is right-justified.
  EXPECT_EQ(columns.Items(lcStatus)->Alignment, taRightJustify);
  columns.Items(lcSource)->Width = 321;
  WriteListColumns(store, true, columns);
  TListColumns read("TListColumn");
  DefaultListColumns(read);
  ReadListColumns(store, true, read);
  EXPECT_EQ(read.Items(lcSource)->Width, 321);

  columns.Delete(lcStatus);
  WriteListColumns(store, false, columns);
  // Resetting to defaults first means an unread layout leaves default widths instead of the
  // earlier 321.
  DefaultListColumns(read);
  ReadListColumns(store, false, read);
  // A stored layout with one column fewer is ignored, so the column count and widths stay the
  // defaults.
  EXPECT_EQ(read.Count(), ListColumnCount) << "a stored layout of another shape is not taken";
  TListColumns defaults("TListColumn");
  DefaultListColumns(defaults);
  EXPECT_EQ(read.Items(lcSource)->Width, defaults.Items(lcSource)->Width);
}

TEST_F(MainWindowModelTest, OpeningTheActivityWindowClearsUnreadAndRedrawsTheTray) {
  class TTrayView : public TShellView {
  public:
    void SetTrayIcon(int Index) override { Icons.push_back(Index); }
    void RequestClose() override {}
    std::vector<int> Icons;
  } view;
  TCommon common;
  TShell shell(common, view);
  // With an unread error and running items, the three ticks should set the icons 6, 4 and 1 in
  // turn. UnreadShown between the first two ticks clears the flag and so changes the next icon.
  shell.Configuration.UnreadErrorExists = true;
  shell.ItemsRunning = true;
  shell.HousekeepingTick();
  shell.UnreadShown();
  shell.HousekeepingTick();
  shell.ItemsRunning = false;
  shell.HousekeepingTick();
  EXPECT_EQ(view.Icons, (std::vector<int>{6, 4, 1}));
  EXPECT_FALSE(shell.Configuration.UnreadErrorExists);
}

} // namespace
} // namespace tarnwall
