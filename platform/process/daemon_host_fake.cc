/*
 * Plays a shutdown signal by count: sleep and Poll each tally their calls, deliver the signal when
 * their threshold is reached, and share the pending flag.
 */
#include "platform/process/daemon_host_fake.h"

namespace kestrune {

SysResult FakeDaemonHost::Catch(const std::vector<int>& signals) {
  caught.insert(caught.end(), signals.begin(), signals.end());
  return SysResult::Ok();
}

int FakeDaemonHost::sleep(unsigned seconds) {
  sleeps.push_back(seconds);
  if (signal_after_sleeps >= 0 && static_cast<long>(sleeps.size()) >= signal_after_sleeps) {
    pending = true;
  }
  if (pending) {
    pending = false;
    // Makes the threshold one-shot; otherwise every later sleep would meet it again.
    signal_after_sleeps = -1;
    return signal;
  }
  return 0;
}

int FakeDaemonHost::Poll() {
  ++polls;
  if (signal_after_polls >= 0 && polls >= signal_after_polls) {
    pending = true;
    signal_after_polls = -1;
  }
  if (pending) {
    pending = false;
    return signal;
  }
  return 0;
}

}  // namespace kestrune
