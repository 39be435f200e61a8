// The filter's log lines of judged connections (log level 1 and above): one
// for each connection would let any program that loops over connect write
// the log full (5,333 lines in 6 s from one loop), so at most
// kConnectionLinesPerSecond are written a second; the rest are counted, and
// the first line of a later second is preceded by one that says how many
// were left out. Loop thread only.
#ifndef KESTRUNE_KEXT_STANDIN_CONNECTION_LOG_H_
#define KESTRUNE_KEXT_STANDIN_CONNECTION_LOG_H_

#include <stdarg.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/base/clock.h"

namespace kestrune {

inline constexpr size_t kConnectionLinesPerSecond = 20;

class ConnectionLog {
 public:
  // `clock` (borrowed; null: SystemClock()) measures the seconds.
  explicit ConnectionLog(Clock* clock = nullptr, size_t per_second = kConnectionLinesPerSecond);

  // Writes one line through NSLog, formatted like printf, unless this
  // second's lines are used up (then it is only counted, and not even
  // formatted).
  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Lines left out so far, in all.
  uint64_t left_out() const { return left_out_total_; }

 private:
  Clock* clock_;
  size_t per_second_;
  // The start of the second whose lines are being written; none before the
  // first line.
  std::optional<Clock::time_point> second_start_;
  size_t written_this_second_ = 0;
  uint64_t left_out_ = 0;  // since the last line that said so
  uint64_t left_out_total_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_CONNECTION_LOG_H_
