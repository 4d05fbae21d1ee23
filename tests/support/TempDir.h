// Temporary folders for tests, removed with everything below them (links are
// removed, never followed) when the object goes out of scope.
#pragma once

#include <string>
#include <vector>

namespace tarnwall::test {

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Host path without a trailing '/'.
  const std::string& Path() const { return path_; }
  // Path() + "/" + Relative.
  std::string operator/(const std::string& Relative) const { return path_ + "/" + Relative; }

  // Writes Content to Relative (creating parent folders) and returns its path.
  std::string WriteFile(const std::string& Relative, const std::string& Content) const;
  std::string ReadFile(const std::string& Relative) const;

private:
  std::string path_;
};

// Points TARNWALL_HOME at a fresh temporary folder for its lifetime and puts
// the previous value back afterwards.
class ScopedHome {
public:
  ScopedHome();
  ~ScopedHome();
  const std::string& Path() const { return dir_.Path(); }

private:
  TempDir dir_;
  std::string previous_;
  bool hadPrevious_ = false;
  // XDG_CONFIG_HOME too: the session's autostart entry of a test's folder
  // must not land in the user's own ~/.config/autostart.
  std::string previousConfig_;
  bool hadPreviousConfig_ = false;
};

// Reads a whole host file; throws std::runtime_error when it cannot.
std::string ReadHostFile(const std::string& Path);
// Sets the last-write and access times of a host file Seconds into the past.
void Backdate(const std::string& Path, int Seconds);
// The names in a host folder, sorted; throws when it cannot be listed.
std::vector<std::string> HostListing(const std::string& Folder);

} // namespace tarnwall::test
