#include "install_tool/command_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrune {

namespace {

class ForkExecRunner : public CommandRunner {
 public:
  int Run(const std::vector<std::string>& argv, int* exit_status) override {
    if (argv.empty()) return EINVAL;
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // A pipe with close-on-exec tells the parent whether exec worked.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    pid_t pid = fork();
    if (pid < 0) {
      int err = errno;
      close(report[0]);
      close(report[1]);
      return err;
    }
    if (pid == 0) {
      int null_fd = open("/dev/null", O_RDONLY);
      if (null_fd >= 0) dup2(null_fd, 0);
      dup2(2, 1);
      execv(args[0], args.data());
      int err = errno;
      (void)!write(report[1], &err, sizeof(err));
      _exit(127);
    }
    close(report[1]);
    int exec_error = 0;
    ssize_t n;
    do {
      n = read(report[0], &exec_error, sizeof(exec_error));
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return errno;
    }
    if (n == static_cast<ssize_t>(sizeof(exec_error)) && exec_error != 0) return exec_error;
    *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return 0;
  }
};

}  // namespace

CommandRunner* DefaultCommandRunner() {
  static ForkExecRunner runner;
  return &runner;
}

}  // namespace kestrune
