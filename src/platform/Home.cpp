#include "platform/Home.h"

#include <cstdlib>
#include <filesystem>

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
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  return home;
}

} // namespace tarnwall::platform
