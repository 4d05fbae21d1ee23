// When the main window shows, hides and minimises: decided here so that the
// way back is always there. A window is hidden only while a system tray
// shows the icon that brings it back; without a tray it is minimised to the
// taskbar, where the window manager keeps it.
//
// Plain functions, no state: any thread.
#pragma once

namespace tarnwall {

// What the window's close button does.
enum class TCloseAction {
  Exit,       // MinimizeOnClose off: the program ends (after its questions)
  HideToTray, // a tray is there: the window goes, the icon stays
  Minimize,   // no tray: minimised to the taskbar
};
TCloseAction CloseAction(bool MinimizeOnClose, bool TrayAvailable);

// Whether a window that was just minimised leaves the taskbar too (the
// configuration's FormOnTaskBar off): only with a tray to come back from.
bool HideWhenMinimized(bool FormOnTaskBar, bool TrayAvailable);

// How the window starts.
enum class TStartShow {
  Normal,
  Minimized, // on the taskbar
  Hidden,    // the tray icon only
};
// IsMinimized (stored at the last close) with FormOnTaskBar off starts in the
// tray, but only when there is a tray; otherwise minimised on the taskbar.
TStartShow StartShow(bool IsMinimized, bool FormOnTaskBar, bool TrayAvailable);

// The one tray message that says where a closed window went ("still running
// in the tray"), given once per run of the program.
inline constexpr const char* HiddenToTrayTitle = "Tarnwall is still running";
inline constexpr const char* HiddenToTrayText =
    "Backups go on in the background. Click the tray icon to show the window, or choose Exit from its menu to end "
    "the program.";

} // namespace tarnwall
