/*
 * Computes window positions from plain numbers. The centring functions write a new Left and Top
 * into the form, and DialogAnchor only picks which placement a dialog should use.
 */
#include "views/FormPlacement.h"

namespace tarnwall {

void CentreForm(TFormGeometry& Form, const TScreenInfo& Screen) {
  // Integer halves: a 1920-wide screen and an 801-wide form give 960 - 400 = 560.
  Form.Left = Screen.Width / 2 - Form.Width / 2;
  Form.Top = Screen.Height / 2 - Form.Height / 2;
}

TDialogAnchor DialogAnchor(bool CentreOverMouse, bool OwnerShown, const TFormGeometry& Owner, int PointerX,
                           int PointerY) {
  if (!OwnerShown) return CentreOverMouse ? TDialogAnchor::Pointer : TDialogAnchor::Screen;
  // The right and bottom edges are exclusive, so a pointer exactly at Left + Width is off the
  // owner.
  const bool onOwner = PointerX >= Owner.Left && PointerX < Owner.Left + Owner.Width && PointerY >= Owner.Top &&
                       PointerY < Owner.Top + Owner.Height;
  return CentreOverMouse && onOwner ? TDialogAnchor::Pointer : TDialogAnchor::Owner;
}

void CentreFormOverMouse(TFormGeometry& Form, const TScreenInfo& Screen) {
  int minLeft = 0, minTop = 0, maxRight = Screen.Width, maxBottom = Screen.Height;
  if (Screen.HasTaskbar) {
    const TRect& t = Screen.Taskbar;
    // The taskbar overhangs every screen edge except the one it sits on, which identifies that
    // edge; for example, a bottom bar with Top 1040 on a 1080-high screen makes maxBottom 1039.
    if (t.Left < 0 && t.Top < 0 && t.Bottom > Screen.Height) {
      if (t.Right >= minLeft) minLeft = t.Right + 1; // on the left
    } else if (t.Left < 0 && t.Right > Screen.Width && t.Bottom > Screen.Height) {
      if (t.Top <= maxBottom) maxBottom = t.Top - 1; // at the bottom
    } else if (t.Left < 0 && t.Top < 0 && t.Right > Screen.Width) {
      if (t.Bottom >= minTop) minTop = t.Bottom + 1; // at the top
    } else if (t.Top < 0 && t.Right > Screen.Width && t.Bottom > Screen.Height) {
      if (t.Left <= maxRight) maxRight = t.Left - 1; // on the right
    }
  }
  Form.Left = Screen.PointerX - Form.Width / 2;
  Form.Top = Screen.PointerY - Form.Height / 2;
  // Right and bottom are clamped before left and top. For example, pointer x 1900 with width 400
  // gives Left 1700, which is pulled back to 1520 on a 1920-wide screen.
  if (Form.Left + Form.Width > maxRight) Form.Left = maxRight - Form.Width;
  if (Form.Top + Form.Height > maxBottom) Form.Top = maxBottom - Form.Height;
  if (Form.Left < minLeft) Form.Left = minLeft;
  if (Form.Top < minTop) Form.Top = minTop;
}

} // namespace tarnwall
