// An in-memory PacketQueue for tests: a test injects packets, the code under
// test receives them and returns verdicts, which the fake records. Open and
// SetVerdict can be made to fail, Receive can report an overflow, and the
// kernel's counters are set by the test.
#ifndef KESTRUNE_PLATFORM_NETFILTER_NFQUEUE_FAKE_H_
#define KESTRUNE_PLATFORM_NETFILTER_NFQUEUE_FAKE_H_

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/netfilter/nfqueue.h"

namespace kestrune {

class FakePacketQueue : public PacketQueue {
 public:
  struct Verdict {
    uint32_t id;
    QueueVerdict verdict;
    uint32_t mark;  // as the caller passed it
  };

  SysResult Open(const QueueConfig& config) override;
  SysResult Receive(std::vector<QueuedPacket>* out, int timeout_ms) override;
  SysResult SetVerdict(uint32_t id, QueueVerdict verdict, uint32_t mark) override;
  SysResult ReadCounters(QueueCounters* out) override;
  // An eventfd, readable while injected packets wait.
  int fd() const override;
  void Close() override;
  ~FakePacketQueue() override;

  // Queues a packet for Receive (its `received` time is set when received).
  // Thread-safe; wakes a waiting Receive.
  void Inject(const QueuedPacket& packet);
  // Makes the next Receive fail with ENOBUFS once.
  void InjectOverflow();
  void FailOpen(int err) { open_error_ = err; }
  // Makes Open fail with `err` while its configuration asks for a log group.
  void FailOpenWithLogGroup(int err) { log_group_error_ = err; }
  // Sets what ReadCounters reports (as the kernel would count it).
  void SetCounters(const QueueCounters& c);
  void FailVerdicts(int err) { verdict_error_ = err; }

  bool is_open() const;
  std::optional<QueueConfig> config() const;
  std::vector<Verdict> verdicts() const;
  // The verdict given for `id`, if any.
  std::optional<QueueVerdict> VerdictFor(uint32_t id) const;
  // Waits up to timeout_ms until at least `count` verdicts were given.
  bool WaitForVerdicts(size_t count, int timeout_ms) const;
  int close_calls() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
  int open_error_ = 0;
  int log_group_error_ = 0;
  int verdict_error_ = 0;
  bool overflow_ = false;
  int close_calls_ = 0;
  std::optional<QueueConfig> config_;
  std::deque<QueuedPacket> pending_;
  std::vector<Verdict> verdicts_;
  QueueCounters counters_;
  mutable int event_fd_ = -1;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_NETFILTER_NFQUEUE_FAKE_H_
