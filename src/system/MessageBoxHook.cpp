/*
 * Two notice-box hooks: one writes the caption and text to standard error and flushes at once; the
 * other asks the current platform message box with an OK button.
 */
#include "system/MessageBoxHook.h"

#include <cstdio>

#include "platform/MessageBox.h"

namespace tarnwall {

void StderrMessageBox(const std::string& Text, const std::string& Caption, TMessageBoxIcon) {
  std::fprintf(stderr, "%s: %s\n", Caption.c_str(), Text.c_str());
  std::fflush(stderr);
}

void PlatformMessageBox(const std::string& Text, const std::string& Caption, TMessageBoxIcon Icon) {
  // Any icon other than Exclamation or Error shows as information.
  platform::TMessageIcon icon = platform::miInformation;
  if (Icon == TMessageBoxIcon::Exclamation) icon = platform::miExclamation;
  if (Icon == TMessageBoxIcon::Error) icon = platform::miError;
  platform::TMessageBox::Current().Ask({Text, Caption, platform::mbOK, icon});
}

} // namespace tarnwall
