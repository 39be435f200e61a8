#include "install_tool/command_runner.h"

#include <errno.h>
#include <unistd.h>

#include "platform/process/child_process.h"

namespace kestrune {

namespace {

class ChildCommandRunner : public CommandRunner {
 public:
  int Run(const std::vector<std::string>& argv, int* exit_status) override {
    if (argv.empty()) return EINVAL;
    ChildSpec launch;
    launch.argv = argv;
    launch.stdin_fd = kChildDevNull;
    // The reply lines go to standard output; the command's output must not
    // mix with them, and nobody reads it (its status says what happened;
    // its errors go to standard error).
    launch.stdout_fd = kChildDevNull;
    SysResult r = DefaultChildProcesses()->Spawn(launch);
    if (!r.ok()) return r.error;
    int status = 0;
    SysResult w = DefaultChildProcesses()->Wait(static_cast<pid_t>(r.value), &status);
    if (!w.ok()) return w.error;
    *exit_status = ExitStatusOf(status);
    return 0;
  }
};

}  // namespace

CommandRunner* DefaultCommandRunner() {
  static ChildCommandRunner runner;
  return &runner;
}

}  // namespace kestrune
