#include "platform/base/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

namespace kestrune {
namespace {

class SyslogSink : public LogSink {
 public:
  void Write(std::string_view message) override {
    std::string line(message);
    syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // One write per message, so lines from different threads stay whole.
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
};

std::atomic<LogSink*> g_sink{nullptr};

}  // namespace

LogSink* DefaultLogSink() {
  static SyslogSink sink;
  return &sink;
}

LogSink* SetLogSink(LogSink* sink) { return g_sink.exchange(sink); }

void NSLog(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  std::string message;
  if (n < 0) {
    message = format;
  } else if (static_cast<size_t>(n) < sizeof(small)) {
    message.assign(small, n);
  } else {
    message.resize(n + 1);
    vsnprintf(message.data(), message.size(), format, copy);
    message.resize(n);
  }
  va_end(copy);
  LogSink* sink = g_sink.load();
  (sink != nullptr ? sink : DefaultLogSink())->Write(message);
}

CapturingLogSink::CapturingLogSink() : previous_(SetLogSink(this)) {}

CapturingLogSink::~CapturingLogSink() { SetLogSink(previous_); }

void CapturingLogSink::Write(std::string_view message) {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.emplace_back(message);
}

std::vector<std::string> CapturingLogSink::messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

size_t CapturingLogSink::Count(std::string_view needle) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& m : messages_) n += m.find(needle) != std::string::npos;
  return n;
}

void CapturingLogSink::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.clear();
}

}  // namespace kestrune
