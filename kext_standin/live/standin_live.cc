#include "kext_standin/live/standin_live.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

#include "platform/auth/peer_identity.h"
#include "platform/base/log.h"
#include "platform/process/process_table.h"

namespace kestrune {
namespace {

// Records waiting for the loop; past this the newest are dropped, so a loop
// that is busy cannot make the packet side grow without bound.
constexpr size_t kMaxPosted = 8192;

}  // namespace

Connection ToStandinConnection(const LiveConnection& c) {
  Connection conn;
  conn.direction = c.direction;
  conn.pid = c.pid;
  conn.command = c.name;
  conn.remote.family = c.family;
  memcpy(conn.remote.addr, c.remote_addr, sizeof conn.remote.addr);
  conn.remote.port = c.remote_port;
  conn.local.family = c.family;
  memcpy(conn.local.addr, c.local_addr, sizeof conn.local.addr);
  conn.local.port = c.local_port;
  conn.protocol = c.protocol;
  conn.exe = c.path;
  return conn;
}

Verdict LiveVerdict(const Verdict& v, const LiveConnection& c) {
  if (c.owner_unknown && !v.blocked && v.reason != VerdictReason::kFilterOff) {
    return Verdict{true, VerdictReason::kOwnerUnknown, 0};
  }
  return v;
}

StandinLive::StandinLive(EventLoop* loop, StandinServer* server, QueueEngineConfig config,
                         QueuePlatform platform)
    : loop_(loop), server_(server), enforce_(config.enforce) {
  StandinServer* s = server_;
  queue_ = std::make_unique<QueueEngine>(
      config,
      [s, this](const LiveConnection& c) {
        return LiveVerdict(s->JudgeAskingFromAnyThread(
                               ToStandinConnection(c),
                               c.family == AF_INET6 ? can_hold_v6_.load(std::memory_order_relaxed)
                                                    : can_hold_.load(std::memory_order_relaxed)),
                           c);
      },
      [this](const ConnectionEvent& event) { Post(event); }, std::move(platform));
  // Which running processes the list holds, not the whole list: its length
  // is up to its clients, and the packet threads ask on every search.
  queue_->set_pid_filter([s](const std::vector<int>& pids) { return s->ListedOfFromAnyThread(pids); });
}

StandinLive::~StandinLive() { Stop(); }

bool StandinLive::Start() {
  if (choice_ != LiveEngineChoice::kQueue) {
    BpfEngine::Options opts = bpf_options_;
    opts.enforce = enforce_;
    bpf_ = std::make_unique<BpfEngine>(loop_, server_, opts, new_filter_());
    SysResult started = bpf_->Start();
    if (started.ok()) {
      running_ = bpf_.get();
      server_->set_state_listener(
          [this](const FilterChange& change) { running_->OnStateSet(change); });
      server_->set_hit_source([this](std::unordered_map<uint32_t, RuleHits>* hits) {
        if (bpf_ != nullptr) bpf_->AddRuleHits(hits);
      });
      const char* found = "";
      if (bpf_->outcome() == AttachOutcome::kTookOver) {
        found = " (took over the programs left pinned by an earlier stand-in)";
      } else if (bpf_->outcome() == AttachOutcome::kReplaced) {
        found =
            " (replaced the programs left pinned by an earlier stand-in: their maps' layout "
            "differed)";
      }
      NSLog("kestrunenke: live mode: bpf engine %s connections of cgroup %s%s",
            opts.enforce ? "judges" : "observes", opts.cgroup_path.c_str(), found);
      return true;
    }
    bpf_.reset();
    if (choice_ == LiveEngineChoice::kBpf) {
      NSLog("kestrunenke: live mode: the bpf engine cannot start: %s", started.ToString().c_str());
      return false;
    }
    NSLog("kestrunenke: live mode: using the nfqueue engine, the bpf engine cannot start: %s",
          started.ToString().c_str());
  }
  return StartQueueEngine();
}

bool StandinLive::StartQueueEngine() {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    NSLog("kestrunenke: live mode: eventfd: %s", strerror(errno));
    return false;
  }
  if (SysResult r = loop_->Watch(wake_fd_, EPOLLIN, [this](uint32_t) { Deliver(); }); !r.ok()) {
    NSLog("kestrunenke: live mode: cannot watch its events: %s", r.ToString().c_str());
    close(wake_fd_);
    wake_fd_ = -1;
    return false;
  }
  watching_ = true;
  // The queue engine logs why it could not start itself.
  if (!queue_->Start().ok()) {
    Stop();
    return false;
  }
  // Its packet threads read the server's state for every verdict, so sets
  // need not reach it (OnStateSet does nothing); only Ask's rules follow
  // the mode.
  running_ = queue_.get();
  StartHolding();
  return true;
}

void StandinLive::StartHolding() {
  if (!enforce_ || !new_hold_queue_ || hold_runner_ == nullptr) return;
  ConnectionHolder::Options ho;
  ho.new_queue = new_hold_queue_;
  ho.runner = hold_runner_;
  // Held SYNs that are let through pass the check chains as judged.
  ho.judged_mark = kJudgedMark;
  ho.table = DefaultProcessTable();
  ho.add_digests = true;
  // After the queue engine's rules: the hold chain's jump goes before
  // theirs, so a held SYN sent back through the chain reaches it first.
  auto holder = std::make_unique<ConnectionHolder>(loop_, server_, std::move(ho));
  if (!holder->Start()) return;
  holder_ = std::move(holder);
  holder_->Watch();
  StandinServer* s = server_;
  s->ClearAnswersForAnyThread();
  for (const auto& [name, a] : s->questions().name_answers()) s->KeepAnswerForAnyThread(name, a.blocked);
  s->questions().set_keepers(
      [s](const std::string& name, bool blocked) { s->KeepAnswerForAnyThread(name, blocked); },
      [s](int32_t pid, bool blocked) {
        uint64_t start = 0;
        if (ReadProcessStartTime(pid, &start)) s->KeepProcAnswerForAnyThread(pid, start, blocked);
      },
      [s](const std::string& name) { s->ForgetAnswerForAnyThread(name); });
  server_->set_state_listener([this](const FilterChange& change) {
    if (change.kind() == OptionKind::kSwitch && holder_ != nullptr) holder_->SyncMode();
  });
  can_hold_v6_.store(holder_->holds_ipv6());
  can_hold_.store(true);
}

void StandinLive::StopHolding() {
  if (holder_ == nullptr) return;
  // The packet threads hold no more; then what is held gets its verdict.
  can_hold_.store(false);
  can_hold_v6_.store(false);
  server_->set_state_listener(nullptr);
  server_->questions().set_keepers(nullptr, nullptr, nullptr);
  holder_->Stop();
  holder_.reset();
}

bool StandinLive::Stop() {
  bool ok = true;
  if (bpf_ != nullptr) {
    server_->set_state_listener(nullptr);
    server_->set_hit_source(nullptr);
    ok = bpf_->Stop();
    bpf_.reset();
  } else {
    StopHolding();
    ok = queue_ ? queue_->Stop() : true;
    if (watching_) loop_->Unwatch(wake_fd_);
    watching_ = false;
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = -1;
  }
  running_ = nullptr;
  return ok;
}

uint64_t StandinLive::ring_lost_events() const { return bpf_ ? bpf_->lost_events() : 0; }

void StandinLive::Post(const ConnectionEvent& event) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (posted_.size() >= kMaxPosted) {
      ++dropped_;
      ++dropped_total_;
      return;
    }
    wake = posted_.empty();
    posted_.push_back(event);
  }
  if (wake) {
    uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;  // a full counter still wakes the loop
  }
}

void StandinLive::Deliver() {
  uint64_t count;
  ssize_t n = read(wake_fd_, &count, sizeof count);
  (void)n;
  std::vector<ConnectionEvent> batch;
  uint64_t dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.assign(posted_.begin(), posted_.end());
    posted_.clear();
    dropped = dropped_;
    dropped_ = 0;
  }
  if (dropped > 0) {
    NSLog("kestrunenke: live mode: %llu connection events dropped while the loop was busy",
          static_cast<unsigned long long>(dropped));
  }
  // A held connect's question is no connection event (yet).
  std::vector<ConnectionEvent> connections;
  connections.reserve(batch.size());
  for (ConnectionEvent& ev : batch) {
    if (ev.reason == VerdictReason::kAsked) {
      if (holder_ != nullptr) holder_->OnAsked(ev.rule_id, ev);
    } else {
      connections.push_back(std::move(ev));
    }
  }
  DeliverLiveEvents(server_, &connections);
}

uint64_t StandinLive::queue_dropped_events() {
  uint64_t posted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    posted = dropped_total_;
  }
  return posted + (queue_ ? queue_->lost_events() : 0);
}

void DeliverLiveEvents(StandinServer* server, std::vector<ConnectionEvent>* batch,
                       bool add_digests) {
  const FilterState& state = server->state();
  bool log = state.switches().logLevel >= 1;
  for (ConnectionEvent& ev : *batch) {
    kestrune_info& record = ev.record;
    // The loop thread owns the state: no lock needed to read it here. The
    // bpf engine's records already carry the digest the kernel held.
    if (record.hash[0] != '\0' || !add_digests) {
    } else if (const std::string* hash = state.ProcHash(record.pid)) {
      size_t h = std::min(hash->size(), sizeof record.hash - 1);
      memcpy(record.hash, hash->data(), h);
    }
    if (log) {
      ConnectionInfo info;
      DecodeConnectionInfo(record, &info);
      std::string name(info.name);
      // A held connection says how its question ended.
      bool asked = ev.reason >= VerdictReason::kAnswered && ev.reason <= VerdictReason::kAskStopped;
      server->connection_log()->Write(
          "kestrunenke: live %s %s pid %s %s port %u: %s%s%s%s",
          info.direction == Direction::kIncoming ? "incoming" : "outgoing", name.c_str(),
          PidText(info.pid).c_str(), info.remote.AddressText().c_str(), info.remote.port,
          info.blocked ? "blocked" : "allowed", asked ? " (" : "",
          asked ? VerdictReasonName(ev.reason) : "", asked ? ")" : "");
    }
  }
  if (!batch->empty()) server->BroadcastJudged(batch->data(), batch->size());
}

}  // namespace kestrune
