/*
 * Tests the clock that Now() reads. By default it is a system clock giving local time. A scoped
 * guard can install a manual clock for its lifetime instead. Guards nest, and each restores the
 * clock it replaced when it ends. A manual clock's Set and Advance are seen by Now() on other
 * threads without it ever moving backwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "platform/Clock.h"

namespace tarnwall::platform {
namespace {

TEST(ClockTest, TheSystemClockIsTheDefaultAndReadsLocalTime) {
  // Now() is only checked against a window built from whole seconds of time(), not against an
  // exact value.
  const TDateTime before = TimeTToDateTime(std::time(nullptr));
  const TDateTime now = Now();
  // time() may read a coarse clock a few milliseconds behind: allow a second more.
  const TDateTime after = TimeTToDateTime(std::time(nullptr)) + 2 * OneSecond;
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // The dynamic_cast shows that with no guard active, the installed clock is the system clock.
  EXPECT_NE(dynamic_cast<const TSystemClock*>(&TClock::Current()), nullptr);
}

TEST(ClockTest, AManualClockIsSetAndAdvancedAndGuardsNest) {
  const TDateTime monday = EncodeDateTime(2024, 1, 1, 8, 0, 0);
  TManualClock outer(monday);
  {
    TScopedClock installOuter(outer);
    EXPECT_EQ(Now(), monday);
    outer.Advance(5 * OneMinute);
    EXPECT_EQ(FormatDateTimeC(Now()), "2024-01-01 08:05:00");
    {
      TManualClock inner(EncodeDate(2030, 6, 1));
      TScopedClock installInner(inner);
      EXPECT_EQ(Now(), EncodeDate(2030, 6, 1));
    }
    EXPECT_EQ(FormatDateTimeC(Now()), "2024-01-01 08:05:00");
    // Setting one second before a new year and advancing by two shows that Advance carries across
    // the day and year: 23:59:59 + 2 s reads 00:00:01 on 2024-01-01.
    outer.Set(EncodeDateTime(2023, 12, 31, 23, 59, 59));
    outer.Advance(2 * OneSecond);
    EXPECT_EQ(FormatDateTimeC(Now()), "2024-01-01 00:00:01");
  }
  // Once the outer guard has ended, the system clock is back.
  EXPECT_NE(dynamic_cast<const TSystemClock*>(&TClock::Current()), nullptr);
}

TEST(ClockTest, ReadsFromAnotherThreadSeeTheManualClockMove) {
  TManualClock clock(EncodeDate(2024, 1, 1));
  TScopedClock install(clock);
  std::atomic<bool> stop{false};
  // Written only by the reader thread and read after join(), which orders the two.
  bool backwards = false;
  TDateTime last = 0;
  std::thread reader([&] {
    while (!stop) {
      const TDateTime now = Now();
      // Compared with this thread's own previous reading, so any step back in the shared clock
      // shows up.
      if (now < last) backwards = true;
      last = now;
    }
  });
  for (int i = 0; i < 1000; ++i) clock.Advance(OneSecond);
  stop = true;
  reader.join();
  EXPECT_FALSE(backwards);
  // A thousand additions on a day count near 45,000 drift far below a millisecond.
  EXPECT_NEAR(Now(), EncodeDate(2024, 1, 1) + 1000 * OneSecond, 0.5 / MSecsPerDay);
}

} // namespace
} // namespace tarnwall::platform
