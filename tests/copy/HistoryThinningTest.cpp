// The thinning rule over years of simulated runs, against a model that reads
// the rule off the whole history of runs: the windows it walks are found with
// mktime on civil dates, not from period numbers as the rule does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "copy/HistoryThinning.h"

namespace tarnwall::test {
namespace {

constexpr std::int64_t kHour = 3600, kDay = 24 * kHour;

class ScopedZone {
public:
  explicit ScopedZone(const char* Zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", Zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

private:
  std::optional<std::string> old_;
};

// Local time of the civil date Y-M-D (fields may be out of range).
std::int64_t LocalTime(int Year, int Month, int Day, int Hour, int Minute = 0) {
  std::tm t{};
  t.tm_year = Year - 1900;
  t.tm_mon = Month - 1;
  t.tm_mday = Day;
  t.tm_hour = Hour;
  t.tm_min = Minute;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t));
}

std::int64_t Midnight(int Year, int Month, int Day) { return LocalTime(Year, Month, Day, 0); }

// What the rule keeps at Now, given every run ever made (ascending).
std::set<std::int64_t> Model(const std::vector<std::int64_t>& All, std::int64_t Now, const THistoryThinning& Rule) {
  std::set<std::int64_t> keep{All.back()};
  for (std::int64_t t : All)
    if (Now - t < kDay) keep.insert(t);
  const auto firstIn = [&](std::int64_t From, std::int64_t To) {
    const auto at = std::lower_bound(All.begin(), All.end(), From);
    if (at != All.end() && *at < To) keep.insert(*at);
  };
  const std::time_t now = static_cast<std::time_t>(Now);
  std::tm today{};
  localtime_r(&now, &today);
  const int y = today.tm_year + 1900, m = today.tm_mon + 1, d = today.tm_mday;
  for (int k = 0; k < Rule.Days; ++k) firstIn(Midnight(y, m, d - k), Midnight(y, m, d - k + 1));
  const int monday = d - (today.tm_wday + 6) % 7;
  for (int k = 0; k < Rule.Weeks; ++k) firstIn(Midnight(y, m, monday - 7 * k), Midnight(y, m, monday - 7 * k + 7));
  for (int k = 0; k < Rule.Months; ++k) firstIn(Midnight(y, m - k, 1), Midnight(y, m - k + 1, 1));
  return keep;
}

// Runs at each of Times in turn, thinning after each: the newest is always
// kept and the kept set is exactly the model's at every run.
void Simulate(const std::vector<std::int64_t>& Times, const THistoryThinning& Rule) {
  std::vector<std::int64_t> all, kept;
  std::size_t largest = 0;
  for (std::int64_t now : Times) {
    all.push_back(now);
    kept.push_back(now);
    const std::vector<bool> keep = BackupsToKeep(kept, now, Rule);
    ASSERT_TRUE(keep.back()) << "the newest backup was dropped at " << now;
    std::vector<std::int64_t> next;
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (keep[i]) next.push_back(kept[i]);
    kept = std::move(next);
    const std::set<std::int64_t> expected = Model(all, now, Rule);
    ASSERT_EQ(std::set<std::int64_t>(kept.begin(), kept.end()), expected) << "at run " << all.size() << ", " << now;
    largest = std::max(largest, kept.size());
  }
  // The windows bound the history (24 hourly runs, then one per period).
  EXPECT_LE(largest, std::size_t(26 + Rule.Days + Rule.Weeks + Rule.Months));
}

// Daily runs at a random hour (some around midnight), with gaps of one to
// six weeks now and then.
std::vector<std::int64_t> DailyRuns(std::int64_t From, std::int64_t To, unsigned Seed) {
  std::mt19937 rnd(Seed);
  std::vector<std::int64_t> times;
  for (std::int64_t day = From; day < To;) {
    const std::int64_t minute = std::uniform_int_distribution<std::int64_t>(0, 24 * 60 - 1)(rnd);
    times.push_back(day + minute * 60);
    day += kDay;
    if (std::uniform_int_distribution<int>(0, 60)(rnd) == 0)
      day += kDay * 7 * std::uniform_int_distribution<int>(1, 6)(rnd);
  }
  std::sort(times.begin(), times.end());
  return times;
}

// Hourly runs, each a few minutes late.
std::vector<std::int64_t> HourlyRuns(std::int64_t From, std::int64_t To, unsigned Seed) {
  std::mt19937 rnd(Seed);
  std::vector<std::int64_t> times;
  for (std::int64_t hour = From; hour < To; hour += kHour)
    times.push_back(hour + std::uniform_int_distribution<int>(0, 9)(rnd) * 60);
  return times;
}

TEST(HistoryThinning, KeepsTheFirstBackupOfEachWindowPeriod) {
  const ScopedZone zone("Europe/Berlin");
  // Daily backups at noon from 1 November; the run of Wednesday 8 January.
  std::vector<std::int64_t> made;
  for (int day = 1; day <= 30 + 31 + 8; ++day) made.push_back(LocalTime(2024, 11, day, 12));
  const std::vector<bool> keep = BackupsToKeep(made, made.back(), THistoryThinning{3, 2, 2});
  std::set<std::int64_t> kept;
  for (std::size_t i = 0; i < made.size(); ++i)
    if (keep[i]) kept.insert(made[i]);
  const std::set<std::int64_t> expected{LocalTime(2024, 12, 1, 12),  // December's first
                                        LocalTime(2024, 12, 30, 12), // last week's Monday
                                        LocalTime(2025, 1, 1, 12),   // January's first
                                        LocalTime(2025, 1, 6, 12),   // this week's Monday, and a day of the last three
                                        LocalTime(2025, 1, 7, 12),   LocalTime(2025, 1, 8, 12)};
  EXPECT_EQ(kept, expected);
}

TEST(HistoryThinning, NoRuleDropsWhatItKeepsOverYearsOfRuns) {
  const struct {
    const char* Zone;
    THistoryThinning Rule;
    bool Hourly;
    int FromYear, FromMonth, ToYear, ToMonth;
    unsigned Seed;
  } cases[] = {
      // Three years of daily runs with missed weeks: leap day 2024, New Years.
      {"Europe/Berlin", {7, 4, 12}, false, 2023, 6, 2026, 7, 1},
      {"Europe/Berlin", {3, 2, 2}, false, 2023, 11, 2025, 3, 2},
      {"America/New_York", {1, 1, 1}, false, 2023, 12, 2025, 2, 3},
      {"America/New_York", {0, 0, 0}, false, 2024, 1, 2024, 6, 4},
      {"Australia/Lord_Howe", {14, 8, 24}, false, 2022, 12, 2025, 1, 5},
      // Hourly runs over both changes of summer time and a New Year.
      {"Europe/Berlin", {7, 4, 12}, true, 2024, 10, 2025, 4, 6},
      {"America/New_York", {2, 3, 1}, true, 2024, 2, 2024, 4, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Zone) + " from " + std::to_string(c.FromYear) + "-" + std::to_string(c.FromMonth));
    const ScopedZone zone(c.Zone);
    const std::int64_t from = Midnight(c.FromYear, c.FromMonth, 1), to = Midnight(c.ToYear, c.ToMonth, 1);
    Simulate(c.Hourly ? HourlyRuns(from, to, c.Seed) : DailyRuns(from, to, c.Seed), c.Rule);
  }
}

TEST(HistoryThinning, RunsAroundMidnightKeepTheDayBefore) {
  const ScopedZone zone("Europe/Berlin");
  // Twice a night, 23:55 and 00:05, over the change to summer time and a New Year.
  std::vector<std::int64_t> times;
  for (int day = 0; day < 120; ++day) {
    times.push_back(LocalTime(2024, 12, 1 + day, 23, 55));
    times.push_back(LocalTime(2024, 12, 2 + day, 0, 5));
  }
  Simulate(times, THistoryThinning{2, 2, 3});
}

} // namespace
} // namespace tarnwall::test
