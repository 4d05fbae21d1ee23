/*
 * Checks that a server-listed name names one entry, and renders names for log lines.
 */
#include "devices/remote/ListedNames.h"

#include "base/PrintableText.h"
#include "devices/DestinationDevices.h"

namespace tarnwall {

bool IsPlainListedName(const std::string& Name) {
  if (!IsActionableEntryName(Name)) return false;
  if (Name.find('/') != std::string::npos) return false;
  // A name made only of blanks and dots, such as ".. ", trims to nothing and is refused.
  const std::size_t end = Name.find_last_not_of(" .");
  if (end == std::string::npos) return false;
  for (unsigned char c : Name)
    if (c < 32 || c == 127) return false;
  return true;
}

std::string PrintableListedName(const std::string& Name) { return PrintableText(Name); }

} // namespace tarnwall
