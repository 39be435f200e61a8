/*
 * Supplies the process-wide real clock and the length of a wait.
 */
#include "platform/base/clock.h"

namespace kestrune {
namespace {

class RealClock : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock* SystemClock() {
  static RealClock clock;
  return &clock;
}

long long MillisecondsUntil(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  // Rounding up keeps a wait from ending early: 1.2 ms left gives 2, not 1.
  return std::chrono::ceil<std::chrono::milliseconds>(to - from).count();
}

}  // namespace kestrune
