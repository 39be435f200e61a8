// NotificationHistory: the list of delivered notifications that a
// notification center keeps, so that one can still be acted on after its
// banner has gone. Newest first; a notification whose title and text equal
// those of an entry updated within the group window (60 s) joins it (its
// count grows, and it takes the newest time and user info, moving to the
// front), as its banner does. At most `capacity` (10,000) entries: the
// oldest go first.
//
// Each entry also carries what a table shows of a connection's
// notification, all from its user info (notification_center/user_info.h):
// its application, remote address and port (an IPv6 address in brackets,
// "[::1]:22"), the host name when the text shows one in place of the
// address, whether the connection was blocked, the process id, the
// executable's path and the local port.
//
// Threading: not thread-safe; the back-end uses it on its main thread.
#ifndef KESTRUNE_NOTIFICATION_CENTER_NOTIFICATION_HISTORY_H_
#define KESTRUNE_NOTIFICATION_CENTER_NOTIFICATION_HISTORY_H_

#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ui/ui.h"

namespace kestrune {

struct HistoryEntry {
  uint64_t id = 0;  // stable while the entry is kept; never reused
  std::chrono::system_clock::time_point time;  // of its newest notification
  std::string title, text;  // the notification's, without a count
  std::string application, address, host;  // address: "192.0.2.7:443", "[::1]:22"
  // The process and its executable, and the connection's local port: 0 and
  // empty when the user info does not give them.
  long pid = 0;
  std::string path;
  std::string protocol;  // "TCP", "UDP", or empty
  long local_port = 0;
  long count = 1;
  bool blocked = false;
  UserNotification newest;
};

// The remote address and port of a connection's user info for display:
// "192.0.2.7:443", an IPv6 address in brackets "[::1]:22"; the address
// alone without a port, empty without an address.
std::string DisplayAddress(const std::string& address, const std::string& port);

// A connection's informative text for display: where it ends in an IPv6
// address and port (the user info's "remoteAddr" and "remotePort", as in
// "sshd <- ::1:22", and no "hostName"), the address in brackets
// ("sshd <- [::1]:22"), so the port stands apart; any other text as it is.
// The notification itself and its user info are not changed.
std::string DisplayConnectionText(const UserNotification& n);

class NotificationHistory {
 public:
  static constexpr size_t kDefaultCapacity = 10000;

  explicit NotificationHistory(size_t capacity = kDefaultCapacity,
                               std::chrono::seconds group_window = std::chrono::seconds(60));

  // Adds a delivered notification at `now` (wall-clock time, shown to the
  // user; the group window is measured on `steady_now`). Returns its entry.
  const HistoryEntry& Add(const UserNotification& n, std::chrono::system_clock::time_point now,
                          std::chrono::steady_clock::time_point steady_now);

  size_t size() const { return entries_.size(); }
  // Counts every Add, so a view knows when to show the list again.
  uint64_t generation() const { return generation_; }

  // The entries newest first whose title, text, application, address, host
  // name or executable path holds `filter` (ASCII letters compared without case); all of
  // them for an empty filter. The pointers stay valid until the next Add.
  std::vector<const HistoryEntry*> Matching(std::string_view filter) const;
  // The entry with `id`, or null when it is no longer kept.
  const HistoryEntry* Find(uint64_t id) const;

 private:
  struct Kept {
    HistoryEntry entry;
    std::chrono::steady_clock::time_point updated;
  };

  size_t capacity_;
  std::chrono::seconds group_window_;
  uint64_t next_id_ = 1;
  uint64_t generation_ = 0;
  std::list<Kept> entries_;  // newest first
  std::unordered_map<std::string, std::list<Kept>::iterator> by_key_;
  std::unordered_map<uint64_t, std::list<Kept>::iterator> by_id_;
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFICATION_CENTER_NOTIFICATION_HISTORY_H_
