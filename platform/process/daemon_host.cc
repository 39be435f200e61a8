/*
 * Takes shutdown signals synchronously: Catch blocks them and adds them to a set, from which sleep
 * and Poll later remove one pending signal at a time. A signal outside the set is never consumed
 * here.
 */
#include "platform/process/daemon_host.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace kestrune {
namespace {

class LinuxDaemonHost : public DaemonHost {
 public:
  LinuxDaemonHost() { sigemptyset(&caught_); }
  uid_t geteuid() override { return ::geteuid(); }
  pid_t getpid() override { return ::getpid(); }

  SysResult Catch(const std::vector<int>& signals) override {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) {
      if (sigaddset(&set, s) != 0) return SysResult::Fail(errno);
    }
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return SysResult::Fail(errno);
    // Added only once the mask change has succeeded, because sigtimedwait needs its signals
    // blocked. Repeated calls add up.
    for (int s : signals) sigaddset(&caught_, s);
    return SysResult::Ok();
  }

  int sleep(unsigned seconds) override {
    timespec left{static_cast<time_t>(seconds), 0};
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // A fixed monotonic end keeps interruptions from lengthening the sleep.
    deadline.tv_sec += seconds;
    for (;;) {
      int s = sigtimedwait(&caught_, nullptr, &left);
      if (s > 0) return s;
      if (errno == EAGAIN) return 0;
      // EINTR (a signal that is not ours, handled elsewhere): sleep on for
      // the rest of the time.
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // With the deadline at 105.2 s and now at 103.5 s this is 2000000000 - 300000000 =
      // 1700000000, split into 1 s and 700000000 ns.
      long long ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
      if (ns <= 0) return 0;
      left.tv_sec = static_cast<time_t>(ns / 1000000000LL);
      left.tv_nsec = static_cast<long>(ns % 1000000000LL);
    }
  }

  int Poll() override {
    if (sigisemptyset(&caught_)) return 0;
    timespec zero{0, 0};
    int s = sigtimedwait(&caught_, nullptr, &zero);
    return s > 0 ? s : 0;
  }

 private:
  sigset_t caught_;
};

}  // namespace

DaemonHost* DefaultDaemonHost() {
  static LinuxDaemonHost host;
  return &host;
}

}  // namespace kestrune
