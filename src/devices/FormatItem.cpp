#include "devices/FormatItem.h"
#include "base/AsciiCase.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/Clock.h"

namespace tarnwall {

namespace {

const char* const MonthNames[24] = {"jan", "feb",  "mar",  "apr",    "may",       "jun",      "jul",      "aug",
                                    "sep", "oct",  "nov",  "dec",    "january",   "february", "march",    "april",
                                    "may", "june", "july", "august", "september", "october",  "november", "december"};
// Kept with the month names; no item reads weekdays.
[[maybe_unused]] const char* const DayNames[14] = {"sun",       "mon",      "tue",    "wed",     "thu",
                                                   "fri",       "sat",      "sunday", "monday",  "tuesday",
                                                   "wednesday", "thursday", "friday", "saturday"};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string s) {
  for (char& c : s) c = Lower(c);
  return s;
}

bool IsWord(const TTokenGenerator& t) { return t.TokenType == ttWord || t.TokenType == ttKeyword; }

bool AtLineEnd(const TTokenGenerator& t) { return t.TokenType == ttEndOfLine || t.TokenType == ttEndOfInput; }

// The expression's current token is one of Words (lower case).
bool NextWordIs(const TTokenGenerator& ex, std::initializer_list<const char*> Words) {
  if (!IsWord(ex)) return false;
  const std::string w = LowerText(ex.TokenText);
  return std::any_of(Words.begin(), Words.end(), [&](const char* x) { return w == x; });
}

int Clamp32(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// Characters of a Unix mode string: file types, permission letters and '-'.
bool IsModeText(const std::string& s) {
  return !s.empty() && s.find_first_not_of("cbwrxsdl-tTSp") == std::string::npos;
}

int PermDigit(const std::string& a, size_t at) {
  return (a[at] == 'r' ? 4 : 0) + (a[at + 1] == 'w' ? 2 : 0) +
         ((a[at + 2] == 'x' || a[at + 2] == 's' || a[at + 2] == 't') ? 1 : 0);
}

std::mutex idLock;
int idCounter = 1;

// A blank-separated column of a raw line: [Begin, End).
struct TColumn {
  size_t Begin, End;
};

std::vector<TColumn> Columns(const std::string& Text) {
  std::vector<TColumn> out;
  size_t at = 0;
  while (at < Text.size()) {
    while (at < Text.size() && Text[at] == ' ') ++at;
    if (at >= Text.size()) break;
    const size_t begin = at;
    while (at < Text.size() && Text[at] != ' ') ++at;
    out.push_back({begin, at});
  }
  return out;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

int Number(std::string_view s) { return std::stoi(std::string(s)); }

// A size column: up to 2^64-1, as servers with 64-bit unsigned sizes write
// them; what lies beyond a signed 64-bit size is held as its largest value.
bool SizeOf(std::string_view s, int64_t& Size) {
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  uint64_t value = 0;
  for (const char c : s) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  Size = static_cast<int64_t>(std::min<uint64_t>(value, INT64_MAX));
  return true;
}

int MonthOf(std::string_view s) {
  const std::string w = LowerText(std::string(s));
  for (int i = 0; i < 24; ++i)
    if (w == MonthNames[i]) return i % 12 + 1;
  return 0;
}

// "HH:MM" or "HH:MM:SS" (a fraction after the seconds is dropped).
bool ClockOf(std::string_view s, int& Hour, int& Minute, int& Second) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return false;
  std::string_view rest = s.substr(colon + 1);
  std::string_view minute = rest.substr(0, 2);
  if (!AllDigits(s.substr(0, colon)) || minute.size() != 2 || !AllDigits(minute)) return false;
  Hour = Number(s.substr(0, colon));
  Minute = Number(minute);
  Second = 0;
  rest.remove_prefix(2);
  if (!rest.empty()) {
    if (rest.size() < 3 || rest[0] != ':' || !AllDigits(rest.substr(1, 2))) return false;
    Second = Number(rest.substr(1, 2));
    rest.remove_prefix(3);
    if (!rest.empty() && (rest[0] != '.' || !AllDigits(rest.substr(1)))) return false;
  }
  // 24:00 is the end of a day, which some servers write for midnight.
  return (Hour <= 23 && Minute <= 59 && Second <= 59) || (Hour == 24 && Minute == 0 && Second == 0);
}

// A moment written as 24:00 as the start of the next day.
void RollEndOfDay(int& Year, int& Month, int& Day, int& Hour) {
  if (Hour != 24 || !IsValidDate(Year, Month, Day)) return;
  const TDateParts next = DecodeDate(EncodeDate(Year, Month, Day) + 1);
  Year = next.Year;
  Month = next.Month;
  Day = next.Day;
  Hour = 0;
}

// "YYYY-MM-DD".
bool IsoDateOf(std::string_view s, int& Year, int& Month, int& Day) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !AllDigits(s.substr(0, 4)) || !AllDigits(s.substr(5, 2)) ||
      !AllDigits(s.substr(8, 2)))
    return false;
  Year = Number(s.substr(0, 4));
  Month = Number(s.substr(5, 2));
  Day = Number(s.substr(8, 2));
  return IsValidDate(Year, Month, Day);
}

// A year of two digits: 70 to 99 are the 1900s, the rest the 2000s.
int FullYear(int Year, size_t Digits) { return Digits > 2 ? Year : (Year >= 70 ? 1900 + Year : 2000 + Year); }

} // namespace

void TFormatItem::SetMoment(int Y, int Mo, int D, int H, int Mi, int S) {
  Year = Y;
  Month = Mo;
  Day = D;
  Hour = H;
  Minute = Mi;
  Second = S;
}

// One "ls -l" line, the way ls writes it: a ten-character mode (with an
// optional access mark), any number of columns for links, owner and group
// (which may hold '-' or '.' or be missing), the size, then the date as
// "Mon DD HH:MM", "Mon DD YYYY" (or day before month) or ISO "YYYY-MM-DD
// HH:MM[:SS]" with an optional zone, and the name after exactly one blank. A
// link's name ends before " -> ". Lines of other kinds (devices, sockets,
// pipes) name no file or folder and fail.
void TFormatItem::ReadLsLine(const std::string& Text) {
  const std::vector<TColumn> cols = Columns(Text);
  auto col = [&](size_t i) { return std::string_view(Text).substr(cols[i].Begin, cols[i].End - cols[i].Begin); };
  if (cols.empty()) throw EParserException("Empty listing line");
  std::string_view mode = col(0);
  // An access mark, and a link count some servers glue to it ("drwxr-x---+1464").
  if (mode.size() > 10 && (mode[10] == '+' || mode[10] == '.' || mode[10] == '@') &&
      (mode.size() == 11 || AllDigits(mode.substr(11))))
    mode = mode.substr(0, 10);
  else if (mode.size() > 10 && AllDigits(mode.substr(10)))
    mode = mode.substr(0, 10);
  if (mode.size() != 10 || std::string_view("-dl").find(mode[0]) == std::string_view::npos ||
      !IsModeText(std::string(mode.substr(1))))
    throw EParserException("Not a line of a file, folder or link: " + Text);

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t size = 0;
  bool hasYear = false, yearColumn = false;
  size_t last = 0; // the date's last column
  for (size_t i = 2; i + 1 < cols.size() && last == 0; ++i) {
    if (!SizeOf(col(i - 1), size)) continue;
    if (IsoDateOf(col(i), year, month, day) && ClockOf(col(i + 1), hour, minute, second)) {
      hasYear = true;
      last = i + 1;
      // A zone after the time, as in "2024-04-08 11:22:33.000000000 +0200".
      if (last + 1 < cols.size() && col(last + 1).size() == 5 && (col(last + 1)[0] == '+' || col(last + 1)[0] == '-') &&
          AllDigits(col(last + 1).substr(1)))
        ++last;
      break;
    }
    if (i + 2 >= cols.size()) break;
    int m = MonthOf(col(i)), d = 0;
    std::string_view dayText = col(i + 1);
    if (m == 0 && AllDigits(col(i)) && MonthOf(col(i + 1)) != 0) { // "12 Jan 2020"
      m = MonthOf(col(i + 1));
      dayText = col(i);
    }
    if (m == 0 || !AllDigits(dayText) || dayText.size() > 2) continue;
    d = Number(dayText);
    if (d < 1 || d > 31) continue;
    std::string_view third = col(i + 2);
    if (third.size() == 4 && AllDigits(third)) {
      year = Number(third);
      hasYear = yearColumn = true;
    } else if (!ClockOf(third, hour, minute, second)) {
      continue;
    }
    month = m;
    day = d;
    last = i + 2;
  }
  if (last == 0) throw EParserException("No size and date found in the line: " + Text);

  size_t nameAt = cols[last].End + 1;
  if (cols[last].End >= Text.size() || Text[cols[last].End] != ' ' || nameAt >= Text.size())
    throw EParserException("No name after the date in the line: " + Text);
  // ls pads a year to the width of a time on its left ("Mar 11  2007 name");
  // a year after one blank is padded on its right instead ("Mar 11 2007  name"),
  // so a second blank after it is padding too, unless the server writes no
  // padding at all and the name begins with a blank: the listing alone cannot
  // tell, and both readings are handed out.
  std::string other;
  const size_t yearAt = cols[last].Begin;
  if (yearColumn && yearAt >= 2 && Text[yearAt - 2] != ' ' && Text[nameAt] == ' ' && nameAt + 1 < Text.size()) {
    other = Text.substr(nameAt);
    ++nameAt;
  }
  std::string name = Text.substr(nameAt);
  if (mode[0] == 'l') {
    for (std::string* text : {&name, &other}) {
      const size_t arrow = text->find(" -> ");
      if (arrow != std::string::npos) text->erase(arrow);
    }
  }
  if (!hasYear) {
    // Recent files show the time instead of the year: this year, unless that
    // lies ahead, which makes it last year.
    const TDateTime now = platform::Now();
    year = DecodeDate(now).Year;
    if (IsValidDate(year, month, day) && EncodeDate(year, month, day) > now + 1) --year;
  }
  if (!IsValidDate(year, month, day)) throw EParserException("Not a date in the line: " + Text);
  RollEndOfDay(year, month, day, hour);

  Size = size;
  SetMoment(year, month, day, hour, minute, second);
  const std::string attributes(mode);
  OwnerPerm = PermDigit(attributes, 1);
  GroupPerm = PermDigit(attributes, 4);
  OtherPerm = PermDigit(attributes, 7);
  IsDirectory = mode[0] == 'd';
  FileName = name;
  OtherFileName = other;
}

// One DOS-style line as Windows servers write it: "MM-DD-YY" or "MM-DD-YYYY"
// (or "YYYY-MM-DD"), a time on the 12-hour clock with AM or PM or on the
// 24-hour clock, "<DIR>" or the size, and the name after one blank (after
// "<DIR>", after its padding).
void TFormatItem::ReadDosLine(const std::string& Text) {
  const std::vector<TColumn> cols = Columns(Text);
  auto col = [&](size_t i) { return std::string_view(Text).substr(cols[i].Begin, cols[i].End - cols[i].Begin); };
  if (cols.size() < 4) throw EParserException("Not a DOS-style line: " + Text);
  int year = 0, month = 0, day = 0;
  std::string_view date = col(0);
  if (!IsoDateOf(date, year, month, day)) {
    const size_t a = date.find_first_of("-/"), b = date.find_last_of("-/");
    if (a != 2 || b != 5 || date[a] != date[b] || !AllDigits(date.substr(0, 2)) || !AllDigits(date.substr(3, 2)) ||
        (date.size() != 8 && date.size() != 10) || !AllDigits(date.substr(6)))
      throw EParserException("Not a DOS-style date: " + std::string(date));
    month = Number(date.substr(0, 2));
    day = Number(date.substr(3, 2));
    year = FullYear(Number(date.substr(6)), date.size() - 6);
    if (!IsValidDate(year, month, day)) throw EParserException("Not a date: " + std::string(date));
  }
  size_t next = 1;
  std::string clock(col(1));
  std::string half;
  for (const char* mark : {"AM", "PM", "am", "pm"})
    if (clock.size() > 2 && clock.compare(clock.size() - 2, 2, mark) == 0) {
      half = LowerText(mark);
      clock.resize(clock.size() - 2);
    }
  if (half.empty() && (SameText(col(2), "AM") || SameText(col(2), "PM"))) {
    half = LowerText(std::string(col(2)));
    next = 2;
  }
  int hour = 0, minute = 0, second = 0;
  if (!ClockOf(clock, hour, minute, second)) throw EParserException("Not a time: " + std::string(col(1)));
  if (!half.empty()) {
    if (hour < 1 || hour > 12) throw EParserException("Not a 12-hour time: " + std::string(col(1)));
    hour = hour % 12 + (half == "pm" ? 12 : 0);
  }
  RollEndOfDay(year, month, day, hour);
  ++next;
  if (next + 1 > cols.size()) throw EParserException("No name in the line: " + Text);
  std::string_view kind = col(next);
  size_t nameAt = 0;
  if (SameText(kind, "<DIR>")) {
    if (next + 1 >= cols.size()) throw EParserException("No name in the line: " + Text);
    IsDirectory = true;
    Size = 0;
    nameAt = cols[next + 1].Begin;
  } else if (SizeOf(kind, Size)) {
    IsDirectory = false;
    nameAt = cols[next].End + 1;
  } else {
    throw EParserException("Neither <DIR> nor a size: " + std::string(kind));
  }
  if (nameAt >= Text.size()) throw EParserException("No name in the line: " + Text);
  SetMoment(year, month, day, hour, minute, second);
  FileName = Text.substr(nameAt);
}

struct TFormatItem::TParse {
  TTokenGenerator& In;
  TTokenGenerator& Ex;
};

TFormatItem::TFormatItem(TCollection* Collection) : TCollectionItem(Collection) {
  if (Collection == nullptr) return;
  std::lock_guard<std::mutex> guard(idLock);
  auto used = [Collection](int v) {
    for (int i = 0; i < Collection->Count(); ++i) {
      const auto* f = dynamic_cast<const TFormatItem*>(Collection->GetItem(i));
      if (f != nullptr && f->UniqueID == v) return true;
    }
    return false;
  };
  int v = idCounter;
  while (used(v)) v = v == INT_MAX ? 1 : v + 1;
  UniqueID = v;
  idCounter = v == INT_MAX ? 1 : v + 1;
}

void TFormatItem::Assign(const TPersistent* Source) {
  const auto* s = dynamic_cast<const TFormatItem*>(Source);
  if (s == nullptr) {
    TCollectionItem::Assign(Source);
    return;
  }
  Name = s->Name;
  FileExp = s->FileExp;
  ListCommand = s->ListCommand;
  IsDateTimeReliable = s->IsDateTimeReliable;
  SkipIfBeginsWith = s->SkipIfBeginsWith;
  SkipFailures = s->SkipFailures;
  IsSizeReliable = s->IsSizeReliable;
  SupportsCHMOD = s->SupportsCHMOD;
}

const TPropList& TFormatItem::Properties() const {
  using T = TFormatItem;
  static const TPropList props = {
      prop::String<T>("Name", &T::Name),
      prop::String<T>("FileExp", &T::FileExp),
      prop::String<T>("ListCommand", &T::ListCommand),
      prop::Boolean<T>("SkipFailures", &T::SkipFailures, false),
      prop::String<T>("SkipIfBeginsWith", &T::SkipIfBeginsWith),
      prop::Boolean<T>("SupportsCHMOD", &T::SupportsCHMOD, false),
      prop::Boolean<T>("IsDateTimeReliable", &T::IsDateTimeReliable, true),
      prop::Boolean<T>("IsSizeReliable", &T::IsSizeReliable, true),
      prop::Integer<T>("UniqueID", &T::UniqueID),
      prop::ReadOnly(prop::Integer<T>("ExpressionPosition", &T::ExpressionPosition)),
      prop::ReadOnly(prop::Integer<T>("InputPosition", &T::InputPosition)),
  };
  return props;
}

void TFormatItem::ParseFile(const std::string& Path) {
  if (FileExp.empty()) return;
  TFileTextSource input(Path);
  Run(input, false);
}

void TFormatItem::ParseText(const std::string& Line) {
  TMemoryTextSource input(Line);
  Run(input, true);
}

void TFormatItem::ParseStream(TTextSource& Input) { Run(Input, false); }

void TFormatItem::Run(TTextSource& Input, bool SingleLine) {
  if (FileExp.empty()) return;
  TMemoryTextSource exprSource(FileExp);
  TTokenGenerator ex(exprSource);
  ex.NextTokenAcrossLines();
  // An expression of blanks and comments has no items and would read nothing.
  if (ex.TokenType == ttEndOfInput) return;

  TTokenGenerator in(Input);
  in.SecondDecimalEndsNumber = true;
  in.NextTokenAcrossLines();
  TParse p{in, ex};

  if (!SingleLine && !SkipIfBeginsWith.empty()) {
    while (!in.TokenText.empty() && SkipIfBeginsWith.find(in.TokenText[0]) != std::string::npos) {
      in.SkipRestOfLine();
      in.NextTokenAcrossLines();
    }
  }

  while (in.TokenType != ttEndOfInput) {
    ParseLine(p);
    if (SingleLine) break;
    exprSource.Seek(0);
    ex.Reset();
    ex.NextTokenAcrossLines();
    if (in.TokenType == ttEndOfLine) in.NextTokenAcrossLines();
  }
}

void TFormatItem::ParseLine(TParse& p) {
  DateTime = -1;
  OtherFileName.clear();
  IsDirectory = false;
  DateIncomplete = false;
  TimeIncomplete = false;
  try {
    ApplyLine(p);
  } catch (const std::exception& e) {
    if (SkipFailures) {
      // Dropping the line means all of it: a rest parsed as a new entry would
      // give an entry with a wrong name.
      if (p.In.TokenType != ttEndOfInput) p.In.SkipRestOfLine();
      return;
    }
    const std::string cr = "\r";
    throw EParserException("Parsing failed: " + std::string(e.what()) + cr + "Input stopped at char " +
                           std::to_string(p.In.StreamPosition()) + ", next token: " + p.In.TokenText + cr +
                           "Expression stopped at char " + std::to_string(p.Ex.StreamPosition()) +
                           ", next token: " + p.Ex.TokenText + cr + "Line: " + p.In.Line);
  }
}

void TFormatItem::ApplyLine(TParse& p) {
  const int startLine = p.In.LineNumber;
  const int startToken = p.In.TokenStart;
  const bool startAtEnd = AtLineEnd(p.In);

  while (p.Ex.TokenType != ttEndOfInput) ApplyItem(p);

  // An expression that reads nothing would be applied to the same token for
  // ever.
  if (!startAtEnd && !AtLineEnd(p.In) && p.In.LineNumber == startLine && p.In.TokenStart == startToken)
    throw EParserException("The expression read nothing from the input line");

  ExpressionPosition = Clamp32(p.Ex.StreamPosition() + 1);
  InputPosition = Clamp32(p.In.StreamPosition() + 1);

  DateTime = 0;
  if (Day > 0 && Month > 0 && Year > 0) DateTime = EncodeDate(Year, Month, Day);
  DateTime += EncodeTime(std::max(Hour, 0), std::max(Minute, 0), std::max(Second, 0), 0);
  Attr = IsDirectory ? 16 : 0;
  if (OnLineParsed) OnLineParsed(*this);
}

void TFormatItem::ApplySkipSym(TParse& p) {
  std::string symbol = p.Ex.TokenText;
  if (p.Ex.TokenType != ttEndOfInput) p.Ex.NextTokenAcrossLines();
  if (SameText(p.In.TokenText, symbol)) p.In.NextToken();
}

void TFormatItem::ApplyItem(TParse& p) {
  static const std::initializer_list<const char*> items = {"skip",     "skipsym",    "size",   "date",   "time",
                                                           "filename", "attributes", "lsline", "dosline"};
  if (!NextWordIs(p.Ex, items)) throw EParserException("Unknown symbol in expression, got: '" + p.Ex.TokenText + "'");
  const std::string word = LowerText(p.Ex.TokenText);
  p.Ex.NextTokenAcrossLines();

  if (word == "skip") {
    p.In.NextToken();
  } else if (word == "skipsym") {
    ApplySkipSym(p);
  } else if (word == "size") {
    if (p.In.TokenType != ttNumber) p.In.Error("Expected a numeric value in the input stream for the file size");
    Size = p.In.IntValue;
    p.In.NextToken();
  } else if (word == "date") {
    ApplyDate(p);
  } else if (word == "time") {
    ApplyTime(p);
  } else if (word == "filename") {
    ApplyFileName(p);
  } else if (word == "lsline" || word == "dosline") {
    // The rest of the line as written, read as one whole line of that kind.
    const std::string text = p.In.RestOfLineFromToken();
    if (p.In.TokenType != ttEndOfInput) p.In.SkipRestOfLine();
    DateIncomplete = TimeIncomplete = false;
    if (word == "lsline")
      ReadLsLine(text);
    else
      ReadDosLine(text);
  } else {
    ApplyAttributes(p);
  }
}

void TFormatItem::ApplyDate(TParse& p) {
  if (!IsWord(p.Ex)) p.Ex.Error("Expected an identifier after the word 'date'");
  bool gotDay = false, gotMonth = false, gotYear = false;
  TTokenGenerator& in = p.In;
  while (NextWordIs(p.Ex, {"day", "month", "year", "skip", "skipsym"})) {
    const std::string part = LowerText(p.Ex.TokenText);
    p.Ex.NextTokenAcrossLines();
    if (part == "day") {
      if (in.TokenType != ttNumber)
        throw EParserException("Unknown symbol in input, trying to read day and got: " + in.TokenText);
      if (in.IntValue >= 1 && in.IntValue <= 32) {
        Day = static_cast<int>(in.IntValue);
        gotDay = true;
        in.NextToken();
      }
    } else if (part == "month") {
      if (in.TokenType == ttWord) {
        for (int i = 0; i < 24; ++i) {
          if (SameText(in.TokenText, MonthNames[i])) {
            Month = i % 12 + 1;
            gotMonth = true;
            in.NextToken();
            break;
          }
        }
      } else if (in.TokenType == ttNumber) {
        if (in.IntValue >= 1 && in.IntValue <= 12) {
          Month = static_cast<int>(in.IntValue);
          gotMonth = true;
          in.NextToken();
        }
      } else {
        throw EParserException("Unknown symbol in input, trying to read month and got: " + in.TokenText);
      }
    } else if (part == "year") {
      // Below 51 is no year: most likely the hour of a clock time.
      if (in.TokenType == ttNumber && in.IntValue >= 51) {
        Year = Clamp32(in.IntValue < 100 ? in.IntValue + 1900 : in.IntValue);
        gotYear = true;
        in.NextToken();
      }
    } else if (part == "skip") {
      in.NextToken();
    } else {
      ApplySkipSym(p);
    }
  }
  DateIncomplete = !(gotDay && gotMonth && gotYear);
  if (DateIncomplete) {
    const TDateParts today = DecodeDate(platform::Now());
    if (!gotDay) Day = today.Day;
    if (!gotMonth) Month = today.Month;
    if (!gotYear) Year = today.Year;
  }
}

void TFormatItem::ApplyTime(TParse& p) {
  if (p.Ex.TokenType != ttNumber || (p.Ex.TokenText != "12" && p.Ex.TokenText != "24"))
    throw EParserException("Expected either '12' or '24' in expression after 'time'");
  const int clock = static_cast<int>(p.Ex.IntValue);
  p.Ex.NextTokenAcrossLines();
  bool gotHour = false, gotMinute = false, gotSecond = false;
  TTokenGenerator& in = p.In;
  while (NextWordIs(p.Ex, {"ampm", "skipsym", "hour", "skip", "minute", "second"})) {
    const std::string part = LowerText(p.Ex.TokenText);
    p.Ex.NextTokenAcrossLines();
    if (part == "hour") {
      if (in.TokenType != ttNumber) continue;
      const int64_t v = in.IntValue;
      if ((clock == 12 && (v < 1 || v > 12)) || (clock == 24 && v > 23))
        throw EParserException("Expected a " + std::to_string(clock) +
                               " hour formatted 'hour' but got: " + std::to_string(v));
      Hour = static_cast<int>(v);
      gotHour = true;
      in.NextToken();
    } else if (part == "minute" || part == "second") {
      if (in.TokenType != ttNumber) continue;
      const int64_t v = in.IntValue;
      if (v > 59)
        throw EParserException("Expected a number in the range 0..59 for \"" + part + "\", got " + std::to_string(v));
      (part == "minute" ? Minute : Second) = static_cast<int>(v);
      (part == "minute" ? gotMinute : gotSecond) = true;
      in.NextToken();
    } else if (part == "ampm") {
      if (in.TokenType != ttWord) continue;
      const char first = Lower(in.TokenText[0]);
      if (first == 'a') {
        in.NextToken();
        if (clock == 12 && Hour == 12) Hour = 0; // 12:xx AM is just after midnight
      } else if (first == 'p') {
        in.NextToken();
        if (clock == 12 && Hour >= 0 && Hour < 12) Hour += 12;
      }
    } else if (part == "skip") {
      in.NextToken();
    } else {
      ApplySkipSym(p);
    }
  }
  TimeIncomplete = !(gotHour && gotMinute && gotSecond);
  if (TimeIncomplete) {
    const TTimeParts now = DecodeTime(platform::Now());
    if (!gotHour) Hour = now.Hour;
    if (!gotMinute) Minute = now.Minute;
    if (!gotSecond) Second = now.Second;
  }
}

void TFormatItem::ApplyFileName(TParse& p) {
  TTokenGenerator& in = p.In;
  if (NextWordIs(p.Ex, {"dosname"})) {
    p.Ex.NextTokenAcrossLines();
    if (!IsWord(in)) in.Error("Expected an identifier as the start of the filename");
    FileName = in.TokenText;
    in.NextToken();
    if (in.TokenType == ttPeriod) {
      FileName += '.';
      in.NextToken();
      if (IsWord(in)) {
        FileName += in.TokenText;
        in.NextToken();
      }
    }
    return;
  }
  // The name as written, from the token's first character: a token's own
  // text can differ (a leading quote, #1 or ^A).
  FileName = in.RestOfLineFromToken();
  if (in.TokenType != ttEndOfInput) in.SkipRestOfLine();
}

void TFormatItem::ApplyAttributes(TParse& p) {
  TTokenGenerator& in = p.In;
  std::string attributes;
  if (in.TokenType == ttLess) {
    in.NextToken();
    if (IsWord(in) && SameText(in.TokenText, "DIR")) {
      attributes = "d";
      in.NextToken();
      if (in.TokenType != ttGreater) throw EParserException("Did not get a closing '>' while parsing file attributes");
      in.NextToken();
      // A directory line has no size.
      if (NextWordIs(p.Ex, {"size"})) p.Ex.NextTokenAcrossLines();
    }
  } else {
    int end = in.TokenStart;
    while (!AtLineEnd(in) && IsModeText(in.TokenText)) {
      attributes += in.TokenText;
      end = in.Position;
      in.NextToken();
    }
    if (!attributes.empty()) {
      if (attributes.size() != 10)
        throw EParserException("Attributes to not appear to be in the standard unix form, like: \"drwx--x-wx\"");
      // An access-control or security-context mark written right after the mode.
      if (in.TokenStart == end && (in.TokenText == "+" || in.TokenText == "." || in.TokenText == "@")) in.NextToken();
      OwnerPerm = PermDigit(attributes, 1);
      GroupPerm = PermDigit(attributes, 4);
      OtherPerm = PermDigit(attributes, 7);
    }
  }
  IsDirectory = !attributes.empty() && attributes[0] == 'd';
}

} // namespace tarnwall
