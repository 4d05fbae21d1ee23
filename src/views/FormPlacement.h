// Window placement as plain geometry, so that it is tested without a display.
// The windows hand in their size and the screen, taskbar and pointer; the
// result is the new top-left corner.
#pragma once

namespace tarnwall {

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

struct TFormGeometry {
  int Left = 0, Top = 0, Width = 0, Height = 0;
};

struct TScreenInfo {
  int Width = 0, Height = 0;
  bool HasTaskbar = false;
  TRect Taskbar; // as the shell reports it: overhangs the screen edges it is not on
  int PointerX = 0, PointerY = 0;
};

// Centres the form on the screen.
void CentreForm(TFormGeometry& Form, const TScreenInfo& Screen);
// Centres the form on the pointer, kept inside the screen area the taskbar
// leaves free; when the form is larger than that area its top-left corner wins.
void CentreFormOverMouse(TFormGeometry& Form, const TScreenInfo& Screen);

// Where a dialog of the main window opens: over the pointer when the
// configuration's CentreWindowsOverMouse is on and the pointer is on the main
// window (a click there opened it); otherwise over the main window, or over
// the screen while the main window is not shown (the tray's menu).
enum class TDialogAnchor { Pointer, Owner, Screen };
TDialogAnchor DialogAnchor(bool CentreOverMouse, bool OwnerShown, const TFormGeometry& Owner, int PointerX,
                           int PointerY);

} // namespace tarnwall
