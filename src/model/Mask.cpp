#include "model/Mask.h"

#include "base/AsciiCase.h"

namespace tarnwall {

namespace {

unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

} // namespace

TMask::TMask(std::string_view Pattern) {
  // Positions are 0-based indexes here and reported 1-based; the end of the
  // pattern is reported as one past its last character.
  auto invalid = [&](size_t index) {
    throw EMaskException("'" + std::string(Pattern) + "' is an invalid mask at (" + std::to_string(index + 1) + ")");
  };
  bool skipTo = false;
  int cards = 0;
  auto write = [&](TStep step, size_t index) {
    if (skipTo && ++cards > MaxCards) invalid(index);
    step.SkipTo = skipTo;
    steps_.push_back(step);
    skipTo = false;
  };

  const size_t len = Pattern.size();
  for (size_t p = 0; p < len; ++p) {
    const char c = Pattern[p];
    if (c == '*') {
      skipTo = true;
    } else if (c == '?') {
      if (!skipTo) write(TStep{TStepKind::Any}, p);
    } else if (c == '[') {
      TStep step{TStepKind::Set};
      ++p;
      if (p < len && Pattern[p] == '!') {
        step.Negate = true;
        ++p;
      }
      bool haveLast = false;
      unsigned char last = 0;
      while (p < len && Pattern[p] != ']') {
        if (Pattern[p] == '-') {
          if (!haveLast) invalid(p);
          if (++p >= len) break;
          const unsigned char high = Byte(AsciiUpper(Pattern[p]));
          for (unsigned v = last; v <= high; ++v) step.Members.set(v);
          last = high;
        } else {
          last = Byte(AsciiUpper(Pattern[p]));
          haveLast = true;
          step.Members.set(last);
        }
        ++p;
      }
      if (p >= len || step.Members.none()) invalid(p);
      write(step, p);
    } else {
      TStep step{TStepKind::Literal};
      step.Literal = AsciiUpper(c);
      write(step, p);
    }
  }
  write(TStep{TStepKind::End}, len);
}

bool TMask::StepMatches(const TStep& Step, char C) {
  switch (Step.Kind) {
  case TStepKind::Literal:
    return AsciiUpper(C) == Step.Literal;
  case TStepKind::Any:
    return true;
  case TStepKind::Set:
    return Step.Negate != Step.Members.test(Byte(AsciiUpper(C)));
  case TStepKind::End:
    break;
  }
  return false;
}

bool TMask::Matches(std::string_view Name) const {
  // reach[p]: the steps so far can consume exactly the first p characters.
  // Tracking every position at once finds whatever backtracking would find.
  const size_t n = Name.size();
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (const TStep& step : steps_) {
    if (step.SkipTo)
      for (size_t p = 1; p <= n; ++p) reach[p] = static_cast<char>(reach[p] | reach[p - 1]);
    if (step.Kind == TStepKind::End) return reach[n] != 0;
    bool any = false;
    next.assign(n + 1, 0);
    for (size_t p = 0; p < n; ++p) {
      if (reach[p] && StepMatches(step, Name[p])) {
        next[p + 1] = 1;
        any = true;
      }
    }
    if (!any) return false;
    reach.swap(next);
  }
  return false; // not reached: the last step is always End
}

} // namespace tarnwall
