// Which side of a remote device's copy a path names. A remote device's
// CopyFile has one local and one remote side: a path with a drive or share
// root whose folder exists on this machine is local, every other path is on
// the server.
#pragma once

#include <string>

namespace tarnwall {

// True (Path given '\' separators) for a local path; false (Path left as
// it is) for a server path.
bool IsLocalSidePath(std::string& Path);

} // namespace tarnwall
