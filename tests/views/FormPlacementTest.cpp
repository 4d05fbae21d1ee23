#include <gtest/gtest.h>

#include "views/FormPlacement.h"

namespace tarnwall {
namespace {

TEST(FormPlacement, CentresAndKeepsInsideTheFreeArea) {
  TScreenInfo screen{1000, 800};
  TFormGeometry form{0, 0, 200, 100};
  CentreForm(form, screen);
  EXPECT_EQ(form.Left, 400);
  EXPECT_EQ(form.Top, 350);

  // Taskbar at the bottom (overhangs left, right and bottom): the form is pushed above it.
  screen.HasTaskbar = true;
  screen.Taskbar = {-2, 760, 1002, 802};
  screen.PointerX = 990;
  screen.PointerY = 790;
  CentreFormOverMouse(form, screen);
  EXPECT_EQ(form.Left, 800);
  EXPECT_EQ(form.Top, 759 - 100);

  // Taskbar on the left: the form starts right of it.
  screen.Taskbar = {-2, -2, 60, 802};
  screen.PointerX = 10;
  screen.PointerY = 10;
  CentreFormOverMouse(form, screen);
  EXPECT_EQ(form.Left, 61);
  EXPECT_EQ(form.Top, 0);

  // A form larger than the free area ends at the area's top-left corner.
  screen.Taskbar = {-2, -2, 1002, 40}; // at the top
  TFormGeometry big{0, 0, 2000, 2000};
  screen.PointerX = 500;
  screen.PointerY = 400;
  CentreFormOverMouse(big, screen);
  EXPECT_EQ(big.Left, 0);
  EXPECT_EQ(big.Top, 41);
}

} // namespace
} // namespace tarnwall
