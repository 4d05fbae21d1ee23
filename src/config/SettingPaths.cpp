/*
 * Turns stored setting paths into host paths. Home-relative and program-relative forms are
 * resolved first, and every result then goes through the drive table's mapping.
 */
#include "config/SettingPaths.h"

#include <algorithm>
#include <cstdlib>

#include "platform/DriveTable.h"
#include "platform/Home.h"

namespace tarnwall {

namespace {

bool IsSeparator(char C) { return C == '/' || C == '\\'; }

} // namespace

std::string HostPathOfSetting(const std::string& Stored) {
  if (Stored.empty()) return Stored;
  if (Stored == "~" || (Stored[0] == '~' && IsSeparator(Stored[1]))) {
    const char* home = std::getenv("HOME");
    // For "~" alone the rest is empty. A missing HOME leaves a path built from "/" plus the rest.
    const std::string rest = Stored.substr(std::min<std::size_t>(2, Stored.size()));
    return platform::ToHostPath(std::string(home != nullptr ? home : "") + "/" + rest);
  }
  if (!IsSeparator(Stored[0]) && !platform::StartsWithDrive(Stored))
    return platform::ToHostPath(platform::TarnwallHome() + "/" + Stored);
  return platform::ToHostPath(Stored);
}

bool IsBareProgramName(const std::string& Stored) {
  return !Stored.empty() && Stored.find_first_of("/\\") == std::string::npos && !platform::StartsWithDrive(Stored) &&
         Stored[0] != '~';
}

} // namespace tarnwall
