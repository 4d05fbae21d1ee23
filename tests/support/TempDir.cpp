/*
 * Implements the test folder helpers. TempDir makes a unique folder under the system temp
 * directory with mkdtemp. Its destructor gives owner permissions back throughout and then removes
 * the whole tree, so read-only files and folders can be deleted. The free functions read whole
 * host files, backdate timestamps and list folders. ScopedHome points TARNWALL_HOME and
 * XDG_CONFIG_HOME into its own TempDir and restores both afterwards.
 */
#include "support/TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace tarnwall::test {

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "tarnwall-test-XXXXXX").string();
  // mkdtemp replaces the trailing X's in place, which is why templ's own buffer is passed; the
  // folder is created with mode 0700.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make files read-only; give write permission back so removal works.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Links are skipped and never entered, so nothing they point to outside the folder has its
    // permissions changed.
    if (it->is_symlink()) {
      it.disable_recursion_pending();
      continue;
    }
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The top folder gets the same permissions, and remove_all deletes links themselves, not their
  // targets.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::WriteFile(const std::string& Relative, const std::string& Content) const {
  fs::path p = fs::path(path_) / Relative;
  fs::create_directories(p.parent_path());
  // Binary and truncating, so Content is stored byte for byte and replaces any earlier file.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << Content;
  // The stream is checked after the write, so failing to open the file and failing to write to it
  // both throw.
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p.string();
}

std::string TempDir::ReadFile(const std::string& Relative) const { return ReadHostFile(path_ + "/" + Relative); }

std::string ReadHostFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + Path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Backdate(const std::string& Path, int Seconds) {
  // Access and modification times are both set to whole seconds, Seconds before now; for example,
  // 3600 makes the file an hour old.
  const struct timespec then { std::time(nullptr) - Seconds, 0 };
  const struct timespec times[2] = {then, then};
  if (::utimensat(AT_FDCWD, Path.c_str(), times, 0) != 0) throw std::runtime_error("cannot backdate " + Path);
}

std::vector<std::string> HostListing(const std::string& Folder) {
  std::vector<std::string> names;
  // directory_iterator throws filesystem_error when Folder cannot be opened, and it never yields .
  // or ..
  for (const auto& e : std::filesystem::directory_iterator(Folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ScopedHome::ScopedHome() {
  // The had flags tell an unset variable apart from one that was set to any value, so the
  // destructor either restores or unsets it.
  if (const char* prev = std::getenv("TARNWALL_HOME")) {
    previous_ = prev;
    hadPrevious_ = true;
  }
  setenv("TARNWALL_HOME", dir_.Path().c_str(), 1);
  if (const char* prev = std::getenv("XDG_CONFIG_HOME")) {
    previousConfig_ = prev;
    hadPreviousConfig_ = true;
  }
  // The .config folder inside the temporary home is not created here, only named.
  setenv("XDG_CONFIG_HOME", (dir_.Path() + "/.config").c_str(), 1);
}

ScopedHome::~ScopedHome() {
  if (hadPrevious_)
    setenv("TARNWALL_HOME", previous_.c_str(), 1);
  else
    unsetenv("TARNWALL_HOME");
  if (hadPreviousConfig_)
    setenv("XDG_CONFIG_HOME", previousConfig_.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

} // namespace tarnwall::test
