// The kernel queue's own logic on a scripted source: which records become
// events of the watched processes, the names from exec, and a process whose
// end came before anyone watched it.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <memory>

#include "platform/process/proc_event_source.h"

namespace kestrune {
namespace {

// Records handed out on the next drain; an eventfd polls readable while
// some wait.
struct Script {
  std::deque<ProcEventRecord> records;
  int lose = 0;  // the next drain reports lost records
};

class ScriptedSource : public ProcEventSource {
 public:
  explicit ScriptedSource(Script* script) : script_(script), fd_(eventfd(1, EFD_CLOEXEC)) {}
  ~ScriptedSource() override { close(fd_); }
  int fd() const override { return fd_; }
  int Drain(size_t max, const std::function<void(const ProcEventRecord&)>& fn) override {
    for (size_t n = 0; n < max && !script_->records.empty(); ++n) {
      fn(script_->records.front());
      script_->records.pop_front();
    }
    if (script_->lose > 0) {
      --script_->lose;
      return ENOBUFS;
    }
    return 0;
  }

 private:
  Script* script_;
  int fd_;
};

ProcEventRecord Fork(int parent, int child, bool thread = false) {
  ProcEventRecord r;
  r.kind = ProcEventRecord::kFork;
  r.parent_tgid = parent;
  r.tgid = child;
  r.thread = thread;
  return r;
}
ProcEventRecord Exec(int pid, const char* comm) {
  ProcEventRecord r;
  r.kind = ProcEventRecord::kExec;
  r.tgid = pid;
  snprintf(r.comm, sizeof r.comm, "%s", comm);
  return r;
}
ProcEventRecord Exit(int pid, bool thread = false) {
  ProcEventRecord r;
  r.kind = ProcEventRecord::kExit;
  r.tgid = pid;
  r.thread = thread;
  r.group_known = true;
  return r;
}

class SourcedQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = NewSourcedKernelQueue([this](int*, std::string*) {
      return std::make_unique<ScriptedSource>(&script_);
    });
    SysResult r = queue_->kqueue();
    ASSERT_TRUE(r.ok());
    kq_ = static_cast<int>(r.value);
  }
  SysResult Watch(int pid) {
    KEvent w;
    w.ident = static_cast<uintptr_t>(pid);
    w.filter = kEVFILT_PROC;
    w.flags = kEV_ADD | kEV_CLEAR;
    return queue_->kevent(kq_, &w, 1, nullptr, 0, nullptr);
  }
  // The events of one wait: pid -> flags.
  std::map<int, uint32_t> Wait(SysResult* result = nullptr) {
    KEvent evs[16];
    timespec ts{0, 0};
    SysResult r = queue_->kevent(kq_, nullptr, 0, evs, 16, &ts);
    if (result != nullptr) *result = r;
    std::map<int, uint32_t> out;
    for (long i = 0; r.ok() && i < r.value; ++i) out[static_cast<int>(evs[i].ident)] |= evs[i].fflags;
    return out;
  }

  Script script_;
  std::unique_ptr<KernelQueue> queue_;
  int kq_ = -1;
};

TEST_F(SourcedQueueTest, EventsOfWatchedProcessesOnlyWithTheirExecNames) {
  const int self = getpid();  // runs, so it may be watched
  ASSERT_TRUE(Watch(self).ok());
  script_.records = {Fork(self, 50001, /*thread=*/true), Fork(self, 50002), Exec(50002, "child"),
                     Fork(1, 50003), Exec(self, "renamed-not"), Exit(self, /*thread=*/true)};
  auto events = Wait();
  EXPECT_EQ(events, (std::map<int, uint32_t>{{self, kNOTE_FORK | kNOTE_EXEC}}));
  std::string name;
  // A name is known from an exec, and a fork passes it on.
  EXPECT_TRUE(queue_->ExecName(kq_, 50002, &name));
  EXPECT_EQ(name, "child");
  EXPECT_TRUE(queue_->ExecName(kq_, self, &name));
  EXPECT_EQ(name, "renamed-not");
  EXPECT_FALSE(queue_->ExecName(kq_, 50003, &name));
  script_.records = {Fork(self, 50004), Exit(50002)};
  Wait();
  EXPECT_TRUE(queue_->ExecName(kq_, 50004, &name));
  EXPECT_FALSE(queue_->ExecName(kq_, 50002, &name));  // forgotten at its end
}

// A listing may still show a process whose end was told while nobody
// watched it: the watch asked for afterwards is refused, until the pid
// belongs to a new process.
TEST_F(SourcedQueueTest, AnEndToldBeforeTheWatchRefusesTheWatch) {
  const int self = getpid();
  script_.records = {Exit(self)};
  Wait();
  EXPECT_EQ(Watch(self).error, ESRCH);
  script_.records = {Fork(1, self)};
  Wait();
  EXPECT_TRUE(Watch(self).ok());
}

// Lost records: the events before the loss come first, then ENOBUFS.
TEST_F(SourcedQueueTest, LostRecordsAreToldAfterTheEventsBeforeThem) {
  const int self = getpid();
  ASSERT_TRUE(Watch(self).ok());
  script_.records = {Fork(self, 50010)};
  script_.lose = 1;
  EXPECT_EQ(Wait(), (std::map<int, uint32_t>{{self, kNOTE_FORK}}));
  SysResult r;
  Wait(&r);
  EXPECT_EQ(r.error, ENOBUFS);
}

}  // namespace
}  // namespace kestrune
