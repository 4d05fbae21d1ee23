// The listing formats a first run starts with, on hand-written lines of the
// servers they are meant for. (The device tests read real pyftpdlib and
// vsftpd listings with the first of them.)
#include <gtest/gtest.h>

#include "base/DateTime.h"
#include "devices/FormatCollection.h"
#include "platform/Clock.h"

namespace tarnwall {
namespace {

// The fields of one parsed line, copied at each callback because they are read from the format
// item itself rather than from a per-line object.
struct Entry {
  std::string Name;
  std::int64_t Size;
  int Attr;
  TDateTime When;
};

// Runs a whole listing through the format; OnLineParsed fires once per matched line, so lines the
// format rejects leave no entry.
std::vector<Entry> Parse(TFormatItem& Format, const std::string& Listing) {
  std::vector<Entry> entries;
  Format.OnLineParsed = [&](TFormatItem& F) { entries.push_back({F.FileName, F.Size, F.Attr, F.DateTime}); };
  TMemoryTextSource source(Listing);
  Format.ParseStream(source);
  return entries;
}

TEST(ReadyFormats, AFirstRunGetsThemAndAStoredCollectionKeepsItsOwn) {
  TFormatItemCollection formats;
  // Returns true only when it added formats; the second call further down, on the filled
  // collection, returns false and adds nothing.
  ASSERT_TRUE(AddReadyFormats(formats));
  ASSERT_EQ(formats.Count(), 2);
  EXPECT_EQ(formats.Items(0)->Name, "Unix (ls -l)");
  EXPECT_EQ(formats.Items(1)->Name, "Windows (DOS style)");
  EXPECT_NE(formats.Items(0)->UniqueID, formats.Items(1)->UniqueID);
  for (int i = 0; i < 2; ++i) {
    // Uploads carry the upload's time, so only sizes can tell an unchanged file.
    EXPECT_FALSE(formats.Items(i)->IsDateTimeReliable);
    EXPECT_TRUE(formats.Items(i)->IsSizeReliable);
  }
  EXPECT_FALSE(AddReadyFormats(formats));
  EXPECT_EQ(formats.Count(), 2);
}

TEST(ReadyFormats, UnixLines) {
  TFormatItemCollection formats;
  AddReadyFormats(formats);
  // Lines that give a time instead of a year take the current year, so the expected dates do too.
  const int year = DecodeDate(platform::Now()).Year;
  const std::vector<Entry> entries =
      Parse(*formats.Items(0), "total 5000012\r\n"
                               "-rw-r--r--   1 owner    group        1234 Jan 12  1998 report.txt\r\n"
                               "drwxr-xr-x    2 0        0            4096 Dec 12 20:30 dir\r\n"
                               "-rw-r--r-- 1 o g 5000000000 Feb 3 14:30 my big file.iso\r\n"
                               "-rw-------+ 1 owner group 7 Mar 4 2021 two  blanks\r\n"
                               "this line is not a listing line\r\n"
                               "-rw-r--r-- 1 o g 9 Jul 31 2019 last\r\n");
  // Seven lines give five entries: the total line and the prose line are not listing lines.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].Name, "report.txt");
  EXPECT_EQ(entries[0].Size, 1234);
  // Attr is 0 for a plain file and 16 for a directory, following the leading d of the permission
  // string.
  EXPECT_EQ(entries[0].Attr, 0);
  EXPECT_EQ(DateOf(entries[0].When), EncodeDate(1998, 1, 12));
  EXPECT_EQ(entries[1].Name, "dir");
  EXPECT_EQ(entries[1].Attr, 16);
  // Seconds the line does not give come from the clock.
  EXPECT_NEAR(entries[1].When, EncodeDateTime(year, 12, 12, 20, 30, 0), 1.0 / 1440);
  EXPECT_EQ(entries[2].Name, "my big file.iso");
  // Above 2^32 (about 4.29 billion), so the size has to be kept in 64 bits.
  EXPECT_EQ(entries[2].Size, 5000000000LL);
  // The name runs to the end of the line with its inner double blank kept, and the + after the
  // permissions does not stop the line from matching.
  EXPECT_EQ(entries[3].Name, "two  blanks");
  EXPECT_EQ(entries[4].Name, "last");
  EXPECT_EQ(DateOf(entries[4].When), EncodeDate(2019, 7, 31));
}

TEST(ReadyFormats, DosLines) {
  TFormatItemCollection formats;
  AddReadyFormats(formats);
  const std::vector<Entry> entries =
      Parse(*formats.Items(1), "12-05-98  10:30AM       <DIR>          backup\r\n"
                               "01-15-2024  03:45PM           1234567 report 2024.txt\r\n"
                               "07-04-21  12:05PM                 0 empty\r\n");
  ASSERT_EQ(entries.size(), 3u);
  const int year = DecodeDate(platform::Now()).Year; // two-digit years of both centuries are skipped
  const double minute = 1.0 / 1440;
  EXPECT_EQ(entries[0].Name, "backup");
  // <DIR> in the size column marks a directory, giving Attr 16.
  EXPECT_EQ(entries[0].Attr, 16);
  EXPECT_NEAR(entries[0].When, EncodeDateTime(year, 12, 5, 10, 30, 0), minute);
  EXPECT_EQ(entries[1].Name, "report 2024.txt");
  EXPECT_EQ(entries[1].Size, 1234567);
  EXPECT_EQ(entries[1].Attr, 0);
  // 03:45PM becomes 15:45 on the 24-hour clock.
  EXPECT_NEAR(entries[1].When, EncodeDateTime(year, 1, 15, 15, 45, 0), minute);
  EXPECT_EQ(entries[2].Name, "empty");
  EXPECT_EQ(entries[2].Size, 0);
  // 12:05PM stays 12:05; noon is not shifted by twelve hours.
  EXPECT_NEAR(entries[2].When, EncodeDateTime(year, 7, 4, 12, 5, 0), minute);
}

} // namespace
} // namespace tarnwall
