/*
 * Pure string helpers for Windows-form paths. Splitting goes through LastDelimiter, and
 * ExtractPathRoot is derived from StripPathRoot, so the root followed by the remainder rebuilds
 * the input.
 */
#include "config/PathRoutines.h"

#include "platform/DriveTable.h"

namespace tarnwall {

namespace {
// The last '\' or '/', else the ':' of a leading drive; a ':' anywhere else is
// part of a name.
size_t LastDelimiter(const std::string& Path) {
  const size_t separator = Path.find_last_of("\\/");
  if (separator != std::string::npos) return separator;
  // For "C:file" this gives 1, so the path part is "C:" and the name part is "file".
  return platform::StartsWithDrive(Path) ? 1 : std::string::npos;
}
} // namespace

std::string AddTrailingBackslash(const std::string& Path) {
  // Only '\' counts as already ending the path: "a/" becomes "a/\".
  if (!Path.empty() && Path.back() == '\\') return Path;
  return Path + "\\";
}

std::string RemoveTrailingSlash(const std::string& Path) {
  if (!Path.empty() && (Path.back() == '\\' || Path.back() == '/')) return Path.substr(0, Path.size() - 1);
  return Path;
}

std::string ExtractPathPart(const std::string& Path) {
  size_t pos = LastDelimiter(Path);
  return pos == std::string::npos ? std::string() : Path.substr(0, pos + 1);
}

std::string ExtractNamePart(const std::string& Path) {
  size_t pos = LastDelimiter(Path);
  return pos == std::string::npos ? Path : Path.substr(pos + 1);
}

std::string StripPathRoot(const std::string& Path) {
  if (Path.size() >= 2 && Path[0] == '\\' && Path[1] == '\\') {
    // For \\nas\backup\dir\f the machine name ends at index 5 and the share name at 12, leaving
    // dir\f.
    size_t machineEnd = Path.find('\\', 2);
    if (machineEnd == std::string::npos)
      throw EPathError("Unable to find machine name-share name separator in path: " + Path);
    size_t shareEnd = Path.find('\\', machineEnd + 1);
    if (shareEnd == std::string::npos) return Path;
    return Path.substr(shareEnd + 1);
  }
  if (platform::StartsWithDrive(Path)) {
    if (Path.size() >= 3 && Path[2] == '\\') return Path.substr(3);
    return Path.substr(2);
  }
  return Path;
}

std::string ExtractPathRoot(const std::string& Path) {
  // Uses the length difference: "C:\dir" strips to "dir", so the first 6 − 3 = 3 characters,
  // "C:\", are the root.
  return Path.substr(0, Path.size() - StripPathRoot(Path).size());
}

std::string ReplaceChar(const std::string& Text, char From, char To) {
  std::string result = Text;
  for (char& c : result)
    if (c == From) c = To;
  return result;
}

} // namespace tarnwall
