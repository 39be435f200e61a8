#include "daemon/kestruned.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "kext_client/fake_kext.h"
#include "platform/base/file_stream_fake.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"
#include "platform/base/test_root.h"
#include "platform/kernctl/kernctl_fake.h"
#include "platform/process/daemon_host_fake.h"
#include "platform/process/pid_lock_fake.h"
#include "platform/process/proc_events_fake.h"
#include "platform/process/process_table_fake.h"

namespace kestrune {
namespace {

using Op = FakeKernelControl::Op;

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table.Add({1, 0, "init", "/sbin/init", true});
    table.Add({100, 1, "bash", "/usr/bin/bash", true});
    streams.AddFile("/usr/bin/bash", {"bash"});
  }
  int Run() {
    KestrunedDaemon d(DaemonServices{&host, &files, kext.control(), &queue, &table, &streams});
    return d.Run();
  }
  size_t Sets(int option) { return kext.control()->CountCalls(Op::kSetsockopt, option); }

  ScopedTestRoot test_root_{"ksd-unit."};
  std::string root_ = test_root_.path();
  CapturingLogSink log;
  FakeDaemonHost host;
  FakePidFiles files;
  FakeKext kext;
  FakeKernelQueue queue;
  FakeProcessTable table;
  FakeFileStreams streams;
};

TEST_F(DaemonTest, NonRootIsRefusedWithoutTouchingThePidFile) {
  host.euid = 501;
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"only root may execute this operation - use sudo kestruned"});
  EXPECT_TRUE(files.ops.empty());
}

TEST_F(DaemonTest, StartWritesPidFileAndClearsFilterBeforeScan) {
  files.exists = true;
  files.contents = std::string("99999\0junk", 10);
  host.pid = 4321;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(files.opened_path, root_ + "/run/kestruned.pid");
  EXPECT_EQ(files.opened_flags, O_RDWR | O_CREAT);
  EXPECT_EQ(files.opened_mode, 0644u);
  EXPECT_EQ(files.last_lock.l_type, F_WRLCK);
  EXPECT_EQ(files.last_lock.l_whence, SEEK_SET);
  EXPECT_EQ(files.last_lock.l_start, 0);
  EXPECT_EQ(files.last_lock.l_len, 0);
  EXPECT_EQ(files.contents, std::string("4321\0", 5));
  EXPECT_TRUE(files.is_open);  // held, and so locked, until the process ends
  EXPECT_EQ(host.caught, (std::vector<int>{SIGINT, SIGTERM}));
  auto msgs = log.messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "kestruned v1.0 start");
  EXPECT_EQ(msgs[1], "connection to the kestrune kernel extension established");
  // removeAllProc, then the scan's records, then removeAllProc at shutdown.
  std::vector<int> options;
  for (const auto& c : kext.control()->calls()) {
    if (c.op == Op::kSetsockopt) options.push_back(c.option);
  }
  EXPECT_EQ(options, (std::vector<int>{KESTRUNER_DELALLPROC, KESTRUNER_ADDPROC,
                                       KESTRUNER_ADDPROC, KESTRUNER_DELALLPROC}));
  EXPECT_TRUE(kext.procs().empty());
  EXPECT_EQ(queue.closed_count(), 1);
}

TEST_F(DaemonTest, SecondInstanceLeavesThePidFileAlone) {
  files.exists = true;
  files.contents = std::string("777\0", 4);
  files.held_by_other = 777;
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(log.Count("kestruned is already running, exit"), 1u);
  EXPECT_EQ(files.contents, std::string("777\0", 4));
  EXPECT_EQ(files.ops, (std::vector<FakePidFiles::Op>{FakePidFiles::Op::kOpen,
                                                      FakePidFiles::Op::kSetLock,
                                                      FakePidFiles::Op::kClose}));
  EXPECT_EQ(kext.control()->calls().size(), 0u);
}

TEST_F(DaemonTest, StartUpFailures) {
  struct Case {
    int open_error, lock_error, kqueue_error;
    std::string message;
  } cases[] = {
      {EACCES, 0, 0, "can’t open " + root_ + "/run/kestruned.pid: Permission denied"},
      {0, ENOLCK, 0, "can’t lock " + root_ + "/run/kestruned.pid: No locks available"},
      {0, EACCES, 0, "kestruned is already running, exit"},
      {0, 0, EPERM, "kqueue error: Operation not permitted"},
  };
  for (const Case& c : cases) {
    files = FakePidFiles();
    files.open_error = c.open_error;
    files.lock_error = c.lock_error;
    queue.create_error = c.kqueue_error;
    log.Clear();
    EXPECT_EQ(Run(), 1) << c.message;
    EXPECT_EQ(log.Count(c.message), 1u) << c.message;
    if (c.kqueue_error == 0) {
      EXPECT_TRUE(files.contents.empty());
    }
  }
}

TEST_F(DaemonTest, WaitsForTheFilterLoggingOncePer720Attempts) {
  kext.control()->set_registered(false);
  host.signal_after_sleeps = 1442;  // SIGTERM in the 1442nd sleep
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(host.sleeps.size(), 1442u);
  for (unsigned s : host.sleeps) ASSERT_EQ(s, 5u);
  // At attempts 0, 720 and 1440.
  EXPECT_EQ(log.Count("connection to the kestrune kernel extension failed"), 3u);
  EXPECT_EQ(log.Count("established"), 0u);
  // No queue yet; the shutdown's removeAllProc fails and is logged.
  EXPECT_FALSE(queue.open());
  EXPECT_EQ(queue.closed_count(), 0);
  EXPECT_EQ(log.Count("ioctl CTLIOCGINFO"), 1443u);
}

TEST_F(DaemonTest, FilterThatAppearsLaterEndsTheWait) {
  kext.control()->Fail(Op::kIoctl, ENOENT, -1, 3);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(host.sleeps.size(), 3u);
  EXPECT_EQ(log.Count("connection to the kestrune kernel extension failed"), 1u);
  EXPECT_EQ(log.Count("connection to the kestrune kernel extension established"), 1u);
}

TEST_F(DaemonTest, EventsAreHandledUntilSigterm) {
  table.Add({200, 100, "bash", "/usr/bin/bash", true});
  queue.QueueProcEvent(100, kNOTE_FORK);
  queue.QueueProcEvent(1, kNOTE_EXIT);
  queue.before_wait = [this](size_t n) {
    if (n == 0) table.Remove(1);
  };
  queue.QueueFailure(EINTR);  // ends the first wait's batch
  queue.QueueSignal(SIGINT);
  queue.QueueProcEvent(100, kNOTE_EXIT);  // taken with the signal: not handled
  size_t removes_before = Sets(KESTRUNER_DELPROC);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Sets(KESTRUNER_DELPROC) - removes_before, 1u);
  EXPECT_EQ(Sets(KESTRUNER_DELALLPROC), 2u);
  EXPECT_EQ(Sets(KESTRUNER_ADDPROC), 3u);  // 1, 100, then the fork's 200
  EXPECT_TRUE(kext.procs().empty());
  EXPECT_EQ(queue.closed_count(), 1);
}

TEST_F(DaemonTest, FailedWaitWaitsAgainWithoutReplayingTheLastEvent) {
  queue.QueueProcEvent(100, kNOTE_FORK);
  queue.QueueFailure(EINTR);
  queue.QueueFailure(EIO);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(table.fetches(), 2u);  // start-up scan and the fork's rescan only
  EXPECT_EQ(log.Count("kevent error: Input/output error"), 1u);
  EXPECT_EQ(queue.waits(), 4u);
}

TEST_F(DaemonTest, LostEventsResynchronise) {
  queue.QueueFailure(ENOBUFS);
  queue.before_wait = [this](size_t n) {
    if (n == 0) table.Remove(100);  // after the start-up scan; its exit is lost
  };
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(log.Count("process events were lost"), 1u);
  EXPECT_EQ(Sets(KESTRUNER_DELPROC), 1u);
  EXPECT_EQ(table.fetches(), 2u);
}

TEST_F(DaemonTest, SignalDuringStartUpScanRunsTheShutdown) {
  for (int pid = 1000; pid < 1300; ++pid) table.Add({pid, 1, "bash", "/usr/bin/bash", true});
  host.signal_after_polls = 5;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(queue.waits(), 0u);
  EXPECT_EQ(queue.closed_count(), 1);
  EXPECT_EQ(Sets(KESTRUNER_DELALLPROC), 2u);
  EXPECT_TRUE(kext.procs().empty());
}

// The filter goes away and a new one (with an empty process list) takes its
// place: a call that failed for want of a filter makes the daemon look for
// it at each wake, and the first thing the new filter gets is every tracked
// process that still runs, sent again as it was.
TEST_F(DaemonTest, SendsTheTrackedProcessesAgainWhenTheFilterIsBack) {
  std::vector<int32_t> listed_after_return;
  std::vector<int> first_sets_after_return;
  queue.before_wait = [&](size_t wait) {
    if (wait == 0) {
      // The filter goes; bash forks meanwhile, and the child's record has
      // nowhere to go.
      kext.control()->set_registered(false);
      table.Add({101, 100, "bash", "/usr/bin/bash", true});
      queue.QueueProcEvent(100, kNOTE_FORK);
    } else if (wait == 1) {
      // A new filter, with nothing listed; bash itself has ended unseen.
      kext.control()->set_registered(true);
      KestruneClient other(kext.control());
      ASSERT_TRUE(other.removeAllProc());
      table.Remove(100);
      kext.control()->ClearCalls();
      queue.QueueProcEvent(555, kNOTE_EXIT);  // any event wakes the daemon
    } else if (wait == 2) {
      for (const auto& [pid, rec] : kext.procs()) listed_after_return.push_back(pid);
      for (const auto& c : kext.control()->calls()) {
        if (c.op == Op::kSetsockopt) first_sets_after_return.push_back(c.option);
      }
    }
  };
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(log.Count("the kestrune filter has gone"), 1u);
  EXPECT_EQ(log.Count("the kestrune filter is back; sent the 2 tracked processes again"), 1u);
  EXPECT_EQ(listed_after_return, (std::vector<int32_t>{1, 101}));
  // Resent first, then the event's own call.
  EXPECT_EQ(first_sets_after_return,
            (std::vector<int>{KESTRUNER_ADDPROC, KESTRUNER_ADDPROC, KESTRUNER_DELPROC}));
}

// The filter restarts while the daemon has nothing to tell it: the end of the
// channel the daemon holds is what tells it, and the new filter gets every
// tracked process again.
TEST_F(DaemonTest, TheEndOfItsChannelTellsTheDaemonTheFilterHasGone) {
  std::vector<int32_t> listed_after_return;
  queue.before_wait = [&](size_t wait) {
    if (wait == 0) {
      // The daemon watches one channel for reading; it ends.
      uintptr_t watched = 0;
      for (const KEvent& c : queue.changes()) {
        if (c.filter == kEVFILT_READ && (c.flags & kEV_ADD)) watched = c.ident;
      }
      ASSERT_NE(watched, 0u);
      KestruneClient other(kext.control());
      ASSERT_TRUE(other.removeAllProc());  // a new filter, with nothing listed
      KEvent end;
      end.ident = watched;
      end.filter = kEVFILT_READ;
      end.flags = kEV_EOF;
      queue.QueueEvent(end);
    } else if (wait == 1) {
      queue.QueueProcEvent(555, kNOTE_EXIT);  // a wake
    } else if (wait == 2) {
      for (const auto& [pid, rec] : kext.procs()) listed_after_return.push_back(pid);
    }
  };
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(log.Count("the kestrune filter has gone"), 1u);
  EXPECT_EQ(log.Count("the kestrune filter is back; sent the 2 tracked processes again"), 1u);
  EXPECT_EQ(listed_after_return, (std::vector<int32_t>{1, 100}));
}

// A refused call is no sign of a missing filter; a closed channel is.
TEST(KestruneClientNoFilterTest, TellsWhetherTheFilterWasThere) {
  struct Case {
    const char* what;
    std::function<void(FakeKernelControl*)> arrange;
    bool no_filter;
  } cases[] = {
      {"answered", [](FakeKernelControl*) {}, false},
      {"not registered", [](FakeKernelControl* c) { c->set_registered(false); }, true},
      {"nobody listens",
       [](FakeKernelControl* c) { c->Fail(FakeKernelControl::Op::kConnect, ECONNREFUSED); }, true},
      {"closed under the call",
       [](FakeKernelControl* c) { c->Fail(FakeKernelControl::Op::kSetsockopt, ECONNRESET); }, true},
      {"refused", [](FakeKernelControl* c) { c->Fail(FakeKernelControl::Op::kSetsockopt, EPERM); },
       false},
      {"no such process",
       [](FakeKernelControl* c) { c->Fail(FakeKernelControl::Op::kSetsockopt, ENOENT); }, false},
  };
  for (const Case& c : cases) {
    FakeKext kext;
    c.arrange(kext.control());
    CapturingLogSink quiet;
    KestruneClient client(kext.control());
    client.removeProc(42);
    EXPECT_EQ(client.lastCallFoundNoFilter(), c.no_filter) << c.what;
  }
}

}  // namespace
}  // namespace kestrune
