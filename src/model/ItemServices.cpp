#include "model/ItemServices.h"

#include <ctime>
#include <iostream>
#include <sys/stat.h>

namespace tarnwall {

// Interim: host clock and host paths until the platform services are merged.
TDateTime CurrentTime() { return TimeTToDateTime(std::time(nullptr)); }
void ShowItemWarning(const std::string& Text, const std::string& Caption) {
  std::cerr << Caption << ": " << Text << '\n';
}
bool ItemFileExists(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool ItemDirectoryExists(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace tarnwall
