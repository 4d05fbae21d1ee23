/*
 * Drives TCopyManager by calling its timer handler directly instead of waiting for real ticks.
 * TTestManager can hold copy runs at a TGate in their prepare phase, and it can answer the
 * keep-waiting question from a test callback. TRecorder observes the manager and collects
 * notification kinds, volume table sizes and completed item IDs. The fixture links the manager to
 * the shared item list, configuration and scripted message box. Tests then poll with
 * loop_.RunUntil until runs reach the gate or finish, and reap the finished threads afterwards.
 */
#include "manager/CopyManager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <sstream>
#include <thread>

#include "config/ConfigurationObject.h"
#include "copy/CopyTestSupport.h"
#include "devices/ftp/FtpClientServers.h"
#include "manager/SpeedCheck.h"
#include "platform/Clock.h"
#include "platform/MessageBox.h"

namespace tarnwall {
namespace {

// Holds runs in their prepare phase until opened; a run also leaves when it
// is terminated, unless the gate ignores that (a run that does not answer).
struct TGate {
  std::mutex Mutex;
  std::condition_variable Changed;
  bool IsOpen = false;
  bool IgnoreTerminate = false;
  // Number of runs blocked in PrepareDestination right now, read by WaitAtGate under Mutex.
  int Waiting = 0;
  void Open() {
    std::lock_guard<std::mutex> lock(Mutex);
    IsOpen = true;
    // The broadcast happens under the lock, so no waiter can miss the change between checking
    // IsOpen and waiting.
    Changed.notify_all();
  }
};

class TGatedCopy : public TDirectCopy {
public:
  TGatedCopy(TAppLogger& Log, TGate& Gate) : TDirectCopy(Log), gate_(Gate) {}

protected:
  // The wait uses 5 ms timeouts rather than a plain wait because nothing notifies Changed on
  // termination, so Terminated() has to be polled. With IgnoreTerminate set, only Open releases
  // the run.
  void PrepareDestination() override {
    std::unique_lock<std::mutex> lock(gate_.Mutex);
    ++gate_.Waiting;
    while (!gate_.IsOpen && (gate_.IgnoreTerminate || !Terminated()))
      gate_.Changed.wait_for(lock, std::chrono::milliseconds(5));
    // Waiting goes down before the lock is released, so WaitAtGate never counts a run that has
    // already left.
    --gate_.Waiting;
    // The gate mutex is released before the real preparation, so the base class's work never holds
    // it.
    lock.unlock();
    TDirectCopy::PrepareDestination();
  }

private:
  // Refers to the fixture's gate_, which is declared before manager_ and therefore outlives the
  // manager.
  TGate& gate_;
};

class TTestManager : public TCopyManager {
public:
  using TCopyManager::TCopyManager;
  TGate* Gate = nullptr; // runs are gated while set
  std::function<bool()> KeepWaiting;
  int KeepWaitingAsked = 0;
  // Sets the manager's stop-wait timing: the slice length in milliseconds and how many slices pass
  // before ConfirmKeepWaiting is asked.
  void Slices(int Ms, int Count) {
    StopSliceMs = Ms;
    StopSlicesBeforeAsking = Count;
  }

protected:
  std::unique_ptr<TCopyBase> CreateCopyThread(TMirrorItem& Item) override {
    // Only moctCopy items are gated. Other copy types, such as the ZIP run, take the manager's own
    // thread.
    if (Gate != nullptr && Item.Options().CopyType == moctCopy) return std::make_unique<TGatedCopy>(Logger(), *Gate);
    return TCopyManager::CreateCopyThread(Item);
  }
  bool ConfirmKeepWaiting(TCopyBase& Thread) override {
    ++KeepWaitingAsked;
    // A test callback, when set, replaces the manager's own answer; every question is still
    // counted first.
    if (KeepWaiting) return KeepWaiting();
    return TCopyManager::ConfirmKeepWaiting(Thread);
  }
};

class TRecorder : public TObserver {
public:
  void Update(TNotificationContext& Notification) override {
    if (auto* n = dynamic_cast<TCopyManagerNotification*>(&Notification)) Kinds.push_back(n->Kind);
    if (auto* v = dynamic_cast<TCopyManagerVolumeChangeNotification*>(&Notification)) {
      // Only VolumeTables is guarded by Mutex; Kinds and Completed are appended without it.
      std::lock_guard<std::mutex> lock(Mutex);
      VolumeTables.push_back(v->VolumeChangeCollection().Count());
    }
    if (auto* c = dynamic_cast<TBackupCompletedNotification*>(&Notification)) Completed.push_back(c->ItemID);
  }
  std::vector<int> Kinds;
  std::vector<int> Completed;
  std::mutex Mutex;
  std::vector<int> VolumeTables; // entries in each volume notification
};

class CopyManagerTest : public test::CopyRunTest {
protected:
  // box_ is built from script_, so the questions the manager asks during the tests are answered
  // and recorded by script_.
  CopyManagerTest() : box_(script_) {
    manager_.ItemList = &items_;
    manager_.Configuration = &config_;
    manager_.Attach(&recorder_);
  }
  ~CopyManagerTest() override {
    // The gate is opened before Stop, otherwise a run still held at it would keep Stop waiting.
    gate_.Open();
    manager_.Stop();
  }

  TMirrorItem& DueItem(const std::string& Name) {
    TMirrorItem& item = NewItem(Name, dir_.Path() + "/src-" + Name, dir_.Path() + "/dst-" + Name);
    dir_.WriteFile("src-" + Name + "/file.txt", Name);
    // Forced makes the item start at the next tick whatever its schedule, and even while scheduled
    // runs are paused.
    item.Options().Forced = true;
    return item;
  }
  bool Running(const TMirrorItem& Item) const { return manager_.IsItemRunning(Item.ID()); }
  // Waits until the gated runs have reached the gate (or no run is left).
  void WaitAtGate(int Count) {
    // The check is polled under the gate mutex, with up to 20 s for the runs to arrive.
    ASSERT_TRUE(loop_.RunUntil(
        [&] {
          std::lock_guard<std::mutex> lock(gate_.Mutex);
          return gate_.Waiting == Count;
        },
        20000));
  }
  void WaitIdle() {
    ASSERT_TRUE(loop_.RunUntil([&] { return manager_.Threads().Count() == 0; }, 60000));
    // Finished threads are reaped once none are counted, before the next tick runs.
    manager_.Threads().Reap();
  }
  // Builds one line per top-level log entry: the entry's text with its message type number in
  // brackets, as later matched by strings like "[3]".
  std::string TopLevel() const {
    std::string out;
    for (int i = 0; i < log_.Count(); ++i)
      out += log_.Root()->GetChild(i)->Text() + " [" +
             std::to_string(static_cast<int>(log_.Root()->GetChild(i)->MsgType())) + "]\n";
    return out;
  }

  platform::TScriptedMessageBox script_;
  platform::TScopedMessageBox box_;
  TConfiguration config_;
  TGate gate_;
  // Declared after gate_, so it is destroyed before the gate its gated runs refer to.
  TTestManager manager_{log_};
  TRecorder recorder_;
};

TEST_F(CopyManagerTest, LimitStartsDueItemsInListOrderOnLaterTicks) {
  // With the limit at one, each tick can start at most one item, taken in list order.
  config_.MaxConcurrentThreads = 1;
  manager_.Gate = &gate_;
  TMirrorItem& a = DueItem("A");
  TMirrorItem& b = DueItem("B");
  TMirrorItem& c = DueItem("C");

  manager_.TimerEventHandler();
  WaitAtGate(1);
  EXPECT_TRUE(Running(a));
  EXPECT_FALSE(Running(b) || Running(c));
  EXPECT_EQ(manager_.Status(), "1 item(s) running");
  // Only the notifications of the first tick are seen so far; the later ones are checked by their
  // last two entries.
  EXPECT_EQ(recorder_.Kinds, (std::vector<int>{0, 2}));

  manager_.TimerEventHandler(); // the limit holds
  EXPECT_FALSE(Running(b) || Running(c));

  gate_.Open();
  WaitIdle();
  manager_.Gate = nullptr; // the rest run straight through
  for (TMirrorItem* next : {&b, &c}) {
    manager_.TimerEventHandler();
    EXPECT_TRUE(Running(*next)) << next->Name;
    // While B runs, C must not have started in the same tick.
    EXPECT_FALSE(Running(c) && next == &b);
    WaitIdle();
  }
  manager_.TimerEventHandler();
  EXPECT_EQ(manager_.Status(), "Idle");
  ASSERT_GE(recorder_.Kinds.size(), 4u);
  EXPECT_EQ(std::vector<int>(recorder_.Kinds.end() - 2, recorder_.Kinds.end()), (std::vector<int>{2, 1}));
  // Completion order follows the order of the list: A, B, then C.
  EXPECT_EQ(recorder_.Completed, (std::vector<int>{a.ID(), b.ID(), c.ID()}));
  for (const char* name : {"A", "B", "C"})
    EXPECT_EQ(test::ReadHostFile(dir_.Path() + "/dst-" + name + "/file.txt"), name);
}

TEST_F(CopyManagerTest, PausedScheduledRunsWaitAndForcedOnesStillRun) {
  TMirrorItem& due = DueItem("Due");
  due.Options().Forced = false;
  // Due is a scheduled item, not a forced one, so the pause applies to it.
  due.Options().OnDays = 0x7F;
  due.NextExecution = platform::Now() - 1.0; // due by its schedule
  TMirrorItem& forced = DueItem("Forced");
  // The pause lasts one clock unit past now. Forced items start anyway, while Due waits.
  manager_.ScheduledRunsPausedUntil = platform::Now() + 1.0;
  manager_.TimerEventHandler();
  EXPECT_TRUE(Running(forced));
  EXPECT_FALSE(Running(due));
  WaitIdle();
  // Even with Forced finished and the slot free, a second tick still leaves Due paused.
  manager_.TimerEventHandler();
  EXPECT_FALSE(Running(due)) << "still paused";
  manager_.ScheduledRunsPausedUntil = platform::Now() - 1.0 / 86400; // the pause is over
  manager_.TimerEventHandler();
  EXPECT_TRUE(Running(due));
  WaitIdle();
}

TEST_F(CopyManagerTest, EachCopyTypeGetsItsRun) {
  TMirrorItem& zip = DueItem("Zipped");
  // The ZIP item writes an archive named after itself, while the other item copies its file as it
  // is.
  zip.Options().CopyType = moctZIP;
  TMirrorItem& mirror = DueItem("Mirrored");
  manager_.TimerEventHandler();
  WaitIdle();
  EXPECT_EQ(zip.LastExecutionState, stCompleted) << test::DumpEntry(log_.Root());
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() + "/dst-Zipped/Zipped.zip"));
  EXPECT_EQ(mirror.LastExecutionState, stCompleted);
  EXPECT_EQ(test::ReadHostFile(dir_.Path() + "/dst-Mirrored/file.txt"), "Mirrored");
}

TEST_F(CopyManagerTest, ChangesMakeTheItemDueAfterTheDelayAndChangesDuringARunAreDropped) {
  // Times are in days, so the fraction .5 is noon of that day.
  platform::TManualClock clock(46'000.5); // a Tuesday, noon
  platform::TScopedClock scoped(clock);
  manager_.Gate = &gate_;
  std::filesystem::create_directories(dir_.Path() + "/src");
  TMirrorItem& item = NewItem("Watched", dir_.Path() + "/src", dir_.Path() + "/dst");
  // A rule set to react to file changes makes the tick create a change-watch handle for the
  // source.
  item.Rules().Items(0)->OnFileChange = true;
  item.DelayIntervalEnabled = true;
  // Five minutes, as the assertions below show: the run starts exactly 5:00 after the last change.
  item.DelayInterval = 5;
  item.NextExecution = clock.Now();
  ASSERT_TRUE(item.AllRulesOFC());

  manager_.TimerEventHandler();
  ASSERT_TRUE(manager_.Handles() && manager_.Handles()->size() == 1u);
  EXPECT_FALSE(Running(item)) << "no change seen yet";

  dir_.WriteFile("src/a.txt", "1");
  // The tick sees the first change and marks the item Ready, but it does not start it yet.
  manager_.TimerEventHandler();
  EXPECT_TRUE(item.Options().Ready);
  EXPECT_FALSE(Running(item));
  clock.Advance(4 * OneMinute);
  dir_.WriteFile("src/sub/b.txt", "2"); // pushes the time out again
  manager_.TimerEventHandler();
  // Second change at 4:00, plus 4:59 gives 8:59, one second short of 4:00 + 5:00.
  clock.Advance(4 * OneMinute + 59 * OneSecond);
  manager_.TimerEventHandler();
  EXPECT_FALSE(Running(item)) << "less than five minutes after the last change";
  // At 9:00, five minutes after the last change, the run starts.
  clock.Advance(1 * OneSecond);
  manager_.TimerEventHandler();
  WaitAtGate(1);
  EXPECT_TRUE(Running(item));

  // The run is still held in its prepare phase, before any copying.
  dir_.WriteFile("src/during.txt", "3"); // seen while the item runs
  manager_.TimerEventHandler();
  gate_.Open();
  WaitIdle();
  clock.Advance(10 * OneMinute);
  manager_.TimerEventHandler();
  EXPECT_FALSE(Running(item));
  EXPECT_FALSE(item.Options().Ready) << "the change made during the run was dropped";
  // The file was written before the gate opened, so the copy that followed included it.
  EXPECT_EQ(test::ReadHostFile(dir_.Path() + "/dst/during.txt"), "3") << "(the run itself copied it)";
}

TEST_F(CopyManagerTest, DelayedStartAndCheckNowSetTheTimer) {
  // Start is called twice. The second call resets the delay, and the status uses the singular only
  // for one minute.
  for (int minutes : {1, 2}) {
    config_.StartDelay = minutes;
    manager_.Start();
    EXPECT_EQ(manager_.Status(),
              minutes == 1 ? "Copy start will be delayed for 1 minute" : "Copy start will be delayed for 2 minutes");
    // The delay is converted to milliseconds: 2 minutes gives 120000 ms.
    EXPECT_EQ(manager_.TimerInterval(), 60000u * static_cast<unsigned>(minutes));
    EXPECT_TRUE(manager_.TimerEnabled());
  }
  // The first tick after a delayed start puts the interval back to the normal tick period.
  manager_.TimerEventHandler();
  EXPECT_EQ(manager_.TimerInterval(), ManagerTickMs);
  EXPECT_EQ(manager_.Status(), "Idle");
  manager_.CheckNow();
  // CheckNow sets a 1 ms interval so the event loop fires a tick almost at once. The manual call
  // above is the first tick, so the next one makes TickCount 2.
  EXPECT_EQ(manager_.TimerInterval(), 1u);
  EXPECT_TRUE(loop_.RunUntil([&] { return manager_.TickCount() == 2; }, 5000)) << "a tick follows at once";
  EXPECT_EQ(manager_.TimerInterval(), ManagerTickMs);
}

TEST_F(CopyManagerTest, RemoveItemThreadAnswersByState) {
  config_.LogCMThreads = true;
  manager_.Gate = &gate_;
  std::filesystem::create_directories(dir_.Path() + "/s1");
  TMirrorItem& idle = NewItem("Idle", dir_.Path() + "/s1", dir_.Path() + "/d1");
  idle.Rules().Items(0)->OnFileChange = true;
  TMirrorItem& busy = DueItem("Busy");
  busy.Rules().Items(0)->OnFileChange = true;
  manager_.TimerEventHandler();
  WaitAtGate(1);
  ASSERT_EQ(manager_.Handles()->size(), 2u);

  // An item that only has watch handles, with no running thread, returns 2 and logs that no thread
  // was found.
  EXPECT_EQ(manager_.RemoveItemThread(idle.ID()), 2);
  EXPECT_TRUE(manager_.HandleExists(idle.ID(), idle.Rules().Items(0)->ID())) << "handles stay";
  EXPECT_NE(TopLevel().find("System requested deletion of item with ID " + std::to_string(idle.ID()) +
                            ", but thread for this item not found"),
            std::string::npos);

  script_.SetNextAnswer(platform::mrNo);
  // Answering No to the termination question returns 1 and leaves the run alone.
  EXPECT_EQ(manager_.RemoveItemThread(busy.ID()), 1);
  EXPECT_TRUE(Running(busy));
  script_.SetNextAnswer(platform::mrYes);
  // Answering Yes returns 0. The run leaves the gate because termination is polled there, and the
  // item's watch handle is removed.
  EXPECT_EQ(manager_.RemoveItemThread(busy.ID()), 0);
  EXPECT_FALSE(Running(busy));
  EXPECT_FALSE(manager_.HandleExists(busy.ID(), busy.Rules().Items(0)->ID()));
  EXPECT_NE(TopLevel().find("Thread for \"Busy\" was deleted [3]"), std::string::npos) << TopLevel();
  EXPECT_EQ(script_.Questions()[0].Request.Text,
            "Thread is currently running - this action will terminate the thread, are you sure ?");
  // Every question the manager asked had a scripted answer.
  EXPECT_EQ(script_.Unscripted(), 0u);
  // Negative IDs fail the manager's assertion instead of just reporting that the item is not
  // running.
  EXPECT_THROW(manager_.IsItemRunning(-1), EAssertionFailed);
}

TEST_F(CopyManagerTest, ChangedItemGetsNewHandlesAndLosesItsRunWhenTheCopyTypeChanged) {
  manager_.Gate = &gate_;
  TMirrorItem& item = DueItem("Changing");
  item.Rules().Items(0)->OnFileChange = true;
  manager_.TimerEventHandler();
  WaitAtGate(1);
  ASSERT_EQ(manager_.Handles()->size(), 1u);

  // With false passed, nothing is asked: the watch handles are dropped, and the run keeps going.
  EXPECT_TRUE(manager_.ItemChanged(item.ID(), false)) << "the run may go on";
  EXPECT_TRUE(Running(item));
  EXPECT_TRUE(manager_.Handles()->empty());
  manager_.TimerEventHandler();
  EXPECT_EQ(manager_.Handles()->size(), 1u) << "made again at the next tick";

  script_.SetNextAnswer(platform::mrNo);
  // With true passed, a question is asked; No returns false and changes nothing.
  EXPECT_FALSE(manager_.ItemChanged(item.ID(), true));
  EXPECT_TRUE(Running(item));
  EXPECT_EQ(manager_.Handles()->size(), 1u) << "nothing else done";
  script_.SetNextAnswer(platform::mrYes);
  // Yes returns true and ends the run.
  EXPECT_TRUE(manager_.ItemChanged(item.ID(), true));
  EXPECT_FALSE(Running(item));
  EXPECT_EQ(script_.Unscripted(), 0u);
}

TEST_F(CopyManagerTest, StopWaitsInSlicesAndAsksWhetherToKeepWaiting) {
  manager_.Gate = &gate_;
  // With IgnoreTerminate set, the run ignores Stop's termination and leaves the gate only when it
  // is opened.
  gate_.IgnoreTerminate = true; // a run that does not answer
  manager_.Slices(5, 3);
  TMirrorItem& item = DueItem("Slow");
  manager_.TimerEventHandler();
  WaitAtGate(1);

  // Keep waiting once, then let the run go: Stop returns once it has ended.
  manager_.KeepWaiting = [&] {
    // The gate opens on the second question, so Stop has waited through at least one more round
    // after answering yes once.
    if (manager_.KeepWaitingAsked == 2) gate_.Open();
    return true;
  };
  manager_.Stop();
  EXPECT_GE(manager_.KeepWaitingAsked, 2);
  EXPECT_FALSE(Running(item));
  EXPECT_EQ(manager_.Status(), "Shutting down threads ...");
  // After Stop, the manager has no watch handle set at all, not just an empty one.
  EXPECT_FALSE(manager_.Handles().has_value());

  // "No": Stop gives up on the run instead of asking forever.
  gate_.IsOpen = false;
  // The gate is closed again beforehand, so this run is held just like the first one.
  TMirrorItem& other = DueItem("Stuck");
  manager_.TimerEventHandler();
  WaitAtGate(1);
  manager_.KeepWaitingAsked = 0;
  manager_.KeepWaiting = [] { return false; };
  manager_.Stop();
  // A single No makes Stop return while the run is still alive. The gate is then opened so the run
  // can end before the fixture tears down.
  EXPECT_EQ(manager_.KeepWaitingAsked, 1);
  EXPECT_TRUE(Running(other));
  gate_.Open();
  WaitIdle();
}

TEST_F(CopyManagerTest, VolumeRequestsAreAnsweredByTheLabelLoaded) {
  const std::string media = dir_.Path() + "/media";
  std::filesystem::create_directories(media);
  // The label file in the media folder gives the volume name that the drive mapped to it reports.
  dir_.WriteFile("media/.tarnwall-label", "BACKUP1\n");
  std::ofstream(platform::DriveTableFile()) << "drive E: removable \"" << media << "\"\n";
  TMirrorItem& item = DueItem("Vol");
  item.SetDestinationPath("E:\\dest\\");
  item.VolumeNameSpecified = true;
  item.VolumeName = "backup1"; // letter case does not matter

  manager_.TimerEventHandler();
  WaitIdle();
  EXPECT_EQ(item.LastExecutionState, stCompleted) << test::DumpEntry(log_.Root());
  EXPECT_EQ(test::ReadHostFile(media + "/dest/file.txt"), "Vol");
  // A volume notification is still sent when the right medium is present, carrying an empty table.
  EXPECT_EQ(recorder_.VolumeTables, std::vector<int>{0}) << "answered at once, no entry";

  // Another medium: the run waits in the table until the prompt's time runs out.
  dir_.WriteFile("media/.tarnwall-label", "OTHER\n");
  item.Options().Forced = true;
  manager_.TimerEventHandler();
  ASSERT_TRUE(loop_.RunUntil([&] { return manager_.VolumeChanges()->Count() == 1; }, 20000));
  // VolumeChanges returns a table owned by the caller, so the entry read here is unaffected by
  // later changes in the manager.
  const std::unique_ptr<TVolumeChangeCollection> table = manager_.VolumeChanges();
  const TVolumeChangeItem& entry = *table->Items(0);
  EXPECT_EQ(entry.ItemName, "Vol");
  EXPECT_EQ(entry.VolumeName, "E:\\");
  EXPECT_EQ(entry.ExpectedVolume, "backup1");
  EXPECT_EQ(entry.CurrentVolume, "OTHER");
  // Rechecking with the wrong label still in place keeps the request waiting.
  manager_.RecheckVolumes(); // still the wrong one
  EXPECT_EQ(manager_.VolumeChanges()->Count(), 1);
  // Cancelling with vaTimedOut ends the waiting run with an error and removes its table entry.
  manager_.CancelVolumeRequests(vaTimedOut);
  WaitIdle();
  EXPECT_EQ(manager_.VolumeChanges()->Count(), 0);
  EXPECT_EQ(item.LastExecutionState, stError);
  EXPECT_NE(
      test::DumpEntry(log_.Root()).find("Terminated due to timeout while waiting for correct volume to be loaded"),
      std::string::npos);

  // The right medium goes in while the run waits: the recheck lets it go on.
  item.Options().Forced = true;
  manager_.TimerEventHandler();
  ASSERT_TRUE(loop_.RunUntil([&] { return manager_.VolumeChanges()->Count() == 1; }, 20000));
  dir_.WriteFile("media/.tarnwall-label", "BACKUP1\n");
  // With the right label now present, the recheck lets the waiting run go on to completion.
  manager_.RecheckVolumes();
  WaitIdle();
  EXPECT_EQ(item.LastExecutionState, stCompleted);
}

TEST_F(CopyManagerTest, FailedRunWritesTheLogFileAtOnce) {
  config_.Logfile = dir_.Path() + "/activity.log";
  TMirrorItem& item = DueItem("Broken");
  // Q: is not in the drive table, so reaching the destination device fails.
  item.SetDestinationPath("Q:\\nowhere\\"); // a drive that does not exist
  manager_.TimerEventHandler();
  WaitIdle();
  EXPECT_EQ(item.LastExecutionState, stError);
  // The log is read back from the file, so the check is on what was written to disk, not on the
  // in-memory log.
  TAppLogger reread;
  reread.LoadFromFile(config_.Logfile);
  std::ostringstream text;
  reread.DumpToStream(text);
  // Written when the error was reported, before the run's final report.
  EXPECT_NE(text.str().find("Broken running ...\r\n   Errors\r\n      Device Q:"), std::string::npos) << text.str();
}

TEST_F(CopyManagerTest, SpeedCheckFailsARunBelowItsThreshold) {
  config_.PerformSpeedCheck = true;
  std::filesystem::create_directories(dir_.Path() + "/t");
  std::ofstream(platform::DriveTableFile()) << "drive T: fixed \"" << dir_.Path() << "/t\"\n";
  TMirrorItem& item = DueItem("Slow device");
  item.SetDestinationPath("T:\\dest\\");
  TSpeedLimitInfo* limit = config_.SpeedLimit().Add();
  limit->Name = DeviceNameFor(item);
  limit->ObeyLimit = true;
  limit->Units = suMegabytes;
  // An unreachable threshold with no test period makes the check fail. The run then ends with a
  // warning, not an error.
  limit->Threshold = 1e12;
  limit->TestPeriod = 0;
  manager_.TimerEventHandler();
  WaitIdle();
  EXPECT_EQ(item.LastExecutionState, stWarning);
  EXPECT_NE(test::DumpEntry(log_.Root()).find("failed its speed check"), std::string::npos);

  item.Options().Forced = true;
  item.Options().PreviewOnly = true; // a preview only says it would measure
  manager_.TimerEventHandler();
  WaitIdle();
  // The preview log only shows that the check would be performed.
  EXPECT_NE(test::DumpEntry(log_.Root()).find("Perform speed check"), std::string::npos);
}

// The configuration window's OK assigns the configuration on the main thread
// while runs check their speed: a run copies its entry there, never reading
// the entries on its own thread as they are replaced (a race for
// ThreadSanitizer to see).
TEST_F(CopyManagerTest, ASpeedCheckReadsTheConfigurationOnTheMainThread) {
  config_.PerformSpeedCheck = true;
  std::filesystem::create_directories(dir_.Path() + "/t");
  std::ofstream(platform::DriveTableFile()) << "drive T: fixed \"" << dir_.Path() << "/t\"\n";
  TMirrorItem& item = DueItem("Checked device");
  item.SetDestinationPath("T:\\dest\\");
  TSpeedLimitInfo* limit = config_.SpeedLimit().Add();
  limit->Name = DeviceNameFor(item);
  limit->ObeyLimit = true;
  // With a threshold of zero, the run passes the check, so it completes and the test is about
  // concurrent access alone.
  limit->Threshold = 0; // any rate passes
  limit->TestPeriod = 0;
  TConfiguration edited;
  // edited starts as a copy of config_, so assigning it back keeps the values but replaces the
  // entries.
  edited.Assign(&config_);
  manager_.TimerEventHandler();
  ASSERT_TRUE(loop_.RunUntil(
      [&] {
        // The predicate runs on the main thread on each poll, while the run's thread may be
        // checking its speed.
        config_.Assign(&edited); // as OK does, between the loop's messages
        return manager_.Threads().Count() == 0;
      },
      60000));
  manager_.Threads().Reap();
  EXPECT_EQ(item.LastExecutionState, stCompleted) << test::DumpEntry(log_.Root());
}

TEST_F(CopyManagerTest, RunsLogInWithTheConfiguredEmailAddress) {
  // An anonymous FTP item that leaves its own user name and password empty.
  test::TempDir root;
  // The server accepts the login "anonymous" only, and records every login it receives.
  test::PyFtpServer server(root.Path(), "anonymous", "unused");
  config_.EmailAddress = "me@example.org";
  TMirrorItem& item = DueItem("Site");
  // The item's own user name and password are both empty.
  test::SendToFtp(item, server.Port(), "", "", "/site/");
  item.FTPOptions().Anonymous = true;
  item.FTPOptions().UseConfigEMAILAsPassword = true;
  item.FTPOptions().FormatItemID = test::FirstFormatID();
  // A result of 0 means validation found nothing wrong with the item in the shared list.
  ASSERT_EQ(item.Validate(&items_.Collection(), &item), 0);
  manager_.TimerEventHandler();
  WaitIdle();
  EXPECT_EQ(item.LastExecutionState, stCompleted) << test::DumpEntry(log_.Root());
  EXPECT_EQ(test::ReadHostFile(root.Path() + "/site/file.txt"), "Site");
  const auto logins = server.Logins();
  ASSERT_FALSE(logins.empty());
  for (const auto& login : logins)
    EXPECT_EQ(login, std::make_pair(std::string("anonymous"), std::string("me@example.org")));
}

// Entries read from the store carry no item; an FTP device is still reached,
// through the run's own item.
TEST_F(CopyManagerTest, FtpSpeedCheckMeasuresThroughTheRunsItem) {
  test::TempDir root;
  test::PyFtpServer server(root.Path(), "u", "pw");
  config_.PerformSpeedCheck = true;
  TMirrorItem& item = DueItem("Site");
  test::SendToFtp(item, server.Port(), "u", "pw", "/mirror/");
  TSpeedLimitInfo* limit = config_.SpeedLimit().Add();
  limit->Name = DeviceNameFor(item);
  limit->ObeyLimit = true;
  // A zero threshold means any measured rate passes, so no speed check message should appear in
  // the log.
  limit->Threshold = 0; // any measured rate passes
  limit->TestPeriod = 0;
  manager_.TimerEventHandler();
  WaitIdle();
  const std::string dump = test::DumpEntry(log_.Root());
  EXPECT_EQ(item.LastExecutionState, stCompleted) << dump;
  EXPECT_EQ(dump.find("speed check"), std::string::npos) << dump;
  EXPECT_TRUE(std::filesystem::exists(root / "mirror/file.txt"));
  // The measurement leaves no QZSpeedTest entry behind in the server root.
  EXPECT_FALSE(std::filesystem::exists(root / "QZSpeedTest"));
}

TEST_F(CopyManagerTest, WatchLimitIsLoggedAndNothingElseBreaks) {
  struct Reset {
    // The destructor resets the limit even when an assertion returns early.
    ~Reset() { platform::SetWatchLimitForTesting(0); }
  } reset;
  // The watch limit is 1, while the source has a subfolder, so creating the handle fails.
  platform::SetWatchLimitForTesting(1);
  TMirrorItem& item = DueItem("Deep");
  item.Options().Forced = false;
  dir_.WriteFile("src-Deep/sub/x", "x");
  item.Rules().Items(0)->OnFileChange = true;
  manager_.TimerEventHandler();
  // The handle set exists but stays empty; the failure is only logged, with message type 4.
  EXPECT_TRUE(manager_.Handles()->empty());
  EXPECT_NE(TopLevel().find("Unable to create FindFirstChangeNotification handler for [Item: Deep, Rule: " +
                            test::WinPath(dir_.Path() + "/src-Deep") + "], error 1816 [4]"),
            std::string::npos)
      << TopLevel();
}

// Four runs at once while the log is read, dumped and truncated meanwhile.
TEST_F(CopyManagerTest, StressFourRunsWhileTheLogIsReadAndTruncated) {
  // The smallest log size makes the reader's truncation work constantly during the runs.
  log_.SetMaxLogSize(1);
  for (const char* name : {"S1", "S2", "S3", "S4"}) {
    DueItem(name);
    for (int i = 0; i < 30; ++i)
      dir_.WriteFile(std::string("src-") + name + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i), "x");
    items_.FindByName(name)->DumpActualFiles = true;
  }
  std::atomic<bool> stop{false};
  // Dumps and truncates the log without pause until stop is set, racing with the runs' own log
  // writes.
  std::thread reader([&] {
    while (!stop) {
      std::ostringstream out;
      log_.DumpToStream(out);
      log_.Truncate();
    }
  });
  for (int round = 0; round < 3; ++round) {
    // Each round forces all four items again, so they all start at the same tick.
    for (int i = 0; i < items_.Count(); ++i) items_.GetCollectionItem(i)->Options().Forced = true;
    manager_.TimerEventHandler();
    EXPECT_EQ(manager_.Threads().Count(), 4) << "their reports wait for the main thread";
    WaitIdle();
  }
  stop = true;
  reader.join();
  // Four items over three rounds give 12 completions.
  EXPECT_EQ(recorder_.Completed.size(), 12u);
  for (int i = 0; i < items_.Count(); ++i) EXPECT_EQ(items_.GetCollectionItem(i)->LastExecutionState, stCompleted);
}

} // namespace
} // namespace tarnwall
