/*
 * Exercises the token generator, which cuts text from a text source into typed tokens. The tests
 * cover how characters group into words, numbers and single-character punctuation, and how
 * comments, tabs and control characters vanish. They also cover how numbers get their integer and
 * float values and how input is read in fixed-size blocks. NextToken stays within a line and
 * reports its end, while NextTokenAcrossLines passes over line ends; errors carry the line and
 * position.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/Token.h"

namespace tarnwall {
namespace {

// A comparable snapshot of one token; the printer below makes gtest failures show both its type
// and its text.
struct Tok {
  int Type;
  std::string Text;
  bool operator==(const Tok& o) const { return Type == o.Type && Text == o.Text; }
};
std::ostream& operator<<(std::ostream& os, const Tok& t) { return os << "{" << t.Type << ", \"" << t.Text << "\"}"; }

// Every token up to the end of input, line ends crossed.
std::vector<Tok> Tokens(const std::string& text, bool lenient = false) {
  TMemoryTextSource source(text);
  TTokenGenerator t(source);
  // When set, a second decimal point ends the number instead of raising an error.
  t.SecondDecimalEndsNumber = lenient;
  std::vector<Tok> out;
  // The first call is made before the test because the generator holds no token until it is asked
  // for one.
  for (t.NextTokenAcrossLines(); t.TokenType != ttEndOfInput; t.NextTokenAcrossLines())
    out.push_back({t.TokenType, t.TokenText});
  return out;
}

// Records the size of every read so that block reading can be seen.
class TCountingSource : public TMemoryTextSource {
public:
  using TMemoryTextSource::TMemoryTextSource;
  // Records each block size the generator requests before serving it, so the test can check block
  // size and request count.
  size_t Read(uint8_t* Buffer, size_t Count) override {
    Requests.push_back(Count);
    return TMemoryTextSource::Read(Buffer, Count);
  }
  std::vector<size_t> Requests;
};

TEST(TokenGenerator, CutsTextIntoTokens) {
  struct Case {
    std::string Text;
    std::vector<Tok> Expected;
  };
  const std::vector<Case> cases = {
      {"drwxr-xr-x", {{ttWord, "drwxr"}, {ttOther, "-"}, {ttWord, "xr"}, {ttOther, "-"}, {ttWord, "x"}}},
      {"12:30", {{ttNumber, "12"}, {ttColon, ":"}, {ttNumber, "30"}}},
      {"ab\tcd  e_1", {{ttWord, "abcd"}, {ttWord, "e_1"}}}, // a tab is dropped, not a separator
      {"_x", {{ttOther, "_"}, {ttWord, "x"}}},
      {"10:30AM", {{ttNumber, "10"}, {ttColon, ":"}, {ttNumber, "30"}, {ttWord, "AM"}}},
      {"\"two words\" \"open", {{ttString, "two words"}, {ttString, "open"}}},
      {"#65#x ^M^j", {{ttString, "A"}, {ttHash, "#"}, {ttWord, "x"}, {ttString, "\r"}, {ttString, "\n"}}},
      {"'<>={}[]();,:%.|\\*/",
       {{ttQuote, "'"},
        {ttLess, "<"},
        {ttGreater, ">"},
        {ttEquals, "="},
        {ttLeftBrace, "{"},
        {ttRightBrace, "}"},
        {ttLeftBracket, "["},
        {ttRightBracket, "]"},
        {ttLeftParen, "("},
        {ttRightParen, ")"},
        {ttSemicolon, ";"},
        {ttComma, ","},
        {ttColon, ":"},
        {ttPercent, "%"},
        {ttPeriod, "."},
        {ttBar, "|"},
        {ttBackslash, "\\"},
        {ttCommentEnd, "*"}}},
      {"/ * + ! $ & ? ~ \xE9",
       {{ttSlash, "/"},
        {ttStar, "*"},
        {ttOther, "+"},
        {ttOther, "!"},
        {ttOther, "$"},
        {ttOther, "&"},
        {ttOther, "?"},
        {ttOther, "~"},
        {ttOther, "\xE9"}}},
      // Comments: to the end of the line, and blocks across lines, nested.
      {"a // b c\nd", {{ttWord, "a"}, {ttWord, "d"}}},
      {"a /* b\nc /* d */ e\n*/ f", {{ttWord, "a"}, {ttWord, "f"}}},
      // A stray closer does not stop the next comment from being skipped.
      {"*/ a /* b */ c", {{ttCommentEnd, "*"}, {ttWord, "a"}, {ttWord, "c"}}},
      {"a\rb\x01"
       "c\n\n\r\n d",
       {{ttWord, "a"}, {ttWord, "bc"}, {ttWord, "d"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.Text), c.Expected) << c.Text;
}

TEST(TokenGenerator, NumberValues) {
  TMemoryTextSource source("3.25 12. 0042 99999999999999999999999");
  TTokenGenerator t(source);
  t.NextTokenAcrossLines();
  // IntValue holds the integer part, 3 for 3.25, while FloatValue keeps the fraction.
  EXPECT_EQ(t.IntValue, 3);
  EXPECT_NEAR(static_cast<double>(t.FloatValue), 3.25, 1e-12);
  t.NextToken();
  // A trailing point stays in the token text and still yields a number.
  EXPECT_EQ(t.TokenText, "12.");
  EXPECT_EQ(t.IntValue, 12);
  t.NextToken();
  EXPECT_EQ(t.IntValue, 42);
  // Leading zeros stay in the text but not in the value.
  EXPECT_EQ(t.TokenText, "0042");
  t.NextToken(); // far too many digits saturate instead of overflowing
  EXPECT_EQ(t.IntValue, INT64_MAX);
}

TEST(TokenGenerator, SecondDecimalPointIsAnErrorWithLineAndPosition) {
  TMemoryTextSource source("ok\n  1.2.3");
  TTokenGenerator t(source);
  t.NextTokenAcrossLines();
  try {
    t.NextTokenAcrossLines();
    FAIL() << "1.2.3 must not be a number";
  } catch (const ETokenGeneratorException& e) {
    EXPECT_STREQ(
        e.what(),
        "Token generator error: Error, got a second decimal place while parsing a numeric, line 2, position 6");
  }
  // The listing side ends the number there instead.
  EXPECT_EQ(Tokens("1.2.3", true), (std::vector<Tok>{{ttNumber, "1.2"}, {ttPeriod, "."}, {ttNumber, "3"}}));
}

TEST(TokenGenerator, LineEndsAreTokensAndOnlyLineEndsAreNoInput) {
  {
    // Only line ends and a tab: the first call already reports end of input, and LineNumber stays
    // 0 because no line with content was reached.
    TMemoryTextSource source("\r\n\n\r\n\t\r\n");
    TTokenGenerator t(source);
    t.NextTokenAcrossLines();
    EXPECT_EQ(t.TokenType, ttEndOfInput);
    EXPECT_EQ(t.LineNumber, 0);
  }
  TMemoryTextSource source("a b\r\n\r\nc");
  TTokenGenerator t(source);
  t.NextTokenAcrossLines();
  t.NextToken();
  EXPECT_EQ(t.TokenText, "b");
  t.NextToken();
  EXPECT_EQ(t.TokenType, ttEndOfLine);
  t.NextToken();
  EXPECT_EQ(t.TokenType, ttEndOfLine); // stays at the line end
  // Exhausted stays false while input remains beyond the current line end.
  EXPECT_FALSE(t.Exhausted());
  t.NextTokenAcrossLines();
  EXPECT_EQ(t.TokenText, "c");
  EXPECT_EQ(t.LineNumber, 2); // the empty line never reached the caller
  t.NextToken();
  // After c the source is used up, so Exhausted turns true.
  EXPECT_TRUE(t.Exhausted());
  try {
    t.Error("custom");
  } catch (const ETokenGeneratorException& e) {
    // Error raises with the current line and position; position 2 is just past the one-character
    // token c.
    EXPECT_STREQ(e.what(), "Token generator error: custom, line 2, position 2");
  }
}

TEST(TokenGenerator, ReadsInBlocksAndKeepsTokensWholeAcrossBlockBoundaries) {
  // A word and a number straddle the first boundary; a long line spans three blocks.
  std::string text(1020, ' ');
  // The 1020 leading blanks push straddle over the first 1024-byte block boundary.
  text += "straddle 123456789\n";
  const std::string longWord(2500, 'w');
  text += longWord + " end\n";
  TCountingSource source(text);
  TTokenGenerator t(source);

  t.NextTokenAcrossLines();
  EXPECT_EQ(t.TokenText, "straddle");
  t.NextToken();
  EXPECT_EQ(t.IntValue, 123456789);
  // The first line ends at byte 1039, inside the second block, so only two blocks have been read.
  EXPECT_EQ(t.StreamPosition(), 2048); // two blocks read, not the whole stream
  t.NextTokenAcrossLines();
  EXPECT_EQ(t.TokenText, longWord);
  t.NextToken();
  EXPECT_EQ(t.TokenText, "end");
  t.NextTokenAcrossLines();
  EXPECT_EQ(t.TokenType, ttEndOfInput);
  ASSERT_FALSE(source.Requests.empty());
  for (size_t r : source.Requests) EXPECT_EQ(r, TTokenGenerator::BufferSize);
  // The text is 1039 + 2505 = 3544 bytes, so 3544 / 1024 + 1 = 4 requests: three full blocks and
  // one short read, with no read after the short one.
  EXPECT_EQ(source.Requests.size(), text.size() / 1024 + 1);

  // Reset starts again from wherever the source was put.
  source.Seek(0);
  // Reset clears the generator's state, including the line count, but does not seek; the caller
  // moves the source first.
  t.Reset();
  t.NextTokenAcrossLines();
  EXPECT_EQ(t.TokenText, "straddle");
  EXPECT_EQ(t.LineNumber, 1);
}

TEST(TokenGenerator, KeywordsAndRawRestOfLine) {
  TMemoryTextSource source("BEGIN \"quoted name\" tail  ");
  TTokenGenerator t(source);
  // Keyword matching ignores case, so begin matches BEGIN.
  t.Keywords = {"begin"};
  t.NextTokenAcrossLines();
  EXPECT_EQ(t.TokenType, ttKeyword);
  t.NextToken();
  EXPECT_EQ(t.TokenText, "quoted name");
  // Gives the raw text from the current token's start, with its quotes and trailing blanks kept.
  EXPECT_EQ(t.RestOfLineFromToken(), "\"quoted name\" tail  ");
  t.SkipRestOfLine();
  EXPECT_EQ(t.TokenType, ttEndOfLine);
  // After SkipRestOfLine the token is the line end, and nothing is left on the line.
  EXPECT_EQ(t.RestOfLineFromToken(), "");
}

TEST(TokenGenerator, MissingFileNamesTheFile) {
  try {
    TFileTextSource source("/nonexistent/dir/listing.txt");
    FAIL();
  } catch (const EGeneralError& e) {
    // Opening fails in the constructor, and the message quotes the path.
    EXPECT_NE(std::string(e.what()).find("Cannot open file \"/nonexistent/dir/listing.txt\"."), std::string::npos);
  }
}

} // namespace
} // namespace tarnwall
