// The demo's event source: from time to time it makes a loopback TCP
// connection of its own (IPv4, and IPv6 where the machine has it) and
// reports its outgoing and its incoming side with the filter's verdicts, so
// that a notifier has something to show without live interception.
#ifndef KESTRUNE_KEXT_STANDIN_DEMO_SOURCE_H_
#define KESTRUNE_KEXT_STANDIN_DEMO_SOURCE_H_

#include <string>

#include "kext_standin/event_loop.h"
#include "kext_standin/standin_server.h"

namespace kestrune {

class DemoSource {
 public:
  // Both are borrowed and must outlive the source.
  DemoSource(EventLoop* loop, ConnectionReporter* reporter);

  // Makes a round every `interval_ms`, the first after `first_ms`. Fails
  // when no timer could be set up.
  SysResult Start(int first_ms, int interval_ms);

  // Which families' connections live interception sees, and so reports
  // (both sides, with its own verdicts): the demo still makes those
  // connections but does not report them itself, so that each is reported
  // once. Default: neither.
  void set_intercepted(bool ipv4, bool ipv6) {
    intercepted_[0] = ipv4;
    intercepted_[1] = ipv6;
  }

  // One round: connects over loopback and reports both sides of each
  // connection that could be made and is not left to live interception.
  // Returns the number of events reported.
  int RunOnce();

 private:
  int Connect(int family);

  EventLoop* loop_;
  ConnectionReporter* reporter_;
  std::string command_;
  bool intercepted_[2] = {false, false};
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_DEMO_SOURCE_H_
