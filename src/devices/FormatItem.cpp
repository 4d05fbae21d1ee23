#include "devices/FormatItem.h"
#include "base/AsciiCase.h"

#include <algorithm>
#include <climits>
#include <mutex>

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

} // namespace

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
  static const std::initializer_list<const char*> items = {"skip", "skipsym",  "size",      "date",
                                                           "time", "filename", "attributes"};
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
