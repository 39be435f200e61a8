/*
 * Collects connection events for tests. A monitor opens a channel and, if that works, starts a
 * thread that polls it and passes each whole record to Add, which stores it under the mutex and
 * wakes the waiters. Test threads query the same vector through WaitFor, Count and Dump, so
 * reading and checking may overlap.
 */
#include "kext_standin/event_log_testing.h"

#include <poll.h>
#include <string.h>

#include <chrono>

#include "kext_client/kestrune_client.h"

namespace kestrune {

uint16_t EventRemotePort(const kestrune_info& e) {
  uint16_t port;
  memcpy(&port, reinterpret_cast<const uint8_t*>(&e) + kInfoRemotePortOffset, 2);
  return port;
}

void EventLog::Add(const kestrune_info& info) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(info);
  cv_.notify_all();
}

std::optional<kestrune_info> EventLog::WaitFor(
    const std::function<bool(const kestrune_info&)>& pred, int timeout_ms, size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<kestrune_info> found;
  // The predicate runs before the first sleep, so an event already stored is found at once. Each
  // wakeup rescans from `from`. `pred` runs with mu_ held and must not call back into this log, or
  // it deadlocks.
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (size_t i = from; i < events_.size(); ++i) {
      if (pred(events_[i])) {
        found = events_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

size_t EventLog::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

size_t EventLog::Count(const std::function<bool(const kestrune_info&)>& pred) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& e : events_) n += pred(e) ? 1 : 0;
  return n;
}

std::string EventLog::Dump() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& e : events_) {
    // strnlen bounds the names, as one that fills its field has no terminating NUL.
    out += "kind " + std::to_string(e.kind) + " pid " + std::to_string(e.pid) + " name '" +
           std::string(e.procName, strnlen(e.procName, sizeof e.procName)) + "' port " +
           std::to_string(EventRemotePort(e)) + " blocked " + std::to_string(e.blocked) +
           " hash '" + std::string(e.hash, strnlen(e.hash, sizeof e.hash)) + "'\n";
  }
  return out;
}

EventMonitor::EventMonitor() {
  KestruneClient client;
  fd_ = static_cast<int>(client.startKextMonitoring());
  if (fd_ >= 0) thread_ = std::thread([this] { Loop(); });
}

EventMonitor::~EventMonitor() {
  stop_ = true;
  // Joined before the close, so Loop never uses a closed descriptor, and before the base class's
  // events and mutex go.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) DefaultKernelControl()->close(fd_).IgnoreError();
}

void EventMonitor::Loop() {
  // Polled with a short timeout so that the destructor's stop is seen.
  while (!stop_) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    kestrune_info info;
    SysResult r = DefaultKernelControl()->recv(fd_, &info, sizeof info, 0);
    // Failure or end of stream ends the thread; events already collected stay readable.
    if (!r.ok() || r.value == 0) break;
    if (r.value != static_cast<long>(sizeof info)) continue;
    Add(info);
  }
}

}  // namespace kestrune
