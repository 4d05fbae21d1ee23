// Restores and verifies backups in object storage (the gateway on
// 127.0.0.1): every generation of a mirror item and of a ZIP item.
#include "devices/s3/S3Gateway.h"
#include "devices/s3/S3Settings.h"
#include "restore/RestoreTestSupport.h"

namespace tarnwall::test {
namespace {

class S3Restore : public CopyRunTest {
protected:
  void SetUp() override {
    dir_.WriteFile("src/a.txt", "alpha");
    dir_.WriteFile("src/odd name é.txt", "odd");
    dir_.WriteFile("src/sub/deeper/d.bin", std::string(70000, 'd'));
  }

  TMirrorItem& S3Item(TMirrorOptionsCopyType Type, const s3::TS3Endpoint& Endpoint, const std::string& Url) {
    TMirrorItem& item = NewItem("Site", dir_ / "src", dir_ / "unused");
    std::string error;
    EXPECT_TRUE(ApplyS3Destination(item, Url, Endpoint.Url, Endpoint.Region, error)) << error;
    item.S3Options().AccessKey = Endpoint.AccessKey;
    item.S3Options().SecretKey = Endpoint.SecretKey;
    item.Options().CopyType = Type;
    item.KeepNOlderBackups = 3;
    return item;
  }

  // Three runs; each generation restored to a folder equals the source at
  // its run, and verifies clean against the source as it was.
  void EveryGeneration(TMirrorItem& Item, int TimeSlack, bool Modes) {
    for (const char* name : {"src/a.txt", "src/odd name é.txt", "src/sub/deeper/d.bin"})
      Stamp(dir_ / name, 0640, 1000000000, 123456789);
    std::vector<std::map<std::string, FileState>> states;
    for (int run = 1; run <= 3; ++run) {
      dir_.WriteFile("src/run.txt", "run " + std::to_string(run));
      Stamp(dir_ / "src/run.txt", 0600, 1700000000 + run * 100, 5);
      TLogItem* entry = Item.Options().CopyType == moctZIP ? Run<TZipCopy>(Item) : Run(Item);
      ASSERT_EQ(entry->Text().rfind("Site, completed", 0), 0u) << Dump(entry);
      states.push_back(Snapshot(dir_ / "src"));
    }
    auto store = TBackupStore::ForItem(Item);
    const auto generations = store->Generations();
    ASSERT_EQ(generations.size(), 3u);
    EXPECT_EQ(generations[0].Files, 4);
    // Objects keep no folder times: a mirror generation is dated by its newest file.
    if (Item.Options().CopyType == moctCopy) {
      EXPECT_EQ(generations[0].Date, TimeTToDateTime(1700000300)) << BackupDateText(generations[0].Date);
      EXPECT_EQ(generations[2].Date, TimeTToDateTime(1700000100)) << BackupDateText(generations[2].Date);
    }
    for (int generation = 1; generation <= 3; ++generation) {
      TRestoreService service(Item, *store);
      TRestoreRequest request;
      request.Generation = generation;
      const std::string to = dir_ / ("back" + std::to_string(generation));
      request.Folder = WinPath(to);
      const TRestoreReport report = service.Restore(request);
      EXPECT_EQ(report.ExitStatus(), 0);
      EXPECT_EQ(Compare(states[static_cast<std::size_t>(3 - generation)], Snapshot(to), TimeSlack, Modes), "")
          << generation;
    }
    TRestoreService service(Item, *store);
    const TVerifyReport newest = service.Verify(1);
    EXPECT_TRUE(newest.Lines.empty()) << KindText(newest.Lines.front().Kind) << " " << newest.Lines.front().Path << " "
                                      << newest.Lines.front().Detail;
    // The oldest generation holds an older run.txt: verify says so.
    const TVerifyReport oldest = service.Verify(3);
    ASSERT_EQ(oldest.Lines.size(), 1u);
    EXPECT_NE(oldest.Lines[0].Path.find("run.txt"), std::string::npos);
  }
};

TEST_F(S3Restore, EveryMirrorGenerationComesBackWithTimesAndModes) {
  REQUIRE_S3_GATEWAY(endpoint);
  s3::TS3Client client(endpoint);
  TMirrorItem& item = S3Item(moctCopy, endpoint, "s3://" + NewBucket(client) + "/mirror");
  EveryGeneration(item, 0, true);
}

TEST_F(S3Restore, EveryZipGenerationComesBack) {
  REQUIRE_S3_GATEWAY(endpoint);
  s3::TS3Client client(endpoint);
  TMirrorItem& item = S3Item(moctZIP, endpoint, "s3://" + NewBucket(client) + "/zips");
  EveryGeneration(item, 2, false);
}

} // namespace
} // namespace tarnwall::test
