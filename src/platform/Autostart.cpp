#include "platform/Autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/WinError.h"

namespace tarnwall::platform {

namespace {

std::string ConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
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
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string HomeLine(const std::string& Home) { return "X-Tarnwall-Home=" + Home; }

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

} // namespace

std::string AutostartFile(const std::string& Home) {
  std::string dir = ConfigHome() + "/autostart/";
  if (Home == DefaultHome()) return dir + "tarnwall.desktop";
  unsigned long long hash = 14695981039346656037ull;
  for (unsigned char c : Home) hash = (hash ^ c) * 1099511628211ull;
  char name[40];
  std::snprintf(name, sizeof name, "tarnwall-%08llx.desktop", hash & 0xFFFFFFFFull);
  return dir + name;
}

void SyncAutostartEntry(const std::optional<std::string>& Program, const std::string& Home) {
  const std::string file = AutostartFile(Home);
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
  const std::string temp = file + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text.str();
    out.flush();
    if (!out) throw EPlatformError::Failure(ERROR_CANNOT_MAKE, "write", temp);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw EPlatformError::Failure(ErrnoToWinError(err, file, ErrorContext::Rename), "write", file);
  }
}

} // namespace tarnwall::platform
