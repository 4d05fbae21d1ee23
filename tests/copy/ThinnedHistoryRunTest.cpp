// Runs of an item that thins its history, on real folders with a clock set
// to each run's day: the generations the rule drops go, the others keep
// their contents and are numbered newest first without gaps, also when the
// rule drops the backup the new one was made from.
#include <filesystem>

#include "copy/CopyTestSupport.h"
#include "platform/Clock.h"
#include "restore/BackupStore.h"
#include "restore/RestoreService.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

class ThinnedHistoryRuns : public CopyRunTest {
protected:
  void SetUp() override {
    src_ = dir_ / "src";
    dst_ = dir_ / "dst";
    dir_.WriteFile("src/same.txt", "unchanged");
  }

  // A run at noon of the day, marked with that day in src/run.txt.
  TLogItem* RunOn(TMirrorItem& Item, int Month, int Day) {
    clock_.Set(EncodeDateTime(2025, Month, Day, 12, 0, 0));
    dir_.WriteFile("src/run.txt", std::to_string(Month) + "-" + std::to_string(Day));
    return Run(Item);
  }

  // run.txt of each generation there is (its folder below the backup's as
  // the layout puts it), newest first; stops at the first gap.
  std::vector<std::string> Generations() {
    std::vector<std::string> runs;
    for (int k = 1; k == 1 || fs::exists(dst_ + "-" + std::to_string(k)); ++k)
      for (const auto& [path, content] : TreeOf(k == 1 ? dst_ : dst_ + "-" + std::to_string(k)))
        if (path.ends_with("run.txt")) runs.push_back(content);
    return runs;
  }

  platform::TManualClock clock_{EncodeDateTime(2025, 3, 3, 12, 0, 0)};
  platform::TScopedClock scoped_{clock_};
  std::string src_, dst_;
};

TEST_F(ThinnedHistoryRuns, DropsWhatTheRuleNoLongerKeepsAndNumbersTheRestWithoutGaps) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  item.KeepNOlderBackups = 2;
  item.ThinHistory = true;
  item.ThinDays = 2;
  item.ThinWeeks = 2;
  item.ThinMonths = 0;
  item.DeleteDeletedFiles = true;

  // Monday 3 March to Wednesday: each kept (two days, and the week's first).
  for (int day = 3; day <= 5; ++day) RunOn(item, 3, day);
  EXPECT_EQ(Generations(), (std::vector<std::string>{"3-5", "3-4", "3-3"}));
  // Thursday: Tuesday is neither of the last two days nor the week's first.
  TLogItem* entry = RunOn(item, 3, 6);
  EXPECT_EQ(Generations(), (std::vector<std::string>{"3-6", "3-5", "3-3"})) << Dump(entry);
  EXPECT_NE(Dump(entry).find("no longer kept by the thinned history"), std::string::npos) << Dump(entry);

  // The next Monday: of the older ones only last week's first stays; the
  // newest complete one (Thursday), which lent its files, goes too.
  entry = RunOn(item, 3, 10);
  EXPECT_EQ(Generations(), (std::vector<std::string>{"3-10", "3-3"})) << Dump(entry);
  EXPECT_FALSE(fs::exists(dst_ + "-3"));
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << Dump(entry);

  // Restore and verify read the generations as the sources were; the
  // record of when each was made is no file of theirs.
  const auto store = TBackupStore::ForItem(item);
  ASSERT_EQ(store->Generations().size(), 2u);
  for (int generation = 1; generation <= 2; ++generation) {
    store->Open(generation);
    for (const TBackupEntry& e : store->Entries()) EXPECT_EQ(e.Name.find(".tarnwall"), std::string::npos) << e.Name;
  }
  EXPECT_EQ(TRestoreService(item, *store).Verify(1).ExitStatus(), 0);
}

TEST_F(ThinnedHistoryRuns, BackupsWithoutARecordAreKept) {
  TMirrorItem& item = NewItem("Docs", src_, dst_);
  item.KeepNOlderBackups = 3;
  item.DeleteDeletedFiles = true;
  item.DirectoryReplication = tdtFull;
  // Backups made before records were kept.
  for (int day = 3; day <= 5; ++day) RunOn(item, 3, day);
  for (const std::string& folder : {dst_, dst_ + "-2", dst_ + "-3"})
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().starts_with(".tarnwall-made-")) fs::remove(entry.path());

  item.ThinHistory = true;
  item.ThinDays = 1;
  item.ThinWeeks = 0;
  item.ThinMonths = 0;
  RunOn(item, 4, 1);
  RunOn(item, 4, 3);
  // The run of 1 April is neither of the last day nor of today: it goes;
  // those of unknown age stay, behind the newest.
  EXPECT_EQ(Generations(), (std::vector<std::string>{"4-3", "3-5", "3-4", "3-3"}));

  // Back to one backup, a mirror: the record is no file gone from the source.
  item.ThinHistory = false;
  item.KeepNOlderBackups = 1;
  TLogItem* entry = RunOn(item, 4, 4);
  EXPECT_EQ(Dump(entry).find(".tarnwall-made-"), std::string::npos) << Dump(entry);
}

} // namespace
} // namespace tarnwall::test
