/*
 * Checks that column widths written under a dialog's section come back from that section. It also
 * checks that reading gives -1 for each column that is missing, not a number, zero or negative, or
 * in a section never written. A scratch home keeps the registry private to each test.
 */
#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "views/ColumnWidths.h"

namespace tarnwall {
namespace {

using namespace platform;

TEST(ColumnWidths, WidthsComeBackFromTheSectionTheyWereWrittenTo) {
  test::ScopedHome home;
  {
    TRegistry reg(HKEY_CURRENT_USER);
    WriteColumnWidths(reg, "VolLoadDialog", {120, 90, 80, 100});
  }
  TRegistry reg(HKEY_CURRENT_USER);
  EXPECT_EQ(ReadColumnWidths(reg, "VolLoadDialog", 4), (std::vector<int>{120, 90, 80, 100}));
  EXPECT_TRUE(reg.KeyExists("\\Software\\ORVANE\\Tarnwall\\VolLoadDialog"));
  EXPECT_EQ(ReadColumnWidths(reg, "OtherDialog", 2), (std::vector<int>{-1, -1}));
  // Reading leaves no key open.
  EXPECT_FALSE(reg.HasCurrentKey());
}

TEST(ColumnWidths, MissingBadOrNonPositiveValuesKeepTheDefault) {
  test::ScopedHome home;
  TRegistry reg(HKEY_CURRENT_USER);
  WriteColumnWidths(reg, "VolLoadDialog", {0, -5, 70});
  ASSERT_TRUE(reg.OpenKey("\\Software\\ORVANE\\Tarnwall\\VolLoadDialog", false));
  reg.WriteString("Column2", "wide");
  reg.CloseKey();
  EXPECT_EQ(ReadColumnWidths(reg, "VolLoadDialog", 4), (std::vector<int>{-1, -1, -1, -1}));
}

} // namespace
} // namespace tarnwall
