// The one clock type. Code that reads the time takes a Clock (borrowed, like
// the other platform seams), so that a test moves time by hand with
// FakeClock (clock_fake.h, platform_base_testing); the pure cores take the
// time itself, as a Clock::time_point (monotonic) or a Clock::WallTime.
#ifndef KESTRUNE_PLATFORM_BASE_CLOCK_H_
#define KESTRUNE_PLATFORM_BASE_CLOCK_H_

#include <chrono>

namespace kestrune {

class Clock {
 public:
  // Monotonic time: for waits, deadlines, paces and ages.
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  // Wall-clock time: for what a person reads (a time of day, a date).
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // Now, on the monotonic clock. Thread-safe.
  virtual time_point Now() const = 0;
  // Now, on the wall clock. Thread-safe.
  virtual WallTime WallNow() const = 0;
};

// The machine's clocks (std::chrono::steady_clock and system_clock). Lives
// for the life of the process; thread-safe.
Clock* SystemClock();

// Milliseconds from `from` to `to`, rounded up, and never below 0: how long
// a wait for `to` lasts.
long long MillisecondsUntil(Clock::time_point from, Clock::time_point to);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_CLOCK_H_
