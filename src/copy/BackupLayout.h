// Where a source file lives inside a backup, and back: the one map that the
// copy runs use to lay a backup out and that restore and verify use to find
// a backed-up file's source again.
//
// Mirror backups: a source folder goes to a folder below the generation
// folder, by the item's replication mode and common prefixes (see
// TDirectCopy). ZIP backups: a source file is the member named by
// TInfoZIP::MemberName.
//
// Relative paths below a generation folder use '\'; member names use '/'.
// The inverses return an empty string for a path that no rule of the item can
// have produced (and for a member stored without its folders, whose source
// folder is lost).
#pragma once

#include <string>

namespace tarnwall {

class TMirrorItem;
class TRule;

// The folder name that stands for the drive or share of Path: "C\" for
// C:\..., "server\share\" for \\server\share\...; a root of at most one
// character is returned as it is. Raises EGeneralError "Do not know the
// format of %s" for any other root.
std::string BackupDrivePart(const std::string& Path);

// The folder below the generation folder that source folder Dir (ending in
// '\', walked under Rule) goes to, ending in '\' unless empty. Raises
// EItemException for a folder outside Rule (intelligent replication) and for
// an unknown replication mode.
std::string MirrorRelativeDirectory(const TMirrorItem& Item, const TRule& Rule, const std::string& Dir);

// The source path of Relative (a file or folder below the generation folder),
// or "" when no rule of Item holds it.
std::string MirrorSourcePath(const TMirrorItem& Item, const std::string& Relative);

// The member name of a source file.
std::string ZipMemberName(const TMirrorItem& Item, const std::string& SourcePath);

// The source path of a member ('/' separated; a folder member ends in '/'),
// or "" when the archive does not keep folders or no rule holds it.
std::string ZipSourcePath(const TMirrorItem& Item, const std::string& Member);

// Source path laid out as intelligent replication lays it out: below the
// common prefix of its drive or share, under the drive part when the item's
// rules span several. "" when Path is on no drive or share of the item.
std::string PathBelowCommonPrefix(const TMirrorItem& Item, const std::string& Path);

// The rule whose source folder holds Path (the longest such folder), or null.
const TRule* RuleHolding(const TMirrorItem& Item, const std::string& Path);

} // namespace tarnwall
