// The live filter's packet path: a queued packet becomes a connection (its
// direction, addresses and owning process), the connection gets a verdict
// from the filter's verdict function, the kernel gets that verdict (or, in
// observe mode, always accept), and the connection is reported as one
// connection event (its record, protocol and the verdict's reason and
// rule). The verdict function and the event sink are parameters, so the
// path runs without the rest of the filter in tests.
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_INTERCEPTOR_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_INTERCEPTOR_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <functional>
#include <string>
#include <unordered_map>

#include "kext_client/records.h"
#include "kext_standin/connection_event.h"
#include "kext_standin/live/deferred_search.h"
#include "kext_standin/live/owner_cache.h"
#include "kext_standin/live/packet.h"
#include "platform/netfilter/nfqueue.h"

namespace kestrune {

// One new connection as the verdict function sees it.
struct LiveConnection {
  Direction direction = Direction::kOutgoing;
  int protocol = 0;               // IPPROTO_TCP, UDP, ICMP or ICMPV6, 0 when unknown
  int family = 0;                 // AF_INET or AF_INET6
  uint8_t local_addr[16] = {};
  uint16_t local_port = 0;  // host order
  uint8_t remote_addr[16] = {};
  uint16_t remote_port = 0;
  std::string remote_text;  // the remote address as inet_ntop writes it
  int pid = 0;              // 0 when the owner is unknown
  std::string name;         // command name; empty when unknown
  std::string path;         // executable path; empty when unknown
  // The connection has a socket, but the process holding it was not found:
  // the search ended at its deadline or its limit of work, or no process
  // holds the socket and it is not root's (root's may be the kernel's own);
  // or the packet's transport header could not be read. A verdict function
  // fails closed on it wherever a verdict is at stake.
  bool owner_unknown = false;
};

// The verdict for the connection: blocked or not, why, and the entry that
// matched. Called on the packet thread; must return within a fraction of a
// millisecond and never block on a client of the filter.
using VerdictFunction = std::function<Verdict(const LiveConnection&)>;
// Takes one connection event. Called on the packet thread once the verdict
// is decided (in Run, it may reach the kernel a moment later, from the
// sender thread); must not block (see EventQueue).
using EventSink = std::function<void(const ConnectionEvent&)>;

// The event of a decided connection: its record (kind, both endpoints,
// family, pid, blocked, the command name cut to 16 bytes), its protocol,
// and the verdict's reason and matched entry.
ConnectionEvent MakeConnectionEvent(const LiveConnection& c, const Verdict& verdict);

// Connections decided lately, so that a retransmitted SYN or the next packet
// of a UDP flow that has not seen a reply (which the rules queue again) is not
// reported again. TCP entries are keyed by the SYN's sequence number as well,
// so a new connection that reuses the addresses is a new entry.
class RecentDecisions {
 public:
  struct Entry {
    LiveConnection connection;
    bool blocked = false;
    std::chrono::steady_clock::time_point expires;
    // Not 0: its owner is still being searched for (the deferred search of
    // that id), and its packets wait.
    uint64_t search = 0;
    // Not 0: held for a question (Ask), its SYNs sent again go to the same
    // hold.
    uint32_t hold = 0;
  };
  RecentDecisions(size_t capacity, std::chrono::steady_clock::duration tcp_ttl,
                  std::chrono::steady_clock::duration udp_ttl);
  // The entry for the packet, or null; a UDP hit extends the entry's life.
  Entry* Find(const PacketHeaders& h, Direction direction,
              std::chrono::steady_clock::time_point now);
  void Insert(const PacketHeaders& h, Direction direction, const LiveConnection& c, bool blocked,
              std::chrono::steady_clock::time_point now);
  size_t size() const { return map_.size(); }

 private:
  static std::string Key(const PacketHeaders& h, Direction direction);
  void Expire(std::chrono::steady_clock::time_point now);
  size_t capacity_;
  std::chrono::steady_clock::duration tcp_ttl_, udp_ttl_;
  std::unordered_map<std::string, Entry> map_;
  std::deque<std::string> order_;  // keys, oldest insertion first
};

class LiveInterceptor {
 public:
  struct Options {
    // Enforce drops blocked connections; observe accepts everything and still
    // reports the verdict it would have given.
    bool enforce = true;
    // The owner search ends this long after the packet was read, leaving
    // time for the verdict within verdict_budget.
    std::chrono::microseconds owner_budget{4000};
    // A verdict later than this after the packet was read is counted and
    // logged (a packet that waited for a deferred search is not counted).
    std::chrono::microseconds verdict_budget{5000};
    // With deferred searches (set_deferred_searches): a packet whose owner
    // search ran out of owner_budget waits for the search to go on off the
    // packet path, at most this long from when it was read; packets waiting
    // so, at most this many (the rest fail closed at once, as without).
    std::chrono::milliseconds max_wait{2000};
    size_t max_waiting = 256;
    size_t recent_capacity = 1 << 16;
    std::chrono::seconds tcp_retry_window{130};
    std::chrono::seconds udp_flow_idle{30};
    // Not 0: the queue's reject mark (a rule rejects what carries it with a
    // TCP reset). A blocked outgoing TCP connect whose owner was found is
    // then answered kReject, so it fails at once; without one, or for a
    // connection whose owner is unknown (whose SYN, sent again, gets another
    // search), it is kDrop. A packet that comes back still carrying the mark
    // is dropped: it is never sent round twice.
    uint32_t reject_mark = 0;
    // How often Run reads the queue's counters, and how often at most it logs
    // that packets passed without a verdict or were lost undecided.
    std::chrono::milliseconds counters_interval{1000};
    std::chrono::milliseconds unjudged_log_interval{10000};
  };

  struct Decision {
    QueueVerdict verdict = QueueVerdict::kAccept;
    bool report = false;  // whether `event` is to be sent
    ConnectionEvent event;
    // Not 0: no verdict yet; the packet waits for the deferred search of
    // this id, whose end decides it (Handle and Run see to that).
    uint64_t waits_for = 0;
    // kHold: the packet's new mark (the hold mark and the hold's id).
    uint32_t mark = 0;
  };

  struct Stats {
    uint64_t packets = 0, accepted = 0, dropped = 0, unknown_owner = 0, repeats = 0,
             unparsed = 0, late = 0, overflows = 0, verdict_errors = 0;
    uint64_t rejected = 0;         // of `dropped`: answered with a reset
    uint64_t owner_not_found = 0;  // decided with owner_unknown
    uint64_t unjudged = 0;         // passed the queue without a verdict (counted by the kernel)
    uint64_t lost = 0;             // dropped undecided by the kernel
    uint64_t deferred = 0;         // owner searches carried on off the packet path
    uint64_t deferred_found = 0;   // of those, ended with the owner
    uint64_t deferred_full = 0;    // packets that could not wait (max_waiting), failed closed
  };

  // `queue` and `owners` are borrowed and must outlive the interceptor; the
  // queue must be open. `verdict` and `sink` are called on the thread that
  // runs Handle or Run.
  LiveInterceptor(PacketQueue* queue, OwnerCache* owners, VerdictFunction verdict,
                  EventSink sink, Options options);

  // Owner searches that run out of owner_budget go on in `searches`
  // (borrowed; it must outlive this object) while their packets wait,
  // within max_wait and max_waiting; only a search that ends without an
  // owner fails closed. Without it such a connection fails closed at once.
  // Call before Handle or Run; Run starts and stops its thread.
  void set_deferred_searches(DeferredSearches* searches) { deferred_ = searches; }

  // Decides one packet without telling anyone. Never fails: a packet that
  // cannot be read or whose owner is not found is decided as a connection of
  // pid 0 with an empty name. A packet whose search is deferred comes back
  // with waits_for set and no verdict yet.
  Decision Decide(const QueuedPacket& packet);

  // Decides one packet, returns the verdict to the kernel, then reports it.
  // A deferred search is run to its end at once, on this thread.
  void Handle(const QueuedPacket& packet);

  // Receives and handles packets until Stop is called or the queue closes.
  // Overflows of the queue are logged (rate-limited) and counted, and so are
  // the packets the kernel let pass without a verdict (a full queue, fail
  // open) or dropped undecided, from the queue's counters. The
  // verdicts go to the kernel from a second thread that Run starts and joins:
  // sending one makes the kernel carry the packet on through its stack (for
  // a loopback connection, up to the other end's handshake) in the sender's
  // time, which the next packet's decision need not wait for. Every packet
  // read has its verdict sent before Run returns.
  void Run();
  // Makes Run return within about 100 ms. Thread-safe.
  void Stop() { stop_.store(true); }

  Stats stats() const;

 private:
  struct PendingVerdict {
    uint32_t id;
    QueueVerdict verdict;
    uint32_t mark;
    std::chrono::steady_clock::time_point received;
    bool waited = false;  // held for a deferred search: not counted late
  };
  // Sends one verdict and counts it (dropped, accepted, late, failed).
  void SendVerdict(const PendingVerdict& v);
  void SenderLoop();
  // A packet waiting for a deferred search.
  struct WaitingPacket {
    uint32_t id;
    uint32_t mark;
    std::chrono::steady_clock::time_point received;
  };
  // A connection whose owner a deferred search is looking for.
  struct Waiting {
    LiveConnection connection;
    PacketHeaders headers;
    std::vector<WaitingPacket> packets;
  };
  // Finds the owner of the connection `c` (its addresses set) into c, and
  // returns how its search ended.
  OwnerStatus FindOwner(const QueuedPacket& packet, LiveConnection* c);
  // The owner fields of `c` from a search's result; `queue_uid` is the
  // packet's socket's uid as the queue reported it, if it did.
  static void TakeOwner(ProcessIdentity who, std::optional<uint32_t> queue_uid, LiveConnection* c);
  // The kernel's verdict for a packet (with its `mark`) of connection `c`.
  // A hold's id for the hold mark (Ask), never 0. Any thread.
  static uint32_t NextHoldId();
  QueueVerdict VerdictFor(const LiveConnection& c, bool blocked, uint32_t mark) const;
  // Makes `packet` of connection `c` wait for a deferred search: a new one,
  // or (`search` not 0) the one its connection waits for already. False
  // when max_waiting packets wait.
  bool Defer(const QueuedPacket& packet, const PacketHeaders& h, const LiveConnection& c, uint64_t search,
             uint64_t* id);
  // Decides the packets of deferred search `id` with its result `who`, for
  // `send` to hand to the kernel, and reports the connection.
  void FinishSearch(uint64_t id, ProcessIdentity who,
                    const std::function<void(const PendingVerdict&)>& send);
  // Logs, at most every 10 s, packets that could not wait.
  void NoteCouldNotWait(std::chrono::steady_clock::time_point now);
  // Reads the queue's counters and logs what passed or was lost undecided
  // since the last line, at most once per unjudged_log_interval.
  void CheckCounters(std::chrono::steady_clock::time_point now);

  PacketQueue* queue_;
  OwnerCache* owners_;
  DeferredSearches* deferred_ = nullptr;
  std::unordered_map<uint64_t, Waiting> waiting_;  // by search id; packet thread only
  size_t waiting_packets_ = 0;
  uint64_t next_search_ = 1;
  // Searches made while the search thread does not run (Handle's).
  std::vector<DeferredSearches::Request> unsubmitted_;
  std::chrono::steady_clock::time_point last_full_log_{};
  uint64_t unlogged_full_ = 0;
  VerdictFunction verdict_;
  EventSink sink_;
  Options options_;
  RecentDecisions recent_;
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::time_point last_overflow_log_{};
  std::chrono::steady_clock::time_point last_late_log_{};
  std::chrono::steady_clock::time_point last_counters_{};
  std::chrono::steady_clock::time_point last_unjudged_log_{};
  bool unjudged_logged_ = false;
  QueueCounters counted_{};  // the counters as last read
  uint64_t unlogged_unjudged_ = 0, unlogged_lost_ = 0;
  // Verdicts decided by Run and not yet sent; guarded by send_mu_.
  std::mutex send_mu_;
  std::condition_variable send_cv_;
  std::vector<PendingVerdict> to_send_;
  bool sender_sleeping_ = false;
  std::atomic<bool> has_work_{false};  // to_send_ is not empty
  bool sender_stop_ = false;
  std::atomic<uint64_t> packets_{0}, accepted_{0}, dropped_{0}, unknown_owner_{0},
      repeats_{0}, unparsed_{0}, late_{0}, overflows_{0}, verdict_errors_{0}, rejected_{0},
      owner_not_found_{0}, unjudged_{0}, lost_{0}, deferred_count_{0}, deferred_found_{0},
      deferred_full_{0};
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_INTERCEPTOR_H_
