/*
 * Keeps the delivered notifications in a list, newest first, with two maps of iterators into it:
 * one by title and text, to find the entry a repeat joins, and one by id, for lookups. Add changes
 * all three together, and an entry must leave both maps before its list node is freed. Matching
 * and Find hand out pointers to the list's own entries. The display helpers turn a connection's
 * user info into readable address text.
 */
#include "notification_center/notification_history.h"

#include <algorithm>

#include "notification_center/user_info.h"

namespace kestrune {
namespace {

// A missing key and an empty value look the same to callers: both give an empty string.
std::string Info(const UserNotification& n, const char* key) {
  auto it = n.userInfo.find(key);
  return it == n.userInfo.end() ? std::string() : it->second;
}

// Folds ASCII only, whatever the locale, so the bytes of UTF-8 text pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded here; `lowered` must already be in lower case or its capitals never match.
bool Holds(const std::string& text, std::string_view lowered) {
  auto it = std::search(text.begin(), text.end(), lowered.begin(), lowered.end(),
                        [](char a, char b) { return Lower(a) == b; });
  return it != text.end();
}

// Takes plain decimal digits only, so a sign, a space or a letter gives 0. The limit of ten digits
// keeps std::stol within a 64-bit long, so it does not throw.
long Number(const UserNotification& n, const char* key) {
  std::string text = Info(n, key);
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stol(text);
}

// What an entry shows of its newest notification's process and ports.
void TakeConnection(const UserNotification& n, HistoryEntry* e) {
  e->blocked = Info(n, kUserInfoBlocked) == "1";
  e->pid = Number(n, kUserInfoPid);
  e->path = Info(n, kUserInfoAppPath);
  e->protocol = Info(n, kUserInfoProtocol);
  e->local_port = Number(n, kUserInfoLocalPort);
}

}  // namespace

std::string DisplayAddress(const std::string& address, const std::string& port) {
  if (address.empty()) return "";
  if (port.empty()) return address;
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + port;
  return address + ":" + port;
}

std::string DisplayConnectionText(const UserNotification& n) {
  const std::string& text = n.informativeText;
  std::string address = Info(n, kUserInfoRemoteAddr);
  std::string port = Info(n, kUserInfoRemotePort);
  // A text that shows a host name has no address to set apart.
  if (!Info(n, kUserInfoHostName).empty()) return text;
  if (address.find(':') == std::string::npos || port.empty()) return text;
  // The leading space makes the address match as a whole word: "::1" is not found at the end of
  // "fe80::1:22".
  std::string tail = " " + address + ":" + port;
  // The size check comes first, since the unsigned subtraction would otherwise wrap around and
  // compare would throw.
  if (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    return text;
  }
  // For "sshd <- ::1:22" the tail is 7 of 14 characters, which leaves "sshd <-" to go before "
  // [::1]:22".
  return text.substr(0, text.size() - tail.size()) + " " + DisplayAddress(address, port);
}

// A capacity of at least 1 keeps Add from trimming away the very entry it returns.
NotificationHistory::NotificationHistory(size_t capacity, std::chrono::seconds group_window)
    : capacity_(std::max<size_t>(capacity, 1)), group_window_(group_window) {}

const HistoryEntry& NotificationHistory::Add(const UserNotification& n,
                                             std::chrono::system_clock::time_point now,
                                             std::chrono::steady_clock::time_point steady_now) {
  ++generation_;
  // The null character keeps the two parts apart: "ab" with "c" and "a" with "bc" give different
  // keys.
  std::string key = n.title + '\0' + n.informativeText;
  auto found = by_key_.find(key);
  // Each join moves `updated`, so the window slides with a steady stream of repeats; a gap of
  // exactly the window starts a new entry.
  if (found != by_key_.end() && steady_now - found->second->updated < group_window_) {
    auto it = found->second;
    it->entry.count += 1;
    it->entry.time = now;
    it->entry.newest = n;
    TakeConnection(n, &it->entry);
    it->updated = steady_now;
    entries_.splice(entries_.begin(), entries_, it);  // iterators stay valid
    return it->entry;
  }
  Kept kept;
  HistoryEntry& e = kept.entry;
  e.id = next_id_++;
  e.time = now;
  e.title = n.title;
  e.text = n.informativeText;
  e.application = Info(n, kUserInfoApp);
  std::string address = Info(n, kUserInfoRemoteAddr);
  std::string port = Info(n, kUserInfoRemotePort);
  e.address = DisplayAddress(address, port);
  e.host = Info(n, kUserInfoHostName);
  TakeConnection(n, &e);
  e.newest = n;
  kept.updated = steady_now;
  // `e` refers to the moved-from `kept` after this, so the code goes on through `it`.
  entries_.push_front(std::move(kept));
  auto it = entries_.begin();
  by_key_[key] = it;  // the newest entry of its text is the one to join
  by_id_[it->entry.id] = it;
  while (entries_.size() > capacity_) {
    auto last = std::prev(entries_.end());
    std::string old_key = last->entry.title + '\0' + last->entry.text;
    auto k = by_key_.find(old_key);
    // The key may already lead to a newer entry with the same text; erasing it then would stop
    // repeats from joining that one.
    if (k != by_key_.end() && k->second == last) by_key_.erase(k);
    by_id_.erase(last->entry.id);
    entries_.pop_back();
  }
  return it->entry;
}

std::vector<const HistoryEntry*> NotificationHistory::Matching(std::string_view filter) const {
  std::string lowered(filter);
  for (char& c : lowered) c = Lower(c);
  std::vector<const HistoryEntry*> out;
  out.reserve(entries_.size());
  for (const Kept& k : entries_) {
    const HistoryEntry& e = k.entry;
    if (lowered.empty() || Holds(e.title, lowered) || Holds(e.text, lowered) ||
        Holds(e.application, lowered) || Holds(e.address, lowered) || Holds(e.host, lowered) ||
        Holds(e.path, lowered)) {
      out.push_back(&e);
    }
  }
  return out;
}

const HistoryEntry* NotificationHistory::Find(uint64_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second->entry;
}

}  // namespace kestrune
