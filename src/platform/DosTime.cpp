/*
 * Converts between DOS packed ages and host time or TDateTime. Pack and Unpack move the six fields
 * in and out of the bit layout. The time_t side goes through localtime_r and mktime, and the
 * TDateTime side uses the fields directly.
 */
#include "platform/DosTime.h"

namespace tarnwall::platform {
namespace {

std::uint32_t Pack(int year, int month, int day, int hour, int minute, int second) {
  // Below the format's range: year offset 0, month 1, day 1 in the date word, and a zero time
  // word.
  if (year < 1980) return ((1u << 5) | 1u) << 16;
  // Above the range: year offset 127 (2107), December 31, 23:59:58 (29 two-second units).
  if (year > 2107) return (((127u << 9) | (12u << 5) | 31u) << 16) | (23u << 11) | (59u << 5) | 29u;
  std::uint32_t date = (static_cast<std::uint32_t>(year - 1980) << 9) | (static_cast<std::uint32_t>(month) << 5) |
                       static_cast<std::uint32_t>(day);
  std::uint32_t time = (static_cast<std::uint32_t>(hour) << 11) | (static_cast<std::uint32_t>(minute) << 5) |
                       static_cast<std::uint32_t>(second / 2);
  return (date << 16) | time;
}

struct Fields {
  int Year, Month, Day, Hour, Minute, Second;
};

bool Unpack(std::uint32_t age, Fields& f) {
  std::uint32_t date = age >> 16, time = age & 0xFFFF;
  f.Year = static_cast<int>(date >> 9) + 1980;
  f.Month = static_cast<int>((date >> 5) & 15);
  f.Day = static_cast<int>(date & 31);
  f.Hour = static_cast<int>(time >> 11);
  f.Minute = static_cast<int>((time >> 5) & 63);
  f.Second = static_cast<int>(time & 31) * 2;
  // Rejects values the bits can hold but the calendar cannot: month 0 or 13 to 15, February 30,
  // hour 24 to 31, minute 60 to 63, or second 60 to 62.
  return IsValidDate(f.Year, f.Month, f.Day) && f.Hour < 24 && f.Minute < 60 && f.Second < 60;
}

} // namespace

std::uint32_t TimeTToDosDateTime(std::time_t Value) {
  std::tm tm{};
  // A time localtime_r cannot convert packs as the lower limit.
  if (localtime_r(&Value, &tm) == nullptr) return Pack(1980, 1, 1, 0, 0, 0);
  return Pack(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool DosDateTimeToTimeT(std::uint32_t Age, std::time_t& Value) {
  Fields f{};
  if (!Unpack(Age, f)) return false;
  std::tm tm{};
  tm.tm_year = f.Year - 1900;
  tm.tm_mon = f.Month - 1;
  tm.tm_mday = f.Day;
  tm.tm_hour = f.Hour;
  tm.tm_min = f.Minute;
  tm.tm_sec = f.Second;
  // Ask for summer time first: in the repeated hour that is the earlier moment.
  // mktime corrects tm_isdst when the date has no summer time, so check that
  // the wall clock came back unchanged; otherwise let mktime decide.
  std::tm probe = tm;
  probe.tm_isdst = 1;
  std::time_t t = std::mktime(&probe);
  if (t != static_cast<std::time_t>(-1) && probe.tm_isdst > 0 && probe.tm_hour == f.Hour && probe.tm_min == f.Minute &&
      probe.tm_mday == f.Day) {
    Value = t;
    return true;
  }
  // The probe moved the wall clock or found no summer time, so mktime chooses the offset itself.
  tm.tm_isdst = -1;
  t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  Value = t;
  return true;
}

bool FileDateToDateTime(std::uint32_t Age, TDateTime& Value) {
  Fields f{};
  if (!Unpack(Age, f)) return false;
  // The seconds passed here are always even, since the age stores them halved.
  Value = EncodeDateTime(f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second);
  return true;
}

std::uint32_t DateTimeToFileDate(TDateTime Value) {
  TDateParts d = DecodeDate(Value);
  TTimeParts t = DecodeTime(Value);
  // Pack halves the seconds, so 13:05:59 packs as 13:05:58.
  return Pack(d.Year, d.Month, d.Day, t.Hour, t.Minute, t.Second);
}

} // namespace tarnwall::platform
