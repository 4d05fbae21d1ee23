/*
 * Converts between the time a backup was made and the name of its record folder, in UTC.
 * GenerationRecordName writes the seconds as the prefix and a fixed-width stamp.
 * GenerationRecordTime checks the length, the prefix and the stamp's layout, reads the fields back
 * through timegm, and takes the name only if writing that time gives the same name back.
 */
#include "copy/GenerationRecord.h"

#include <cstdio>
#include <ctime>

namespace tarnwall {

namespace {

constexpr const char kPrefix[] = ".tarnwall-made-";
constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;
// YYYYMMDDTHHMMSSZ
constexpr std::size_t kStampLength = 16;

} // namespace

std::string GenerationRecordName(std::int64_t Made) {
  const std::time_t t = static_cast<std::time_t>(Made);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return kPrefix + std::string(stamp);
}

std::optional<std::int64_t> GenerationRecordTime(const std::string& Name) {
  if (Name.size() != kPrefixLength + kStampLength || Name.compare(0, kPrefixLength, kPrefix) != 0) return {};
  const std::string stamp = Name.substr(kPrefixLength);
  for (std::size_t i = 0; i < kStampLength; ++i) {
    const char c = stamp[i];
    // Index 8 must be 'T' and index 15 'Z', and every other index a digit, so each stoi below sees
    // only digits.
    const bool ok = i == 8 ? c == 'T' : i == 15 ? c == 'Z' : (c >= '0' && c <= '9');
    if (!ok) return {};
  }
  const auto number = [&](std::size_t At, std::size_t Length) { return std::stoi(stamp.substr(At, Length)); };
  std::tm utc{};
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(4, 2) - 1;
  utc.tm_mday = number(6, 2);
  utc.tm_hour = number(9, 2);
  utc.tm_min = number(11, 2);
  utc.tm_sec = number(13, 2);
  // timegm normalises out-of-range fields, so a month 13 becomes January of the next year and
  // fails the check below.
  const std::int64_t made = static_cast<std::int64_t>(timegm(&utc));
  // Only the name this program writes for that time.
  if (GenerationRecordName(made) != Name) return {};
  return made;
}

} // namespace tarnwall
