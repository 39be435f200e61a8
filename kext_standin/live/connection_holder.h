// Ask's held connections and flows, for both live engines: a TCP SYN or a
// UDP datagram that carries the hold mark (KS_ASK_MARK | the hold's id: the
// BPF programs put it on a held connect's socket, the queue engine on the
// packet it sends back through its chain), or that the BPF programs' match
// finds among their held flows (ks_held_flows, by its addresses and
// ports), is sent by the rules of KESTRUNE_HOLD (platform/netfilter/
// iptables.h) to a packet queue of its own, read here on the loop thread,
// where it waits until the hold's question (the engine's OnAsked) is
// answered or times out in the server's question book. Then the waiting
// packets are accepted, or refused: a SYN sent back through the chain with
// the reject bit, where it is reset, a datagram dropped. No thread and no
// descriptor per held connection or flow. See docs/kext-standin-live.md,
// "Ask: held connects".
//
// Threading: the loop thread.
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_CONNECTION_HOLDER_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_CONNECTION_HOLDER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kext_standin/connection_event.h"
#include "kext_standin/event_loop.h"
#include "kext_standin/standin_server.h"
#include "platform/netfilter/iptables.h"
#include "platform/netfilter/nfqueue.h"
#include "platform/process/process_table.h"

namespace kestrune {

// The bit a verdict adds to a held SYN that is refused: the hold chain's
// first rule resets it, so the connect fails at once.
inline constexpr uint32_t kHoldRejectMark = 0x04000000u;

// A held flow as the BPF programs file it (ks_held_flows).
struct HeldFlow {
  uint32_t id = 0;
  bool decided = false;  // answered already: `blocked` is its verdict
  bool blocked = false;
};

class ConnectionHolder {
 public:
  struct Options {
    std::function<std::unique_ptr<PacketQueue>()> new_queue;
    ToolRunner* runner = nullptr;  // borrowed
    uint16_t queue_num = 7312;
    // Added to every SYN accepted (the queue engine's judged bit).
    uint32_t judged_mark = 0;
    // Where a held process's user, parent and executable are looked up
    // (borrowed; null: not looked up, and only an administrator may answer).
    ProcessTable* table = nullptr;
    // Whether the events of held connects get the process list's digest
    // when they are reported (the BPF programs' carry the kernel's).
    bool add_digests = false;
    // The BPF programs' match of held flows (HoldRulesConfig::match_path);
    // empty: only marked packets are held.
    std::string match_path;
    // The held flow a queued packet without the hold mark belongs to
    // (false: none), and a hold's verdict written where the programs find
    // it, before the waiting packets get it. Unset: not asked.
    std::function<bool(const QueuedPacket&, HeldFlow*)> find_flow;
    std::function<void(uint32_t id, bool blocked)> on_decided;
  };

  // `loop` and `server` are borrowed and must outlive this.
  ConnectionHolder(EventLoop* loop, StandinServer* server, Options options);
  // Stop.
  ~ConnectionHolder();
  ConnectionHolder(const ConnectionHolder&) = delete;
  ConnectionHolder& operator=(const ConnectionHolder&) = delete;

  // Binds the queue and puts the rules in place (failing closed when the
  // mode is whitelist). False, with one log line saying why, when either
  // cannot be had: then nothing may be held.
  bool Start();
  // Starts reading the queue on the loop, and the sweep of old holds.
  void Watch();
  // The mode may have changed: the rules' behaviour with nobody reading.
  void SyncMode();
  // The engine held connect `id` (its event, the question's connection):
  // asked of the server's question book, or decided at once with the mode's
  // verdict for no match when a bound is reached.
  void OnAsked(uint32_t id, const ConnectionEvent& event);
  // Every held connect gets the mode's verdict for no match, the rules go,
  // the queue is closed. The engine has stopped holding first. Idempotent.
  void Stop();

  // Whether IPv6 connections can be held too (their rules are in place).
  bool holds_ipv6() const { return rules_ != nullptr && rules_->ipv6_installed(); }
  size_t holds() const { return holds_.size(); }

 private:
  struct Hold {
    bool asked = false;  // the event came (and was asked, or a bound was reached)
    bool decided = false;
    bool blocked = false;
    ConnectionEvent event;
    struct Packet {
      uint32_t id;    // the queue's
      uint32_t mark;  // as it was queued
      bool tcp;       // refused with a reset, not dropped
    };
    std::vector<Packet> packets;
    std::chrono::steady_clock::time_point since;
  };

  bool Whitelist() const { return server_->state().switches().whiteList != 0; }
  void OnQueue();
  void Verdict(const QueuedPacket& p, bool tcp, bool blocked);
  void Verdict(uint32_t id, uint32_t mark, bool tcp, bool blocked);
  void Decide(uint32_t id, bool blocked, VerdictReason reason);
  void Sweep();

  EventLoop* loop_;
  StandinServer* server_;
  Options options_;
  std::unique_ptr<PacketQueue> queue_;
  std::unique_ptr<HoldRules> rules_;
  bool watching_ = false;
  std::unique_ptr<EventLoop::Timer> timer_;
  std::unordered_map<uint32_t, Hold> holds_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_CONNECTION_HOLDER_H_
