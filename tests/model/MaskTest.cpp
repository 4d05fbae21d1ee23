#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "model/Mask.h"

namespace tarnwall {
namespace {

struct MatchCase {
  const char* Pattern;
  const char* Name;
  bool Expected;
};

TEST(Mask, MatchesWholeNamesIgnoringAsciiCase) {
  const MatchCase cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"*.TXT", "a.txt", true},
      {"*.*", "abc", false},
      {"*.*", "a.b", true},
      {"", "", true},
      {"", "a", false},
      // "?" after "*" is dropped: "*?" and "*???" behave as "*".
      {"*?", "", true},
      {"*???", "", true},
      {"*?a", "a", true},
      {"?*", "", false},
      {"?", "ab", false},
      {"a?c", "abc", true},
      // The first place a step fits is not always the right one.
      {"*ab", "aab", true},
      {"*.doc", "a.doc.doc", true},
      {"*a*b*c", "acbabc", true},
      {"*x*y", "xxyx", false},
      // Sets, ranges and negation.
      {"[!a-c]*", "dog", true},
      {"[!a-c]*", "Cat", false},
      {"[a-c]x", "Bx", true},
      {"[a-c]x", "dx", false},
      {"[xa-c]", "x", true},
      {"[!x]", "X", false},
      {"[!x]", "", false},
      {"a-b]", "a-b]", true},
      // Bytes outside ASCII have no case and match only themselves.
      {"\xe4*", "\xe4x", true},
      {"\xe4*", "\xc4x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TMask(c.Pattern).Matches(c.Name), c.Expected) << c.Pattern << " vs " << c.Name;
}

TEST(Mask, InvalidPatternsReportTheOffendingPosition) {
  const struct {
    std::string Pattern;
    int Position;
  } cases[] = {
      {"[]abc", 2}, // empty set at the start
      {"x[!]", 4},  // only the negation
      {"[abc", 5},  // unclosed: one past the last character
      {"x[a-", 5},  // range end missing
      {"[-a]", 2},  // "-" with nothing before it
      {"a[!-b]", 4},
  };
  for (const auto& c : cases) {
    try {
      TMask mask(c.Pattern);
      ADD_FAILURE() << c.Pattern << " compiled";
    } catch (const EMaskException& e) {
      EXPECT_EQ(e.Message(), "'" + c.Pattern + "' is an invalid mask at (" + std::to_string(c.Position) + ")");
    }
  }
}

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(Mask, AtMostThirtyStarGroups) {
  // Runs of "*" (and the "?" dropped after them) count once.
  EXPECT_TRUE(TMask(Repeat("**?a", 30)).Matches(Repeat("xa", 30)));
  EXPECT_NO_THROW(TMask(Repeat("*a", 29) + "*"));
  try {
    TMask(Repeat("*a", 31));
    FAIL() << "31 groups compiled";
  } catch (const EMaskException& e) {
    EXPECT_NE(e.Message().find("at (62)"), std::string::npos) << e.Message();
  }
  // A final "*" is a group of its own.
  EXPECT_THROW(TMask(Repeat("*a", 30) + "*"), EMaskException);
}

TEST(Mask, HostilePatternFinishes) {
  // Naive backtracking tries every placement of 29 runs in 400 characters.
  const TMask mask(Repeat("*a", 29) + "*b");
  const std::string as(400, 'a');
  EXPECT_FALSE(mask.Matches(as));
  EXPECT_TRUE(mask.Matches(as + "b"));
}

// Plain backtracking over pattern tokens, for patterns without "?" after "*".
bool Backtrack(const std::vector<std::string>& tokens, size_t t, const std::string& name, size_t p) {
  if (t == tokens.size()) return p == name.size();
  const std::string& token = tokens[t];
  if (token == "*") {
    for (size_t q = p; q <= name.size(); ++q)
      if (Backtrack(tokens, t + 1, name, q)) return true;
    return false;
  }
  if (p == name.size()) return false;
  const char c = static_cast<char>(toupper(name[p]));
  bool fits = token == "?" || (token.size() == 1 && toupper(token[0]) == c);
  if (token == "[ab]") fits = c == 'A' || c == 'B';
  if (token == "[!a]") fits = c != 'A';
  return fits && Backtrack(tokens, t + 1, name, p + 1);
}

TEST(Mask, FindsWhatBacktrackingFinds) {
  std::mt19937 random(5);
  const char* pieces[] = {"a", "B", "?", "*", "[ab]", "[!a]"};
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> tokens;
    std::string pattern;
    for (int i = 0, n = static_cast<int>(random() % 7); i < n; ++i) {
      std::string piece = pieces[random() % 6];
      if (piece == "?" && !tokens.empty() && tokens.back() == "*") continue;
      tokens.push_back(piece);
      pattern += piece;
    }
    std::string name;
    for (int i = 0, n = static_cast<int>(random() % 8); i < n; ++i) name += "abAc"[random() % 4];
    EXPECT_EQ(TMask(pattern).Matches(name), Backtrack(tokens, 0, name, 0)) << pattern << " vs " << name;
  }
}

} // namespace
} // namespace tarnwall
