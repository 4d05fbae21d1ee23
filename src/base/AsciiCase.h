// Case handling of 8-bit texts in which only the ASCII letters have a case:
// bytes outside 'a'..'z' / 'A'..'Z' are never changed, whatever the locale.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwall {

inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string UpperCase(std::string_view Text);
std::string LowerCase(std::string_view Text);

// Compares with ASCII letters folded to upper case, then by unsigned byte
// value; a proper prefix sorts first. Negative, zero or positive.
int CompareText(std::string_view A, std::string_view B);
inline bool SameText(std::string_view A, std::string_view B) { return A.size() == B.size() && CompareText(A, B) == 0; }

} // namespace tarnwall
