// A kernel event queue with the BSD names (kqueue, kevent) for the two kinds
// of event the daemon waits for: process events (EVFILT_PROC with NOTE_EXIT,
// NOTE_FORK, NOTE_EXEC) and caught signals (EVFILT_SIGNAL). On Linux the
// process events come from the netlink process connector, filtered to the
// watched processes, and the signals from a signalfd; the fake is fed by the
// test.
// The fake is in proc_events_fake.h (library platform_process_testing, for tests only).
#ifndef KESTRUNE_PLATFORM_PROCESS_PROC_EVENTS_H_
#define KESTRUNE_PLATFORM_PROCESS_PROC_EVENTS_H_

#include <time.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/base/sys_result.h"

namespace kestrune {

inline constexpr int16_t kEVFILT_PROC = -5;
inline constexpr int16_t kEVFILT_SIGNAL = -6;
inline constexpr int16_t kEVFILT_READ = -1;
inline constexpr uint16_t kEV_ADD = 0x0001;
inline constexpr uint16_t kEV_DELETE = 0x0002;
inline constexpr uint16_t kEV_CLEAR = 0x0020;
inline constexpr uint16_t kEV_ERROR = 0x4000;
inline constexpr uint16_t kEV_EOF = 0x8000;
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
  //   EVFILT_READ with EV_ADD reports descriptor `ident` (a socket the
  //   caller owns) as an event whenever it can be read without waiting,
  //   with EV_EOF in flags once its peer has closed; EV_DELETE ends that
  //   (before the caller closes the descriptor). EBADF for a descriptor
  //   that is not open.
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

  // The name the kernel gave process `pid` at its last exec, when queue `kq`
  // saw that exec (or the fork of a process whose exec it saw): the name
  // derived from the executable's file name, which no later rename changes.
  // False when it does not know (its events carry no names, or the process
  // exec'd before the queue was made).
  virtual bool ExecName(int kq, int pid, std::string* name) = 0;

  // What failed when kqueue() failed with `err`, as one line of text.
  virtual std::string ErrorText(int err) = 0;
};

// The real queue of this platform on the netlink process connector. Lives
// for the life of the process. (The queue on BPF tracepoints, which works in
// any network namespace, is BpfKernelQueue in platform/bpf.)
KernelQueue* DefaultKernelQueue();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_PROC_EVENTS_H_
