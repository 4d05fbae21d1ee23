#include "platform/Mounts.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace tarnwall::platform {

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& Field) {
  std::string out;
  out.reserve(Field.size());
  for (std::size_t i = 0; i < Field.size(); ++i) {
    if (Field[i] == '\\' && i + 3 < Field.size() && Field[i + 1] >= '0' && Field[i + 1] <= '7') {
      out += static_cast<char>((Field[i + 1] - '0') * 64 + (Field[i + 2] - '0') * 8 + (Field[i + 3] - '0'));
      i += 3;
    } else {
      out += Field[i];
    }
  }
  return out;
}

bool IsFolder(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithoutTrailingSlash(std::string Path) {
  while (Path.size() > 1 && Path.back() == '/') Path.pop_back();
  return Path;
}

// Prefix is Path or one of its folders.
bool IsPathPrefix(const std::string& Prefix, const std::string& Path) {
  if (Prefix == "/") return !Path.empty() && Path[0] == '/';
  return Path.compare(0, Prefix.size(), Prefix) == 0 && (Path.size() == Prefix.size() || Path[Prefix.size()] == '/');
}

} // namespace

std::optional<MountEntry> MountOf(const std::string& Path) {
  char resolved[PATH_MAX];
  if (::realpath(Path.c_str(), resolved) == nullptr) return std::nullopt;
  const std::string path = resolved;
  std::ifstream table("/proc/self/mountinfo");
  if (!table) return std::nullopt;
  std::optional<MountEntry> best;
  std::string line;
  while (std::getline(table, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::array<std::string, 5> head;
    for (std::string& field : head) fields >> field;
    std::string field;
    while (fields >> field && field != "-") {
    }
    MountEntry entry;
    fields >> entry.FsType >> entry.Source;
    entry.MountPoint = WithoutTrailingSlash(Unescape(head[4]));
    entry.Source = Unescape(entry.Source);
    if (entry.MountPoint.empty() || !IsPathPrefix(entry.MountPoint, path)) continue;
    if (!best || entry.MountPoint.size() >= best->MountPoint.size()) best = std::move(entry);
  }
  // The table lists only mounts reachable from this process's root; in a
  // chroot whose root is no mount point the folders there are on that root.
  if (!best) best = MountEntry{"/", std::string(), std::string()};
  return best;
}

std::string NearestExistingFolder(const std::string& Path) {
  std::string path = WithoutTrailingSlash(Path);
  while (path.size() > 1 && !IsFolder(path)) {
    const auto cut = path.rfind('/');
    path = cut == 0 || cut == std::string::npos ? std::string("/") : path.substr(0, cut);
  }
  return path.empty() ? std::string("/") : path;
}

std::string MediaMountFolder(const std::string& Path) {
  for (const char* folder : {"/run/media", "/media", "/mnt"}) {
    const std::string root = folder;
    if (Path.size() > root.size() + 1 && IsPathPrefix(root, Path)) return root;
  }
  return std::string();
}

} // namespace tarnwall::platform
