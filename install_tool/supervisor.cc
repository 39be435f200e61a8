#include "install_tool/supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "install_tool/job_file.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"
#include "platform/process/child_process.h"

namespace kestrune {

namespace {

// A program that fails within this many seconds of its start is not started
// again before they have passed, so that a broken tool cannot spin.
constexpr int kThrottleSeconds = 10;
// How long a running program gets to end after SIGTERM when we stop.
constexpr int kChildStopSeconds = 5;
constexpr char kSafePath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Who holds the write lock on the pid file at `path`: 0 when nobody does or
// the file is missing. The lock, not the file's text, is the truth: a
// supervisor that was killed leaves its text behind but not its lock.
pid_t LockHolder(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  pid_t holder = 0;
  if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) {
    holder = fl.l_pid;
    if (holder <= 0) {
      // Held from another pid namespace: the file's text is all we have.
      char buf[32] = {};
      ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
      holder = n > 0 ? static_cast<pid_t>(atol(buf)) : -1;
      if (holder == 0) holder = -1;
    }
  }
  close(fd);
  return holder;
}

std::string SocketPath(const JobFile& job) { return RootPath(job.sock_path_name); }

class Supervisor {
 public:
  Supervisor(std::string label, int ready_fd) : label_(std::move(label)), ready_fd_(ready_fd) {}

  int Run() {
    SysResult started = StartUp();
    if (!started.ok()) {
      std::string why = started.ToString();
      NSLog("%s %s: %s", kSupervisorName, label_.c_str(), why.c_str());
      // Let go of the pid file's lock (and whatever else it took) before
      // saying so: the starter may start another supervisor of the job the
      // moment it reads the failure, and that one must find the lock free.
      Cleanup();
      Report(started.error, why);
      return 1;
    }
    NSLog("%s %s: listening on %s", kSupervisorName, label_.c_str(), socket_path_.c_str());
    Report(0, "");
    Loop();
    Cleanup();
    NSLog("%s %s: stopped", kSupervisorName, label_.c_str());
    return 0;
  }

 private:
  void Report(int err, const std::string& why) {
    if (ready_fd_ < 0) return;
    std::string line = std::to_string(err);
    if (err != 0) line += " " + why;
    line += "\n";
    (void)!write(ready_fd_, line.data(), line.size());
    close(ready_fd_);
    ready_fd_ = -1;
  }

  SysResult StartUp() {
    if (!IsValidLabel(label_)) return SysResult::Fail(EINVAL, "not a valid job label");
    JobPaths paths = PathsForLabel(label_);

    // Signals are taken through a signalfd, so they are blocked from here on
    // (and unblocked again in each started program).
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return Fail("sigprocmask");
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) return Fail("signalfd");

    if (SysResult r = MakeParentDirs(paths.supervisor_pid); !r.ok()) return r;
    pid_fd_ = open(paths.supervisor_pid.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (pid_fd_ < 0) return Fail("cannot open " + paths.supervisor_pid);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(pid_fd_, F_SETLK, &fl) != 0) {
      if (errno == EAGAIN || errno == EACCES) {
        return SysResult::Fail(EBUSY, "another supervisor of this job is running");
      }
      return Fail("cannot lock " + paths.supervisor_pid);
    }
    locked_ = true;

    std::ifstream in(paths.job_file, std::ios::binary);
    if (!in) return SysResult::FromErrno(ENOENT, "cannot read " + paths.job_file);
    std::stringstream text;
    text << in.rdbuf();
    if (SysResult r = ParseJobFile(text.str(), label_, &job_); !r.ok()) {
      return r.WithContext(paths.job_file);
    }
    program_ = RootPath(job_.program_arguments.front());
    if (access(program_.c_str(), X_OK) != 0) return Fail("cannot run " + program_);

    if (SysResult r = Listen(); !r.ok()) return r;

    std::string pid_text = std::to_string(getpid()) + "\n";
    if (ftruncate(pid_fd_, 0) != 0 || pwrite(pid_fd_, pid_text.data(), pid_text.size(), 0) !=
                                          static_cast<ssize_t>(pid_text.size())) {
      return Fail("cannot write " + paths.supervisor_pid);
    }
    PrepareChildEnvironment();
    return SysResult::Ok();
  }

  // The call that just failed, with errno, as "<what>: <reason>".
  static SysResult Fail(const std::string& what) {
    return SysResult::FromErrno(errno != 0 ? errno : EIO, what);
  }

  SysResult Listen() {
    socket_path_ = SocketPath(job_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof(addr.sun_path)) {
      return SysResult::Fail(ENAMETOOLONG, "socket path " + socket_path_ + " is longer than " +
                                               std::to_string(sizeof(addr.sun_path) - 1) +
                                               " bytes");
    }
    memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    if (SysResult r = MakeParentDirs(socket_path_); !r.ok()) return r;
    // A socket left by an earlier supervisor that was killed is replaced;
    // anything else at the path is not ours to remove.
    struct stat st;
    if (lstat(socket_path_.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        return SysResult::Fail(EEXIST, socket_path_ + " exists and is not a socket");
      }
      if (unlink(socket_path_.c_str()) != 0) return Fail("cannot remove " + socket_path_);
    }
    // Blocking, as a service manager hands a socket over; the program sets
    // the mode it wants (the mode is shared with it, so this supervisor
    // only ever polls the socket and never relies on either mode).
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return Fail("socket");
    // The socket file takes its mode from the umask at bind time; setting it
    // so means the path is never reachable with wider rights than asked.
    mode_t old_mask = umask(~job_.sock_path_mode & 0777);
    int rc = bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int bind_errno = errno;
    umask(old_mask);
    if (rc != 0) {
      errno = bind_errno;
      return Fail("cannot bind " + socket_path_);
    }
    if (lstat(socket_path_.c_str(), &st) == 0) socket_inode_ = st.st_ino;
    if (chmod(socket_path_.c_str(), job_.sock_path_mode) != 0) {
      return Fail("cannot set the mode of " + socket_path_);
    }
    if (listen(listen_fd_, SOMAXCONN) != 0) return Fail("cannot listen on " + socket_path_);
    return SysResult::Ok();
  }

  void PrepareChildEnvironment() {
    env_.push_back(kSafePath);
    std::string root = RootPrefix();
    if (!root.empty()) env_.push_back("KESTRUNE_ROOT=" + root);
    env_.push_back("LISTEN_FDS=1");
    env_.push_back("LISTEN_FDNAMES=MasterSocket");
  }

  void Loop() {
    for (;;) {
      double now = Now();
      bool watch_socket = child_ == 0 && now >= throttle_until_;
      int timeout_ms = -1;
      if (child_ == 0 && !watch_socket) {
        timeout_ms = static_cast<int>((throttle_until_ - now) * 1000) + 1;
      }
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      int rc = poll(fds, watch_socket ? 2 : 1, timeout_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        NSLog("%s %s: poll: %s", kSupervisorName, label_.c_str(), strerror(errno));
        SleepMs(100);
        continue;
      }
      if (fds[0].revents & POLLIN) {
        if (HandleSignals()) return;
      }
      if (watch_socket && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) StartChild();
    }
  }

  // Returns true when a stop signal came.
  bool HandleSignals() {
    bool stop = false;
    signalfd_siginfo info;
    while (read(signal_fd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      if (info.ssi_signo == SIGCHLD) {
        Reap();
      } else {
        stop = true;
      }
    }
    return stop;
  }

  void Reap() {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid != child_) continue;
      child_ = 0;
      double ran = Now() - child_started_;
      bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
      if (WIFEXITED(status)) {
        NSLog("%s %s: %s (pid %ld) exited with status %d", kSupervisorName, label_.c_str(),
              program_.c_str(), static_cast<long>(pid), WEXITSTATUS(status));
      } else {
        NSLog("%s %s: %s (pid %ld) ended by signal %d", kSupervisorName, label_.c_str(),
              program_.c_str(), static_cast<long>(pid), WTERMSIG(status));
      }
      if (failed && ran < kThrottleSeconds) {
        throttle_until_ = child_started_ + kThrottleSeconds;
        NSLog("%s %s: the program failed %.1f s after its start; not starting it again "
              "for %.1f s", kSupervisorName, label_.c_str(), ran, throttle_until_ - Now());
        DropWaitingConnections();
      }
    }
  }

  // The clients queued for a program that failed would otherwise wait for
  // the throttle and the next failure, without end (they have no time limit):
  // closing them tells them at once that the job does not work.
  void DropWaitingConnections() {
    int dropped = 0;
    for (;;) {
      // The socket's blocking mode is shared with the program, which may set
      // either: ask poll first, so that accept can never block here.
      pollfd waiting = {listen_fd_, POLLIN, 0};
      if (poll(&waiting, 1, 0) != 1 || !(waiting.revents & POLLIN)) break;
      int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;  // EAGAIN: the queue is empty
      }
      close(conn);
      ++dropped;
    }
    if (dropped > 0) {
      NSLog("%s %s: closed %d waiting connection(s)", kSupervisorName, label_.c_str(), dropped);
    }
  }

  void StartChild() {
    ChildSpec launch;
    launch.argv = job_.program_arguments;
    launch.argv.front() = program_;
    launch.env = env_;
    launch.set_listen_pid = true;
    launch.stdin_fd = kChildInherit;
    launch.pass_fds = {listen_fd_};  // the socket, as descriptor 3
    SysResult r = DefaultChildProcesses()->Spawn(launch);
    if (!r.ok()) {
      NSLog("%s %s: cannot start %s: %s", kSupervisorName, label_.c_str(), program_.c_str(),
            strerror(r.error));
      // As for a program that fails at once: wait before the next start, and
      // tell the waiting clients now rather than after the wait.
      throttle_until_ = Now() + kThrottleSeconds;
      DropWaitingConnections();
      return;
    }
    child_ = static_cast<pid_t>(r.value);
    child_started_ = Now();
    NSLog("%s %s: started %s (pid %ld)", kSupervisorName, label_.c_str(), program_.c_str(),
          static_cast<long>(child_));
  }

  void StopChild() {
    if (child_ == 0) return;
    kill(child_, SIGTERM);
    double deadline = Now() + kChildStopSeconds;
    while (child_ != 0 && Now() < deadline) {
      pollfd fd = {signal_fd_, POLLIN, 0};
      poll(&fd, 1, 50);
      Reap();
    }
    if (child_ != 0) {
      kill(child_, SIGKILL);
      int status;
      while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
      }
      child_ = 0;
    }
  }

  void Cleanup() {
    StopChild();
    if (listen_fd_ >= 0) {
      // Only our own socket is removed: a newer one at the path is not.
      struct stat st;
      if (lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
          st.st_ino == socket_inode_) {
        unlink(socket_path_.c_str());
      }
      close(listen_fd_);
      listen_fd_ = -1;
    }
    if (pid_fd_ >= 0) {
      // Emptied while the lock is still held (never another supervisor's
      // file); the lock goes with the close.
      if (locked_ && ftruncate(pid_fd_, 0) != 0) {
        NSLog("%s %s: cannot empty the pid file: %s", kSupervisorName, label_.c_str(),
              strerror(errno));
      }
      close(pid_fd_);
      pid_fd_ = -1;
    }
    if (signal_fd_ >= 0) close(signal_fd_);
    signal_fd_ = -1;
  }

  std::string label_;
  int ready_fd_;
  JobFile job_;
  std::string program_;
  std::string socket_path_;
  ino_t socket_inode_ = 0;
  std::vector<std::string> env_;
  int signal_fd_ = -1;
  int pid_fd_ = -1;
  bool locked_ = false;
  int listen_fd_ = -1;
  pid_t child_ = 0;
  double child_started_ = 0;
  double throttle_until_ = 0;
};

}  // namespace

const char* SupervisorUsage() {
  return "usage: kestrune-launchd <label> [<ready-fd>] | --help | --version\n"
         "  listens on the socket of the installed job <label> and starts its program\n"
         "  with the socket at each connection while it is not running\n"
         "  <ready-fd>      a descriptor that gets \"0\" once the socket listens, or the error\n"
         "  --help          write this text and exit\n"
         "  --version       write the version and exit\n"
         "  KESTRUNE_ROOT   root prefix of every system path (default /)\n";
}

int SupervisorMain(int argc, char** argv) {
  if (argc < 2 || argc > 3 || argv[1][0] == '-') {
    fputs(SupervisorUsage(), stderr);
    return 2;
  }
  int ready_fd = -1;
  if (argc == 3) {
    char* end = nullptr;
    long fd = strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || fd < 0 || fd > 1024 * 1024) {
      fprintf(stderr, "%s: bad ready descriptor %s\n", kSupervisorName, argv[2]);
      return 2;
    }
    ready_fd = static_cast<int>(fd);
    fcntl(ready_fd, F_SETFD, FD_CLOEXEC);
  }
  prctl(PR_SET_NAME, "kestrune-launch", 0, 0, 0);
  if (chdir("/") != 0) {
    // Not fatal: only relative paths would care, and none is used.
  }
  signal(SIGPIPE, SIG_IGN);
  Supervisor supervisor(argv[1], ready_fd);
  return supervisor.Run();
}

pid_t RunningSupervisorPid(std::string_view label) {
  if (!IsValidLabel(label)) return 0;
  return LockHolder(PathsForLabel(label).supervisor_pid);
}

SysResult StopSupervisor(std::string_view label, bool* was_running) {
  *was_running = false;
  if (!IsValidLabel(label)) return SysResult::Fail(EINVAL, "not a valid job label");
  std::string pid_path = PathsForLabel(label).supervisor_pid;
  pid_t pid = LockHolder(pid_path);
  if (pid == 0) return SysResult::Ok();
  *was_running = true;
  if (pid < 0) {
    return SysResult::Fail(EBUSY, "the supervisor holding " + pid_path + " cannot be identified");
  }
  kill(pid, SIGTERM);
  // Up to 10 s for a clean stop (the supervisor gives its program 5 s), then
  // SIGKILL and 2 s more for the lock to go.
  for (int waited = 0; waited < 12000; waited += 20) {
    if (waited == 10000) kill(pid, SIGKILL);
    if (LockHolder(pid_path) == 0) return SysResult::Ok();
    SleepMs(20);
  }
  return SysResult::Fail(EBUSY, "the supervisor (pid " + std::to_string(pid) + ") did not stop");
}

SysResult StartSupervisor(const std::string& program, const std::string& argv0,
                          std::string_view label) {
  std::string label_text(label);
  std::vector<std::string> env = {kSafePath};
  std::string root = RootPrefix();
  if (!root.empty()) env.push_back("KESTRUNE_ROOT=" + root);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0_text = argv0;
  std::string fd_text = "3";
  char* argv[] = {argv0_text.data(), label_text.data(), fd_text.data(), nullptr};

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return SysResult::FromErrno(errno, "pipe");
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(ready[0]);
    close(ready[1]);
    return SysResult::FromErrno(err, "fork");
  }
  if (pid == 0) {
    // A new session, then a second fork, so that the supervisor is neither
    // our child nor in our session, and lives on when we end.
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    close(ready[0]);
    if (ready[1] != 3) {
      if (dup2(ready[1], 3) != 3) _exit(127);
    } else {
      fcntl(3, F_SETFD, 0);
    }
    // Opened after the ready pipe has its place, so it cannot take it.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    // Whatever our caller left open (a pipe it reads to its end, say) must
    // not be held for the supervisor's whole life.
    close_range(4, ~0U, 0);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    umask(022);
    execve(program.c_str(), argv, envp.data());
    char msg[64];
    int len = snprintf(msg, sizeof(msg), "%d cannot start the supervisor program\n", errno);
    (void)!write(3, msg, static_cast<size_t>(len));
    _exit(127);
  }
  close(ready[1]);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  std::string reply;
  double deadline = Now() + 10;
  bool ended = false;
  while (reply.find('\n') == std::string::npos) {
    int left_ms = static_cast<int>((deadline - Now()) * 1000);
    if (left_ms <= 0) break;
    pollfd fd = {ready[0], POLLIN, 0};
    int rc = poll(&fd, 1, left_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    char buf[512];
    ssize_t n = read(ready[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  close(ready[0]);
  size_t newline = reply.find('\n');
  if (newline == std::string::npos) {
    bool was_running = false;
    // What is reported is that it never got ready; the stop is clean-up.
    StopSupervisor(label, &was_running).IgnoreError();
    return ended ? SysResult::Fail(EIO, "the supervisor ended before it was ready")
                 : SysResult::Fail(ETIMEDOUT, "the supervisor did not get ready within 10 s");
  }
  reply.resize(newline);
  char* end = nullptr;
  long err = strtol(reply.c_str(), &end, 10);
  if (end == reply.c_str()) {
    return SysResult::Fail(EIO, "the supervisor answered \"" + reply + "\"");
  }
  if (err == 0) return SysResult::Ok();
  return SysResult::Fail(err > 0 ? static_cast<int>(err) : EIO,
                         *end == ' ' ? std::string(end + 1) : std::string("the supervisor failed"));
}

}  // namespace kestrune
