// DOS packed date-times ("ages"): the date in the high word
// (bits 9-15 year - 1980, 5-8 month, 0-4 day), the time in the low word
// (bits 11-15 hour, 5-10 minute, 0-4 seconds / 2), in LOCAL time.
// Thread-safe (uses localtime_r/mktime; the time zone is the process's).
#pragma once

#include <cstdint>
#include <ctime>

#include "base/DateTime.h"

namespace tarnwall::platform {

// Host time -> age, truncated to even seconds. Times before 1980-01-01 give
// 1980-01-01 00:00:00 and times after 2107-12-31 23:59:58 give that moment,
// the limits of the format.
std::uint32_t TimeTToDosDateTime(std::time_t Value);
// Age -> host time, through the local time zone (daylight saving applied for
// that date). In the hour that repeats when clocks go back the earlier
// (summer-time) moment is chosen. Returns false for an age that is not a
// valid date and time.
bool DosDateTimeToTimeT(std::uint32_t Age, std::time_t& Value);

// Age <-> TDateTime by their fields, no time zone involved (both are local).
// FileDateToDateTime returns false for an invalid age.
bool FileDateToDateTime(std::uint32_t Age, TDateTime& Value);
std::uint32_t DateTimeToFileDate(TDateTime Value);

} // namespace tarnwall::platform
