// The paths the configuration and the items hold (log file, ZIP viewer,
// settings backup file, temporary folders, source and destination folders)
// are stored in drive or share form (C:\home\ann\x, \\nas\backup\). They
// become host paths only where the host is touched, through HostPathOfSetting.
//
// Values stored before that rule, or written by hand, still resolve: a host
// path is taken as given, "~" and "~/..." are the user's home, and a relative
// path is below the program's folder (never the current folder, which is
// wherever the program was started).
//
// Thread-safety: as the drive table's mapping functions (any thread).
#pragma once

#include <string>

namespace tarnwall {

// "" for "". A drive or share the table does not know raises the drive
// table's EPlatformError naming the path.
std::string HostPathOfSetting(const std::string& Stored);

// A ZIP viewer stored as a bare name ("file-roller") is a program looked up
// on PATH when it is started; anything else is a path.
bool IsBareProgramName(const std::string& Stored);

} // namespace tarnwall
