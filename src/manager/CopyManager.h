// The copy manager of the program: TCustomCopyManager with its questions put
// to the user through the current message box (a real dialog in the desktop
// program, standard error with the default answer headless).
#pragma once

#include "manager/CustomCopyManager.h"

namespace tarnwall {

class TCopyManager : public TCustomCopyManager {
public:
  // Logger: the program's activity log (not owned).
  explicit TCopyManager(TAppLogger& Logger);

protected:
  // "Thread is currently running - this action will terminate the thread,
  // are you sure ?" (Yes/No): true for Yes.
  bool ConfirmThreadTermination() override;
  // "Timed out while trying to shut-down item %s, ..." (Yes/No): true for Yes.
  bool ConfirmKeepWaiting(TCopyBase& Thread) override;
  // Text with the caption "Tarnwall error message".
  void ShowError(const std::string& Text) override;
};

} // namespace tarnwall
