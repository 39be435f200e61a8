#include "kext_standin/live/bpf_engine.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kext_client/records.h"
#include "kext_client/utf8.h"
#include "kext_standin/live/packet.h"
#include "kext_standin/live/standin_live.h"
#include "platform/base/log.h"

namespace kestrune {
namespace {

// The programs' directions and reasons are the stand-in's, value for value.
static_assert(KS_DIR_OUT == static_cast<int>(Direction::kOutgoing));
static_assert(KS_DIR_IN == static_cast<int>(Direction::kIncoming));
static_assert(KS_REASON_FILTER_OFF == static_cast<int>(VerdictReason::kFilterOff));
static_assert(KS_REASON_BLOCK_ALL_OUT == static_cast<int>(VerdictReason::kBlockAllOut));
static_assert(KS_REASON_BLOCK_INCOMING == static_cast<int>(VerdictReason::kBlockIncoming));
static_assert(KS_REASON_WHITELIST_MATCH == static_cast<int>(VerdictReason::kWhitelistMatch));
static_assert(KS_REASON_WHITELIST_NO_MATCH == static_cast<int>(VerdictReason::kWhitelistNoMatch));
static_assert(KS_REASON_LIST_MATCH == static_cast<int>(VerdictReason::kListMatch));
static_assert(KS_REASON_LIST_NO_MATCH == static_cast<int>(VerdictReason::kListNoMatch));
static_assert(KS_REASON_UNREADABLE == static_cast<int>(VerdictReason::kUnreadable));
static_assert(KS_REASON_ASKED == static_cast<int>(VerdictReason::kAsked));
static_assert(KS_REASON_ANSWERED == static_cast<int>(VerdictReason::kAnswered));
static_assert(sizeof(ks_event) == 116);
static_assert(offsetof(ks_event, pid) == 96);
static_assert(offsetof(ks_event, reason) == 112);
static_assert(static_cast<int32_t>(KS_PID_OUTSIDE) == kPidOutsideNamespace);

// True when `text` is exactly what inet_ntop writes for the address it
// names: the verdict function compares an address's text, so "010.0.0.1"
// or "::0:1" can never equal a connection's address.
bool CanonicalAddress(int family, const std::string& text, uint8_t* out) {
  uint8_t buf[16];
  if (inet_pton(family, text.c_str(), buf) != 1) return false;
  char back[INET6_ADDRSTRLEN];
  if (inet_ntop(family, buf, back, sizeof back) == nullptr || text != back) return false;
  memcpy(out, buf, family == AF_INET ? 4 : 16);
  return true;
}

// True when `text` is the decimal form std::to_string gives some port.
bool CanonicalPort(const std::string& text, uint16_t* out) {
  if (text.empty() || text.size() > 5) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

ks_rule CompileEntry(const FilterAppEntry& e) {
  ks_rule r;
  memset(&r, 0, sizeof r);
  if (e.addr == "*") {
    r.v4 = KS_ANY;
    r.v6 = KS_ANY;
  } else {
    if (e.addrRange == 1) {
      r.v4 = KS_RANGE;
      for (int i = 0; i < 4; ++i) {
        int lo = std::max(e.octets[i].low, 0);
        int hi = std::min(e.octets[i].high, 255);
        if (lo > hi) {
          r.v4 = KS_NEVER;
          break;
        }
        r.lo[i] = static_cast<uint8_t>(lo);
        r.hi[i] = static_cast<uint8_t>(hi);
      }
    } else if (uint8_t a[4]; CanonicalAddress(AF_INET, e.addr, a)) {
      r.v4 = KS_RANGE;
      memcpy(r.lo, a, 4);
      memcpy(r.hi, a, 4);
    }
    // An IPv6 remote is matched by its text, with or without octet ranges.
    if (CanonicalAddress(AF_INET6, e.addr, r.addr6)) r.v6 = KS_RANGE;
  }
  if (e.port == "*") {
    r.port = KS_ANY;
  } else if (e.portRange == 1) {
    int lo = std::max(e.portLow, 0);
    int hi = std::min(e.portHigh, 65535);
    if (lo <= hi) {
      r.port = KS_RANGE;
      r.plo = static_cast<uint16_t>(lo);
      r.phi = static_cast<uint16_t>(hi);
    }
  } else if (uint16_t p; CanonicalPort(e.port, &p)) {
    r.port = KS_RANGE;
    r.plo = p;
    r.phi = p;
  }
  r.id = e.id;
  if (!e.hash.empty()) {
    r.has_digest = 1;
    memcpy(r.digest, e.hash.data(), std::min(e.hash.size(), sizeof r.digest));
  }
  return r;
}

std::map<std::string, std::vector<ks_rule>> CompileRules(const std::vector<FilterAppEntry>& apps) {
  std::map<std::string, std::vector<ks_rule>> out;
  uint32_t order = 0;
  for (const FilterAppEntry& e : apps) {
    ++order;
    if (e.name.size() >= KS_NAME_LEN) continue;
    ks_rule r = CompileEntry(e);
    r.order = order;
    out[e.name].push_back(r);
  }
  return out;
}

ks_config CompileSwitches(const Switches& sw, bool observe, bool can_hold, bool can_hold_v6) {
  ks_config c{};
  c.ask = can_hold && sw.askUnknown != 0 ? 1 : 0;
  c.ask_v6 = c.ask && can_hold_v6 ? 1 : 0;
  c.enabled = sw.kextEnabled != 0;
  c.block_all_out = sw.blockAllOut != 0;
  c.whitelist = sw.whiteList != 0;
  c.block_incoming = sw.blockIncon != 0;
  c.check_hash = sw.checkHash != 0;
  c.observe = observe ? 1 : 0;
  return c;
}

ks_proc CompileDigest(const std::string& hash) {
  ks_proc p;
  memset(&p, 0, sizeof p);
  memcpy(p.digest, hash.data(), std::min(hash.size(), sizeof p.digest));
  return p;
}

ConnectionEvent ConnectionEventOf(const ks_event& e) {
  ConnectionInfo info;
  info.direction = e.dir == KS_DIR_IN ? Direction::kIncoming : Direction::kOutgoing;
  info.blocked = e.blocked != 0;
  info.pid = static_cast<int32_t>(e.pid);
  int family = e.family == AF_INET6 ? AF_INET6 : AF_INET;
  info.remote.family = family;
  memcpy(info.remote.addr, e.remote, sizeof info.remote.addr);
  info.remote.port = e.port;
  info.local.family = family;
  memcpy(info.local.addr, e.local, sizeof info.local.addr);
  info.local.port = e.local_port;
  info.name = FieldText(e.comm, sizeof e.comm);
  info.hash = FieldText(reinterpret_cast<const char*>(e.digest), sizeof e.digest);
  info.protocol = e.proto;
  ConnectionEvent ev;
  ev.record = EncodeConnectionInfo(info);
  ev.protocol = e.proto;
  // A reason the stand-in does not know (programs newer than it, taken
  // over) is given as what the verdict was.
  if (!VerdictReasonOf(e.reason, &ev.reason)) {
    ev.reason = e.blocked ? VerdictReason::kListMatch : VerdictReason::kListNoMatch;
  }
  ev.rule_id = e.rule;
  ev.counted = true;  // the programs count each rule's hits themselves
  return ev;
}

BpfEngine::BpfEngine(EventLoop* loop, StandinServer* server, Options options,
                     std::unique_ptr<KernelFilter> filter)
    : loop_(loop), server_(server), options_(std::move(options)), filter_(std::move(filter)) {}

BpfEngine::~BpfEngine() {
  StopHolding();
  if (watching_) loop_->Unwatch(filter_->EventFd());
  read_timer_.reset();
}

SysResult BpfEngine::Start() {
  if (options_.pin_dir.empty()) return SysResult::Fail(ENOENT, "no cgroup v2 folder to attach to");
  KernelFilterOptions ko;
  ko.cgroup_path = options_.cgroup_path;
  ko.pin_dir = options_.pin_dir;
  // Fresh maps get the state before the programs judge with them, and a
  // replaced set is let go only once they have it. Taken over in place, the
  // programs judge with the maps as they are (an earlier stand-in's state)
  // until the fill makes them equal to ours.
  ko.fill = [this] {
    SyncAll();
    SyncAnswers();
  };
  if (SysResult r = filter_->Attach(ko, &outcome_); !r.ok()) {
    in_kernel_.clear();
    return r;
  }
  running_ = true;
  // Then the queue and its rules, whose match of held flows is the program
  // the attach pinned; only once they are in place are the programs told
  // to hold (the fill told them not to).
  StartHolding();
  if (can_hold_) SyncSwitches();
  if (holder_ != nullptr) holder_->Watch();
  lost_logged_ = filter_->Stat(KS_STAT_LOST_EVENTS);
  lost_at_start_ = lost_logged_;
  if (SysResult r = loop_->NewTimer([this] { OnHeldOff(); }, &read_timer_); !r.ok()) {
    Stop();
    return SysResult::FromErrno(r.error, "cannot set the event timer");
  }
  int fd = filter_->EventFd();
  if (fd >= 0) {
    // The kernel wakes this reader for the first event it has not read;
    // OnWake holds off when reads come close together.
    if (SysResult r = loop_->Watch(fd, EPOLLIN, [this](uint32_t) { OnWake(); }); !r.ok()) {
      Stop();
      return SysResult::FromErrno(r.error, "cannot watch the event ring");
    }
    watching_ = true;
  } else {
    read_timer_->Arm(kReadGap, kReadGap);  // nothing would wake it: read on the timer
  }
  return SysResult::Ok();
}

void BpfEngine::AddRuleHits(std::unordered_map<uint32_t, RuleHits>* hits) {
  if (!running_) return;
  std::map<uint32_t, ks_hits> kernel;
  if (!filter_->ReadHits(&kernel).ok()) return;
  // The kernel's times are CLOCK_MONOTONIC, as steady_clock's here.
  auto mono = std::chrono::steady_clock::now().time_since_epoch();
  auto wall = std::chrono::system_clock::now();
  for (const auto& [id, h] : kernel) {
    if (h.count == 0) continue;
    RuleHits& out = (*hits)[id];
    out.count += h.count;
    auto ago = mono - std::chrono::nanoseconds(h.last_ns);
    auto last = wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(ago);
    if (last > out.last) out.last = last;
  }
}

void BpfEngine::OnWake() {
  auto now = std::chrono::steady_clock::now();
  if (now - last_read_ < kReadGap) {
    // Under load: the events of the next moment are read together, and
    // the ring wakes nobody meanwhile (the reader is behind).
    if (!held_ && loop_->Modify(filter_->EventFd(), 0).ok()) {
      held_ = true;
      read_timer_->Arm(kReadGap);
      return;
    }
  }
  last_read_ = now;
  OnEvents();
}

void BpfEngine::OnHeldOff() {
  last_read_ = std::chrono::steady_clock::now();
  OnEvents();
  if (held_) {
    held_ = false;
    // Level-triggered: events that came meanwhile wake it again at once.
    if (SysResult r = loop_->Modify(filter_->EventFd(), EPOLLIN); !r.ok()) {
      Complain("cannot watch the event ring", r);
      read_timer_->Arm(kReadGap, kReadGap);
    }
  }
}

bool BpfEngine::SeesOwnConnections(bool) const {
  if (!running_) return false;
  // Both families go through the same hooks; what matters is whether this
  // process is inside the attached folder.
  const std::string& attached = options_.cgroup_path;
  std::string own = ProcessCgroupFolder(FindCgroup2Root());
  if (attached.empty() || own.empty()) return false;
  if (own == attached) return true;
  std::string prefix = attached.back() == '/' ? attached : attached + "/";
  return own.compare(0, prefix.size(), prefix) == 0;
}

bool BpfEngine::Stop() {
  if (watching_) loop_->Unwatch(filter_->EventFd());
  watching_ = false;
  read_timer_.reset();
  if (!running_) return true;
  OnEvents();  // the last events this stand-in reads
  // Before the programs are let go: they hold nothing more, and what they
  // held gets the mode's verdict for no match.
  StopHolding();
  running_ = false;
  // The programs stay attached and pinned and go on judging with the last
  // state, so that a restart or an upgrade opens no gap: the next stand-in
  // takes them over. Only an explicit unload detaches them.
  filter_->Release();
  return true;
}

void BpfEngine::Complain(const char* what, const SysResult& r) {
  NSLog("kestrunenke: live mode: %s: %s", what, strerror(r.error));
}

void BpfEngine::SyncSwitches() {
  SysResult r =
      filter_->SetConfig(CompileSwitches(server_->state().switches(), !options_.enforce, can_hold_,
                                         can_hold_ && holder_ != nullptr && holder_->holds_ipv6()));
  if (!r.ok()) Complain("cannot write the switches", r);
  // With nobody reading the queue (a killed filter), held SYNs get the
  // mode's verdict for no match: dropped in whitelist mode, passed in list
  // mode.
  if (can_hold_ && holder_ != nullptr) holder_->SyncMode();
}

void BpfEngine::SyncAnswers() {
  // The answers kept in the programs are those of this filter only: an
  // earlier one's (until quit, until its restart) end with it.
  if (SysResult r = filter_->ClearAnswers(); !r.ok()) Complain("cannot clear the answers", r);
  for (const auto& [name, a] : server_->questions().name_answers()) {
    if (name.size() >= KS_NAME_LEN) continue;
    SysResult r = filter_->SetNameAnswer(name, a.blocked);
    if (!r.ok()) Complain("cannot write an answer", r);
  }
}

void BpfEngine::StartHolding() {
  if (!options_.enforce) return;  // observe mode holds nothing
  ConnectionHolder::Options ho;
  ho.new_queue = options_.new_hold_queue;
  ho.runner = options_.runner;
  ho.queue_num = options_.hold_queue_num;
  ho.table = options_.table;
  ho.match_path = options_.pin_dir + "/" + KS_HELD_MATCH_PIN;
  ho.find_flow = [this](const QueuedPacket& p, HeldFlow* out) { return FindHeldFlow(p, out); };
  ho.on_decided = [this](uint32_t id, bool blocked) { OnHoldDecided(id, blocked); };
  auto holder = std::make_unique<ConnectionHolder>(loop_, server_, std::move(ho));
  if (!holder->Start()) return;
  holder_ = std::move(holder);
  can_hold_ = true;
  server_->questions().set_keepers(
      [this](const std::string& name, bool blocked) {
        if (!running_ || name.size() >= KS_NAME_LEN) return;
        SysResult r = filter_->SetNameAnswer(name, blocked);
        if (!r.ok()) Complain("cannot write an answer", r);
      },
      [this](int32_t pid, bool blocked) {
        if (!running_) return;
        SysResult r = filter_->SetProcAnswer(pid, blocked);
        if (!r.ok()) Complain("cannot write an answer", r);
      },
      [this](const std::string& name) {
        if (!running_ || name.size() >= KS_NAME_LEN) return;
        filter_->DeleteNameAnswer(name).IgnoreError();  // ENOENT: not in the kernel
      });
}

void BpfEngine::StopHolding() {
  if (holder_ == nullptr) return;
  if (can_hold_) {
    can_hold_ = false;
    // The programs hold no more connects: from now on they give the mode's
    // verdict for no match themselves.
    if (running_) SyncSwitches();
  }
  server_->questions().set_keepers(nullptr, nullptr, nullptr);
  holder_->Stop();
  holder_.reset();
  held_keys_.clear();
}

namespace {

// The most held flows whose keys are kept (as ConnectionHolder's holds).
constexpr size_t kMaxHeldKeys = 4096;

// The key the programs file a held flow under, from its question.
ks_held_key HeldKeyOf(const ks_event& e) {
  ks_held_key k{};
  memcpy(k.addr, e.remote, sizeof k.addr);
  k.port = e.port;
  k.local_port = e.local_port;
  k.family = e.family;
  k.proto = e.proto;
  return k;
}

bool HeldByTuple(const ks_event& e) {
  return e.proto == IPPROTO_UDP || (e.proto == IPPROTO_TCP && e.dir == KS_DIR_IN);
}

}  // namespace

bool BpfEngine::FindHeldFlow(const QueuedPacket& p, HeldFlow* out) {
  PacketHeaders h;
  if (ParsePacket(p.data, p.length, &h) != ParseStatus::kOk) return false;
  if (h.protocol != IPPROTO_UDP && h.protocol != IPPROTO_TCP) return false;
  // The remote end is the source of what comes in, the destination of what
  // goes out; but the rule matches either way (ks_held_match): a loopback
  // connection's incoming SYN is queued on its way out, as the client's.
  // A UDP flow connected before its socket was bound is filed with local
  // port 0 (as the programs' find_held).
  const bool in = p.hook == kHookLocalIn;
  ks_held held{};
  ks_held_key k{};
  bool found = false;
  for (int remote_is_source = 0; remote_is_source < 2 && !found; ++remote_is_source) {
    const bool src = (remote_is_source != 0) != in;
    k = ks_held_key{};
    memcpy(k.addr, src ? h.src : h.dst, sizeof k.addr);
    k.port = src ? h.src_port : h.dst_port;
    k.local_port = src ? h.dst_port : h.src_port;
    k.family = static_cast<uint8_t>(h.family);
    k.proto = static_cast<uint8_t>(h.protocol);
    found = filter_->FindHeldFlow(k, &held).ok();
    if (!found && h.protocol == IPPROTO_UDP) {
      k.local_port = 0;
      found = filter_->FindHeldFlow(k, &held).ok();
    }
  }
  if (!found || held.id == 0) return false;
  out->id = held.id;
  out->decided = held.state != KS_HELD_WAITING;
  out->blocked = held.state == KS_HELD_BLOCKED;
  if (!out->decided && held_keys_.size() < kMaxHeldKeys) held_keys_.emplace(held.id, k);
  return true;
}

void BpfEngine::OnHoldDecided(uint32_t id, bool blocked) {
  auto it = held_keys_.find(id);
  if (it == held_keys_.end()) return;  // a held connect: its mark holds it
  ks_held held{};
  held.seen_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count());
  held.id = id;
  held.state = blocked ? KS_HELD_BLOCKED : KS_HELD_ALLOWED;
  if (SysResult r = filter_->SetHeldFlow(it->second, held); !r.ok()) {
    Complain("cannot write a held flow's answer", r);
  }
  held_keys_.erase(it);
}

uint32_t BpfEngine::OrderOf(uint32_t id) {
  auto [it, added] = order_.emplace(id, next_order_);
  if (added) ++next_order_;
  return it->second;
}

void BpfEngine::AddRule(const FilterAppEntry& entry) {
  if (entry.name.size() >= KS_NAME_LEN) return;  // no command has such a name
  // Orders only grow, so an added rule comes after every listed one, as it
  // does in the list; they are given again from 1 by a full sync long
  // before they could run out.
  if (order_.count(entry.id) == 0 && next_order_ >= KS_ORDER_NONE - 1) {
    SyncAll();
    return;
  }
  ks_rule r = CompileEntry(entry);
  r.order = OrderOf(entry.id);
  ids_[entry.RuleText()] = entry.id;
  SysResult result = filter_->AddNameRule(entry.name, r);
  if (!result.ok()) Complain("cannot write a rule", result);
}

void BpfEngine::DeleteRule(const FilterAppEntry& entry) {
  auto it = ids_.find(entry.RuleText());
  if (it == ids_.end()) return;  // never written (a name no command has)
  uint32_t id = it->second;
  ids_.erase(it);
  order_.erase(id);
  SysResult r = filter_->DeleteNameRule(entry.name, id);
  if (!r.ok() && r.error != ENOENT) Complain("cannot remove a rule", r);
}

bool BpfEngine::RunsNow(int32_t pid, const std::string& path) {
  if (path.empty() || options_.table == nullptr) return true;  // nothing to compare
  char now[kPROC_PIDPATHINFO_MAXSIZE];
  SysResult r = options_.table->proc_pidpath(pid, now, sizeof now);
  return r.ok() && path == now;
}

void BpfEngine::SyncProc(int32_t pid, bool reported) {
  const ProcEntry* p = server_->state().Proc(pid);
  const std::string* hash = p != nullptr && !p->hash.empty() ? &p->hash : nullptr;
  // The daemon hashed what the process ran when it looked, and the programs
  // drop a process's digest at each exec: a report that arrives after an
  // exec must not put the old program's digest back, nor may a later full
  // sync write again a digest that an exec has dropped since.
  if (hash != nullptr && !RunsNow(pid, p->path)) hash = nullptr;
  if (hash != nullptr) {
    auto it = in_kernel_.find(pid);
    if (!reported && it != in_kernel_.end() && it->second == *hash) return;
    SysResult r = filter_->SetProc(pid, CompileDigest(*hash));
    if (!r.ok()) {
      Complain("cannot write a process's digest", r);
      return;
    }
    in_kernel_[pid] = *hash;
  } else if (in_kernel_.erase(pid) > 0) {
    RemoveDigest(pid);
  }
}

void BpfEngine::RemoveDigest(int32_t pid) {
  SysResult r = filter_->DeleteProc(pid);
  // The kernel drops a pid's digest itself at its exec and its exit, often
  // before the daemon's word of it arrives here: a digest already gone is
  // what was wanted.
  if (!r.ok() && r.error != ENOENT) Complain("cannot remove a process's digest", r);
}

void BpfEngine::SyncAll() {
  SyncSwitches();
  const std::vector<FilterAppEntry>& apps = server_->state().apps();
  std::map<std::string, std::vector<ks_rule>> rules = CompileRules(apps);
  // Orders from the list's places, as CompileRules gives them.
  order_.clear();
  ids_.clear();
  for (const auto& [name, list] : rules) {
    for (const ks_rule& r : list) order_[r.id] = r.order;
  }
  next_order_ = static_cast<uint32_t>(apps.size()) + 1;
  for (const FilterAppEntry& e : apps) {
    if (e.name.size() < KS_NAME_LEN) ids_[e.RuleText()] = e.id;
  }
  // A list that cannot be read is empty: the names in it keep their rules
  // until the next full sync.
  std::vector<std::string> names;
  filter_->ListNames(&names).IgnoreError();
  for (const std::string& name : names) {
    if (rules.count(name) > 0) continue;
    SysResult r = filter_->SetNameRules(name, {});
    if (!r.ok()) Complain("cannot remove the rules", r);
  }
  for (const auto& [name, list] : rules) {
    SysResult r = filter_->SetNameRules(name, list);
    if (!r.ok()) Complain("cannot write the rules", r);
  }
  std::vector<int32_t> pids;
  filter_->ListProcs(&pids).IgnoreError();  // as the names above
  // Digests an earlier filter wrote: which ones is not known here.
  for (int32_t pid : pids) in_kernel_.emplace(pid, std::string());
  for (int32_t pid : server_->state().ProcIds()) SyncProc(pid, false);
  for (int32_t pid : pids) {
    if (server_->state().Proc(pid) == nullptr) SyncProc(pid, false);
  }
}

void BpfEngine::OnStateSet(const FilterChange& change) {
  if (!running_) return;
  switch (change.kind()) {
    case OptionKind::kSwitch:
      SyncSwitches();
      return;
    case OptionKind::kAddApp: {
      // Only that rule changed: the new entry is the list's last, or the
      // same rule added again, in its place with the latest ranges.
      const std::vector<FilterAppEntry>& apps = server_->state().apps();
      if (!apps.empty() && apps.back().SameText(change.app)) {
        AddRule(apps.back());
        return;
      }
      for (const FilterAppEntry& e : apps) {
        if (e.SameText(change.app)) {
          AddRule(e);
          return;
        }
      }
      return;
    }
    case OptionKind::kAddApps:
      // The rules of the set in their order, each as one added alone: the
      // kernel sees each rule whole (its keys, then its name's element).
      for (const FilterAppEntry& added : change.apps) {
        if (const FilterAppEntry* e = server_->state().FindApp(added)) AddRule(*e);
      }
      return;
    case OptionKind::kDelApp:
      DeleteRule(change.app);
      return;
    case OptionKind::kAddProc:
    case OptionKind::kDelProc:
      SyncProc(change.proc.pid, true);
      return;
    case OptionKind::kDelAllProc:
      for (const auto& [pid, hash] : in_kernel_) RemoveDigest(pid);
      in_kernel_.clear();
      return;
    case OptionKind::kStats:
    case OptionKind::kListing:
    case OptionKind::kQuestions:
    case OptionKind::kAnswer:
    case OptionKind::kAnswers:
    case OptionKind::kDelAnswer:
      break;
  }
  SyncAll();
}

void BpfEngine::OnEvents() {
  std::vector<ConnectionEvent> batch;
  // A read that fails leaves what it did not take in the ring for the next.
  std::vector<std::pair<uint32_t, ks_event>> asked;
  filter_
      ->ReadEvents([&batch, &asked](const ks_event& e) {
        // A held connect's question is no connection event (yet).
        if (e.reason == KS_REASON_ASKED) {
          asked.emplace_back(e.rule, e);
        } else {
          batch.push_back(ConnectionEventOf(e));
        }
      })
      .IgnoreError();
  for (const auto& [id, e] : asked) {
    if (holder_ == nullptr) continue;
    if (HeldByTuple(e) && held_keys_.size() < kMaxHeldKeys) held_keys_.emplace(id, HeldKeyOf(e));
    holder_->OnAsked(id, ConnectionEventOf(e));
  }
  uint64_t lost = filter_->Stat(KS_STAT_LOST_EVENTS);
  if (lost > lost_logged_) {
    NSLog("kestrunenke: live mode: %llu connection events lost (the event ring was full); "
          "their verdicts were not delayed",
          static_cast<unsigned long long>(lost - lost_logged_));
    lost_logged_ = lost;
  }
  if (!batch.empty()) DeliverLiveEvents(server_, &batch, /*add_digests=*/false);
}

}  // namespace kestrune
