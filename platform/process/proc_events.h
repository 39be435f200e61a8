// A kernel event queue with the BSD names (kqueue, kevent) for the two kinds
// of event the daemon waits for: process events (EVFILT_PROC with NOTE_EXIT,
// NOTE_FORK, NOTE_EXEC) and caught signals (EVFILT_SIGNAL). On Linux the
// process events come from the netlink process connector, filtered to the
// watched processes, and the signals from a signalfd; the fake is fed by the
// test.
#ifndef KESTRUNE_PLATFORM_PROC_EVENTS_H_
#define KESTRUNE_PLATFORM_PROC_EVENTS_H_

#include <time.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "platform/sys_result.h"

namespace kestrune {

inline constexpr int16_t kEVFILT_PROC = -5;
inline constexpr int16_t kEVFILT_SIGNAL = -6;
inline constexpr uint16_t kEV_ADD = 0x0001;
inline constexpr uint16_t kEV_DELETE = 0x0002;
inline constexpr uint16_t kEV_CLEAR = 0x0020;
inline constexpr uint16_t kEV_ERROR = 0x4000;
inline constexpr uint32_t kNOTE_EXIT = 0x80000000u;
inline constexpr uint32_t kNOTE_FORK = 0x40000000u;
inline constexpr uint32_t kNOTE_EXEC = 0x20000000u;

// One change or one event (struct kevent).
struct KEvent {
  uintptr_t ident = 0;  // process id, or signal number
  int16_t filter = 0;
  uint16_t flags = 0;
  uint32_t fflags = 0;  // NOTE_* that happened (events) or are asked for (changes)
  intptr_t data = 0;
  void* udata = nullptr;
};

class KernelQueue {
 public:
  virtual ~KernelQueue() = default;

  // kqueue(): a new queue; the descriptor is the value. Fails with the errno
  // of the underlying service (on Linux EPERM when not root, ECONNREFUSED in
  // a network namespace without the connector). The caller closes it.
  virtual SysResult kqueue() = 0;

  // kevent(kq, changes, nchanges, events, nevents, timeout):
  // - applies the changes in order. EVFILT_PROC with EV_ADD watches process
  //   `ident` (replacing an existing watch); it fails with ESRCH when the
  //   process has gone (zombies included). EV_DELETE ends a watch.
  //   EVFILT_SIGNAL with EV_ADD reports signal `ident` as an event from now
  //   on; the signal must already be held from delivery (DaemonHost::Catch).
  //   With nevents 0 a failing change makes the call fail with its errno.
  // - then, when nevents > 0, waits until at least one event is ready
  //   (timeout null: without limit) and returns up to nevents of them at
  //   once, one per watched process (flags of one process are or-ed, as
  //   EV_CLEAR does), in arrival order. Fork events of threads and exits of
  //   threads other than the process are left out. A watch ends with its
  //   NOTE_EXIT.
  // Fails with EINTR when a handled signal interrupts the wait, with ENOBUFS
  // when process events were lost (the watches of processes that have gone
  // are then dropped, and the caller must rescan), EBADF for an unknown kq.
  // Single-threaded use per queue.
  virtual SysResult kevent(int kq, const KEvent* changes, int nchanges, KEvent* events,
                           int nevents, const timespec* timeout) = 0;

  // close(kq): ends the queue and its watches.
  virtual SysResult close(int kq) = 0;
};

// The real queue of this platform. Lives for the life of the process.
KernelQueue* DefaultKernelQueue();

// A queue fed by the test: records every change, refuses watches of the
// processes marked gone, hands out queued events and injected failures.
class FakeKernelQueue : public KernelQueue {
 public:
  SysResult kqueue() override;
  SysResult kevent(int kq, const KEvent* changes, int nchanges, KEvent* events, int nevents,
                   const timespec* timeout) override;
  SysResult close(int kq) override;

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

#endif  // KESTRUNE_PLATFORM_PROC_EVENTS_H_
