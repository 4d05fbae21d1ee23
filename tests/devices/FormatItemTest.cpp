/*
 * Tests of TFormatItem, which parses directory listing lines against an expression of keywords
 * such as attributes, skip, size, date, time and filename, and of TFormatItemCollection. Fixture
 * pins the clock, so that fields a line lacks, such as the year or the seconds, are filled
 * predictably. It collects an Entry each time OnLineParsed fires, which is once per match of the
 * expression. The tests cover single lines through ParseText, listings through ParseStream and
 * ParseFile, exact error texts, skipping of bad or leading lines, random input, and the
 * collection's IDs, sorting and stored properties.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "devices/FormatCollection.h"
#include "devices/FormatItem.h"
#include "platform/Clock.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

// Unix ls -l layout: the mode, three skipped fields (link count, owner, group), the size, a date
// of month, day and year, then the rest of the line as the name.
const char* const UnixExp = "attributes skip skip skip size date month day year filename";
// DOS dir layout: month, day and year joined by '-', a 12-hour time with an AM/PM mark, then <DIR>
// or a size, then the name.
const char* const DosExp =
    "date month skipsym - day skipsym - year time 12 hour skipsym : minute ampm attributes size filename";

// A copy of the fields OnLineParsed sees, taken at each call because the format's own fields are
// overwritten by the next match.
struct Entry {
  std::string Name;
  int64_t Size;
  TDateTime When;
  int Attr;
  bool DateIncomplete, TimeIncomplete;
};

// A format with a fixed "now" (2026-03-20 09:08:07) that records every parsed line.
struct Fixture {
  // Declared before Format, so the manual clock is installed before any parsing and stays for the
  // fixture's whole life.
  platform::TManualClock Clock{EncodeDateTime(2026, 3, 20, 9, 8, 7)};
  platform::TScopedClock UseClock{Clock};
  TFormatItem Format;
  std::vector<Entry> Entries;
  explicit Fixture(const std::string& exp) {
    Format.FileExp = exp;
    // Fires once for each match of the expression, which can be several times within one line.
    Format.OnLineParsed = [this](TFormatItem& f) {
      Entries.push_back({f.FileName, f.Size, f.DateTime, f.Attr, f.DateIncomplete, f.TimeIncomplete});
    };
  }
  void Listing(const std::string& text) {
    TMemoryTextSource source(text);
    Format.ParseStream(source);
  }
};

// Returns the exception's text, or "(parsed)" when nothing is thrown, so a case that wrongly
// succeeds shows up as a mismatch.
std::string ParseError(const std::string& exp, const std::string& line) {
  Fixture f(exp);
  try {
    f.Format.ParseText(line);
  } catch (const EParserException& e) {
    return e.what();
  }
  return "(parsed)";
}

TEST(FormatItem, UnixLine) {
  Fixture f(UnixExp);
  f.Format.ParseText("-rw-r--r--   1 owner    group        1234 Jan 12  1998 report.txt");
  ASSERT_EQ(f.Entries.size(), 1u);
  EXPECT_EQ(f.Entries[0].Name, "report.txt");
  EXPECT_EQ(f.Entries[0].Size, 1234);
  EXPECT_EQ(f.Entries[0].When, EncodeDate(1998, 1, 12));
  EXPECT_EQ(f.Entries[0].Attr, 0);
  EXPECT_FALSE(f.Entries[0].DateIncomplete);
  EXPECT_FALSE(f.Format.IsDirectory);
  EXPECT_EQ(f.Format.OwnerPerm, 6);
  EXPECT_EQ(f.Format.GroupPerm, 4);
  EXPECT_EQ(f.Format.OtherPerm, 4);

  // Year 98 reads as 1998 and a full month name is accepted. The name keeps its trailing spaces.
  f.Format.ParseText("drwxr-x--x   2 owner group 4096 December 31 98 My Folder  ");
  EXPECT_EQ(f.Entries[1].Name, "My Folder  "); // the rest of the line as written
  // The leading d gives Attr 16, and each rwx triple becomes a digit: r-x gives 5, --x gives 1.
  EXPECT_EQ(f.Entries[1].Attr, 16);
  EXPECT_EQ(f.Entries[1].When, EncodeDate(1998, 12, 31));
  EXPECT_EQ(f.Format.GroupPerm, 5);
  EXPECT_EQ(f.Format.OtherPerm, 1);
}

TEST(FormatItem, ClockTimeInTheYearsPlace) {
  const std::string line = "-rw-r--r-- 1 owner group 1234 Jan 12 14:30 report.txt";
  Fixture plain(UnixExp);
  plain.Format.ParseText(line);
  ASSERT_EQ(plain.Entries.size(), 1u);
  EXPECT_EQ(plain.Entries[0].Name, "14:30 report.txt"); // the 14 was left for a following item
  // With no time item, the year is taken from the fixed clock and flagged as incomplete.
  EXPECT_TRUE(plain.Entries[0].DateIncomplete);
  EXPECT_EQ(plain.Entries[0].When, EncodeDate(2026, 1, 12));

  Fixture timed("attributes skip skip skip size date month day year time 24 hour skipsym : minute filename");
  timed.Format.ParseText(line);
  ASSERT_EQ(timed.Entries.size(), 1u);
  EXPECT_EQ(timed.Entries[0].Name, "report.txt");
  EXPECT_TRUE(timed.Entries[0].DateIncomplete);
  EXPECT_TRUE(timed.Entries[0].TimeIncomplete); // the second comes from the clock
  // Hour and minute come from the line; the year and the second come from the clock.
  EXPECT_EQ(timed.Entries[0].When, EncodeDateTime(2026, 1, 12, 14, 30, 7));
}

TEST(FormatItem, DosLines) {
  Fixture f(DosExp);
  // Lines end in CRLF. <DIR> sets Attr 16 in the size's place, and the seconds, which the listing
  // lacks, come from the clock's 7.
  f.Listing("12-05-98  10:30AM       <DIR>          backup\r\n"
            "12-05-98  01:15PM                 1234 notes.txt\r\n");
  ASSERT_EQ(f.Entries.size(), 2u);
  EXPECT_EQ(f.Entries[0].Name, "backup");
  EXPECT_EQ(f.Entries[0].Attr, 16);
  EXPECT_EQ(f.Entries[0].When, EncodeDateTime(1998, 12, 5, 10, 30, 7));
  EXPECT_EQ(f.Entries[1].Name, "notes.txt");
  EXPECT_EQ(f.Entries[1].Attr, 0);
  EXPECT_EQ(f.Entries[1].Size, 1234);
  EXPECT_EQ(f.Entries[1].When, EncodeDateTime(1998, 12, 5, 13, 15, 7));
}

TEST(FormatItem, TwelveHourClock) {
  struct Case {
    std::string Line;
    int Hour, Minute;
  };
  for (const Case& c : std::vector<Case>{{"12:15 PM x", 12, 15},
                                         {"1:15 PM x", 13, 15},
                                         {"1:15 pm x", 13, 15},
                                         {"11:59 AM x", 11, 59},
                                         {"12:15 AM x", 0, 15}}) {
    // 12 PM stays 12, 1 PM becomes 13 whatever the case of the mark, and 12 AM becomes 0.
    Fixture f("time 12 hour skipsym : minute second ampm filename");
    f.Format.ParseText(c.Line);
    ASSERT_EQ(f.Entries.size(), 1u) << c.Line;
    EXPECT_EQ(f.Format.Hour, c.Hour) << c.Line;
    EXPECT_EQ(f.Format.Minute, c.Minute) << c.Line;
    EXPECT_EQ(f.Entries[0].Name, "x");
  }
}

TEST(FormatItem, DatePartsAndYears) {
  struct Case {
    std::string Exp, Line;
    int Year, Month, Day;
    bool Incomplete;
  };
  // A two-digit 51 reads as 1951. In "33 13 50", day 33 and month 13 are out of range, so all
  // three fields keep the clock's values. "Feb 28" has no year, so the year comes from the clock.
  for (const Case& c : std::vector<Case>{
           {"date year skipsym - month skipsym - day", "2001-02-03", 2001, 2, 3, false},
           {"date day month year", "7 SEPTEMBER 51", 1951, 9, 7, false},
           {"date day month year", "33 13 50", 2026, 3, 20, true}, // out of range values are left in place
           {"date month day", "Feb 28", 2026, 2, 28, true},
       }) {
    Fixture f(c.Exp + " skip skip skip");
    f.Format.ParseText(c.Line);
    ASSERT_EQ(f.Entries.size(), 1u) << c.Line;
    EXPECT_EQ(f.Format.Year, c.Year) << c.Line;
    EXPECT_EQ(f.Format.Month, c.Month) << c.Line;
    EXPECT_EQ(f.Format.Day, c.Day) << c.Line;
    EXPECT_EQ(f.Format.DateIncomplete, c.Incomplete) << c.Line;
  }
}

TEST(FormatItem, ErrorsComposeTheParsingFailedMessage) {
  const std::string line = "rw-r--r-- 1 owner group 1234 Jan 12 1998 report.txt";
  const std::string exp = UnixExp;
  // The full message is the cause, then the input position with its next token, then the
  // expression position with its next token, then the line, separated by CR. Here the mode lacks
  // its type letter, so the attributes item fails, with the input position at line.size() and the
  // expression position at exp.size().
  EXPECT_EQ(ParseError(exp, line),
            "Parsing failed: Attributes to not appear to be in the standard unix form, like: \"drwx--x-wx\"\r"
            "Input stopped at char " +
                std::to_string(line.size()) + ", next token: 1\rExpression stopped at char " +
                std::to_string(exp.size()) + ", next token: skip\rLine: " + line);

  struct Case {
    std::string Exp, Line, Inner;
  };
  for (const Case& c : std::vector<Case>{
           {"bogus", "x", "Unknown symbol in expression, got: 'bogus'"},
           {"skip 12", "x y", "Unknown symbol in expression, got: '12'"},
           {"time 13 hour", "1", "Expected either '12' or '24' in expression after 'time'"},
           {"date 5", "1", "Token generator error: Expected an identifier after the word 'date', line 1, position 7"},
           {"skip size", "abc def",
            "Token generator error: Expected a numeric value in the input stream for the file size, line 1, position "
            "8"},
           {"filename DOSName", "123",
            "Token generator error: Expected an identifier as the start of the filename, line 1, position 4"},
           {"date day", "abc", "Unknown symbol in input, trying to read day and got: abc"},
           {"date month", ":", "Unknown symbol in input, trying to read month and got: :"},
           {"time 12 hour", "13", "Expected a 12 hour formatted 'hour' but got: 13"},
           {"time 24 hour", "24", "Expected a 24 hour formatted 'hour' but got: 24"},
           {"time 24 minute", "60", "Expected a number in the range 0..59 for \"minute\", got 60"},
           {"time 24 second", "61", "Expected a number in the range 0..59 for \"second\", got 61"},
           {"attributes", "<DIR x", "Did not get a closing '>' while parsing file attributes"},
           {"date month day year", "Feb 31 2001", "Invalid argument to date encode"},
           {"size 1.2.3", "12",
            "Token generator error: Error, got a second decimal place while parsing a numeric, line 1, position 9"},
           {"skipsym x", "a b", "The expression read nothing from the input line"},
       }) {
    // Only the text up to the first CR is compared: the cause without the positions.
    const std::string message = ParseError(c.Exp, c.Line);
    EXPECT_EQ(message.substr(0, message.find('\r')), "Parsing failed: " + c.Inner) << c.Exp;
  }
}

TEST(FormatItem, SkipFailuresDropsWholeLines) {
  // The second line fails at its size; the rest of it must not become an entry.
  const std::string listing = "-rw-r--r-- 1 o g 10 Jan 1 2001 a\n"
                              "-rw-r--r-- 1 o g -rw-r--r-- 1 o g 20 Jan 2 2002 b\n"
                              "-rw-r--r-- 1 o g 30 Jan 3 2003 c\n";
  Fixture f(UnixExp);
  f.Format.SkipFailures = true;
  // With SkipFailures, the failing line is dropped whole and parsing resumes on the next one.
  // Without it, the first line's entry is kept and the exception escapes.
  f.Listing(listing);
  ASSERT_EQ(f.Entries.size(), 2u);
  EXPECT_EQ(f.Entries[0].Name, "a");
  EXPECT_EQ(f.Entries[1].Name, "c");

  Fixture strict(UnixExp);
  EXPECT_THROW(strict.Listing(listing), EParserException);
  EXPECT_EQ(strict.Entries.size(), 1u);
}

TEST(FormatItem, SkipIfBeginsWithSkipsLeadingLinesOnly) {
  const std::string listing = "total 12\n"
                              "-rw-r--r-- 1 o g 10 Jan 1 2001 a\n"
                              "-rw-r--r-- 1 o g 20 Jan 2 2002 b\n";
  Fixture f(UnixExp);
  // A line is skipped when its first character is one of SkipIfBeginsWith's characters: "total 12"
  // starts with t, which is in "xt".
  f.Format.SkipIfBeginsWith = "xt";
  f.Listing(listing);
  ASSERT_EQ(f.Entries.size(), 2u);
  EXPECT_EQ(f.Entries[1].Size, 20);

  Fixture without(UnixExp);
  EXPECT_THROW(without.Listing(listing), EParserException);

  // Skipping only happens before the first parsed entry, so a "total" line after an entry is
  // parsed and fails.
  Fixture later(UnixExp);
  later.Format.SkipIfBeginsWith = "t";
  EXPECT_THROW(later.Listing("-rw-r--r-- 1 o g 10 Jan 1 2001 a\ntotal 12\n"), EParserException);
}

TEST(FormatItem, EmptyExpressionAndEmptyListingGiveNothing) {
  test::TempDir dir;
  const std::string empty = dir.WriteFile("empty.txt", "");
  const std::string one = dir.WriteFile("one.txt", "-rw-r--r-- 1 o g 10 Jan 1 2001 a\n");
  // An expression that is empty, or holds only whitespace and comments, matches nothing, whether
  // the input comes from a file or from one line.
  for (const char* exp : {"", "  \r\n // only a comment\n /* and a block */ "}) {
    Fixture f(exp);
    f.Format.ParseFile(one);
    f.Format.ParseText("-rw-r--r-- 1 o g 10 Jan 1 2001 a");
    EXPECT_TRUE(f.Entries.empty()) << exp;
  }
  Fixture f(UnixExp);
  f.Format.ParseFile(empty);
  // Blank CRLF lines yield nothing.
  f.Listing("\r\n\r\n");
  EXPECT_TRUE(f.Entries.empty());
  f.Format.ParseFile(one);
  EXPECT_EQ(f.Entries.size(), 1u);
  // A missing file raises EGeneralError, not a parser exception.
  EXPECT_THROW(f.Format.ParseFile(dir / "missing.txt"), EGeneralError);
}

TEST(FormatItem, ListingAcrossBlocksAndRestOfLineAsNextEntry) {
  // Enough lines that several cross a 1,024-byte block boundary.
  std::string listing;
  for (int i = 0; i < 200; ++i)
    listing +=
        "-rw-r--r-- 1 owner group " + std::to_string(1000 + i) + " Mar 4 2005 file" + std::to_string(i) + ".dat\r\n";
  test::TempDir dir;
  Fixture f(UnixExp);
  f.Format.ParseFile(dir.WriteFile("list.txt", listing));
  ASSERT_EQ(f.Entries.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(f.Entries[i].Name, "file" + std::to_string(i) + ".dat");
    EXPECT_EQ(f.Entries[i].Size, 1000 + i);
  }
  // After the listing, InputPosition stands one past its last character.
  EXPECT_EQ(f.Format.InputPosition, static_cast<int>(listing.size()) + 1);

  // An expression that ends before the line does continues on the same line.
  Fixture pairs("skip size");
  // "skip size" matches twice on "a 1 b 2", giving sizes 1 and 2, then once on "c 3".
  pairs.Listing("a 1 b 2\nc 3\n");
  ASSERT_EQ(pairs.Entries.size(), 3u);
  EXPECT_EQ(pairs.Entries[1].Size, 2);
  EXPECT_EQ(pairs.Entries[2].Size, 3);
}

TEST(FormatItem, NamesAndModesFromRealServers) {
  struct Case {
    std::string Line, Name;
    int Attr, Other;
  };
  for (const Case& c : std::vector<Case>{
           {"-rw-r--r-- 1 o g 5 Jan 1 2020 2024.01.15.log", "2024.01.15.log", 0, 4},
           {"-rw-r--r-- 1 o g 5 Jan 1 2020 \"quoted\" name", "\"quoted\" name", 0, 4},
           {"-rw-r--r-- 1 o g 5 Jan 1 2020 #1 ^notes", "#1 ^notes", 0, 4},
           {"drwxrwxrwt 9 o g 5 Jan 1 2020 tmp", "tmp", 16, 7}, // sticky bit
           {"-rw-r--r--+ 1 o g 5 Jan 1 2020 acl", "acl", 0, 4}, // access-control list mark
           {"-rw-r--r--. 1 o g 5 Jan 1 2020 ctx", "ctx", 0, 4}, // security context mark
           {"lrwxrwxrwx 1 o g 5 Jan 1 2020 l -> ../t", "l -> ../t", 0, 7},
       }) {
    Fixture f(UnixExp);
    f.Format.ParseText(c.Line);
    ASSERT_EQ(f.Entries.size(), 1u) << c.Line;
    EXPECT_EQ(f.Entries[0].Name, c.Name);
    EXPECT_EQ(f.Entries[0].Size, 5) << c.Line;
    EXPECT_EQ(f.Entries[0].Attr, c.Attr) << c.Line;
    EXPECT_EQ(f.Format.OtherPerm, c.Other) << c.Line;
  }

  // DOSName reads the name as one token rather than the rest of the line, so skip then consumes
  // 12.
  Fixture dos("filename DOSName skip");
  dos.Format.ParseText("README.TXT 12");
  EXPECT_EQ(dos.Format.FileName, "README.TXT");
}

TEST(FormatItem, AnyBytesParseOrFailCleanly) {
  std::mt19937 rng(20261212);
  const std::vector<std::string> expressions = {UnixExp, DosExp, "filename DOSName", "skipsym / size time 24 hour"};
  std::vector<std::string> inputs = {std::string(5000, 'a'), std::string("a\0b/..\\c\0", 9),
                                     "-rw-r--r-- 1 o g 1 Jan 1 2001 ../../etc/passwd\n/* a"};
  for (int i = 0; i < 300; ++i) {
    // Strings shorter than 300 characters, about a quarter drawn from digits and listing
    // punctuation and the rest any byte value. The fixed seed keeps runs repeatable.
    std::string s(rng() % 300, '\0');
    for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? "0123456789:-<>/\n "[rng() % 16] : rng() % 256);
    inputs.push_back(s);
  }
  for (const auto& exp : expressions) {
    for (const auto& input : inputs) {
      for (bool skip : {false, true}) {
        Fixture f(exp);
        f.Format.SkipFailures = skip;
        // Every input must either parse or throw EParserException; when SkipFailures is set,
        // nothing may escape. Any other exception type fails the test.
        try {
          f.Listing(input);
        } catch (const EParserException&) {
          EXPECT_FALSE(skip);
        }
      }
    }
  }
}

TEST(FormatCollection, UniqueIdsFindByIdAndAssign) {
  TFormatItemCollection formats;
  TFormatItem* a = formats.Add();
  TFormatItem* b = formats.Add();
  EXPECT_GE(a->UniqueID, 1);
  EXPECT_GT(b->UniqueID, a->UniqueID);
  // A value already in use (say, loaded from the store) is passed over.
  b->UniqueID = b->UniqueID + 1;
  const int taken = b->UniqueID;
  TFormatItem* c = formats.Add();
  // Add skips the ID already taken and gives c the next one, taken + 1.
  EXPECT_EQ(c->UniqueID, taken + 1);
  EXPECT_EQ(formats.FindByID(taken), b);
  // 0, the ID an item outside any collection has, is never found.
  EXPECT_EQ(formats.FindByID(0), nullptr);

  TFormatItem work; // an editor's copy outside any collection
  EXPECT_EQ(work.UniqueID, 0);
  work.Name = "Unix";
  work.FileExp = UnixExp;
  work.ListCommand = "LIST -la";
  work.SkipFailures = true;
  work.SkipIfBeginsWith = "t";
  work.SupportsCHMOD = true;
  work.IsDateTimeReliable = false;
  work.IsSizeReliable = false;
  // Assign copies the stored settings but leaves c's UniqueID as it was.
  c->Assign(&work);
  EXPECT_EQ(c->UniqueID, taken + 1);
  EXPECT_EQ(c->Name, "Unix");
  EXPECT_EQ(c->FileExp, UnixExp);
  EXPECT_EQ(c->ListCommand, "LIST -la");
  EXPECT_TRUE(c->SkipFailures && c->SupportsCHMOD);
  EXPECT_EQ(c->SkipIfBeginsWith, "t");
  EXPECT_FALSE(c->IsDateTimeReliable || c->IsSizeReliable);

  a->Name = "zeta";
  b->Name = "Alpha";
  // Sorted by name with case ignored: Alpha, then Unix, then zeta.
  const auto sorted = formats.ListEntries(true);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].Item, b);
  EXPECT_EQ(sorted[1].Item, c);
  // Unsorted with IDs shown, the first entry is a, labelled "name (ID)".
  EXPECT_EQ(formats.ListEntries(false, true)[0].Text, "zeta (" + std::to_string(a->UniqueID) + ")");
}

TEST(FormatCollection, StoredPropertiesInOrderWithDefaults) {
  TFormatItem item;
  EXPECT_EQ(item.ListCommand, "LIST");
  struct Want {
    const char* Name;
    TPropKind Kind;
    std::optional<int64_t> Default;
    bool Writable;
  };
  const std::vector<Want> want = {
      {"Name", TPropKind::String, {}, true},
      {"FileExp", TPropKind::String, {}, true},
      {"ListCommand", TPropKind::String, {}, true},
      {"SkipFailures", TPropKind::Boolean, 0, true},
      {"SkipIfBeginsWith", TPropKind::String, {}, true},
      {"SupportsCHMOD", TPropKind::Boolean, 0, true},
      {"IsDateTimeReliable", TPropKind::Boolean, 1, true},
      {"IsSizeReliable", TPropKind::Boolean, 1, true},
      {"UniqueID", TPropKind::Integer, {}, true},
      {"ExpressionPosition", TPropKind::Integer, {}, false},
      {"InputPosition", TPropKind::Integer, {}, false},
  };
  // The stored fields come in this order. Default is empty where a field has no stored default,
  // and the two position fields have no setter.
  const TPropList& props = item.Properties();
  ASSERT_EQ(props.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(props[i].Name, want[i].Name);
    EXPECT_EQ(props[i].Kind, want[i].Kind) << want[i].Name;
    EXPECT_EQ(props[i].Default, want[i].Default) << want[i].Name;
    EXPECT_EQ(props[i].HasSetter(), want[i].Writable) << want[i].Name;
  }
}

} // namespace
} // namespace tarnwall
