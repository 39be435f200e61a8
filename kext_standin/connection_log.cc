#include "kext_standin/connection_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "platform/base/log.h"

namespace kestrune {

void ConnectionLog::Write(int64_t now_ms, const char* format, ...) {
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
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  std::string line;
  if (static_cast<size_t>(n) < sizeof small) {
    line.assign(small, static_cast<size_t>(n));
  } else {
    line.resize(static_cast<size_t>(n) + 1);
    va_start(args, format);
    vsnprintf(line.data(), line.size(), format, args);
    va_end(args);
    line.resize(static_cast<size_t>(n));
  }
  NSLog("%s", line.c_str());
}

}  // namespace kestrune
