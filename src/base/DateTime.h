// TDateTime: days since 1899-12-30 as a double, the fraction being the time of
// day, in local time. All schedule and log times use it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tarnwall {

using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;
constexpr double OneHour = 1.0 / 24.0;
constexpr double OneMinute = 1.0 / 1440.0;
constexpr double OneSecond = 1.0 / 86400.0;

struct TDateParts {
  int Year = 1899, Month = 12, Day = 30;
};
struct TTimeParts {
  int Hour = 0, Minute = 0, Second = 0, MSec = 0;
};

bool IsLeapYear(int Year);
int DaysInMonth(int Year, int Month);
bool IsValidDate(int Year, int Month, int Day);

// Raise EConvertError for values out of range.
TDateTime EncodeDate(int Year, int Month, int Day);
TDateTime EncodeTime(int Hour, int Minute, int Second, int MSec);
TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second, int MSec = 0);

TDateParts DecodeDate(TDateTime Value);
// Rounds to the nearest millisecond first, as the original routines do.
TTimeParts DecodeTime(TDateTime Value);

// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime Value);
// The whole-day part (midnight of the same day) and the time-of-day part.
TDateTime DateOf(TDateTime Value);
TDateTime TimeOf(TDateTime Value);

// Conversions to and from the host's local time.
TDateTime TimeTToDateTime(std::time_t Value);
std::time_t DateTimeToTimeT(TDateTime Value);

// The format letter "c": short date then long time, "yyyy-mm-dd hh:nn:ss";
// the time is left out when the value is exactly midnight.
std::string FormatDateTimeC(TDateTime Value);
// The long time format "hh:nn:ss" of the time-of-day part.
std::string FormatLongTime(TDateTime Value);
// The short date format "yyyy-mm-dd".
std::string FormatShortDate(TDateTime Value);

} // namespace tarnwall
