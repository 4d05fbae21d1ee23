/*
 * Builds case conversion and comparison on the inline AsciiUpper and AsciiLower; each function
 * works on a copy or a view of its input.
 */
#include "base/AsciiCase.h"

namespace tarnwall {

std::string UpperCase(std::string_view Text) {
  std::string result(Text);
  for (char& c : result) c = AsciiUpper(c);
  return result;
}

std::string LowerCase(std::string_view Text) {
  std::string result(Text);
  for (char& c : result) c = AsciiLower(c);
  return result;
}

// Example: "abc" against "ABD" gives -1 at the third byte, and "ab" against "abc" gives -1 from
// the length. A byte above 127 sorts after every ASCII letter.
int CompareText(std::string_view A, std::string_view B) {
  const size_t n = A.size() < B.size() ? A.size() : B.size();
  for (size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(AsciiUpper(A[i]));
    const auto b = static_cast<unsigned char>(AsciiUpper(B[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  if (A.size() == B.size()) return 0;
  return A.size() < B.size() ? -1 : 1;
}

} // namespace tarnwall
