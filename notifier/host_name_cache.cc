/*
 * Keeps each lookup answer with the time it expires; Find erases a stale entry when it meets one,
 * and Store empties a full map before inserting.
 */
#include "notifier/host_name_cache.h"

namespace kestrune {

HostNameCache::HostNameCache(std::chrono::seconds ttl, size_t capacity, Clock* clock)
    : ttl_(ttl), capacity_(capacity), clock_(clock != nullptr ? clock : SystemClock()) {}

bool HostNameCache::Find(std::string_view address, std::optional<std::string>* answer) {
  auto it = entries_.find(std::string(address));
  if (it == entries_.end()) return false;
  if (clock_->Now() >= it->second.expires) {
    entries_.erase(it);
    return false;
  }
  *answer = it->second.answer;
  return true;
}

void HostNameCache::Store(std::string_view address, std::optional<std::string> answer) {
  // This also happens when `address` is already kept: refreshing it at capacity forgets the
  // others.
  if (entries_.size() >= capacity_) entries_.clear();
  entries_[std::string(address)] = Entry{std::move(answer), clock_->Now() + ttl_};
}

}  // namespace kestrune
