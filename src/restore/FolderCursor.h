// A walk below one open folder by names, never through a link: the chain of
// folders open from the root to the folder last reached, so that reaching
// the next file's folder opens only the levels that differ (one open per
// folder for a tree taken in order). Used on both sides of a restore: the
// backup read and the target written.
//
// Failures raise ERestoreException naming the folder. Belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "restore/BackupStore.h"

namespace tarnwall {

// The parts of Relative ('/' or '\\' between them; empty parts ignored).
std::vector<std::string> SplitRelative(const std::string& Relative);

class TFolderCursor {
public:
  explicit TFolderCursor(std::unique_ptr<platform::FolderHandle> Root);

  // The folder Parts below the root, or null when a part is missing and
  // Create is false. With Create, missing parts are made with mode 0700
  // (OnMade is told each one made, by its parts). A part that is a link or
  // anything but a folder raises ("... is a link, not followed"), unless
  // ReplaceInTheWay.
  platform::FolderHandle* Reach(const std::vector<std::string>& Parts, bool Create);
  platform::FolderHandle& Root() { return *root_; }
  // The root's host path joined with Parts, for messages.
  std::string HostPath(const std::vector<std::string>& Parts) const;

  std::function<void(const std::vector<std::string>& Parts, platform::FolderHandle& Made)> OnMade;
  // A link or file where Reach with Create wants a folder is removed and
  // the folder made in its place (never followed either way).
  bool ReplaceInTheWay = false;

private:
  std::unique_ptr<platform::FolderHandle> root_;
  std::vector<std::string> names_; // the chain open below the root
  std::vector<std::unique_ptr<platform::FolderHandle>> open_;
};

} // namespace tarnwall
