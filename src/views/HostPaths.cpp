#include "views/HostPaths.h"

#include <cctype>
#include <cstdlib>

#include "config/PathRoutines.h"
#include "platform/DriveTable.h"

namespace tarnwall {

namespace {

bool IsSep(char C) { return C == '/' || C == '\\'; }

bool IsShareForm(const std::string& Text) { return Text.size() >= 2 && IsSep(Text[0]) && IsSep(Text[1]); }

std::string WithoutTrailingSlash(std::string Path) {
  while (Path.size() > 1 && Path.back() == '/') Path.pop_back();
  return Path;
}

// " (BACKUP1, E:)" or " (E:)" at the end of a shown path: the letter, and the
// text before it.
bool SplitDriveSuffix(const std::string& Text, std::string& Host, char& Letter) {
  if (Text.size() < 6 || Text.compare(Text.size() - 2, 2, ":)") != 0) return false;
  const char letter = Text[Text.size() - 3];
  if (!std::isalpha(static_cast<unsigned char>(letter))) return false;
  const std::size_t open = Text.rfind(" (");
  if (open == std::string::npos) return false;
  const std::size_t letterAt = Text.size() - 3;
  // Either the letter alone or "label, " before it.
  if (letterAt != open + 2 && Text.compare(letterAt - 2, 2, ", ") != 0) return false;
  Host = Text.substr(0, open);
  Letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  return true;
}

std::string ExpandHome(const std::string& Text) {
  if (Text != "~" && Text.rfind("~/", 0) != 0) return Text;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + Text.substr(1);
}

// A drive letter the table does not use yet, for the example line.
char FreeLetter(const platform::DriveTable& Table) {
  for (char c = 'D'; c <= 'Z'; ++c)
    if (Table.FindDrive(c) == nullptr) return c;
  return 'Z';
}

std::string UnmappedMessage(const std::string& Host) {
  std::string file = platform::DriveTableFile();
  char letter = 'E';
  try {
    letter = FreeLetter(*platform::CurrentDriveTable());
  } catch (const std::exception&) {
    // An unreadable table: the example keeps its letter.
  }
  const std::string folder = WithoutTrailingSlash(Host);
  return "The folder " + folder + " is on no drive or share of " + file + ".\rAdd a line for it to that file, " +
         "for example\r\r    drive " + std::string(1, letter) + ": fixed " + folder +
         "\r\ror, for a network share,\r\r" + "    share \\\\server\\share " + folder +
         "\r\rand enter the folder again.";
}

std::string Finish(std::string Path, bool Folder) { return Folder ? AddTrailingBackslash(Path) : Path; }

} // namespace

std::string ShownPath(const std::string& Stored) {
  if (Stored.empty()) return Stored;
  try {
    const platform::ResolvedPath r = platform::ResolvePath(Stored);
    if (r.Where == platform::ResolvedPath::Relative) return Stored;
    std::string shown = WithoutTrailingSlash(r.HostPath);
    if (r.Where == platform::ResolvedPath::Drive &&
        (r.DriveInfo.Type == platform::DRIVE_REMOVABLE || r.DriveInfo.Type == platform::DRIVE_CDROM)) {
      const std::string label = platform::VolumeLabelOf(r.DriveInfo);
      shown += " (" + (label.empty() ? std::string() : label + ", ") + std::string(1, r.DriveInfo.Letter) + ":)";
    }
    return shown;
  } catch (const std::exception&) {
    return Stored;
  }
}

namespace {

// The length of the path's start at At ("X:\\" or "\\\\s"), not inside a
// word or a longer run of separators; 0 when no path starts there.
std::size_t PathStartAt(const std::string& Text, std::size_t At) {
  auto alnum = [](char C) { return std::isalnum(static_cast<unsigned char>(C)) != 0; };
  if (At + 2 >= Text.size() || (At > 0 && (alnum(Text[At - 1]) || Text[At - 1] == '\\'))) return 0;
  if (Text[At] == '\\' && Text[At + 1] == '\\' && alnum(Text[At + 2])) return 3;
  if (std::isalpha(static_cast<unsigned char>(Text[At])) != 0 && Text[At + 1] == ':' && Text[At + 2] == '\\') return 3;
  return 0;
}

} // namespace

std::string ShownPathsIn(const std::string& Text) {
  static const std::string ends = "\"'\r\n:*?<>|";
  std::string out;
  std::size_t i = 0;
  while (i < Text.size()) {
    std::size_t start = i;
    while (start < Text.size() && PathStartAt(Text, start) == 0) ++start;
    out.append(Text, i, start - i);
    if (start >= Text.size()) break;
    std::size_t end = start + PathStartAt(Text, start);
    while (end < Text.size() && ends.find(Text[end]) == std::string::npos &&
           !(Text[end] == ' ' && end + 1 < Text.size() && PathStartAt(Text, end + 1) != 0))
      ++end;
    // The path proper: up to its last separator and the word after it,
    // without the sentence's closing punctuation.
    const std::size_t word = Text.rfind('\\', end - 1) + 1;
    std::size_t core = word;
    while (core < end && Text[core] != ' ') ++core;
    while (core > word && std::string(".,;)").find(Text[core - 1]) != std::string::npos) --core;
    const std::string path = Text.substr(start, core - start);
    out += ShownPath(path);
    i = core;
  }
  return out;
}

bool IsHostForm(const std::string& Text) { return !Text.empty() && (Text[0] == '/' || Text[0] == '~'); }

TTypedPath AcceptTypedPath(const std::string& Text, bool Folder) {
  TTypedPath typed;
  if (Text.empty()) return typed;
  if (platform::StartsWithDrive(Text) || IsShareForm(Text) || (Text[0] == '\\')) {
    // Stored form already: one spelling of it.
    std::string path = Text;
    for (char& c : path)
      if (c == '/') c = '\\';
    if (platform::StartsWithDrive(path)) path[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    typed.Path = Finish(path, Folder);
    return typed;
  }
  if (!IsHostForm(Text)) {
    typed.Path = Text; // relative: left as typed
    return typed;
  }
  std::string host = Text;
  char letter = 0;
  std::string unsuffixed;
  if (SplitDriveSuffix(host, unsuffixed, letter)) host = unsuffixed;
  host = ExpandHome(host);
  try {
    const auto table = platform::CurrentDriveTable();
    const platform::DriveEntry* drive = letter != 0 ? table->FindDrive(letter) : nullptr;
    if (drive != nullptr) {
      // The drive the shown form names, when the folder is below its root.
      platform::DriveTable only;
      only.Drives = {*drive};
      try {
        typed.Path = Finish(platform::ToWindowsPath(host, only), Folder);
        return typed;
      } catch (const std::exception&) {
        // Not below it: the table decides.
      }
    }
    typed.Path = Finish(platform::ToSystemPath(host, *table), Folder);
  } catch (const std::exception&) {
    typed.Message = UnmappedMessage(host);
  }
  return typed;
}

std::string StoredFormOf(const std::string& Text, bool Folder) {
  const TTypedPath typed = AcceptTypedPath(Text, Folder);
  return typed.Mapped() ? typed.Path : Text;
}

} // namespace tarnwall
