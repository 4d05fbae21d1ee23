// The devices the configuration window lists for speed limits, and the rules
// for the names a user adds.
//
// There is no network neighbourhood to browse here: the "scan" lists the
// drives and shares of the drive and share tables and the network file
// systems mounted on this machine (NFS, SMB/CIFS, SSHFS), plus one node per
// FTP item and per user-defined name. Every node whose text is a device name
// has a speed-limit entry; building the tree creates the missing ones.
//
// Functions over the data they are given; ReadNetworkMounts and ScanDevices
// read the tables, the Connected scope and RenameUserDefined look at folders.
// Main thread (the message boxes).
#pragma once

#include <string>
#include <vector>

#include "config/SpeedLimit.h"
#include "platform/DriveTable.h"

namespace tarnwall {

class TMirrorItemList;

// One file system of the mount table that lives on another machine.
struct TNetworkMount {
  std::string Source;     // "server:/export", "//server/share", "user@host:dir"
  std::string MountPoint; // host path
  std::string Type;       // "nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"
};

// nfs, nfs4, cifs, smb3, smbfs, sshfs and fuse.sshfs.
bool IsNetworkFileSystem(const std::string& Type);
// The network file systems of a mount table in the /proc/self/mounts form
// (source, mount point, type, options, two numbers; "\040" and the other
// octal escapes stand for blanks, tabs, newlines and backslashes). Lines that
// do not have at least three fields are skipped.
std::vector<TNetworkMount> ParseNetworkMounts(const std::string& Text);
// Those of /proc/self/mounts. Raises EGeneralError when it cannot be read.
std::vector<TNetworkMount> ReadNetworkMounts();

// The scan scope (the configuration's LastScope).
enum TScanScope { ssConnected = 0, ssGlobal = 1, ssRemembered = 2 };
// Scope itself when it is one of the three, else Global (the initial scope).
int NormalScanScope(int Scope);
// "&Connected", "&Global", "&Remembered"; the last for any other value.
std::string ScanScopeName(int Scope);
// "&Refresh " + the scope's name.
std::string RefreshCaption(int Scope);

// A name of the masks "[a-z]:\*", "\\[a-z]*\[a-z]*" or "ftp://?*".
bool IsDeviceName(const std::string& Text);

inline constexpr const char* UserDefinedGroupText = "User defined / FTP";
inline constexpr const char* NewUserDefinedText = "<New name>";

struct TDeviceNode {
  std::string Text;   // the device name for a device
  std::string Detail; // what lies behind it, for the user's eye
  std::vector<TDeviceNode> Children;
};

// What the scan found, before it becomes a tree.
struct TDeviceScan {
  platform::DriveTable Table;
  std::vector<TNetworkMount> Mounts;
};

// Reads the drive and share tables and the mount table. When one cannot be
// read, tells "Error: Network error: <cause>, Name: <table>" + two line
// breaks + "No network scan will be performed" ("Error checking network")
// and returns false with an empty scan (the tree then holds only the FTP and
// user-defined names).
bool ScanDevices(TDeviceScan& Scan);

// The tree for a scope: "Drives" (C:\, E:\ ...), "Network shares"
// (\\SERVER\SHARE\), "Mounted network file systems" (the mount point in drive
// form, e.g. C:\mnt\nas\; a mount that is the folder of a share or drive is
// told on that node instead) and "User defined / FTP" (one node per FTP
// server of the items, then one per user-defined entry). Scope Connected
// lists only tables' entries whose folder is reachable; Remembered lists the
// tables without the mounts; Global lists everything. Empty groups are left
// out, except "User defined / FTP", which is always last.
//
// Entries: every device node without one gets one (UsedDefined false); the
// entry of each FTP node is linked to (the first) item on that server.
std::vector<TDeviceNode> BuildDeviceTree(const TDeviceScan& Scan, int Scope, TSpeedLimitCollection& Limits,
                                         const TMirrorItemList& Items);

// The entry a node stands for: none for a text that is not a device name.
// A device name without an entry is a broken precondition (EAssertionFailed
// "Item appers in list but cannot be found in the SpeedLimit collection").
TSpeedLimitInfo* EntryForNode(const TSpeedLimitCollection& Limits, const std::string& Text);

// Only nodes of user-defined entries and nodes without an entry can be
// renamed (never a group).
bool CanEditNode(const TSpeedLimitCollection& Limits, const std::string& Text);

// A host path typed by the user in drive form (C:\...); anything else as it
// was typed.
std::string TypedPathToStored(const std::string& Text);

enum class TRenameResult { KeepOldText, Renamed, Removed };

// The user edited the node OldText into NewText. OtherTexts: the texts of all
// other nodes of the tree. Asks and tells through the message box:
//  - empty: "Remove information for user defined name: <old>?" Yes removes
//    the node and the user-defined entry of that name;
//  - shown by another node: "Name already in use", old text kept;
//  - not an existing folder: "Possibly invalid name" (Yes/No), No keeps the
//    old text;
//  - else the user-defined entry of the old name is renamed, or a new one is
//    made (UsedDefined set).
// A host path is taken in drive form; the text that stays is in NewText.
TRenameResult RenameUserDefined(TSpeedLimitCollection& Limits, const std::string& OldText, std::string& NewText,
                                const std::vector<std::string>& OtherTexts);

// btnClearAll: asks, then empties the collection. True when it was emptied.
bool ClearAllLimits(TSpeedLimitCollection& Limits);

} // namespace tarnwall
