// The restore window's logic: rows of backups, the tree in host paths, the
// conflicts a selection meets, and a restore on the session's worker with
// the answers the user gave, its report and its log entry.
#include "views/RestoreSession.h"
#include "restore/RestoreTestSupport.h"

namespace tarnwall::test {
namespace {

class RestoreSessionTest : public CopyRunTest {};

TEST_F(RestoreSessionTest, BrowsesAsksAndRestoresOnItsWorker) {
  dir_.WriteFile("src/a.txt", "alpha");
  dir_.WriteFile("src/sub/b.txt", "bravo");
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
  Run(item);
  TRestoreSession session(item);

  std::vector<int> numbers;
  const std::vector<std::string> rows = session.GenerationRows(numbers);
  ASSERT_EQ(numbers, std::vector<int>{1});
  EXPECT_NE(rows[0].find("   2 files   10 bytes"), std::string::npos) << rows[0];

  std::vector<std::string> shown;
  for (const TRestoreTreeRow& r : session.Tree(1))
    shown.push_back(r.Shown + (r.Folder ? "" : " @" + std::to_string(r.Depth)));
  EXPECT_EQ(shown, (std::vector<std::string>{dir_ / "src/a.txt @0", dir_ / "src/sub/", dir_ / "src/sub/b.txt @1"}));

  dir_.WriteFile("src/a.txt", "changed");
  Stamp(dir_ / "src/a.txt", 0644, std::time(nullptr) + 3600, 0);
  dir_.WriteFile("src/sub/b.txt", "changed too");
  const std::vector<TRestoreLine> conflicts = session.Conflicts({});
  ASSERT_EQ(conflicts.size(), 2u);

  // The user keeps a.txt and takes the backup's b.txt.
  TRestoreRequest request;
  request.Overwrite = true;
  request.Keep = {conflicts[0].Target};
  session.Start(request, &log_);
  session.Wait();
  EXPECT_FALSE(session.Running());
  EXPECT_EQ(ReadHostFile(dir_ / "src/a.txt"), "changed");
  EXPECT_EQ(ReadHostFile(dir_ / "src/sub/b.txt"), "bravo");
  const std::vector<std::string> report = session.Report();
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0], "conflict " + dir_ / "src/a.txt" + " (newer than the backup's copy)");
  EXPECT_EQ(report[1], "restored " + dir_ / "src/sub/b.txt");
  EXPECT_EQ(session.ExitStatus(), 1);
  ASSERT_GT(log_.Count(), 0);
  EXPECT_EQ(log_.Root()->GetChild(0)->Text(), "Docs, restore of backup 1, completed   (1 files restored, 1 conflicts)");

  session.StartVerify(1, &log_);
  session.Wait();
  EXPECT_EQ(session.Report().back(), "2 files compared, 1 differences in " + dir_.Path() + "/dest/");
}

} // namespace
} // namespace tarnwall::test
