// The listing tokenizer: cuts a text stream into tokens, line by line.
//
// The FTP listing parser (FormatItem.h) runs two of them side by side, one
// over the user's format expression and one over the server's listing. The
// stream is read in 1,024-byte blocks; lines and tokens may straddle block
// boundaries. Control characters (tab included) are dropped from lines and do
// not separate tokens; empty lines never reach the caller.
//
// Failure modes: a second decimal point in a number raises
// ETokenGeneratorException (unless SecondDecimalEndsNumber is set); errors of
// the underlying source propagate from it. Any byte content is safe to read.
//
// Not thread-safe; the source is not owned and must outlive the generator.
#pragma once

#include <memory>

#include "platform/FileSystem.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exceptions.h"

namespace tarnwall {

TARNWALL_DECLARE_EXCEPTION(ETokenGeneratorException, Exception);

// A readable, rewindable byte source for the tokenizer.
class TTextSource {
public:
  virtual ~TTextSource() = default;
  // Reads up to Count bytes; fewer only at the end of the source. Raises on
  // read errors.
  virtual size_t Read(uint8_t* Buffer, size_t Count) = 0;
  // Bytes read so far.
  virtual int64_t Position() const = 0;
  virtual void Seek(int64_t Position) = 0;
};

// A source over bytes it owns.
class TMemoryTextSource : public TTextSource {
public:
  explicit TMemoryTextSource(std::string Data) : data_(std::move(Data)) {}
  size_t Read(uint8_t* Buffer, size_t Count) override;
  int64_t Position() const override { return static_cast<int64_t>(pos_); }
  void Seek(int64_t Position) override;

private:
  std::string data_;
  size_t pos_ = 0;
};

// A source over a host file, opened for reading. Opening and read failures
// raise EGeneralError naming the file and the system's reason.
class TFileTextSource : public TTextSource {
public:
  // Path in Windows form (or a host path), opened through the platform file layer.
  explicit TFileTextSource(const std::string& Path);
  ~TFileTextSource() override;
  TFileTextSource(const TFileTextSource&) = delete;
  TFileTextSource& operator=(const TFileTextSource&) = delete;

  size_t Read(uint8_t* Buffer, size_t Count) override;
  int64_t Position() const override { return pos_; }
  void Seek(int64_t Position) override;
  // The file's size when it was opened.
  int64_t Size() const { return size_; }

private:
  std::string path_;
  std::unique_ptr<platform::FileHandle> file_;
  int64_t pos_ = 0;
  int64_t size_ = 0;
};

enum TTokenType : uint8_t {
  ttEndOfInput = 0,
  ttEndOfLine = 1,
  ttWord = 2,
  ttQuote = 4,  // '
  ttString = 5, // "..." , #nn or ^X
  ttNumber = 6,
  ttLess = 8,
  ttGreater = 9,
  ttEquals = 10,
  ttLeftBrace = 11,
  ttRightBrace = 12,
  ttLeftBracket = 13,
  ttRightBracket = 14,
  ttLeftParen = 15,
  ttRightParen = 16,
  ttSemicolon = 17,
  ttComma = 18,
  ttColon = 19,
  ttPercent = 20,
  ttPeriod = 21,
  ttOther = 22,
  ttBar = 23,
  ttCommentEnd = 24, // */
  ttHash = 25,       // # not followed by a digit
  ttSlash = 26,
  ttBackslash = 27,
  ttStar = 28,
  ttKeyword = 30,
};

class TTokenGenerator {
public:
  static constexpr size_t BufferSize = 1024;

  explicit TTokenGenerator(TTextSource& Stream);

  // Starts over at the source's current position (callers seek it first).
  void Reset();
  // The next token of the current line; at its end, ttEndOfLine.
  void NextToken();
  // As NextToken, reading further lines past line ends; ttEndOfInput at the end.
  void NextTokenAcrossLines();
  // Drops the rest of the current line: the token becomes ttEndOfLine.
  void SkipRestOfLine();
  // The source's read position (a block boundary while reading).
  int64_t StreamPosition() const { return Stream.Position(); }
  // Raises ETokenGeneratorException "Token generator error: Msg, line L, position P".
  [[noreturn]] void Error(const std::string& Msg) const;

  // The current line from the current token's first character to its end,
  // exactly as written (the token's own text may differ: strings lose their
  // quotes, #65 becomes "A"), control characters included: Line drops them,
  // but a name that holds one must not turn into another name.
  std::string RestOfLineFromToken() const;
  // True when the whole input has been read and the current line used up.
  bool Exhausted();

  // Listing input: a second '.' ends the number instead of raising, so that
  // names such as 2024.01.15.log stay readable.
  bool SecondDecimalEndsNumber = false;

  std::vector<std::string> Keywords; // reported as ttKeyword, compared without case

  TTextSource& Stream;
  int Position = 1; // 1-based index of the next character of Line
  int LineNumber = 0;
  int CommentLevel = 0;
  std::string Line;
  TTokenType TokenType = ttEndOfLine;
  std::string TokenText;
  int TokenStart = 1; // 1-based index in Line where the current token starts
  int64_t IntValue = 0;
  long double FloatValue = 0;

private:
  bool ReadLine();
  bool PeekByte(uint8_t& Byte);
  void ReadNumber();
  bool IsKeyword(const std::string& Word) const;

  std::string rawLine_;       // the line with its control characters
  std::vector<int> rawIndex_; // index in rawLine_ of each character of Line
  std::vector<uint8_t> buffer_;
  size_t bufferPos_ = 0;
  size_t bufferFill_ = 0;
  bool sourceEnded_ = false;
};

} // namespace tarnwall
