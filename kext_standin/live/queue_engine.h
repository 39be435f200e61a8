// The queue engine of live mode: this machine's new connections judged from
// the netfilter packet queue. Start takes the network namespace's
// live-filter lock, removes rules that an
// earlier run left, binds the packet queue(s), adds the rules that feed them
// and starts one packet thread per queue; Stop removes exactly those rules and
// lets go of the queues. Events go through an EventQueue to the sink, so the
// packet threads never wait for a channel.
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_QUEUE_ENGINE_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_QUEUE_ENGINE_H_

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kext_standin/live/deferred_search.h"
#include "kext_standin/live/event_queue.h"
#include "kext_standin/live/interceptor.h"
#include "kext_standin/live/live_engine.h"
#include "kext_standin/live/owner_cache.h"
#include "platform/netfilter/iptables.h"
#include "platform/netfilter/nfqueue.h"
#include "platform/netfilter/sock_diag.h"
#include "platform/process/proc_sockets.h"

namespace kestrune {

// The queue the rules feed when nothing else is chosen.
inline constexpr uint16_t kDefaultQueueNum = 7311;
// Packet-mark bits of the live filter: set on every packet its verdict
// accepted, and on a blocked SYN sent back to the reject rule. Both are
// cleared again in the security table, before anything else sees the mark.
inline constexpr uint32_t kJudgedMark = 0x20000000;
inline constexpr uint32_t kRejectMark = 0x40000000;

struct QueueEngineConfig {
  bool enforce = true;
  uint16_t queue_num = kDefaultQueueNum;
  uint16_t queues = 1;  // packet threads, each with a queue of its own
  uint32_t max_len = 1024;
  bool ipv6 = true;
  // Only one live filter per network namespace: an abstract UNIX socket named
  // for the queue number marks the one that runs.
  bool namespace_lock = true;
  // A blocked outgoing TCP connect gets a reset (0: its SYN is dropped).
  uint32_t reject_mark = kRejectMark;
  // Packets that pass the queue without a verdict are counted through the
  // packet-log group of the queue's number and logged (0: not counted).
  uint32_t judged_mark = kJudgedMark;
  LiveInterceptor::Options interceptor;
};

// The services the queue engine uses; tests put fakes in.
struct QueuePlatform {
  ToolRunner* runner = DefaultToolRunner();
  std::function<std::unique_ptr<PacketQueue>()> new_queue = NewPacketQueue;
  std::function<std::unique_ptr<SocketDiag>()> new_diag = NewSocketDiag;
  ProcessSockets* procs = DefaultProcessSockets();
};

// Verdicts come from `verdict` and events go to `sink`, both called on the
// packet threads (the sink through an EventQueue of its own): the engine
// knows nothing of the filter's state.
class QueueEngine : public LiveEngine {
 public:
  QueueEngine(QueueEngineConfig config, VerdictFunction verdict, EventSink sink,
              QueuePlatform platform = QueuePlatform());
  // Stops when still running.
  ~QueueEngine() override;

  // The daemon's process ids, tried early when an owner is looked for. Call
  // before Start; the function is called on the packet threads.
  void set_pid_source(OwnerCache::PidSource source) { pid_source_ = std::move(source); }
  // As set_pid_source, by asking which of the running processes the daemon
  // reported (see OwnerCache::PidFilter); wins over a source.
  void set_pid_filter(OwnerCache::PidFilter filter) { pid_filter_ = std::move(filter); }

  // LiveEngine. Start sets everything up in the calling thread's network
  // namespace and starts the packet threads. Succeeds when connections are
  // being intercepted; on failure nothing is left behind, and one log line
  // says why, as the result does. Call once.
  const char* name() const override { return "nfqueue"; }
  SysResult Start() override;
  // Removes the rules, stops the threads, unbinds the queues and delivers the
  // last events. Returns true when the rules are gone. Idempotent; safe to
  // call from the thread that called Start, not from a signal handler.
  bool Stop() override;
  // The packet threads read the filter's state through `verdict` for every
  // connection: there is no copy to keep up to date.
  void OnStateSet(const FilterChange&) override {}
  // Where its rules for that family are in place.
  bool SeesOwnConnections(bool ipv6) const override {
    return ipv6 ? intercepts_ipv6() : intercepts_ipv4();
  }
  // Events dropped because the queue to the sink was full, this run.
  uint64_t lost_events() const override { return events_ ? events_->dropped() : 0; }

  bool running() const { return running_; }
  // Whether connections of that family are intercepted (IPv6 may be off
  // when its rules could not be added).
  bool intercepts_ipv4() const { return running_ && rules_.ipv4_installed(); }
  bool intercepts_ipv6() const { return running_ && rules_.ipv6_installed(); }
  LiveInterceptor::Stats stats() const;
  // Waits until every event so far was handed to the sink.
  bool DrainEvents(int timeout_ms);

 private:
  struct Worker {
    std::unique_ptr<PacketQueue> queue;
    std::unique_ptr<SocketDiag> diag;
    std::unique_ptr<OwnerCache> owners;
    // The searches that outlast the packet path's budget, on a sock_diag
    // socket of their own.
    std::unique_ptr<SocketDiag> search_diag;
    std::unique_ptr<DeferredSearches> searches;
    std::unique_ptr<LiveInterceptor> interceptor;
    std::thread thread;
  };
  void TearDown();

  QueueEngineConfig config_;
  VerdictFunction verdict_;
  EventSink sink_;
  QueuePlatform platform_;
  OwnerCache::PidSource pid_source_;
  OwnerCache::PidFilter pid_filter_;
  QueueRules rules_;
  int lock_fd_ = -1;
  bool running_ = false;
  std::unique_ptr<EventQueue> events_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_QUEUE_ENGINE_H_
