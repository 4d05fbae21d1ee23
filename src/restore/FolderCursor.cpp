/*
 * Splits relative paths into names and walks a chain of open folder handles below a root,
 * reopening only the levels that differ from the previous walk. Reach keeps names_ and open_ in
 * step: both are cut to the prefix shared with the new parts, then extended one level at a time,
 * each opened from its parent. When a level fails to open, a look at the entry decides whether to
 * raise, return null, remove what is in the way, or make the folder and tell OnMade.
 */
#include "restore/FolderCursor.h"

#include "platform/HostNames.h"
#include "platform/WinError.h"

namespace tarnwall {

using namespace platform;

std::vector<std::string> SplitRelative(const std::string& Relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Separators side by side or at either end give empty spans that are skipped: "a//b/" yields "a"
  // and "b".
  while (start <= Relative.size()) {
    std::size_t end = Relative.find_first_of("/\\", start);
    if (end == std::string::npos) end = Relative.size();
    if (end > start) parts.push_back(Relative.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

TFolderCursor::TFolderCursor(std::unique_ptr<FolderHandle> Root) : root_(std::move(Root)) {}

std::string TFolderCursor::HostPath(const std::vector<std::string>& Parts) const {
  std::string path = root_->Path();
  // A separator is added only where the path does not already end in one.
  for (const std::string& p : Parts) path += (path.empty() || path.back() != '/' ? "/" : "") + CoreToHostName(p);
  return path;
}

FolderHandle* TFolderCursor::Reach(const std::vector<std::string>& Parts, bool Create) {
  std::size_t same = 0;
  while (same < names_.size() && same < Parts.size() && names_[same] == Parts[same]) ++same;
  // Keeps the levels shared with Parts. With a/b/c open and Parts a/b/d, same is 2 and only d is
  // opened.
  names_.resize(same);
  open_.resize(same);
  while (names_.size() < Parts.size()) {
    FolderHandle& parent = open_.empty() ? *root_ : *open_.back();
    const std::string& name = Parts[names_.size()];
    std::unique_ptr<FolderHandle> next;
    WinError err = parent.OpenFolder(name, next);
    if (err != ERROR_SUCCESS) {
      EntryInfo info;
      // A failed look counts as Other, so it is treated as something in the way.
      if (parent.Look(name, info) != ERROR_SUCCESS) info.Kind = EntryKind::Other;
      const std::vector<std::string> here(Parts.begin(), Parts.begin() + static_cast<long>(names_.size() + 1));
      const bool inTheWay = info.Kind != EntryKind::Missing && info.Kind != EntryKind::Folder;
      if (inTheWay && Create && ReplaceInTheWay) {
        if ((err = parent.Remove(name)) != ERROR_SUCCESS)
          throw ERestoreException("Unable to remove " + HostPath(here) + ", " + SysErrorMessage(err));
        info.Kind = EntryKind::Missing;
      } else if (info.Kind == EntryKind::Link) {
        throw ERestoreException(HostPath(here) + " is a link, not followed");
      } else if (inTheWay) {
        throw ERestoreException(HostPath(here) + " is in the way: not a folder");
      }
      if (info.Kind == EntryKind::Missing && !Create) return nullptr;
      if (info.Kind == EntryKind::Missing) {
        err = parent.MakeFolder(name, 0700);
        // Tolerates a folder that appeared between the look and the make.
        if (err == ERROR_SUCCESS || err == ERROR_ALREADY_EXISTS) err = parent.OpenFolder(name, next);
        if (err == ERROR_SUCCESS && OnMade) OnMade(here, *next);
      }
      if (err != ERROR_SUCCESS)
        throw ERestoreException("Unable to open the folder " + HostPath(here) + ", " + SysErrorMessage(err));
    }
    names_.push_back(name);
    open_.push_back(std::move(next));
  }
  // Empty Parts gives the root itself.
  return open_.empty() ? root_.get() : open_.back().get();
}

} // namespace tarnwall
