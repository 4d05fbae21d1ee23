/*
 * Escapes control bytes as hex so that a name stays on one printed line.
 */
#include "base/PrintableText.h"

namespace tarnwall {

std::string PrintableText(std::string_view Text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size());
  for (const char ch : Text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) {
      out += "\\x";
      out += digits[c >> 4];
      // High nibble then low nibble: tab (9) gives \x09 and DEL (127) gives \x7F.
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

} // namespace tarnwall
