// The fake of proc_events.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_PROCESS_PROC_EVENTS_FAKE_H_
#define KESTRUNE_PLATFORM_PROCESS_PROC_EVENTS_FAKE_H_

#include <time.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "platform/process/proc_events.h"

namespace kestrune {

// A queue fed by the test: records every change, refuses watches of the
// processes marked gone, hands out queued events and injected failures.
class FakeKernelQueue : public KernelQueue {
 public:
  SysResult kqueue() override;
  SysResult kevent(int kq, const KEvent* changes, int nchanges, KEvent* events, int nevents,
                   const timespec* timeout) override;
  SysResult close(int kq) override;
  bool ExecName(int kq, int pid, std::string* name) override;
  std::string ErrorText(int err) override;

  // The exec names ExecName gives, by pid.
  std::map<int, std::string> exec_names;

  // kqueue() fails with this errno (0: succeeds).
  int create_error = 0;
  // Watches of these processes fail with ESRCH.
  std::set<uintptr_t> gone;

  // Queues an event (a signal: filter kEVFILT_SIGNAL) or a failed wait
  // (err != 0) for later waits, in order.
  void QueueEvent(KEvent ev);
  void QueueProcEvent(uintptr_t pid, uint32_t fflags);
  void QueueSignal(int signo);
  void QueueFailure(int err);
  // When no event is queued a wait returns this signal (so that a daemon
  // under test ends), or fails with EINTR when it is 0.
  int signal_when_idle = 15;
  // Called at the start of every wait with the number of waits so far, so a
  // test can change the world between two waits.
  std::function<void(size_t)> before_wait;

  std::vector<KEvent> changes() const { return changes_; }
  std::set<uintptr_t> watched() const { return watched_; }
  size_t waits() const { return waits_; }
  size_t registrations() const { return registrations_; }
  bool open() const { return open_; }
  int closed_count() const { return closed_; }

 private:
  struct Item {
    KEvent ev;
    int err = 0;
  };
  std::deque<Item> queue_;
  std::vector<KEvent> changes_;
  std::set<uintptr_t> watched_;
  size_t waits_ = 0;
  size_t registrations_ = 0;
  bool open_ = false;
  int closed_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_PROC_EVENTS_FAKE_H_
