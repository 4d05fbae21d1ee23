// Shared set-up of the device tests: a program folder whose drive table maps
// X: (fixed, label DATA) to a fresh host folder, R: (removable) to a folder
// that does not exist (an empty drive), and the share \\nas\backup to a
// folder below X:.
#pragma once

#include <fstream>
#include <string>
#include <sys/stat.h>

#include "platform/DriveTable.h"
#include "support/TempDir.h"

namespace tarnwall::test {

class DeviceDrives {
public:
  DeviceDrives() {
    root_.WriteFile("share/.keep", "");
    std::ofstream(platform::DriveTableFile()) << "drive X: fixed \"" << root_.Path() << "\" DATA\n"
                                              << "drive R: removable \"" << root_.Path() << "/no-medium\"\n"
                                              << "share \\\\nas\\backup \"" << root_.Path() << "/share\"\n"
                                              << "share \\\\nas\\gone \"" << root_.Path() << "/gone\"\n";
  }
  // Host path of a path relative to X:\ ("a/b").
  std::string Host(const std::string& Relative) const { return root_ / Relative; }
  std::string WriteFile(const std::string& Relative, const std::string& Content) const {
    return root_.WriteFile(Relative, Content);
  }
  std::string ReadFile(const std::string& Relative) const { return root_.ReadFile(Relative); }

private:
  ScopedHome home_;
  TempDir root_;
};

// True when the owner may not write Host (the Windows read-only bit).
inline bool ReadOnlyOnHost(const std::string& Host) {
  struct stat st {};
  return ::stat(Host.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

} // namespace tarnwall::test
