/*
 * Stands in for the kernel queue with a deque of packets and a list of verdicts, both guarded by
 * one mutex. Inject appends packets, Receive drains them in order, and SetVerdict records the
 * decision without matching its id to a received packet. One condition variable serves both a
 * reader blocked in Receive and a test blocked in WaitForVerdicts, so wake-ups use notify_all and
 * each waiter rechecks its own condition.
 */
#include "platform/netfilter/nfqueue_fake.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace kestrune {

SysResult FakePacketQueue::Open(const QueueConfig& config) {
  std::lock_guard<std::mutex> lock(mu_);
  if (open_) return SysResult::Fail(EINVAL);
  if (open_error_ != 0) return SysResult::Fail(open_error_);
  // A failure here leaves open_ false, so the same object can be opened again with log group 0.
  if (log_group_error_ != 0 && config.unjudged_log_group != 0) {
    return SysResult::Fail(log_group_error_);
  }
  open_ = true;
  config_ = config;
  return SysResult::Ok();
}

SysResult FakePacketQueue::Receive(std::vector<QueuedPacket>* out, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!open_) return SysResult::Fail(EBADF);
  // The condition is tested before sleeping, so a timeout of 0 returns at once. Testing open_ lets
  // Close end the wait.
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
               [&] { return !pending_.empty() || overflow_ || !open_; });
  if (!open_) return SysResult::Fail(EBADF);
  // Reported ahead of waiting packets, which stay queued for the next call.
  if (overflow_) {
    overflow_ = false;
    return SysResult::Fail(ENOBUFS);
  }
  // One read resets the whole count: after three Injects it takes 3, matching the loop below that
  // empties the deque. Holding mu_ keeps an Inject from falling between the two.
  if (event_fd_ >= 0) {
    uint64_t count;
    if (read(event_fd_, &count, sizeof count) < 0) {
      // Nothing was signalled: nothing to take back.
    }
  }
  long n = 0;
  while (!pending_.empty()) {
    QueuedPacket p = pending_.front();
    pending_.pop_front();
    p.received = std::chrono::steady_clock::now();
    out->push_back(p);
    ++n;
  }
  return SysResult::Ok(n);
}

SysResult FakePacketQueue::SetVerdict(uint32_t id, QueueVerdict verdict, uint32_t mark) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_) return SysResult::Fail(EBADF);
  if (verdict_error_ != 0) return SysResult::Fail(verdict_error_);
  verdicts_.push_back({id, verdict, mark});
  cv_.notify_all();
  return SysResult::Ok();
}

SysResult FakePacketQueue::ReadCounters(QueueCounters* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_) return SysResult::Fail(EBADF);
  *out = counters_;
  return SysResult::Ok();
}

void FakePacketQueue::SetCounters(const QueueCounters& c) {
  std::lock_guard<std::mutex> lock(mu_);
  counters_ = c;
  cv_.notify_all();
}

void FakePacketQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Repeated calls count too. Packets, verdicts and configuration survive closing.
  ++close_calls_;
  open_ = false;
  cv_.notify_all();
}

int FakePacketQueue::fd() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_) return -1;
  // Created on first request, then kept across Close and reopening until destruction.
  if (event_fd_ < 0) event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return event_fd_;
}

FakePacketQueue::~FakePacketQueue() {
  if (event_fd_ >= 0) close(event_fd_);
}

void FakePacketQueue::Inject(const QueuedPacket& packet) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.push_back(packet);
  if (event_fd_ >= 0) {
    uint64_t one = 1;
    if (write(event_fd_, &one, sizeof one) < 0) {
      // Already signalled to its limit: still readable.
    }
  }
  cv_.notify_all();
}

void FakePacketQueue::InjectOverflow() {
  std::lock_guard<std::mutex> lock(mu_);
  overflow_ = true;
  cv_.notify_all();
}

bool FakePacketQueue::is_open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

std::optional<QueueConfig> FakePacketQueue::config() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

std::vector<FakePacketQueue::Verdict> FakePacketQueue::verdicts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return verdicts_;
}

std::optional<QueueVerdict> FakePacketQueue::VerdictFor(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  // With repeated verdicts for one id, the earliest wins.
  for (const auto& v : verdicts_) {
    if (v.id == id) return v.verdict;
  }
  return std::nullopt;
}

bool FakePacketQueue::WaitForVerdicts(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts from construction: after two earlier verdicts, waiting for one more needs count 3.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return verdicts_.size() >= count; });
}

int FakePacketQueue::close_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return close_calls_;
}

}  // namespace kestrune
