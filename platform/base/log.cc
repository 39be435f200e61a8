/*
 * Turns a printf-style call into one message and hands it to the current sink. NSLog formats,
 * loads g_sink and falls back to the default sink when it is null; that sink asks for the route at
 * each message and writes to the journal's stream, or to syslog and standard error.
 * CapturingLogSink puts itself into g_sink and later restores what it found there, so nested ones
 * must end in reverse order.
 */
#include "platform/base/log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

namespace kestrune {
namespace {

class SyslogSink : public LogSink {
 public:
  void Write(std::string_view message) override {
    if (CurrentLogRoute() == LogRoute::kJournalStream) {
      std::string record = JournalStreamLine(LOG_NOTICE, message);
      ssize_t ignored = write(STDERR_FILENO, record.data(), record.size());
      (void)ignored;
      return;
    }
    // The copy supplies the terminating NUL that "%s" needs and a string_view may lack. Passing
    // the text as an argument keeps percent signs in it from being read as conversions.
    std::string line(message);
    syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // One write per message, so lines from different threads stay whole.
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
};

class SystemOnlySink : public LogSink {
 public:
  void Write(std::string_view message) override {
    std::string line(message);
    syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
  }
};

// Null stands for the default sink. The pointer is not owned, and a swap does not wait for a Write
// in progress, so a sink must outlive the calls that may have loaded it.
std::atomic<LogSink*> g_sink{nullptr};

}  // namespace

LogRoute ChooseLogRoute(const char* journal_stream, bool have_stderr, dev_t dev, ino_t ino) {
  if (journal_stream == nullptr || !have_stderr) return LogRoute::kSyslogAndStderr;
  // "<device>:<inode>", both decimal.
  char* end = nullptr;
  // strtoull reports overflow only through errno and leaves it alone on success, so an old value
  // would look like a failure.
  errno = 0;
  unsigned long long d = strtoull(journal_stream, &end, 10);
  // With "2049:77", end stops at the colon. ":77" has no digits, so end stays at the start; "2049"
  // ends in NUL instead of a colon.
  if (errno != 0 || end == journal_stream || *end != ':') return LogRoute::kSyslogAndStderr;
  const char* rest = end + 1;
  unsigned long long i = strtoull(rest, &end, 10);
  if (errno != 0 || end == rest || *end != '\0') return LogRoute::kSyslogAndStderr;
  return d == static_cast<unsigned long long>(dev) && i == static_cast<unsigned long long>(ino)
             ? LogRoute::kJournalStream
             : LogRoute::kSyslogAndStderr;
}

LogRoute CurrentLogRoute() {
  const char* stream = getenv("JOURNAL_STREAM");
  if (stream == nullptr) return LogRoute::kSyslogAndStderr;
  struct stat st;
  bool have = fstat(STDERR_FILENO, &st) == 0;
  return ChooseLogRoute(stream, have, have ? st.st_dev : 0, have ? st.st_ino : 0);
}

std::string JournalStreamLine(int priority, std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // The mask drops the facility bits: LOG_USER | LOG_NOTICE is 13, and 13 & 7 gives "<5>".
  std::string out = "<" + std::to_string(priority & LOG_PRIMASK) + ">";
  out.append(line);
  out.push_back('\n');
  return out;
}

LogSink* DefaultLogSink() {
  static SyslogSink sink;
  return &sink;
}

LogSink* SystemLogSink() {
  static SystemOnlySink sink;
  return &sink;
}

LogSink* SetLogSink(LogSink* sink) { return g_sink.exchange(sink); }

void NSLog(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so a second pass over a long message needs its own copy.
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
    // n does not count the NUL that vsnprintf writes: 2000 characters need 2001 bytes, and the
    // second resize cuts the NUL off again.
    message.resize(n + 1);
    vsnprintf(message.data(), message.size(), format, copy);
    message.resize(n);
  }
  va_end(copy);
  LogSink* sink = g_sink.load();
  (sink != nullptr ? sink : DefaultLogSink())->Write(message);
}

// previous_ is declared last, so mu_ and messages_ are already built when SetLogSink makes this
// object visible to other threads.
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

// Counts messages, not occurrences; an empty needle matches every message.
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
