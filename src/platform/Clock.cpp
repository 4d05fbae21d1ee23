/*
 * Returns the clock installed through an atomic pointer, or a lazily built system clock when none
 * is. The system clock reads the host's real time and adds milliseconds as a fraction of a day.
 */
#include "platform/Clock.h"

#include <ctime>

namespace tarnwall::platform {

namespace {

std::atomic<const TClock*> currentClock{nullptr};

} // namespace

const TClock& TClock::Current() {
  const TClock* clock = currentClock.load(std::memory_order_acquire);
  if (clock != nullptr) return *clock;
  static const TSystemClock systemClock;
  return systemClock;
}

TDateTime TSystemClock::Now() const {
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  // Nanoseconds are cut to whole milliseconds before dividing: 123456789 ns adds 123 ms, never a
  // rounded 124.
  return TimeTToDateTime(now.tv_sec) + static_cast<double>(now.tv_nsec / 1000000) / MSecsPerDay;
}

TScopedClock::TScopedClock(const TClock& Clock) : previous_(currentClock.exchange(&Clock, std::memory_order_acq_rel)) {}

TScopedClock::~TScopedClock() { currentClock.store(previous_, std::memory_order_release); }

} // namespace tarnwall::platform
