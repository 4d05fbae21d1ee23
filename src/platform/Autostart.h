// Start with the session: the settings' Run value mirrored as an XDG
// autostart entry ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart).
//
// Each program folder has its own entry (the default folder's is
// "tarnwall.desktop", any other "tarnwall-<hash>.desktop"), which starts the
// program on that folder. An entry is only ever removed when it names the
// same folder, so a test or a second setup never removes the user's own.
// Main thread; failures raise EPlatformError naming the file.
#pragma once

#include <optional>
#include <string>

namespace tarnwall::platform {

// The entry's path for the program folder Home.
std::string AutostartFile(const std::string& Home);

// Writes the entry starting Program on Home, or (Program empty) removes the
// entry of Home if there is one.
void SyncAutostartEntry(const std::optional<std::string>& Program, const std::string& Home);

// The program the desktop opens files of MimeType with: the first
// "[Default Applications]" (or "[Added Associations]") entry of the
// mimeapps.list / defaults.list files in the XDG order, its desktop file's
// Exec program found on PATH. "" when none is set or the program is missing.
std::string DesktopDefaultApplication(const std::string& MimeType);

} // namespace tarnwall::platform
