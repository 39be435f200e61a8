// Remembers the first shutdown signal that the daemon took, wherever it was
// taken (a poll between records of a scan, a sleep, the event wait), so that
// the work in progress can stop and the shutdown run in its order.
#ifndef KESTRUNE_DAEMON_SHUTDOWN_LATCH_H_
#define KESTRUNE_DAEMON_SHUTDOWN_LATCH_H_

#include "platform/process/daemon_host.h"

namespace kestrune {

class ShutdownLatch {
 public:
  // `host` is borrowed and must outlive the latch. One thread only.
  explicit ShutdownLatch(DaemonHost* host) : host_(host) {}

  // True when a shutdown signal was taken, now or before. Does not wait.
  bool Check() {
    if (signal_ == 0) signal_ = host_->Poll();
    return signal_ != 0;
  }
  // Sleeps `seconds`; true (at once) when a shutdown signal came first.
  bool Sleep(unsigned seconds) {
    if (signal_ == 0) signal_ = host_->sleep(seconds);
    return signal_ != 0;
  }
  // Records a signal taken elsewhere (an EVFILT_SIGNAL event).
  void Set(int signo) {
    if (signal_ == 0) signal_ = signo;
  }
  int signal() const { return signal_; }

 private:
  DaemonHost* host_;
  int signal_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_DAEMON_SHUTDOWN_LATCH_H_
