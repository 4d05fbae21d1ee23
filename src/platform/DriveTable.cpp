/*
 * Maps Windows-style paths to host paths and back through a drive table of lettered drives and
 * \\server\share entries, each tied to a host folder. Parse reads the table text line by line.
 * CurrentDriveTable caches the parsed file, reloads it when its stat data changes, and defers to a
 * table that DriveTablePin has frozen for the thread. ResolvePath splits a path into its root and
 * converts each name with CoreToHostName. ToWindowsPath and ToSystemPath go the other way by
 * finding the deepest matching host root, and MediumPresent and VolumeLabelOf look into a drive's
 * host folder.
 */
#include "platform/DriveTable.h"
#include "base/AsciiCase.h"

#include <cctype>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Home.h"
#include "platform/HostNames.h"

namespace tarnwall::platform {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Used only for relative paths, where each backslash becomes a slash before the whole string is
// converted.
std::string ReplaceSeparators(std::string p) {
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

std::string TrimHostRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Splits one line into fields: blanks separate, double quotes group, "" inside
// quotes is a quote. Returns false for an unterminated quote.
bool SplitFields(const std::string& line, std::vector<std::string>& fields) {
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    std::string field;
    // A quoted field may hold blanks and may be empty. Two quotes inside it give one quote: "a""b"
    // gives a"b. In an unquoted field a quote is an ordinary character.
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        field += line[i++];
      }
      if (!closed) return false;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') field += line[i++];
    }
    fields.push_back(field);
  }
  return true;
}

// Lexical components of the part of a path after its root; ".." stops at the root.
// A host path has only '/' between its names: a '\\' there belongs to a name.
std::vector<std::string> Components(const std::string& rest, bool host = false) {
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    // ".." removes the previous name, or is dropped at the root: "..\a\..\b" gives only "b".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : rest) {
    // In host mode only '/' separates, so a host name containing '\' stays one component.
    if (host ? c == '/' : IsSep(c))
      flush();
    else
      part += c;
  }
  flush();
  return parts;
}

// The components of a Windows path, each name in the host's form.
std::vector<std::string> HostNamesOf(const std::string& rest) {
  std::vector<std::string> parts = Components(rest);
  // Each name is converted on its own, after "." and ".." have been resolved.
  for (std::string& part : parts) part = CoreToHostName(part);
  return parts;
}

std::string JoinHost(const std::string& root, const std::vector<std::string>& parts, bool trailing) {
  std::string out = root;
  for (const auto& p : parts) {
    // A slash is added only when out does not already end in one, so root "/" gives "/a/b", not
    // "//a/b".
    if (out.empty() || out.back() != '/') out += '/';
    out += p;
  }
  // A trailing slash is kept only when a name follows the root, so a bare root is returned as it
  // is.
  if (trailing && !parts.empty()) out += '/';
  return out;
}

} // namespace

DriveTable DriveTable::Default() {
  DriveTable t;
  // A single entry with DriveEntry's default values, the same one Parse adds when no C: is given.
  t.Drives.push_back(DriveEntry{});
  return t;
}

DriveTable DriveTable::Parse(const std::string& Text, const std::string& FileName) {
  DriveTable t;
  std::istringstream in(Text);
  std::string line;
  int lineNo = 0;
  // Builds the error rather than throwing it, so each check reads "throw fail(...)". The message
  // carries the file name and current line number.
  auto fail = [&](const std::string& why) -> EPlatformError {
    return EPlatformError(FileName + " line " + std::to_string(lineNo) + ": " + why, ERROR_INVALID_PARAMETER);
  };
  while (std::getline(in, line)) {
    ++lineNo;
    std::vector<std::string> f;
    if (!SplitFields(line, f)) throw fail("unterminated quote");
    // Blank lines and lines whose first field starts with '#' are skipped.
    if (f.empty() || f[0][0] == '#') continue;
    if (f[0] == "drive") {
      if (f.size() < 4 || f.size() > 5) throw fail("expected: drive <letter>: <type> <host folder> [<label>]");
      const std::string& d = f[1];
      if (d.size() != 2 || d[1] != ':' || !std::isalpha(static_cast<unsigned char>(d[0])))
        throw fail("bad drive \"" + d + "\", expected a letter and a colon");
      DriveEntry e;
      // Letters are upper-cased, so "d:" and "D:" name the same drive, and a second spelling is
      // caught as a duplicate.
      e.Letter = static_cast<char>(std::toupper(static_cast<unsigned char>(d[0])));
      if (f[2] == "fixed")
        e.Type = DRIVE_FIXED;
      else if (f[2] == "removable")
        e.Type = DRIVE_REMOVABLE;
      else if (f[2] == "remote")
        e.Type = DRIVE_REMOTE;
      else if (f[2] == "cdrom")
        e.Type = DRIVE_CDROM;
      else
        throw fail("unknown drive type \"" + f[2] + "\" (fixed, removable, remote or cdrom)");
      if (f[3].empty() || f[3][0] != '/') throw fail("the host folder \"" + f[3] + "\" is not an absolute path");
      e.HostRoot = TrimHostRoot(f[3]);
      if (f.size() == 5) e.Label = f[4];
      if (t.FindDrive(e.Letter) != nullptr) throw fail(std::string("drive ") + e.Letter + ": given twice");
      t.Drives.push_back(e);
    } else if (f[0] == "share") {
      if (f.size() != 3) throw fail("expected: share \\\\<server>\\<share> <host folder>");
      const std::string& u = f[1];
      // The separator between server and share, searched from index 2: for \\srv\data it is 5,
      // giving server "srv" and share "data".
      std::size_t sep = u.size() > 2 ? u.find_first_of("\\/", 2) : std::string::npos;
      // Rejects a server-less name (sep 2), a missing or empty share, and a third component such
      // as \\srv\data\sub.
      if (u.size() < 5 || !IsSep(u[0]) || !IsSep(u[1]) || sep == std::string::npos || sep == 2 || sep + 1 >= u.size() ||
          u.find_first_of("\\/", sep + 1) != std::string::npos)
        throw fail("bad share \"" + u + "\", expected \\\\server\\share");
      if (f[2].empty() || f[2][0] != '/') throw fail("the host folder \"" + f[2] + "\" is not an absolute path");
      ShareEntry s{u.substr(2, sep - 2), u.substr(sep + 1), TrimHostRoot(f[2])};
      if (t.FindShare(s.Server, s.Share) != nullptr) throw fail("share " + u + " given twice");
      t.Shares.push_back(s);
    } else {
      throw fail("unknown entry \"" + f[0] + "\" (drive or share)");
    }
  }
  // Every parsed table ends up with a C: drive: a file without one gets the default entry at the
  // front.
  if (t.FindDrive('C') == nullptr) t.Drives.insert(t.Drives.begin(), DriveEntry{});
  return t;
}

const DriveEntry* DriveTable::FindDrive(char Letter) const {
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(Letter)));
  for (const auto& d : Drives)
    if (d.Letter == up) return &d;
  return nullptr;
}

const ShareEntry* DriveTable::FindShare(const std::string& Server, const std::string& Share) const {
  for (const auto& s : Shares)
    if (SameText(s.Server, Server) && SameText(s.Share, Share)) return &s;
  return nullptr;
}

bool DriveTable::KnowsServer(const std::string& Server) const {
  for (const auto& s : Shares)
    if (SameText(s.Server, Server)) return true;
  return false;
}

std::string DriveTableFile() { return TarnwallHome() + "/drives.conf"; }

namespace {
// The table pinned on this thread (see DriveTablePin), null when none is.
thread_local std::shared_ptr<const DriveTable> pinnedTable;

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
} // namespace

std::shared_ptr<const DriveTable> CurrentDriveTable() {
  // A table pinned on this thread wins over the file, so a run of mappings sees one table even if
  // the file changes between them.
  if (pinnedTable) return pinnedTable;
  static std::mutex mutex;
  static std::shared_ptr<const DriveTable> cached;
  static std::string cachedFile;
  static struct stat cachedStat {};
  static bool cachedMissing = false;

  std::string file = DriveTableFile();
  struct stat st {};
  bool missing = ::stat(file.c_str(), &st) != 0;
  // A failed stat leaves st unspecified, so it is zeroed to match the all-zero cachedStat stored
  // for a missing file.
  if (missing) st = {};
  // The lock covers the comparison, the reload and the update, so two threads never write the
  // cache at once.
  std::lock_guard<std::mutex> lock(mutex);
  // The file's identity, size and both times: a rewrite in place changes the
  // change time even when it keeps the size and lands in the same mtime tick.
  if (cached && file == cachedFile && missing == cachedMissing &&
      (missing ||
       (st.st_dev == cachedStat.st_dev && st.st_ino == cachedStat.st_ino && st.st_size == cachedStat.st_size &&
        SameTime(st.st_mtim, cachedStat.st_mtim) && SameTime(st.st_ctim, cachedStat.st_ctim))))
    return cached;
  std::shared_ptr<const DriveTable> table;
  if (missing) {
    table = std::make_shared<const DriveTable>(DriveTable::Default());
  } else {
    std::ifstream in(file, std::ios::binary);
    // An unreadable file throws instead of falling back to the default table. A Parse error
    // propagates the same way. Either leaves the previous cached table in place, and the next call
    // tries again.
    if (!in) throw EPlatformError("Unable to read the drive table " + file, ERROR_ACCESS_DENIED);
    std::ostringstream text;
    text << in.rdbuf();
    table = std::make_shared<const DriveTable>(DriveTable::Parse(text.str(), file));
  }
  cached = table;
  cachedFile = file;
  cachedMissing = missing;
  cachedStat = st; // all zero when missing
  return cached;
}

DriveTablePin::DriveTablePin() : previous_(pinnedTable) {
  // An outer pin is kept as it is, so nested pins all see the outermost table.
  if (pinnedTable) return;
  try {
    // When loading fails, pinnedTable stays null and each later call reads the file on its own.
    pinnedTable = CurrentDriveTable();
  } catch (const EPlatformError&) {
    // A broken table stays unpinned: each mapping then reports it as its own failure.
  }
}

// Restores the previous pin, which is null for the outermost one and unpins the thread.
DriveTablePin::~DriveTablePin() { pinnedTable = std::move(previous_); }

ResolvedPath ResolvePath(const std::string& WindowsPath, const DriveTable& Table) {
  ResolvedPath r;
  const std::string& p = WindowsPath;
  // A trailing separator survives only when names follow the root (see JoinHost).
  bool trailing = !p.empty() && IsSep(p.back());
  // UNC form: for \\srv\data\x\y.txt the server is "srv" and the share is "data". The remainder
  // \x\y.txt is joined under the share's host folder.
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    std::size_t sep = p.find_first_of("\\/", 2);
    // sep == 2 means an empty server name. No separator at all means there is no share.
    if (sep == std::string::npos || sep == 2)
      throw EPlatformError("The path " + p + " does not name a server and a share", ERROR_INVALID_NAME);
    std::size_t end = p.find_first_of("\\/", sep + 1);
    std::string server = p.substr(2, sep - 2);
    std::string share = p.substr(sep + 1, end == std::string::npos ? std::string::npos : end - sep - 1);
    // Catches "\\srv\" and "\\srv\\x", where the share part is empty.
    if (share.empty()) throw EPlatformError("The path " + p + " does not name a share", ERROR_INVALID_NAME);
    const ShareEntry* s = Table.FindShare(server, share);
    if (s == nullptr)
      throw EPlatformError("The path " + p + " is on the share \\\\" + server + "\\" + share +
                               ", which is not in the share table " + DriveTableFile(),
                           ERROR_BAD_NET_NAME);
    r.Where = ResolvedPath::Share;
    r.HostRoot = s->HostRoot;
    // WindowsRoot is rebuilt from the path's own spelling of server and share, not the table's.
    r.WindowsRoot = "\\\\" + server + "\\" + share + "\\";
    r.HostPath = JoinHost(s->HostRoot, HostNamesOf(end == std::string::npos ? "" : p.substr(end)), trailing);
    return r;
  }
  std::string rest;
  char letter = 'C';
  // "D:foo" and "D:\foo" both map under D's folder, since the rest is split into names the same
  // way either way.
  if (StartsWithDrive(p)) {
    letter = p[0];
    rest = p.substr(2);
  } else if (!p.empty() && p[0] == '\\') {
    rest = p;
  } else if (!p.empty() && p[0] == '/') {
    r.Where = ResolvedPath::Host;
    r.HostPath = JoinHost("/", HostNamesOf(p), trailing);
    return r;
  } else {
    r.Where = ResolvedPath::Relative;
    r.HostPath = CoreToHostName(ReplaceSeparators(p));
    return r;
  }
  const DriveEntry* d = Table.FindDrive(letter);
  // The message shows the letter upper-cased, as the table stores it.
  if (d == nullptr)
    throw EPlatformError("The path " + p + " is on drive " +
                             std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))) +
                             ":, which is not in the drive table " + DriveTableFile(),
                         ERROR_INVALID_DRIVE);
  r.Where = ResolvedPath::Drive;
  r.DriveInfo = *d;
  r.HostRoot = d->HostRoot;
  r.WindowsRoot = std::string(1, d->Letter) + ":\\";
  r.HostPath = JoinHost(d->HostRoot, HostNamesOf(rest), trailing);
  return r;
}

ResolvedPath ResolvePath(const std::string& WindowsPath) { return ResolvePath(WindowsPath, *CurrentDriveTable()); }

bool StartsWithDrive(const std::string& Path) {
  return Path.size() >= 2 && Path[1] == ':' &&
         ((Path[0] >= 'A' && Path[0] <= 'Z') || (Path[0] >= 'a' && Path[0] <= 'z'));
}

std::string ToHostPath(const std::string& WindowsPath) { return ResolvePath(WindowsPath).HostPath; }

namespace {

// The host path as absolute components; Trailing tells whether it ended in '/'.
std::vector<std::string> AbsoluteComponents(const std::string& HostPath, bool& Trailing) {
  std::string abs = HostPath;
  // A relative host path is anchored at the current folder.
  if (abs.empty() || abs[0] != '/') {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr)
      throw EPlatformError("Unable to map " + HostPath + ": the current folder is unknown", ERROR_PATH_NOT_FOUND);
    // Cut at the first zero byte, to the string getcwd actually wrote.
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    abs = cwd + "/" + abs;
  }
  // Measured on the absolute form, so "/" alone does not count as trailing.
  Trailing = abs.size() > 1 && abs.back() == '/';
  return Components(abs, true);
}

// Whether the host folder Root is a prefix of whole components of Parts ("/"
// has none and always matches).
bool RootMatches(const std::vector<std::string>& Root, const std::vector<std::string>& Parts) {
  // Whole components are compared: root {"mnt","d"} matches {"mnt","d","x"} but not {"mnt","dx"}.
  if (Root.size() > Parts.size()) return false;
  for (std::size_t i = 0; i < Root.size(); ++i)
    if (Root[i] != Parts[i]) return false;
  return true;
}

std::string JoinWindows(std::string Root, const std::vector<std::string>& Parts, std::size_t From, bool Trailing) {
  for (std::size_t i = From; i < Parts.size(); ++i) {
    // Host names turn back into Windows names one at a time. A backslash goes between names, and
    // after the last one only when the host path had a trailing slash.
    Root += HostToCoreName(Parts[i]);
    if (i + 1 < Parts.size() || Trailing) Root += '\\';
  }
  return Root;
}

// The drive whose host folder holds Parts: C: is the fallback, any other
// drive that matches wins, the deepest first. Null when none does.
const DriveEntry* BestDrive(const std::vector<std::string>& Parts, const DriveTable& Table, std::size_t& Depth) {
  const DriveEntry* best = nullptr;
  Depth = 0;
  for (const auto& d : Table.Drives) {
    std::vector<std::string> root = Components(d.HostRoot, true);
    if (!RootMatches(root, Parts)) continue;
    // Any matching non-C drive replaces C:, even a shallower one. Among the others, only a
    // strictly deeper root replaces the current best, so the first listed wins a tie. With C: on
    // "/" and D: on "/mnt/d", "/mnt/d/x" picks D: at depth 2 and "/home" picks C:.
    bool better =
        best == nullptr || (best->Letter == 'C' && d.Letter != 'C') || (d.Letter != 'C' && root.size() > Depth);
    if (better) {
      best = &d;
      Depth = root.size();
    }
  }
  return best;
}

} // namespace

std::string ToWindowsPath(const std::string& HostPath, const DriveTable& Table) {
  bool trailing = false;
  std::vector<std::string> parts = AbsoluteComponents(HostPath, trailing);
  std::size_t depth = 0;
  const DriveEntry* best = BestDrive(parts, Table, depth);
  if (best == nullptr)
    throw EPlatformError("The host path " + HostPath + " is on no drive of the drive table " + DriveTableFile(),
                         ERROR_PATH_NOT_FOUND);
  // Only the names below the drive's root are converted: depth 2 skips "mnt" and "d".
  return JoinWindows(std::string(1, best->Letter) + ":\\", parts, depth, trailing);
}

std::string ToSystemPath(const std::string& HostPath, const DriveTable& Table) {
  bool trailing = false;
  std::vector<std::string> parts = AbsoluteComponents(HostPath, trailing);
  std::size_t driveDepth = 0;
  const DriveEntry* drive = BestDrive(parts, Table, driveDepth);
  const ShareEntry* share = nullptr;
  std::size_t shareDepth = 0;
  for (const auto& s : Table.Shares) {
    std::vector<std::string> root = Components(s.HostRoot, true);
    // Among shares the deepest root wins, and the first listed wins a tie.
    if (RootMatches(root, parts) && (share == nullptr || root.size() > shareDepth)) {
      share = &s;
      shareDepth = root.size();
    }
  }
  // A share beats the C: fallback; otherwise the deeper root wins, a drive on a tie.
  bool useShare = share != nullptr && (drive == nullptr || drive->Letter == 'C' || shareDepth > driveDepth);
  // With share \\srv\data on "/srv/data" and drive E: on "/srv", "/srv/data/x" becomes
  // \\srv\data\x: share depth 2 beats drive depth 1.
  if (useShare) return JoinWindows("\\\\" + share->Server + "\\" + share->Share + "\\", parts, shareDepth, trailing);
  if (drive == nullptr)
    throw EPlatformError("The host path " + HostPath + " is on no drive or share of the drive table " +
                             DriveTableFile(),
                         ERROR_PATH_NOT_FOUND);
  return JoinWindows(std::string(1, drive->Letter) + ":\\", parts, driveDepth, trailing);
}

std::string ToWindowsPath(const std::string& HostPath) { return ToWindowsPath(HostPath, *CurrentDriveTable()); }
std::string ToSystemPath(const std::string& HostPath) { return ToSystemPath(HostPath, *CurrentDriveTable()); }

bool MediumPresent(const DriveEntry& Drive) {
  struct stat st {};
  // Whatever its type, a drive whose folder is missing or is not a folder has no medium.
  if (::stat(Drive.HostRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Fixed and remote drives count as present as soon as their folder exists.
  if (Drive.Type != DRIVE_REMOVABLE && Drive.Type != DRIVE_CDROM) return true;
  std::string parent = Drive.HostRoot == "/" ? "/" : Drive.HostRoot + "/..";
  struct stat pst {};
  // A device that differs from the parent's means something is mounted there. Equal inodes cover
  // "/", whose parent is itself.
  if (::stat(parent.c_str(), &pst) == 0 && (pst.st_dev != st.st_dev || pst.st_ino == st.st_ino)) return true;
  // Not a mount point: a medium only when something is in the folder.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(Drive.HostRoot.c_str()), ::closedir);
  if (!dir) return false;
  while (struct dirent* e = ::readdir(dir.get())) {
    std::string n = e->d_name;
    // The first entry other than "." and ".." settles it.
    if (n != "." && n != "..") return true;
  }
  return false;
}

std::string VolumeLabelOf(const DriveEntry& Drive) {
  // The first line of the label file in the drive's folder wins over the table's label, even when
  // that line is empty. CR, spaces and tabs at its end are removed.
  std::ifstream in(JoinHost(Drive.HostRoot, {LabelFileName}, false));
  std::string line;
  if (in && std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
  }
  return Drive.Label;
}

} // namespace tarnwall::platform
