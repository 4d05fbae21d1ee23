#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "model/MirrorItemList.h"
#include "platform/Clock.h"
#include "platform/MessageBox.h"

namespace tarnwall {
namespace {

using platform::TManualClock;
using platform::TScopedClock;

class Schedule : public ::testing::Test {
protected:
  Schedule() : clock_(EncodeDateTime(2026, 12, 11, 9, 0, 30)), scoped_(clock_), box_(script_) {
    item_ = list_.Add();
    item_->Name = "Docs";
    TRule* rule = item_->Rules().Add();
    rule->SourceDirectory = "C:\\Data\\";
  }
  TManualClock clock_;
  TScopedClock scoped_;
  platform::TScriptedMessageBox script_;
  platform::TScopedMessageBox box_;
  TMirrorItemList list_;
  TMirrorItem* item_;
};

TEST_F(Schedule, FridayRunMovesToMondayAtTheSameTime) {
  item_->NextExecution = EncodeDateTime(2026, 12, 11, 9, 0, 0); // a Friday
  ASSERT_TRUE(item_->ShouldExecute(clock_.Now()));
  item_->CalculateNextExecution();
  EXPECT_EQ(FormatDateTimeC(item_->NextExecution), "2026-12-14 09:00:00");
  EXPECT_EQ(script_.Questions().size(), 0u);
}

TEST_F(Schedule, DisabledItemIsDueNeitherByTimeNorByChangeButRunsWhenForced) {
  item_->NextExecution = EncodeDateTime(2026, 12, 11, 9, 0, 0);
  item_->Disabled = true;
  EXPECT_FALSE(item_->ShouldExecute(clock_.Now()));
  item_->Rules().Items(0)->OnFileChange = true;
  item_->Options().Ready = true;
  EXPECT_FALSE(item_->ShouldExecute(clock_.Now()));
  item_->Options().Forced = true;
  EXPECT_TRUE(item_->ShouldExecute(clock_.Now()));
  item_->Disabled = false;
  item_->Options().Forced = false;
  EXPECT_TRUE(item_->ShouldExecute(clock_.Now()));
}

TEST_F(Schedule, DueOnlyStrictlyAfterNextExecutionOnAnEnabledDay) {
  item_->NextExecution = EncodeDateTime(2026, 12, 11, 9, 0, 0);
  EXPECT_FALSE(item_->ShouldExecute(item_->NextExecution));
  EXPECT_TRUE(item_->ShouldExecute(item_->NextExecution + OneSecond));
  EXPECT_FALSE(item_->ShouldExecute(EncodeDateTime(2026, 12, 12, 9, 0, 0))); // Saturday
  item_->Options().OnDays = 0;
  EXPECT_FALSE(item_->ShouldExecute(item_->NextExecution + 1));
  const TDateTime before = item_->NextExecution;
  item_->Options().Forced = true;
  EXPECT_TRUE(item_->ShouldExecute(item_->NextExecution + 1));
  item_->CalculateNextExecution();
  EXPECT_EQ(item_->NextExecution, before); // no enabled day: kept
  EXPECT_FALSE(item_->Options().Forced);
  EXPECT_FALSE(item_->ShouldExecute(item_->NextExecution + 1));
}

TEST_F(Schedule, ItemsWithoutScheduledRulesWaitForAChange) {
  item_->Rules().Clear();
  ASSERT_TRUE(item_->AllRulesOFC());
  item_->NextExecution = clock_.Now() - 1;
  EXPECT_FALSE(item_->ShouldExecute(clock_.Now()));
  item_->FileChangeSeen(); // due after the 5-minute inactivity delay
  EXPECT_FALSE(item_->ShouldExecute(clock_.Now()));
  clock_.Advance(5 * OneMinute);
  EXPECT_TRUE(item_->ShouldExecute(clock_.Now()));
  const TDateTime next = item_->NextExecution;
  item_->CalculateNextExecution();
  EXPECT_EQ(item_->NextExecution, next);
  EXPECT_FALSE(item_->Options().Ready);
  EXPECT_FALSE(item_->ShouldExecute(clock_.Now()));
}

TEST_F(Schedule, PastDueTimeIsSteppedForwardKeepingItsPhase) {
  item_->Interval = 6;
  item_->NextExecution = EncodeDateTime(2026, 12, 7, 9, 0, 0);
  clock_.Set(EncodeDateTime(2026, 12, 10, 14, 0, 0));
  item_->CalculateNextExecution();
  EXPECT_EQ(FormatDateTimeC(item_->NextExecution), "2026-12-10 15:00:00");

  item_->Interval = 0; // a stored value below one hour steps by one hour
  item_->CalculateNextExecution();
  EXPECT_EQ(FormatDateTimeC(item_->NextExecution), "2026-12-10 16:00:00");
}

// A forced run also counts as the due run when the item's time has come (or
// was never stored, as in a hand-written item): it must not run again right
// after. A forced run ahead of time leaves the schedule alone.
TEST_F(Schedule, ForcedRunAdvancesTheScheduleOnlyWhenAlsoDue) {
  struct {
    TDateTime Next;
    const char* After;
  } cases[] = {
      {EncodeDateTime(2026, 12, 11, 8, 0, 0), "2026-12-14 08:00:00"}, // due since 08:00
      {EncodeDateTime(2026, 12, 14, 9, 0, 0), "2026-12-14 09:00:00"}, // Monday: not yet
  };
  for (const auto& c : cases) {
    item_->NextExecution = c.Next;
    item_->Options().Forced = true;
    item_->CalculateNextExecution();
    EXPECT_EQ(FormatDateTimeC(item_->NextExecution), c.After);
    EXPECT_FALSE(item_->ShouldExecute(clock_.Now()));
  }
  TMirrorItem& fresh = *list_.Add(); // NextExecution not stored: now, at construction
  fresh.Rules().Add()->SourceDirectory = "C:\\Data\\";
  clock_.Advance(OneSecond);
  fresh.Options().Forced = true;
  fresh.CalculateNextExecution();
  EXPECT_FALSE(fresh.ShouldExecute(clock_.Now()));
  // Run at the very moment it was made: not due again a moment later.
  TMirrorItem& instant = *list_.Add();
  instant.Rules().Add()->SourceDirectory = "C:\\Data\\";
  instant.Options().Forced = true;
  instant.CalculateNextExecution();
  EXPECT_FALSE(instant.ShouldExecute(clock_.Now() + OneSecond));
  // Long past (0: never set) comes up to now at once, at its time of day.
  item_->NextExecution = 0.25; // 06:00
  item_->Options().Forced = false;
  item_->CalculateNextExecution();
  EXPECT_EQ(FormatDateTimeC(item_->NextExecution), "2026-12-14 06:00:00"); // daily, Mon-Fri
}

TEST_F(Schedule, NoDueTimeWithinAWeekWarnsAndSetsNextWeek) {
  item_->Interval = 24 * 7;
  item_->Options().OnDays = DayBit(dtMonday);
  item_->NextExecution = clock_.Now(); // Friday: steps land on Fridays only
  item_->CalculateNextExecution();
  EXPECT_EQ(item_->NextExecution, clock_.Now() + 7.0);
  auto q = script_.Questions();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Request.Caption, "Error setting NextExecution time");
  EXPECT_EQ(q[0].Request.Text, "Could not properly set next execution time for: Docs, it has been set to next week");
  EXPECT_EQ(q[0].Request.Buttons, platform::mbOK);
}

// A daylight-saving change between two runs: the schedule is kept in local
// wall-clock time, so the item runs once a day at the same local time; a
// time that the spring change skips runs as soon as the clock is past it, a
// time that the autumn change repeats runs once.
class DaylightSaving : public Schedule, public ::testing::WithParamInterface<int> {
protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) oldTz_ = tz;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", oldTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_P(DaylightSaving, RunsOncePerDayAcrossTheChange) {
  const int month = GetParam(); // 3: clocks go forward, 10: clocks go back
  const int sunday = month == 3 ? 28 : 31;
  item_->Options().OnDays = 0x7F;
  item_->NextExecution = EncodeDateTime(2027, month, sunday - 1, 2, 30, 0); // Saturday 02:30
  std::tm start{};
  start.tm_year = 2027 - 1900;
  start.tm_mon = month - 1;
  start.tm_mday = sunday - 1;
  start.tm_hour = 12;
  start.tm_isdst = -1;
  std::time_t t = std::mktime(&start);
  std::vector<std::string> runs;
  for (int minute = 0; minute < 48 * 60; ++minute, t += 60) {
    clock_.Set(TimeTToDateTime(t));
    if (item_->ShouldExecute(clock_.Now())) {
      runs.push_back(FormatDateTimeC(clock_.Now()));
      item_->CalculateNextExecution();
    }
  }
  // The Saturday run was missed while the program was not running: it runs
  // at once, then the schedule is back in phase.
  if (month == 3) {
    EXPECT_EQ(runs, (std::vector<std::string>{"2027-03-27 12:00:00",
                                              "2027-03-28 03:00:00", // 02:30 does not exist that night
                                              "2027-03-29 02:31:00"}));
  } else {
    EXPECT_EQ(runs, (std::vector<std::string>{"2027-10-30 12:00:00",
                                              "2027-10-31 02:31:00", // the first of the two 02:31s
                                              "2027-11-01 02:31:00"}));
  }
}

INSTANTIATE_TEST_SUITE_P(SpringAndAutumn, DaylightSaving, ::testing::Values(3, 10));

} // namespace
} // namespace tarnwall
