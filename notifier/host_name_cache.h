// Remembers the answers of host-name lookups for a while. Each lookup the
// notifier makes is itself a connection (a DNS query) that the filter reports
// as a new event; resolving every event's address anew would turn the
// notifier's own queries, and those of a local resolver, into an endless
// stream of events and lookups. With the answers kept, a repeated address
// costs no query and the stream dies out.
#ifndef KESTRUNE_NOTIFIER_HOST_NAME_CACHE_H_
#define KESTRUNE_NOTIFIER_HOST_NAME_CACHE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/clock.h"

namespace kestrune {

class HostNameCache {
 public:
  // Answers are kept for `ttl`; at most `capacity` addresses are kept (when
  // full, everything is forgotten at once, which is cheap and rare).
  // `clock` is borrowed (null: SystemClock()).
  explicit HostNameCache(std::chrono::seconds ttl = std::chrono::seconds(60),
                         size_t capacity = 4096, Clock* clock = nullptr);

  // The kept answer for `address` (the address bytes with their family, as
  // the caller keys them): a host name, or nothing for a lookup that failed.
  // Returns false when no fresh answer is kept. Not thread-safe: the
  // host-name lookups (host_name_lookups.h) use it under their lock.
  bool Find(std::string_view address, std::optional<std::string>* answer);

  // Keeps `answer` (nothing: the lookup failed) for `address`.
  void Store(std::string_view address, std::optional<std::string> answer);

 private:
  struct Entry {
    std::optional<std::string> answer;
    Clock::time_point expires;
  };
  std::chrono::seconds ttl_;
  size_t capacity_;
  Clock* clock_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_HOST_NAME_CACHE_H_
