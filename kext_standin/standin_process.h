// Test support: runs the real programs of this folder (the stand-in
// `kestrunenke`, the tool `kestrune`) as child processes under a private
// root prefix, for end-to-end tests and benchmarks.
#ifndef KESTRUNE_KEXT_STANDIN_STANDIN_PROCESS_H_
#define KESTRUNE_KEXT_STANDIN_STANDIN_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/test_programs.h"  // TestProgramPath, for the callers' programs
#include "platform/base/test_root.h"      // ScopedTestRoot, for the callers' roots

namespace kestrune {

// The filter's program and the administrator's command line, as
// FindTestProgram and TestProgramPath (platform/base/test_programs.h) name
// them.
inline constexpr char kStandinProgram[] = "kext_standin/kestrunenke";
inline constexpr char kAdminProgram[] = "admin/kestrune";

// Runs `argv` with KESTRUNE_ROOT=`root` and `env` ("NAME=value") added,
// waits for it and returns its exit status (-1 when it could not run or was
// killed). Standard error and output go to *output when given.
int RunProgram(const std::vector<std::string>& argv, const std::string& root,
               const std::vector<std::string>& env, std::string* output);

// Waits up to `timeout_ms` for child `pid` to end; true with its raw wait
// status in *status once it has been reaped, false while it still runs.
bool WaitForChild(pid_t pid, int timeout_ms, int* status);

// Connects a plain UNIX stream socket to `path`; -1 on failure.
int ConnectUnix(const std::string& path);

// Writes `bytes` (whole 148-byte records) on a connection of their own to
// the filter's feed at `feed_path`; whether all of them were written.
bool FeedBytes(const std::string& feed_path, const std::string& bytes);

class StandinProcess {
 public:
  StandinProcess(std::string root, std::vector<std::string> env = {});
  // Stops the process if it still runs.
  ~StandinProcess();

  // Starts kestrunenke and waits (up to 10 s) until its control answers.
  // False when it exits first or never answers (exit_status() then tells),
  // or when the program is not found (log() then says where it looked).
  bool Start();
  // Runs `path` (a link to kestrunenke under another name, say) instead.
  void set_program(std::string path) { program_ = std::move(path); }
  // Sends `sig` and waits for the end; returns the exit status.
  int Stop(int sig);
  // Waits up to `timeout_ms` for the process to end by itself; the exit
  // status, or -2 when it still runs.
  int Wait(int timeout_ms);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int exit_status() const { return status_; }
  // What the process wrote to standard error so far, after why it could
  // not be started when it could not.
  std::string log() const;
  std::string control_path() const;
  std::string feed_path() const { return control_path() + ".feed"; }

 private:
  std::string root_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string log_path_;
  std::string program_;
  std::string start_failure_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_STANDIN_PROCESS_H_
