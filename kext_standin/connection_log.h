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

namespace kestrune {

inline constexpr size_t kConnectionLinesPerSecond = 20;

class ConnectionLog {
 public:
  explicit ConnectionLog(size_t per_second = kConnectionLinesPerSecond) : per_second_(per_second) {}

  // Writes one line through NSLog, formatted like printf, unless this
  // second's lines are used up (then it is only counted, and not even
  // formatted). `now_ms` is a monotonic time in milliseconds.
  void Write(int64_t now_ms, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // As Write, at the steady clock's now.
  void WriteNow(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Lines left out so far, in all.
  uint64_t left_out() const { return left_out_total_; }

 private:
  void WriteV(int64_t now_ms, const char* format, va_list args);

  size_t per_second_;
  int64_t second_start_ms_ = -1;
  size_t written_this_second_ = 0;
  uint64_t left_out_ = 0;  // since the last line that said so
  uint64_t left_out_total_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_CONNECTION_LOG_H_
