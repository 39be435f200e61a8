// End-to-end tests: the real kestruned, started as a child under a private
// KESTRUNE_ROOT, against a listening control that models the filter's
// process list. Tests that need process events skip when the process
// connector is not available here.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "kext_client/records.h"
#include "kext_client/sha1_digest.h"
#include "kext_client/utf8.h"
#include "platform/base/test_programs.h"
#include "platform/base/test_root.h"
#include "platform/kernctl/kernctl_test_server.h"
#include "platform/process/proc_events.h"

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

// The filter's process list, served on the control channel.
class FilterModel {
 public:
  explicit FilterModel(const std::string& root)
      : server_(root, kKextControlName,
                [this](const kernctl_wire::RequestHeader& r, const std::string& p) {
                  return Handle(r, p);
                }) {}
  bool ok() const { return server_.ok(); }
  void Stop() { server_.Stop(); }
  // Hands out a copy made under the lock, so a test can look through it while requests go on
  // changing the list.
  std::map<int32_t, kestrune_proc> procs() {
    std::lock_guard<std::mutex> l(mu_);
    return procs_;
  }
  int clears() {
    std::lock_guard<std::mutex> l(mu_);
    return clears_;
  }

 private:
  // Applies one request to the list and replies with an errno. Anything but a set gets
  // ENOPROTOOPT; an unknown option or a payload of the wrong size gets EINVAL and leaves the list
  // as it was. Removing a pid that is not listed succeeds.
  KernctlTestServer::Answer Handle(const kernctl_wire::RequestHeader& req,
                                   const std::string& payload) {
    std::lock_guard<std::mutex> l(mu_);
    int err = 0;
    if (req.verb != kernctl_wire::kVerbSet) {
      err = ENOPROTOOPT;
    } else if (req.option == KESTRUNER_DELALLPROC) {
      procs_.clear();
      ++clears_;
    } else if (req.option == KESTRUNER_DELPROC && payload.size() == sizeof(KextWord)) {
      KextWord pid;
      // Copied out because the bytes of a string need not be aligned for the record's type.
      memcpy(&pid, payload.data(), sizeof(pid));
      procs_.erase(static_cast<int32_t>(pid));
    } else if (req.option == KESTRUNER_ADDPROC && payload.size() == sizeof(kestrune_proc)) {
      kestrune_proc p;
      memcpy(&p, payload.data(), sizeof(p));
      // A second record for a pid replaces the first, which is how an exec shows up as a new path
      // under the same pid.
      procs_[p.pid] = p;
    } else {
      err = EINVAL;
    }
    return {KernctlTestServer::Reply(err, 0, ""), false};
  }

  std::mutex mu_;
  std::map<int32_t, kestrune_proc> procs_;
  int clears_ = 0;
  // Declared last, so it is built after the mutex and the list its handler uses, and destroyed
  // before them.
  KernctlTestServer server_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls every 10 ms and stops at the first true, so a condition with a side effect, such as
// reaping a child, succeeds only once.
bool WaitFor(const std::function<bool()>& cond, double seconds) {
  auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the deadline, for a condition that came true during the last sleep.
  return cond();
}

// Opening the queue is not proof enough: it can open and still deliver nothing. So this watches
// its own process, forks a child that ends at once and wants an event within two seconds.
bool ConnectorWorks(std::string* why) {
  SysResult q = DefaultKernelQueue()->kqueue();
  if (!q.ok()) {
    *why = std::string("process connector not available: ") + strerror(q.error);
    return false;
  }
  int kq = static_cast<int>(q.value);
  KEvent w;
  w.ident = static_cast<uintptr_t>(getpid());
  w.filter = kEVFILT_PROC;
  w.flags = kEV_ADD | kEV_CLEAR;
  // The watch has to be in place before the fork, or the event could be missed. A failure here is
  // ignored because it shows as a missing event below.
  DefaultKernelQueue()->kevent(kq, &w, 1, nullptr, 0, nullptr).IgnoreError();
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  KEvent ev;
  timespec ts{2, 0};
  SysResult r = DefaultKernelQueue()->kevent(kq, nullptr, 0, &ev, 1, &ts);
  DefaultKernelQueue()->close(kq).IgnoreError();
  if (!r.ok() || r.value != 1) {
    *why = "process connector gives no events here (pid namespace?)";
    return false;
  }
  return true;
}

class DaemonE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "end-to-end daemon tests run as root";
    SysResult found = FindTestProgram("daemon/kestruned", &daemon_);
    ASSERT_TRUE(found.ok()) << found.message;
    pid_path_ = root_ + "/run/kestruned.pid";
  }
  // Ends the daemons a test left running, for example after a failed assertion. Those that
  // WaitExit reaped are no longer in the list, so a pid that may belong to another process by now
  // is not signalled.
  void TearDown() override {
    for (pid_t p : started_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }

  // Starts the daemon; its standard error goes to <root>/stderr.<n>.
  pid_t Start(bool as_nobody = false) {
    // The number is the count of daemons started and not yet reaped: 0 for the first, 1 for a
    // second started while the first still runs.
    std::string err = root_ + "/stderr." + std::to_string(started_.size());
    pid_t pid = fork();
    if (pid == 0) {
      setenv("KESTRUNE_ROOT", root_.c_str(), 1);
      // Opened while still root, since the user switched to below may not be able to create files
      // under the root folder.
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      dup2(fd, 2);
      if (as_nobody) {
        // The user id goes last: without root the process could no longer change its groups. 99
        // here and 127 after a failed exec stay apart from the daemon's own statuses, 0 and 1.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
      }
      execl(daemon_.c_str(), "kestruned", nullptr);
      _exit(127);
    }
    started_.push_back(pid);
    return pid;
  }
  std::string Stderr(size_t n) { return ReadFile(root_ + "/stderr." + std::to_string(n)); }
  // Waits for the daemon to end; its exit status, or -1 on timeout.
  int WaitExit(pid_t pid, double seconds) {
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!ended) return -1;
    started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
    // Death by a signal gives 128 plus its number, 137 for SIGKILL, so it cannot pass for a normal
    // exit with 0 or 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The whole expected file: the digits and the NUL the daemon writes after them. Comparing all of
  // it also catches bytes left over from a longer, older file.
  std::string PidText(pid_t pid) { return std::to_string(pid) + std::string(1, '\0'); }

  ScopedTestRoot test_root_ = ScopedTestRoot::Folder("ksd-e2e.");
  std::string root_ = test_root_.path();
  std::string daemon_, pid_path_;
  std::vector<pid_t> started_;
};

TEST_F(DaemonE2ETest, NonRootStartIsRefused) {
  pid_t d = Start(/*as_nobody=*/true);
  EXPECT_EQ(WaitExit(d, 10), 1);
  EXPECT_NE(Stderr(0).find("only root may execute this operation - use sudo kestruned"),
            std::string::npos)
      << Stderr(0);
  // The root check comes before the pid file is opened, so a refused start does not create it.
  EXPECT_NE(access(pid_path_.c_str(), F_OK), 0);
}

TEST_F(DaemonE2ETest, SecondInstanceIsRefusedAndPidFileKept) {
  FilterModel filter(root_);
  ASSERT_TRUE(filter.ok());
  // A pid file left by an ended daemon is taken over.
  mkdir((root_ + "/var").c_str(), 0755);
  mkdir((root_ + "/run").c_str(), 0755);
  {
    // The explicit length of 14 (8 digits, the NUL, 5 letters) keeps the part after the NUL, which
    // a plain C string would lose.
    std::ofstream(pid_path_, std::ios::binary) << std::string("99999999\0stale", 14);
  }
  pid_t first = Start();
  // The daemon writes its pid only once it holds the lock, so a match here means the lock can be
  // probed.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(pid_path_) == PidText(first); }, 10))
      << ReadFile(pid_path_);
  // Another process sees the daemon as the holder of the record lock.
  int fd = open(pid_path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_GETLK, &probe), 0);
  // F_GETLK would have changed the type to F_UNLCK if no lock stood in the way.
  EXPECT_EQ(probe.l_type, F_WRLCK);
  EXPECT_EQ(probe.l_pid, first);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(pid_path_.c_str(), &st), 0);

  pid_t second = Start();
  EXPECT_EQ(WaitExit(second, 10), 1);
  EXPECT_NE(Stderr(1).find("kestruned is already running, exit"), std::string::npos) << Stderr(1);
  // The loser gives up before the truncation, so the holder's pid survives.
  EXPECT_EQ(ReadFile(pid_path_), PidText(first));

  kill(first, SIGTERM);
  EXPECT_EQ(WaitExit(first, 10), 0);
}

TEST_F(DaemonE2ETest, SigtermDuringTheWaitForTheFilter) {
  pid_t d = Start();
  // No filter is served in this test, so the daemon stays in its wait. It logs this line after it
  // has begun to catch the signals and just before its first sleep, so the SIGTERM below is not
  // lost.
  ASSERT_TRUE(WaitFor(
      [&] {
        return Stderr(0).find("connection to the kestrune kernel extension failed") !=
               std::string::npos;
      },
      10));
  auto t0 = Clock::now();
  kill(d, SIGTERM);
  EXPECT_EQ(WaitExit(d, 10), 0);
  // Not after the rest of the 5-second sleep.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(DaemonE2ETest, TracksSpawnedChildThroughForkExecAndExit) {
  std::string why;
  if (!ConnectorWorks(&why)) GTEST_SKIP() << why;
  FilterModel filter(root_);
  ASSERT_TRUE(filter.ok());
  pid_t d = Start();
  // The start-up scan finds the daemon itself.
  ASSERT_TRUE(WaitFor([&] { return filter.procs().count(d) == 1; }, 15)) << Stderr(0);
  ASSERT_TRUE(WaitFor([&] { return filter.procs().count(getpid()) == 1; }, 5));
  // The string copies the hash before the temporary map is destroyed at the end of the statement.
  std::string my_hash = filter.procs().at(getpid()).hash;

  // The pipe holds the child between fork and exec until the test has seen the record the fork
  // alone produces.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    char c;
    if (read(go[0], &c, 1) == 1) execl("/bin/sleep", "sleep", "30", nullptr);
    _exit(127);
  }
  // A fork without exec: the test program's record, with the parent's digest.
  ASSERT_TRUE(WaitFor([&] { return filter.procs().count(child) == 1; }, 10));
  EXPECT_EQ(std::string(filter.procs().at(child).hash), my_hash);

  ASSERT_EQ(write(go[1], "x", 1), 1);
  std::string sleep_hash = *SHA1DigestOfFile("/usr/bin/sleep", 4096);
  ASSERT_TRUE(WaitFor(
      [&] {
        // One copy serves both checks; with two calls the record could go between the count and
        // the lookup.
        auto p = filter.procs();
        // The child runs /bin/sleep but the record is expected to name /usr/bin/sleep, which needs
        // a system where /bin leads to /usr/bin.
        return p.count(child) && std::string(p.at(child).path) == "/usr/bin/sleep";
      },
      10));
  kestrune_proc rec = filter.procs().at(child);
  EXPECT_STREQ(rec.command, "sleep");
  EXPECT_EQ(std::string(rec.hash), sleep_hash);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(WaitFor([&] { return filter.procs().count(child) == 0; }, 10));
  close(go[0]);
  close(go[1]);

  kill(d, SIGTERM);
  EXPECT_EQ(WaitExit(d, 10), 0);
}

TEST_F(DaemonE2ETest, SigtermInTheLoopClearsTheFilter) {
  FilterModel filter(root_);
  ASSERT_TRUE(filter.ok());
  pid_t d = Start();
  ASSERT_TRUE(WaitFor([&] { return filter.procs().count(d) == 1; }, 15)) << Stderr(0);
  // The start-up clear comes before the scan, so it has been counted by the time the daemon's own
  // record is listed. The shutdown adds the second.
  EXPECT_EQ(filter.clears(), 1);
  kill(d, SIGTERM);
  EXPECT_EQ(WaitExit(d, 10), 0);
  EXPECT_EQ(filter.clears(), 2);
  EXPECT_TRUE(filter.procs().empty());
  EXPECT_NE(Stderr(0).find("kestruned v1.0 start"), std::string::npos);
  EXPECT_NE(Stderr(0).find("connection to the kestrune kernel extension established"),
            std::string::npos);
}

TEST_F(DaemonE2ETest, FilterGoingAwayDoesNotStopTheDaemon) {
  std::string why;
  if (!ConnectorWorks(&why)) GTEST_SKIP() << why;
  auto filter = std::make_unique<FilterModel>(root_);
  ASSERT_TRUE(filter->ok());
  pid_t d = Start();
  ASSERT_TRUE(WaitFor([&] { return filter->procs().count(d) == 1; }, 15)) << Stderr(0);
  filter.reset();  // the filter goes away
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sleep", "sleep", "30", nullptr);
    _exit(127);
  }
  // Either message shows the daemon tried to reach the missing filter; which one appears depends
  // on whether finding the control or connecting to it failed.
  ASSERT_TRUE(WaitFor([&] { return Stderr(0).find("connect: ") != std::string::npos ||
                                   Stderr(0).find("ioctl CTLIOCGINFO") != std::string::npos; },
                      10))
      << Stderr(0);
  EXPECT_EQ(WaitExit(d, 0.2), -1);  // still running
  // The new model starts with an empty list, so what is found in it later was sent after the
  // daemon reached it.
  filter = std::make_unique<FilterModel>(root_);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Its exit reaches the new filter as a removal; a new process is added.
  pid_t again = fork();
  if (again == 0) {
    execl("/bin/sleep", "sleep", "30", nullptr);
    _exit(127);
  }
  // Shows that the daemon not only survived but delivers new processes to the replacement filter.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto p = filter->procs();
        return p.count(again) && std::string(p.at(again).path) == "/usr/bin/sleep";
      },
      10));
  kill(again, SIGKILL);
  waitpid(again, nullptr, 0);
  kill(d, SIGTERM);
  EXPECT_EQ(WaitExit(d, 10), 0);
}

}  // namespace
}  // namespace kestrune
