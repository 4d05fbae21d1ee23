/*
 * Reads text from a byte source in fixed-size blocks and cuts it into lines and tokens for the
 * listing parser. TMemoryTextSource and TFileTextSource supply the bytes. TTokenGenerator pulls
 * them through PeekByte into buffer_, ReadLine builds Line without control characters plus
 * rawLine_ and rawIndex_ mapping back to the bytes as written, and NextToken scans Line from
 * Position into TokenType, TokenText, TokenStart, IntValue and FloatValue. Block comments are
 * skipped by NextToken calling NextTokenAcrossLines while CommentLevel is above zero. Reset must
 * follow any Seek of the source, since buffer_ would otherwise still hold bytes from the old
 * position.
 */
#include "devices/Token.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace tarnwall {

// Copies at most Count of the bytes after pos_; Seek keeps pos_ within data_.size(), so the
// subtraction cannot wrap and a read at the end returns 0.
size_t TMemoryTextSource::Read(uint8_t* Buffer, size_t Count) {
  size_t n = std::min(Count, data_.size() - pos_);
  if (n > 0) std::memcpy(Buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

void TMemoryTextSource::Seek(int64_t Position) {
  // Out-of-range positions are clamped: -5 becomes 0, and anything past the end becomes
  // data_.size().
  pos_ = static_cast<size_t>(std::clamp<int64_t>(Position, 0, static_cast<int64_t>(data_.size())));
}

TFileTextSource::TFileTextSource(const std::string& Path) : path_(Path) {
  using namespace platform;
  WinError err = Fs().CreateFile(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, file_);
  if (err != ERROR_SUCCESS) throw EGeneralError("Cannot open file \"" + Path + "\". " + SysErrorMessage(err));
  // A size that cannot be read shows as 0 through Size(); reading still works.
  if (file_->GetSize(size_) != ERROR_SUCCESS) size_ = 0;
}

TFileTextSource::~TFileTextSource() = default;

size_t TFileTextSource::Read(uint8_t* Buffer, size_t Count) {
  size_t n = 0;
  if (platform::WinError err = file_->Read(Buffer, Count, n); err != platform::ERROR_SUCCESS)
    throw EGeneralError("Read error on file \"" + path_ + "\". " + platform::SysErrorMessage(err));
  // pos_ advances by the bytes actually delivered, not by Count.
  pos_ += static_cast<int64_t>(n);
  return n;
}

void TFileTextSource::Seek(int64_t Position) {
  if (platform::WinError err = file_->Seek(Position, platform::SeekOrigin::Begin); err != platform::ERROR_SUCCESS)
    throw EGeneralError("Seek error on file \"" + path_ + "\". " + platform::SysErrorMessage(err));
  pos_ = Position;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

TTokenType SymbolType(char c) {
  switch (c) {
  case '\'':
    return ttQuote;
  case '<':
    return ttLess;
  case '>':
    return ttGreater;
  case '=':
    return ttEquals;
  case '{':
    return ttLeftBrace;
  case '}':
    return ttRightBrace;
  case '[':
    return ttLeftBracket;
  case ']':
    return ttRightBracket;
  case '(':
    return ttLeftParen;
  case ')':
    return ttRightParen;
  case ';':
    return ttSemicolon;
  case ',':
    return ttComma;
  case ':':
    return ttColon;
  case '%':
    return ttPercent;
  case '.':
    return ttPeriod;
  case '|':
    return ttBar;
  case '#':
    return ttHash;
  case '/':
    return ttSlash;
  case '\\':
    return ttBackslash;
  case '*':
    return ttStar;
  default:
    return ttOther;
  }
}

} // namespace

TTokenGenerator::TTokenGenerator(TTextSource& Source) : Stream(Source), buffer_(BufferSize) { Reset(); }

void TTokenGenerator::Reset() {
  Line.clear();
  rawLine_.clear();
  rawIndex_.clear();
  Position = 1;
  LineNumber = 0;
  CommentLevel = 0;
  TokenType = ttEndOfLine;
  TokenText.clear();
  TokenStart = 1;
  IntValue = 0;
  FloatValue = 0;
  bufferPos_ = bufferFill_ = 0;
  sourceEnded_ = false;
}

void TTokenGenerator::Error(const std::string& Msg) const {
  throw ETokenGeneratorException("Token generator error: " + Msg + ", line " + std::to_string(LineNumber) +
                                 ", position " + std::to_string(Position));
}

// Returns the next buffered byte without consuming it; callers advance bufferPos_ themselves. A
// refill shorter than BufferSize marks the source as ended, so no further Read is made after a
// short block, and 0 bytes means nothing is left.
bool TTokenGenerator::PeekByte(uint8_t& Byte) {
  if (bufferPos_ >= bufferFill_) {
    if (sourceEnded_) return false;
    bufferFill_ = Stream.Read(buffer_.data(), BufferSize);
    bufferPos_ = 0;
    if (bufferFill_ < BufferSize) sourceEnded_ = true;
    if (bufferFill_ == 0) return false;
  }
  Byte = buffer_[bufferPos_];
  return true;
}

bool TTokenGenerator::ReadLine() {
  uint8_t b = 0;
  // Line ends and control characters before a line belong to no line, so
  // empty lines never reach the caller.
  while (PeekByte(b) && b < 32) ++bufferPos_;
  if (!PeekByte(b)) return false;
  Line.clear();
  rawLine_.clear();
  rawIndex_.clear();
  // Reads up to CR or LF; bytes below 32 go into rawLine_ only, and rawIndex_ records each kept
  // character's offset in rawLine_, e.g. "a\tb" gives Line "ab" and rawIndex_ {0, 2}.
  while (PeekByte(b) && b != 13 && b != 10) {
    ++bufferPos_;
    if (b >= 32) {
      Line.push_back(static_cast<char>(b));
      rawIndex_.push_back(static_cast<int>(rawLine_.size()));
    }
    rawLine_.push_back(static_cast<char>(b));
  }
  while (PeekByte(b) && b < 32) ++bufferPos_;
  ++LineNumber;
  Position = 1;
  return true;
}

bool TTokenGenerator::Exhausted() {
  uint8_t b = 0;
  return Position > static_cast<int>(Line.size()) && !PeekByte(b);
}

// Linear scan; a word matches when lengths agree and letters agree ignoring ASCII case, so with
// keyword "Dir" both "DIR" and "dir" give ttKeyword.
bool TTokenGenerator::IsKeyword(const std::string& Word) const {
  return std::any_of(Keywords.begin(), Keywords.end(), [&](const std::string& k) {
    return k.size() == Word.size() &&
           std::equal(k.begin(), k.end(), Word.begin(), [](char a, char b) { return Upper(a) == Upper(b); });
  });
}

// Digits before the point build both IntValue and FloatValue, digits after it only FloatValue:
// "12.5" gives IntValue 12, FloatValue 12.5 and TokenText "12.5".
void TTokenGenerator::ReadNumber() {
  constexpr int64_t limit = std::numeric_limits<int64_t>::max();
  const int len = static_cast<int>(Line.size());
  const int start = Position;
  bool dot = false;
  long double scale = 0.1L;
  while (Position <= len) {
    char c = Line[Position - 1];
    if (IsDigit(c)) {
      int d = c - '0';
      if (dot) {
        FloatValue += d * scale;
        scale /= 10;
      } else {
        // IntValue saturates at the int64 maximum instead of overflowing; FloatValue keeps
        // growing.
        IntValue = IntValue > (limit - d) / 10 ? limit : IntValue * 10 + d;
        FloatValue = FloatValue * 10 + d;
      }
    } else if (c == '.') {
      if (dot) {
        // The second point is left unconsumed: "1.2.3" yields TokenText "1.2" and the next token
        // is the ttPeriod at the second point.
        if (SecondDecimalEndsNumber) break;
        Error("Error, got a second decimal place while parsing a numeric");
      }
      dot = true;
    } else {
      break;
    }
    ++Position;
  }
  TokenText = Line.substr(start - 1, Position - start);
}

// Each pass clears the token fields, skips spaces and picks the token by its first character; the
// loop repeats only after a comment, so the token returned is the first one after it.
void TTokenGenerator::NextToken() {
  for (;;) {
    TokenText.clear();
    IntValue = 0;
    FloatValue = 0;
    const int len = static_cast<int>(Line.size());
    while (Position <= len && static_cast<uint8_t>(Line[Position - 1]) >= 1 &&
           static_cast<uint8_t>(Line[Position - 1]) <= 32)
      ++Position;
    TokenStart = Position;
    // Line holds no bytes below 32, so the skip above passes over spaces only; at the end
    // TokenStart is one past the last character.
    if (Position > len) {
      TokenType = ttEndOfLine;
      return;
    }
    const char c = Line[Position - 1];
    if (IsDigit(c)) {
      ReadNumber();
      TokenType = ttNumber;
      return;
    }
    // Words start with a letter and go on with letters, digits and '_'; a leading '_' is ttOther.
    if (IsLetter(c)) {
      while (Position <= len &&
             (IsLetter(Line[Position - 1]) || IsDigit(Line[Position - 1]) || Line[Position - 1] == '_'))
        ++Position;
      TokenText = Line.substr(TokenStart - 1, Position - TokenStart);
      TokenType = IsKeyword(TokenText) ? ttKeyword : ttWord;
      return;
    }
    ++Position;
    TokenText = std::string(1, c);
    const char next = Position <= len ? Line[Position - 1] : '\0';
    switch (c) {
    // The text between the quotes becomes TokenText without them; an unclosed string runs to the
    // end of the line.
    case '"': {
      int end = Position;
      while (end <= len && Line[end - 1] != '"') ++end;
      TokenText = Line.substr(Position - 1, end - Position);
      Position = end <= len ? end + 1 : end;
      TokenType = ttString;
      return;
    }
    case '#':
      if (IsDigit(next)) {
        ReadNumber();
        // Only the low byte is kept: "#65" gives "A", and "#321" gives "A" as well (321 & 0xFF =
        // 65).
        TokenText = std::string(1, static_cast<char>(static_cast<uint8_t>(IntValue & 0xFF)));
        TokenType = ttString;
      } else {
        TokenType = ttHash;
      }
      return;
    case '^':
      if (Position <= len) {
        ++Position;
        // Caret notation: "^M" gives byte 13 and "^a" is upper-cased to byte 1; a caret ending the
        // line is ttOther.
        TokenText = std::string(1, static_cast<char>(static_cast<uint8_t>(Upper(next) - 'A' + 1)));
        TokenType = ttString;
      } else {
        TokenType = ttOther;
      }
      return;
    case '/':
      if (next == '/') {
        // The rest of the line is a comment; the token is the next line's first.
        Position = len + 1;
        if (!ReadLine()) {
          TokenText.clear();
          TokenStart = Position;
          TokenType = ttEndOfLine;
          return;
        }
        continue;
      }
      if (next == '*') {
        ++Position;
        ++CommentLevel;
        if (CommentLevel != 1) {
          TokenType = ttSlash; // nested opener inside a comment being skipped
          return;
        }
        // The opener has raised CommentLevel to 1; tokens are read and dropped across lines,
        // nested openers raising the level and closers lowering it, until it is 0 again. Input
        // ending inside the comment returns ttEndOfInput.
        do {
          NextTokenAcrossLines();
          if (TokenType == ttEndOfInput) return;
        } while (CommentLevel > 0);
        continue;
      }
      TokenType = ttSlash;
      return;
    case '*':
      if (next == '/') {
        ++Position;
        // A stray closer must not leave the level below zero, or the next
        // comment would never be skipped.
        if (CommentLevel > 0) --CommentLevel;
        TokenType = ttCommentEnd;
        return;
      }
      TokenType = ttStar;
      return;
    default:
      TokenType = SymbolType(c);
      return;
    }
  }
}

void TTokenGenerator::NextTokenAcrossLines() {
  NextToken();
  // Never returns ttEndOfLine: line ends are passed over until a token or ttEndOfInput.
  while (TokenType == ttEndOfLine) {
    if (!ReadLine()) {
      TokenType = ttEndOfInput;
      TokenText.clear();
      TokenStart = Position;
      return;
    }
    NextToken();
  }
}

// With Position past the end, the next NextToken reports ttEndOfLine again and the next
// NextTokenAcrossLines reads a new line.
void TTokenGenerator::SkipRestOfLine() {
  Position = static_cast<int>(Line.size()) + 1;
  TokenStart = Position;
  TokenText.clear();
  IntValue = 0;
  FloatValue = 0;
  TokenType = ttEndOfLine;
}

std::string TTokenGenerator::RestOfLineFromToken() const {
  if (TokenType == ttEndOfLine || TokenType == ttEndOfInput) return {};
  if (TokenStart < 1 || TokenStart > static_cast<int>(Line.size())) return TokenText;
  // rawIndex_ has one entry per character of Line as ReadLine built it; if Line no longer has that
  // length, the cleaned line is returned instead.
  if (rawIndex_.size() != Line.size()) return Line.substr(TokenStart - 1);
  // Example: raw "a\tb"; a token at "b" (TokenStart 2) maps through rawIndex_[1] = 2 to "b", and a
  // token at "a" gives "a\tb" with its tab.
  return rawLine_.substr(static_cast<size_t>(rawIndex_[TokenStart - 1]));
}

} // namespace tarnwall
