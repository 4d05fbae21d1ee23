/*
 * Tests TShell in-process, with a recording view, an event loop that the test drives and a
 * scripted message box. The tests cover first-run defaults, how stored paths and items are read
 * and written back in drive form, autostart, restoring settings, the tray icon choice, waking by a
 * later start, refused closes, the headless volume prompt and the shared listing formats. Each
 * test builds a TShell on the fixture's TCommon and calls Startup before anything else, and most
 * end by requiring CloseQuery to agree to close.
 */
#include "shell/Shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/FileRoutines.h"
#include "copy/CopyBase.h"
#include "files/ScannerTestSupport.h"
#include "platform/Autostart.h"
#include "platform/EventLoop.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "shell/HeadlessView.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

// Records what the shell asks of the view instead of showing anything: each tray icon index in
// order, and how often it was brought to the front or asked to close. Editors lets a test pretend
// an editor window is open.
class TRecordingView : public TShellView {
public:
  void SetTrayIcon(int Index) override { TrayIcons.push_back(Index); }
  void BringToFront() override { ++Fronted; }
  bool EditorsOpen() const override { return Editors; }
  void RequestClose() override { ++CloseRequests; }
  std::vector<int> TrayIcons;
  int Fronted = 0;
  int CloseRequests = 0;
  bool Editors = false;
};

class ShellTest : public ::testing::Test {
protected:
  // The dispatcher and message box are scoped to the test, so shell code posts to loop_ and asks
  // script_. Copy pauses are replaced by a no-op for the test and reset in the destructor.
  ShellTest() : dispatcher_(loop_), box_(script_) {
    SetDefaultCopyPause([](int) {});
  }
  ~ShellTest() override { SetDefaultCopyPause(nullptr); }

  // Stores an item mirroring a new source folder, not due by its schedule.
  void StoreItem(const std::string& Name, const std::string& Destination = "") {
    TMirrorItemList items;
    {
      TUsefull store;
      store.RecordHiveOnDestroy = false;
      // What is already stored is read first, so each call adds an item rather than replacing the
      // list.
      if (store.ValueExists("Items")) items.ReadFromStore(store, false);
    }
    TMirrorItem& item = *items.Add();
    item.Name = Name;
    dir_.WriteFile("src-" + Name + "/f.txt", Name);
    // An empty Destination means dst-Name in drive form. A given one is stored as written, which
    // lets a test store a host path or a drive letter.
    item.SetDestinationPath(Destination.empty() ? test::WinPath(dir_ / ("dst-" + Name)) + "\\" : Destination);
    TRuleCollection rules;
    TRule* rule = rules.Add();
    rule->SourceDirectory = test::WinPath(dir_ / ("src-" + Name)) + "\\";
    rule->RuleItems().Add();
    item.SetRules(rules);
    item.DirectoryReplication = tdtIntelligent;
    // The schedule does not make the item due, so only forcing runs it.
    item.NextExecution = 80000;
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    items.WriteToStore(store, false, "");
  }
  std::string Log() const {
    std::ostringstream out;
    common_->Logger.DumpToStream(out);
    return out.str();
  }

  // Order matters here: members are built in declaration order and destroyed in reverse, so the
  // loop comes before the dispatcher that uses it, and script_ before the box that wraps it.
  test::ScopedHome home_;
  test::TempDir dir_;
  std::optional<std::string> oldConfig_;
  platform::TEventLoop loop_;
  platform::TScopedDispatcher dispatcher_;
  platform::TScriptedMessageBox script_;
  platform::TScopedMessageBox box_;
  std::unique_ptr<TCommon> common_ = std::make_unique<TCommon>();
};

TEST_F(ShellTest, FirstRunSetsDefaultsAndPriorityIsRepaired) {
  TRecordingView view;
  TShell shell(*common_, view);
  shell.Startup({});
  // Stored as the configuration window stores them: in drive form.
  const std::string home = platform::ToWindowsPath(home_.Path()) + "\\";
  EXPECT_EQ(shell.Configuration.Logfile, home + "QZ-Log.Log");
  EXPECT_EQ(shell.Configuration.RegistryDataFile, home + "QZRegistry.QZS");
  // The ZIP temp folder defaults to the system temp folder, and the FTP one to the same.
  EXPECT_EQ(shell.Configuration.ZipTempDir, GetTempDirectory());
  EXPECT_EQ(shell.Configuration.FTPTempDir, shell.Configuration.ZipTempDir);

  // Activate resets an out-of-range priority and logs that it did.
  shell.Configuration.ThreadPriority = 128;
  shell.Activate();
  EXPECT_EQ(shell.Configuration.ThreadPriority, 32);
  EXPECT_NE(Log().find("Thread priority was invalid and has been reset to NORMAL_PRIORITY_CLASS"), std::string::npos);
  EXPECT_TRUE(shell.CloseQuery());
}

// A configuration stored with host paths (as first starts used to store it),
// with "~/..." and with a name relative to the program's folder: read and
// used where each path says, written back in drive form, and nothing lands
// in the current folder.
TEST_F(ShellTest, ConfiguredPathsReachTheHostWhereTheySayAndAreWrittenBackInDriveForm) {
  StoreItem("Docs");
  const std::string user = dir_ / "ann";
  std::filesystem::create_directories(user + "/logs");
  std::filesystem::create_directories(dir_ / "cwd");
  // HOME and the current folder are changed for this test and put back at its end; "~/" is
  // expanded from HOME.
  const std::string previousHome = std::getenv("HOME");
  ::setenv("HOME", user.c_str(), 1);
  const std::filesystem::path previousCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_ / "cwd");
  {
    TConfiguration legacy;
    legacy.Logfile = "~/logs/tarnwall.log";
    // Each path takes a different form: a host path with slashes, a host folder, and a bare
    // relative name for FTPTempDir.
    legacy.RegistryDataFile = home_.Path() + "/QZRegistry.QZS";
    legacy.ZipTempDir = dir_ / "ziptemp/";
    legacy.FTPTempDir = "ftptemp";
    WriteConfiguration(common_->Helper, &legacy);
  }
  std::filesystem::create_directories(dir_ / "ziptemp");
  {
    TRecordingView view;
    TShell shell(*common_, view);
    shell.Startup({});
    EXPECT_EQ(shell.Configuration.Logfile, platform::ToWindowsPath(user + "/logs/tarnwall.log"));
    // The relative FTP name resolves under the home folder, not under the current one.
    EXPECT_EQ(shell.Configuration.FTPTempDir, platform::ToWindowsPath(home_.Path() + "/ftptemp") + "\\");
    EXPECT_EQ(ZipTempFolder(), platform::ToWindowsPath(dir_ / "ziptemp") + "\\");
    EXPECT_TRUE(shell.CloseQuery());
  }
  EXPECT_TRUE(std::filesystem::exists(user + "/logs/tarnwall.log"));
  EXPECT_TRUE(std::filesystem::exists(home_.Path() + "/QZRegistry.QZS"));
  // Nothing was created in the changed current folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "cwd"));
  TConfiguration stored;
  ReadConfiguration(common_->Helper, &stored);
  EXPECT_EQ(stored.RegistryDataFile, platform::ToWindowsPath(home_.Path() + "/QZRegistry.QZS"));
  EXPECT_EQ(stored.ZipTempDir, platform::ToWindowsPath(dir_ / "ziptemp") + "\\");
  std::filesystem::current_path(previousCwd);
  ::setenv("HOME", previousHome.c_str(), 1);
  // Clears the configured temp folders so that later tests start without them.
  SetConfiguredTempFolders("", "");
}

// Items stored by hand before the text form was checked: host folders are
// read in drive form, and an item the editor would refuse stays, saying why.
TEST_F(ShellTest, StoredItemsAreReadAsTheEditorStoresThem) {
  // Docs gets a host destination, and Remote is then made an FTP item that the editor would
  // refuse.
  StoreItem("Docs", dir_ / "dst-Docs");
  StoreItem("Remote");
  {
    TMirrorItemList items;
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    items.ReadFromStore(store, false);
    // The source is rewritten in host form after storing, bypassing StoreItem's drive form.
    items.GetCollectionItem(0)->Rules().Items(0)->SourceDirectory = dir_ / "src-Docs";
    items.GetCollectionItem(1)->IsFTPItem = true;
    items.WriteToStore(store, false, "");
  }
  TRecordingView view;
  TShell shell(*common_, view);
  shell.Startup({});
  ASSERT_EQ(shell.ItemList.Count(), 2);
  const TMirrorItem& docs = *shell.ItemList.GetCollectionItem(0);
  EXPECT_EQ(docs.DestinationPath(), platform::ToWindowsPath(dir_ / "dst-Docs") + "\\");
  EXPECT_EQ(docs.Rules().Items(0)->SourceDirectory, platform::ToWindowsPath(dir_ / "src-Docs") + "\\");
  // Remote is still listed (the count is 2), and the reason it would be refused goes to the log.
  EXPECT_NE(Log().find("Item \"Remote\": A formatter must be selected"), std::string::npos) << Log();
  EXPECT_TRUE(shell.CloseQuery());
}

TEST_F(ShellTest, FirstStartStartsWithTheSessionAndReportsNoRepairedPriority) {
  TRecordingView view;
  {
    TShell shell(*common_, view);
    shell.Startup({});
    shell.Activate();
    EXPECT_TRUE(shell.Configuration.StartWithWindows);
    EXPECT_TRUE(common_->Helper.RunEntryExists()) << "the ticked default holds from the first start";
    EXPECT_NE(test::ReadHostFile(platform::AutostartFile(home_.Path())).find(platform::ExecutablePath()),
              std::string::npos);
    EXPECT_EQ(Log().find("Thread priority was invalid"), std::string::npos) << Log();
    // The setting is turned off the way the configuration window does it, and the next start must
    // not bring it back.
    shell.Configuration.StartWithWindows = false; // as the configuration window's OK would leave it
    common_->Helper.WriteRunEntry(false);
    EXPECT_TRUE(shell.CloseQuery());
  }
  // A later start keeps the user's choice: no entry comes back.
  TShell again(*common_, view);
  again.Startup({});
  EXPECT_FALSE(common_->Helper.RunEntryExists());
  EXPECT_FALSE(std::filesystem::exists(platform::AutostartFile(home_.Path())));
  EXPECT_TRUE(again.CloseQuery());
}

TEST_F(ShellTest, AutostartEntryFollowsTheRunEntry) {
  TRecordingView view;
  TShell shell(*common_, view);
  common_->Helper.WriteRunEntry(true);
  shell.Startup({});
  const std::string file = platform::AutostartFile(home_.Path());
  EXPECT_NE(test::ReadHostFile(file).find(platform::ExecutablePath()), std::string::npos);
  // With the run entry off, CloseQuery removes the autostart file.
  common_->Helper.WriteRunEntry(false); // the configuration window's "start with the session" off
  EXPECT_TRUE(shell.CloseQuery());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ShellTest, RestoringSettingsReplacesTheItemsAndRestartsTheManager) {
  StoreItem("Kept");
  TRecordingView view;
  TShell shell(*common_, view);
  shell.Startup({});
  const std::string backup = dir_ / "settings.qzs";
  // The backup holds the configuration and the single item Kept.
  WriteConfiguration(common_->Helper, &shell.Configuration);
  common_->Helper.SaveSettingsToFile(backup, false);
  shell.ItemList.Add()->Name = "Added later";
  shell.ItemList.WriteToStore(common_->Helper, false, "");

  // Answering No leaves the added item in place. Answering Yes replaces the list with the backup's
  // and restarts the manager's timer.
  script_.SetNextAnswer(platform::mrNo);
  shell.RestoreSettings(backup);
  EXPECT_EQ(shell.ItemList.Count(), 2) << "No leaves everything";
  script_.SetNextAnswer(platform::mrYes);
  shell.RestoreSettings(backup);
  ASSERT_EQ(shell.ItemList.Count(), 1);
  EXPECT_EQ(shell.ItemList.GetCollectionItem(0)->Name, "Kept");
  EXPECT_TRUE(shell.CopyManager->TimerEnabled());
  EXPECT_EQ(script_.Questions().back().Request.Caption, "Please confirm action");
  // Unscripted counts the questions asked with no scripted answer, and none is allowed.
  EXPECT_EQ(script_.Unscripted(), 0u);
  EXPECT_TRUE(shell.CloseQuery());
}

TEST_F(ShellTest, TrayIconFollowsUnreadFlagsAndRunningItems) {
  TRecordingView view;
  TShell shell(*common_, view);
  struct Case {
    bool Warning, Error, Running;
    int Index;
  } cases[] = {{false, false, false, 1}, {true, false, false, 2}, {true, true, false, 3},
               {false, true, true, 6},   {false, false, true, 4}, {false, false, false, 1}};
  // Each case sets the flags and then runs two ticks; the view must get the index once per change,
  // so the recorded list has no repeats. The last case returns to index 1 and is recorded again
  // because it differs from the case before.
  for (const Case& c : cases) {
    shell.Configuration.UnreadWarningExists = c.Warning;
    shell.Configuration.UnreadErrorExists = c.Error;
    shell.ItemsRunning = c.Running;
    EXPECT_EQ(shell.TrayIconIndex(), c.Index);
    shell.HousekeepingTick();
    shell.HousekeepingTick(); // set once per change
  }
  EXPECT_EQ(view.TrayIcons, (std::vector<int>{1, 2, 3, 6, 4, 1}));
}

TEST_F(ShellTest, LaterStartForcesItsItemsButDoesNotEndThisInstance) {
  StoreItem("Docs");
  StoreItem("Mail");
  TRecordingView view;
  TShell shell(*common_, view);
  shell.Startup({});
  // A later start's -runitem forces the item matching Do. Its -check does not put this instance in
  // check mode, so the instance is not closed after the run.
  shell.Wake({"-runitem", "Do", "-check"});
  EXPECT_TRUE(shell.ItemList.FindByName("Docs")->Options().Forced);
  EXPECT_FALSE(shell.ItemList.FindByName("Mail")->Options().Forced);
  EXPECT_FALSE(shell.Flags.CheckMode);
  EXPECT_EQ(view.Fronted, 1);
  // RunUntil drives the loop until the forced run has ended or 30000 ms have passed.
  EXPECT_TRUE(
      loop_.RunUntil([&] { return shell.RunsCompleted() == 1 && !shell.CopyManager->IsAnyThreadProcessing(); }, 30000))
      << "checked at once";
  EXPECT_EQ(view.CloseRequests, 0);
  EXPECT_TRUE(shell.CloseQuery());
}

TEST_F(ShellTest, CloseIsRefusedWhileEditingOrWhenTheUserKeepsRunningItems) {
  StoreItem("Docs");
  TRecordingView view;
  TShell shell(*common_, view);
  shell.Startup({});
  view.Editors = true;
  // While an editor is open the close is refused after an OK message.
  script_.SetNextAnswer(platform::mrOk);
  EXPECT_FALSE(shell.CloseQuery());
  EXPECT_EQ(script_.Questions().back().Request.Caption, "Items are being edited");
  view.Editors = false;

  // A run that waits for a medium that is not there keeps running.
  std::ofstream(platform::DriveTableFile()) << "drive E: removable \"" << dir_.Path() << "/media\" LABEL\n";
  shell.ItemList.FindByName("Docs")->SetDestinationPath("E:\\docs\\");
  shell.ItemList.FindByName("Docs")->VolumeNameSpecified = true;
  shell.ItemList.FindByName("Docs")->VolumeName = "BACKUP";
  shell.ItemList.FindByName("Docs")->Options().Forced = true;
  shell.CopyManager->CheckNow();
  ASSERT_TRUE(loop_.RunUntil([&] { return shell.CopyManager->IsAnyThreadProcessing(); }, 10000));
  // Answering No to "Backup in progress" keeps the run going. CloseQuery(false) asks nothing and
  // stops the run.
  script_.SetNextAnswer(platform::mrNo);
  EXPECT_FALSE(shell.CloseQuery());
  EXPECT_EQ(script_.Questions().back().Request.Caption, "Backup in progress");
  EXPECT_TRUE(shell.CloseQuery(false)) << "a signal asks nobody";
  EXPECT_FALSE(shell.CopyManager->IsAnyThreadProcessing());
  EXPECT_EQ(script_.Unscripted(), 0u);
}

TEST_F(ShellTest, HeadlessVolumePromptEndsTheWaitAsTimedOut) {
  std::filesystem::create_directories(dir_ / "media");
  // E: holds a medium labelled OTHER, while the item wants TAPE1.
  std::ofstream(platform::DriveTableFile()) << "drive E: removable \"" << dir_.Path() << "/media\" OTHER\n";
  dir_.WriteFile("media/data", "a medium is in");
  StoreItem("Tape", "E:\\tape\\");
  {
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    TMirrorItemList items;
    items.ReadFromStore(store, false);
    items.FindByName("Tape")->VolumeNameSpecified = true;
    items.FindByName("Tape")->VolumeName = "TAPE1";
    items.WriteToStore(store, false, "");
  }
  std::ostringstream err;
  int closes = 0;
  THeadlessView view(err, [&] { ++closes; });
  // Short prompt and recheck times make the wait time out within the test.
  view.PromptTime = std::chrono::milliseconds(300);
  view.RecheckEvery = std::chrono::milliseconds(100);
  TShell shell(*common_, view);
  // The headless view needs the shell, which exists only after the view does.
  view.SetShell(shell);
  shell.Startup({"-check", "-force"});
  ASSERT_TRUE(loop_.RunUntil([&] { return closes > 0; }, 30000)) << err.str();
  EXPECT_NE(err.str().find("Correct volume not loaded: The following volumes"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("  Tape: expected volume TAPE1 in E:\\, found OTHER\n"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("Tape: ended in error\n"), std::string::npos) << err.str();
  EXPECT_NE(Log().find("Terminated due to timeout while waiting for correct volume to be loaded"), std::string::npos);
  // An item that ended in error gives exit status 2.
  EXPECT_EQ(shell.ExitStatus(), 2);
  EXPECT_TRUE(shell.CloseQuery());
}

TEST_F(ShellTest, ListingFormatsAreSharedWithTheDevicesAndStartWithTheReadyOnes) {
  {
    // A first run: the ready formats, saved at the close.
    TRecordingView view;
    TShell shell(*common_, view);
    shell.Startup({});
    std::unique_ptr<TFormatItem> first = CopyGlobalFormat(-1);
    ASSERT_NE(first, nullptr);
    // The ready formats begin with the Unix ls -l listing.
    EXPECT_EQ(first->Name, "Unix (ls -l)");
    EXPECT_TRUE(shell.CloseQuery());
  }
  {
    // Stored formats replace them, and the devices' lookup sees the stored ones.
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    ASSERT_TRUE(store.ValueExists("FormatItems"));
    TFormatItemCollection mine;
    TFormatItem* only = mine.Add();
    only->Name = "Mine";
    // Writes a one-format list over the stored formats before the next start.
    store.WriteCollection("FormatItems", &mine, false);
  }
  TRecordingView view;
  TShell shell(*common_, view);
  shell.Startup({});
  std::unique_ptr<TFormatItem> first = CopyGlobalFormat(-1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Name, "Mine");
  // The global format list is shared with the devices, so it is read under its lock.
  std::lock_guard lock(GlobalFormatItemsLock());
  EXPECT_EQ(GlobalFormatItems().Count(), 1);
}

} // namespace
} // namespace tarnwall
