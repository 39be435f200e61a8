// The process-level calls of a daemon: who it runs as (geteuid, getpid), the
// shutdown signals (signal) and sleeping (sleep). The shutdown of a daemon
// calls into libraries and frees memory, which a signal handler must not do,
// so Catch does not install a handler: it holds the signals back from
// delivery, and the daemon takes them at safe points, through Poll, through a
// sleep that a held signal cuts short, or as EVFILT_SIGNAL events of its
// kernel queue. The fake runs without real time passing.
// The fake is in daemon_host_fake.h (library platform_process_testing, for tests only).
#ifndef KESTRUNE_PLATFORM_PROCESS_DAEMON_HOST_H_
#define KESTRUNE_PLATFORM_PROCESS_DAEMON_HOST_H_

#include <sys/types.h>

#include <deque>
#include <vector>

#include "platform/base/sys_result.h"

namespace kestrune {

class DaemonHost {
 public:
  virtual ~DaemonHost() = default;
  virtual uid_t geteuid() = 0;
  virtual pid_t getpid() = 0;

  // signal(signo, handler) for each of `signals`: from now on they are held
  // pending instead of ending the process (Linux: blocked with sigprocmask;
  // call before any thread starts). Fails with the errno of the mask change.
  virtual SysResult Catch(const std::vector<int>& signals) = 0;

  // sleep(seconds): returns 0 after the full time, or at once the caught
  // signal that became (or was) pending, taking it.
  virtual int sleep(unsigned seconds) = 0;

  // Takes and returns a caught signal that is pending, or 0. Never waits.
  virtual int Poll() = 0;
};

// The real process. Lives for the life of the process.
DaemonHost* DefaultDaemonHost();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_DAEMON_HOST_H_
