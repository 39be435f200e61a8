// NSLog: one line to the system log (syslog, facility user) and the same line
// to standard error; under the systemd journal, once, on the journal's
// stream with its priority. Tests swap the sink to capture what was logged.
#ifndef KESTRUNE_PLATFORM_BASE_LOG_H_
#define KESTRUNE_PLATFORM_BASE_LOG_H_

#include <sys/types.h>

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

// Where a program's lines go. Under the systemd journal, standard error is
// the journal's own stream, and syslog reaches the journal too: each line
// would be recorded twice. There the line goes to standard error alone,
// with its priority as the "<N>" prefix that the journal reads (and
// strips); elsewhere (a terminal, a file) to syslog and standard error.
enum class LogRoute { kSyslogAndStderr, kJournalStream };

// The route for a process whose standard error is device `dev`, inode `ino`
// (`have_stderr` false: closed), given JOURNAL_STREAM (null: unset), which
// systemd sets to "<device>:<inode>" of the stream it connects a service's
// output to: kJournalStream only when that names standard error itself (a
// child that inherited the variable but writes elsewhere keeps both). Pure.
LogRoute ChooseLogRoute(const char* journal_stream, bool have_stderr, dev_t dev, ino_t ino);

// The route of this process now, from its environment and standard error
// (asked at each line: a program may point standard error elsewhere).
LogRoute CurrentLogRoute();

// `line` as one record on the journal's stream: "<priority>", the line
// without its final line feeds, a line feed. Pure.
std::string JournalStreamLine(int priority, std::string_view line);

// The sink used by NSLog until one is installed: syslog(LOG_USER | LOG_NOTICE)
// and standard error (a final line feed is added when the message lacks
// one), or under the journal the stream alone at priority notice.
LogSink* DefaultLogSink();

// The system log alone (syslog, facility user, notice): for a command-line
// program whose standard error is a person's terminal, where its own words
// say what happened.
LogSink* SystemLogSink();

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
