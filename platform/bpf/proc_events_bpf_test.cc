// The daemon's process events from BPF tracepoints, on the real kernel:
// what a watched process does, the name each exec gets, and that they work
// where the process connector does not (another network namespace), with
// the pids of the reader's own pid namespace.
#include "platform/bpf/proc_events_bpf.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/process/process_table.h"

namespace kestrune {
namespace {

class BpfQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "BPF needs root";
    SysResult r = q_->kqueue();
    if (!r.ok()) GTEST_SKIP() << q_->ErrorText(r.error);
    kq_ = static_cast<int>(r.value);
  }
  void TearDown() override {
    if (kq_ >= 0) q_->close(kq_);
  }

  void Watch(pid_t pid) {
    KEvent w;
    w.ident = static_cast<uintptr_t>(pid);
    w.filter = kEVFILT_PROC;
    w.flags = kEV_ADD | kEV_CLEAR;
    w.fflags = kNOTE_EXIT | kNOTE_FORK | kNOTE_EXEC;
    ASSERT_TRUE(q_->kevent(kq_, &w, 1, nullptr, 0, nullptr).ok());
  }

  // Takes the events of one wait (up to 50 ms), kept by process.
  void Pump() {
    timespec ts{0, 50 * 1000 * 1000};
    KEvent evs[16];
    SysResult r = q_->kevent(kq_, nullptr, 0, evs, 16, &ts);
    if (!r.ok()) return;
    for (int j = 0; j < r.value; ++j) {
      if (evs[j].filter == kEVFILT_PROC) seen_[static_cast<pid_t>(evs[j].ident)] |= evs[j].fflags;
    }
  }
  // Waits up to `seconds` for all of `until`; the flags seen for `pid`
  // since the last call.
  uint32_t FlagsFor(pid_t pid, double seconds, uint32_t until) {
    for (int i = 0; i < seconds * 20 && (seen_[pid] & until) != until; ++i) Pump();
    uint32_t flags = seen_[pid];
    seen_[pid] = 0;
    return flags;
  }
  bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 100; ++i) {
      if (cond()) return true;
      Pump();
    }
    return cond();
  }

  std::map<pid_t, uint32_t> seen_;
  KernelQueue* q_ = BpfKernelQueue();
  int kq_ = -1;
};

TEST_F(BpfQueueTest, ForkExecAndExitOfAWatchedProcessWithTheNameOfItsExec) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    char c;
    while (read(go[0], &c, 1) == 1) {
      if (c == 'f') {
        pid_t g = fork();
        if (g == 0) _exit(0);
        waitpid(g, nullptr, 0);
      } else if (c == 't') {
        std::thread([] {}).join();
      } else if (c == 'e') {
        // sleep renames itself to nothing; the shell renames itself first.
        execl("/bin/sh", "sh", "-c", "printf renamed > /proc/self/comm; exec sleep 0.3", nullptr);
        _exit(127);
      }
    }
    _exit(0);
  }
  Watch(child);
  ASSERT_EQ(write(go[1], "t", 1), 1);  // a thread is no fork
  EXPECT_EQ(FlagsFor(child, 0.5, kNOTE_FORK), 0u);
  ASSERT_EQ(write(go[1], "f", 1), 1);
  EXPECT_EQ(FlagsFor(child, 3, kNOTE_FORK), kNOTE_FORK);
  ASSERT_EQ(write(go[1], "e", 1), 1);
  EXPECT_EQ(FlagsFor(child, 3, kNOTE_EXEC) & kNOTE_EXEC, kNOTE_EXEC);
  // The shell, then sleep: each exec names the process after its file,
  // whatever the shell wrote to its comm in between.
  std::string name;
  EXPECT_TRUE(WaitFor([&] { return q_->ExecName(kq_, child, &name) && name == "sleep"; }));
  EXPECT_EQ(name, "sleep");
  EXPECT_EQ(FlagsFor(child, 5, kNOTE_EXIT) & kNOTE_EXIT, kNOTE_EXIT);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(q_->ExecName(kq_, child, &name));  // forgotten with its exit
  close(go[0]);
  close(go[1]);
}

// The connector refuses in a network namespace of its own; the tracepoints
// do not care.
TEST_F(BpfQueueTest, WorksInANetworkNamespaceOfItsOwn) {
  int res[2];
  ASSERT_EQ(pipe(res), 0);
  pid_t child = fork();
  if (child == 0) {
    char c = 'x';
    if (unshare(CLONE_NEWNET) == 0) {
      SysResult connector = DefaultKernelQueue()->kqueue();
      SysResult bpf = BpfKernelQueue()->kqueue();
      c = !connector.ok() && bpf.ok() ? 'y' : 'n';
    }
    (void)!write(res[1], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(res[0], &c, 1), 1);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(c, 'y');
  close(res[0]);
  close(res[1]);
}

// A reader in a pid namespace of its own gets the pids it sees there: the
// namespace's first process is 1, its child 2, whatever the machine calls
// them.
TEST_F(BpfQueueTest, PidsAreThoseOfTheReadersPidNamespace) {
  int res[2];
  ASSERT_EQ(pipe(res), 0);
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(2);
    pid_t init = fork();
    if (init == 0) {
      // pid 1 of the new namespace: watch itself, fork 2, which execs.
      KernelQueue* q = NewSourcedKernelQueue(OpenBpfProcSource).release();
      SysResult kq = q->kqueue();
      if (!kq.ok()) _exit(3);
      KEvent w;
      w.ident = 1;
      w.filter = kEVFILT_PROC;
      w.flags = kEV_ADD | kEV_CLEAR;
      // /proc is the machine's: its pid 1 runs too, so the watch is taken.
      if (!q->kevent(static_cast<int>(kq.value), &w, 1, nullptr, 0, nullptr).ok()) _exit(4);
      pid_t two = fork();
      if (two == 0) {
        execl("/bin/sleep", "sleep", "2", nullptr);
        _exit(127);
      }
      char c = two == 2 ? 'p' : 'q';
      KEvent ev;
      timespec ts{3, 0};
      SysResult r = q->kevent(static_cast<int>(kq.value), nullptr, 0, &ev, 1, &ts);
      if (!r.ok() || r.value != 1 || ev.ident != 1 || !(ev.fflags & kNOTE_FORK)) c = 'f';
      std::string name;
      timespec short_wait{0, 50 * 1000 * 1000};
      for (int i = 0; i < 40 && c == 'p'; ++i) {
        if (q->ExecName(static_cast<int>(kq.value), 2, &name) && name == "sleep") break;
        q->kevent(static_cast<int>(kq.value), nullptr, 0, &ev, 1, &short_wait);
      }
      if (c == 'p' && name != "sleep") c = 'n';
      kill(two, SIGKILL);
      waitpid(two, nullptr, 0);
      (void)!write(res[1], &c, 1);
      _exit(0);
    }
    int st = 0;
    waitpid(init, &st, 0);
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 9);
  }
  char c = 0;
  int st = 0;
  waitpid(child, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  ASSERT_EQ(read(res[0], &c, 1), 1);
  EXPECT_EQ(c, 'p') << "f: no fork event for pid 1; n: no exec name for pid 2; q: not pid 2";
  close(res[0]);
  close(res[1]);
}

}  // namespace
}  // namespace kestrune
