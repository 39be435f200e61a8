// Support for the whole-system tests: the real programs of the build started
// as children under one private root prefix, a reader of the filter's
// process list, a monitoring channel on a thread of its own, and a check that
// the process connector works here.
//
// Every child is forked from the calling thread, so it starts in the network
// namespace that thread is in at that moment. Everything a child needs is
// made before fork (the test's other threads may hold the allocator's lock).
#ifndef KESTRUNE_SYSTEM_TEST_SYSTEM_TESTING_H_
#define KESTRUNE_SYSTEM_TEST_SYSTEM_TESTING_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kext_client/records.h"
#include "kext_standin/event_log_testing.h"
#include "platform/base/test_programs.h"

namespace kestrune {

// Polls `cond` every 10 ms until it holds (true) or `timeout_ms` pass (false;
// cond is asked once more at the end).
bool WaitUntil(const std::function<bool()>& cond, int timeout_ms);

// Reads a whole file; nothing when it cannot be opened.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Copies `from` to `to` with mode 0755; false on failure.
bool CopyExecutable(const std::string& from, const std::string& to);

// A program run as a child with KESTRUNE_ROOT and further variables set.
// Standard error (and output, unless piped) goes to a log file; standard
// input and output can be pipes that the test writes and reads.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv = {};        // argv[0] is the program's path
    std::string root = {};                     // KESTRUNE_ROOT
    std::map<std::string, std::string> env = {};  // set (or replaced) in the child
    std::vector<std::string> unset = {};       // removed from the child's environment
    std::string log_path = {};                 // standard error (and output unless piped)
    bool pipe_stdin = false;
    bool pipe_stdout = false;
  };
  ChildProcess() = default;
  // Kills (SIGKILL) and reaps the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program; false when fork failed. An exec failure shows as
  // exit status 127.
  bool Start(const Options& options);
  // Waits up to timeout_ms for the end; the exit status (128 + signal when
  // killed), or -2 while it still runs. After the end, repeats the status.
  int Wait(int timeout_ms);
  bool Running() { return Wait(0) == -2; }
  // Sends `sig` and waits up to timeout_ms; then as Wait. SIGKILL follows a
  // timeout, so the child never outlives the call by much.
  int Stop(int sig, int timeout_ms = 10000);
  pid_t pid() const { return pid_; }
  std::string log() const;

  // Writes one line (a line feed is added) to the piped standard input.
  bool Send(const std::string& line);
  // The next line of the piped standard output, or nothing at the timeout or
  // the end of the output.
  std::optional<std::string> ReadLine(int timeout_ms);
  // Reads lines until one starts with `prefix` and returns it; the lines read
  // on the way are appended to *skipped when given. Nothing at the timeout.
  std::optional<std::string> ReadUntil(const std::string& prefix, int timeout_ms,
                                       std::vector<std::string>* skipped = nullptr);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int in_fd_ = -1, out_fd_ = -1;
  std::string out_buffer_;
  std::string log_path_;
};

// One entry of the filter's process list as option 21 writes it.
struct FilterProc {
  std::string command, path, digest;
};
// Parses the list (one "pid\tcommand\tpath\tdigest" line per process).
std::map<pid_t, FilterProc> ParseFilterProcs(const std::string& text);
// Reads the filter's process list through KestruneClient::readProcs;
// nothing when it cannot be read.
std::optional<std::map<pid_t, FilterProc>> ReadFilterProcs();

// True when the netlink process connector reports a fork of this process
// here; otherwise false with *why (not root, refused, or a pid namespace that
// silently gets no events). kestruned needs it.
bool ProcessConnectorWorks(std::string* why);

// Writes whole 148-byte records to the stand-in's feed socket at `feed_path`
// in one connection; false when it cannot be reached.
bool FeedEvents(const std::string& feed_path, const std::vector<kestrune_info>& events);

// The calling process's command name (/proc/self/comm).
std::string OwnCommandName();

}  // namespace kestrune

#endif  // KESTRUNE_SYSTEM_TEST_SYSTEM_TESTING_H_
