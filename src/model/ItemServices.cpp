#include "model/ItemServices.h"

#include <sys/stat.h>

#include "platform/Clock.h"
#include "platform/MessageBox.h"

namespace tarnwall {

TDateTime CurrentTime() { return platform::Now(); }

void ShowItemWarning(const std::string& Text, const std::string& Caption) {
  platform::TMessageBox::Current().Ask({Text, Caption, platform::mbOK, platform::miExclamation});
}

// Interim: host paths until the platform file layer is merged.
bool ItemFileExists(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool ItemDirectoryExists(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace tarnwall
