// Tests of the Linux process services against the real /proc, process
// connector and record locks. Tests that need the connector skip when it is
// not available (not root, or a pid or network namespace).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process/pid_lock.h"
#include "platform/base/test_root.h"
#include "platform/process/proc_events.h"
#include "platform/process/process_table.h"

namespace kestrune {
namespace {

constexpr int kName[4] = {kCTL_KERN, kKERN_PROC, kKERN_PROC_ALL, 0};

// Asks twice: with no buffer the call gives the bytes needed, then it fills the vector and `len`
// holds the bytes written. The resize drops records that were not filled, so no blank entry
// reaches Find.
std::vector<kinfo_proc> List() {
  ProcessTable* t = DefaultProcessTable();
  size_t size = 0;
  EXPECT_TRUE(t->sysctl(kName, 4, nullptr, &size).ok());
  std::vector<kinfo_proc> v(size / sizeof(kinfo_proc));
  size_t len = v.size() * sizeof(kinfo_proc);
  SysResult r = t->sysctl(kName, 4, v.data(), &len);
  EXPECT_TRUE(r.ok()) << r.error;
  v.resize(len / sizeof(kinfo_proc));
  return v;
}

const kinfo_proc* Find(const std::vector<kinfo_proc>& v, int pid) {
  for (const auto& p : v) {
    if (p.kp_proc.p_pid == pid) return &p;
  }
  return nullptr;
}

// A name may itself hold blanks and parentheses: in "5 (a) b(c)) R 4 5" it runs from the first "("
// to the last ")", which gives "a) b(c)", state R and parent 4. The 21-letter name is cut to 16
// letters, and "12 (x) S" is refused because no parent follows the state.
TEST(ProcStatTest, ParsesNamesBetweenFirstOpenAndLastClose) {
  struct Case {
    const char* text;
    bool ok;
    int pid, ppid;
    const char* comm;
    char state;
  } cases[] = {
      {"123 (bash) S 1 123 123 0", true, 123, 1, "bash", 'S'},
      {"5 (a) b(c)) R 4 5", true, 5, 4, "a) b(c)", 'R'},
      {"9 (with space) Z 0 1", true, 9, 0, "with space", 'Z'},
      {"8 (abcdefghijklmnopqrstu) S 2 0", true, 8, 2, "abcdefghijklmnop", 'S'},
      {"garbage", false, 0, 0, "", 0},
      {"12 (x", false, 0, 0, "", 0},
      {"12 (x) S", false, 0, 0, "", 0},
      {"(x) S 1 2", false, 0, 0, "", 0},
  };
  for (const Case& c : cases) {
    kinfo_proc rec;
    char state = 0;
    bool ok = ParseProcStat(c.text, strlen(c.text), &rec, &state);
    ASSERT_EQ(ok, c.ok) << c.text;
    if (!ok) continue;
    EXPECT_EQ(rec.kp_proc.p_pid, c.pid) << c.text;
    EXPECT_EQ(rec.kp_eproc.e_ppid, c.ppid) << c.text;
    EXPECT_STREQ(rec.kp_proc.p_comm, c.comm) << c.text;
    EXPECT_EQ(state, c.state) << c.text;
  }
}

TEST(ProcessTableTest, ListsProcessesWithParentAndCommandName) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // A parser that stopped at the first ")" would cut this name short and read the wrong fields
    // after it.
    prctl(PR_SET_NAME, "we) ir(d");
    char c = 1;
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c;
  // The child writes only after it has renamed itself, so the list taken next cannot show the name
  // it had from the fork.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto v = List();
  const kinfo_proc* me = Find(v, getpid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->kp_eproc.e_ppid, getppid());
  const kinfo_proc* kid = Find(v, child);
  ASSERT_NE(kid, nullptr);
  EXPECT_STREQ(kid->kp_proc.p_comm, "we) ir(d");
  EXPECT_EQ(kid->kp_eproc.e_ppid, getpid());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST(ProcessTableTest, FetchIntoTooSmallBufferFailsWithENOMEM) {
  kinfo_proc one[1];
  size_t len = sizeof(one);
  EXPECT_EQ(DefaultProcessTable()->sysctl(kName, 4, one, &len).error, ENOMEM);
  int bad[4] = {1, 14, 1, 0};
  EXPECT_EQ(DefaultProcessTable()->sysctl(bad, 4, nullptr, &len).error, EINVAL);
}

TEST(ProcessTableTest, ExecutablePaths) {
  ProcessTable* t = DefaultProcessTable();
  char buf[kPROC_PIDPATHINFO_MAXSIZE];
  char real[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", real), nullptr);
  SysResult r = t->proc_pidpath(getpid(), buf, sizeof(buf));
  ASSERT_TRUE(r.ok());
  EXPECT_STREQ(buf, real);
  EXPECT_EQ(r.value, static_cast<long>(strlen(real)));
  EXPECT_FALSE(t->proc_pidpath(getpid(), buf, 4).ok());  // does not fit
  EXPECT_FALSE(t->proc_pidpath(2, buf, sizeof(buf)).ok());  // kthreadd
  // 0x7ffffff0 is 2147483632, far above 4194304, the highest pid limit Linux allows, so no process
  // can have it.
  EXPECT_FALSE(t->proc_pidpath(0x7ffffff0, buf, sizeof(buf)).ok());

  // A deleted executable has no path.
  ScopedTestRoot dir_root = ScopedTestRoot::Folder("ksd-exe.");
  const std::string dir = dir_root.path();
  std::string copy = std::string(dir) + "/sleep";
  ASSERT_EQ(system(("cp /bin/sleep " + copy).c_str()), 0);
  pid_t child = fork();
  if (child == 0) {
    execl(copy.c_str(), "sleep", "30", nullptr);
    _exit(127);
  }
  // Until execl succeeds the child still runs the test's own executable, so a valid path is not
  // enough: the loop waits for the path of the copy, at most 200 times 5 ms, about a second.
  for (int i = 0; i < 200 && !(t->proc_pidpath(child, buf, sizeof(buf)).ok() &&
                                copy == buf);
       ++i) {
    usleep(5000);
  }
  ASSERT_EQ(std::string(buf), copy);
  // The child keeps running from the unlinked file. Linux still shows a link target for it, the
  // old path with " (deleted)" added, which must not be given out as a path.
  unlink(copy.c_str());
  EXPECT_FALSE(t->proc_pidpath(child, buf, sizeof(buf)).ok());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// An ended child keeps its pid until waitpid, so the first check rests on its state and the last
// one on its absence. It may still be running when fork returns here, hence the wait of up to a
// second.
TEST(ProcessTableTest, ZombieIsNotRunning) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ProcessTable* t = DefaultProcessTable();
  // Not reaped yet: a zombie.
  for (int i = 0; i < 200 && t->IsProcessRunning(child); ++i) usleep(5000);
  EXPECT_FALSE(t->IsProcessRunning(child));
  EXPECT_TRUE(t->IsProcessRunning(getpid()));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(t->IsProcessRunning(child));
}

// Record locks belong to a process and never conflict within it, so a child has to hold the lock
// for the parent's attempt to be refused.
TEST(PidLockTest, LockHeldByAnotherProcessIsRefusedAndNamesItsHolder) {
  ScopedTestRoot dir_root = ScopedTestRoot::Folder("ksd-lock.");
  const std::string dir = dir_root.path();
  std::string path = std::string(dir) + "/kestruned.pid";
  PidFiles* f = DefaultPidFiles();
  // Start and length stay zero, which covers the whole file however far it grows.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    int fd = static_cast<int>(f->open(path, O_RDWR | O_CREAT, 0644).value);
    char c = f->SetLock(fd, lock).ok() ? 1 : 0;
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  SysResult fd = f->open(path, O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(fd.ok());
  SysResult r = f->SetLock(static_cast<int>(fd.value), lock);
  EXPECT_TRUE(r.error == EAGAIN || r.error == EACCES) << r.error;
  // GetLock overwrites its argument with the lock that is in the way, so it gets a copy; `lock` is
  // needed again below.
  struct flock probe = lock;
  ASSERT_TRUE(f->GetLock(static_cast<int>(fd.value), &probe).ok());
  EXPECT_EQ(probe.l_type, F_WRLCK);
  EXPECT_EQ(probe.l_pid, child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The kernel drops a process's record locks when it ends, and waitpid has made sure of that end,
  // so the same request now succeeds.
  EXPECT_TRUE(f->SetLock(static_cast<int>(fd.value), lock).ok());
  f->close(static_cast<int>(fd.value)).IgnoreError();
  unlink(path.c_str());
  close(ready[0]);
  close(ready[1]);
}

// Opens a queue, or says why the connector cannot be used here.
int OpenQueueOrSkipReason(std::string* why) {
  // On success the caller owns the queue and must close it; on -1 nothing is left open and *why
  // holds the reason.
  SysResult q = DefaultKernelQueue()->kqueue();
  if (!q.ok()) {
    *why = std::string("process connector not available: ") + strerror(q.error);
    return -1;
  }
  int kq = static_cast<int>(q.value);
  // In a pid namespace the subscription is ignored without an error: look
  // for our own fork.
  KEvent w;
  w.ident = static_cast<uintptr_t>(getpid());
  w.filter = kEVFILT_PROC;
  w.flags = kEV_ADD | kEV_CLEAR;
  w.fflags = kNOTE_EXIT | kNOTE_FORK | kNOTE_EXEC;
  // The result does not matter here: without a working subscription the fork below brings no
  // event, and the check after the two-second wait catches that.
  DefaultKernelQueue()->kevent(kq, &w, 1, nullptr, 0, nullptr).IgnoreError();
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  KEvent ev;
  timespec ts{2, 0};
  SysResult r = DefaultKernelQueue()->kevent(kq, nullptr, 0, &ev, 1, &ts);
  if (!r.ok() || r.value != 1 || !(ev.fflags & kNOTE_FORK)) {
    DefaultKernelQueue()->close(kq).IgnoreError();
    *why = "process connector gives no events here (pid namespace?)";
    return -1;
  }
  // Ends the probe's watch on this process, or the children that the tests fork later would put
  // events of their own into the queue.
  w.flags = kEV_DELETE;
  DefaultKernelQueue()->kevent(kq, &w, 1, nullptr, 0, nullptr).IgnoreError();
  return kq;
}

// Collects events for up to `seconds`; returns the or-ed flags for `pid`.
uint32_t FlagsFor(int kq, pid_t pid, double seconds, uint32_t until) {
  uint32_t flags = 0;
  timespec ts{0, 50 * 1000 * 1000};
  // A round waits at most 50 ms, so there are 20 to a second: 3 seconds make 60 rounds. Events end
  // a round early, so the whole can take less time than `seconds`. The loop stops once every bit
  // of `until` has been seen; while one is missing it goes on to the last round.
  for (int i = 0; i < seconds * 20 && (flags & until) != until; ++i) {
    KEvent evs[16];
    SysResult r = DefaultKernelQueue()->kevent(kq, nullptr, 0, evs, 16, &ts);
    if (!r.ok()) continue;
    for (int j = 0; j < r.value; ++j) {
      if (evs[j].filter == kEVFILT_PROC && evs[j].ident == static_cast<uintptr_t>(pid)) {
        flags |= evs[j].fflags;
      }
    }
  }
  return flags;
}

// A socket registered for reading wakes the wait when it has bytes, and
// says EV_EOF once its peer has closed; a deleted registration no longer does.
TEST(KernelQueueTest, ReadableSocketsAndTheirEnd) {
  std::string why;
  int kq = OpenQueueOrSkipReason(&why);
  if (kq < 0) GTEST_SKIP() << why;
  KernelQueue* q = DefaultKernelQueue();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  KEvent r;
  r.ident = static_cast<uintptr_t>(sv[0]);
  r.filter = kEVFILT_READ;
  r.flags = kEV_ADD;
  ASSERT_TRUE(q->kevent(kq, &r, 1, nullptr, 0, nullptr).ok());
  // Gives the number of events, 0 after 200 ms without one, or -1 on an error, so a failed call is
  // not mistaken for silence.
  auto wait = [&](KEvent* ev) {
    timespec ts{0, 200 * 1000 * 1000};
    SysResult res = q->kevent(kq, nullptr, 0, ev, 1, &ts);
    return res.ok() ? res.value : -1;
  };
  KEvent ev;
  EXPECT_EQ(wait(&ev), 0);  // nothing to read: the time-out ends the wait
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  ASSERT_EQ(wait(&ev), 1);
  EXPECT_EQ(ev.filter, kEVFILT_READ);
  EXPECT_EQ(ev.ident, static_cast<uintptr_t>(sv[0]));
  EXPECT_EQ(ev.flags & kEV_EOF, 0);
  char c;
  // Taking the only byte leaves nothing to read, so the next wake-up has to come from the peer's
  // close.
  ASSERT_EQ(read(sv[0], &c, 1), 1);
  close(sv[1]);
  ASSERT_EQ(wait(&ev), 1);
  EXPECT_NE(ev.flags & kEV_EOF, 0);
  r.flags = kEV_DELETE;
  ASSERT_TRUE(q->kevent(kq, &r, 1, nullptr, 0, nullptr).ok());
  EXPECT_EQ(wait(&ev), 0);
  close(sv[0]);
  // A descriptor that is not open cannot be registered.
  r.flags = kEV_ADD;
  EXPECT_EQ(q->kevent(kq, &r, 1, nullptr, 0, nullptr).error, EBADF);
  q->close(kq).IgnoreError();
}

TEST(KernelQueueTest, ReportsForkExecExitOfWatchedProcessOnly) {
  std::string why;
  int kq = OpenQueueOrSkipReason(&why);
  if (kq < 0) GTEST_SKIP() << why;
  KernelQueue* q = DefaultKernelQueue();
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    char c;
    // The child acts on bytes from the parent, so its fork and exec cannot come before the watch
    // is in place: "f" forks and reaps a grandchild, "e" turns the child into a sleep that ends
    // after 0.2 seconds.
    while (read(go[0], &c, 1) == 1) {
      if (c == 'f') {
        pid_t g = fork();
        if (g == 0) _exit(0);
        waitpid(g, nullptr, 0);
      } else if (c == 'e') {
        execl("/bin/sleep", "sleep", "0.2", nullptr);
        _exit(127);
      }
    }
    _exit(0);
  }
  KEvent w;
  w.ident = static_cast<uintptr_t>(child);
  w.filter = kEVFILT_PROC;
  w.flags = kEV_ADD | kEV_CLEAR;
  w.fflags = kNOTE_EXIT | kNOTE_FORK | kNOTE_EXEC;
  ASSERT_TRUE(q->kevent(kq, &w, 1, nullptr, 0, nullptr).ok());

  // A reaped process and a zombie cannot be watched.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  // IsProcessRunning is false for a zombie, so the first attempt below meets a process not yet
  // reaped, and the second, after waitpid, a pid with no process.
  for (int i = 0; i < 200 && DefaultProcessTable()->IsProcessRunning(gone); ++i) usleep(5000);
  KEvent wz = w;
  wz.ident = static_cast<uintptr_t>(gone);
  EXPECT_EQ(q->kevent(kq, &wz, 1, nullptr, 0, nullptr).error, ESRCH);
  waitpid(gone, nullptr, 0);
  EXPECT_EQ(q->kevent(kq, &wz, 1, nullptr, 0, nullptr).error, ESRCH);

  ASSERT_EQ(write(go[1], "f", 1), 1);
  // The match is exact: the grandchild's exit must not be reported as the child's.
  EXPECT_EQ(FlagsFor(kq, child, 3, kNOTE_FORK), kNOTE_FORK);
  ASSERT_EQ(write(go[1], "e", 1), 1);
  // Exec and exit lie about 0.2 seconds apart and can arrive as separate events, so their flags
  // are gathered until both are there.
  uint32_t flags = FlagsFor(kq, child, 5, kNOTE_EXEC | kNOTE_EXIT);
  EXPECT_EQ(flags, kNOTE_EXEC | kNOTE_EXIT);
  waitpid(child, nullptr, 0);
  close(go[0]);
  close(go[1]);
  q->close(kq).IgnoreError();
}

TEST(KernelQueueTest, ThreadsOfAWatchedProcessAreLeftOut) {
  std::string why;
  int kq = OpenQueueOrSkipReason(&why);
  if (kq < 0) GTEST_SKIP() << why;
  KernelQueue* q = DefaultKernelQueue();
  KEvent w;
  w.ident = static_cast<uintptr_t>(getpid());
  w.filter = kEVFILT_PROC;
  w.flags = kEV_ADD | kEV_CLEAR;
  ASSERT_TRUE(q->kevent(kq, &w, 1, nullptr, 0, nullptr).ok());
  // Linux creates threads with clone, and the process connector reports their start and end as
  // fork and exit events too, under the thread's own id.
  std::thread t([] {});
  t.join();
  EXPECT_EQ(FlagsFor(kq, getpid(), 0.5, kNOTE_FORK | kNOTE_EXIT), 0u);
  q->close(kq).IgnoreError();
}

TEST(KernelQueueTest, CaughtSignalIsAnEvent) {
  std::string why;
  int kq = OpenQueueOrSkipReason(&why);
  if (kq < 0) GTEST_SKIP() << why;
  KernelQueue* q = DefaultKernelQueue();
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  // SIGUSR1 ends a process by default. Blocked, it stays pending when raised and can be collected
  // as an event instead.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  KEvent s;
  s.ident = SIGUSR1;
  s.filter = kEVFILT_SIGNAL;
  s.flags = kEV_ADD;
  ASSERT_TRUE(q->kevent(kq, &s, 1, nullptr, 0, nullptr).ok());
  raise(SIGUSR1);
  KEvent ev;
  timespec ts{2, 0};
  SysResult r = q->kevent(kq, nullptr, 0, &ev, 1, &ts);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value, 1);
  EXPECT_EQ(ev.filter, kEVFILT_SIGNAL);
  EXPECT_EQ(ev.ident, static_cast<uintptr_t>(SIGUSR1));
  q->close(kq).IgnoreError();
  // Restored only after the event was taken: a SIGUSR1 still pending would be delivered as soon as
  // the old mask let it through.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace kestrune
