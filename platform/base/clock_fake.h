// FakeClock: a clock that moves only when a test moves it. Both of its times
// start at fixed points (monotonic: one hour after the clock's epoch, so that
// a test may go back a little; wall: 2024-01-01 00:00:00 UTC) and Advance
// moves them together. Thread-safe: a test may advance it while the code
// under test reads it on another thread.
#ifndef KESTRUNE_PLATFORM_BASE_CLOCK_FAKE_H_
#define KESTRUNE_PLATFORM_BASE_CLOCK_FAKE_H_

#include <atomic>

#include "platform/base/clock.h"

namespace kestrune {

class FakeClock : public Clock {
 public:
  static constexpr Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);
  static constexpr Clock::WallTime kWallStart =
      Clock::WallTime() + std::chrono::seconds(1704067200);

  time_point Now() const override { return kStart + duration(offset_.load()); }
  WallTime WallNow() const override {
    return kWallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            duration(offset_.load()));
  }

  // Moves both times by `d` (which may be negative).
  void Advance(duration d) { offset_ += d.count(); }

 private:
  std::atomic<duration::rep> offset_{0};
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_CLOCK_FAKE_H_
