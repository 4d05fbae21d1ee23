/*
 * Converts TDateTime, a double counting days from 1899-12-30 with the time of day as its fraction,
 * to and from calendar parts, time_t and text. Each decoder first goes through SplitMs, so all of
 * them round to the same millisecond. Dates are encoded by counting days from 0001-01-01. They are
 * decoded by shifting to days since 1970-01-01 for CivilFromDays.
 */
#include "base/DateTime.h"

#include <cmath>
#include <cstdio>

#include "base/Exceptions.h"

namespace tarnwall {

namespace {
// Days from 0001-01-01 (day 1) to 1899-12-30.
constexpr int64_t kDateDelta = 693594;
// TDateTime of 1970-01-01.
constexpr int64_t kUnixDateDelta = 25569;

// Days in years 1..y of the proleptic Gregorian calendar; for example, DaysBeforeYear(1969) is
// 719162.
int64_t DaysBeforeYear(int64_t y) { return y * 365 + y / 4 - y / 100 + y / 400; }

// Splits a value into whole days and milliseconds of the day, rounding to the
// millisecond first so that 23:59:59.9996 becomes the next midnight.
void SplitMs(TDateTime value, int64_t& days, int64_t& ms) {
  if (value >= 0) {
    auto total = static_cast<int64_t>(std::llround(value * MSecsPerDay));
    // Example: 25569.5 rounds to 2209204800000 ms, which splits into 25569 days and 43200000 ms,
    // that is noon.
    days = total / 86400000;
    ms = total % 86400000;
  } else {
    // Negative values: the date is the truncated part, the time the absolute fraction.
    double whole = std::trunc(value);
    // Example: -1.25 gives day -1 and 0.25 of a day, so it decodes as 1899-12-29 06:00.
    days = static_cast<int64_t>(whole);
    ms = static_cast<int64_t>(std::llround(std::fabs(value - whole) * MSecsPerDay));
    // Keeps the time below midnight when rounding reaches a full day, because no day is carried
    // over in this branch.
    if (ms >= 86400000) ms = 86399999;
  }
}

// Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
TDateParts CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}
} // namespace

bool IsLeapYear(int Year) { return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0); }

int DaysInMonth(int Year, int Month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Month == 2 && IsLeapYear(Year)) return 29;
  // Month must be 1..12; EncodeDate checks this through IsValidDate before calling here.
  return days[Month - 1];
}

bool IsValidDate(int Year, int Month, int Day) {
  return Year >= 1 && Year <= 9999 && Month >= 1 && Month <= 12 && Day >= 1 && Day <= DaysInMonth(Year, Month);
}

TDateTime EncodeDate(int Year, int Month, int Day) {
  if (!IsValidDate(Year, Month, Day)) throw EConvertError("Invalid argument to date encode");
  int64_t dayOfYear = Day;
  for (int m = 1; m < Month; ++m) dayOfYear += DaysInMonth(Year, m);
  // Example: 1970-01-01 gives 719162 + 1 - 693594 = 25569, the value of kUnixDateDelta.
  return static_cast<double>(DaysBeforeYear(Year - 1) + dayOfYear - kDateDelta);
}

TDateTime EncodeTime(int Hour, int Minute, int Second, int MSec) {
  if (Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 || Second < 0 || Second > 59 || MSec < 0 || MSec > 999)
    throw EConvertError("Invalid argument to time encode");
  // Example: 12:00:00.000 gives 0.5 of a day.
  return (Hour * 3600000.0 + Minute * 60000.0 + Second * 1000.0 + MSec) / MSecsPerDay;
}

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second, int MSec) {
  return EncodeDate(Year, Month, Day) + EncodeTime(Hour, Minute, Second, MSec);
}

TDateParts DecodeDate(TDateTime Value) {
  int64_t days = 0, ms = 0;
  SplitMs(Value, days, ms);
  // A value of 25569 becomes day 0 for CivilFromDays, which is 1970-01-01.
  return CivilFromDays(days - kUnixDateDelta);
}

TTimeParts DecodeTime(TDateTime Value) {
  int64_t days = 0, ms = 0;
  SplitMs(Value, days, ms);
  TTimeParts t;
  t.Hour = static_cast<int>(ms / 3600000);
  t.Minute = static_cast<int>(ms / 60000 % 60);
  t.Second = static_cast<int>(ms / 1000 % 60);
  t.MSec = static_cast<int>(ms % 1000);
  return t;
}

int DayOfWeek(TDateTime Value) {
  int64_t days = 0, ms = 0;
  SplitMs(Value, days, ms);
  // 1899-12-30 was a Saturday (7).
  int64_t r = (days + 6) % 7;
  // C++ % keeps the sign of negative days, so adding 7 brings them back into 0..6.
  if (r < 0) r += 7;
  return static_cast<int>(r) + 1;
}

TDateTime DateOf(TDateTime Value) {
  int64_t days = 0, ms = 0;
  SplitMs(Value, days, ms);
  return static_cast<double>(days);
}

TDateTime TimeOf(TDateTime Value) {
  int64_t days = 0, ms = 0;
  SplitMs(Value, days, ms);
  return static_cast<double>(ms) / MSecsPerDay;
}

TDateTime TimeTToDateTime(std::time_t Value) {
  std::tm tm{};
  // Breaks the time_t down in local time, so the result is local wall-clock time.
  localtime_r(&Value, &tm);
  return EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) + EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec, 0);
}

std::time_t DateTimeToTimeT(TDateTime Value) {
  TDateParts d = DecodeDate(Value);
  TTimeParts t = DecodeTime(Value);
  std::tm tm{};
  tm.tm_year = d.Year - 1900;
  tm.tm_mon = d.Month - 1;
  tm.tm_mday = d.Day;
  tm.tm_hour = t.Hour;
  tm.tm_min = t.Minute;
  tm.tm_sec = t.Second;
  // -1 lets mktime decide whether daylight saving applies; milliseconds are dropped.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string FormatShortDate(TDateTime Value) {
  TDateParts d = DecodeDate(Value);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.Year, d.Month, d.Day);
  return buf;
}

std::string FormatLongTime(TDateTime Value) {
  TTimeParts t = DecodeTime(Value);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.Hour, t.Minute, t.Second);
  return buf;
}

std::string FormatDateTimeC(TDateTime Value) {
  int64_t days = 0, ms = 0;
  SplitMs(Value, days, ms);
  // Exact midnight prints only the date: 25569 gives "1970-01-01", while 25569.5 gives "1970-01-01
  // 12:00:00".
  if (ms == 0) return FormatShortDate(Value);
  return FormatShortDate(Value) + " " + FormatLongTime(Value);
}

} // namespace tarnwall
