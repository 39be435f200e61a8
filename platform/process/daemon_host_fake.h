// The fake of daemon_host.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_PROCESS_DAEMON_HOST_FAKE_H_
#define KESTRUNE_PLATFORM_PROCESS_DAEMON_HOST_FAKE_H_

#include <sys/types.h>

#include <deque>
#include <vector>

#include "platform/process/daemon_host.h"

namespace kestrune {

class FakeDaemonHost : public DaemonHost {
 public:
  uid_t geteuid() override { return euid; }
  pid_t getpid() override { return pid; }
  SysResult Catch(const std::vector<int>& signals) override;
  int sleep(unsigned seconds) override;
  int Poll() override;

  uid_t euid = 0;
  pid_t pid = 4321;
  std::vector<int> caught;
  // Each sleep call, and each Poll, first counts down: the signal is raised
  // when the number of sleeps reaches signal_after_sleeps (-1: never), or
  // the number of polls reaches signal_after_polls.
  long signal_after_sleeps = -1;
  long signal_after_polls = -1;
  int signal = 15;
  std::vector<unsigned> sleeps;
  long polls = 0;
  bool pending = false;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_DAEMON_HOST_FAKE_H_
