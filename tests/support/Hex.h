// Byte buffers as lower-case hex text, for readable comparisons in tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwall::test {

inline std::string Hex(const std::vector<uint8_t>& Bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : Bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Pairs of hex digits; anything else is a test's own mistake.
inline std::vector<uint8_t> FromHex(std::string_view Text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < Text.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(Text.substr(i, 2)), nullptr, 16)));
  return bytes;
}

} // namespace tarnwall::test
