/*
 * Turns the close, minimise and start settings into window actions, and hides the window only when
 * a tray is available.
 */
#include "views/WindowLife.h"

namespace tarnwall {

TCloseAction CloseAction(bool MinimizeOnClose, bool TrayAvailable) {
  if (!MinimizeOnClose) return TCloseAction::Exit;
  return TrayAvailable ? TCloseAction::HideToTray : TCloseAction::Minimize;
}

bool HideWhenMinimized(bool FormOnTaskBar, bool TrayAvailable) { return !FormOnTaskBar && TrayAvailable; }

// Reuses HideWhenMinimized so that starting up and minimising agree on when the window leaves the
// taskbar.
TStartShow StartShow(bool IsMinimized, bool FormOnTaskBar, bool TrayAvailable) {
  if (!IsMinimized) return TStartShow::Normal;
  return HideWhenMinimized(FormOnTaskBar, TrayAvailable) ? TStartShow::Hidden : TStartShow::Minimized;
}

} // namespace tarnwall
