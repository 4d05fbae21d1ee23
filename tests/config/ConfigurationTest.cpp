/*
 * Tests TConfiguration::Assign, which copies the edited settings onto the live object while
 * keeping the live TruncateInterval and LastLogWriteDate. The SpeedLimit collection is copied item
 * by item, not shared, and assigning an unrelated TComponent raises EConvertError.
 */
#include <gtest/gtest.h>

#include "config/ConfigurationObject.h"

namespace tarnwall {
namespace {

TEST(Configuration, AssignKeepsTruncateIntervalAndLastLogWriteDate) {
  TConfiguration live, edited;
  live.TruncateInterval = 7;
  live.LastLogWriteDate = 45000.5;
  edited.MaxConcurrentThreads = 3;
  edited.Encrypted = true;
  edited.TruncateInterval = 1;
  edited.LastLogWriteDate = 1.0;
  edited.SpeedLimit().Add()->Name = "C:\\";
  live.Assign(&edited);
  EXPECT_EQ(live.MaxConcurrentThreads, 3);
  EXPECT_TRUE(live.Encrypted);
  EXPECT_EQ(live.TruncateInterval, 7);
  EXPECT_EQ(live.LastLogWriteDate, 45000.5);
  ASSERT_EQ(live.SpeedLimit().Count(), 1);
  // Different item pointers show the collection was copied item by item.
  EXPECT_NE(live.SpeedLimit().Items(0), edited.SpeedLimit().Items(0)); // copied, not shared
  TComponent other;
  EXPECT_THROW(live.Assign(&other), EConvertError);
}

} // namespace
} // namespace tarnwall
