#include "platform/base/repeating_timer.h"

namespace kestrune {

RepeatingTimer::RepeatingTimer(std::chrono::milliseconds period, std::function<void()> tick)
    : period_(period), tick_(std::move(tick)) {
  thread_ = std::thread([this] { Run(); });
}

RepeatingTimer::~RepeatingTimer() { Stop(); }

void RepeatingTimer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RepeatingTimer::Run() {
  // Steady deadlines: a slow tick does not push the later ones back.
  auto next = std::chrono::steady_clock::now() + period_;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (cv_.wait_until(lock, next, [this] { return stopping_; })) return;
    lock.unlock();
    tick_();
    lock.lock();
    next += period_;
    // After a long suspend, one tick, not a burst of the missed ones.
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + period_;
  }
}

}  // namespace kestrune
