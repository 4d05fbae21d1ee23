// The drive and share tables: how Windows-form paths map to host paths.
//
// The core works with Windows paths (C:\Data\, \\server\share\dir\). The drive
// table maps drive letters to host folders, each with a drive type and a
// volume label; the share table maps \\server\share to host folders. Both live
// in one text file, TarnwallHome()/drives.conf:
//
//   # comment lines and blank lines are ignored
//   drive <letter>: <type> <host folder> [<label>]
//   share \\<server>\<share> <host folder>
//
//   type: fixed | removable | remote | cdrom
//   Fields are separated by blanks or tabs; a field with blanks is written in
//   double quotes ("" inside quotes stands for one quote).
//
// Example:
//   drive C: fixed /
//   drive E: removable /media/usb BACKUP1
//   share \\nas\backup /srv/backup
//
// Without the file (or without a C: line) C: is the host root "/", fixed, with
// no label, so every absolute host path is reachable as C:\...
//
// Case: drive letters, server and share names are matched without regard to
// case; the rest of a path is passed to the host with its case as given
// (Linux names are case-sensitive, so C:\Data and C:\data are different folders).
//
// Thread-safety: CurrentDriveTable() and the mapping functions may be called
// from any thread; the table is reloaded when the file is replaced or its
// size, modification or change time changes (see DriveTablePin for a thread
// that maps many paths in one operation). A bad line raises EPlatformError naming the file and the line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/WinError.h"

namespace tarnwall::platform {

// GetDriveType results.
enum : std::uint32_t {
  DRIVE_UNKNOWN = 0,
  DRIVE_NO_ROOT_DIR = 1,
  DRIVE_REMOVABLE = 2,
  DRIVE_FIXED = 3,
  DRIVE_REMOTE = 4,
  DRIVE_CDROM = 5,
};

struct DriveEntry {
  char Letter = 'C';                // upper case
  std::uint32_t Type = DRIVE_FIXED; // one of DRIVE_FIXED, _REMOVABLE, _REMOTE, _CDROM
  std::string HostRoot = "/";       // absolute, no trailing '/' except for "/" itself
  std::string Label;                // used when the medium carries no label file
};

struct ShareEntry {
  std::string Server; // as written in the table
  std::string Share;
  std::string HostRoot;
};

class DriveTable {
public:
  std::vector<DriveEntry> Drives; // C: is always present
  std::vector<ShareEntry> Shares;

  // The table with only C: = "/".
  static DriveTable Default();
  // Parses the file's text; FileName names the file in error messages.
  static DriveTable Parse(const std::string& Text, const std::string& FileName);

  const DriveEntry* FindDrive(char Letter) const;
  const ShareEntry* FindShare(const std::string& Server, const std::string& Share) const;
  // True when some share of Server is in the table.
  bool KnowsServer(const std::string& Server) const;
};

// Host path of the table file.
std::string DriveTableFile();
// The table from DriveTableFile() (the default table when the file is
// missing). Raises EPlatformError for a bad line.
std::shared_ptr<const DriveTable> CurrentDriveTable();

// Holds the drive table for the calling thread while it lives: each
// CurrentDriveTable() (and so every path mapping) on that thread returns the
// table that was current when the outermost pin was made, without looking at
// the file again. An operation that maps many paths (copying one file) takes
// one: it sees one table throughout and looks at the file once. Pins nest;
// other threads are not affected. A table that cannot be read is not pinned
// (each mapping then fails as it would without a pin). Not movable; destroy
// on the thread that made it.
class DriveTablePin {
public:
  DriveTablePin();
  ~DriveTablePin();
  DriveTablePin(const DriveTablePin&) = delete;
  DriveTablePin& operator=(const DriveTablePin&) = delete;

private:
  std::shared_ptr<const DriveTable> previous_;
};

// A Windows path resolved against the table.
struct ResolvedPath {
  enum Kind { Drive, Share, Host, Relative } Where = Relative;
  std::string HostPath;    // the host path; a trailing separator is kept as '/'
  std::string HostRoot;    // the host folder of the drive or share ("" for Host/Relative)
  std::string WindowsRoot; // "E:\" or "\\server\share\"; "" for Host/Relative
  DriveEntry DriveInfo;    // valid for Drive
};

// Maps a Windows path to the host.
//   X:\a\b, X:a         -> the drive's host folder + /a/b
//   \\server\share\a    -> the share's host folder + /a
//   \a\b                -> on drive C:
//   /a/b                -> a host path, taken as given
//   a\b                 -> relative to the current folder, separators made '/'
// "." components are dropped and ".." never climbs above the root of the
// drive or share. '/' and '\' both separate. Each name is given to the host in
// its own form (CoreToHostName, platform/HostNames.h). A drive letter not in the table
// raises EPlatformError (ERROR_INVALID_DRIVE), an unknown share
// EPlatformError (ERROR_BAD_NET_NAME), a malformed UNC path
// EPlatformError (ERROR_INVALID_NAME); each message names the path.
ResolvedPath ResolvePath(const std::string& WindowsPath, const DriveTable& Table);
// True when Path starts with a drive: an ASCII letter and ':'. Only there
// does a ':' mean a drive; anywhere else it is a character of a name, as it
// may be on the host ("a:b.txt").
bool StartsWithDrive(const std::string& Path);
ResolvedPath ResolvePath(const std::string& WindowsPath);
std::string ToHostPath(const std::string& WindowsPath);

// Maps a host path to drive form through the longest matching drive root
// (C: last): /media/usb/x with E: = /media/usb gives E:\x. Only '/' separates
// a host path; each name comes in the core's form (HostToCoreName), so a '\'
// of a host name is no separator. A relative path is taken from the current folder. A path under no drive raises
// EPlatformError (ERROR_PATH_NOT_FOUND) naming the path. A trailing '/' becomes '\'.
std::string ToWindowsPath(const std::string& HostPath, const DriveTable& Table);
std::string ToWindowsPath(const std::string& HostPath);
// The same through the drive and the share tables together: a folder below a
// share's host folder becomes \\server\share\..., as does one below a drive
// root when the share's folder is deeper (C: is the last resort, as above).
// A path under no drive or share raises EPlatformError (ERROR_PATH_NOT_FOUND)
// naming the path and the table file.
std::string ToSystemPath(const std::string& HostPath, const DriveTable& Table);
std::string ToSystemPath(const std::string& HostPath);

// True when the medium of a removable or cd-rom drive is present: its host
// folder exists and is either a mount point or not empty (an empty folder
// that is not a mount point is an empty drive bay). Other drives: the
// folder exists.
bool MediumPresent(const DriveEntry& Drive);

// The volume label of a drive: the first line of ".tarnwall-label" at the
// root of the medium when there is one, else the table's label.
std::string VolumeLabelOf(const DriveEntry& Drive);

// Name of the label file at the root of a medium.
inline constexpr const char* LabelFileName = ".tarnwall-label";

} // namespace tarnwall::platform
