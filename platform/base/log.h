// NSLog: one line to the system log (syslog, facility user) and the same line
// to standard error. Tests swap the sink to capture what was logged.
#ifndef KESTRUNE_PLATFORM_BASE_LOG_H_
#define KESTRUNE_PLATFORM_BASE_LOG_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Where NSLog lines go. Implementations must be thread-safe: the notifier logs
// from its main thread and its background worker.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Receives one formatted message exactly as the caller formatted it
  // (messages of the kernel client end in "\n"). Must not fail or throw.
  virtual void Write(std::string_view message) = 0;
};

// The sink used by NSLog until one is installed: syslog(LOG_USER | LOG_NOTICE)
// and standard error (a final line feed is added when the message lacks one).
LogSink* DefaultLogSink();

// Installs `sink` for all later NSLog calls and returns the previous one. The
// caller keeps ownership; nullptr restores the default sink. Thread-safe.
LogSink* SetLogSink(LogSink* sink);

// Formats like printf and hands the message to the current sink. Never fails.
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A sink that keeps every message in memory; installs itself for its lifetime.
class CapturingLogSink : public LogSink {
 public:
  CapturingLogSink();
  ~CapturingLogSink() override;
  void Write(std::string_view message) override;
  // Returns a copy of the messages logged so far, oldest first.
  std::vector<std::string> messages() const;
  // Returns how many messages contain `needle`.
  size_t Count(std::string_view needle) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  LogSink* previous_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_LOG_H_
