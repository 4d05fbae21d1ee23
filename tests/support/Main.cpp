#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TempDir.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // No test may touch the user's real settings: every test program starts
  // with its own program folder, and tests that need a clean one make their own.
  tarnwall::test::ScopedHome home;
  return RUN_ALL_TESTS();
}
