// Whole runs of the direct copy on real folders: what lands at the
// destination, the report in the activity log, the item's state afterwards.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "copy/CopyTestSupport.h"
#include "platform/FileSystem.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

// Fixture for whole direct-copy runs: SetUp writes four files across three folder levels plus an
// empty folder under src_, and leaves dst_ uncreated, so each test's first run has to make the
// destination itself.
class DirectCopyRun : public CopyRunTest {
protected:
  void SetUp() override {
    src_ = dir_ / "src";
    dst_ = dir_ / "dst";
    dir_.WriteFile("src/a.txt", "alpha");
    dir_.WriteFile("src/b.txt", "bravo");
    dir_.WriteFile("src/sub/c.txt", "charlie");
    dir_.WriteFile("src/sub/deeper/d.txt", "delta");
    // The empty folder has no files, so it shows up only in folder counts and in checks that empty
    // folders are replicated; the count tests below depend on it.
    fs::create_directories(src_ + "/empty");
  }
  std::string src_, dst_;
};

// Checks the counts of a first run against the fixture tree: 4 files, 4 folders examined (root,
// sub, deeper, empty), 3 folders created (sub, sub\deeper, empty), and a clean completed state
// with no Errors child.
TEST_F(DirectCopyRun, FirstRunMirrorsTheTreeAndReportsItsFiles) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  TLogItem* entry = Run(item);

  EXPECT_EQ(TreeOf(dst_), TreeOf(src_));
  EXPECT_TRUE(fs::is_directory(dst_ + "/empty")); // ReplicateEmpty
  EXPECT_EQ(entry->Text(), "Docs, completed   (4 files)");
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtTick);
  EXPECT_EQ(item.LastExecutionState, stCompleted);
  EXPECT_GT(item.LastExecuted, 0.0);
  EXPECT_EQ(item.RunState(), 0);
  EXPECT_EQ(item.StatusText(), "");
  const std::string dump = Dump(entry);
  // Folders walked below the rule's root (sub, deeper, empty) plus the root.
  EXPECT_NE(dump.find("   Directories examined: 4 [0]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("   Files examined: 4 [0]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("   Files copied: 4 [0]"), std::string::npos) << dump;
  // sub, sub\deeper and empty (connecting made the base folder).
  EXPECT_NE(dump.find("   Directories created: 3 [0]"), std::string::npos) << dump;
  EXPECT_EQ(ChildNamed(entry, "Errors"), nullptr);

  // Nothing changed: nothing copied, nothing examined, only walked folders
  // counted (the rules are added only when something is to be copied).
  TLogItem* second = Run(item);
  // With nothing copied, the item text carries no file count suffix.
  EXPECT_EQ(second->Text(), "Docs, completed");
  const std::string again = Dump(second);
  EXPECT_NE(again.find("   Directories examined: 3 [0]"), std::string::npos) << again;
  EXPECT_NE(again.find("   Files examined: 0 [0]"), std::string::npos) << again;
  EXPECT_NE(again.find("   Directories created: 0 [0]"), std::string::npos) << again;

  // A changed file is copied again, and only it.
  dir_.WriteFile("src/sub/c.txt", "charlie, longer");
  // Both dump flags are set so the third run's log lists the one scanned file and the copied
  // source-to-destination pair checked below.
  item.DumpActualFiles = true;
  item.DumpFileList = true;
  TLogItem* third = Run(item);
  const std::string listed = Dump(third);
  // The one changed file is the only one scanned; the path is written in WinPath form, with
  // backslashes.
  EXPECT_NE(listed.find("   Files scanned from source(s) (1 files) [6]\n      " + WinPath(src_) + "\\sub\\c.txt [6]"),
            std::string::npos)
      << listed;
  EXPECT_EQ(third->Text(), "Docs, completed   (1 files)");
  EXPECT_EQ(dir_.ReadFile("dst/sub/c.txt"), "charlie, longer");
  TLogItem* copied = ChildNamed(third, "Files copied to destination (1)");
  ASSERT_NE(copied, nullptr) << Dump(third);
  // The child line pairs the source and destination paths, both in WinPath form, joined by " -> ".
  EXPECT_EQ(copied->GetChild(0)->Text(), WinPath(src_) + "\\sub\\c.txt -> " + WinPath(dst_) + "\\sub\\c.txt");
}

TEST_F(DirectCopyRun, ItemWithoutRulesStillRuns) {
  // An empty source gives an item with no rules; the run still ends completed, and the text has no
  // file count.
  TMirrorItem& item = NewItem("Nothing", "", dst_);
  TLogItem* entry = Run(item);
  EXPECT_EQ(entry->Text(), "Nothing, completed");
  EXPECT_EQ(item.LastExecutionState, stCompleted);
}

// Runs a real backup first, so the preview that follows finds nothing to do.
TEST_F(DirectCopyRun, PreviewWithNothingToDoLeavesTheDestinationAlone) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  Run(item);
  const double executed = item.LastExecuted;
  item.Options().PreviewOnly = true;
  TLogItem* entry = Run(item);
  EXPECT_EQ(entry->Text(), "Docs, completed    (preview mode)");
  EXPECT_NE(ChildNamed(entry, "No preview information was generated"), nullptr) << Dump(entry);
  // Preview mode lasts for one run: the run clears PreviewOnly. LastExecuted may be updated but is
  // never set earlier.
  EXPECT_FALSE(item.Options().PreviewOnly);
  EXPECT_GE(item.LastExecuted, executed);
}

// With KeepNOlderBackups set, a run builds its backup in dst_ + "-in-progress". In preview mode
// neither that folder nor dst_ may be created, yet the log still describes the before-program, the
// base folder and the kept generations.
TEST_F(DirectCopyRun, PreviewListsWhatWouldHappenAndTouchesNothing) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  item.KeepNOlderBackups = 3;
  item.Options().PreviewOnly = true;
  item.Options().BeforeProg = "/bin/true";
  TLogItem* entry = Run(item);
  EXPECT_FALSE(fs::exists(dst_ + "-in-progress"));
  EXPECT_TRUE(TreeOf(dst_).empty());
  EXPECT_EQ(entry->Text(), "Docs, completed   (4 files)    (preview mode)");
  const std::string dump = Dump(entry);
  EXPECT_NE(dump.find("Would execute program \"/bin/true\" before the backup [3]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Base directory, " + WinPath(dst_) + "-in-progress\\, created [3]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Last 3 backups will be kept [3]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Files copied to destination [6]"), std::string::npos) << dump;
  // The expected text lists only the in-progress root and its empty folder, one per line, each
  // indented and with a trailing backslash.
  EXPECT_NE(dump.find("Directories created on source [6]\n         " + WinPath(dst_) + "-in-progress\\ [0]\n         " +
                      WinPath(dst_) + "-in-progress\\empty\\ [0]"),
            std::string::npos)
      << dump;
}

// A before-program that cannot start skips the copy but leaves the result a warning, not an error.
// The after-program still runs, because RunAfterIfBackupFails is left at its default here, and the
// touch of after-ran proves that.
TEST_F(DirectCopyRun, BeforeProgramThatCannotStartSkipsTheBackupButNotTheProgramAfter) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  item.Options().BeforeProg = dir_ / "no-such-program";
  item.Options().AfterProg = "/usr/bin/touch";
  // AfterParams names the marker file that /usr/bin/touch creates, so whether the file exists
  // shows whether the after-program ran.
  item.Options().AfterParams = dir_ / "after-ran";
  TLogItem* entry = Run(item);
  EXPECT_TRUE(TreeOf(dst_).empty());
  EXPECT_TRUE(fs::exists(dir_ / "after-ran"));
  EXPECT_EQ(entry->Text(), "Docs, warnings exist, completed");
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtWarning);
  TLogItem* errors = ChildNamed(entry, "Errors");
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors->GetChild(0)->Text(),
            "Failed to execute program " + (dir_ / "no-such-program") + ", backup terminated");
  EXPECT_EQ(item.LastExecutionState, stWarning);

  // With RunAfterIfBackupFails off, a backup cut short skips the program after.
  fs::remove(dir_ / "after-ran");
  item.Options().RunAfterIfBackupFails = false;
  Run(item);
  EXPECT_FALSE(fs::exists(dir_ / "after-ran"));
  // ... while a backup that went through still runs it.
  item.Options().BeforeProg = "/bin/true";
  Run(item);
  EXPECT_TRUE(fs::exists(dir_ / "after-ran"));
}

// Unlike a failing before-program, a failing after-program ends the run as terminated with state
// stError. The copy has already happened by then, so the text still ends with "(4 files)".
TEST_F(DirectCopyRun, ProgramAfterThatCannotStartTerminatesTheRun) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  item.Options().AfterProg = dir_ / "missing";
  std::string reported;
  // The setup hook runs before the run starts, so OnCopyError is in place to capture the message
  // the run reports.
  TLogItem* entry = Run<TDirectCopy>(item, [&](TDirectCopy& run) {
    run.OnCopyError = [&](TCopyBase&, const std::string& Message) { reported = Message; };
  });
  EXPECT_EQ(entry->Text(), "Execution of Docs was terminated   (4 files)");
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtError);
  EXPECT_EQ(reported,
            "Failed to execute program " + (dir_ / "missing") + " after completion of item, backup terminated");
  EXPECT_EQ(item.LastExecutionState, stError);
}

TEST_F(DirectCopyRun, FailedSpeedCheckCompletesWithWarnings) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  // The hook marks the speed check as failed: nothing is copied and the result is a warning, but
  // LastExecuted is still set.
  TLogItem* entry = Run<TDirectCopy>(
      item, [](TDirectCopy& run) { run.OnSpeedCheck = [](TCopyBase&, bool& Failed) { Failed = true; }; });
  EXPECT_EQ(entry->Text(), "Docs, warnings exist, completed");
  EXPECT_TRUE(TreeOf(dst_).empty());
  TLogItem* errors = ChildNamed(entry, "Errors");
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors->GetChild(0)->Text(),
            "Copy did not execute, destination device \"" + item.DestinationPath() + "\" failed its speed check");
  EXPECT_GT(item.LastExecuted, 0.0);
}

// Stops itself at the first file the scanner reports.
class TStopDuringScan : public TDirectCopy {
public:
  using TDirectCopy::TDirectCopy;
  // Written in FinishBackup and read from the OnCopyCompleted handler, which lets the test show
  // that the finish step ran before completion was reported.
  std::atomic<bool> FinishCalled{false};

protected:
  // Terminate is called before the first file is passed on, so the stop lands during the scan,
  // before any file is copied.
  void FileScanned(TDirectoryScanner& Sender, const std::string& strDir, std::uint32_t iTime, std::int64_t iSize,
                   std::uint32_t iAttr, const std::string& strName) override {
    Terminate();
    TDirectCopy::FileScanned(Sender, strDir, iTime, iSize, iAttr, strName);
  }
  void FinishBackup() override {
    FinishCalled = true;
    TDirectCopy::FinishBackup();
  }
};

// KeepNOlderBackups = 2 makes the run build in dst_-in-progress, so this test also checks that the
// finish step of a stopped run removes that temporary folder. A stopped run leaves LastExecuted at
// 0, state stError, and does not run the after-program.
TEST_F(DirectCopyRun, StoppingDuringTheScanCopiesNothingAndSkipsTheProgramAfter) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  item.KeepNOlderBackups = 2;
  item.Options().AfterProg = "/usr/bin/touch";
  item.Options().AfterParams = dir_ / "after-ran";
  bool finished = false;
  TLogItem* entry = Run<TStopDuringScan>(item, [&](TStopDuringScan& run) {
    run.OnCopyCompleted = [&](TCopyBase& Sender, TMirrorItem&) {
      // The cast holds because Run<TStopDuringScan> creates the run as a TStopDuringScan.
      finished = static_cast<TStopDuringScan&>(Sender).FinishCalled;
    };
  });
  EXPECT_TRUE(finished);
  EXPECT_FALSE(fs::exists(dir_ / "after-ran"));
  EXPECT_FALSE(fs::exists(dst_ + "-in-progress")); // removed by the finish of a stopped run
  EXPECT_TRUE(TreeOf(dst_).empty());
  EXPECT_EQ(entry->Text(), "Execution of Docs was terminated");
  EXPECT_EQ(item.LastExecuted, 0.0);
  EXPECT_EQ(item.LastExecutionState, stError);
  const std::string dump = Dump(entry);
  EXPECT_NE(dump.find("Temporary backup directory " + WinPath(dst_) + "-in-progress\\ was removed"), std::string::npos)
      << dump;
}

// Each run writes its number into run.txt. The first run copies 5 files (the 4 fixture files plus
// run.txt); each later run copies only run.txt. With 3 kept, the backup from run 1 is dropped
// after run 4.
TEST_F(DirectCopyRun, ThreeGenerationsOverFourRuns) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  item.KeepNOlderBackups = 3;
  for (int run = 1; run <= 4; ++run) {
    dir_.WriteFile("src/run.txt", std::to_string(run));
    TLogItem* entry = Run(item);
    // Later runs copy what changed and share the rest with the backup before.
    EXPECT_EQ(entry->Text(), run == 1 ? "Docs, completed   (5 files)" : "Docs, completed   (1 files)") << Dump(entry);
    // The folder that connecting makes on the first run is no generation.
    if (run == 2) {
      EXPECT_FALSE(fs::exists(dst_ + "-3"));
    }
  }
  // Trace after four runs: dst holds run 4, dst-2 holds run 3, dst-3 holds run 2, and no dst-4
  // exists.
  EXPECT_EQ(dir_.ReadFile("dst/run.txt"), "4");
  EXPECT_EQ(dir_.ReadFile("dst-2/run.txt"), "3");
  EXPECT_EQ(dir_.ReadFile("dst-3/run.txt"), "2");
  EXPECT_FALSE(fs::exists(dst_ + "-4"));
  EXPECT_FALSE(fs::exists(dst_ + "-in-progress"));
  EXPECT_EQ(TreeOf(dst_ + "-3").size(), 5u); // complete, not just what changed
}

TEST_F(DirectCopyRun, ReadOnlyDestinationFileIsReplacedAndGetsTheSourceAttributes) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  Run(item);
  ::chmod((dst_ + "/a.txt").c_str(), 0444);
  dir_.WriteFile("src/a.txt", "alpha, new");
  TLogItem* entry = Run(item);
  EXPECT_EQ(entry->Text(), "Docs, completed   (1 files)") << Dump(entry);
  EXPECT_EQ(dir_.ReadFile("dst/a.txt"), "alpha, new");
  struct stat st {};
  ASSERT_EQ(::stat((dst_ + "/a.txt").c_str(), &st), 0);
  // After the replace, the destination file takes the source's writable mode rather than keeping
  // the 0444 set above.
  EXPECT_NE(st.st_mode & S_IWUSR, 0u); // the source is writable

  // A read-only source stays read-only at the destination.
  ::chmod((src_ + "/b.txt").c_str(), 0444);
  dir_.WriteFile("src/b.txt", "bravo, new"); // as root the write goes through
  Run(item);
  ASSERT_EQ(::stat((dst_ + "/b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
}

// The first run mirrors the tree. Then b.txt and the deeper folder, with its d.txt, are removed
// from the source: 2 files and 1 folder are no longer on the source.
TEST_F(DirectCopyRun, FilesNoLongerOnSourceAreListedAndDeleted) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  Run(item);
  fs::remove(src_ + "/b.txt");
  fs::remove_all(src_ + "/sub/deeper");
  item.DumpDeletedFiles = true;
  TLogItem* entry = Run(item);
  // DumpDeletedFiles alone only lists the leftovers in the log; the files stay at the destination
  // until DeleteDeletedFiles is set.
  EXPECT_TRUE(fs::exists(dst_ + "/b.txt")); // listed only
  const std::string dump = Dump(entry);
  EXPECT_NE(dump.find("Files no longer on source (2) [6]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Directories no longer on source(1) [6]"), std::string::npos) << dump;
  EXPECT_NE(dump.find(WinPath(dst_) + "\\b.txt [0]"), std::string::npos) << dump;

  // With deletion on, the same leftovers are removed and logged as ", removed". Nothing is copied,
  // so the text has no count.
  item.DeleteDeletedFiles = true;
  entry = Run(item);
  EXPECT_EQ(TreeOf(dst_), TreeOf(src_));
  EXPECT_FALSE(fs::exists(dst_ + "/sub/deeper"));
  const std::string deleted = Dump(entry);
  EXPECT_NE(deleted.find(WinPath(dst_) + "\\b.txt, removed [0]"), std::string::npos) << deleted;
  EXPECT_NE(deleted.find(WinPath(dst_) + "\\sub\\deeper\\, removed [0]"), std::string::npos) << deleted;
  EXPECT_EQ(entry->Text(), "Docs, completed");
}

TEST_F(DirectCopyRun, AFolderLinkInsideTheDestinationIsReplacedNeverWrittenThrough) {
  // Someone replaced a backed-up folder, and a folder below it, with links to
  // folders elsewhere. The backup must not write or delete there, and must
  // end with its files in real folders.
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  item.DeleteDeletedFiles = true;
  Run(item);
  dir_.WriteFile("outside/keep.txt", "precious");
  dir_.WriteFile("outside2/deeper/other.txt", "also precious");
  fs::remove_all(dst_ + "/sub");
  // dst_/sub becomes a link to outside, which holds only keep.txt; the run must replace the link
  // with a real folder and not write c.txt into outside.
  fs::create_directory_symlink(dir_ / "outside", dst_ + "/sub");
  dir_.WriteFile("src/sub/c.txt", "charlie, changed");
  TLogItem* entry = Run(item);
  EXPECT_FALSE(fs::is_symlink(dst_ + "/sub"));
  EXPECT_EQ(TreeOf(dst_), TreeOf(src_)) << Dump(entry);
  EXPECT_EQ(dir_.ReadFile("dst/sub/c.txt"), "charlie, changed");

  // A link one level further down, with the folder above it real.
  fs::remove_all(dst_ + "/sub/deeper");
  fs::create_directory_symlink(dir_ / "outside2/deeper", dst_ + "/sub/deeper");
  dir_.WriteFile("src/sub/deeper/d.txt", "delta, changed");
  entry = Run(item);
  EXPECT_FALSE(fs::is_symlink(dst_ + "/sub/deeper"));
  EXPECT_EQ(TreeOf(dst_), TreeOf(src_)) << Dump(entry);
  // Only d.txt changed, so exactly one file is copied, into a real sub/deeper folder that replaced
  // the link.
  EXPECT_EQ(entry->Text(), "Docs, completed   (1 files)") << Dump(entry);

  // Nothing was written or deleted through the links.
  EXPECT_EQ(TreeOf(dir_ / "outside"), (std::map<std::string, std::string>{{"keep.txt", "precious"}}));
  EXPECT_EQ(TreeOf(dir_ / "outside2"), (std::map<std::string, std::string>{{"deeper/other.txt", "also precious"}}));
}

// A file excluded after it was backed up counts as no longer on source: with deletion on, it is
// removed from the destination and the source copy is left in place.
TEST_F(DirectCopyRun, ExcludedFileLeftAtTheDestinationIsNoLongerOnSource) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  Run(item);
  ExcludeFromFirstRule(item, "a.txt");
  item.DumpDeletedFiles = true;
  item.DeleteDeletedFiles = true;
  TLogItem* entry = Run(item);
  EXPECT_FALSE(fs::exists(dst_ + "/a.txt"));
  EXPECT_TRUE(fs::exists(src_ + "/a.txt"));
  EXPECT_NE(Dump(entry).find("Files no longer on source (1)"), std::string::npos) << Dump(entry);
}

// With full replication, the destination repeats the whole source path under a "C" folder; for
// example, src_ = /tmp/x/src lands at dst_/C/tmp/x/src.
TEST_F(DirectCopyRun, FullReplicationKeepsTheDriveFolderAndListsNoFolderAboveTheRule) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  item.DirectoryReplication = tdtFull;
  item.DumpDeletedFiles = true;
  item.DeleteDeletedFiles = true;
  TLogItem* entry = Run(item);
  const std::string mirrored = dst_ + "/C" + src_;
  EXPECT_EQ(TreeOf(mirrored), TreeOf(src_));
  // The folders between the drive folder and the rule's folder hold the
  // backup: none of them is "no longer on source".
  entry = Run(item);
  // The second run copies nothing and reports no folders to delete, because the folders from C
  // down to the rule's folder hold the backup.
  EXPECT_EQ(entry->Text(), "Docs, completed") << Dump(entry);
  EXPECT_EQ(ChildNamed(entry, "Directories no longer on source"), nullptr) << Dump(entry);
}

// Files named .tarnwall-<hex>.tmp at the destination are leftover temporaries: they are removed
// without being listed as no longer on source. The older-style name in the source is backed up as
// an ordinary file, which is the single file copied.
TEST_F(DirectCopyRun, LeftoverTemporaryCopiesAreRemovedAndLookalikeUserFilesBackedUp) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  Run(item);
  dir_.WriteFile("dst/.tarnwall-0123456789ABCDEF.tmp", "half a cop");
  dir_.WriteFile("dst/sub/.tarnwall-FEDCBA9876543210.tmp", "half");
  // A user's own file named like the temporaries of earlier versions.
  dir_.WriteFile("src/.tw9ABCDEF0.tmp", "not a temporary");
  item.DumpDeletedFiles = true;
  TLogItem* entry = Run(item);
  EXPECT_EQ(entry->Text(), "Docs, completed   (1 files)") << Dump(entry);
  EXPECT_FALSE(fs::exists(dst_ + "/.tarnwall-0123456789ABCDEF.tmp"));
  EXPECT_FALSE(fs::exists(dst_ + "/sub/.tarnwall-FEDCBA9876543210.tmp"));
  EXPECT_EQ(dir_.ReadFile("dst/.tw9ABCDEF0.tmp"), "not a temporary");
  EXPECT_EQ(ChildNamed(entry, "Files no longer on source"), nullptr) << Dump(entry);
}

// The wait-mode open-file check with a zero wait time must not fail on a destination that does not
// exist yet; the run completes with all 4 files.
TEST_F(DirectCopyRun, OpenFileWaitTakesAMissingDestinationAsAccessible) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  item.Options().CheckToSeeIfFilesOpen = true;
  item.Options().OpenFileCheckType = ofctWait;
  item.Options().OpenFileCheckTime = 0;
  TLogItem* entry = Run(item);
  EXPECT_EQ(entry->Text(), "Docs, completed   (4 files)") << Dump(entry);
  EXPECT_EQ(TreeOf(dst_), TreeOf(src_));
}

TEST_F(DirectCopyRun, SourceFileDeletedAfterTheScanIsAWarning) {
  // The file disappears between the scan and its copy: logged, the run goes on.
  class TDeleteBeforeCopy : public TDirectCopy {
  public:
    using TDirectCopy::TDirectCopy;
    std::string Victim;

  protected:
    // CopyFiles runs after the scan, so removing Victim here makes a file that was scanned
    // disappear before it is copied.
    void CopyFiles() override {
      std::filesystem::remove(Victim);
      TDirectCopy::CopyFiles();
    }
  };
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  TLogItem* entry = Run<TDeleteBeforeCopy>(item, [&](TDeleteBeforeCopy& run) { run.Victim = src_ + "/a.txt"; });
  // The missing file is logged as a warning and the other 3 files are still copied.
  EXPECT_EQ(entry->Text(), "Docs, warnings exist, completed   (3 files)") << Dump(entry);
  EXPECT_TRUE(fs::exists(dst_ + "/sub/deeper/d.txt"));
}

} // namespace
} // namespace tarnwall::test
