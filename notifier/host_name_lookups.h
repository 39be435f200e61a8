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
//
// The question window (question_asker.h) uses the same pool and cache without
// waiting at all: Lookup hands the answer to a function when it comes, and
// the question, shown at once with its address, gets the name then.
#ifndef KESTRUNE_NOTIFIER_HOST_NAME_LOOKUPS_H_
#define KESTRUNE_NOTIFIER_HOST_NAME_LOOKUPS_H_

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kext_client/records.h"
#include "notifier/host_name_cache.h"
#include "platform/process/event_lookups.h"

namespace kestrune {

// The key the lookups and their cache know `address` by: its family and
// bytes ('4' and 4 bytes, or '6' and 16); the port does not change the name.
// Pure.
std::string HostNameKey(const Endpoint& address);

// True for the addresses a reverse lookup has nothing to say about, and
// where one would cost a DNS query for every local connection: loopback,
// link-local, unspecified and multicast, in IPv4, IPv6 and IPv4-mapped IPv6.
// Pure.
bool IsAddressWithoutName(const Endpoint& address);

// Host names longer than this many characters are cut for showing.
inline constexpr size_t kMaxShownHostNameChars = 80;

// A resolver's answer `name` (valid UTF-8, as the lookups give it) as the
// user may be shown it, or nothing when it must not be shown: empty, with a
// control character (C0, DEL, C1, or a bidirectional control, which would
// reorder what the user reads), or an address's numeric text (a name that is
// an address would pass for the destination). A longer name than
// kMaxShownHostNameChars keeps its end, the domain that owns it, behind
// "…". Plain text: a caller that uses markup escapes it. Pure.
std::optional<std::string> ShownHostName(std::string_view name);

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

  // The answer of a lookup that Lookup started: the host name, or nothing
  // when it failed.
  using Done = std::function<void(const std::optional<std::string>& name)>;

  // As Resolve, but never waits. A kept answer for `key` is returned at once:
  // true, and `*name` is the host name or nothing (the lookup failed).
  // Otherwise false, and `done` gets the answer later: a lookup is started
  // unless one for `key` is under way, which `done` then joins. `done` runs
  // on the pool's thread that made the lookup, under the pool's lock: it may
  // only hand the answer on (post it to a main loop) and must not call this
  // object. It never runs for a lookup that was dropped (the waiting lookups
  // were full, no thread could start, more than kMaxJoined callers joined
  // it) nor once the destructor began, so no caller may count on it.
  // Thread-safe.
  bool Lookup(std::string_view key, const sockaddr* sa, socklen_t salen,
              std::optional<std::string>* name, Done done);

  // Callers of Lookup that one lookup hands its answer to, at most (the
  // filter holds no more questions than this at once).
  static constexpr size_t kMaxJoined = 64;

 private:
  struct State;
  static void Work(std::shared_ptr<State> state);
  struct Pending;
  struct Job;
  // Queues a lookup of `key` (dropping the oldest waiting one when full) and
  // starts a thread for it when one may start. Null when no thread runs at
  // all, so that nothing would ever run it (it is given up then). Called
  // under the state's lock.
  std::shared_ptr<Pending> StartLocked(std::string_view key, const sockaddr* sa, socklen_t salen);

  Limits limits_;
  // Shared with the pool's threads, which may outlive this object.
  std::shared_ptr<State> state_;
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_HOST_NAME_LOOKUPS_H_
