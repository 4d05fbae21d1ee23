#include "platform/Home.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace tarnwall::platform {

std::string TarnwallHome() {
  std::string home;
  if (const char* env = std::getenv("TARNWALL_HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    const char* user = std::getenv("HOME");
    home = std::string(user != nullptr && *user != '\0' ? user : "/tmp") + "/.local/share/tarnwall";
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // Every path mapping asks for the home (the drive table lives there), so the
  // folder is made once per home, not on every call; a new TARNWALL_HOME is
  // made on its first use.
  static std::mutex mutex;
  static std::string made;
  std::lock_guard<std::mutex> lock(mutex);
  if (home != made) {
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    if (!ec) made = home;
  }
  return home;
}

} // namespace tarnwall::platform
