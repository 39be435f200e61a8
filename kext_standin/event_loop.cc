#include "kext_standin/event_loop.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace kestrune {
namespace {
constexpr long kSpinMicros = 25;
}  // namespace

EventLoop::EventLoop() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ >= 0 && wakefd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakefd_;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  }
}

EventLoop::~EventLoop() {
  for (int fd : timer_fds_) close(fd);
  if (wakefd_ >= 0) close(wakefd_);
  if (epfd_ >= 0) close(epfd_);
}

int EventLoop::Watch(int fd, uint32_t events, FdCallback callback) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return errno;
  watchers_[fd] = std::make_shared<Watcher>(Watcher{std::move(callback)});
  return 0;
}

int EventLoop::Modify(int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
}

void EventLoop::Unwatch(int fd) {
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  watchers_.erase(fd);
}

bool EventLoop::AddTimer(int first_ms, int interval_ms, std::function<void()> callback) {
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (tfd < 0) return false;
  itimerspec timer{};
  if (first_ms < 1) first_ms = 1;
  timer.it_value.tv_sec = first_ms / 1000;
  timer.it_value.tv_nsec = (first_ms % 1000) * 1000000L;
  timer.it_interval.tv_sec = interval_ms / 1000;
  timer.it_interval.tv_nsec = (interval_ms % 1000) * 1000000L;
  if (timerfd_settime(tfd, 0, &timer, nullptr) != 0 ||
      Watch(tfd, EPOLLIN, [tfd, cb = std::move(callback)](uint32_t) {
        uint64_t expirations;
        if (read(tfd, &expirations, sizeof(expirations)) > 0) cb();
      }) != 0) {
    close(tfd);
    return false;
  }
  timer_fds_.push_back(tfd);
  return true;
}

int EventLoop::Run() {
  epoll_event events[256];
  timespec spin_start{};
  bool spinning = false;
  while (!stopping_) {
    // After some work the loop polls without sleeping for a few tens of
    // microseconds: a client's next request usually follows its reply that
    // quickly, and waking a sleeping process costs more than the request.
    int n = epoll_wait(epfd_, events, 256, spinning ? 0 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long elapsed_us = (now.tv_sec - spin_start.tv_sec) * 1000000L +
                        (now.tv_nsec - spin_start.tv_nsec) / 1000L;
      if (elapsed_us >= kSpinMicros) spinning = false;
      continue;
    }
    if (kSpinMicros > 0) {
      spinning = true;
      clock_gettime(CLOCK_MONOTONIC, &spin_start);
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wakefd_) {
        uint64_t v;
        while (read(wakefd_, &v, sizeof(v)) > 0) {
        }
        stopping_ = true;
        continue;
      }
      auto it = watchers_.find(fd);
      if (it == watchers_.end()) continue;  // unwatched earlier in this batch
      // Holding a reference keeps the callback alive if it unwatches itself.
      std::shared_ptr<Watcher> w = it->second;
      w->callback(events[i].events);
    }
    if (idle_) idle_();
  }
  return 0;
}

void EventLoop::Stop() {
  uint64_t one = 1;
  // write(2) is async-signal-safe; a full counter still wakes the loop.
  ssize_t r = write(wakefd_, &one, sizeof(one));
  (void)r;
}

}  // namespace kestrune
