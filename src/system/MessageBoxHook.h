// A replaceable notice box for the modules that report to the user from places
// where no window is at hand (the leak check of the activity log, the exception
// notifier). PlatformMessageBox shows it through the program's message-box
// interface; StderrMessageBox serves the leak check at process exit, when the
// message-box services may already be gone.
#pragma once

#include <functional>
#include <string>

namespace tarnwall {

enum class TMessageBoxIcon { Information, Exclamation, Error };

// Shows Text with the caption Caption; the answer is always OK.
using TMessageBoxHook = std::function<void(const std::string& Text, const std::string& Caption, TMessageBoxIcon Icon)>;

// Writes "Caption: Text" and a line break to standard error, as a headless run does.
void StderrMessageBox(const std::string& Text, const std::string& Caption, TMessageBoxIcon Icon);
// Asks the current platform message box (OK button).
void PlatformMessageBox(const std::string& Text, const std::string& Caption, TMessageBoxIcon Icon);

} // namespace tarnwall
