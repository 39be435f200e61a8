/*
 * Owns the life of the packet path: Start builds one Worker per queue, adds the rules and then
 * starts the threads; Stop undoes this in the order rules, threads, queues. Inside a Worker the
 * parts hold raw pointers to each other: the interceptor uses the queue, the owner cache and the
 * deferred searches, which in turn use sock_diag sockets. The events of all workers meet in one
 * EventQueue, which feeds the sink. TearDown serves both a Start that failed midway and the end of
 * Stop, and expects that no packet thread is running.
 */
#include "kext_standin/live/queue_engine.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/base/log.h"

namespace kestrune {
namespace {

// Binds the abstract socket that marks this namespace's live filter. Abstract
// names belong to the network namespace and vanish with the process, so a
// crashed filter leaves no stale lock. Returns the descriptor, or -1 with
// errno (EADDRINUSE: another one runs).
int TakeNamespaceLock(uint16_t queue_num) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  int n = snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "kestrunenke-live-%u",
                   static_cast<unsigned>(queue_num));
  // The length covers the leading zero byte and the n characters but no padding, as every byte
  // counted is part of an abstract name. For queue 7311 the name has 21 characters, so 22 bytes of
  // sun_path count.
  socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), len) < 0) {
    // close may overwrite errno, and Start tells EADDRINUSE from other failures by it.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// A judged_mark of 0 turns the log group off. Start makes the same choice for the first queue's
// socket, so the two must change together.
QueueRulesConfig RulesConfig(const QueueEngineConfig& c) {
  QueueRulesConfig r;
  r.queue_num = c.queue_num;
  r.queue_count = c.queues;
  r.ipv6 = c.ipv6;
  r.reject_mark = c.reject_mark;
  r.judged_mark = c.judged_mark;
  r.log_group = c.judged_mark != 0 ? c.queue_num : 0;
  return r;
}

}  // namespace

// rules_ is built from platform_.runner and config_, so both must stay declared before it in the
// class.
QueueEngine::QueueEngine(QueueEngineConfig config, VerdictFunction verdict, EventSink sink,
                   QueuePlatform platform)
    : config_(config),
      verdict_(std::move(verdict)),
      sink_(std::move(sink)),
      platform_(std::move(platform)),
      rules_(platform_.runner, RulesConfig(config_)) {
  config_.interceptor.enforce = config_.enforce;
  config_.interceptor.reject_mark = config_.reject_mark;
  if (config_.queues == 0) config_.queues = 1;
}

QueueEngine::~QueueEngine() { Stop(); }

SysResult QueueEngine::Start() {
  if (running_) return SysResult::Ok();
  // Each failure is logged here, with the details the caller does not have.
  auto fail = [](SysResult failure) {
    NSLog("kestrunenke: live mode: %s\n", failure.ToString().c_str());
    return failure;
  };
  if (config_.namespace_lock) {
    lock_fd_ = TakeNamespaceLock(config_.queue_num);
    if (lock_fd_ < 0) {
      return fail(
          errno == EADDRINUSE
              ? SysResult::Fail(EADDRINUSE, "another filter already intercepts connections here")
              : SysResult::Fail(errno));
    }
  }
  // Comes after the lock, so a Start that is refused leaves the rules of the filter holding it
  // alone.
  rules_.RemoveLeftovers();

  events_ = std::make_unique<EventQueue>(sink_);
  EventQueue* events = events_.get();
  // The interceptors keep this raw pointer, so events_ may be reset only once their threads have
  // ended.
  EventSink push = [events](const ConnectionEvent& event) { events->Push(event); };
  for (uint16_t i = 0; i < config_.queues; ++i) {
    auto w = std::make_unique<Worker>();
    w->queue = platform_.new_queue();
    QueueConfig qc;
    // Queues are numbered upwards: 7311 with three workers gives 7311, 7312 and 7313.
    qc.queue_num = static_cast<uint16_t>(config_.queue_num + i);
    qc.max_len = config_.max_len;
    qc.judged_mark = config_.judged_mark;
    qc.reject_mark = config_.reject_mark;
    // One socket takes the log group: the first queue's.
    if (i == 0 && config_.judged_mark != 0) qc.unjudged_log_group = config_.queue_num;
    SysResult r = w->queue->Open(qc);
    if (!r.ok() && qc.unjudged_log_group != 0 && r.error == EBUSY) {
      // Another program holds the log group: intercept all the same, without
      // the count.
      int err = r.error;
      qc.unjudged_log_group = 0;
      r = w->queue->Open(qc);
      if (r.ok()) {
        NSLog("kestrunenke: live mode: packet-log group %u: %s; connections that pass the queue "
              "without a verdict are not counted\n",
              config_.queue_num, strerror(err));
      }
    }
    if (!r.ok()) {
      TearDown();
      return fail(SysResult::FromErrno(r.error,
                                       "cannot bind packet queue " + std::to_string(qc.queue_num)));
    }
    w->diag = platform_.new_diag();
    r = w->diag->Open();
    if (!r.ok()) {
      // This worker is not in workers_ yet, so TearDown does not reach its queue.
      w->queue->Close();
      TearDown();
      return fail(SysResult::FromErrno(r.error, "cannot open sock_diag"));
    }
    w->owners = std::make_unique<OwnerCache>(w->diag.get(), platform_.procs);
    if (pid_source_) w->owners->set_pid_source(pid_source_);
    if (pid_filter_) w->owners->set_pid_filter(pid_filter_);
    w->owners->Prime();
    // The workers share one verdict function, so with more than one queue it can be called from
    // several threads at the same time.
    w->interceptor = std::make_unique<LiveInterceptor>(w->queue.get(), w->owners.get(), verdict_,
                                                       push, config_.interceptor);
    w->search_diag = platform_.new_diag();
    r = w->search_diag->Open();
    if (r.ok()) {
      w->searches = std::make_unique<DeferredSearches>(w->search_diag.get(), platform_.procs);
      if (pid_source_) w->searches->owners()->set_pid_source(pid_source_);
      if (pid_filter_) w->searches->owners()->set_pid_filter(pid_filter_);
      w->searches->owners()->Prime();
      w->interceptor->set_deferred_searches(w->searches.get());
    } else {
      // Without it a search that runs out of time fails closed at once.
      NSLog("kestrunenke: live mode: cannot open a second sock_diag socket (%s); an owner not "
            "found within the packet's budget fails closed at once\n",
            strerror(r.error));
      w->search_diag.reset();
    }
    // Only complete workers enter the list, which lets stats and Stop use the interceptor without
    // a null check.
    workers_.push_back(std::move(w));
  }
  // The queues are bound before any rule feeds them, so no packet waits for
  // a reader that is not there yet.
  if (!rules_.Install()) {
    TearDown();
    // QueueRules has logged which rule failed.
    return SysResult::Fail(EIO, "the rules that feed the packet queue could not be added");
  }
  // No failure path may lie beyond this point: TearDown does not join threads, so it must not meet
  // a running one.
  for (auto& w : workers_) {
    LiveInterceptor* in = w->interceptor.get();
    w->thread = std::thread([in] { in->Run(); });
  }
  running_ = true;
  NSLog("kestrunenke: live mode (%s) on queue %u%s: at most %u packets wait for a verdict; a "
        "full queue lets new connections pass undecided (fail open)%s\n",
        config_.enforce ? "enforce" : "observe", config_.queue_num,
        config_.queues > 1 ? "+" : "", config_.max_len,
        rules_.check_installed() ? ", which is counted and logged" : "");
  return SysResult::Ok();
}

bool QueueEngine::Stop() {
  if (!running_) return true;
  // Rules first, while the threads still answer: packets that wait when a
  // queue is unbound are dropped by the kernel.
  bool ok = rules_.Remove();
  // All are told to stop before the first join, so the waits overlap instead of adding up.
  for (auto& w : workers_) w->interceptor->Stop();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  running_ = false;
  // Read before TearDown, which empties workers_ and takes the counts with it.
  LiveInterceptor::Stats s = stats();
  if (s.deferred + s.deferred_full > 0) {
    NSLog("kestrunenke: live mode: %llu owner searches outlasted the packet's budget and went on "
          "while their packets waited, %llu of them found the owner; %llu packets could not wait "
          "and failed closed\n",
          static_cast<unsigned long long>(s.deferred), static_cast<unsigned long long>(s.deferred_found),
          static_cast<unsigned long long>(s.deferred_full));
  }
  TearDown();
  if (ok) NSLog("kestrunenke: live mode ended; its rules are removed\n");
  return ok;
}

void QueueEngine::TearDown() {
  for (auto& w : workers_) {
    if (w->queue) w->queue->Close();
    if (w->diag) w->diag->Close();
    if (w->searches) w->searches->Stop();
    if (w->search_diag) w->search_diag->Close();
  }
  if (events_) events_->Drain(1000);
  events_.reset();
  // The members of a Worker are destroyed in reverse order of declaration, so the interceptor goes
  // before the caches and the queue it points to.
  workers_.clear();
  // Given up last, so another filter cannot take the lock while this one still holds its queues.
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
}

// Sums over the present workers, so the counts of a run end with TearDown. A counter new to Stats
// has to be added here too, or the total lacks it.
LiveInterceptor::Stats QueueEngine::stats() const {
  LiveInterceptor::Stats total;
  for (const auto& w : workers_) {
    LiveInterceptor::Stats s = w->interceptor->stats();
    total.packets += s.packets;
    total.accepted += s.accepted;
    total.dropped += s.dropped;
    total.unknown_owner += s.unknown_owner;
    total.repeats += s.repeats;
    total.unparsed += s.unparsed;
    total.late += s.late;
    total.overflows += s.overflows;
    total.verdict_errors += s.verdict_errors;
    total.rejected += s.rejected;
    total.owner_not_found += s.owner_not_found;
    total.unjudged += s.unjudged;
    total.lost += s.lost;
    total.deferred += s.deferred;
    total.deferred_found += s.deferred_found;
    total.deferred_full += s.deferred_full;
  }
  return total;
}

// Without an EventQueue, before Start or after Stop, nothing can be waiting and the answer is
// true.
bool QueueEngine::DrainEvents(int timeout_ms) { return events_ ? events_->Drain(timeout_ms) : true; }

}  // namespace kestrune
