// Which mounted file system a host path lies on, from /proc/self/mountinfo.
//
// A destination on removable media or a network mount must be written only
// while that medium is mounted: once it is gone, its mount folder is empty
// (or removed) and lies on the file system above it, where a backup would
// fill the system disk. The copy remembers the mount of a destination at its
// last good run and compares it with the mount its nearest existing folder
// lies on now.
//
// Thread-safe: every call reads the table afresh. Paths are absolute host
// paths.
#pragma once

#include <optional>
#include <string>

namespace tarnwall::platform {

struct MountEntry {
  std::string MountPoint; // absolute, no trailing '/' except for "/" itself
  std::string FsType;     // "ext4", "vfat", "nfs4", ...
  std::string Source;     // "/dev/sdb1", "server:/export", ...
};

// The mount holding Path: the entry of /proc/self/mountinfo whose mount point
// is the longest prefix of Path's resolved form (the last one listed where
// several mounts share a point, as the last one hides the others). Paths are
// as this process sees them: a path no listed mount covers lies on the file
// system of the process's root ("/", type and source unknown), as in a chroot
// whose root is not a mount point. Nothing when the table cannot be read or
// Path does not exist.
std::optional<MountEntry> MountOf(const std::string& Path);

// Path itself when it exists as a folder, else its nearest folder above that
// exists ("/" at worst). Path's trailing '/' is ignored.
std::string NearestExistingFolder(const std::string& Path);

// The folder desktops and users mount removable media and network shares in
// (/media, /run/media, /mnt) that Path lies below; "" for none.
std::string MediaMountFolder(const std::string& Path);

} // namespace tarnwall::platform
