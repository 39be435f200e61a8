// Runs a system command (systemctl) to its end. A seam so that the systemd
// activation can be tested without systemd.
#ifndef KESTRUNE_INSTALL_TOOL_COMMAND_RUNNER_H_
#define KESTRUNE_INSTALL_TOOL_COMMAND_RUNNER_H_

#include <string>
#include <vector>

namespace kestrune {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `argv` (argv[0] an absolute program path; no shell, no search) and
  // waits for it. Returns 0 with its exit status in `*exit_status` (128 + the
  // signal number when a signal ended it), or the Linux error number when it
  // could not be started. The command's standard output is dropped, so that
  // it never mixes with the reply lines; its standard error is this
  // process's.
  virtual int Run(const std::vector<std::string>& argv, int* exit_status) = 0;
};

// The runner on the platform's child-process service. Thread-safe.
CommandRunner* DefaultCommandRunner();

}  // namespace kestrune

#endif  // KESTRUNE_INSTALL_TOOL_COMMAND_RUNNER_H_
