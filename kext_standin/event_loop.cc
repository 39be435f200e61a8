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
  timers_.clear();
  if (wakefd_ >= 0) close(wakefd_);
  if (epfd_ >= 0) close(epfd_);
}

SysResult EventLoop::Watch(int fd, uint32_t events, FdCallback callback) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return SysResult::Fail(errno);
  watchers_[fd] = std::make_shared<Watcher>(Watcher{std::move(callback)});
  return SysResult::Ok();
}

SysResult EventLoop::Modify(int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return SysResult::FromCall(epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev));
}

void EventLoop::Unwatch(int fd) {
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  watchers_.erase(fd);
}

SysResult EventLoop::NewTimer(std::function<void()> callback, std::unique_ptr<Timer>* timer) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return SysResult::FromErrno(errno, "cannot make a timer");
  std::unique_ptr<Timer> made(new Timer(this, fd, std::move(callback)));
  SysResult r = Watch(fd, EPOLLIN, [t = made.get()](uint32_t) { t->OnReadable(); });
  if (!r.ok()) {
    made->fd_ = -1;  // never watched: closed here, not unwatched
    close(fd);
    return r.WithContext("cannot watch a timer");
  }
  *timer = std::move(made);
  return SysResult::Ok();
}

SysResult EventLoop::AddTimer(int first_ms, int interval_ms, std::function<void()> callback) {
  std::unique_ptr<Timer> timer;
  SysResult r = NewTimer(std::move(callback), &timer);
  if (!r.ok()) return r;
  timer->Arm(std::chrono::milliseconds(first_ms), std::chrono::milliseconds(interval_ms));
  timers_.push_back(std::move(timer));
  return SysResult::Ok();
}

namespace {

timespec ToTimespec(std::chrono::milliseconds ms) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms.count() / 1000);
  ts.tv_nsec = static_cast<long>((ms.count() % 1000) * 1000000L);
  return ts;
}

}  // namespace

EventLoop::Timer::Timer(EventLoop* loop, int fd, std::function<void()> callback)
    : loop_(loop), fd_(fd), callback_(std::move(callback)) {}

EventLoop::Timer::~Timer() {
  if (fd_ < 0) return;
  loop_->Unwatch(fd_);
  close(fd_);
}

void EventLoop::Timer::Arm(std::chrono::milliseconds first, std::chrono::milliseconds interval) {
  // A zero it_value would disarm the timer instead.
  if (first < std::chrono::milliseconds(1)) first = std::chrono::milliseconds(1);
  if (interval < std::chrono::milliseconds(0)) interval = std::chrono::milliseconds(0);
  itimerspec t{};
  t.it_value = ToTimespec(first);
  t.it_interval = ToTimespec(interval);
  // Setting the time also clears expirations not yet read, so a firing that
  // was due goes with the old setting. With valid values it cannot fail.
  timerfd_settime(fd_, 0, &t, nullptr);
}

void EventLoop::Timer::Cancel() {
  itimerspec t{};
  timerfd_settime(fd_, 0, &t, nullptr);
}

void EventLoop::Timer::OnReadable() {
  uint64_t expirations;
  // Nothing to read: cancelled or armed again after it became readable.
  if (read(fd_, &expirations, sizeof(expirations)) > 0) callback_();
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
