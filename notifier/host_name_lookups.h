// Reverse host-name lookups that never hold up the notifier's worker.
//
// getnameinfo blocks for as long as the machine's name service takes, and a
// resolver that does not answer (no network, a captive portal, a VPN that is
// down) makes every call wait out its time-outs, ten seconds and more. The
// worker reports connections one after another, so one such call per event
// would leave every later event, blocked connections included, minutes late,
// and the filter drops the events of a monitor that falls behind.
//
// So the lookups run on a small pool of threads of their own, through the
// same getnameinfo (the platform seam), so that the machine's name service
// answers as before. The worker waits for an answer a short while (250 ms),
// and not at all while every thread is busy; after that the event is shown
// with its address, as for a failed lookup. An answer that comes later is
// kept in the 60-second cache all the same, so the next event for that
// address shows the name. One lookup runs per address at a time, and the
// lookups waiting for a free thread are bounded (the oldest is dropped).
#ifndef KESTRUNE_NOTIFIER_HOST_NAME_LOOKUPS_H_
#define KESTRUNE_NOTIFIER_HOST_NAME_LOOKUPS_H_

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "notifier/host_name_cache.h"
#include "platform/process/event_lookups.h"

namespace kestrune {

class HostNameLookups {
 public:
  struct Limits {
    // Lookups under way at once (threads of the pool, started as needed).
    size_t threads = 4;
    // Lookups waiting for a free thread; beyond this the oldest is dropped.
    size_t max_waiting = 256;
    // How long Resolve waits for an answer when a thread is free.
    std::chrono::milliseconds wait{250};
    // How long an answer (a name or a failure) is kept, and for how many
    // addresses.
    std::chrono::seconds ttl{60};
    size_t cache_capacity = 4096;
  };

  // `lookups` is borrowed; it must stay usable until every lookup already
  // begun has returned, also after this object is gone (the process-wide
  // real one always does).
  explicit HostNameLookups(EventLookups* lookups);
  HostNameLookups(EventLookups* lookups, const Limits& limits);
  // Returns at once: lookups waiting are dropped, and a thread inside
  // getnameinfo is left to finish and end on its own (it keeps what it uses
  // alive), so that shutdown never waits for the resolver.
  ~HostNameLookups();
  HostNameLookups(const HostNameLookups&) = delete;
  HostNameLookups& operator=(const HostNameLookups&) = delete;

  struct Answer {
    // The host name (valid UTF-8), or nothing: show the address.
    std::optional<std::string> name;
    // True on the first answer without a name for a lookup that failed, ran
    // out of time or had to wait for a thread; the caller logs it once, and
    // later events for the same address stay quiet.
    bool report_failure = false;
  };

  // The name of the address keyed `key` (its family and bytes, as the caller
  // keys them; the port does not matter), whose socket address is `sa` of
  // `salen` bytes as getnameinfo takes it. A kept answer is returned at once;
  // otherwise a lookup is started unless one for `key` is under way, and
  // the call waits up to Limits::wait for it when a thread was free, not at
  // all when none was. Never fails; thread-safe.
  Answer Resolve(std::string_view key, const sockaddr* sa, socklen_t salen);

 private:
  struct State;
  static void Work(std::shared_ptr<State> state);

  Limits limits_;
  // Shared with the pool's threads, which may outlive this object.
  std::shared_ptr<State> state_;
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_HOST_NAME_LOOKUPS_H_
