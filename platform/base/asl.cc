#include "platform/base/asl.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/base/darwin_errno.h"
#include "platform/base/log.h"

namespace kestrune {
namespace {

const char* LevelName(int level) {
  static const char* kNames[] = {"Emergency", "Alert", "Critical", "Error",
                                 "Warning",   "Notice", "Info",     "Debug"};
  return level >= 0 && level <= 7 ? kNames[level] : "Unknown";
}

class SyslogClient : public ASLClient {
 public:
  SyslogClient(const char* ident, bool copy_to_stderr)
      : ident_(ident != nullptr ? ident : program_invocation_short_name), stderr_(copy_to_stderr) {
    // openlog keeps the pointer: ident_ lives as long as the client.
    openlog(ident_.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  }
  ~SyslogClient() override { closelog(); }

  void Write(int level, std::string_view line) override {
    // Under the journal the copy on standard error is the journal's own
    // stream: the line goes there alone, once, at its level.
    if (stderr_ && CurrentLogRoute() == LogRoute::kJournalStream) {
      std::string record = JournalStreamLine(level, line);
      ssize_t ignored = write(STDERR_FILENO, record.data(), record.size());
      (void)ignored;
      return;
    }
    std::string text(line);
    syslog(LOG_DAEMON | (level & LOG_PRIMASK), "%s", text.c_str());
    if (!stderr_) return;
    std::string out = ident_ + "[" + std::to_string(getpid()) + "] <" + LevelName(level) + ">: " + text + "\n";
    // One write per line, so lines stay whole; a closed stderr is no error.
    ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
    (void)ignored;
  }

 private:
  std::string ident_;
  bool stderr_;
};

// Replaces every "%m" (not "%%m") with the Darwin text of `err`, escaped for
// printf.
std::string ExpandErrno(const char* format, int err) {
  std::string out;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      out += "%%";
      ++p;
    } else if (p[0] == '%' && p[1] == 'm') {
      for (char c : DarwinStrerror(err)) {
        if (c == '%') out += '%';
        out += c;
      }
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<ASLClient> asl_open(const char* ident, const char* facility, uint32_t opts) {
  // syslog has no named facilities: the syslog facility is daemon, and a
  // client opened without an identity carries the ASL facility's name
  // ("HelperTools") as its ident, so that its lines can be found by it.
  return std::make_unique<SyslogClient>(ident != nullptr ? ident : facility, (opts & ASL_OPT_STDERR) != 0);
}

std::unique_ptr<ASLMessage> asl_new(int type) {
  auto m = std::make_unique<ASLMessage>();
  m->type = type;
  return m;
}

int asl_log(aslclient client, aslmsg /*msg*/, int level, const char* format, ...) {
  int err = errno;
  if (client == nullptr) return -1;
  std::string fmt = ExpandErrno(format, err);
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = vsnprintf(small, sizeof(small), fmt.c_str(), args);
  va_end(args);
  std::string line;
  if (n < 0) {
    line = fmt;
  } else if (static_cast<size_t>(n) < sizeof(small)) {
    line.assign(small, n);
  } else {
    line.resize(n + 1);
    vsnprintf(line.data(), line.size(), fmt.c_str(), copy);
    line.resize(n);
  }
  va_end(copy);
  client->Write(level, line);
  errno = err;
  return 0;
}

}  // namespace kestrune
