/*
 * Checks that toolbar layout bytes are stored per window name in the registry under a scoped home:
 * a name never written reads as empty, a second write replaces the first, each window keeps its
 * own bytes, and no current key is left open.
 */
#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "views/ToolbarLayout.h"

namespace tarnwall {
namespace {

using namespace platform;

TEST(ToolbarLayout, EachWindowGetsBackItsOwnBytes) {
  test::ScopedHome home;
  TRegistry reg(HKEY_CURRENT_USER);
  EXPECT_TRUE(ReadToolbarLayout(reg, "ActivityForm").empty());
  WriteToolbarLayout(reg, "ActivityForm", {0, 1, 2, 255});
  WriteToolbarLayout(reg, "MirrorMainForm", {7});
  WriteToolbarLayout(reg, "ActivityForm", {9, 8}); // replaces
  EXPECT_EQ(ReadToolbarLayout(reg, "ActivityForm"), (std::vector<uint8_t>{9, 8}));
  EXPECT_EQ(ReadToolbarLayout(reg, "MirrorMainForm"), (std::vector<uint8_t>{7}));
  EXPECT_TRUE(reg.KeyExists("\\SOFTWARE\\ORVANE\\TARNWALL\\ActivityForm"));
  EXPECT_FALSE(reg.HasCurrentKey());
}

} // namespace
} // namespace tarnwall
