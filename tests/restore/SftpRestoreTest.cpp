// Restores and verifies from backups on a real sshd over SFTP: every
// generation of a mirror and of a ZIP item.
#include <fstream>

#include "devices/sftp/SftpItem.h"
#include "platform/Home.h"
#include "restore/RestoreTestSupport.h"
#include "support/SshdServer.h"

namespace tarnwall::test {
namespace {

// Restores backups on the shared sshd over SFTP; SetUp must run first, since Item and
// EveryGeneration use the server_ it sets.
class SftpRestore : public CopyRunTest {
protected:
  void SetUp() override {
    server_ = SharedSshdServer();
    // SharedSshdServer gives null when no sshd can be started, and the tests are then skipped
    // rather than failed.
    if (server_ == nullptr) GTEST_SKIP() << "sshd is not installed (scripts/install-deps.sh tests)";
    dir_.WriteFile("src/a.txt", "alpha");
    dir_.WriteFile("src/odd name é.txt", "odd");
    dir_.WriteFile("src/sub/deeper/d.bin", std::string(200000, 'd'));
  }

  TMirrorItem& Item(TMirrorOptionsCopyType Type) {
    TMirrorItem& item = NewItem("Site", dir_ / "src", dir_ / "unused");
    // The remote folder is named after the running test, so the mirror test and the ZIP test each
    // use their own folder on the one shared server.
    const std::string remote = server_->Root() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    SendToSftp(item, *server_, remote);
    item.Options().CopyType = Type;
    item.KeepNOlderBackups = 3;
    return item;
  }

  // Three runs; each generation restored equals the source at its run (times
  // to the second), and verifies clean.
  void EveryGeneration(TMirrorItem& Item) {
    // Zero nanoseconds, because Compare with a slack of 0 also checks nanoseconds, and the backups
    // are expected to keep times only to the second.
    for (const char* name : {"src/a.txt", "src/odd name é.txt", "src/sub/deeper/d.bin"})
      Stamp(dir_ / name, 0640, 1000000000, 0);
    std::vector<std::map<std::string, FileState>> states;
    for (int run = 1; run <= 3; ++run) {
      dir_.WriteFile("src/run.txt", "run " + std::to_string(run));
      // Each run gives run.txt new content and a new time (1700000100, 200, 300), so the three
      // generations differ in that file.
      Stamp(dir_ / "src/run.txt", 0644, 1700000000 + run * 100, 0);
      TLogItem* entry = Item.Options().CopyType == moctZIP ? Run<TZipCopy>(Item) : Run(Item);
      ASSERT_EQ(entry->Text().rfind("Site, completed", 0), 0u) << Dump(entry);
      // states[0] holds run 1, the oldest. Generation 1 is the newest, hence the index 3 -
      // generation: generation 1 reads states[2], which is run 3.
      states.push_back(Snapshot(dir_ / "src"));
    }
    auto store = TBackupStore::ForItem(Item);
    const auto generations = store->Generations();
    ASSERT_EQ(generations.size(), 3u);
    for (int generation = 1; generation <= 3; ++generation) {
      TRestoreService service(Item, *store);
      TRestoreRequest request;
      request.Generation = generation;
      const std::string to = dir_ / ("back" + std::to_string(generation));
      request.Folder = WinPath(to);
      const TRestoreReport report = service.Restore(request);
      EXPECT_EQ(report.ExitStatus(), 0);
      EXPECT_EQ(Compare(states[static_cast<std::size_t>(3 - generation)], Snapshot(to), 0, false), "") << generation;
    }
    TRestoreService service(Item, *store);
    // Only the newest generation is verified against the current source, and any line it reports
    // fails the test.
    const TVerifyReport report = service.Verify(1);
    for (const TVerifyLine& l : report.Lines) ADD_FAILURE() << KindText(l.Kind) << " " << l.Path;
  }

  // Stays null until SetUp finds a server.
  SshdServer* server_ = nullptr;
};

TEST_F(SftpRestore, EveryMirrorGenerationComesBack) { EveryGeneration(Item(moctCopy)); }

TEST_F(SftpRestore, EveryZipGenerationComesBack) { EveryGeneration(Item(moctZIP)); }

} // namespace
} // namespace tarnwall::test
