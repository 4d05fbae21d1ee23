/*
 * Reads XDG desktop configuration and manages per-folder autostart entries.
 * DesktopDefaultApplication walks the mimeapps.list and defaults.list files in XDG order, maps the
 * first association to a desktop file's Exec program, and resolves that program on PATH.
 * AutostartFile derives a stable file name from the program folder. SyncAutostartEntry uses that
 * name to write the entry atomically, or to delete it only when it carries this folder's marker
 * line.
 */
#include "platform/Autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/WinError.h"

namespace tarnwall::platform {

namespace {

std::string ConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored; an unset HOME leaves "/.config".
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config";
}

std::string DefaultHome() {
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/share/tarnwall";
}

// An argument of the Exec key, quoted as the desktop entry format wants.
std::string ExecQuote(const std::string& Arg) {
  std::string out = "\"";
  for (char c : Arg) {
    // For example, the argument a"b becomes "a\"b" with the surrounding quotes.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string HomeLine(const std::string& Home) { return "X-Tarnwall-Home=" + Home; }

// Every part gets a leading "/", so "/home/u/.config/autostart" creates "/home", then "/home/u",
// and so on, each with mode 0700; folders that already exist are accepted.
void MakeFolder(const std::string& Path) {
  std::string partial;
  std::stringstream parts(Path);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    partial += "/" + part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      throw EPlatformError::Failure(ErrnoToWinError(errno, partial, ErrorContext::Directory), "create", partial);
  }
}

std::string EnvOr(const char* Name, const std::string& Default) {
  const char* value = std::getenv(Name);
  // An empty variable counts as unset.
  return value != nullptr && value[0] != '\0' ? value : Default;
}

std::vector<std::string> SplitColon(const std::string& List) {
  std::vector<std::string> out;
  std::stringstream parts(List);
  // Empty parts are dropped, so "a::b" gives {"a", "b"}.
  for (std::string part; std::getline(parts, part, ':');)
    if (!part.empty()) out.push_back(part);
  return out;
}

// The first desktop file named for MimeType in one list file.
std::string AssociationIn(const std::string& File, const std::string& MimeType) {
  // A missing file reads as empty and returns "".
  std::ifstream in(File);
  std::string line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      section = line;
      continue;
    }
    if (section != "[Default Applications]" && section != "[Added Associations]") continue;
    // Matching the name together with "=" stops "text/html" from matching a "text/htmlx=" line.
    if (line.compare(0, MimeType.size() + 1, MimeType + "=") != 0) continue;
    std::string value = line.substr(MimeType.size() + 1);
    // For "text/html=a.desktop;b.desktop;" this returns "a.desktop".
    return value.substr(0, value.find(';'));
  }
  return "";
}

// The program of a desktop file's Exec key (its first word).
std::string ExecProgram(const std::string& DesktopFile) {
  std::ifstream in(DesktopFile);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 5, "Exec=") != 0) continue;
    std::string exec = line.substr(5);
    // A quoted program keeps its spaces: Exec="/opt/My App/run" %U gives /opt/My App/run.
    // Otherwise the text up to the first space is used.
    if (!exec.empty() && exec.front() == '"') return exec.substr(1, exec.find('"', 1) - 1);
    return exec.substr(0, exec.find(' '));
  }
  return "";
}

bool IsExecutable(const std::string& Path) { return ::access(Path.c_str(), X_OK) == 0; }

} // namespace

std::string DesktopDefaultApplication(const std::string& MimeType) {
  const std::string home = EnvOr("HOME", "");
  const std::string configHome = ConfigHome();
  const std::string dataHome = EnvOr("XDG_DATA_HOME", home + "/.local/share");
  std::vector<std::string> dataDirs{dataHome};
  for (const std::string& dir : SplitColon(EnvOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share")))
    dataDirs.push_back(dir);
  std::vector<std::string> lists{configHome + "/mimeapps.list"};
  for (const std::string& dir : SplitColon(EnvOr("XDG_CONFIG_DIRS", "/etc/xdg")))
    lists.push_back(dir + "/mimeapps.list");
  for (const std::string& dir : dataDirs) {
    lists.push_back(dir + "/applications/mimeapps.list");
    lists.push_back(dir + "/applications/defaults.list");
  }
  // The first list that names a desktop file, and the first data folder whose copy of it has an
  // Exec program, decide the result; later candidates are not tried.
  for (const std::string& list : lists) {
    const std::string desktop = AssociationIn(list, MimeType);
    if (desktop.empty()) continue;
    for (const std::string& dir : dataDirs) {
      const std::string program = ExecProgram(dir + "/applications/" + desktop);
      if (program.empty()) continue;
      // A path containing "/" is used as given and is not searched on PATH.
      if (program.find('/') != std::string::npos) return IsExecutable(program) ? program : "";
      for (const std::string& path : SplitColon(EnvOr("PATH", "/usr/bin:/bin")))
        if (IsExecutable(path + "/" + program)) return path + "/" + program;
      return "";
    }
  }
  return "";
}

std::string AutostartFile(const std::string& Home) {
  std::string dir = ConfigHome() + "/autostart/";
  if (Home == DefaultHome()) return dir + "tarnwall.desktop";
  // Each byte of Home is mixed in by an xor and a multiply, so the same folder always gets the
  // same name. The low 32 bits are printed as eight hex digits; the result needs 25 characters
  // plus the terminator, which fits in 40.
  unsigned long long hash = 14695981039346656037ull;
  for (unsigned char c : Home) hash = (hash ^ c) * 1099511628211ull;
  char name[40];
  std::snprintf(name, sizeof name, "tarnwall-%08llx.desktop", hash & 0xFFFFFFFFull);
  return dir + name;
}

void SyncAutostartEntry(const std::optional<std::string>& Program, const std::string& Home) {
  const std::string file = AutostartFile(Home);
  // Removal happens only when the file contains this Home's marker line, so a missing file or an
  // entry for another folder stays untouched.
  if (!Program || Program->empty()) {
    std::ifstream in(file);
    std::string line;
    bool ours = false;
    while (std::getline(in, line)) ours = ours || line == HomeLine(Home);
    if (ours && ::unlink(file.c_str()) != 0 && errno != ENOENT)
      throw EPlatformError::Failure(ErrnoToWinError(errno, file), "delete", file);
    return;
  }
  MakeFolder(file.substr(0, file.rfind('/')));
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=Tarnwall\n"
       << "Comment=Resident backup\n"
       << "Exec=env " << ExecQuote("TARNWALL_HOME=" + Home) << " " << ExecQuote(*Program) << "\n"
       << "Terminal=false\n"
       << "X-GNOME-Autostart-enabled=true\n"
       << HomeLine(Home) << "\n";
  // Writing to a temporary file and renaming it means a reader sees either the old entry or the
  // complete new one.
  const std::string temp = file + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text.str();
    // Flushing before the state check lets a failed write show up in the stream state.
    out.flush();
    if (!out) throw EPlatformError::Failure(ERROR_CANNOT_MAKE, "write", temp);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    // errno is saved before unlink, which may overwrite it.
    int err = errno;
    ::unlink(temp.c_str());
    throw EPlatformError::Failure(ErrnoToWinError(err, file, ErrorContext::Rename), "write", file);
  }
}

} // namespace tarnwall::platform
