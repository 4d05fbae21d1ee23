/*
 * Puts the copy manager's two Yes/No questions and its error reports to the user through
 * platform::ShowMessageBox. A question returns true only for a Yes answer, and an error gets an OK
 * box with an exclamation icon.
 */
#include "manager/CopyManager.h"

#include "platform/MessageBox.h"

namespace tarnwall {

// The manager gets a TSubject of its own and keeps Logger by address, so the logger must outlive
// it.
TCopyManager::TCopyManager(TAppLogger& Logger) : TCustomCopyManager(std::make_unique<TSubject>(), &Logger) {}

bool TCopyManager::ConfirmThreadTermination() {
  return platform::ShowMessageBox("Thread is currently running - this action will terminate the thread, are you sure ?",
                                  "Warning", platform::mbYesNo, platform::miQuestion) == platform::mrYes;
}

bool TCopyManager::ConfirmKeepWaiting(TCopyBase& Thread) {
  // A run without an item is still asked about, with an empty name in the text.
  std::string name = Thread.Item() != nullptr ? Thread.Item()->Name : std::string();
  return platform::ShowMessageBox("Timed out while trying to shut-down item " + name +
                                      ", do you want to continue to wait for this thread to complete it's processing ?",
                                  "Thread did not respond", platform::mbYesNo, platform::miQuestion) == platform::mrYes;
}

void TCopyManager::ShowError(const std::string& Text) {
  platform::ShowMessageBox(Text, "Tarnwall error message", platform::mbOK, platform::miExclamation);
}

} // namespace tarnwall
