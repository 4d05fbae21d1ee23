// Thinned history: which backups of an item a run keeps when the item thins
// its generations instead of keeping the last N. Kept are every backup of
// the last 24 hours, the first backup of each of the last Days calendar days,
// of each of the last Weeks weeks (Monday to Sunday) and of each of the last
// Months calendar months (each count includes the current day, week or
// month), and always the newest. Days, weeks and months are those of the
// local time zone (TZ), so a day of 23 or 25 hours is still one day.
//
// The first backup of a period is kept, not the last: it is fixed once made,
// so a backup the rule keeps stays kept until its period leaves the window,
// and a period never loses its backup at its edge.
//
// Pure functions: no file is touched. Thread-safe (localtime_r).
#pragma once

#include <cstdint>
#include <vector>

namespace tarnwall {

struct THistoryThinning {
  int Days = 7;
  int Weeks = 4;
  int Months = 12;
};

// Made: when each backup was made (seconds since 1970, UTC), in any order;
// Now: the time of the run (a backup made after it counts as of the last
// day). Returns, for each backup, whether it is kept.
std::vector<bool> BackupsToKeep(const std::vector<std::int64_t>& Made, std::int64_t Now, const THistoryThinning& Rule);

} // namespace tarnwall
