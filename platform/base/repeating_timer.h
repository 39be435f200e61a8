// RepeatingTimer: calls a function every `period` on a thread of its own,
// until stopped, at steady deadlines (a slow tick does not push the later
// ones back; after a long suspend one tick comes, not a burst). The notifier
// and the preference pane use it to ask their main thread, at a steady pace,
// to read the filter again; their ticks only queue that work.
#ifndef KESTRUNE_PLATFORM_BASE_REPEATING_TIMER_H_
#define KESTRUNE_PLATFORM_BASE_REPEATING_TIMER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrune {

class RepeatingTimer {
 public:
  // Starts the thread; the first call comes one period from now. `tick`
  // runs on the timer's thread and must not block for long.
  RepeatingTimer(std::chrono::milliseconds period, std::function<void()> tick);
  // Stop.
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // Ends the waits at once and returns after a running tick has returned;
  // no tick starts afterwards. Not from the tick itself. Idempotent.
  void Stop();

 private:
  void Run();

  std::chrono::milliseconds period_;
  std::function<void()> tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_REPEATING_TIMER_H_
