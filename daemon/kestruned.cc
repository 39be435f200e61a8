#include "daemon/kestruned.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "platform/base/log.h"
#include "platform/base/root_prefix.h"

namespace kestrune {
namespace {

// Events taken from the queue in one wait. Several events that arrived
// together are handled with one rescan.
constexpr int kEventBatch = 256;
// Attempts of the wait for the filter between two of its own log lines:
// 720 attempts 5 seconds apart is an hour.
constexpr long kReachLogEvery = 720;
constexpr unsigned kReachPollSeconds = 5;
// Waits per round of the event loop.
constexpr int kWaitsPerRound = 1001;

}  // namespace

DaemonServices DefaultDaemonServices() {
  return DaemonServices{DefaultDaemonHost(), DefaultPidFiles(),   DefaultKernelControl(),
                        DefaultKernelQueue(), DefaultProcessTable(), DefaultFileStreams()};
}

KestrunedDaemon::KestrunedDaemon(const DaemonServices& services)
    : s_(services), latch_(services.host) {}

KestrunedDaemon::~KestrunedDaemon() = default;

int KestrunedDaemon::Run() {
  if (int status = StartUp(); status >= 0) return status;
  EventLoop();
  return Shutdown();
}

// Returns -1 when the event loop is to run next, else the exit status.
int KestrunedDaemon::StartUp() {
  if (s_.host->geteuid() != 0) {
    NSLog("only root may execute this operation - use sudo kestruned");
    return 1;
  }
  NSLog("kestruned v%s start", kKestrunedVersion);

  std::string path = RootPath(kKestrunedPidFile);
  MakeParentDirs(path);  // a failure shows in the open below
  SysResult fd = s_.pid_files->open(path, O_RDWR | O_CREAT, 0644);
  if (!fd.ok()) {
    NSLog("can’t open %s: %s", path.c_str(), strerror(fd.error));
    return 1;
  }
  pid_fd_ = static_cast<int>(fd.value);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  SysResult locked = s_.pid_files->SetLock(pid_fd_, lock);
  if (!locked.ok()) {
    if (locked.error == EACCES || locked.error == EAGAIN) {
      s_.pid_files->close(pid_fd_);
      pid_fd_ = -1;
      NSLog("kestruned is already running, exit");
      return 1;
    }
    NSLog("can’t lock %s: %s", path.c_str(), strerror(locked.error));
    return 1;
  }
  s_.pid_files->ftruncate(pid_fd_, 0);
  char text[32];
  int n = snprintf(text, sizeof(text), "%ld", static_cast<long>(s_.host->getpid()));
  s_.pid_files->write(pid_fd_, text, static_cast<size_t>(n) + 1);  // with its NUL

  // From here a SIGINT or SIGTERM runs the shutdown: the signals are held and
  // taken at the points below, never in a handler.
  s_.host->Catch({SIGINT, SIGTERM});

  client_ = std::make_unique<KestruneClient>(s_.control);
  scanner_ = std::make_unique<ProcessScanner>(client_.get(), s_.table, s_.queue, s_.streams,
                                              &latch_);
  kq_ = -1;

  if (latch_.Check()) return Shutdown();
  for (long attempt = 0; !client_->isKextReachable(); ++attempt) {
    if (attempt % kReachLogEvery == 0) {
      NSLog("connection to the kestrune kernel extension failed");
    }
    if (latch_.Sleep(kReachPollSeconds)) return Shutdown();
  }
  NSLog("connection to the kestrune kernel extension established");
  if (latch_.Check()) return Shutdown();
  client_->removeAllProc();

  SysResult kq = s_.queue->kqueue();
  if (!kq.ok()) {
    NSLog("kqueue error: %s", s_.queue->ErrorText(kq.error).c_str());
    return 1;
  }
  kq_ = static_cast<int>(kq.value);
  // The shutdown signals wake the event wait as events of the same queue.
  KEvent sigs[2];
  sigs[0].ident = SIGINT;
  sigs[1].ident = SIGTERM;
  for (KEvent& e : sigs) {
    e.filter = kEVFILT_SIGNAL;
    e.flags = kEV_ADD;
  }
  SysResult reg = s_.queue->kevent(kq_, sigs, 2, nullptr, 0, nullptr);
  if (!reg.ok()) {
    NSLog("kqueue error: %s", strerror(reg.error));
    return 1;
  }
  scanner_->set_queue(kq_);
  WatchFilter(static_cast<int>(KestruneClient::openMonitoringChannel(s_.control)));
  if (latch_.Check()) return Shutdown();
  scanner_->scanProcesses(true);
  if (latch_.Check()) return Shutdown();
  return -1;
}

// Returns when a shutdown signal has been taken.
void KestrunedDaemon::EventLoop() {
  KEvent events[kEventBatch];
  for (;;) {
    // Each round is a fixed number of waits; nothing is kept between rounds.
    for (int wait = 0; wait < kWaitsPerRound; ++wait) {
      // While the filter is gone the wait ends at least once a second to
      // look for it.
      static constexpr timespec kLookEvery{1, 0};
      SysResult r =
          s_.queue->kevent(kq_, nullptr, 0, events, kEventBatch, filter_gone_ ? &kLookEvery : nullptr);
      // A filter that is back gets every tracked process before any other
      // call reaches it.
      if (filter_gone_) LookForFilter();
      if (!r.ok()) {
        // A failed wait has no event: nothing of the last one is replayed.
        if (r.error == ENOBUFS) {
          NSLog("process events were lost, resynchronising with the process table");
          scanner_->Resynchronise();
        } else if (r.error != EINTR) {
          NSLog("kevent error: %s", strerror(r.error));
          // Not a hot loop on a queue that keeps failing.
          latch_.Sleep(1);
        }
      } else {
        int n = static_cast<int>(r.value);
        for (int i = 0; i < n; ++i) {
          if (events[i].filter == kEVFILT_SIGNAL) latch_.Set(static_cast<int>(events[i].ident));
        }
        if (latch_.signal() != 0) return;
        for (int i = 0; i < n; ++i) {
          if (events[i].filter == kEVFILT_READ) ReadWatch(events[i]);
        }
        scanner_->handleProcessEvents(events, static_cast<size_t>(n));
      }
      // The last call tells whether the filter has gone (the calls before it
      // went to the same filter or to none).
      if (!filter_gone_ && client_->lastCallFoundNoFilter()) FilterGone();
      if (latch_.Check()) return;
    }
  }
}

void KestrunedDaemon::WatchFilter(int fd) {
  if (fd < 0) return;
  KEvent change;
  change.ident = static_cast<uintptr_t>(fd);
  change.filter = kEVFILT_READ;
  change.flags = kEV_ADD;
  SysResult r = s_.queue->kevent(kq_, &change, 1, nullptr, 0, nullptr);
  if (!r.ok()) {
    // Without it a restart is still found by a call that fails.
    NSLog("cannot watch the channel to the kestrune filter: %s", strerror(r.error));
    s_.control->close(fd);
    return;
  }
  watch_fd_ = fd;
}

void KestrunedDaemon::FilterGone() {
  if (watch_fd_ >= 0) {
    KEvent change;
    change.ident = static_cast<uintptr_t>(watch_fd_);
    change.filter = kEVFILT_READ;
    change.flags = kEV_DELETE;
    (void)s_.queue->kevent(kq_, &change, 1, nullptr, 0, nullptr);
    s_.control->close(watch_fd_);
    watch_fd_ = -1;
  }
  if (!filter_gone_) {
    filter_gone_ = true;
    NSLog("the kestrune filter has gone; the tracked processes go to it again when it is back");
  }
}

void KestrunedDaemon::LookForFilter() {
  int fd = static_cast<int>(KestruneClient::openMonitoringChannel(s_.control));
  if (fd < 0) return;
  filter_gone_ = false;
  WatchFilter(fd);
  size_t sent = scanner_->ResendAll();
  NSLog("the kestrune filter is back; sent the %zu tracked processes again", sent);
  // Gone again already: the next wake looks again.
  if (client_->lastCallFoundNoFilter()) FilterGone();
}

void KestrunedDaemon::ReadWatch(const KEvent& event) {
  if (watch_fd_ < 0 || event.ident != static_cast<uintptr_t>(watch_fd_)) return;
  // The filter sends its connection events on every channel: take one and
  // drop it. The end of the channel is the end of the filter.
  // Without waiting, so a filter that stops in the middle of a message holds
  // the daemon no longer than a reply would.
  char buf[sizeof(kestrune_info)];
  SysResult r = s_.control->recv(watch_fd_, buf, sizeof(buf), MSG_DONTWAIT);
  if (!r.ok() && (r.error == EAGAIN || r.error == EINTR)) return;
  if (!r.ok() || r.value == 0) FilterGone();
}

int KestrunedDaemon::Shutdown() {
  if (watch_fd_ >= 0) {
    s_.control->close(watch_fd_);
    watch_fd_ = -1;
  }
  if (kq_ >= 0) {
    s_.queue->close(kq_);
    kq_ = -1;
  }
  if (client_) {
    client_->removeAllProc();
    scanner_.reset();  // holds a pointer to the client
    client_.reset();
  }
  scanner_.reset();
  return 0;
}

}  // namespace kestrune
