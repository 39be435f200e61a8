#include "kext_standin/connection_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <chrono>
#include <string>

#include "platform/base/log.h"

namespace kestrune {

void ConnectionLog::Write(int64_t now_ms, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteV(now_ms, format, args);
  va_end(args);
}

void ConnectionLog::WriteNow(const char* format, ...) {
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  va_list args;
  va_start(args, format);
  WriteV(now_ms, format, args);
  va_end(args);
}

void ConnectionLog::WriteV(int64_t now_ms, const char* format, va_list args) {
  if (second_start_ms_ < 0 || now_ms - second_start_ms_ >= 1000) {
    second_start_ms_ = now_ms;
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
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(small, sizeof small, format, args);
  if (n >= 0) {
    std::string line;
    if (static_cast<size_t>(n) < sizeof small) {
      line.assign(small, static_cast<size_t>(n));
    } else {
      line.resize(static_cast<size_t>(n) + 1);
      vsnprintf(line.data(), line.size(), format, again);
      line.resize(static_cast<size_t>(n));
    }
    NSLog("%s", line.c_str());
  }
  va_end(again);
}

}  // namespace kestrune
