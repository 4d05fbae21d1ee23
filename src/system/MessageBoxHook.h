// A stand-in for the message-box interface of the platform layer, used by the
// modules that report to the user from places where no window is at hand (the
// leak check of the activity log, the exception notifier). Once the platform
// layer offers its message box, the default hook should forward to it.
#pragma once

#include <functional>
#include <string>

namespace tarnwall {

enum class TMessageBoxIcon { Information, Exclamation, Error };

// Shows Text with the caption Caption; the answer is always OK.
using TMessageBoxHook = std::function<void(const std::string& Text, const std::string& Caption, TMessageBoxIcon Icon)>;

// Writes "Caption: Text" and a line break to standard error, as a headless run does.
void StderrMessageBox(const std::string& Text, const std::string& Caption, TMessageBoxIcon Icon);

} // namespace tarnwall
