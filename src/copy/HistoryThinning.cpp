/*
 * Decides which backups a thinning rule keeps, given when each was made and the current time. Each
 * time is turned into local day, week and month numbers. A backup is kept if it is the newest, is
 * less than a day old, or was made first in one of the last Rule.Days days, Rule.Weeks weeks or
 * Rule.Months months, counting the current one. The result runs parallel to Made.
 */
#include "copy/HistoryThinning.h"

#include <ctime>
#include <map>

namespace tarnwall {

namespace {

constexpr std::int64_t kDay = 24 * 60 * 60;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t Year, unsigned Month, unsigned Day) {
  Year -= Month <= 2 ? 1 : 0;
  const std::int64_t era = (Year >= 0 ? Year : Year - 399) / 400;
  const auto yoe = static_cast<unsigned>(Year - era * 400);
  // The year is counted from March, so a leap day falls at its end: March 1 gives doy 0 and
  // January 1 gives 306.
  const unsigned doy = (153 * (Month > 2 ? Month - 3 : Month + 9) + 2) / 5 + Day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Rounds toward minus infinity: FloorDiv(-1, 7) is -1, where -1 / 7 is 0.
std::int64_t FloorDiv(std::int64_t A, std::int64_t B) { return A / B - ((A % B != 0) && ((A < 0) != (B < 0)) ? 1 : 0); }

struct TPeriods {
  std::int64_t Day = 0, Week = 0, Month = 0;
};

TPeriods LocalPeriods(std::int64_t Time) {
  const std::time_t t = static_cast<std::time_t>(Time);
  std::tm local{};
  localtime_r(&t, &local);
  TPeriods p;
  const std::int64_t year = local.tm_year + 1900;
  p.Day = DaysFromCivil(year, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
  // 1970-01-01 was a Thursday: weeks counted from the Monday before it.
  p.Week = FloorDiv(p.Day + 3, 7);
  p.Month = year * 12 + local.tm_mon;
  return p;
}

} // namespace

std::vector<bool> BackupsToKeep(const std::vector<std::int64_t>& Made, std::int64_t Now, const THistoryThinning& Rule) {
  std::vector<bool> keep(Made.size(), false);
  if (Made.empty()) return keep;
  const TPeriods now = LocalPeriods(Now);
  // For each period in a window, the backup made first in it.
  std::map<std::int64_t, std::size_t> firstOfDay, firstOfWeek, firstOfMonth;
  const auto firstIn = [&](std::map<std::int64_t, std::size_t>& Firsts, std::int64_t Period, std::int64_t Current,
                           int Count, std::size_t Index) {
    // Only periods in the window of Count periods that ends at Current count: with Count 3 and
    // Current 100, that is periods 98 to 100.
    if (Period <= Current - Count || Period > Current) return;
    const auto [at, added] = Firsts.emplace(Period, Index);
    if (!added && Made[Index] < Made[at->second]) at->second = Index;
  };
  std::size_t newest = 0;
  for (std::size_t i = 0; i < Made.size(); ++i) {
    if (Made[i] > Made[newest]) newest = i;
    if (Now - Made[i] < kDay) keep[i] = true;
    const TPeriods p = LocalPeriods(Made[i]);
    firstIn(firstOfDay, p.Day, now.Day, Rule.Days, i);
    firstIn(firstOfWeek, p.Week, now.Week, Rule.Weeks, i);
    firstIn(firstOfMonth, p.Month, now.Month, Rule.Months, i);
  }
  keep[newest] = true;
  for (const auto* firsts : {&firstOfDay, &firstOfWeek, &firstOfMonth})
    for (const auto& [period, index] : *firsts) keep[index] = true;
  return keep;
}

} // namespace tarnwall
