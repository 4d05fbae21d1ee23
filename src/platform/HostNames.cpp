#include "platform/HostNames.h"

namespace tarnwall::platform {

namespace {

// U+F000 + C for C below 0x80 is EF, 80 + (C >> 6), 80 + (C & 3F).
constexpr unsigned char Lead = 0xEF;

bool Mapped(char C) { return C == '\\' || C == '*' || C == '?'; }

void PutPrivate(std::string& Out, unsigned char C) {
  Out += static_cast<char>(Lead);
  Out += static_cast<char>(0x80 | (C >> 6));
  Out += static_cast<char>(0x80 | (C & 0x3F));
}

// The ASCII character C when Text[At] starts the code point U+F000 + C
// (C == 0 for U+F000 itself); -1 for anything else.
int PrivateAt(std::string_view Text, std::size_t At) {
  if (At + 3 > Text.size() || static_cast<unsigned char>(Text[At]) != Lead) return -1;
  const auto second = static_cast<unsigned char>(Text[At + 1]);
  const auto third = static_cast<unsigned char>(Text[At + 2]);
  if ((second != 0x80 && second != 0x81) || (third & 0xC0) != 0x80) return -1;
  return ((second & 0x01) << 6) | (third & 0x3F);
}

// The code points that need U+F000 before them in the core: U+F000 and the
// forms of the mapped characters.
bool Escaped(int C) { return C == 0 || (C > 0 && Mapped(static_cast<char>(C))); }

// The bytes a host name must hold for HostToCoreName to change it.
constexpr std::string_view Special = "\\*?\xEF";

} // namespace

std::string HostToCoreName(std::string_view Host) {
  if (Host.find_first_of(Special) == std::string_view::npos) return std::string(Host);
  std::string out;
  out.reserve(Host.size());
  for (std::size_t i = 0; i < Host.size(); ++i) {
    const char c = Host[i];
    if (Mapped(c)) {
      PutPrivate(out, static_cast<unsigned char>(c));
      continue;
    }
    const int code = PrivateAt(Host, i);
    if (Escaped(code)) {
      PutPrivate(out, 0);
      out.append(Host.substr(i, 3));
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::string CoreToHostName(std::string_view Core) {
  if (Core.find(static_cast<char>(Lead)) == std::string_view::npos) return std::string(Core);
  std::string out;
  out.reserve(Core.size());
  for (std::size_t i = 0; i < Core.size(); ++i) {
    const int code = PrivateAt(Core, i);
    if (code == 0 && Escaped(PrivateAt(Core, i + 3))) {
      out.append(Core.substr(i + 3, 3));
      i += 5;
    } else if (code > 0 && Mapped(static_cast<char>(code))) {
      out += static_cast<char>(code);
      i += 2;
    } else {
      out += Core[i];
    }
  }
  return out;
}

} // namespace tarnwall::platform
