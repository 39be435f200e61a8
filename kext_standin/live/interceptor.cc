#include "kext_standin/live/interceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "platform/base/log.h"
#include "platform/bpf/filter_maps.h"

namespace kestrune {
namespace {

std::string AddressText(int family, const uint8_t* addr) {
  char buf[INET6_ADDRSTRLEN] = "";
  inet_ntop(family == AF_INET6 ? AF_INET6 : AF_INET, addr, buf, sizeof buf);
  return buf;
}

// How long the verdict sender looks for more work before it sleeps.
constexpr std::chrono::microseconds kSenderSpin{50};

}  // namespace

ConnectionEvent MakeConnectionEvent(const LiveConnection& c, const Verdict& verdict) {
  ConnectionInfo info;
  info.direction = c.direction;
  info.blocked = verdict.blocked;
  info.pid = c.pid;
  int family = c.family == AF_INET6 ? AF_INET6 : AF_INET;
  info.remote.family = family;
  memcpy(info.remote.addr, c.remote_addr, sizeof info.remote.addr);
  info.remote.port = c.remote_port;
  info.local.family = family;
  memcpy(info.local.addr, c.local_addr, sizeof info.local.addr);
  info.local.port = c.local_port;
  info.name = c.name;
  info.protocol = c.protocol;
  ConnectionEvent ev;
  ev.record = EncodeConnectionInfo(info);
  ev.protocol = c.protocol;
  ev.reason = verdict.reason;
  ev.rule_id = verdict.rule;
  return ev;
}

RecentDecisions::RecentDecisions(size_t capacity, std::chrono::steady_clock::duration tcp_ttl,
                                 std::chrono::steady_clock::duration udp_ttl)
    : capacity_(capacity), tcp_ttl_(tcp_ttl), udp_ttl_(udp_ttl) {}

std::string RecentDecisions::Key(const PacketHeaders& h, Direction direction) {
  char k[48];
  size_t n = 0;
  auto put = [&](const void* p, size_t len) {
    memcpy(k + n, p, len);
    n += len;
  };
  uint8_t head[2] = {static_cast<uint8_t>(direction), static_cast<uint8_t>(h.protocol)};
  put(head, 2);
  size_t alen = h.family == AF_INET6 ? 16 : 4;
  put(h.src, alen);
  put(h.dst, alen);
  put(&h.src_port, 2);
  put(&h.dst_port, 2);
  if (h.protocol == IPPROTO_TCP) put(&h.tcp_seq, 4);
  return std::string(k, n);
}

void RecentDecisions::Expire(std::chrono::steady_clock::time_point now) {
  while (!order_.empty()) {
    auto it = map_.find(order_.front());
    if (it == map_.end()) {
      order_.pop_front();
      continue;
    }
    bool full = map_.size() >= capacity_;
    if (it->second.expires > now && !full) break;
    if (it->second.expires > now && full) {
      // Full of live entries: the oldest goes first.
      map_.erase(it);
      order_.pop_front();
      continue;
    }
    map_.erase(it);
    order_.pop_front();
  }
}

RecentDecisions::Entry* RecentDecisions::Find(const PacketHeaders& h, Direction direction,
                                              std::chrono::steady_clock::time_point now) {
  auto it = map_.find(Key(h, direction));
  if (it == map_.end()) return nullptr;
  if (it->second.expires <= now) {
    map_.erase(it);
    return nullptr;
  }
  if (h.protocol == IPPROTO_UDP) it->second.expires = now + udp_ttl_;
  return &it->second;
}

void RecentDecisions::Insert(const PacketHeaders& h, Direction direction, const LiveConnection& c,
                             bool blocked, std::chrono::steady_clock::time_point now) {
  if (capacity_ == 0) return;
  Expire(now);
  std::string key = Key(h, direction);
  auto ttl = h.protocol == IPPROTO_TCP ? tcp_ttl_ : udp_ttl_;
  auto [it, inserted] = map_.insert_or_assign(key, Entry{c, blocked, now + ttl});
  (void)it;
  if (inserted) order_.push_back(std::move(key));
}

LiveInterceptor::LiveInterceptor(PacketQueue* queue, OwnerCache* owners, VerdictFunction verdict,
                                 EventSink sink, Options options)
    : queue_(queue),
      owners_(owners),
      verdict_(std::move(verdict)),
      sink_(std::move(sink)),
      options_(options),
      recent_(options.recent_capacity, options.tcp_retry_window, options.udp_flow_idle) {}

LiveInterceptor::Decision LiveInterceptor::Decide(const QueuedPacket& packet) {
  Decision d;
  ++packets_;
  LiveConnection c;
  c.direction = packet.hook == kHookLocalIn ? Direction::kIncoming : Direction::kOutgoing;
  PacketHeaders h;
  ParseStatus status = ParsePacket(packet.data, packet.length, &h);
  bool parsed = status == ParseStatus::kOk &&
                (h.protocol == IPPROTO_UDP || IsIcmpEcho(h) ||
                 (h.protocol == IPPROTO_TCP && IsTcpSyn(h)));
  c.family = h.family != 0 ? h.family : (packet.hw_protocol == 0x86dd ? AF_INET6 : AF_INET);

  RecentDecisions::Entry* seen = nullptr;
  if (parsed) {
    c.protocol = h.protocol;
    bool out = c.direction == Direction::kOutgoing;
    memcpy(c.local_addr, out ? h.src : h.dst, 16);
    memcpy(c.remote_addr, out ? h.dst : h.src, 16);
    c.local_port = out ? h.src_port : h.dst_port;
    c.remote_port = out ? h.dst_port : h.src_port;
    seen = recent_.Find(h, c.direction, packet.received);
  } else {
    // Nothing the rules queue should look like this; it is still decided, as
    // a connection of an unknown process, and never left waiting. One whose
    // transport header cannot be read (cut short, a later fragment, more
    // extension headers than are followed) may be anyone's, a blocked
    // application's too: it fails closed.
    ++unparsed_;
    c.owner_unknown = status != ParseStatus::kOk;
  }
  c.remote_text = AddressText(c.family, c.remote_addr);

  Verdict verdict;
  if (seen != nullptr && seen->search != 0) {
    // Its first packet waits for a search that goes on: this one (a SYN
    // sent again, the next datagram) waits for the same.
    ++repeats_;
    uint64_t id = 0;
    if (Defer(packet, h, seen->connection, seen->search, &id)) {
      seen->search = id;  // a new search where the old one is gone
      d.waits_for = id;
      return d;
    }
    c = seen->connection;
    verdict = verdict_(c);
  } else if (seen != nullptr) {
    // The same connection again: decided afresh, since the rules may have
    // changed meanwhile, but reported only when the verdict did change.
    ++repeats_;
    bool found_now = false;
    if (seen->connection.owner_unknown) {
      // Its first search ended without an owner: the SYN sent again gets
      // another one.
      LiveConnection again = seen->connection;
      OwnerStatus how = FindOwner(packet, &again);
      uint64_t id = 0;
      if (how == OwnerStatus::kNotFound && Defer(packet, h, again, 0, &id)) {
        seen->search = id;
        d.waits_for = id;
        return d;
      }
      seen->connection = again;
      found_now = !seen->connection.owner_unknown;
    }
    if (seen->connection.owner_unknown) ++owner_not_found_;
    verdict = verdict_(seen->connection);
    d.report = verdict.blocked != seen->blocked || found_now;
    seen->blocked = verdict.blocked;
    c = seen->connection;
  } else {
    OwnerStatus how = parsed ? FindOwner(packet, &c) : OwnerStatus::kNoSocket;
    uint64_t id = 0;
    if (how == OwnerStatus::kNotFound && Defer(packet, h, c, 0, &id)) {
      // No verdict and no report yet: the search's end gives both.
      recent_.Insert(h, c.direction, c, /*blocked=*/true, packet.received);
      if (RecentDecisions::Entry* e = recent_.Find(h, c.direction, packet.received)) e->search = id;
      d.waits_for = id;
      return d;
    }
    if (c.pid == 0) ++unknown_owner_;
    if (c.owner_unknown) ++owner_not_found_;
    verdict = verdict_(c);
    d.report = true;
    if (parsed) recent_.Insert(h, c.direction, c, verdict.blocked, packet.received);
  }
  if (verdict.reason == VerdictReason::kAsked && parsed) {
    // Held for a question: sent back through the chain with the hold mark,
    // to the hold queue, where it waits for the answer (connection_holder.h).
    // A SYN sent again goes to the same hold; only the first is asked about.
    RecentDecisions::Entry* e = recent_.Find(h, c.direction, packet.received);
    uint32_t id = e != nullptr ? e->hold : 0;
    d.report = id == 0;
    if (id == 0) id = NextHoldId();
    if (e != nullptr) e->hold = id;
    d.verdict = QueueVerdict::kHold;
    d.mark = KS_ASK_MARK | id;
    verdict.rule = id;
    if (d.report) d.event = MakeConnectionEvent(c, verdict);
    return d;
  }
  d.verdict = VerdictFor(c, verdict.blocked, packet.mark);
  if (d.report) d.event = MakeConnectionEvent(c, verdict);
  return d;
}

uint32_t LiveInterceptor::NextHoldId() {
  // Shared by every packet thread; from the top of the id space down, so
  // that they never meet the programs' ids of the BPF engine (from 1 up) in
  // a hold queue a stand-in of the other engine left.
  static std::atomic<uint32_t> next{KS_ASK_ID_MASK};
  uint32_t id = next.fetch_sub(1) & KS_ASK_ID_MASK;
  return id == 0 ? KS_ASK_ID_MASK : id;
}

QueueVerdict LiveInterceptor::VerdictFor(const LiveConnection& c, bool blocked, uint32_t mark) const {
  if (!options_.enforce || !blocked) return QueueVerdict::kAccept;
  if (options_.reject_mark != 0 && (mark & options_.reject_mark) == 0 &&
      c.direction == Direction::kOutgoing && c.protocol == IPPROTO_TCP && !c.owner_unknown) {
    // A reset makes the blocked connect fail at once. A connection whose
    // owner is not known yet is dropped instead, so that its SYN comes again
    // for another search.
    return QueueVerdict::kReject;
  }
  return QueueVerdict::kDrop;
}

bool LiveInterceptor::Defer(const QueuedPacket& packet, const PacketHeaders& h, const LiveConnection& c,
                            uint64_t search, uint64_t* id) {
  if (deferred_ == nullptr) return false;
  if (waiting_packets_ >= options_.max_waiting) {
    // The waiting packets hold places of the kernel's queue: past the bound
    // the queue would fill, and then the kernel lets everything pass.
    ++deferred_full_;
    NoteCouldNotWait(packet.received);
    return false;
  }
  auto it = search != 0 ? waiting_.find(search) : waiting_.end();
  if (it == waiting_.end()) {
    *id = next_search_++;
    Waiting w;
    w.connection = c;
    w.headers = h;
    it = waiting_.emplace(*id, std::move(w)).first;
    DeferredSearches::Request r;
    r.id = *id;
    r.tuple.family = c.family;
    r.tuple.protocol = c.protocol;
    memcpy(r.tuple.local_addr, c.local_addr, 16);
    memcpy(r.tuple.remote_addr, c.remote_addr, 16);
    r.tuple.local_port = c.local_port;
    r.tuple.remote_port = c.remote_port;
    if (packet.has_uid) r.uid = packet.uid;
    r.deadline = packet.received + options_.max_wait;
    ++deferred_count_;
    if (deferred_->running()) {
      deferred_->Submit(r);
    } else {
      unsubmitted_.push_back(r);  // Handle searches it at once
    }
  } else {
    *id = search;
  }
  it->second.packets.push_back(WaitingPacket{packet.id, packet.mark, packet.received});
  ++waiting_packets_;
  return true;
}

void LiveInterceptor::FinishSearch(uint64_t id, ProcessIdentity who,
                                   const std::function<void(const PendingVerdict&)>& send) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  Waiting w = std::move(it->second);
  waiting_.erase(it);
  waiting_packets_ -= w.packets.size();
  LiveConnection c = w.connection;
  if (who.status == OwnerStatus::kFound) {
    ++deferred_found_;
    // The packet path's cache learns it: the next packet for this socket
    // (a listener's next SYN) is found there at once.
    owners_->Learn(who.inode, who.pid, who.fd);
  }
  // A deferred search always had a socket to look for.
  TakeOwner(std::move(who), std::nullopt, &c);
  if (c.pid == 0) ++unknown_owner_;
  if (c.owner_unknown) ++owner_not_found_;
  Verdict verdict = verdict_(c);
  auto now = std::chrono::steady_clock::now();
  uint32_t hold = 0;
  if (verdict.reason == VerdictReason::kAsked) {
    hold = NextHoldId();
    verdict.rule = hold;
  }
  if (RecentDecisions::Entry* e = recent_.Find(w.headers, c.direction, now);
      e != nullptr && e->search == id) {
    e->connection = c;
    e->blocked = verdict.blocked;
    e->search = 0;
    e->hold = hold;
  }
  for (const WaitingPacket& p : w.packets) {
    if (hold != 0) {
      send(PendingVerdict{p.id, QueueVerdict::kHold, KS_ASK_MARK | hold, p.received, true});
    } else {
      send(PendingVerdict{p.id, VerdictFor(c, verdict.blocked, p.mark), p.mark, p.received, true});
    }
  }
  if (sink_) sink_(MakeConnectionEvent(c, verdict));
}

void LiveInterceptor::NoteCouldNotWait(std::chrono::steady_clock::time_point now) {
  ++unlogged_full_;
  if (now - last_full_log_ < std::chrono::seconds(10)) return;
  NSLog("kestrunenke: %llu connections whose owner was not found in time could not wait for a "
        "longer search (%zu packets wait already): decided as of an unknown owner (fail closed)\n",
        static_cast<unsigned long long>(unlogged_full_), options_.max_waiting);
  last_full_log_ = now;
  unlogged_full_ = 0;
}

void LiveInterceptor::TakeOwner(ProcessIdentity who, std::optional<uint32_t> queue_uid,
                                LiveConnection* c) {
  c->pid = who.pid;
  c->name = std::move(who.name);
  c->path = std::move(who.path);
  if (c->pid == 0) {
    c->name.clear();
    c->path.clear();
  }
  // A socket with no holder after a full search may be one of the kernel's
  // own (root's; an NFS mount's, say): decided by its empty name as before.
  // Any other socket without a found owner may belong to anyone, also to a
  // blocked application that outran the search or handed the socket on. So
  // may a packet whose socket is gone by the time it is looked up (sent,
  // then closed at once) while the queue saw it belong to a user other than
  // root; root's may be a raw socket's or the kernel's, as before.
  c->owner_unknown = who.status == OwnerStatus::kNotFound ||
                     (who.status == OwnerStatus::kUnheld && who.socket_uid != 0) ||
                     (who.status == OwnerStatus::kNoSocket && queue_uid && *queue_uid != 0);
}

OwnerStatus LiveInterceptor::FindOwner(const QueuedPacket& packet, LiveConnection* c) {
  SocketTuple t;
  t.family = c->family;
  t.protocol = c->protocol;
  memcpy(t.local_addr, c->local_addr, 16);
  memcpy(t.remote_addr, c->remote_addr, 16);
  t.local_port = c->local_port;
  t.remote_port = c->remote_port;
  std::optional<uint32_t> uid;
  if (packet.has_uid) uid = packet.uid;
  ProcessIdentity who = owners_->Find(t, uid, packet.received + options_.owner_budget);
  OwnerStatus status = who.status;
  TakeOwner(std::move(who), uid, c);
  return status;
}

void LiveInterceptor::CheckCounters(std::chrono::steady_clock::time_point now) {
  if (now - last_counters_ < options_.counters_interval) return;
  last_counters_ = now;
  QueueCounters c;
  if (!queue_->ReadCounters(&c).ok()) return;
  // Each count grows from Open; a smaller one means it started again.
  uint64_t unjudged = c.unjudged >= counted_.unjudged ? c.unjudged - counted_.unjudged : c.unjudged;
  uint64_t lost = c.dropped >= counted_.dropped ? c.dropped - counted_.dropped : c.dropped;
  counted_ = c;
  unjudged_ += unjudged;
  lost_ += lost;
  unlogged_unjudged_ += unjudged;
  unlogged_lost_ += lost;
  if (unlogged_unjudged_ + unlogged_lost_ == 0) return;
  if (unjudged_logged_ && now - last_unjudged_log_ < options_.unjudged_log_interval) return;
  NSLog("kestrunenke: %llu new connections passed without a verdict (the packet queue was full or "
        "not being read: fail open) and %llu were dropped undecided%s\n",
        static_cast<unsigned long long>(unlogged_unjudged_),
        static_cast<unsigned long long>(unlogged_lost_),
        unjudged_logged_ ? " since the last report" : "");
  unjudged_logged_ = true;
  last_unjudged_log_ = now;
  unlogged_unjudged_ = 0;
  unlogged_lost_ = 0;
}

void LiveInterceptor::SendVerdict(const PendingVerdict& v) {
  if (!queue_->SetVerdict(v.id, v.verdict, v.mark).ok()) ++verdict_errors_;
  if (v.verdict == QueueVerdict::kAccept) {
    ++accepted_;
  } else if (v.verdict != QueueVerdict::kHold) {  // a held one is decided later
    ++dropped_;
    if (v.verdict == QueueVerdict::kReject) ++rejected_;
  }
  auto now = std::chrono::steady_clock::now();
  if (now - v.received > options_.verdict_budget && !v.waited) {
    ++late_;
    if (now - last_late_log_ > std::chrono::seconds(10)) {
      last_late_log_ = now;
      NSLog("kestrunenke: a verdict took %lld us (%llu late so far)\n",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - v.received).count()),
            static_cast<unsigned long long>(late_.load()));
    }
  }
}

void LiveInterceptor::Handle(const QueuedPacket& packet) {
  Decision d = Decide(packet);
  if (d.waits_for == 0) {
    SendVerdict(PendingVerdict{packet.id, d.verdict,
                               d.verdict == QueueVerdict::kHold ? d.mark : packet.mark,
                               packet.received});
    if (d.report && sink_) sink_(d.event);
    return;
  }
  std::vector<DeferredSearches::Request> todo;
  todo.swap(unsubmitted_);
  for (const DeferredSearches::Request& r : todo) {
    FinishSearch(r.id, deferred_->SearchNow(r), [this](const PendingVerdict& v) { SendVerdict(v); });
  }
}

void LiveInterceptor::SenderLoop() {
  std::vector<PendingVerdict> sending;
  std::unique_lock<std::mutex> lock(send_mu_);
  for (;;) {
    if (to_send_.empty() && !sender_stop_) {
      // Under load the next verdict follows within microseconds; waiting a
      // little before sleeping spares the decider a wake-up (a futex call
      // and often an interrupt to another core) for nearly every packet.
      lock.unlock();
      auto until = std::chrono::steady_clock::now() + kSenderSpin;
      while (!has_work_.load(std::memory_order_acquire) &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
    }
    while (to_send_.empty() && !sender_stop_) {
      sender_sleeping_ = true;
      send_cv_.wait(lock);
      sender_sleeping_ = false;
    }
    if (to_send_.empty()) return;  // stopping, and everything sent
    sending.swap(to_send_);
    has_work_.store(false, std::memory_order_relaxed);
    lock.unlock();
    for (const PendingVerdict& v : sending) SendVerdict(v);
    sending.clear();
    lock.lock();
  }
}

void LiveInterceptor::Run() {
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    sender_stop_ = false;
  }
  std::thread sender([this] { SenderLoop(); });
  auto queue_verdict = [this](const PendingVerdict& v) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(send_mu_);
      to_send_.push_back(v);
      has_work_.store(true, std::memory_order_release);
      // Only a sleeping sender needs the system call of a wake-up; a busy
      // one finds the verdict when it comes back for more.
      wake = sender_sleeping_;
    }
    if (wake) send_cv_.notify_one();
  };
  if (deferred_ != nullptr) deferred_->Start();
  std::vector<QueuedPacket> batch;
  batch.reserve(64);
  while (!stop_.load()) {
    batch.clear();
    CheckCounters(std::chrono::steady_clock::now());
    if (deferred_ != nullptr && !waiting_.empty()) {
      for (DeferredSearches::Result& done : deferred_->TakeFinished()) {
        FinishSearch(done.id, std::move(done.who), queue_verdict);
      }
    }
    // While packets wait for a search, the queue is read in short turns, so
    // that a search's end reaches the kernel within a millisecond.
    SysResult r = queue_->Receive(&batch, waiting_.empty() ? 100 : 1);
    if (!r.ok()) {
      if (r.error == ENOBUFS) {
        ++overflows_;
        auto now = std::chrono::steady_clock::now();
        if (now - last_overflow_log_ > std::chrono::seconds(10)) {
          last_overflow_log_ = now;
          NSLog("kestrunenke: the packet queue overflowed; new connections pass undecided "
                "until it drains (fail open)\n");
        }
        continue;
      }
      if (r.error == EBADF) break;
      NSLog("kestrunenke: reading the packet queue: %s\n", strerror(r.error));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (const QueuedPacket& p : batch) {
      Decision d = Decide(p);
      if (d.waits_for != 0) continue;  // its search's end decides it
      queue_verdict(
          PendingVerdict{p.id, d.verdict, d.verdict == QueueVerdict::kHold ? d.mark : p.mark, p.received});
      if (d.report && sink_) sink_(d.event);
    }
  }
  if (deferred_ != nullptr) {
    // Every waiting packet gets its verdict before Run returns: the search
    // under way ends now, and what was not searched fails closed.
    deferred_->Stop();
    for (DeferredSearches::Result& done : deferred_->TakeFinished()) {
      FinishSearch(done.id, std::move(done.who), queue_verdict);
    }
    std::vector<uint64_t> left;
    for (const auto& [id, w] : waiting_) left.push_back(id);
    for (uint64_t id : left) {
      ProcessIdentity none;
      none.status = OwnerStatus::kNotFound;
      FinishSearch(id, none, queue_verdict);
    }
  }
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    sender_stop_ = true;
  }
  send_cv_.notify_one();
  sender.join();
}

LiveInterceptor::Stats LiveInterceptor::stats() const {
  Stats s;
  s.packets = packets_.load();
  s.accepted = accepted_.load();
  s.dropped = dropped_.load();
  s.unknown_owner = unknown_owner_.load();
  s.repeats = repeats_.load();
  s.unparsed = unparsed_.load();
  s.late = late_.load();
  s.overflows = overflows_.load();
  s.verdict_errors = verdict_errors_.load();
  s.rejected = rejected_.load();
  s.owner_not_found = owner_not_found_.load();
  s.unjudged = unjudged_.load();
  s.lost = lost_.load();
  s.deferred = deferred_count_.load();
  s.deferred_found = deferred_found_.load();
  s.deferred_full = deferred_full_.load();
  return s;
}

}  // namespace kestrune
