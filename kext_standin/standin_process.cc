/*
 * Launches programs as child processes under a chosen root and connects to their UNIX sockets.
 * RunProgram handles one-shot commands: it spawns, waits without a time limit and collects the
 * output. StandinProcess handles a long-running child: Start spawns it and polls its control
 * socket, while Stop and Wait reap it. They share pid_ and status_; once pid_ is not positive
 * there is nothing to signal or reap, and the stored status is returned instead.
 */
#include "kext_standin/standin_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kext_client/records.h"
#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"
#include "platform/base/test_programs.h"
#include "platform/kernctl/kernctl_wire.h"

namespace kestrune {
namespace {

// Monotonic, so a change of the wall clock cannot stretch or cut short a deadline.
long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Forks and execs argv with the environment plus KESTRUNE_ROOT and `env`;
// standard output and error go to `log_path` (appended) when not empty.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& root,
            const std::vector<std::string>& env, const std::string& log_path) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    // An inherited value is dropped because a lookup could find it before the one added below. The
    // 14 characters include the "=", so a longer name with the same beginning is kept.
    if (strncmp(*e, "KESTRUNE_ROOT=", 14) != 0) envs.push_back(*e);
  }
  envs.push_back("KESTRUNE_ROOT=" + root);
  for (const auto& e : env) envs.push_back(e);
  // These pointers borrow from `argv` and `envs`, which must stay unchanged until execve. Building
  // them before the fork leaves the child only plain system calls to make.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  int log_fd = -1;
  if (!log_path.empty()) log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = fork();
  if (pid == 0) {
    if (log_fd >= 0) {
      dup2(log_fd, 1);
      dup2(log_fd, 2);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execve(cargv[0], cargv.data(), cenv.data());
    // A failed execve thus reaches the parent as exit status 127. _exit skips the exit handlers
    // and stdio buffers copied from the parent.
    _exit(127);
  }
  if (log_fd >= 0) close(log_fd);
  return pid;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, const std::string& root,
               const std::vector<std::string>& env, std::string* output) {
  std::string log = output ? root + "/run.log" : "";
  // Spawn appends, so output of an earlier run would otherwise be returned too.
  if (!log.empty()) unlink(log.c_str());
  pid_t pid = Spawn(argv, root, env, log);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    *output = ss.str();
  }
  return DecodeStatus(status);
}

int ConnectUnix(const std::string& path) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The terminating NUL must fit as well: with the 108 bytes Linux gives sun_path, the longest
  // path is 107.
  if (path.size() >= sizeof(sun.sun_path)) return -1;
  memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool FeedBytes(const std::string& feed_path, const std::string& bytes) {
  int fd = ConnectUnix(feed_path);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == bytes.size();
}

StandinProcess::StandinProcess(std::string root, std::vector<std::string> env)
    : root_(std::move(root)), env_(std::move(env)) {
  log_path_ = root_ + "/kestrunenke.log";
}

StandinProcess::~StandinProcess() {
  if (pid_ > 0) Stop(SIGKILL);
}

std::string StandinProcess::control_path() const {
  return root_ + LinuxSystemPath(kKernelControlDir) + "/" + kKextControlName;
}

bool StandinProcess::Start() {
  std::string program = program_;
  if (program.empty()) {
    SysResult found = FindTestProgram(kStandinProgram, &program);
    if (!found.ok()) {
      start_failure_ = found.message + "\n";
      return false;
    }
  }
  pid_ = Spawn({program}, root_, env_, log_path_);
  if (pid_ < 0) return false;
  long deadline = NowMs() + 10000;
  while (NowMs() < deadline) {
    int fd = ConnectUnix(control_path());
    if (fd >= 0) {
      close(fd);
      return true;
    }
    // Anything but -2 means the child has ended and been reaped, so polling stops early with its
    // status kept.
    if (Wait(0) != -2) return false;
    usleep(5000);
  }
  // On a timeout the child still runs and pid_ stays set, so Stop or the destructor can end it.
  return false;
}

bool WaitForChild(pid_t pid, int timeout_ms, int* status) {
  long deadline = NowMs() + timeout_ms;
  for (;;) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    // Checked after waitpid, so a timeout of 0 still polls once.
    if (NowMs() >= deadline) return false;
    usleep(2000);
  }
}

int StandinProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return status_;
  int status = 0;
  if (!WaitForChild(pid_, timeout_ms, &status)) return -2;
  // A reaped pid may be given to another process, which a later kill would hit.
  pid_ = -1;
  status_ = DecodeStatus(status);
  return status_;
}

int StandinProcess::Stop(int sig) {
  if (pid_ <= 0) return status_;
  kill(pid_, sig);
  int st = Wait(10000);
  if (st == -2) {
    kill(pid_, SIGKILL);
    st = Wait(10000);
  }
  return st;
}

std::string StandinProcess::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << start_failure_ << in.rdbuf();
  return ss.str();
}

}  // namespace kestrune
