// Live mode inside the stand-in: it picks the engine (the BPF engine, or the
// queue engine when the BPF one cannot start or is not wanted) and connects
// it to the server through the LiveEngine interface. The queue engine's
// packet threads judge each connection with the stand-in's own verdict (its
// switches, application list and process list, read under the server's
// lock), look owners up among the processes the daemon reported, and hand
// each connection event to the loop thread, which adds the process's digest
// and broadcasts it to every channel.
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_STANDIN_LIVE_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_STANDIN_LIVE_H_

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kext_standin/event_loop.h"
#include "kext_standin/live/bpf_engine.h"
#include "kext_standin/live/connection_holder.h"
#include "kext_standin/live/live_engine.h"
#include "kext_standin/live/queue_engine.h"
#include "kext_standin/standin_server.h"

namespace kestrune {

// The stand-in's form of a live connection, for its verdict function.
Connection ToStandinConnection(const LiveConnection& c);

// The verdict for live connection `c`, given the verdict `v` that the
// stand-in's verdict function gave its stand-in form. A connection whose
// owner was not found fails closed: blocked unless filtering is off, since
// it may be any application's (list mode would let an empty name through);
// when that is what blocks it, the reason says so.
Verdict LiveVerdict(const Verdict& v, const LiveConnection& c);

// Adds the digests from the server's process list to the records of
// `batch` (live events as the engines made them) when `add_digests` (the BPF
// engine's records carry the digest the kernel judged with, or none, which
// is not filled in: a process that exec'd has none until the daemon reports
// it), logs each at log level 1 and above, and broadcasts them on every
// channel. Loop thread.
void DeliverLiveEvents(StandinServer* server, std::vector<ConnectionEvent>* batch,
                       bool add_digests = true);

class StandinLive {
 public:
  // `loop` and `server` are borrowed and must outlive this object (destroy it
  // before the server). `config.enforce` picks enforce or observe, for
  // either engine; the rest of `config` and `platform` are the queue
  // engine's.
  StandinLive(EventLoop* loop, StandinServer* server, QueueEngineConfig config,
              QueuePlatform platform = QueuePlatform());
  ~StandinLive();

  // Starts the chosen engine; with kAuto the BPF engine, and the queue
  // engine when that cannot start. Loop thread, before or while the loop
  // runs. False on failure, with the reason logged.
  bool Start();
  // Stops the running engine (the BPF engine detaches its programs, the
  // queue engine removes its rules and stops its packet threads); events not
  // yet broadcast are dropped. Loop thread, also after the loop ended.
  bool Stop();

  // Picks the engine before Start (the default is the queue engine), with
  // the BPF engine's cgroup and pin folder and its kernel side.
  void ChooseEngine(LiveEngineChoice choice, BpfEngine::Options bpf_options,
                    std::function<std::unique_ptr<KernelFilter>()> new_filter = NewKernelFilter) {
    choice_ = choice;
    bpf_options_ = std::move(bpf_options);
    new_filter_ = std::move(new_filter);
  }
  // Ask in the queue engine: the hold queue and the runner of its rules
  // (connection_holder.h). Unset: the queue engine holds nothing. Before
  // Start.
  void SetHolding(std::function<std::unique_ptr<PacketQueue>()> new_queue, ToolRunner* runner) {
    new_hold_queue_ = std::move(new_queue);
    hold_runner_ = runner;
  }

  // The engine that runs after a successful Start; null before, or after a
  // failed Start or Stop.
  LiveEngine* engine() const { return running_; }

  // Whether the running engine sees this process's own connections of IPv4
  // (`ipv6` false) or IPv6 (LiveEngine::SeesOwnConnections). False when no
  // engine runs. Loop thread.
  bool SeesOwnConnections(bool ipv6) const {
    return running_ != nullptr && running_->SeesOwnConnections(ipv6);
  }

  // Events lost on their way to the loop since Start: the BPF ring was full
  // (ring), or the queue engine's queues were (queue). Loop thread.
  uint64_t ring_lost_events() const;
  uint64_t queue_dropped_events();

 private:
  bool StartQueueEngine();
  // Queue engine side (any thread): queue an event for the loop.
  void Post(const ConnectionEvent& event);
  // Loop side: broadcast what was posted.
  void Deliver();

  EventLoop* loop_;
  StandinServer* server_;
  bool enforce_;
  LiveEngineChoice choice_ = LiveEngineChoice::kQueue;
  BpfEngine::Options bpf_options_;
  std::function<std::unique_ptr<KernelFilter>()> new_filter_;
  std::unique_ptr<BpfEngine> bpf_;
  std::unique_ptr<QueueEngine> queue_;
  LiveEngine* running_ = nullptr;  // bpf_ or queue_, once started
  int wake_fd_ = -1;
  bool watching_ = false;
  std::mutex mu_;
  std::deque<ConnectionEvent> posted_;
  uint64_t dropped_ = 0;
  uint64_t dropped_total_ = 0;
  // Ask, queue engine: read by the packet threads' verdicts.
  std::atomic<bool> can_hold_{false};
  // IPv6 ones too: the hold rules of IPv6 are in place as well.
  std::atomic<bool> can_hold_v6_{false};
  std::function<std::unique_ptr<PacketQueue>()> new_hold_queue_;
  ToolRunner* hold_runner_ = nullptr;
  std::unique_ptr<ConnectionHolder> holder_;
  void StartHolding();
  void StopHolding();
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_STANDIN_LIVE_H_
