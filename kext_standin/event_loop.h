// A single-threaded epoll loop: descriptors with callbacks, timers, and a
// stop that any thread may request. The stand-in's channels, its feed, its
// event sources and its signal handling all run on one loop, so the filter's
// state needs no lock.
#ifndef KESTRUNE_KEXT_STANDIN_EVENT_LOOP_H_
#define KESTRUNE_KEXT_STANDIN_EVENT_LOOP_H_

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kestrune {

class EventLoop {
 public:
  // Called with the epoll event bits (EPOLLIN, EPOLLOUT, EPOLLHUP, ...).
  using FdCallback = std::function<void(uint32_t events)>;

  // Creates the epoll instance; ok() tells whether that worked.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  bool ok() const { return epfd_ >= 0 && wakefd_ >= 0; }

  // Watches `fd` (borrowed: the caller closes it after Unwatch) for
  // `events`; 0 or an errno. Loop thread only, also from callbacks.
  int Watch(int fd, uint32_t events, FdCallback callback);
  // Changes the watched events of `fd`; 0 or an errno.
  int Modify(int fd, uint32_t events);
  // Stops watching `fd`. Safe from inside fd's own callback.
  void Unwatch(int fd);

  // Calls `callback` every `interval_ms` milliseconds (the first time after
  // `first_ms`) until the loop ends. Returns false when no timer could be
  // made. Loop thread only.
  bool AddTimer(int first_ms, int interval_ms, std::function<void()> callback);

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
  std::vector<int> timer_fds_;
  std::function<void()> idle_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_EVENT_LOOP_H_
