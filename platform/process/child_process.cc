#include "platform/process/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrune {
namespace {

// Writes "LISTEN_PID=<pid>" into `buf` (room for 32 bytes) with
// async-signal-safe steps only, for the child between fork and exec.
void FormatListenPid(char* buf, pid_t pid) {
  static const char kName[] = "LISTEN_PID=";
  char* p = buf;
  for (const char* n = kName; *n != '\0'; ++n) *p++ = *n;
  char digits[24];
  int len = 0;
  unsigned long v = static_cast<unsigned long>(pid);
  do {
    digits[len++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (len > 0) *p++ = digits[--len];
  *p = '\0';
}

// In the child, between fork and exec: only async-signal-safe calls. Returns
// only on failure, with the errno to report.
int SetUpAndExec(const ChildSpec& launch, const char* path, char* const* argv, char* const* envp,
                 char* listen_pid, int report) {
  // Dispositions set to be ignored survive exec, and so does the mask; the
  // program must start as if from a shell.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (listen_pid != nullptr) FormatListenPid(listen_pid, getpid());

  // Every source first moves above the highest target, so that placing one
  // descriptor can never overwrite another that is still to be placed (the
  // report pipe included).
  const int top = 3 + static_cast<int>(launch.pass_fds.size());
  int moved_report = fcntl(report, F_DUPFD_CLOEXEC, top);
  if (moved_report < 0) return errno;
  int std_sources[3] = {launch.stdin_fd, launch.stdout_fd, launch.stderr_fd};
  int std_moved[3] = {-1, -1, -1};
  int null_fd = -1;
  for (int i = 0; i < 3; ++i) {
    int src = std_sources[i];
    if (src == kChildInherit) continue;
    if (src == kChildDevNull) {
      if (null_fd < 0) null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd < 0) return errno;
      src = null_fd;
    }
    std_moved[i] = fcntl(src, F_DUPFD_CLOEXEC, top);
    if (std_moved[i] < 0) return errno;
  }
  // pass_fds is small (the callers pass one or two descriptors).
  int pass_moved[16];
  size_t npass = launch.pass_fds.size();
  if (npass > sizeof(pass_moved) / sizeof(pass_moved[0])) return EINVAL;
  for (size_t i = 0; i < npass; ++i) {
    pass_moved[i] = fcntl(launch.pass_fds[i], F_DUPFD_CLOEXEC, top);
    if (pass_moved[i] < 0) return errno;
  }
  // dup2 gives the target without close-on-exec; the moved copies have it
  // and go at the exec.
  for (int i = 0; i < 3; ++i) {
    if (std_moved[i] >= 0 && dup2(std_moved[i], i) != i) return errno;
  }
  for (size_t i = 0; i < npass; ++i) {
    int target = 3 + static_cast<int>(i);
    if (dup2(pass_moved[i], target) != target) return errno;
  }
  report = moved_report;
  execve(path, argv, envp);
  int err = errno;
  (void)!write(report, &err, sizeof(err));
  _exit(127);
}

class LinuxChildProcesses : public ChildProcesses {
 public:
  SysResult Spawn(const ChildSpec& launch) override {
    const std::string& path = launch.path.empty() && !launch.argv.empty() ? launch.argv[0] : launch.path;
    if (launch.argv.empty() || path.empty()) return SysResult::Fail(EINVAL);
    // Everything the child needs is made before the fork: it may not
    // allocate memory (another thread may hold the allocator's lock).
    std::vector<char*> argv;
    for (const std::string& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (launch.env) {
      for (const std::string& e : *launch.env) envp.push_back(const_cast<char*>(e.c_str()));
    } else {
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) envp.push_back(*e);
    }
    char listen_pid[40] = "";
    if (launch.set_listen_pid) envp.push_back(listen_pid);
    envp.push_back(nullptr);

    // Closed by a successful exec; carries the errno of a failed one.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return SysResult::Fail(errno);
    pid_t pid = fork();
    if (pid < 0) {
      int err = errno;
      close(report[0]);
      close(report[1]);
      return SysResult::Fail(err);
    }
    if (pid == 0) {
      close(report[0]);
      int err = SetUpAndExec(launch, path.c_str(), argv.data(), envp.data(),
                             launch.set_listen_pid ? listen_pid : nullptr, report[1]);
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
    if (n == static_cast<ssize_t>(sizeof(exec_error))) {
      int status = 0;
      Wait(pid, &status).IgnoreError();
      return SysResult::Fail(exec_error != 0 ? exec_error : EIO);
    }
    return SysResult::Ok(pid);
  }

  SysResult Wait(pid_t pid, int* status) override {
    for (;;) {
      pid_t r = waitpid(pid, status, 0);
      if (r >= 0) return SysResult::Ok(r);
      if (errno != EINTR) return SysResult::Fail(errno);
    }
  }
};

}  // namespace

int ExitStatusOf(int raw_status) {
  if (WIFEXITED(raw_status)) return WEXITSTATUS(raw_status);
  if (WIFSIGNALED(raw_status)) return 128 + WTERMSIG(raw_status);
  return 255;
}

ChildProcesses* DefaultChildProcesses() {
  static LinuxChildProcesses service;
  return &service;
}

}  // namespace kestrune
