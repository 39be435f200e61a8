#include "kext_standin/live/connection_holder.h"

#include <errno.h>
#include <string.h>

#include "kext_standin/live/packet.h"
#include "kext_standin/live/standin_live.h"
#include "platform/base/log.h"
#include "platform/bpf/filter_maps.h"

namespace kestrune {
namespace {

static_assert((kHoldRejectMark & (KS_ASK_MARK | KS_ASK_ID_MASK)) == 0);
// Held connects known at once (the 64 questions and the SYNs that come
// before their question, or after their answer); past it a SYN gets the
// mode's verdict for no match at once.
constexpr size_t kMaxHolds = 4096;
// Packets of one hold kept waiting: TCP sends a SYN again after 1, 3, 7, 15
// s, so a question's 30 s hold a few at most; a UDP flow's sender may send
// more. Past it one is dropped (a SYN comes again a little later).
constexpr size_t kMaxPacketsPerHold = 8;
// A SYN whose question never came (its event lost) waits this long.
constexpr std::chrono::seconds kNoQuestionWait(2);
// A decided hold is kept this long after its last packet, for SYNs sent
// again meanwhile and the further datagrams of a flow that the queue engine
// sends to it (as long as a flow of the programs lasts idle).
constexpr std::chrono::seconds kDecidedKept(60);

// Whether a queued packet is a TCP one: only those are refused with a reset
// (the chain's reject rule takes TCP SYNs only; anything else sent back
// with the reject bit would come to this queue again).
bool IsTcp(const QueuedPacket& p) {
  PacketHeaders h;
  return ParsePacket(p.data, p.length, &h) == ParseStatus::kOk && h.protocol == IPPROTO_TCP;
}

}  // namespace

ConnectionHolder::ConnectionHolder(EventLoop* loop, StandinServer* server, Options options)
    : loop_(loop), server_(server), options_(std::move(options)) {}

ConnectionHolder::~ConnectionHolder() { Stop(); }

bool ConnectionHolder::Start() {
  if (!options_.new_queue || options_.runner == nullptr) return false;
  std::unique_ptr<PacketQueue> queue = options_.new_queue();
  QueueConfig qc;
  qc.queue_num = options_.queue_num;
  qc.max_len = 1024;
  // A full queue drops (the SYN is sent again) rather than letting a held
  // connect pass unasked.
  qc.fail_open = false;
  qc.uid_gid = false;
  qc.reject_mark = kHoldRejectMark;
  qc.judged_mark = options_.judged_mark;
  if (SysResult r = queue->Open(qc); !r.ok()) {
    NSLog("kestrunenke: live mode: Ask cannot hold connections: cannot bind queue %u: %s",
          options_.queue_num, strerror(r.error));
    return false;
  }
  HoldRulesConfig rc;
  rc.queue_num = options_.queue_num;
  rc.hold_mark = KS_ASK_MARK;
  rc.reject_mark = kHoldRejectMark;
  rc.match_path = options_.match_path;
  auto rules = std::make_unique<HoldRules>(options_.runner, rc);
  if (!rules->Install(Whitelist())) {
    NSLog("kestrunenke: live mode: Ask cannot hold connections: the packet-filter rules are missing");
    queue->Close();
    return false;
  }
  queue_ = std::move(queue);
  rules_ = std::move(rules);
  return true;
}

void ConnectionHolder::Watch() {
  if (queue_ == nullptr) return;
  if (loop_->Watch(queue_->fd(), EPOLLIN, [this](uint32_t) { OnQueue(); }).ok()) watching_ = true;
  if (loop_->NewTimer([this] { Sweep(); }, &timer_).ok()) {
    timer_->Arm(std::chrono::milliseconds(500), std::chrono::milliseconds(500));
  }
  OnQueue();  // what Open met on its way
}

void ConnectionHolder::SyncMode() {
  // With nobody reading the queue (a killed filter), held SYNs get the
  // mode's verdict for no match: dropped in whitelist mode, passed in list
  // mode.
  if (rules_ != nullptr && rules_->fail_closed() != Whitelist()) rules_->SetFailClosed(Whitelist());
}

void ConnectionHolder::Stop() {
  if (queue_ == nullptr) return;
  OnQueue();  // SYNs on their way
  server_->questions().WithdrawAll(VerdictReason::kAskStopped);
  std::vector<uint32_t> open;
  for (const auto& [id, h] : holds_) {
    if (!h.decided) open.push_back(id);
  }
  for (uint32_t id : open) Decide(id, Whitelist(), VerdictReason::kAskStopped);
  holds_.clear();
  timer_.reset();
  if (watching_) loop_->Unwatch(queue_->fd());
  watching_ = false;
  if (rules_ != nullptr) rules_->Remove();
  rules_.reset();
  queue_->Close();
  queue_.reset();
}

void ConnectionHolder::Verdict(uint32_t id, uint32_t mark, bool tcp, bool blocked) {
  QueueVerdict v = !blocked ? QueueVerdict::kAccept
                   : tcp    ? QueueVerdict::kReject
                            : QueueVerdict::kDrop;
  // A packet let through loses the hold mark, so that the rules of the way
  // in (a loopback connection) do not hold it a second time.
  if (!blocked && (mark & KS_ASK_MARK) != 0) mark &= ~(KS_ASK_MARK | KS_ASK_ID_MASK);
  queue_->SetVerdict(id, v, mark).IgnoreError();
}

void ConnectionHolder::Verdict(const QueuedPacket& p, bool tcp, bool blocked) {
  Verdict(p.id, p.mark, tcp, blocked);
}

void ConnectionHolder::OnQueue() {
  if (queue_ == nullptr) return;
  std::vector<QueuedPacket> packets;
  SysResult r = queue_->Receive(&packets, 0);
  if (!r.ok() && r.error == ENOBUFS) {
    NSLog("kestrunenke: live mode: the queue of held connects overflowed; their SYNs come again");
  }
  const auto now = std::chrono::steady_clock::now();
  for (const QueuedPacket& p : packets) {
    const bool tcp = IsTcp(p);
    uint32_t id = (p.mark & KS_ASK_MARK) != 0 ? p.mark & KS_ASK_ID_MASK : 0;
    if ((p.mark & KS_ASK_MARK) == 0 && options_.find_flow) {
      // Held by its addresses and ports (the programs' held flows).
      HeldFlow f;
      if (options_.find_flow(p, &f)) {
        if (f.decided) {
          Verdict(p, tcp, f.blocked);
          continue;
        }
        id = f.id & KS_ASK_ID_MASK;
      }
    }
    if (id == 0) {
      Verdict(p, tcp, Whitelist());
      continue;
    }
    auto it = holds_.find(id);
    if (it == holds_.end()) {
      if (holds_.size() >= kMaxHolds) {
        Verdict(p, tcp, Whitelist());
        continue;
      }
      it = holds_.emplace(id, Hold{}).first;
      it->second.since = now;
    }
    Hold& h = it->second;
    if (h.decided) {
      h.since = now;  // the flow goes on
      Verdict(p, tcp, h.blocked);
    } else if (h.packets.size() >= kMaxPacketsPerHold) {
      queue_->SetVerdict(p.id, QueueVerdict::kDrop, p.mark).IgnoreError();
    } else {
      h.packets.push_back(Hold::Packet{p.id, p.mark, tcp});
    }
  }
}

void ConnectionHolder::OnAsked(uint32_t id, const ConnectionEvent& event) {
  if (queue_ == nullptr || id == 0) return;
  auto it = holds_.find(id);
  if (it == holds_.end()) {
    it = holds_.emplace(id, Hold{}).first;
    it->second.since = std::chrono::steady_clock::now();
  }
  Hold& h = it->second;
  if (h.asked) return;
  h.asked = true;
  h.event = event;
  HeldConnection held;
  held.event = event;
  ConnectionInfo info;
  DecodeConnectionInfo(event.record, &info);
  const int pid = info.pid;
  if (options_.table != nullptr && pid > 0) {
    uid_t uid;
    if (options_.table->ProcessUid(pid, &uid).ok()) held.uid = uid;
    kinfo_proc rec;
    if (options_.table->GetProcess(pid, &rec).ok()) held.ppid = rec.kp_eproc.e_ppid;
    char path[kPROC_PIDPATHINFO_MAXSIZE];
    if (options_.table->proc_pidpath(pid, path, sizeof path).ok()) held.path = path;
  }
  uint32_t q = server_->questions().Ask(
      std::move(held), [this, id](bool blocked, VerdictReason reason) { Decide(id, blocked, reason); });
  if (q == 0) {
    Decide(id, Whitelist(), VerdictReason::kAskFull);
    return;
  }
}

void ConnectionHolder::Decide(uint32_t id, bool blocked, VerdictReason reason) {
  auto it = holds_.find(id);
  if (it == holds_.end() || it->second.decided) return;
  Hold& h = it->second;
  h.decided = true;
  h.blocked = blocked;
  h.since = std::chrono::steady_clock::now();
  // Where the programs decide the flow's further packets by it, first: a
  // packet let through is judged again on its way.
  if (options_.on_decided) options_.on_decided(id, blocked);
  for (const Hold::Packet& p : h.packets) Verdict(p.id, p.mark, p.tcp, blocked);
  h.packets.clear();
  if (!h.asked) return;
  std::vector<ConnectionEvent> batch{h.event};
  batch[0].record.blocked = blocked ? 1 : 0;
  batch[0].reason = reason;
  batch[0].rule_id = 0;
  DeliverLiveEvents(server_, &batch, options_.add_digests);
}

void ConnectionHolder::Sweep() {
  OnQueue();
  const auto now = std::chrono::steady_clock::now();
  std::vector<uint32_t> orphans, done;
  for (const auto& [id, h] : holds_) {
    if (h.decided) {
      if (now - h.since > kDecidedKept) done.push_back(id);
    } else if (!h.asked && now - h.since > kNoQuestionWait) {
      orphans.push_back(id);
    }
  }
  // Its question was lost with its event (a full ring): the mode's verdict.
  for (uint32_t id : orphans) Decide(id, Whitelist(), VerdictReason::kAskFull);
  for (uint32_t id : done) holds_.erase(id);
}

}  // namespace kestrune
