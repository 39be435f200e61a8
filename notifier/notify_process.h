// Test support: KestruneNotify as a child process with the console
// front-end under a private root and home, driven through its standard
// input and read line by line from its standard output.
#ifndef KESTRUNE_NOTIFIER_NOTIFY_PROCESS_H_
#define KESTRUNE_NOTIFIER_NOTIFY_PROCESS_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/test_programs.h"

extern char** environ;

namespace kestrune {

class NotifyProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // `bind_mounts` (source file, the path it covers): when given, the child
  // runs in a mount namespace of its own, private, with each file mounted
  // over its path (root only), e.g. a hosts file of the test's.
  NotifyProcess(const std::string& root, const std::string& home,
                const std::vector<std::pair<std::string, std::string>>& bind_mounts = {}) {
    std::string program = TestProgramPath("notifier/KestruneNotify");
    // Everything the child needs is made before fork: the test's server
    // threads may hold the allocator's lock at that moment.
    std::vector<std::string> env = {"KESTRUNE_ROOT=" + root, "HOME=" + home,
                                    "KESTRUNE_UI=console"};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("KESTRUNE_ROOT=") && !v.starts_with("HOME=") &&
          !v.starts_with("KESTRUNE_UI=") && !v.starts_with("DISPLAY=")) {
        env.emplace_back(v);
      }
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("KestruneNotify"), nullptr};
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (!bind_mounts.empty()) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          _exit(126);
        }
        for (const auto& [from, over] : bind_mounts) {
          if (mount(from.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(126);
        }
      }
      dup2(in[0], 0);
      dup2(out[1], 1);
      execve(program.c_str(), argv, envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~NotifyProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  void Send(const std::string& line) {
    std::string bytes = line + "\n";
    ASSERT_EQ(write(in_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The next output line, or nothing after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, n);
    }
  }

  // Reads until a line that starts with `prefix` (skipping the probes'
  // notifications), or fails the test.
  std::string Expect(const std::string& prefix) {
    for (;;) {
      auto line = ReadLine();
      if (!line) {
        ADD_FAILURE() << "no line starting with " << prefix;
        return "";
      }
      if (line->find(": Allow outcon: probe ->") != std::string::npos) continue;
      if (line->starts_with(prefix)) return *line;
      lines_seen.push_back(*line);
    }
  }

  // Waits up to `timeout` for the process to end; its status as waitpid
  // gives it. What it writes meanwhile is read into the line buffer, so a
  // process with more to say than the pipe holds can still finish (it would
  // otherwise block in its write for ever while the test waits for it). One
  // that does not end fails the test, is killed, and gives -1.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "the notifier did not end within " << timeout.count() << " ms";
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        status = -1;
        break;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof(buf));
        if (n > 0 && buffer_.size() < (16u << 20)) buffer_.append(buf, n);
        if (n <= 0) usleep(10000);  // the pipe's end is closed: only the exit is left to wait for
      }
    }
    pid_ = -1;
    return status;
  }

  pid_t pid() const { return pid_; }
  std::vector<std::string> lines_seen;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// The number N of a "notification N: ..." line.
inline long NumberOf(const std::string& line) { return atol(line.c_str() + strlen("notification ")); }

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_NOTIFY_PROCESS_H_
