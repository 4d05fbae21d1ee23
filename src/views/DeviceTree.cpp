/*
 * Builds the speed-limit device tree from what a scan read. ScanDevices fills a TDeviceScan from
 * the drive table and the network entries of the mount table. BuildDeviceTree turns that scan,
 * together with the FTP items, into grouped nodes and adds speed-limit entries for device names
 * that lack one. The remaining functions serve editing: EntryForNode and CanEditNode look nodes up
 * in the collection, RenameUserDefined checks a user's edit through message boxes before changing
 * the collection, and ClearAllLimits empties it after asking.
 */
#include "views/DeviceTree.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/Exceptions.h"
#include "manager/SpeedCheck.h"
#include "model/Mask.h"
#include "model/MirrorItemList.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"

namespace tarnwall {

using namespace platform;

namespace {

constexpr const char* Module = "DeviceTree";

// Only ASCII a-z are raised and other bytes pass unchanged, so server and share names appear as,
// for example, \\NAS\DATA\.
std::string Upper(std::string Text) {
  for (char& c : Text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return Text;
}

// Undoes the octal escapes of the mount table ("\040" for a blank).
std::string Unescape(const std::string& Field) {
  std::string out;
  for (std::size_t i = 0; i < Field.size(); ++i) {
    // A backslash followed by three octal digits becomes the single byte they give: "\040" is 32,
    // a blank, so "/mnt/my\040nas" reads "/mnt/my nas", and i then skips the digits. A backslash
    // not followed by octal digits is copied as it is.
    if (Field[i] == '\\' && i + 3 < Field.size()) {
      const std::string digits = Field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += Field[i];
  }
  return out;
}

std::string DriveTypeName(std::uint32_t Type) {
  switch (Type) {
  case DRIVE_REMOVABLE:
    return "removable";
  case DRIVE_REMOTE:
    return "remote";
  case DRIVE_CDROM:
    return "cd-rom";
  default:
    return "fixed";
  }
}

std::string MountDetail(const TNetworkMount& Mount) { return Mount.Type + " " + Mount.Source; }

// Walks the whole tree, groups included; only texts that pass IsDeviceName get an entry, which has
// its Name set and is otherwise as Add leaves it.
void EnsureEntries(const std::vector<TDeviceNode>& Nodes, TSpeedLimitCollection& Limits) {
  for (const TDeviceNode& node : Nodes) {
    if (IsDeviceName(node.Text) && Limits.IndexOfName(node.Text) < 0) Limits.Add()->Name = node.Text;
    EnsureEntries(node.Children, Limits);
  }
}

bool HasChild(const TDeviceNode& Node, const std::string& Text) {
  return std::any_of(Node.Children.begin(), Node.Children.end(), [&](const TDeviceNode& n) { return n.Text == Text; });
}

} // namespace

bool IsNetworkFileSystem(const std::string& Type) {
  static const char* const types[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "sshfs", "fuse.sshfs"};
  return std::any_of(std::begin(types), std::end(types), [&](const char* t) { return Type == t; });
}

std::vector<TNetworkMount> ParseNetworkMounts(const std::string& Text) {
  std::vector<TNetworkMount> mounts;
  std::istringstream lines(Text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string source, point, type;
    // Only the first three blank-separated fields are used; source and mount point are unescaped,
    // while the type is compared as written.
    if (!(fields >> source >> point >> type)) continue;
    if (!IsNetworkFileSystem(type)) continue;
    mounts.push_back({Unescape(source), Unescape(point), type});
  }
  return mounts;
}

std::vector<TNetworkMount> ReadNetworkMounts() {
  std::ifstream in("/proc/self/mounts");
  if (!in) throw EGeneralError("Unable to read the mount table /proc/self/mounts");
  std::ostringstream text;
  text << in.rdbuf();
  return ParseNetworkMounts(text.str());
}

bool ScanDevices(TDeviceScan& Scan) {
  // name tracks the table being read, so the message names the one that failed. The scan is reset
  // so that a drive table read before a failing mount table is not used either.
  std::string name = "the drive table " + DriveTableFile();
  try {
    Scan.Table = *CurrentDriveTable();
    name = "the mount table";
    Scan.Mounts = ReadNetworkMounts();
    return true;
  } catch (const std::exception& e) {
    Scan = TDeviceScan{};
    ShowMessageBox("Error: Network error: " + std::string(e.what()) + ", Name: " + name + "\r\r" +
                       "No network scan will be performed",
                   "Error checking network", mbOK, miExclamation);
    return false;
  }
}

// Example: 2 stays Remembered, while 5 or -1 become Global.
int NormalScanScope(int Scope) { return Scope >= ssConnected && Scope <= ssRemembered ? Scope : ssGlobal; }

std::string ScanScopeName(int Scope) {
  switch (Scope) {
  case ssConnected:
    return "&Connected";
  case ssGlobal:
    return "&Global";
  default:
    return "&Remembered";
  }
}

std::string RefreshCaption(int Scope) { return "&Refresh " + ScanScopeName(Scope); }

bool IsDeviceName(const std::string& Text) {
  static const TMask drive("[a-z]:\\*");
  static const TMask unc("\\\\[a-z]*\\[a-z]*");
  static const TMask ftp("ftp://?*");
  return drive.Matches(Text) || unc.Matches(Text) || ftp.Matches(Text);
}

std::vector<TDeviceNode> BuildDeviceTree(const TDeviceScan& Scan, int Scope, TSpeedLimitCollection& Limits,
                                         const TMirrorItemList& Items) {
  const bool connectedOnly = Scope == ssConnected;
  const bool withMounts = Scope != ssRemembered;

  TDeviceNode drives{"Drives", "", {}};
  for (const DriveEntry& drive : Scan.Table.Drives) {
    if (connectedOnly && !MediumPresent(drive)) continue;
    std::string detail = DriveTypeName(drive.Type) + ", " + drive.HostRoot;
    if (!drive.Label.empty()) detail += " (" + drive.Label + ")";
    drives.Children.push_back({std::string(1, drive.Letter) + ":\\", detail, {}});
  }
  TDeviceNode shares{"Network shares", "", {}};
  for (const ShareEntry& share : Scan.Table.Shares) {
    if (connectedOnly && !Fs().DirectoryExists(share.HostRoot)) continue;
    shares.Children.push_back({"\\\\" + Upper(share.Server) + "\\" + Upper(share.Share) + "\\", share.HostRoot, {}});
  }
  TDeviceNode mounts{"Mounted network file systems", "", {}};
  if (withMounts) {
    for (const TNetworkMount& mount : Scan.Mounts) {
      // A mount that is the folder of a drive or share is told on that node.
      TDeviceNode* owner = nullptr;
      // A drive node's Detail holds its type and label, so its root is looked up in the table by
      // its letter; a share node's Detail is still just its host root, so it is compared directly.
      // Drives are tried before shares, and the first match wins.
      for (TDeviceNode& node : drives.Children)
        if (owner == nullptr && Scan.Table.FindDrive(node.Text[0])->HostRoot == mount.MountPoint) owner = &node;
      for (std::size_t i = 0; i < shares.Children.size(); ++i)
        if (owner == nullptr && shares.Children[i].Detail == mount.MountPoint) owner = &shares.Children[i];
      if (owner != nullptr) {
        owner->Detail += ", " + MountDetail(mount);
        continue;
      }
      try {
        // ToWindowsPath throws when no drive reaches the mount point, and the catch below drops
        // that mount. A trailing backslash is added so the text matches the drive form of the
        // other nodes, and a second mount on the same point adds no node.
        std::string name = ToWindowsPath(mount.MountPoint, Scan.Table);
        if (name.empty() || name.back() != '\\') name += '\\';
        if (!HasChild(mounts, name)) mounts.Children.push_back({name, MountDetail(mount), {}});
      } catch (const std::exception&) {
        // A mount that no drive reaches cannot be a destination.
      }
    }
  }

  TDeviceNode user{UserDefinedGroupText, "", {}};
  for (int i = 0; i < Items.Count(); ++i) {
    TMirrorItem* item = Items.GetCollectionItem(i);
    if (!item->IsFTPItem || item->FTPOptions().ServerAddr.empty()) continue;
    const std::string name = DeviceNameFor(*item);
    // Only the first item of each device name gets past this check, since later ones find the node
    // already there, so the entry is linked to that first item.
    if (HasChild(user, name)) continue;
    TSpeedLimitInfo* entry = Limits.FindByName(name);
    if (entry == nullptr) {
      entry = Limits.Add();
      entry->Name = name;
    }
    entry->Item = item;
    user.Children.push_back({name, "FTP item \"" + item->Name + "\"", {}});
  }
  // User-defined entries come after the FTP nodes, and a name an FTP node already shows is
  // skipped.
  for (int i = 0; i < Limits.Count(); ++i) {
    const TSpeedLimitInfo* entry = Limits.Items(i);
    if (entry->UsedDefined && !HasChild(user, entry->Name)) user.Children.push_back({entry->Name, "User defined", {}});
  }

  std::vector<TDeviceNode> tree;
  // The groups are moved out of, so drives, shares and mounts are not read afterwards; the user
  // group is added even when it is empty.
  for (TDeviceNode* group : {&drives, &shares, &mounts})
    if (!group->Children.empty()) tree.push_back(std::move(*group));
  tree.push_back(std::move(user));
  // This runs last so that the drive, share and mount nodes built above also get entries.
  EnsureEntries(tree, Limits);
  return tree;
}

TSpeedLimitInfo* EntryForNode(const TSpeedLimitCollection& Limits, const std::string& Text) {
  // Group headings and texts such as "<New name>" are not device names and give null without the
  // lookup.
  if (!IsDeviceName(Text)) return nullptr;
  TSpeedLimitInfo* entry = Limits.FindByName(Text);
  Assert(entry != nullptr, "Item appers in list but cannot be found in the SpeedLimit collection", Module);
  return entry;
}

bool CanEditNode(const TSpeedLimitCollection& Limits, const std::string& Text) {
  if (Text == UserDefinedGroupText) return false;
  return Limits.FindUserDefined(Text) != nullptr || Limits.FindByName(Text) == nullptr;
}

std::string TypedPathToStored(const std::string& Text) {
  // Only texts starting with '/' count as host paths; one the drive table cannot map is kept as
  // typed.
  if (Text.empty() || Text[0] != '/') return Text;
  try {
    return ToWindowsPath(Text);
  } catch (const std::exception&) {
    return Text;
  }
}

TRenameResult RenameUserDefined(TSpeedLimitCollection& Limits, const std::string& OldText, std::string& NewText,
                                const std::vector<std::string>& OtherTexts) {
  const std::string name = TypedPathToStored(NewText);
  // The checks run in this order: unchanged, empty, taken by another node, not an existing folder.
  // Because the stored form is compared, typing a host path whose drive form equals the old text
  // counts as unchanged, and the converted name is what is checked against OtherTexts.
  if (name == OldText) {
    NewText = OldText;
    return TRenameResult::KeepOldText;
  }
  if (name.empty()) {
    if (ShowMessageBox("Remove information for user defined name: " + OldText + "?", "Confirm removal", mbYesNo,
                       miQuestion) == mrYes) {
      if (TSpeedLimitInfo* entry = Limits.FindUserDefined(OldText)) Limits.Remove(entry);
      return TRenameResult::Removed;
    }
    NewText = OldText;
    return TRenameResult::KeepOldText;
  }
  if (std::find(OtherTexts.begin(), OtherTexts.end(), name) != OtherTexts.end()) {
    ShowMessageBox("The name '" + name + "' already exists in the tree " + "view as either a local or network name",
                   "Name already in use", mbOK, miExclamation);
    NewText = OldText;
    return TRenameResult::KeepOldText;
  }
  if (!Fs().DirectoryExists(name) && ShowMessageBox("'" + name + "' does not appear to be a valid local " +
                                                        "destination, are you sure you want to use this name?",
                                                    "Possibly invalid name", mbYesNo, miQuestion) != mrYes) {
    NewText = OldText;
    return TRenameResult::KeepOldText;
  }
  // Reuses, in order, the user-defined entry of the old name, an entry already named like the new
  // text, or a fresh one; whichever is used ends with the new name and UsedDefined set.
  TSpeedLimitInfo* entry = Limits.FindUserDefined(OldText);
  if (entry == nullptr) entry = Limits.FindByName(name); // an entry of a device not listed now
  if (entry == nullptr) entry = Limits.Add();
  entry->Name = name;
  entry->UsedDefined = true;
  NewText = name;
  return TRenameResult::Renamed;
}

bool ClearAllLimits(TSpeedLimitCollection& Limits) {
  if (ShowMessageBox("This will clear all existing speed limit information, are you sure you want to do this ?",
                     "Confirm", mbYesNo, miQuestion) != mrYes)
    return false;
  Limits.Clear();
  return true;
}

} // namespace tarnwall
