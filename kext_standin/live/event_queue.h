// Hands connection events from the packet thread to a thread of their own,
// which passes them on (to the filter's broadcast to every channel). The
// packet thread never waits for a client: when the queue is full, the newest
// event is dropped and counted, and the drops are logged.
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_EVENT_QUEUE_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_EVENT_QUEUE_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "kext_standin/connection_event.h"

namespace kestrune {

class EventQueue {
 public:
  // Starts the delivery thread, which calls `deliver` for each record in
  // order. At most `capacity` records wait at once.
  EventQueue(std::function<void(const ConnectionEvent&)> deliver, size_t capacity = 4096);
  // Delivers what is queued, then stops the thread.
  ~EventQueue();

  // Queues one record; returns false (and counts it) when the queue is full.
  // Never blocks on delivery. Thread-safe.
  bool Push(const ConnectionEvent& event);

  // Waits until every queued record was delivered, at most timeout_ms.
  bool Drain(int timeout_ms);

  uint64_t dropped() const;

 private:
  void Loop();
  std::function<void(const ConnectionEvent&)> deliver_;
  size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<ConnectionEvent> queue_;
  bool stopping_ = false;
  bool busy_ = false;
  bool sleeping_ = false;  // the delivery thread waits on cv_
  uint64_t dropped_ = 0;
  uint64_t dropped_logged_ = 0;
  std::thread thread_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_EVENT_QUEUE_H_
