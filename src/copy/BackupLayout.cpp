/*
 * Maps source paths to their place in a backup and back again. MirrorRelativeDirectory and
 * ZipMemberName follow the item's replication mode, common prefixes and full-path setting.
 * MirrorSourcePath and ZipSourcePath build a candidate source path. For mirrors the candidate is
 * accepted only when IfLaidOutAs runs the forward map over it and gets the same relative path
 * back. RuleHolding picks the rule with the longest matching source folder, which both directions
 * rely on.
 */
#include "copy/BackupLayout.h"

#include <algorithm>

#include "base/AsciiCase.h"
#include "config/PathRoutines.h"
#include "copy/InfoZip.h"
#include "model/MirrorItem.h"

namespace tarnwall {

namespace {

bool StartsWithText(const std::string& Text, const std::string& Start) {
  return Text.size() >= Start.size() && SameText(Text.substr(0, Start.size()), Start);
}

// The group (drive or share root) whose drive part begins Relative; its root
// and the rest of Relative after the drive part.
bool SplitDrivePart(const TMirrorItem& Item, const std::string& Relative, std::string& Root, std::string& Rest) {
  // Groups are tried in order, and the first whose drive part begins Relative (compared without
  // case) wins. Example: group "C:\" has part "C\", so Relative "C\Data\x.txt" yields Root "C:\"
  // and Rest "Data\x.txt".
  const TGroupCollection& groups = Item.CommonPrefixes();
  for (int i = 0; i < groups.Count(); ++i) {
    const std::string& root = groups.Items(i)->GroupName;
    const std::string part = BackupDrivePart(root);
    if (part.empty() || !StartsWithText(Relative, part)) continue;
    Root = root;
    Rest = Relative.substr(part.size());
    return true;
  }
  return false;
}

} // namespace

std::string BackupDrivePart(const std::string& Path) {
  const std::string root = ExtractPathRoot(Path);
  // A root of zero or one character, as for a relative path, comes back unchanged.
  if (root.size() <= 1) return root;
  // For a share the two leading backslashes are dropped, so the folder name keeps the server and
  // share names.
  if (root[0] == '\\' && root[1] == '\\') return root.substr(2);
  // For a drive the colon is dropped, so "D:\" becomes "D\" and the drive letter can serve as a
  // folder name.
  if (root[1] == ':') return std::string(1, root[0]) + "\\";
  throw EGeneralError("Do not know the format of " + root);
}

std::string MirrorRelativeDirectory(const TMirrorItem& Item, const TRule& Rule, const std::string& Dir) {
  switch (Item.DirectoryReplication) {
  case tdtFull:
    return BackupDrivePart(Dir) + StripPathRoot(Dir);
  case tdtIntelligent: {
    // The folder must start with the rule's source folder; the comparison is case-sensitive.
    if (Dir.compare(0, Rule.SourceDirectory.size(), Rule.SourceDirectory) != 0)
      throw EItemException("Given source directory of rule (" + Rule.SourceDirectory + ") does not prefix match '" +
                           Dir + "'");
    std::string result;
    // With more than one common-prefix group, the drive part keeps the drives apart; with one
    // group, the layout starts right below the prefix.
    if (Item.CommonPrefixes().Count() > 1) result += BackupDrivePart(Dir);
    const std::string prefix = Item.GetPrefixForGroup(ExtractPathRoot(Dir));
    const std::string below = StripPathRoot(Dir);
    // Only what lies below the common prefix is kept. Example with one group and prefix "Data\":
    // Dir "C:\Data\Docs\" strips to "Data\Docs\" and gives "Docs\", while Dir at or above the
    // prefix gives "".
    if (below.size() > prefix.size()) result += below.substr(prefix.size());
    return result;
  }
  default:
    throw EItemException("Error calculating destination path for " + Dir + ", replication mode unknown");
  }
}

const TRule* RuleHolding(const TMirrorItem& Item, const std::string& Path) {
  const TRule* best = nullptr;
  for (int i = 0; i < Item.Rules().Count(); ++i) {
    const TRule* rule = Item.Rules().Items(i);
    const std::string& dir = rule->SourceDirectory;
    // Rules with an empty source folder never match; the prefix test is case-sensitive.
    if (dir.empty() || Path.compare(0, dir.size(), dir) != 0) continue;
    // The longest folder wins; among folders of equal length the first rule is kept.
    if (best == nullptr || dir.size() > best->SourceDirectory.size()) best = rule;
  }
  return best;
}

namespace {

// Source, when a rule of Item walks it and the forward map gives Relative
// back; "" otherwise.
std::string IfLaidOutAs(const TMirrorItem& Item, const std::string& Source, const std::string& Relative) {
  const TRule* rule = RuleHolding(Item, Source);
  if (rule == nullptr) return {};
  // A trailing backslash marks a folder; a file is checked through its folder plus its name.
  const bool folder = !Source.empty() && (Source.back() == '\\');
  const std::string dir = folder ? Source : ExtractPathPart(Source);
  // A folder shorter than the rule's source folder cannot lie below it in the forward map.
  if (dir.size() < rule->SourceDirectory.size()) return {};
  try {
    // Any error the forward map raises means the candidate is not a layout result, and "" is
    // returned.
    const std::string back = MirrorRelativeDirectory(Item, *rule, dir) + (folder ? "" : ExtractNamePart(Source));
    return back == Relative ? Source : std::string();
  } catch (const Exception&) {
    return {};
  }
}

} // namespace

std::string MirrorSourcePath(const TMirrorItem& Item, const std::string& Relative) {
  std::string root, rest;
  switch (Item.DirectoryReplication) {
  case tdtFull:
    if (!SplitDrivePart(Item, Relative, root, rest)) return {};
    break;
  case tdtIntelligent:
    if (Item.CommonPrefixes().Count() > 1) {
      if (!SplitDrivePart(Item, Relative, root, rest)) return {};
    } else if (Item.CommonPrefixes().Count() == 1) {
      // With a single group, Relative starts directly below that group's prefix and carries no
      // drive part.
      root = Item.CommonPrefixes().Items(0)->GroupName;
      rest = Relative;
    } else {
      // Without common prefixes (an item stored in the text form) the copy
      // lays folders out below their drive's root: the rules' roots tell
      // which drive.
      for (int i = 0; i < Item.Rules().Count(); ++i) {
        const std::string& dir = Item.Rules().Items(i)->SourceDirectory;
        if (dir.empty()) continue;
        // Each rule's drive root is tried in front of Relative, and the first candidate that maps
        // back to Relative is the answer.
        std::string source = IfLaidOutAs(Item, ExtractPathRoot(dir) + Relative, Relative);
        if (!source.empty()) return source;
      }
      return {};
    }
    // The prefix stripped by the forward map is put back before the root is prepended.
    rest = Item.GetPrefixForGroup(root) + rest;
    break;
  default:
    return {};
  }
  // Only what a rule walks can be in the backup: the forward map of the
  // candidate must give Relative back.
  return IfLaidOutAs(Item, root + rest, Relative);
}

std::string ZipMemberName(const TMirrorItem& Item, const std::string& SourcePath) {
  return TInfoZIP::MemberName(SourcePath, !Item.UseFullPathNames);
}

std::string ZipSourcePath(const TMirrorItem& Item, const std::string& Member) {
  // Without full path names a member keeps no folders, so its source folder cannot be found; an
  // empty member gives "" as well.
  if (!Item.UseFullPathNames || Member.empty()) return {};
  // The rule whose folder's member form begins the member (the longest).
  std::string best;
  std::size_t bestLength = 0;
  for (int i = 0; i < Item.Rules().Count(); ++i) {
    const std::string& dir = Item.Rules().Items(i)->SourceDirectory;
    if (dir.empty()) continue;
    // A rule's folder in member form, ended by '/', must begin the member.
    std::string start = TInfoZIP::MemberName(dir, false);
    if (!start.empty() && start.back() != '/') start += '/';
    // A later rule replaces the best one only when its member form is strictly longer, so among
    // equal lengths the first rule is kept.
    if (Member.compare(0, start.size(), start) != 0 || (!best.empty() && start.size() <= bestLength)) continue;
    // The rest of the member is turned back into source form by MemberPath and appended to the
    // rule's folder.
    best = dir + TInfoZIP::MemberPath(Member.substr(start.size()));
    bestLength = start.size();
  }
  return best;
}

std::string PathBelowCommonPrefix(const TMirrorItem& Item, const std::string& Path) {
  const std::string root = ExtractPathRoot(Path);
  const TGroupCollection& groups = Item.CommonPrefixes();
  for (int i = 0; i < groups.Count(); ++i) {
    // The group is found by its root, compared without case.
    if (!SameText(groups.Items(i)->GroupName, root)) continue;
    // The drive part is prepended only when the item spans several groups, as in
    // MirrorRelativeDirectory.
    std::string result = groups.Count() > 1 ? BackupDrivePart(Path) : std::string();
    const std::string prefix = groups.Items(i)->Prefix;
    const std::string below = StripPathRoot(Path);
    // A path on the group's drive but outside its common prefix gives "".
    if (below.compare(0, prefix.size(), prefix) != 0) return {};
    return result + below.substr(prefix.size());
  }
  return {};
}

} // namespace tarnwall
