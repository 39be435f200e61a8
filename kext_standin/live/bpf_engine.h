// The BPF engine of live mode: the filter's programs in the kernel, attached
// to one cgroup v2 folder, judge each connection of the processes in it
// before the connection exists, from maps that this engine keeps equal to
// the stand-in's state after every option set. Their events, which carry the
// verdict's reason, the rule that matched and the digest the kernel holds
// for the process (the programs put them in), come through a ring buffer to
// the loop thread and are broadcast like every other event.
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_BPF_ENGINE_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_BPF_ENGINE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kext_standin/connection_event.h"
#include "kext_standin/event_loop.h"
#include "kext_standin/filter_state.h"
#include "kext_standin/live/connection_holder.h"
#include "kext_standin/live/live_engine.h"
#include "kext_standin/standin_server.h"
#include "platform/bpf/kernel_filter.h"
#include "platform/netfilter/iptables.h"
#include "platform/netfilter/nfqueue.h"
#include "platform/process/process_table.h"

namespace kestrune {

// The binary form of one application-list entry for the programs, matching
// exactly what EntryMatches decides for any connection of a process named
// entry.name (the name is the map key, not part of the rule). An address
// or port text that no connection's text can equal becomes KS_NEVER. Pure.
ks_rule CompileEntry(const FilterAppEntry& entry);
// The rules of every name a command can have (at most 15 bytes): entries of
// longer names can never match and are left out. Each rule's order is its
// entry's place in `apps` from 1, so the first that matches decides, as in
// the verdict function. Pure.
std::map<std::string, std::vector<ks_rule>> CompileRules(const std::vector<FilterAppEntry>& apps);
// The switches as the programs read them; Ask only when `can_hold` (the
// engine holds the queue that held connects wait in). Pure.
ks_config CompileSwitches(const Switches& sw, bool observe, bool can_hold = false,
                          bool can_hold_v6 = false);
ks_proc CompileDigest(const std::string& hash);
// The connection event of one the programs reported: its record (which
// carries the digest the kernel held), protocol, the verdict's reason and
// the id of the rule that matched. Pure.
ConnectionEvent ConnectionEventOf(const ks_event& e);

class BpfEngine : public LiveEngine {
 public:
  struct Options {
    bool enforce = true;
    std::string cgroup_path;  // where the programs attach
    std::string pin_dir;      // PinDirFor the cgroup; empty: there is none
    // Where a reported process's executable is looked at before its digest
    // goes into the kernel (borrowed; null: not looked at).
    ProcessTable* table = DefaultProcessTable();
    // Ask: the queue held connects' SYNs wait in and the runner of the
    // rules that send them there. Unset: nothing is held, and Ask gives
    // the mode's verdict for no match at once.
    std::function<std::unique_ptr<PacketQueue>()> new_hold_queue = {};
    ToolRunner* runner = nullptr;
    uint16_t hold_queue_num = 7312;
  };

  // `loop` and `server` are borrowed and must outlive the engine; `filter`
  // is the kernel side (NewKernelFilter, or a fake).
  BpfEngine(EventLoop* loop, StandinServer* server, Options options,
            std::unique_ptr<KernelFilter> filter);
  // Leaves the programs attached and pinned, as Stop does.
  ~BpfEngine() override;

  // LiveEngine, all on the loop thread.
  const char* name() const override { return "bpf"; }
  // Attaches (taking over, or replacing, what an earlier stand-in left
  // pinned), makes the maps equal to the server's state before the programs
  // judge with them, and starts reading events. Fails with
  // the reason, nothing new left behind.
  SysResult Start() override;
  // Reads the last events and lets go of the programs without detaching
  // them: they stay pinned and keep judging with the last state until the
  // next stand-in of the cgroup takes them over or an explicit unload
  // (KernelFilter::Unload, `kestrunenke --unload`) detaches them. True.
  bool Stop() override;
  // Brings the maps up to date after a successful set (the server's state
  // already changed).
  void OnStateSet(const FilterChange& change) override;
  // Both families alike: whether this process runs in (or below) the cgroup
  // folder the programs are attached to.
  bool SeesOwnConnections(bool ipv6) const override;
  // Events the programs could not put in the full ring since Start.
  uint64_t lost_events() const override {
    return running_ ? filter_->Stat(KS_STAT_LOST_EVENTS) - lost_at_start_ : 0;
  }

  // Adds the kernel's per-rule hit counts into *hits (nothing before Start
  // or after Stop, or when the kernel's counters cannot be read). Loop
  // thread.
  void AddRuleHits(std::unordered_map<uint32_t, RuleHits>* hits);

  // What Start found pinned and did with it.
  AttachOutcome outcome() const { return outcome_; }
  // Whether held connects can be held (the queue and its rules are in
  // place): only then do the programs hold any.
  bool can_hold() const { return can_hold_; }
  // Held connects the engine knows (waiting for their question's answer,
  // or answered a moment ago).
  size_t holds() const { return holder_ != nullptr ? holder_->holds() : 0; }
  KernelFilter* filter() { return filter_.get(); }

 private:
  void SyncAll();
  void SyncSwitches();
  // One rule added (or added again) or removed, in the kernel too.
  void AddRule(const FilterAppEntry& entry);
  void DeleteRule(const FilterAppEntry& entry);
  // The order of the entry with `id` in the kernel: its place in the list,
  // from 1 at the last full sync, and above every other for one added since.
  uint32_t OrderOf(uint32_t id);
  // Makes the kernel's digest of `pid` the process list's, when the list's
  // entry is for the program the process runs now; `reported`: the daemon
  // has just sent it (else a full sync, which writes only what changed).
  void SyncProc(int32_t pid, bool reported);
  // Removes the digest of `pid` from the kernel; one that is already gone
  // is not a fault.
  void RemoveDigest(int32_t pid);
  bool RunsNow(int32_t pid, const std::string& path);
  void OnEvents();
  // The ring's descriptor is readable: reads now, or, when the last read
  // was less than kReadGap ago, stops watching it and reads when the gap
  // is over (OnHeldOff), so that a flood of events costs a read per gap,
  // not one per event.
  void OnWake();
  void OnHeldOff();
  void Complain(const char* what, const SysResult& r);

  // Ask: the queue and rules where held connects wait (connection_holder.h).
  void StartHolding();
  void StopHolding();
  // Ask's held flows (ks_held_flows): the one a queued packet belongs to,
  // and the state a hold's verdict gives it.
  bool FindHeldFlow(const QueuedPacket& p, HeldFlow* out);
  void OnHoldDecided(uint32_t id, bool blocked);
  void SyncAnswers();
  bool Whitelist() const { return server_->state().switches().whiteList != 0; }

  EventLoop* loop_;
  StandinServer* server_;
  Options options_;
  std::unique_ptr<KernelFilter> filter_;
  bool running_ = false;
  bool watching_ = false;
  static constexpr std::chrono::milliseconds kReadGap{1};
  std::unique_ptr<EventLoop::Timer> read_timer_;  // ends a hold-off
  std::chrono::steady_clock::time_point last_read_{};
  bool held_ = false;
  AttachOutcome outcome_ = AttachOutcome::kFresh;
  uint64_t lost_logged_ = 0;
  uint64_t lost_at_start_ = 0;
  std::map<int32_t, std::string> in_kernel_;  // pid -> digest written ("": unknown)
  std::unordered_map<uint32_t, uint32_t> order_;  // entry id -> order in the kernel
  uint32_t next_order_ = 1;
  std::unordered_map<std::string, uint32_t> ids_;  // rule text -> entry id, of those written

  std::unique_ptr<ConnectionHolder> holder_;
  bool can_hold_ = false;
  // The held flows' keys by hold id, from their question or their first
  // queued packet, until their verdict is written (bounded as the holds).
  std::unordered_map<uint32_t, ks_held_key> held_keys_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_BPF_ENGINE_H_
