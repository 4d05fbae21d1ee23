// The restore window's logic: rows of backups dated by the runs that made
// them, the tree under the item's source folders in host paths, the request
// a selection and a typed folder make, the conflicts it meets, and a restore
// on the session's worker with the answers the user gave, its short report
// and its log entry.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/DriveTable.h"
#include "restore/RestoreTestSupport.h"
#include "views/RestoreSession.h"

namespace tarnwall::test {
namespace {

// Fixture that turns session rows into indented text and runs the copier that matches an item's
// copy type.
class RestoreSessionTest : public CopyRunTest {
protected:
  // Indents each row by two spaces per depth level, e.g. depth 2 gives four spaces, so tree shape
  // can be compared as plain strings.
  static std::vector<std::string> Shown(const std::vector<TRestoreTreeRow>& Rows) {
    std::vector<std::string> shown;
    for (const TRestoreTreeRow& r : Rows)
      shown.push_back(std::string(static_cast<std::size_t>(r.Depth) * 2, ' ') + r.Shown);
    return shown;
  }
  // Archive items need the zip copier; every other type goes through the plain mirror run.
  void RunOf(TMirrorItem& Item) {
    if (Item.Options().CopyType == moctZIP)
      Run<TZipCopy>(Item);
    else
      Run(Item);
  }
};

TEST_F(RestoreSessionTest, BrowsesAsksAndRestoresOnItsWorker) {
  dir_.WriteFile("src/a.txt", "alpha");
  dir_.WriteFile("src/sub/b.txt", "bravo");
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
  Run(item);
  TRestoreSession session(item);

  std::vector<int> numbers;
  // GenerationRows fills numbers alongside the rows; a single run gives one backup, numbered 1.
  const std::vector<std::string> rows = session.GenerationRows(numbers);
  ASSERT_EQ(numbers, std::vector<int>{1});
  // The 10 bytes are "alpha" (5) plus "bravo" (5).
  EXPECT_NE(rows[0].find("   2 files, 10 bytes"), std::string::npos) << rows[0];

  const std::vector<TRestoreTreeRow> tree = session.Tree(1);
  // The source folder heads the tree in host form at depth 0; the folder sub/ is listed before the
  // file a.txt.
  EXPECT_EQ(Shown(tree), (std::vector<std::string>{dir_ / "src", "  sub/", "    b.txt", "  a.txt"}));
  EXPECT_EQ(tree[2].HostPath, dir_ / "src/sub/b.txt");

  dir_.WriteFile("src/a.txt", "changed");
  // a.txt is dated an hour ahead so it is newer than the backup's copy, while b.txt only differs;
  // both become conflicts for the original places.
  Stamp(dir_ / "src/a.txt", 0644, std::time(nullptr) + 3600, 0);
  dir_.WriteFile("src/sub/b.txt", "changed too");
  const std::vector<TRestoreLine> conflicts = session.Conflicts({});
  ASSERT_EQ(conflicts.size(), 2u);

  // The user keeps a.txt and takes the backup's b.txt.
  TRestoreRequest request;
  request.Overwrite = true;
  // conflicts[0] is a.txt, the one the report later still names; keeping it while Overwrite is set
  // lets only b.txt be replaced.
  request.Keep = {conflicts[0].Target};
  // Start runs the restore on the session's worker and Wait blocks until it ends, so Running is
  // false and the report is ready afterwards.
  session.Start(request, &log_);
  session.Wait();
  EXPECT_FALSE(session.Running());
  EXPECT_EQ(ReadHostFile(dir_ / "src/a.txt"), "changed");
  EXPECT_EQ(ReadHostFile(dir_ / "src/sub/b.txt"), "bravo");
  EXPECT_EQ(session.Report(),
            (std::vector<std::string>{"1 restored, 1 conflict from " + dir_.Path() + "/dest/",
                                      "conflict " + dir_ / "src/a.txt" + " (newer than the backup's copy)"}));
  // The kept a.txt is still a conflict, so the exit status is 1.
  EXPECT_EQ(session.ExitStatus(), 1);
  ASSERT_GT(log_.Count(), 0);
  EXPECT_EQ(log_.Root()->GetChild(0)->Text(), "Docs, restore of backup 1, completed   (1 files restored, 1 conflicts)");

  // Verifying backup 1 against the source finds a.txt, kept with its changed content, as the one
  // difference.
  session.StartVerify(1, &log_);
  session.Wait();
  EXPECT_EQ(session.Report().front(), "2 files compared, 1 differences in " + dir_.Path() + "/dest/");
}

// Two runs a moment apart over files dated long ago: each backup shows when
// its run made it, newest first, for a mirror and for an archive.
TEST_F(RestoreSessionTest, BackupsAreDatedByTheirRuns) {
  for (const TMirrorOptionsCopyType type : {moctCopy, moctZIP}) {
    SCOPED_TRACE(type == moctCopy ? "mirror" : "zip");
    const std::string name = type == moctCopy ? "m" : "z";
    dir_.WriteFile(name + "/a.txt", "alpha");
    dir_.WriteFile(name + "/sub/b.txt", "bravo");
    // Both files are dated long before the runs, so the dates on the rows can only come from when
    // each run was made.
    Stamp(dir_ / (name + "/a.txt"), 0644, 1000000000, 0);
    Stamp(dir_ / (name + "/sub/b.txt"), 0644, 1000000000, 0);
    TMirrorItem& item = NewItem(name, dir_ / name, dir_ / (name + "-dest"));
    item.Options().CopyType = type;
    // Keeping older backups lets the second run leave the first in place, which gives the two
    // rows.
    item.KeepNOlderBackups = 3;
    const std::time_t before = std::time(nullptr);
    RunOf(item);
    // The pause of over a second keeps the two run times apart at one-second resolution.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    RunOf(item);
    const std::time_t after = std::time(nullptr);

    TRestoreSession session(item);
    std::vector<int> numbers;
    const std::vector<std::string> rows = session.GenerationRows(numbers);
    ASSERT_EQ(numbers, (std::vector<int>{1, 2}));
    // The 19 characters from offset 4 are compared as strings, which orders them by time only
    // because BackupDateText gives fixed-width text.
    const auto dateOf = [](const std::string& Row) { return Row.substr(4, 19); };
    EXPECT_GT(dateOf(rows[0]), dateOf(rows[1])) << rows[0] << "\n" << rows[1];
    EXPECT_GE(dateOf(rows[1]), BackupDateText(TimeTToDateTime(before))) << rows[1];
    EXPECT_LE(dateOf(rows[0]), BackupDateText(TimeTToDateTime(after))) << rows[0];
  }
}

// The layout's own folders (the drive part, full replication's parents) are
// not shown: each source folder heads its own tree, in host form.
TEST_F(RestoreSessionTest, TreeHangsUnderTheSourceFolders) {
  dir_.WriteFile("one/a.txt", "a");
  dir_.WriteFile("one/deep/er/b.txt", "b");
  dir_.WriteFile("two/c.txt", "c");
  struct Case {
    const char* Name;
    TMirrorOptionsCopyType Type;
    TDirectoryTypes Replication;
  };
  for (const Case c : {Case{"full", moctCopy, tdtFull}, Case{"intelligent", moctCopy, tdtIntelligent},
                       Case{"zip", moctZIP, tdtIntelligent}}) {
    SCOPED_TRACE(c.Name);
    TMirrorItem& item = NewItem(c.Name, dir_ / "one", dir_ / (std::string("dest-") + c.Name));
    // A second source folder, two, which must head its own tree after one's.
    AddRule(item, dir_ / "two");
    item.Options().CopyType = c.Type;
    item.DirectoryReplication = c.Replication;
    RunOf(item);
    TRestoreSession session(item);
    std::vector<int> numbers;
    session.GenerationRows(numbers);
    const std::vector<TRestoreTreeRow> tree = session.Tree(1);
    EXPECT_EQ(Shown(tree), (std::vector<std::string>{dir_ / "one", "  deep/", "    er/", "      b.txt", "  a.txt",
                                                     dir_ / "two", "  c.txt"}));
    // A folder the backup has no entry of still selects what is below it.
    const TRestoreChoice deep = session.Choose(1, {2}, false, "");
    ASSERT_EQ(deep.Message, "");
    TRestoreRequest request = deep.Request;
    request.Folder = WinPath(dir_ / (std::string("out-") + c.Name));
    session.Start(request, nullptr);
    session.Wait();
    EXPECT_EQ(session.ExitStatus(), 0) << session.Report().front();
    EXPECT_EQ(TreeOf(dir_ / (std::string("out-") + c.Name)).size(), 1u);
  }
}

TEST_F(RestoreSessionTest, ArchiveWithoutFoldersIsGroupedApart) {
  dir_.WriteFile("src/sub/b.txt", "b");
  TMirrorItem& item = NewItem("Flat", dir_ / "src", dir_ / "dest");
  item.Options().CopyType = moctZIP;
  // Without full path names the archive holds b.txt with no source path, so the tree groups it
  // under kOriginNotKept.
  item.UseFullPathNames = false;
  Run<TZipCopy>(item);
  TRestoreSession session(item);
  std::vector<int> numbers;
  session.GenerationRows(numbers);
  EXPECT_EQ(Shown(session.Tree(1)), (std::vector<std::string>{kOriginNotKept, "  b.txt"}));
  // Choosing that file with a folder still produces a message naming the file whose origin is not
  // kept.
  EXPECT_NE(session.Choose(1, {1}, true, dir_ / "out").Message.find("does not keep where b.txt came from"),
            std::string::npos);
}

TEST_F(RestoreSessionTest, FolderTypedAsTheItemEditorTakesIt) {
  dir_.WriteFile("src/a.txt", "a");
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
  Run(item);
  TRestoreSession session(item);
  const char* const home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  struct Case {
    std::string Typed;
    std::string Folder;  // stored form; "" when refused
    std::string Message; // part of the refusal
  };
  // The stored form of HOME, with its trailing separator, which both ~ cases must expand to.
  const std::string homeFolder = platform::ToWindowsPath(std::string(home) + "/");
  // ~ and full paths, host or Windows, are taken and stored with a trailing backslash; an empty
  // entry, a relative name, ./x and another user's ~ are refused with a message.
  for (const Case& c : {Case{"~/Restored", homeFolder + "Restored\\", ""}, Case{"~", homeFolder, ""},
                        Case{dir_ / "out", WinPath(dir_ / "out") + "\\", ""}, Case{"C:\\tmp\\x", "C:\\tmp\\x\\", ""},
                        Case{"", "", "Enter the folder to restore to"}, Case{"Restored", "", "as a full path"},
                        Case{"./x", "", "as a full path"}, Case{"~someone/x", "", "as a full path"}}) {
    SCOPED_TRACE(c.Typed);
    const TRestoreChoice choice = session.Choose(1, {}, true, c.Typed);
    EXPECT_EQ(choice.Request.Folder, c.Folder);
    if (c.Message.empty())
      EXPECT_EQ(choice.Message, "");
    else
      EXPECT_NE(choice.Message.find(c.Message), std::string::npos) << choice.Message;
  }
  // The original places need no folder.
  EXPECT_EQ(session.Choose(1, {}, false, "").Message, "");
}

// The report counts what went well and lists what needs the user.
TEST(RestoreReportLines, SummariseAndKeepTheLinesThatMatter) {
  TRestoreReport report;
  // Fifty unchanged lines are counted in the summary but never listed.
  for (int i = 0; i < 50; ++i) report.Lines.push_back({TRestoreAction::Unchanged, "C:\\s\\u" + std::to_string(i), ""});
  report.Lines.push_back({TRestoreAction::Restored, "C:\\s\\r", ""});
  report.Lines.push_back({TRestoreAction::Conflict, "C:\\s\\c", "newer than the backup's copy"});
  report.Lines.push_back({TRestoreAction::Conflict, "C:\\s\\d", "differs from the backup's copy"});
  report.Lines.push_back({TRestoreAction::Failed, "C:\\s\\f", "disk full"});
  report.Lines.push_back({TRestoreAction::LeftOut, "../x", "its name would leave the folder it goes to"});
  // The summary comes first, then conflicts, failures and left-out names; Windows targets such as
  // C:\s\c are shown in host form as /s/c.
  EXPECT_EQ(RestoreReportLines(report, "/b/"),
            (std::vector<std::string>{"1 restored, 50 unchanged, 2 conflicts, 1 left out, 1 failed from /b/",
                                      "conflict /s/c (newer than the backup's copy)",
                                      "conflict /s/d (differs from the backup's copy)", "failed /s/f (disk full)",
                                      "left out ../x (its name would leave the folder it goes to)"}));
  report.Stopped = true;
  // With a limit of 1, only the first of the four lines needing the user is shown, and the
  // remaining 3 are counted in a final line; Stopped adds "(stopped)" to the summary.
  EXPECT_EQ(
      RestoreReportLines(report, "/b/", 1),
      (std::vector<std::string>{"1 restored, 50 unchanged, 2 conflicts, 1 left out, 1 failed from /b/ (stopped)",
                                "conflict /s/c (newer than the backup's copy)", "... and 3 more in the activity log"}));
}

} // namespace
} // namespace tarnwall::test
