// The run's machinery beside the copying itself: where files go under each
// replication mode, when deletion is refused, durability before older
// backups go, the volume wait, the thread list, the log entries a run holds,
// and the program's own database.
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "copy/CopyTestSupport.h"
#include "platform/FaultInjectingFileSystem.h"
#include "platform/Registry.h"
#include "support/LockHolder.h"
#include "views/DesktopNotices.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;
using platform::FaultOp;

// ---------------------------------------------------------------- replication

struct TReplicationCase {
  // Becomes the test's name suffix through the name generator given to INSTANTIATE_TEST_SUITE_P,
  // so each case needs a distinct name made only of letters, digits and underscores.
  const char* Name;
  TDirectoryTypes Mode;
  // Source directories, one rule each; their order is the order of the item's rules.
  std::vector<std::string> Rules;
  // The source directory whose destination is calculated. It must lie under one of the rules for a
  // path to come out; otherwise the first rule is used and the calculation throws.
  std::string Dir;
  std::string Expected; // or the exception's message
};

class Replication : public ::testing::TestWithParam<TReplicationCase> {};

// Builds an item in memory and calls CalcDestinationDirectory directly; the run is never resumed,
// so no thread or file system is involved.
TEST_P(Replication, DestinationDirectory) {
  const TReplicationCase& c = GetParam();
  TMirrorItemList items;
  TMirrorItem& item = *items.Add();
  item.SetDestinationPath("D:\\Backup\\");
  item.DirectoryReplication = c.Mode;
  TRuleCollection rules;
  for (const auto& source : c.Rules) rules.Add()->SourceDirectory = source;
  item.SetRules(rules);
  item.RebuildCommonPrefixes();
  TAppLogger log;
  TDirectCopy run(log);
  run.SetItem(&item);
  // Defaults to the first rule. The loop then takes the last rule whose SourceDirectory is a
  // case-sensitive prefix of Dir, since rfind(x, 0) == 0 tests only position 0. In
  // IntelligentCaseMismatch, "C:\data\" does not prefix "C:\Data\sub\", so the first rule is
  // passed and the calculation throws.
  const TRule* rule = item.Rules().Items(0);
  for (int i = 0; i < item.Rules().Count(); ++i)
    if (c.Dir.rfind(item.Rules().Items(i)->SourceDirectory, 0) == 0) rule = item.Rules().Items(i);
  std::string result;
  try {
    result = run.CalcDestinationDirectory(*rule, c.Dir);
  } catch (const Exception& e) {
    result = e.Message();
  }
  EXPECT_EQ(result, c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Replication,
    ::testing::Values(
        TReplicationCase{"FullDrive", tdtFull, {"C:\\Data\\"}, "C:\\Data\\", "D:\\Backup\\C\\Data\\"},
        TReplicationCase{
            "FullUnc", tdtFull, {"\\\\srv\\share\\x\\"}, "\\\\srv\\share\\x\\", "D:\\Backup\\srv\\share\\x\\"},
        TReplicationCase{"IntelligentOneDrive",
                         tdtIntelligent,
                         {"C:\\Data\\Projects\\A\\", "C:\\Data\\Projects\\B\\"},
                         "C:\\Data\\Projects\\A\\sub\\",
                         "D:\\Backup\\A\\sub\\"},
        TReplicationCase{"IntelligentRuleRoot", tdtIntelligent, {"C:\\Data\\"}, "C:\\Data\\", "D:\\Backup\\"},
        TReplicationCase{"IntelligentTwoDrives",
                         tdtIntelligent,
                         {"C:\\Data\\", "E:\\Other\\"},
                         "E:\\Other\\x\\",
                         "D:\\Backup\\E\\x\\"},
        TReplicationCase{"IntelligentDriveAndShare",
                         tdtIntelligent,
                         {"C:\\Data\\", "\\\\srv\\share\\x\\"},
                         "\\\\srv\\share\\x\\y\\",
                         "D:\\Backup\\srv\\share\\y\\"},
        TReplicationCase{"IntelligentCaseMismatch",
                         tdtIntelligent,
                         {"C:\\data\\"},
                         "C:\\Data\\sub\\",
                         "Given source directory of rule (C:\\data\\) does not prefix match 'C:\\Data\\sub\\'"},
        TReplicationCase{"Simple",
                         tdtSimple,
                         {"C:\\Data\\"},
                         "C:\\Data\\",
                         "Error calculating destination path for C:\\Data\\, replication mode unknown"}),
    [](const auto& Case) { return std::string(Case.param.Name); });

TEST(DrivePart, RootsOfDrivesAndShares) {
  // The colon is dropped and a backslash appended, so "C:" becomes the folder name "C\".
  EXPECT_EQ(TDirectCopy::DrivePart("C:\\Data\\a.txt"), "C\\");
  // For a UNC path the server and share together form the part, and folders below the share are
  // dropped.
  EXPECT_EQ(TDirectCopy::DrivePart("\\\\srv\\share\\x\\"), "srv\\share\\");
  EXPECT_EQ(TDirectCopy::DrivePart("relative\\path"), "");
}

class CopyRun : public CopyRunTest {};

TEST_F(CopyRun, FullReplicationOfADriveAndAShareIntoAnotherDrive) {
  const std::string share = dir_ / "share", medium = dir_ / "medium";
  dir_.WriteFile("share/x/s.txt", "on the share");
  dir_.WriteFile("local/l.txt", "local");
  fs::create_directories(medium);
  std::ofstream(home_.Path() + "/drives.conf")
      << "drive E: fixed " << medium << "\nshare \\\\srv\\share " << share << "\n";
  // The empty Dest only gives a placeholder destination; the next line replaces it with
  // E:\Backup\.
  TMirrorItem& item = NewItem("Both", dir_ / "local", "");
  item.SetDestinationPath("E:\\Backup\\");
  TRuleCollection rules;
  // Copies the existing local rule first, so the UNC rule is added beside it rather than replacing
  // it.
  rules.Assign(&item.Rules());
  TRule* unc = rules.Add();
  unc->SourceDirectory = "\\\\srv\\share\\x\\";
  // A rule item with default settings; without one the UNC rule would select no files.
  unc->RuleItems().Add();
  item.SetRules(rules);
  item.RebuildCommonPrefixes();
  // Overrides the intelligent mode that NewItem sets.
  item.DirectoryReplication = tdtFull;
  TLogItem* entry = Run(item);
  // The two files are one from each rule.
  EXPECT_EQ(entry->Text(), "Both, completed   (2 files)") << Dump(entry);
  EXPECT_EQ(dir_.ReadFile("medium/Backup/srv/share/x/s.txt"), "on the share");
  // In full mode the local path sits under C. Because dir_.Path() starts with '/', the file lands
  // at medium/Backup/C/<host path of dir_>/local/l.txt, read here by its absolute host path.
  EXPECT_EQ(ReadHostFile(medium + "/Backup/C" + dir_.Path() + "/local/l.txt"), "local");

  // Intelligent: one folder per drive or share, named after it.
  item.DirectoryReplication = tdtIntelligent;
  // Clears the full-mode output so the intelligent layout is checked on its own, with no full-mode
  // files left in the tree.
  fs::remove_all(medium + "/Backup");
  entry = Run(item);
  EXPECT_EQ(entry->Text(), "Both, completed   (2 files)") << Dump(entry);
  // The share's folder x is dropped and the drive part srv/share leads; likewise l.txt sits
  // directly under C.
  EXPECT_EQ(dir_.ReadFile("medium/Backup/srv/share/s.txt"), "on the share");
  EXPECT_EQ(dir_.ReadFile("medium/Backup/C/l.txt"), "local");
}

// ---------------------------------------------------------------- deletion on a partial view

struct TPartialView {
  const char* Name;
  // Changes the source after the first run (or the file system); returns the
  // text the skipped-deletion line must hold.
  std::function<std::string(CopyRunTest& Test, TempDir& Dir, platform::FaultInjectingFileSystem& Faults)> Make;
};

// Public wrappers around the fixture's protected dir_, NewItem and AddRule.
class PartialSource : public CopyRunTest, public ::testing::WithParamInterface<TPartialView> {
public:
  TempDir& Dir() { return dir_; }
  TMirrorItem& Item(const std::string& Name, const std::string& Source, const std::string& Dest) {
    return NewItem(Name, Source, Dest);
  }
  TRule& Rule(TMirrorItem& Item, const std::string& Source) { return AddRule(Item, Source); }
};

TEST_P(PartialSource, ListsButDoesNotDeleteAndSaysWhy) {
  dir_.WriteFile("src/keep.txt", "k");
  dir_.WriteFile("src/gone.txt", "g");
  dir_.WriteFile("src/sub/inner.txt", "i");
  dir_.WriteFile("two/t.txt", "t");
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dst");
  AddRule(item, dir_ / "two");
  // Full replication with both listing and deleting of deleted files turned on, so only the
  // partial view can keep gone.txt.
  item.DirectoryReplication = tdtFull;
  item.DumpDeletedFiles = true;
  item.DeleteDeletedFiles = true;
  Run(item);
  const auto before = TreeOf(dir_ / "dst");
  // Four files: keep.txt, gone.txt and sub/inner.txt from src, plus t.txt from two.
  ASSERT_EQ(before.size(), 4u);

  // Gives the second run a file that it would delete if the source were fully seen.
  fs::remove(dir_ / "src/gone.txt");
  // The fault-injecting file system is installed only for the second run; the first run above used
  // the plain one.
  platform::FaultInjectingFileSystem faults(platform::PosixFileSystem());
  platform::ScopedFileSystem use(faults);
  // The case damages the source view and returns the reason that the skipped-deletion line must
  // contain.
  const std::string why = GetParam().Make(*this, dir_, faults);
  TLogItem* entry = Run(item);

  // An unchanged tree means gone.txt is still there and nothing else was deleted or rewritten.
  EXPECT_EQ(TreeOf(dir_ / "dst"), before) << Dump(entry);
  TLogItem* errors = ChildNamed(entry, "Errors");
  ASSERT_NE(errors, nullptr) << Dump(entry);
  bool found = false;
  // Looks for an error line that starts with the fixed phrase and contains the case's reason
  // anywhere after it.
  for (int i = 0; i < errors->Count(); ++i) {
    const std::string text = errors->GetChild(i)->Text();
    found = found || (text.rfind("Files no longer on source were not deleted, because ", 0) == 0 &&
                      text.find(why) != std::string::npos);
  }
  EXPECT_TRUE(found) << Dump(entry);
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtWarning);
  // The deleted files are still listed, because DumpDeletedFiles is on; only the deletion is
  // withheld.
  EXPECT_NE(ChildNamed(entry, "Files no longer on source"), nullptr) << Dump(entry);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartialSource,
    ::testing::Values(TPartialView{"UnreadableSubfolder",
                                   [](CopyRunTest&, TempDir& Dir, platform::FaultInjectingFileSystem& Faults) {
                                     // Listing src/sub fails with access denied. The path is given
                                     // in the run's Windows form with a trailing backslash.
                                     Faults.FailAlways(FaultOp::Find, platform::ERROR_ACCESS_DENIED,
                                                       WinPath(Dir / "src/sub") + "\\");
                                     return std::string("the source could not be read in full");
                                   }},
                      TPartialView{"EmptiedRuleFolder",
                                   [](CopyRunTest&, TempDir& Dir, platform::FaultInjectingFileSystem&) {
                                     // What an unmounted medium leaves: an empty folder.
                                     fs::remove_all(Dir / "two");
                                     // The empty folder is recreated; the run sees it as present
                                     // but empty.
                                     fs::create_directories(Dir / "two");
                                     return "the source folder " + WinPath(Dir / "two") + "\\ is empty or missing";
                                   }}),
    // A rule folder that is missing altogether ends the run as terminated
    // (DestinationSafetyTest.cpp).
    [](const auto& Case) { return std::string(Case.param.Name); });

TEST_F(CopyRun, SkippedFilesSayWhyTheyCouldNotBeOpened) {
  dir_.WriteFile("src/busy.txt", "held by another program");
  dir_.WriteFile("src/locked-out.txt", "chmod 000");
  dir_.WriteFile("src/going.txt", "deleted meanwhile");
  dir_.WriteFile("src/fine.txt", "fine");
  // With no permissions at all, this file cannot be opened by an ordinary user.
  fs::permissions(dir_ / "src/locked-out.txt", fs::perms::none);
  // Not readable by all: the scan opens it to see whether it can be read.
  fs::permissions(dir_ / "src/going.txt", fs::perms::owner_read | fs::perms::owner_write);
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dst");
  item.Options().CheckToSeeIfFilesOpen = true;
  // Open files are checked for and skipped rather than copied.
  item.Options().OpenFileCheckType = ofctSkip;
  // Holds an fcntl write lock on busy.txt for as long as holder lives, which covers the whole run.
  const LockHolder holder(dir_ / "src/busy.txt", LockHolder::FcntlWrite);
  // As root every file opens: the refusals an ordinary user meets are injected.
  platform::FaultInjectingFileSystem faults(platform::PosixFileSystem());
  platform::ScopedFileSystem use(faults);
  // Open calls for locked-out.txt and going.txt are made to fail with the errors that an ordinary
  // user would meet.
  faults.FailAlways(FaultOp::Open, platform::ERROR_ACCESS_DENIED, "locked-out.txt");
  faults.FailAlways(FaultOp::Open, platform::ERROR_FILE_NOT_FOUND, "going.txt");
  TLogItem* entry = Run(item);
  const std::string dump = Dump(entry);
  EXPECT_EQ(dir_.ReadFile("dst/fine.txt"), "fine");
  const TLogItem* skipped =
      ChildNamed(entry, "The following files were skipped because they were open or could not be read");
  ASSERT_NE(skipped, nullptr) << dump;
  const std::string src = WinPath(dir_ / "src") + "\\";
  std::vector<std::string> lines;
  for (int i = 0; i < skipped->Count(); ++i) lines.push_back(skipped->GetChild(i)->Text());
  // The lines are sorted by file name. Each reason follows from its cause: the lock gives "open by
  // another program", file-not-found gives "vanished" and access denied gives "access denied".
  EXPECT_EQ(lines, (std::vector<std::string>{src + "busy.txt (open by another program)", src + "going.txt (vanished)",
                                             src + "locked-out.txt (access denied)"}))
      << dump;
  // The notification's text is the first of them, with its reason.
  EXPECT_EQ(FirstProblemOfLastRun(log_, "Docs"), lines.front());
}

TEST_F(CopyRun, UnreadableFolderDoesNotStopTheBackupOfTheRest) {
  dir_.WriteFile("src/a.txt", "a");
  dir_.WriteFile("src/sub/b.txt", "b");
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dst");
  platform::FaultInjectingFileSystem faults(platform::PosixFileSystem());
  platform::ScopedFileSystem use(faults);
  // Only the listing of the subfolder fails; the top of src stays readable.
  faults.FailAlways(FaultOp::Find, platform::ERROR_ACCESS_DENIED, WinPath(dir_ / "src/sub") + "\\");
  TLogItem* entry = Run(item);
  // "warnings exist" marks the failed folder, and the count of 1 is a.txt alone.
  EXPECT_EQ(entry->Text(), "Docs, warnings exist, completed   (1 files)") << Dump(entry);
  EXPECT_EQ(dir_.ReadFile("dst/a.txt"), "a");
  TLogItem* errors = ChildNamed(entry, "Errors");
  ASSERT_NE(errors, nullptr);
  // The error names the folder, as src\sub\, in the run's Windows form.
  EXPECT_NE(errors->GetChild(0)->Text().find("Unable to perform findfirst on: " + WinPath(dir_ / "src") + "\\sub\\"),
            std::string::npos);
}

// ---------------------------------------------------------------- durability

// Records syncs, renames and tree removals in the order they happen.
class TJournal : public platform::ForwardingFileSystem {
public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // Events in call order; the test reads them after each run.
  std::vector<std::string> Events;
  platform::WinError SyncFileSystem(const std::string& Path) override {
    Events.push_back("sync");
    return ForwardingFileSystem::SyncFileSystem(Path);
  }
  platform::WinError MoveFile(const std::string& From, const std::string& To, bool Replace) override {
    // Moves whose source contains \.tarnwall- are forwarded but not recorded.
    if (From.find("\\.tarnwall-") == std::string::npos) Events.push_back("move " + From);
    return ForwardingFileSystem::MoveFile(From, To, Replace);
  }
  // Each tree removal is recorded with its path before being forwarded.
  platform::WinError RemoveDirectory(const std::string& Path) override {
    Events.push_back("rmdir " + Path);
    return ForwardingFileSystem::RemoveDirectory(Path);
  }
};

TEST_F(CopyRun, NewBackupIsDurableBeforeOlderOnesGoAndBeforeTheReport) {
  dir_.WriteFile("src/a.txt", "1");
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dst");
  // Two older backups are kept, so a third run must shift generations.
  item.KeepNOlderBackups = 2;
  Run(item);
  // Two plain runs first, so that older backups already exist when the journal starts recording.
  Run(item);
  TJournal journal(platform::PosixFileSystem());
  platform::ScopedFileSystem use(journal);
  Run(item);
  // sync, then the shift (the oldest removed, 1 -> 2), then the new backup
  // renamed into place, then a sync before the report.
  const auto& e = journal.Events;
  // Two syncs and at least one move or removal between them make four events at least.
  ASSERT_GE(e.size(), 4u);
  EXPECT_EQ(e.front(), "sync");
  EXPECT_EQ(e.back(), "sync");
  EXPECT_EQ(std::count(e.begin(), e.end(), "sync"), 2);
  // Checks that no sync falls between the first and the last, so both syncs are at the edges.
  for (size_t i = 1; i + 1 < e.size(); ++i) EXPECT_NE(e[i], "sync") << i;

  // One backup kept: no shift, one sync at the end; none when the run
  // changed nothing.
  item.KeepNOlderBackups = 1;
  // New content that differs in size, so the run has something to copy.
  dir_.WriteFile("src/a.txt", "22");
  journal.Events.clear();
  Run(item);
  EXPECT_EQ(std::count(journal.Events.begin(), journal.Events.end(), "sync"), 1);
  EXPECT_EQ(journal.Events.back(), "sync");
  journal.Events.clear();
  // Nothing changed on the source, so no sync, move or removal happens.
  Run(item);
  EXPECT_TRUE(journal.Events.empty());
}

TEST_F(CopyRun, FailedSyncLeavesTheOlderBackupsAlone) {
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dst");
  item.KeepNOlderBackups = 2;
  // After these runs, dst holds "2" and dst-2 holds "1".
  for (const char* content : {"1", "2"}) {
    dir_.WriteFile("src/a.txt", content);
    Run(item);
  }
  dir_.WriteFile("src/a.txt", "3");
  platform::FaultInjectingFileSystem faults(platform::PosixFileSystem());
  platform::ScopedFileSystem use(faults);
  // Only the first sync fails: the one that must come before any older backup is shifted.
  faults.FailNth(FaultOp::SyncFileSystem, 1, platform::ERROR_IO_DEVICE);
  TLogItem* entry = Run(item);
  // The run is terminated, yet reports the one file it had copied into the temporary folder.
  EXPECT_EQ(entry->Text(), "Execution of Docs was terminated   (1 files)") << Dump(entry);
  EXPECT_EQ(dir_.ReadFile("dst/a.txt"), "2");
  EXPECT_EQ(dir_.ReadFile("dst-2/a.txt"), "1");
  // The temporary folder is removed, and the log entry says so.
  EXPECT_FALSE(fs::exists(dir_ / "dst-in-progress"));
  EXPECT_NE(Dump(entry).find("Temporary backup directory " + WinPath(dir_ / "dst-in-progress") + "\\ was removed"),
            std::string::npos)
      << Dump(entry);
}

// ---------------------------------------------------------------- volume

struct TVolumeCase {
  int Answer; // -1: terminate instead
  // The first error line expected. It is empty for vaContinue, where no error line is read.
  std::string Outcome;
};

class VolumeWait : public CopyRunTest, public ::testing::WithParamInterface<TVolumeCase> {};

TEST_P(VolumeWait, AnswerDecidesTheRun) {
  dir_.WriteFile("src/a.txt", "a");
  TMirrorItem& item = NewItem("Vol", dir_ / "src", dir_ / "dst");
  // A required volume name makes the run ask for the volume before copying.
  item.VolumeNameSpecified = true;
  item.VolumeName = "BACKUP1";
  const int answer = GetParam().Answer;
  int requests = 0;
  TLogItem* entry = Run<TDirectCopy>(item, [&](TDirectCopy& run) {
    // answer is captured by value, since the posted task runs on the main loop after this handler
    // returns.
    run.OnVolumeRequest = [&, answer](TCopyBase& Sender) {
      ++requests;
      EXPECT_NE(Sender.DestDevice(), nullptr); // the manager reads the label through it
      // The main thread answers, later.
      platform::Post([&Sender, answer] {
        if (answer < 0)
          Sender.Terminate();
        else
          Sender.VolumeAnswer = static_cast<std::uint8_t>(answer);
      });
    };
  });
  EXPECT_EQ(requests, 1);
  // Continue lets the run copy normally; every other answer terminates it with its own error text.
  if (answer == vaContinue) {
    EXPECT_EQ(entry->Text(), "Vol, completed   (1 files)");
    return;
  }
  EXPECT_EQ(entry->Text(), "Execution of Vol was terminated");
  TLogItem* errors = ChildNamed(entry, "Errors");
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors->GetChild(0)->Text(), GetParam().Outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, VolumeWait,
    ::testing::Values(TVolumeCase{vaContinue, ""},
                      TVolumeCase{vaNoVolume, "Ended because no volume was loaded in the destination device"},
                      TVolumeCase{vaTimedOut,
                                  "Terminated due to timeout while waiting for correct volume to be loaded"},
                      TVolumeCase{vaCancelled, "Terminated by user, while requesting that correct volume be loaded"},
                      TVolumeCase{-1, "Terminated while waiting for volume to be loaded"}));

// ---------------------------------------------------------------- the thread list

TEST_F(CopyRun, ThreadListOwnsRunsUntilTheyEndAndJoinsTheRestWhenDestroyed) {
  dir_.WriteFile("src/a.txt", "a");
  std::vector<TMirrorItem*> list;
  for (int i = 0; i < 3; ++i)
    list.push_back(&NewItem("Item" + std::to_string(i), dir_ / "src", dir_ / ("d" + std::to_string(i))));
  std::vector<TLogItem*> entries;
  {
    // Scoped so that the list's destructor runs at the closing brace while the runs are still
    // going.
    TCopyThreadList threads;
    for (TMirrorItem* item : list) {
      auto run = std::make_unique<TDirectCopy>(log_);
      run->SetItem(item);
      // Slow enough that the list's end finds them running.
      run->Pause = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
      // The log node is taken before Add moves the run into the list.
      entries.push_back(run->RunLogNode());
      // Add returns the run it now owns; Resume starts its thread.
      threads.Add(std::move(run))->Resume();
    }
    EXPECT_EQ(threads.Count(), 3);
    const std::vector<TCopyBase*> runs = threads.Runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1]->Item(), list[1]);
    // One that is never resumed is freed too.
    auto idle = std::make_unique<TDirectCopy>(log_);
    idle->SetItem(list[0]);
    threads.Add(std::move(idle));
  }
  for (TLogItem* entry : entries)
    EXPECT_EQ(entry->Text(), "Execution of " + entry->Text().substr(13, 5) + " was terminated");
  // Zero run state shows each item was released by its run.
  for (TMirrorItem* item : list) EXPECT_EQ(item->RunState(), 0);
}

TEST_F(CopyRun, FinishedRunLeavesTheListAndIsFreedOnTheMainThread) {
  dir_.WriteFile("src/a.txt", "a");
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dst");
  TCopyThreadList threads;
  auto owned = std::make_unique<TDirectCopy>(log_);
  owned->SetItem(&item);
  std::thread::id completedOn;
  // Records the thread that calls OnCopyCompleted, which is compared with the test's own thread
  // below.
  owned->OnCopyCompleted = [&](TCopyBase&, TMirrorItem&) { completedOn = std::this_thread::get_id(); };
  TCopyBase* run = threads.Add(std::move(owned));
  run->Resume();
  // The loop is pumped until WaitFor reports the run done, checking every 10 ms and giving up
  // after 60 s.
  EXPECT_TRUE(loop_.RunUntil([&] { return threads.WaitFor(run, 10); }, 60000));
  EXPECT_EQ(completedOn, std::this_thread::get_id());
  EXPECT_EQ(threads.Count(), 0);
  // Reap finds nothing to free, because the finished run already left the list.
  EXPECT_EQ(threads.Reap(), 0); // already freed
  // A run that has left the list is still reported as done.
  EXPECT_TRUE(threads.WaitFor(run, 0));
}

TEST_F(CopyRun, TheRunTakesTheItemsThreadPriority) {
  dir_.WriteFile("src/a.txt", "a");
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dst");
  item.ThreadPriority = tpLowest;
  // getpriority can legitimately return -1, so errno, cleared first, is what tells an error apart.
  errno = 0;
  const int mine = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // 100 lies outside the nice range of -20 to 19, so a speed check that never ran fails the
  // comparison.
  int seen = 100;
  Run<TDirectCopy>(item, [&](TDirectCopy& run) {
    run.Priority = item.ThreadPriority;
    // The speed check runs on the run's own thread and reads the nice value there.
    run.OnSpeedCheck = [&](TCopyBase&, bool&) { seen = ::getpriority(PRIO_PROCESS, 0); };
  });
  // Two steps below the process: a higher nice value, capped at the lowest.
  EXPECT_EQ(seen, std::min(mine + 2, 19));
}

// ---------------------------------------------------------------- the log under the run

TEST_F(CopyRun, ClearingAndTruncatingTheLogDuringARunKeepsItsEntries) {
  dir_.WriteFile("src/a.txt", "a");
  // An entry from before the run, which the clearing must remove.
  log_.AppendEntry(nullptr, "older entry");
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dst");
  TLogItem* entry = Run<TDirectCopy>(item, [&](TDirectCopy& run) {
    run.OnSpeedCheck = [&](TCopyBase& Sender, bool&) {
      // Errors is made now, then the log is cleared and truncated under it.
      platform::Synchronize([&] {
        // A maximum size of 0 makes Truncate drop as much as it can.
        log_.SetMaxLogSize(0);
        log_.Truncate();
        log_.ClearLog();
      });
      // Even after ClearLog, the run's node is still attached to the log's root.
      EXPECT_EQ(Sender.RunLogNode()->Parent(), log_.Root());
    };
  });
  // Only the run's entry remains; the older entry was cleared.
  EXPECT_EQ(log_.Count(), 1);
  EXPECT_EQ(log_.Root()->GetChild(0), entry);
  EXPECT_EQ(entry->Text(), "Docs, completed   (1 files)");
}

// ---------------------------------------------------------------- the program's own database

TEST_F(CopyRun, SettingsDatabaseInASourceFolderIsSkippedWithALogLine) {
  // Keeps the settings store open for the whole test, including the run.
  platform::TRegistryStore store; // open, as the running program holds it
  store.CreateKey(platform::HKEY_CURRENT_USER, "Software\\Test");
  std::ofstream(home_.Path() + "/notes.txt") << "notes";
  // The source is the home folder, which also holds the program's registry.sqlite.
  TMirrorItem& item = NewItem("Home", home_.Path(), dir_ / "dst");
  TLogItem* entry = Run(item);
  EXPECT_TRUE(fs::exists(dir_ / "dst/notes.txt"));
  // The database is left out while the other files in the same folder are copied.
  EXPECT_FALSE(fs::exists(dir_ / "dst/registry.sqlite"));
  const std::string dump = Dump(entry);
  EXPECT_NE(dump.find("Skipped " + WinPath(home_.Path()) + "\\registry.sqlite: the program's own settings database"),
            std::string::npos)
      << dump;
  // Writes to the store once more after the run, with it held open throughout.
  store.CreateKey(platform::HKEY_CURRENT_USER, "Software\\Test\\After");
}

} // namespace
} // namespace tarnwall::test
