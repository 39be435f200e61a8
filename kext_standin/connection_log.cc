/*
 * Writes printf-style lines to the log up to a fixed number per second and counts the rest,
 * announcing that count before the next line that gets through.
 */
#include "kext_standin/connection_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <chrono>
#include <string>

#include "platform/base/log.h"

namespace kestrune {

ConnectionLog::ConnectionLog(Clock* clock, size_t per_second)
    : clock_(clock != nullptr ? clock : SystemClock()), per_second_(per_second) {}

void ConnectionLog::Write(const char* format, ...) {
  Clock::time_point now = clock_->Now();
  if (!second_start_ || now - *second_start_ >= std::chrono::seconds(1)) {
    second_start_ = now;
    written_this_second_ = 0;
  }
  if (written_this_second_ >= per_second_) {
    ++left_out_;
    ++left_out_total_;
    return;
  }
  ++written_this_second_;
  if (left_out_ > 0) {
    NSLog("kestrunenke: %llu connection lines were not logged (at most %zu a second)",
          static_cast<unsigned long long>(left_out_), per_second_);
    left_out_ = 0;
  }
  char small[512];
  va_list args, again;
  va_start(args, format);
  // The first vsnprintf uses up `args`; a line that does not fit needs the copy for its second
  // pass.
  va_copy(again, args);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n >= 0) {
    std::string line;
    if (static_cast<size_t>(n) < sizeof small) {
      line.assign(small, static_cast<size_t>(n));
    } else {
      // One byte more for the terminator, cut off again below: 600 characters need 601 bytes.
      line.resize(static_cast<size_t>(n) + 1);
      vsnprintf(line.data(), line.size(), format, again);
      line.resize(static_cast<size_t>(n));
    }
    // Passed as an argument, so a percent sign in the text is not read as a format.
    NSLog("%s", line.c_str());
  }
  va_end(again);
}

}  // namespace kestrune
