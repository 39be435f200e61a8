// The fake of event_lookups.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_PROCESS_EVENT_LOOKUPS_FAKE_H_
#define KESTRUNE_PLATFORM_PROCESS_EVENT_LOOKUPS_FAKE_H_

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/process/event_lookups.h"

namespace kestrune {

// Answers from tables. Configure before use; the counters are thread-safe.
class FakeEventLookups : public EventLookups {
 public:
  // Numeric address text (as inet_ntop writes it) to host name; a missing
  // address fails with EAI_NONAME unless `numeric_fallback` is set, in which
  // case it yields the numeric text, as getnameinfo without flags does.
  std::map<std::string, std::string> names;
  bool numeric_fallback = false;
  std::map<int, std::string> paths;

  int getnameinfo(const sockaddr* sa, socklen_t salen, char* host, size_t hostlen) override;
  int proc_pidpath(int pid, char* buf, uint32_t size) override;

  std::atomic<int> name_lookups{0};
  std::atomic<int> path_lookups{0};
  // Family and length of the last address looked up.
  std::atomic<int> last_family{-1};
  std::atomic<int> last_salen{-1};
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_EVENT_LOOKUPS_FAKE_H_
