// The two look-ups the notifier makes for each reported connection: the
// reverse host-name look-up of the remote address (getnameinfo) and the path
// of the process's executable (proc_pidpath). The Linux implementation uses
// the resolver and /proc/<pid>/exe; the fake answers from tables and counts
// the calls, so tests can tell that a gated event made no look-up.
// The fake is in event_lookups_fake.h (library platform_process_testing, for tests only).
#ifndef KESTRUNE_PLATFORM_PROCESS_EVENT_LOOKUPS_H_
#define KESTRUNE_PLATFORM_PROCESS_EVENT_LOOKUPS_H_

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kestrune {

class EventLookups {
 public:
  virtual ~EventLookups() = default;

  // getnameinfo(sa, salen, host, hostlen, NULL, 0, 0): 0 and the host name
  // (or, for an address without a name, its numeric text) NUL-terminated in
  // `host`; a non-zero EAI_* code on failure. May block on the resolver.
  // Thread-safe.
  virtual int getnameinfo(const sockaddr* sa, socklen_t salen, char* host, size_t hostlen) = 0;

  // proc_pidpath: the absolute path of process `pid`'s executable, written
  // NUL-terminated into `buf`; its length (> 0) on success, 0 or less when
  // the process has no path (gone, a kernel thread, a deleted executable, a
  // path that does not fit `size`). Thread-safe.
  virtual int proc_pidpath(int pid, char* buf, uint32_t size) = 0;
};

// The real look-ups. Lives for the life of the process; thread-safe.
EventLookups* DefaultEventLookups();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_EVENT_LOOKUPS_H_
