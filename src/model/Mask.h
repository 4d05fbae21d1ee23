// TMask: a compiled wildcard pattern ("*", "?", sets "[a-c]" and "[!x]",
// literal characters), matched against whole names with the case of ASCII
// letters ignored.
//
// Compiling validates the pattern and raises EMaskException with
// "'<pattern>' is an invalid mask at (<1-based position>)" for an empty set,
// an unclosed set, a "-" with nothing before it in a set, or more than 30 "*"
// groups. A "?" directly after "*" (before any other step) is dropped, so
// "*?" behaves as "*".
//
// Matches gives the result of full backtracking over the "*" positions but
// runs in O(steps * name length) time, so no pattern or name can make it
// blow up. Matches is const and keeps no state: one mask may be queried from
// several threads at once.
#pragma once

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exceptions.h"

namespace tarnwall {

TARNWALL_DECLARE_EXCEPTION(EMaskException, Exception);

class TMask {
public:
  // Raises EMaskException when Pattern is invalid.
  explicit TMask(std::string_view Pattern);

  bool Matches(std::string_view Name) const;

  // The most "*" groups a pattern may hold.
  static constexpr int MaxCards = 30;

private:
  enum class TStepKind { Literal, Any, Set, End };
  struct TStep {
    TStepKind Kind = TStepKind::End;
    bool SkipTo = false; // any run of characters may come before this step
    char Literal = 0;    // upper case
    bool Negate = false;
    std::bitset<256> Members; // upper case
  };

  static bool StepMatches(const TStep& Step, char C);

  std::vector<TStep> steps_;
};

} // namespace tarnwall
