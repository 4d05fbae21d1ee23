// Shared fixture of the restore tests: the copy-run fixture (real runs of
// real items into temporary folders) and snapshots of host trees with
// content, permissions and modification times.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "config/PathRoutines.h"
#include "copy/CopyTestSupport.h"
#include "copy/ZipCopy.h"
#include "restore/RestoreService.h"

namespace tarnwall::test {

struct FileState {
  std::string Content;
  unsigned Mode = 0;
  std::int64_t Seconds = 0;
  long Nanoseconds = 0;
};

// Relative path -> state of every regular file below Root ('/' separated);
// folders (relative, ending in '/') with an empty state.
inline std::map<std::string, FileState> Snapshot(const std::string& Root) {
  namespace fs = std::filesystem;
  std::map<std::string, FileState> tree;
  if (!fs::exists(Root)) return tree;
  for (const auto& e : fs::recursive_directory_iterator(Root)) {
    const std::string rel = fs::relative(e.path(), Root).string();
    if (e.is_symlink()) continue;
    if (e.is_directory()) {
      tree[rel + "/"] = {};
      continue;
    }
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0) continue;
    tree[rel] = {ReadHostFile(e.path().string()), st.st_mode & 07777u, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  return tree;
}

// Differences between two snapshots: content and folders always, times
// within Slack seconds, modes when asked; "" when none.
inline std::string Compare(const std::map<std::string, FileState>& Expected,
                           const std::map<std::string, FileState>& Actual, int Slack, bool Modes) {
  std::string out;
  for (const auto& [name, want] : Expected) {
    const auto it = Actual.find(name);
    if (it == Actual.end()) {
      out += "missing " + name + "\n";
      continue;
    }
    const FileState& got = it->second;
    if (got.Content != want.Content) out += "content " + name + "\n";
    if (name.back() != '/' && std::llabs(got.Seconds - want.Seconds) > Slack)
      out += "time " + name + " " + std::to_string(got.Seconds) + " != " + std::to_string(want.Seconds) + "\n";
    if (Slack == 0 && name.back() != '/' && got.Nanoseconds != want.Nanoseconds) out += "nanoseconds " + name + "\n";
    if (Modes && name.back() != '/' && got.Mode != want.Mode) {
      char text[64];
      std::snprintf(text, sizeof text, " %o != %o", got.Mode, want.Mode);
      out += "mode " + name + text + "\n";
    }
  }
  for (const auto& [name, got] : Actual)
    if (!Expected.count(name)) out += "extra " + name + "\n";
  return out;
}

// Runs a shell command; its standard output.
inline std::string Shell(const std::string& Command, int& Status) {
  std::string out;
  FILE* pipe = ::popen(Command.c_str(), "r");
  if (pipe == nullptr) {
    Status = -1;
    return out;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  Status = ::pclose(pipe);
  return out;
}

// Sets a host file's mode and its modification time (seconds, nanoseconds).
inline void Stamp(const std::string& Path, unsigned Mode, std::int64_t Seconds, long Nanoseconds) {
  ::chmod(Path.c_str(), Mode);
  const timespec times[2] = {{static_cast<time_t>(Seconds), Nanoseconds}, {static_cast<time_t>(Seconds), Nanoseconds}};
  ::utimensat(AT_FDCWD, Path.c_str(), times, 0);
}

// The current umask, without changing it for long.
inline unsigned CurrentUmask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

} // namespace tarnwall::test
