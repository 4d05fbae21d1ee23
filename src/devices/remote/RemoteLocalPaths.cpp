/*
 * Calls a path local when it has a drive or share root and its folder exists here.
 */
#include "devices/remote/RemoteLocalPaths.h"

#include <cctype>

#include "config/PathRoutines.h"
#include "platform/FileSystem.h"

namespace tarnwall {

bool IsLocalSidePath(std::string& Path) {
  std::string local = ReplaceChar(Path, '/', '\\');
  const bool rooted = (local.size() >= 2 && std::isalpha(static_cast<unsigned char>(local[0])) && local[1] == ':') ||
                      local.rfind("\\\\", 0) == 0;
  const std::string dir = ExtractPathPart(local);
  // Path is rewritten only on success; a server path keeps its separators.
  if (!rooted || dir.empty() || !platform::Fs().DirectoryExists(dir)) return false;
  Path = local;
  return true;
}

} // namespace tarnwall
