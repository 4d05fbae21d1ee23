// The injectable clock: "Now" as a TDateTime in local time.
//
// Everything that asks for the current date and time (schedules, log entries,
// statistics) calls Now(), which reads the process-wide current clock: the
// system clock unless a test installs another one with TScopedClock.
//
// Threads: Now() and the clocks' reads are safe from any thread, also while a
// test sets or advances a manual clock. Install and remove clocks while no
// other thread reads through Current(), and keep a clock alive while it is
// installed. Timers of the event loop do not follow this clock.
#pragma once

#include <atomic>

#include "base/DateTime.h"

namespace tarnwall::platform {

class TClock {
public:
  TClock() = default;
  TClock(const TClock&) = delete;
  TClock& operator=(const TClock&) = delete;
  virtual ~TClock() = default;

  virtual TDateTime Now() const = 0;

  // The process-wide clock (the system clock unless one is installed).
  static const TClock& Current();
};

// The host's wall clock in local time, with milliseconds.
class TSystemClock final : public TClock {
public:
  TDateTime Now() const override;
};

// A clock that stands still until told otherwise.
class TManualClock final : public TClock {
public:
  explicit TManualClock(TDateTime Start) : now_(Start) {}

  TDateTime Now() const override { return now_.load(); }
  void Set(TDateTime Value) { now_.store(Value); }
  // Moves the clock by Days (negative goes back): Advance(5 * OneMinute).
  void Advance(TDateTime Days) { now_.fetch_add(Days); }

private:
  std::atomic<TDateTime> now_;
};

// Installs a clock as the current one for the guard's lifetime and puts the
// previous one back afterwards. Guards nest (LIFO).
class TScopedClock {
public:
  explicit TScopedClock(const TClock& Clock);
  ~TScopedClock();
  TScopedClock(const TScopedClock&) = delete;
  TScopedClock& operator=(const TScopedClock&) = delete;

private:
  const TClock* previous_;
};

// The current clock's time.
inline TDateTime Now() { return TClock::Current().Now(); }

} // namespace tarnwall::platform
