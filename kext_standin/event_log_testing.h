// Test support: the connection events a test has seen, and a reader of one
// monitoring channel that collects them on a thread of its own.
#ifndef KESTRUNE_KEXT_STANDIN_EVENT_LOG_TESTING_H_
#define KESTRUNE_KEXT_STANDIN_EVENT_LOG_TESTING_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kext_client/records.h"

namespace kestrune {

// The remote port of an event as the notifier reads it (offset 38, host order).
uint16_t EventRemotePort(const kestrune_info& e);

// Events in arrival order. Thread-safe.
class EventLog {
 public:
  void Add(const kestrune_info& info);
  // The first event from number `from` on (counted from 0 in arrival order),
  // received so far or within `timeout_ms`, that `pred` accepts.
  std::optional<kestrune_info> WaitFor(const std::function<bool(const kestrune_info&)>& pred,
                                       int timeout_ms = 10000, size_t from = 0);
  // How many events so far (that `pred` accepts).
  size_t Count();
  size_t Count(const std::function<bool(const kestrune_info&)>& pred);
  // One line per event so far, for failure messages.
  std::string Dump();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<kestrune_info> events_;
};

// Opens a monitoring channel with KestruneClient (under the KESTRUNE_ROOT in
// force) and adds every whole record it receives to the log until destroyed.
class EventMonitor : public EventLog {
 public:
  EventMonitor();
  ~EventMonitor();
  EventMonitor(const EventMonitor&) = delete;
  EventMonitor& operator=(const EventMonitor&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  void Loop();
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_EVENT_LOG_TESTING_H_
