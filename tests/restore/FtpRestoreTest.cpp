// Restores from backups on an FTP server (pyftpdlib on 127.0.0.1): every
// generation of a mirror and of a ZIP item.
#include "devices/ftp/FtpClientServers.h"
#include "restore/RestoreTestSupport.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

class FtpRestore : public CopyRunTest {
protected:
  void SetUp() override {
    dir_.WriteFile("src/a.txt", "alpha");
    dir_.WriteFile("src/odd name é.txt", "odd");
    dir_.WriteFile("src/sub/deeper/d.bin", std::string(70000, 'd'));
  }

  TMirrorItem& FtpItem(TMirrorOptionsCopyType Type, int Port, const std::string& Remote) {
    TMirrorItem& item = NewItem("Site", dir_ / "src", dir_ / "unused");
    SendToFtp(item, Port, "u", "pw", Remote);
    item.FTPOptions().FormatItemID = FirstFormatID();
    item.Options().CopyType = Type;
    item.KeepNOlderBackups = 2;
    return item;
  }

  // Two runs; each generation restored to a folder equals the source at its
  // run (content; times to the second where the backup keeps them).
  void EveryGeneration(TMirrorItem& Item, int TimeSlack) {
    // Files dated long ago: a backup's date is its run's, not theirs.
    for (const char* name : {"src/a.txt", "src/odd name é.txt", "src/sub/deeper/d.bin"})
      Stamp(dir_ / name, 0644, 1000000000, 0);
    const std::time_t before = std::time(nullptr);
    std::vector<std::map<std::string, FileState>> states;
    for (int run = 1; run <= 2; ++run) {
      dir_.WriteFile("src/run.txt", "run " + std::to_string(run));
      Stamp(dir_ / "src/run.txt", 0644, 1700000000 + run * 100, 0);
      TLogItem* entry = Item.Options().CopyType == moctZIP ? Run<TZipCopy>(Item) : Run(Item);
      ASSERT_EQ(entry->Text().rfind("Site, completed", 0), 0u) << Dump(entry);
      states.push_back(Snapshot(dir_ / "src"));
    }
    auto store = TBackupStore::ForItem(Item);
    const auto generations = store->Generations();
    ASSERT_EQ(generations.size(), 2u);
    EXPECT_EQ(generations[0].Files, 4);
    // A listing may give the server's times to the minute.
    for (const TBackupGeneration& g : generations)
      EXPECT_GE(g.Date, TimeTToDateTime(before - 60)) << g.Number << " " << BackupDateText(g.Date);
    EXPECT_GE(generations[0].Date, generations[1].Date);
    for (int generation = 1; generation <= 2; ++generation) {
      TRestoreService service(Item, *store);
      TRestoreRequest request;
      request.Generation = generation;
      const std::string to = dir_ / ("back" + std::to_string(generation));
      request.Folder = WinPath(to);
      const TRestoreReport report = service.Restore(request);
      EXPECT_EQ(report.ExitStatus(), 0);
      EXPECT_EQ(Compare(states[static_cast<std::size_t>(2 - generation)], Snapshot(to), TimeSlack, false), "")
          << generation;
    }
  }
};

TEST_F(FtpRestore, EveryMirrorGenerationComesBack) {
  TempDir root;
  PyFtpServer server(root.Path(), "u", "pw");
  TMirrorItem& item = FtpItem(moctCopy, server.Port(), "/mirror/");
  // The server's listing is all a mirror on it keeps of a file's time.
  EveryGeneration(item, 1 << 30);
}

TEST_F(FtpRestore, EveryZipGenerationComesBack) {
  TempDir root;
  PyFtpServer server(root.Path(), "u", "pw");
  TMirrorItem& item = FtpItem(moctZIP, server.Port(), "/zips/");
  EveryGeneration(item, 2);
}

TEST_F(FtpRestore, AnUnreachableServerIsAnError) {
  TMirrorItem& item = FtpItem(moctCopy, 1, "/mirror/"); // nothing listens on port 1
  item.FTPOptions().Timeout = 2;
  auto store = TBackupStore::ForItem(item);
  EXPECT_THROW(store->Generations(), ERestoreException);
}

} // namespace
} // namespace tarnwall::test
