// The listing formats a first run starts with, on hand-written lines of the
// servers they are meant for. (The device tests read real pyftpdlib and
// vsftpd listings with the first of them.)
#include <gtest/gtest.h>

#include <cstdint>

#include "base/DateTime.h"
#include "devices/FormatCollection.h"
#include "platform/Clock.h"

namespace tarnwall {
namespace {

// One parsed line as the OnLineParsed callback reports it, copied out field by field so the test
// can compare every line after the whole listing has been read.
struct Entry {
  std::string Name;
  std::int64_t Size;
  int Attr;
  TDateTime When;
};

// Collects one Entry per line the format accepts, in listing order, by setting a callback that
// appends to the local vector and then parsing the whole string through a memory text source.
// Lines the format rejects add nothing, so the vector's size counts accepted lines only.
std::vector<Entry> Parse(TFormatItem& Format, const std::string& Listing) {
  std::vector<Entry> entries;
  Format.OnLineParsed = [&](TFormatItem& F) { entries.push_back({F.FileName, F.Size, F.Attr, F.DateTime}); };
  TMemoryTextSource source(Listing);
  Format.ParseStream(source);
  return entries;
}

// The first call on an empty collection adds both ready formats and returns true.
TEST(ReadyFormats, AFirstRunGetsThemAndAStoredCollectionKeepsItsOwn) {
  TFormatItemCollection formats;
  ASSERT_TRUE(AddReadyFormats(formats));
  ASSERT_EQ(formats.Count(), 2);
  EXPECT_EQ(formats.Items(0)->Name, "Unix (ls -l)");
  EXPECT_EQ(formats.Items(1)->Name, "Windows (DOS style)");
  // The two ready formats must get different UniqueIDs.
  EXPECT_NE(formats.Items(0)->UniqueID, formats.Items(1)->UniqueID);
  for (int i = 0; i < 2; ++i) {
    // Uploads carry the upload's time, so only sizes can tell an unchanged file.
    EXPECT_FALSE(formats.Items(i)->IsDateTimeReliable);
    EXPECT_TRUE(formats.Items(i)->IsSizeReliable);
  }
  // A second call on a collection that already holds formats returns false and adds nothing, so
  // the count stays at 2.
  EXPECT_FALSE(AddReadyFormats(formats));
  EXPECT_EQ(formats.Count(), 2);
}

// One listing line together with the entry it must produce.
struct Case {
  std::string Line;
  std::string Name;
  std::int64_t Size;
  int Attr;
  TDateTime When; // 0: not checked
};

// Every line of Cases parses to its entry, and the other lines of Dropped
// give none.
void ExpectLines(TFormatItem& Format, const std::vector<Case>& Cases, const std::string& Dropped) {
  // The dropped lines come before the cases. If one of them wrongly parsed, the entry count would
  // rise and the size assertion would fail.
  std::string listing = Dropped;
  // Each case line gets its own CRLF ending, so Dropped must end every one of its lines with CRLF
  // itself.
  for (const Case& c : Cases) listing += c.Line + "\r\n";
  const std::vector<Entry> entries = Parse(Format, listing);
  // ASSERT rather than EXPECT, so the loop below never indexes past the end of entries when counts
  // differ.
  ASSERT_EQ(entries.size(), Cases.size());
  for (std::size_t i = 0; i < Cases.size(); ++i) {
    // Puts the listing line into every failure message from this iteration.
    SCOPED_TRACE(Cases[i].Line);
    EXPECT_EQ(entries[i].Name, Cases[i].Name);
    EXPECT_EQ(entries[i].Size, Cases[i].Size);
    EXPECT_EQ(entries[i].Attr, Cases[i].Attr);
    // A When of 0 skips the date check. It is used for lines such as "Jan  1 00:00", whose year
    // depends on the day the test runs.
    if (Cases[i].When != 0) {
      // The tolerance is 0.5/86400 of a TDateTime unit, which is half a second if the unit is a
      // day, as the now - 366 bound below also assumes.
      EXPECT_NEAR(entries[i].When, Cases[i].When, 0.5 / 86400);
    }
  }
}

// The ls -l format must accept regular files, directories and links, and keep names with inner,
// leading or control characters. It must reject the total line, a device line whose size field is
// "4, 0", a fifo, a line with no name and plain prose.
TEST(ReadyFormats, UnixLinesAsLsWritesThem) {
  TFormatItemCollection formats;
  AddReadyFormats(formats);
  // Shared date for the many cases dated Jan 12 2020.
  const TDateTime y2020 = EncodeDate(2020, 1, 12);
  // Only one blank after the year separates it from the name. So "2020   leading blanks", with
  // three blanks, yields a name with two leading blanks.
  ExpectLines(
      *formats.Items(0),
      {
          {"-rw-r--r--   1 owner    group        1234 Jan 12  1998 report.txt", "report.txt", 1234, 0,
           EncodeDate(1998, 1, 12)},
          // Owners and groups with '-' or '.', numeric ones, or no group column at all.
          {"-rw-r--r--   1 www-data ftp-admin      10 Jan 12  2020 dashed", "dashed", 10, 0, y2020},
          {"-rw-r--r--   1 j.doe    staff.x        11 Jan 12  2020 dotted", "dotted", 11, 0, y2020},
          {"-rw-r--r--   1 1000     1000           13 Jan 12  2020 numeric", "numeric", 13, 0, y2020},
          {"-rw-r--r--   1 owner    12 Jan 12  2020 no group", "no group", 12, 0, y2020},
          // The name starts one blank after the year or time, whatever it holds.
          {"drwxr-xr-x   2 o g 4096 Jan 12  2020 01-unix-std dir", "01-unix-std dir", 4096, 16, y2020},
          {"-rw-r--r--   1 o g 5 Jan 12  2020 07 Track.mp3", "07 Track.mp3", 5, 0, y2020},
          {"drwxr-xr-x   2 o g 4096 Jan 12  2020 01 Music", "01 Music", 4096, 16, y2020},
          {"-rw-r--r--   1 o g 5 Jan 12  2020   leading blanks", "  leading blanks", 5, 0, y2020},
          {"-rw-------+  1 o g 7 Mar  4  2021 two  blanks", "two  blanks", 7, 0, EncodeDate(2021, 3, 4)},
          {"-rw-r--r--   1 o g 5 Jan 12  2020 bell\x07name", "bell\x07name", 5, 0, y2020},
          // A link is named without its target, and never taken for a folder.
          {"lrwxrwxrwx   1 o g 7 Jan 12  2020 link -> target dir", "link", 7, 0, y2020},
          // ISO dates, with or without seconds and a zone.
          {"-rw-r--r--   1 o g 5 2024-04-08 11:22 iso name", "iso name", 5, 0, EncodeDateTime(2024, 4, 8, 11, 22, 0)},
          {"-rw-r--r--   1 o g 6 2024-04-08 11:22:33.123456789 +0200 full iso", "full iso", 6, 0,
           EncodeDateTime(2024, 4, 8, 11, 22, 33)},
          {"-rw-r--r--   1 o g 3 12 Jan  2020 day first", "day first", 3, 0, y2020},
          {"-rw-r--r-- 1 o g 5000000000 Feb  3  2020 my big file.iso", "my big file.iso", 5000000000LL, 0,
           EncodeDate(2020, 2, 3)},
          {"drwxr-xr-x    2 0        0            4096 Jan  1 00:00 this year", "this year", 4096, 16, 0},
      },
      "total 5000012\r\n"
      "crw-rw----   1 root tty 4, 0 Jan 12  2020 tty0\r\n"
      "prw-r--r--   1 o g 0 Jan 12  2020 fifo\r\n"
      "-rw-r--r--   1 o g 5 Jan 12  2020\r\n"
      "this line is not a listing line\r\n");
}

// Forms ls itself does not write but servers do: a year left-aligned in its
// column (padded by a second blank before the name), a mark glued to the link
// count, a directory whose name holds " -> ", the largest sizes, and 24:00.
TEST(ReadyFormats, UnixLinesOfOtherServers) {
  // The same ls -l format, run on server-specific variants.
  TFormatItemCollection formats;
  AddReadyFormats(formats);
  const TDateTime y2007 = EncodeDate(2007, 3, 11);
  // With a left-aligned year, two blanks follow it and both are taken as separators: "2007
  // .profile" gives ".profile", while three blanks give " two lead". A size of
  // 18446744073709551615 is clamped to INT64_MAX, but one more, ...616, drops the line.
  // "2007-03-10 24:00" lands on Mar 11 at midnight, and 24:01 is rejected.
  ExpectLines(*formats.Items(0),
              {
                  {"-rw-r--r--   1 root     system        254 Mar 11 2007  .profile", ".profile", 254, 0, y2007},
                  {"drwxr-xr-x   2 bin      bin           512 Mar 11 2007  bin dir", "bin dir", 512, 16, y2007},
                  {"-rw-r--r--   1 root     system        254 Mar 11 2007   two lead", " two lead", 254, 0, y2007},
                  {"drwxr-xr-x   2 o g 4096 Mar 11  2007 dir -> not a link", "dir -> not a link", 4096, 16, y2007},
                  {"drwxr-x---+1464 o g 4096 Mar 11  2007 glued", "glued", 4096, 16, y2007},
                  {"drwxr-x---1464 o g 4096 Mar 11  2007 glued bare", "glued bare", 4096, 16, y2007},
                  {"-rw-r--r--   1 o g 9223372036854775807 Mar 11  2007 max", "max", INT64_MAX, 0, y2007},
                  {"-rw-r--r--   1 o g 18446744073709551615 Mar 11  2007 beyond", "beyond", INT64_MAX, 0, y2007},
                  {"-rw-r--r--   1 o g 5 2007-03-10 24:00 end of day", "end of day", 5, 0, y2007},
              },
              "-rw-r--r--   1 o g 18446744073709551616 Mar 11  2007 too big\r\n"
              "-rw-r--r--   1 o g 5 2007-03-10 24:01 no such time\r\n");
}

// A listing time without a year must be placed within the past year, so both Jan 1 and Dec 31 must
// fall between now - 366 and now + 1, whatever today is.
TEST(ReadyFormats, ATimeOfDayIsWithinTheLastYear) {
  TFormatItemCollection formats;
  AddReadyFormats(formats);
  // Now is read before parsing, so the +1 bound covers any time that passes during the parse.
  const TDateTime now = platform::Now();
  const std::vector<Entry> entries =
      Parse(*formats.Items(0), "-rw-r--r-- 1 o g 1 Jan  1 00:00 new year\r\n-rw-r--r-- 1 o g 1 Dec 31 23:59 eve\r\n");
  ASSERT_EQ(entries.size(), 2u);
  for (const Entry& e : entries) {
    EXPECT_LE(e.When, now + 1);
    EXPECT_GT(e.When, now - 366);
  }
}

// In the DOS format, 12:05PM stays 12:05 and 12:05AM becomes 00:05. A <DIR> entry gets size 0 and
// 16 in Attr. 24:00 on 02-29-24 rolls over to Mar 1, and "01:00 PM" with a blank is read as 13:00.
// Hour 25 and month 13 drop their lines, as does unrelated text.
TEST(ReadyFormats, DosLinesWithBothClocksAndYears) {
  TFormatItemCollection formats;
  AddReadyFormats(formats);
  ExpectLines(
      *formats.Items(1),
      {
          {"12-05-98  10:30AM       <DIR>          backup", "backup", 0, 16, EncodeDateTime(1998, 12, 5, 10, 30, 0)},
          {"01-15-2024  03:45PM           1234567 report 2024.txt", "report 2024.txt", 1234567, 0,
           EncodeDateTime(2024, 1, 15, 15, 45, 0)},
          {"07-04-21  12:05PM                 0 noon", "noon", 0, 0, EncodeDateTime(2021, 7, 4, 12, 5, 0)},
          {"07-04-21  12:05AM                 0 midnight", "midnight", 0, 0, EncodeDateTime(2021, 7, 4, 0, 5, 0)},
          {"04-08-24  23:59                     5 late", "late", 5, 0, EncodeDateTime(2024, 4, 8, 23, 59, 0)},
          {"02-29-24  24:00  18446744073709551615 end of day", "end of day", INT64_MAX, 0, EncodeDate(2024, 3, 1)},
          {"04-08-2024  13:00       <DIR>          01 Music", "01 Music", 0, 16, EncodeDateTime(2024, 4, 8, 13, 0, 0)},
          {"04-08-24  01:00 PM                  9 spaced clock", "spaced clock", 9, 0,
           EncodeDateTime(2024, 4, 8, 13, 0, 0)},
      },
      "garbage line\r\n"
      "04-08-24  25:00                     5 no such hour\r\n"
      "13-45-24  10:00                     5 no such date\r\n");
}

// A stored FileExp equal to one of the two long expressions is rewritten to the keyword "lsline"
// or "dosline". Any other expression is left as it was.
TEST(ReadyFormats, StoredExpressionsOfEarlierVersionsAreUpgraded) {
  TFormatItemCollection formats;
  TFormatItem* unix = formats.Add();
  unix->FileExp = "attributes skip skip skip size date month day year time 24 hour skipsym : minute filename";
  TFormatItem* dos = formats.Add();
  dos->FileExp = "date month skipsym - day skipsym - skip time 12 hour skipsym : minute ampm attributes size filename";
  TFormatItem* own = formats.Add();
  own->FileExp = "attributes skip skip skip size date month day year filename";
  // Returns false because the collection already holds formats. No ready format is added, even
  // though two stored expressions are rewritten.
  EXPECT_FALSE(AddReadyFormats(formats));
  EXPECT_EQ(unix->FileExp, "lsline");
  EXPECT_EQ(dos->FileExp, "dosline");
  EXPECT_EQ(own->FileExp, "attributes skip skip skip size date month day year filename");
}

} // namespace
} // namespace tarnwall
