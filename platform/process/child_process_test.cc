// The real child-process service, with /bin/sh as the child.
#include "platform/process/child_process.h"
#include "platform/base/test_root.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kestrune {
namespace {

// Reads to end of file, which a pipe gives only once every write end is closed. An error other
// than EINTR also ends the loop and yields what came so far.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(ChildProcessesTest, ReportsExecFailuresAndLeavesNoChild) {
  ScopedTestRoot dir_root = ScopedTestRoot::Folder("kchild-");
  const std::string dir = dir_root.path();
  std::string plain = std::string(dir) + "/not-executable";
  // Mode 0644 has no execute bit at all, so exec gives EACCES even when the test runs as root.
  close(open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  struct {
    std::string program;
    int err;
  } cases[] = {
      {std::string(dir) + "/missing", ENOENT},
      {plain, EACCES},
      {dir, EACCES},
      {"", EINVAL},
  };
  // With path left empty, Spawn falls back to argv[0]; the empty name is therefore refused before
  // any fork, while the other cases fail in the child's exec.
  for (const auto& c : cases) {
    ChildSpec launch;
    launch.argv = {c.program};
    SysResult r = DefaultChildProcesses()->Spawn(launch);
    EXPECT_EQ(r.error, c.err) << c.program;
    // The failed child was waited for already.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.program;
    EXPECT_EQ(errno, ECHILD);
  }
  unlink(plain.c_str());
}

TEST(ChildProcessesTest, WiresDescriptorsEnvironmentAndSignals) {
  int out[2], passed[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(passed, O_CLOEXEC), 0);
  ASSERT_EQ(write(passed[1], "through 3\n", 10), 10);
  // Closed before the fork, so no write end is left and the child's cat on descriptor 3 ends after
  // these 10 bytes.
  close(passed[1]);
  // What the caller blocks and ignores must not reach the child.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ign {}, old_int {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ign, &old_int), 0);

  ChildSpec launch;
  launch.argv = {"/bin/sh", "-c",
               "echo \"$LISTEN_PID $FOO ${HOME:-nohome}\"; cat <&3; read x || echo eof; "
               "grep -E '^Sig(Blk|Ign):' /proc/self/status; echo to-stderr >&2; exit 7"};
  // This list replaces the caller's environment, so HOME is unset and prints as nohome; PATH is
  // there for the shell to find cat and grep.
  launch.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  launch.stdout_fd = out[1];
  // Both streams share one pipe, which keeps the error line in its written place, last in the
  // text.
  launch.stderr_fd = out[1];
  launch.pass_fds = {passed[0]};
  launch.set_listen_pid = true;
  SysResult r = DefaultChildProcesses()->Spawn(launch);
  // Restored before the assertion below, so that a failed launch does not leave the test process
  // with SIGTERM blocked and SIGINT ignored.
  sigprocmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  ASSERT_TRUE(r.ok()) << strerror(r.error);
  // ReadAll would never see end of file while the test itself held this write end.
  close(out[1]);
  close(passed[0]);
  std::string text = ReadAll(out[0]);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(DefaultChildProcesses()->Wait(static_cast<pid_t>(r.value), &status).value, r.value);
  EXPECT_EQ(ExitStatusOf(status), 7);
  EXPECT_EQ(text, std::to_string(r.value) + " bar nohome\n" + "through 3\n" + "eof\n" +
                      "SigBlk:\t0000000000000000\n" + "SigIgn:\t0000000000000000\n" +
                      "to-stderr\n");
}

// The shell kills itself with signal 9, so the expected status is 128 + 9 = 137.
TEST(ChildProcessesTest, ExitStatusOfASignal) {
  ChildSpec launch;
  launch.argv = {"/bin/sh", "-c", "kill -KILL $$"};
  SysResult r = DefaultChildProcesses()->Spawn(launch);
  ASSERT_TRUE(r.ok());
  int status = 0;
  ASSERT_TRUE(DefaultChildProcesses()->Wait(static_cast<pid_t>(r.value), &status).ok());
  EXPECT_EQ(ExitStatusOf(status), 128 + SIGKILL);
}

}  // namespace
}  // namespace kestrune
