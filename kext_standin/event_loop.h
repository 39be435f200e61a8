// A single-threaded epoll loop: descriptors with callbacks, timers, and a
// stop that any thread may request. The stand-in's channels, its feed, its
// event sources and its signal handling all run on one loop, so the filter's
// state needs no lock.
#ifndef KESTRUNE_KEXT_STANDIN_EVENT_LOOP_H_
#define KESTRUNE_KEXT_STANDIN_EVENT_LOOP_H_

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/base/sys_result.h"

namespace kestrune {

class EventLoop {
 public:
  // Called with the epoll event bits (EPOLLIN, EPOLLOUT, EPOLLHUP, ...).
  using FdCallback = std::function<void(uint32_t events)>;
  class Timer;

  // Creates the epoll instance; ok() tells whether that worked.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  bool ok() const { return epfd_ >= 0 && wakefd_ >= 0; }

  // Watches `fd` (borrowed: the caller closes it after Unwatch) for
  // `events`. Fails with epoll's errno. Loop thread only, also from
  // callbacks.
  SysResult Watch(int fd, uint32_t events, FdCallback callback);
  // Changes the watched events of `fd`. Fails with epoll's errno.
  SysResult Modify(int fd, uint32_t events);
  // Stops watching `fd`. Safe from inside fd's own callback.
  void Unwatch(int fd);

  // Makes a timer of this loop, disarmed, that calls `callback` on the loop
  // thread each time it fires (see Timer). On success *timer holds it (the
  // caller's; it must go before the loop does); fails when no timer
  // descriptor can be made or watched. Loop thread only.
  SysResult NewTimer(std::function<void()> callback, std::unique_ptr<Timer>* timer);

  // Calls `callback` every `interval_ms` milliseconds (the first time after
  // `first_ms`) until the loop ends; the loop owns the timer. Fails as
  // NewTimer. Loop thread only.
  SysResult AddTimer(int first_ms, int interval_ms, std::function<void()> callback);

  // Runs `callback` once after every batch of events, before the loop waits
  // again (the server flushes its channels there).
  void SetIdleCallback(std::function<void()> callback) { idle_ = std::move(callback); }

  // Runs until Stop. Returns 0, or the errno of a failed epoll_wait.
  int Run();
  // Makes Run return after the current batch. Thread-safe and
  // async-signal-safe.
  void Stop();

 private:
  struct Watcher {
    FdCallback callback;
  };

  int epfd_ = -1;
  int wakefd_ = -1;
  bool stopping_ = false;
  std::unordered_map<int, std::shared_ptr<Watcher>> watchers_;
  std::vector<std::unique_ptr<Timer>> timers_;  // AddTimer's
  std::function<void()> idle_;
};

// A timer on the loop (a timerfd). Arm sets when it fires next (once, or
// again every interval); Cancel, or Arm again, replaces what was set, and a
// firing that was due but whose callback has not run yet is dropped with
// it. Loop thread only; the callback may arm or cancel its own timer, but
// not destroy it.
class EventLoop::Timer {
 public:
  // Cancels, stops watching and closes the descriptor.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Fires once `first` from now (at least 1 ms), then, with a non-zero
  // `interval`, every `interval` until cancelled.
  void Arm(std::chrono::milliseconds first,
           std::chrono::milliseconds interval = std::chrono::milliseconds(0));
  // Disarms it; nothing fires until the next Arm.
  void Cancel();

 private:
  friend class EventLoop;
  Timer(EventLoop* loop, int fd, std::function<void()> callback);
  void OnReadable();

  EventLoop* loop_;
  int fd_;
  std::function<void()> callback_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_EVENT_LOOP_H_
