/*
 * One mutex guards the queue, flags and counters: Push appends under it, and Loop pops one event
 * at a time and releases it while the callback runs, so a slow receiver holds up no Push.
 */
#include "kext_standin/live/event_queue.h"

#include "platform/base/log.h"

namespace kestrune {

// thread_ is declared last in the class, so the mutex, queue and flags exist before Loop uses
// them; keep it last.
EventQueue::EventQueue(std::function<void(const ConnectionEvent&)> deliver, size_t capacity)
    : deliver_(std::move(deliver)), capacity_(capacity), thread_([this] { Loop(); }) {}

EventQueue::~EventQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool EventQueue::Push(const ConnectionEvent& info) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The event in delivery has already left the queue: with capacity 4096, up to 4097 can be
    // undelivered.
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(info);
    // Waking the delivery thread is a system call; it is needed only when
    // that thread sleeps, not while it is still delivering earlier records.
    wake = sleeping_;
  }
  if (wake) cv_.notify_one();
  return true;
}

bool EventQueue::Drain(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // busy_ covers an event popped but still inside deliver_; an empty queue alone would end the
  // wait too early.
  return idle_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return queue_.empty() && !busy_; });
}

uint64_t EventQueue::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void EventQueue::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (!stopping_ && queue_.empty()) {
      sleeping_ = true;
      cv_.wait(lock);
      sleeping_ = false;
    }
    if (queue_.empty()) break;  // stopping, and all delivered
    ConnectionEvent info = queue_.front();
    queue_.pop_front();
    busy_ = true;
    uint64_t newly_dropped = dropped_ - dropped_logged_;
    dropped_logged_ = dropped_;
    lock.unlock();
    if (newly_dropped > 0) {
      NSLog("kestrunenke: %llu connection events were dropped: the channels fell behind\n",
            static_cast<unsigned long long>(newly_dropped));
    }
    deliver_(info);
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
  busy_ = false;
  idle_cv_.notify_all();
}

}  // namespace kestrune
