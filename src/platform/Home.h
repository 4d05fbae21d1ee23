// The program's folder: TARNWALL_HOME, or ~/.local/share/tarnwall.
// It holds the emulated registry, the drive and share tables, the log file and
// the settings backup file. Created on the first use of each home (a home
// folder removed while the program runs is not made again).
#pragma once

#include <string>

namespace tarnwall::platform {

// The host path of the program's folder, without a trailing '/'.
std::string TarnwallHome();

} // namespace tarnwall::platform
