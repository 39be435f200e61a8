/*
 * Starts the programs of a system test as children and exchanges lines, log text and event records
 * with them. ChildProcess::Start prepares arguments, environment and descriptors, then forks; Send
 * and ReadLine work on the pipes it kept, and Wait or Stop reaps the child. A pid_ above zero
 * means a child that has not been reaped, and every signal or wait depends on it. The remaining
 * functions parse the filter's process list, try out the process connector and write records to
 * the feed socket.
 */
#include "system_test/system_testing.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kext_client/kestrune_client.h"
#include "kext_standin/standin_process.h"
#include "platform/kernctl/kernctl.h"
#include "platform/process/proc_events.h"

extern char** environ;

namespace kestrune {
namespace {

// Monotonic, so setting the wall clock cannot stretch or cut short a deadline computed from it.
long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Follows the shell's convention: exit code 124 stays 124, while death by SIGKILL (9) gives 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& cond, int timeout_ms) {
  long deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    if (cond()) return true;
    usleep(10 * 1000);
  }
  // Catches a condition that came true during the last sleep, and gives a time-out of zero its one
  // check.
  return cond();
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool CopyExecutable(const std::string& from, const std::string& to) {
  std::error_code ec;
  // The error is not looked at here: if the directory is missing, the copy below fails and reports
  // it.
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
  if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec)) {
    return false;
  }
  return chmod(to.c_str(), 0755) == 0;
}

ChildProcess::~ChildProcess() {
  // Wait sets pid_ to -1 once the child is reaped, so no signal goes to a pid the system may have
  // given to another process.
  if (pid_ > 0) Stop(SIGKILL);
  if (in_fd_ >= 0) close(in_fd_);
  if (out_fd_ >= 0) close(out_fd_);
}

bool ChildProcess::Start(const Options& o) {
  log_path_ = o.log_path;
  // The environment: ours, less what the options replace or remove.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v(*e);
    std::string name = v.substr(0, v.find('='));
    // An inherited value is dropped when a new one is added below, so a name never stands twice in
    // the child's environment.
    bool drop = name == "KESTRUNE_ROOT" || o.env.count(name) != 0;
    for (const auto& u : o.unset) drop = drop || name == u;
    if (!drop) env.push_back(v);
  }
  env.push_back("KESTRUNE_ROOT=" + o.root);
  for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // These pointers lead into the strings of env, which must not change from here until execve.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes on 0, 1 and 2
  // lack the flag and survive.
  if (o.pipe_stdin && pipe2(in, O_CLOEXEC) != 0) return false;
  if (o.pipe_stdout && pipe2(out, O_CLOEXEC) != 0) return false;
  int log_fd = -1;
  if (!o.log_path.empty()) {
    log_fd = open(o.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(o.pipe_stdin ? in[0] : null_fd, 0);
    dup2(o.pipe_stdout ? out[1] : (log_fd >= 0 ? log_fd : null_fd), 1);
    dup2(log_fd >= 0 ? log_fd : null_fd, 2);
    execve(argv[0], argv.data(), envp.data());
    // Unlike exit, this runs none of the exit handlers and flushes none of the stdio buffers
    // copied from the test.
    _exit(127);
  }
  if (log_fd >= 0) close(log_fd);
  if (null_fd >= 0) close(null_fd);
  if (o.pipe_stdin) {
    close(in[0]);
    in_fd_ = in[1];
  }
  if (o.pipe_stdout) {
    // While the parent held this write end, reading would never reach the end of the output after
    // the child ended.
    close(out[1]);
    out_fd_ = out[0];
  }
  if (pid < 0) return false;
  pid_ = pid;
  status_ = -1;
  return true;
}

int ChildProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return status_;
  int status = 0;
  // pid_ stays set on a time-out, so Wait can be called again.
  if (!WaitForChild(pid_, timeout_ms, &status)) return -2;
  pid_ = -1;
  status_ = DecodeStatus(status);
  return status_;
}

int ChildProcess::Stop(int sig, int timeout_ms) {
  if (pid_ <= 0) return status_;
  kill(pid_, sig);
  int st = Wait(timeout_ms);
  if (st == -2) {
    kill(pid_, SIGKILL);
    Wait(10000);
    // The status of the forced kill stays in status_, where a later Wait finds it.
    return -2;  // it did not end by itself
  }
  return st;
}

std::string ChildProcess::log() const {
  if (log_path_.empty()) return "";
  return ReadWholeFile(log_path_).value_or("");
}

bool ChildProcess::Send(const std::string& line) {
  if (in_fd_ < 0) return false;
  std::string bytes = line + "\n";
  // A child that has ended must fail the write, not end the test.
  signal(SIGPIPE, SIG_IGN);
  return write(in_fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Looks in out_buffer_ before the clock, so a buffered line is returned even with a time-out of
// zero. Reading "ab\ncd" returns "ab" and keeps "cd" for the next call; text without a line feed
// is never returned.
std::optional<std::string> ChildProcess::ReadLine(int timeout_ms) {
  long deadline = NowMs() + timeout_ms;
  for (;;) {
    size_t nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    long left = deadline - NowMs();
    if (out_fd_ < 0 || left <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the time left is computed
    // afresh.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    out_buffer_.append(buf, static_cast<size_t>(n));
  }
}

// One deadline covers all the lines read, so a chatty child cannot extend it. Skipped lines are
// consumed: a later call does not see them.
std::optional<std::string> ChildProcess::ReadUntil(const std::string& prefix, int timeout_ms,
                                                   std::vector<std::string>* skipped) {
  long deadline = NowMs() + timeout_ms;
  for (;;) {
    long left = deadline - NowMs();
    if (left <= 0) return std::nullopt;
    auto line = ReadLine(static_cast<int>(left));
    if (!line) return std::nullopt;
    if (StartsWith(*line, prefix)) return line;
    if (skipped != nullptr) skipped->push_back(*line);
  }
}

std::map<pid_t, FilterProc> ParseFilterProcs(const std::string& text) {
  std::map<pid_t, FilterProc> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Empty fields count: "12\tcurl\t/bin/curl\t" has four, the last one empty, and is kept, while
    // a line without that last tab has three and is passed over.
    if (f.size() != 4) continue;
    out[static_cast<pid_t>(atol(f[0].c_str()))] = FilterProc{f[1], f[2], f[3]};
  }
  return out;
}

std::optional<std::map<pid_t, FilterProc>> ReadFilterProcs() {
  KestruneClient client;
  std::optional<std::string> text = client.readProcs();
  if (!text) return std::nullopt;
  // The reply ends in one NUL.
  std::string t = *text;
  while (!t.empty() && t.back() == '\0') t.pop_back();
  return ParseFilterProcs(t);
}

bool ProcessConnectorWorks(std::string* why) {
  if (geteuid() != 0) {
    *why = "the process connector needs root";
    return false;
  }
  KernelQueue* q = DefaultKernelQueue();
  SysResult kq = q->kqueue();
  if (!kq.ok()) {
    *why = std::string("process connector not available: ") + strerror(kq.error);
    return false;
  }
  int fd = static_cast<int>(kq.value);
  KEvent w;
  w.ident = static_cast<uintptr_t>(getpid());
  w.filter = kEVFILT_PROC;
  w.flags = kEV_ADD | kEV_CLEAR;
  w.fflags = kNOTE_EXIT | kNOTE_FORK | kNOTE_EXEC;
  // Registered before the fork, or the event could be missed. A refusal is ignored here because it
  // shows below as no event.
  q->kevent(fd, &w, 1, nullptr, 0, nullptr).IgnoreError();
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  KEvent ev;
  // Bounds the wait, since a connector that stays silent reports no error.
  timespec ts{2, 0};
  SysResult r = q->kevent(fd, nullptr, 0, &ev, 1, &ts);
  q->close(fd).IgnoreError();
  if (!r.ok() || r.value != 1) {
    *why = "the process connector gives no events here (a pid namespace?)";
    return false;
  }
  return true;
}

bool FeedEvents(const std::string& feed_path, const std::vector<kestrune_info>& events) {
  int fd = ConnectUnix(feed_path);
  if (fd < 0) return false;
  bool ok = true;
  for (const auto& e : events) {
    const char* p = reinterpret_cast<const char*>(&e);
    size_t left = sizeof e;
    // A write may take only part of a record: after 100 of 148 bytes, the next one starts at the
    // 101st with 48 left. Once a write fails, ok keeps the remaining records from being sent.
    while (ok && left > 0) {
      ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else {
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
  }
  close(fd);
  return ok;
}

std::string OwnCommandName() {
  std::ifstream f("/proc/self/comm");
  std::string s;
  // getline drops the line feed that the kernel puts after the name.
  std::getline(f, s);
  return s;
}

}  // namespace kestrune
