#include "devices/remote/ListedNames.h"

#include <cstdio>

#include "devices/DestinationDevices.h"

namespace tarnwall {

bool IsPlainListedName(const std::string& Name) {
  if (!IsActionableEntryName(Name)) return false;
  if (Name.find('/') != std::string::npos) return false;
  const std::size_t end = Name.find_last_not_of(" .");
  if (end == std::string::npos) return false;
  for (unsigned char c : Name)
    if (c < 32 || c == 127) return false;
  return true;
}

std::string PrintableListedName(const std::string& Name) {
  std::string out;
  for (unsigned char c : Name) {
    if (c < 32 || c == 127) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

} // namespace tarnwall
