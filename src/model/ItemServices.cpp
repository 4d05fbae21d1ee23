/*
 * Passes each thing the item model needs on to the platform layer: the clock, a message box with
 * an OK button and an exclamation icon, the file system's existence checks and the query for the
 * longest file name a folder takes.
 */
#include "model/ItemServices.h"

#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"

namespace tarnwall {

TDateTime CurrentTime() { return platform::Now(); }

void ShowItemWarning(const std::string& Text, const std::string& Caption) {
  platform::TMessageBox::Current().Ask({Text, Caption, platform::mbOK, platform::miExclamation});
}

bool ItemFileExists(const std::string& Path) { return platform::Fs().FileExists(Path); }
bool ItemDirectoryExists(const std::string& Path) { return platform::Fs().DirectoryExists(Path); }

std::size_t ItemNameLimit(const std::string& Folder) { return platform::MaxNameLength(Folder); }

} // namespace tarnwall
