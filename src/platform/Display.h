// Whether an X display answers, before a window library is asked to open it
// (which ends the process when none does): a program started with a stale
// DISPLAY, from a service or a terminal whose desktop has gone, runs without
// windows instead.
#pragma once

#include <string>

namespace tarnwall::platform {

// Display is an X display name ("[host]:number[.screen]", "unix:number",
// "/path/to/socket:number"). True when a connection to its server can be
// opened: the socket SocketDir/X<number> for a local display (no host,
// "unix", or a path), TCP port 6000 + number on the host otherwise. False for
// a name that is not a display name. Takes at most about a second.
bool XDisplayAnswers(const std::string& Display, const std::string& SocketDir = "/tmp/.X11-unix");

} // namespace tarnwall::platform
