// Both engines decide as the stand-in's verdict function does: one table of
// cases (switches, rules, process digests, connections, and the packets
// that tried to get around them) runs through Decide and through real
// connects, sends and incoming packets of processes in a network namespace
// of the test's own, on its loopback only, with the BPF programs attached to
// a test cgroup or with the packet queue; each row must agree. A row is what
// reaches the other end: the datagram, the connection, the echo reply.
// Needs root (and for the BPF engine cgroup v2 and the BPF syscall).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kext_standin/filter_state.h"
#include "kext_standin/live/bpf_engine.h"
#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/live/named_probe_testing.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/live/packet.h"
#include "kext_standin/live/queue_engine.h"
#include "kext_standin/live/raw_packet_testing.h"
#include "kext_standin/live/row_actions_testing.h"
#include "kext_standin/live/standin_live.h"
#include "kext_standin/verdict.h"
#include "platform/bpf/kernel_filter.h"

namespace kestrune {
namespace {

static_assert(kMaxExtensionHeaders == KS_MAX_EXT_HEADERS,
              "the engines follow as many IPv6 extension headers");
// This kernel delivers a packet with at most this many extension headers to
// a socket (it drops one with more before any hook), so none past the
// engines' bound arrives here: the parser's own tests cover the bound.
constexpr int kMostHeadersDelivered = 12;

struct Rule {
  const char* name;
  const char* addr;
  const char* port;
  const char* hash = "";
  // Octet ranges (addrRange 1) as "lo-hi" per octet, or null.
  int oct[8] = {-1};
  int plo = -1, phi = -1;  // port range (portRange 1) when plo >= 0
};

struct Row {
  const char* comm;
  RowOp op;
  const char* addr;  // remote (for incoming: the sender's address)
  uint16_t port;     // remote port
  const char* digest = nullptr;  // the process list's digest of the process; null: not listed
  int ext = 0;                   // kUdpInExt, kTcpInExt: destination options headers
  bool fragment = false;         // ... behind an atomic fragment header
  uint16_t local = 0;            // the row's local port (incoming: the one it comes to); 0: any free
  // The rule that decides it, by its place in the scenario's rules from 1
  // (0: none); checked against the kernel's event where the row has one
  // event (a connect, an incoming SYN), -1: not checked.
  int rule = -1;
};

struct Scenario {
  const char* what;
  int enabled, block_all_out, whitelist, block_incoming, check_hash;
  std::vector<Rule> rules;
  std::vector<Row> rows;
  // Rules that match none of the rows, listed before `rules`: many rules
  // of the same names.
  std::vector<Rule> (*filler)() = nullptr;
};

Rule Ranged(const char* name, const char* addr, std::vector<int> oct, const char* port = "*",
            int plo = -1, int phi = -1) {
  Rule r{name, addr, port};
  for (int i = 0; i < 8; ++i) r.oct[i] = oct[i];
  r.plo = plo;
  r.phi = phi;
  return r;
}

Rule Hashed(Rule r, const char* hash) {
  r.hash = hash;
  return r;
}

// A row whose deciding rule is checked.
Row R(const char* comm, RowOp op, const char* addr, uint16_t port, int rule,
      const char* digest = nullptr, uint16_t local = 0) {
  Row row{comm, op, addr, port, digest};
  row.local = local;
  row.rule = rule;
  return row;
}

// Many rules of the names the scenarios below use, of every kind, none of
// which matches their rows: exact addresses (with and without a digest),
// whole-octet prefixes, octet ranges inside an octet, port ranges, IPv6,
// and names with one rule each.
std::vector<Rule> ManyRules() {
  static std::deque<std::string> texts;
  auto text = [](std::string t) { return texts.emplace_back(std::move(t)).c_str(); };
  std::vector<Rule> out;
  for (int i = 0; i < 600; ++i) {
    const char* addr = text("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1");
    out.push_back({"manyapp", addr, "443"});
    if (i % 3 == 0) out.push_back({"manysigned", addr, "*", "aaaa"});
  }
  for (int i = 0; i < 100; ++i) {
    const char* addr = text("10.200." + std::to_string(i) + ".*");
    out.push_back(Ranged("manyapp", addr, {10, 10, 200, 200, i, i, 0, 255}, "7001"));
  }
  for (int i = 0; i < 150; ++i) {
    const char* addr = text("10.0-50." + std::to_string(i) + ".*");
    out.push_back(Ranged("manyapp", addr, {10, 10, 0, 50, i, i, 0, 255}));
    const char* port = text(std::to_string(20000 + i * 10) + "-" + std::to_string(20005 + i * 10));
    out.push_back(Ranged("manyapp", "127.0.0.9", {127, 127, 0, 0, 0, 0, 9, 9}, port, 20000 + i * 10,
                         20005 + i * 10));
  }
  for (int i = 0; i < 100; ++i) {
    out.push_back({"manyapp", text("fd00::" + std::to_string(i + 1)), "*"});
    out.push_back({text("otherapp" + std::to_string(i)), "127.0.0.9", text(std::to_string(30000 + i))});
  }
  return out;
}

kestrune_app Record(const Rule& r) {
  kestrune_app a;
  memset(&a, 0, sizeof a);
  strncpy(a.name, r.name, sizeof a.name - 1);
  strncpy(a.addr, r.addr, sizeof a.addr - 1);
  strncpy(a.port, r.port, sizeof a.port - 1);
  strncpy(a.hash, r.hash, sizeof a.hash - 1);
  if (r.oct[0] >= 0) {
    a.addrRange = 1;
    for (int i = 0; i < 4; ++i) a.octets[i] = {r.oct[2 * i], r.oct[2 * i + 1]};
  }
  if (r.plo >= 0) {
    a.portRange = 1;
    a.portLow = r.plo;
    a.portHigh = r.phi;
  }
  return a;
}

std::string Word(KextWord v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

template <typename T>
std::string Bytes(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// The connection as the verdict function gets it; `local_port` is the
// row process's.
Connection AsConnection(const Row& row, pid_t pid, Direction dir, uint16_t local_port) {
  Connection c;
  c.direction = dir;
  c.pid = pid;
  c.command = row.comm;
  Endpoint::FromText(ReachedAddress(row.addr), RowPing(row.op) ? 0 : row.port, &c.remote);
  c.local.family = c.remote.family;
  c.local.port = RowPing(row.op) ? 0 : local_port;
  return c;
}

// What the stand-in decides for the row: its verdict function; a reply to a
// send is part of that send's flow when the send was allowed, else it is
// incoming.
bool WantBlocked(const FilterState& state, const Row& row, pid_t pid, uint16_t local_port,
                 Verdict* why) {
  Direction dir = RowIncoming(row.op) ? Direction::kIncoming : Direction::kOutgoing;
  *why = Decide(state, AsConnection(row, pid, dir, local_port));
  if (row.op == RowOp::kUdpReply && why->blocked) {
    *why = Decide(state, AsConnection(row, pid, Direction::kIncoming, local_port));
  }
  return why->blocked;
}

// The kernel side under test, set equal to the verdict function's state.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  // Starts judging; the earlier rows' sockets exist by now. False with the
  // reason to skip.
  virtual bool Start(std::string* why) = 0;
  // Makes the engine's switches, rules and process list equal to `state`.
  virtual void Apply(const FilterState& state) = 0;
  // The row's process is about to act (the daemon would have reported it).
  virtual void WillRun(pid_t) {}
  // Whether the engine promises the row (the queue judges no connection
  // that began before it, and a process's own egress only up to a reply).
  virtual bool Promises(const Row&) const { return true; }
  // Whether a refused connect or send fails with EPERM (rather than the
  // packet being dropped or reset).
  virtual bool RefusesAtTheCall() const = 0;
  // The id of the rule the engine's first event of process `pid` since the
  // last call names (0: none matched); false when it reports none or the
  // engine does not say.
  virtual bool MatchedRule(pid_t, uint32_t*) { return false; }
  virtual void Stop() = 0;
};

class BpfUnderTest : public Engine {
 public:
  explicit BpfUnderTest(const TestCgroup* cg) : cg_(cg) {}
  const char* name() const override { return "bpf"; }
  bool Start(std::string* why) override {
    filter_ = NewKernelFilter();
    AttachOutcome found = AttachOutcome::kFresh;
    SysResult attached = filter_->Attach({cg_->path(), cg_->pin_dir()}, &found);
    if (!attached.ok()) *why = attached.ToString();
    return attached.ok() && found == AttachOutcome::kFresh;
  }
  // With `one_by_one`, a scenario's rules are written as the engine writes
  // rules added to the list (a batched add's among them): each name emptied,
  // then every rule added in place, in the list's order, instead of each
  // name's set replaced whole.
  BpfUnderTest(const TestCgroup* cg, bool one_by_one) : cg_(cg), one_by_one_(one_by_one) {}
  void Apply(const FilterState& state) override {
    // The kernel's maps as the engine writes them; names that had rules in
    // the previous scenario lose them.
    ASSERT_TRUE(filter_->SetConfig(CompileSwitches(state.switches(), false)).ok());
    std::vector<std::string> names;
    ASSERT_TRUE(filter_->ListNames(&names).ok());
    std::map<std::string, std::vector<ks_rule>> rules = CompileRules(state.apps());
    for (const std::string& n : names) {
      if (rules.count(n) == 0 || one_by_one_) {
        ASSERT_TRUE(filter_->SetNameRules(n, {}).ok()) << n;
      }
    }
    if (one_by_one_) {
      std::vector<std::pair<uint32_t, std::pair<std::string, ks_rule>>> in_order;
      for (const auto& [name, list] : rules) {
        for (const ks_rule& r : list) in_order.push_back({r.order, {name, r}});
      }
      std::sort(in_order.begin(), in_order.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [order, added] : in_order) {
        ASSERT_TRUE(filter_->AddNameRule(added.first, added.second).ok()) << added.first;
      }
    } else {
      for (const auto& [name, list] : rules) ASSERT_TRUE(filter_->SetNameRules(name, list).ok());
    }
    std::vector<int32_t> pids;
    ASSERT_TRUE(filter_->ListProcs(&pids).ok());
    for (int32_t pid : pids) ASSERT_TRUE(filter_->DeleteProc(pid).ok()) << pid;
    for (int32_t pid : state.ProcIds()) {
      ASSERT_TRUE(filter_->SetProc(pid, CompileDigest(*state.ProcHash(pid))).ok());
    }
  }
  bool RefusesAtTheCall() const override { return true; }
  bool MatchedRule(pid_t pid, uint32_t* rule) override {
    bool found = false;
    filter_->ReadEvents([&](const ks_event& e) {
      if (!found && e.pid == static_cast<uint32_t>(pid)) {
        *rule = e.rule;
        found = true;
      }
    }).IgnoreError();
    return found;
  }
  void Stop() override {
    EXPECT_GT(filter_->Stat(KS_STAT_JUDGED), 0u);
    EXPECT_TRUE(filter_->Detach().ok());
  }

 private:
  const TestCgroup* cg_;
  bool one_by_one_ = false;
  std::unique_ptr<KernelFilter> filter_;
};

class QueueUnderTest : public Engine {
 public:
  const char* name() const override { return "queue"; }
  bool Start(std::string* why) override {
    QueueEngineConfig config;
    // Whom, not how fast (the benchmarks measure that): a busy machine must
    // not turn an owner into "not found".
    config.interceptor.owner_budget = std::chrono::seconds(1);
    live_ = std::make_unique<QueueEngine>(
        config,
        [this](const LiveConnection& c) {
          // This test process is the other end of every row.
          if (c.pid == getpid() && !c.owner_unknown) return Verdict{};
          std::lock_guard<std::mutex> lock(mu_);
          return LiveVerdict(Decide(state_, ToStandinConnection(c)), c);
        },
        [](const ConnectionEvent&) {});
    live_->set_pid_source([this] {
      std::lock_guard<std::mutex> lock(mu_);
      return known_;
    });
    known_.push_back(getpid());
    SysResult started = live_->Start();
    if (!started.ok()) *why = started.ToString();
    return started.ok();
  }
  void Apply(const FilterState& state) override {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = state;
  }
  void WillRun(pid_t pid) override {
    std::lock_guard<std::mutex> lock(mu_);
    known_.push_back(pid);
  }
  bool Promises(const Row& row) const override {
    // It judges no connection older than itself, and finds no process that
    // holds a socket of the kernel's (an MPTCP subflow).
    return row.op != RowOp::kTcpEarlier && row.op != RowOp::kTcpEarlierIn && row.op != RowOp::kMptcp;
  }
  bool RefusesAtTheCall() const override { return false; }
  void Stop() override {
    EXPECT_GT(live_->stats().packets, 0u);
    EXPECT_EQ(live_->stats().unjudged, 0u);
    EXPECT_TRUE(live_->Stop());
  }
 private:
  std::mutex mu_;
  FilterState state_;
  std::vector<int> known_;
  std::unique_ptr<QueueEngine> live_;
};

// The other end of an outgoing row, in this process: a listener or a
// datagram socket at the address the row's connect or send reaches.
class Receiver {
 public:
  Receiver(const Row& row) {
    sockaddr_storage ss;
    socklen_t len;
    ToSockaddr(ReachedAddress(row.addr).c_str(), row.port, &ss, &len);
    bool tcp = RowTcp(row.op);
    fd_ = socket(ss.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && (!tcp || listen(fd_, 8) == 0);
  }
  ~Receiver() { close(fd_); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

const std::vector<Scenario>& Table() {
  static const std::vector<Scenario> table = {
      {"filter off: everything passes", 0, 0, 0, 0, 0,
       {{"blockedapp", "*", "*"}},
       {{"blockedapp", RowOp::kTcp, "127.0.0.1", 9},
        {"blockedapp", RowOp::kUdpSend, "127.0.0.1", 9},
        {"blockedapp", RowOp::kPing, "127.0.0.1", 0},
        {"blockedapp", RowOp::kUdpReply, "127.0.0.1", 3970},
        {"blockedapp", RowOp::kUdpInExt, "::1", 3971, nullptr, kMostHeadersDelivered}}},
      {"list mode: name, exact address, port text", 1, 0, 0, 0, 0,
       {{"blockedapp", "*", "*"},
        {"webapp", "127.0.0.2", "80"},
        {"webapp", "127.0.0.3", "080"},      // no port's text is "080"
        {"webapp", "127.000.0.4", "*"},      // no address's text is this
        {"v6app", "::1", "443"},
        {"v6app", "0:0::1", "444"},          // not as inet_ntop writes it
        {"longnameapplication", "*", "*"}},  // no command has a 19-byte name
       {{"blockedapp", RowOp::kTcp, "127.0.0.1", 9},
        {"blockedapp", RowOp::kUdpConnect, "127.0.0.1", 53},
        {"blockedapp", RowOp::kUdpSend, "127.0.0.1", 53},
        {"blockedapp", RowOp::kTcp, "::1", 9},
        {"blockedapp", RowOp::kMptcp, "127.0.0.1", 5032},
        {"blockedap", RowOp::kTcp, "127.0.0.1", 9},
        {"webapp", RowOp::kTcp, "127.0.0.2", 80},
        {"webapp", RowOp::kTcp, "127.0.0.2", 81},
        {"webapp", RowOp::kTcp, "127.0.0.5", 80},
        {"webapp", RowOp::kTcp, "127.0.0.3", 80},
        {"webapp", RowOp::kTcp, "127.0.0.4", 80},
        {"v6app", RowOp::kTcp, "::1", 443},
        {"v6app", RowOp::kUdpSend, "::1", 443},
        {"v6app", RowOp::kTcp, "::1", 444},
        {"v6app", RowOp::kTcp, "::1", 445},
        {"longnameapplic", RowOp::kTcp, "127.0.0.1", 9}}},
      {"list mode: the unspecified addresses reach loopback", 1, 0, 0, 0, 0,
       {{"loopapp", "127.0.0.1", "*"}, {"loopapp", "::1", "*"}},
       {{"loopapp", RowOp::kTcp, "0.0.0.0", 5010},
        {"loopapp", RowOp::kTcp, "::", 5011},
        {"loopapp", RowOp::kTcp, "::ffff:0.0.0.0", 5012},
        {"loopapp", RowOp::kUdpSend, "0.0.0.0", 5013},
        {"loopapp", RowOp::kUdpSend, "::", 5014},
        {"loopapp", RowOp::kUdpSend, "::ffff:0.0.0.0", 5015},
        {"loopapp", RowOp::kUdpConnect, "0.0.0.0", 5016},
        {"loopapp", RowOp::kUdpConnect, "::", 5017},
        {"loopapp", RowOp::kPing, "0.0.0.0", 0},
        {"loopapp", RowOp::kTcp, "127.0.0.2", 5018},
        {"otherapp", RowOp::kTcp, "0.0.0.0", 5019}}},
      {"list mode: ping", 1, 0, 0, 0, 0,
       {{"blockedapp", "*", "*"}, {"pinger", "127.0.0.3", "*"}, {"webapp", "127.0.0.2", "80"}},
       {{"blockedapp", RowOp::kPing, "127.0.0.1", 0},
        {"blockedapp", RowOp::kPingConnect, "127.0.0.1", 0},
        {"blockedapp", RowOp::kPing, "::1", 0},
        {"blockedapp", RowOp::kPingConnect, "::1", 0},
        {"pinger", RowOp::kPing, "127.0.0.3", 0},
        {"pinger", RowOp::kPing, "127.0.0.4", 0},
        {"webapp", RowOp::kPing, "127.0.0.2", 0},  // an echo has no port 80
        {"openapp", RowOp::kPing, "::1", 0}}},
      {"list mode: octet and port ranges, IPv4 carried in IPv6", 1, 0, 0, 0, 0,
       {Ranged("rangeapp", "127.0.0.10-20", {127, 127, 0, 0, 0, 0, 10, 20}, "1000-2000", 1000, 2000),
        Ranged("oddrange", "127.0.0.x", {127, 127, 0, 0, 0, 0, 30, 20}),  // empty range
        Ranged("v6range", "::1", {0, 255, 0, 255, 0, 255, 0, 255})},
       {{"rangeapp", RowOp::kTcp, "127.0.0.10", 1000},
        {"rangeapp", RowOp::kTcp, "127.0.0.20", 2000},
        {"rangeapp", RowOp::kTcp, "127.0.0.21", 1500},
        {"rangeapp", RowOp::kTcp, "127.0.0.15", 2001},
        {"rangeapp", RowOp::kTcp, "::ffff:127.0.0.15", 1500},
        {"rangeapp", RowOp::kUdpSend, "::ffff:127.0.0.15", 1500},
        {"rangeapp", RowOp::kUdpSend, "127.0.0.9", 1500},
        {"oddrange", RowOp::kTcp, "127.0.0.25", 9},
        {"v6range", RowOp::kTcp, "::1", 9},
        {"v6range", RowOp::kTcp, "127.0.0.1", 9}}},
      {"list mode: many rules of one name, every kind, the first that matches decides",
       1, 0, 0, 0, 0,
       {Ranged("manyapp", "127.0.0.100-120", {127, 127, 0, 0, 0, 0, 100, 120}),
        {"manyapp", "127.0.0.5", "7001"},
        {"manyapp", "127.0.0.5", "*"},
        Ranged("manyapp", "127.0.*.*", {127, 127, 0, 0, 0, 255, 0, 255}, "7002"),
        {"manyapp", "*", "7003"},
        Ranged("manyapp", "127.0.0.*", {127, 127, 0, 0, 0, 0, 0, 255}, "7100-7200", 7100, 7200),
        {"manyapp", "127.0.0.6", "*", "cccc"},  // the check is off: the digest counts not
        {"manyapp", "::1", "7004"},
        Ranged("manyapp", "::1", {0, 255, 0, 255, 0, 255, 0, 255}, "7300-7400", 7300, 7400),
        {"manyapp", "*", "*"},
        {"manyapp", "127.0.0.9", "7003"}},  // after the any-address rule of that port
       {R("manyapp", RowOp::kTcp, "127.0.0.110", 7001, 1),
        R("manyapp", RowOp::kTcp, "127.0.0.5", 7001, 2),
        R("manyapp", RowOp::kTcp, "127.0.0.5", 7002, 3),
        R("manyapp", RowOp::kTcp, "127.0.0.9", 7002, 4),
        R("manyapp", RowOp::kTcp, "127.0.0.9", 7003, 5),
        R("manyapp", RowOp::kTcp, "127.0.0.9", 7150, 6),
        R("manyapp", RowOp::kTcp, "127.0.0.6", 7500, 7),
        R("manyapp", RowOp::kTcp, "::1", 7004, 8),
        R("manyapp", RowOp::kTcp, "::1", 7350, 9),
        R("manyapp", RowOp::kTcp, "127.0.0.9", 7600, 10),
        R("manyapp", RowOp::kTcpIn, "127.0.0.9", 40010, 5, nullptr, 7003),
        R("otherapp7", RowOp::kTcp, "127.0.0.9", 7601, 0)},
       ManyRules},
      {"whitelist mode, digest check: many rules of one name with several digests", 1, 0, 1, 0, 1,
       {{"manysigned", "127.0.0.7", "7010", "aaaa"},
        {"manysigned", "127.0.0.7", "7010", "bbbb"},
        {"manysigned", "127.0.0.7", "*"},
        Hashed(Ranged("manysigned", "127.0.0.1-50", {127, 127, 0, 0, 0, 0, 1, 50}, "7020-7030", 7020,
                      7030),
               "bbbb"),
        {"manysigned", "*", "*", "aaaa"}},
       {R("manysigned", RowOp::kTcp, "127.0.0.7", 7010, 2, "bbbb"),
        R("manysigned", RowOp::kTcp, "127.0.0.7", 7010, 1, "aaaa"),
        R("manysigned", RowOp::kTcp, "127.0.0.7", 7010, 3, "cccc"),
        R("manysigned", RowOp::kTcp, "127.0.0.20", 7025, 4, "bbbb"),
        R("manysigned", RowOp::kTcp, "127.0.0.20", 7025, 5, "aaaa"),
        R("manysigned", RowOp::kTcp, "127.0.0.20", 7025, 0, "cccc"),
        R("manysigned", RowOp::kTcp, "127.0.0.7", 7012, 3)},
       ManyRules},
      {"whitelist mode", 1, 0, 1, 0, 0,
       {{"goodapp", "127.0.0.1", "*"}, {"goodsrv", "::1", "*"}},
       {{"goodapp", RowOp::kTcp, "127.0.0.1", 9},
        {"goodapp", RowOp::kTcp, "127.0.0.2", 9},
        {"goodapp", RowOp::kTcp, "::ffff:127.0.0.1", 9},
        {"goodapp", RowOp::kTcp, "0.0.0.0", 9},
        {"goodapp", RowOp::kMptcp, "127.0.0.1", 5030},
        {"otherapp", RowOp::kMptcp, "127.0.0.1", 5031},
        {"goodapp", RowOp::kPing, "127.0.0.1", 0},
        {"goodapp", RowOp::kUdpReply, "127.0.0.1", 3960},
        {"goodapp", RowOp::kTcpInData, "127.0.0.1", 3958},
        {"goodsrv", RowOp::kTcpInData, "::1", 3957},
        {"goodapp", RowOp::kTcpInData, "::1", 3956},
        {"otherapp", RowOp::kTcp, "127.0.0.1", 9},
        {"otherapp", RowOp::kUdpSend, "127.0.0.1", 9},
        {"otherapp", RowOp::kPing, "127.0.0.1", 0},
        {"otherapp", RowOp::kUdpReply, "127.0.0.1", 3961}}},
      {"all outgoing blocked", 1, 1, 1, 0, 0,
       {{"goodapp", "*", "*"}},
       {{"goodapp", RowOp::kTcp, "127.0.0.1", 9},
        {"goodapp", RowOp::kUdpSend, "::1", 9},
        {"goodapp", RowOp::kPing, "127.0.0.1", 0},
        {"goodapp", RowOp::kUdpReply, "127.0.0.1", 3962}}},
      {"all outgoing and incoming blocked", 1, 1, 0, 1, 0,
       {},
       {{"anyapp", RowOp::kUdpReply, "127.0.0.1", 3963},
        {"anyapp", RowOp::kUdpReply, "::1", 3964},
        {"anyapp", RowOp::kPingIn, "127.0.0.1", 0},
        {"anyapp", RowOp::kUdpIn, "127.0.0.1", 3965}}},
      {"digest check", 1, 0, 0, 0, 1,
       {{"hashed", "*", "*", "aaaa"}, {"anyhash", "*", "*"}},
       {{"hashed", RowOp::kTcp, "127.0.0.1", 9, "aaaa"},
        {"hashed", RowOp::kTcp, "127.0.0.1", 9, "bbbb"},
        {"hashed", RowOp::kTcp, "127.0.0.1", 9, ""},
        {"hashed", RowOp::kTcp, "127.0.0.1", 9, nullptr},
        {"anyhash", RowOp::kTcp, "127.0.0.1", 9, nullptr}}},
      {"digests ignored with the check off", 1, 0, 0, 0, 0,
       {{"hashed", "*", "*", "aaaa"}},
       {{"hashed", RowOp::kTcp, "127.0.0.1", 9, "bbbb"}, {"hashed", RowOp::kTcp, "127.0.0.1", 9}}},
      {"incoming: list mode and incoming blocked", 1, 0, 0, 0, 0,
       {{"blockedsrv", "*", "*"}, {"picky", "127.0.0.1", "4000"}},
       {{"blockedsrv", RowOp::kTcpIn, "127.0.0.1", 3999},
        {"blockedsrv", RowOp::kUdpIn, "127.0.0.1", 3999},
        {"blockedsrv", RowOp::kUdpIn, "::1", 3998},
        {"blockedsrv", RowOp::kPingIn, "127.0.0.1", 0},
        {"blockedsrv", RowOp::kPingIn, "::1", 0},
        {"blockedsrv", RowOp::kUdpReply, "127.0.0.1", 3994},
        // Judged by the port they come to, not the client's.
        R("picky", RowOp::kTcpIn, "127.0.0.1", 4000, 0, nullptr, 4100),
        R("picky", RowOp::kTcpIn, "127.0.0.1", 40001, 2, nullptr, 4000),
        R("picky", RowOp::kTcpIn, "127.0.0.1", 40002, 0, nullptr, 4001),
        R("picky", RowOp::kUdpIn, "::ffff:127.0.0.1", 40003, -1, nullptr, 4000),
        {"openserver", RowOp::kTcpIn, "127.0.0.1", 3997},
        {"openserver", RowOp::kPingIn, "127.0.0.1", 0},
        {"openserver", RowOp::kUdpReply, "::1", 3993}}},
      {"incoming behind IPv6 extension headers", 1, 0, 0, 0, 0,
       {{"blockedsrv", "*", "*"}},
       {{"blockedsrv", RowOp::kUdpInExt, "::1", 3980, nullptr, 0},
        {"blockedsrv", RowOp::kUdpInExt, "::1", 3981, nullptr, 4},
        {"blockedsrv", RowOp::kUdpInExt, "::1", 3982, nullptr, 5},
        {"blockedsrv", RowOp::kUdpInExt, "::1", 3983, nullptr, 8},
        {"blockedsrv", RowOp::kUdpInExt, "::1", 3984, nullptr, 1, true},
        {"blockedsrv", RowOp::kUdpInExt, "::1", 3985, nullptr, kMostHeadersDelivered},
        {"blockedsrv", RowOp::kTcpInExt, "::1", 3986, nullptr, 5},
        {"blockedsrv", RowOp::kTcpInExt, "::1", 3987, nullptr, 0, true},
        {"openserver", RowOp::kUdpInExt, "::1", 3988, nullptr, 8},
        {"openserver", RowOp::kTcpInExt, "::1", 3989, nullptr, 8},
        {"openserver", RowOp::kUdpInExt, "::1", 3990, nullptr, kMostHeadersDelivered},
        {"openserver", RowOp::kTcpInExt, "::1", 3991, nullptr, kMostHeadersDelivered - 1, true}}},
      {"incoming blocked", 1, 0, 0, 1, 0,
       {},
       {{"anyserver", RowOp::kTcpIn, "127.0.0.1", 3996},
        {"anyserver", RowOp::kUdpIn, "::1", 3995},
        {"anyserver", RowOp::kPingIn, "127.0.0.1", 0},
        {"anyserver", RowOp::kTcp, "127.0.0.1", 9},
        // Replies to what it sent are part of that: not incoming.
        {"anyserver", RowOp::kPing, "127.0.0.1", 0},
        {"anyserver", RowOp::kUdpReply, "127.0.0.1", 3992}}},
      {"made before the engine started", 1, 0, 0, 0, 0,
       {{"blockedapp", "*", "*"}},
       {{"blockedapp", RowOp::kUdpEarlier, "127.0.0.1", 5100},
        {"blockedapp", RowOp::kUdpEarlier, "::1", 5101},
        {"blockedapp", RowOp::kTcpEarlier, "127.0.0.1", 5102},
        {"blockedapp", RowOp::kTcpEarlierIn, "127.0.0.1", 5103},
        {"openapp", RowOp::kUdpEarlier, "127.0.0.1", 5104},
        {"openapp", RowOp::kTcpEarlier, "127.0.0.1", 5105}}},
      {"made before the engine started, incoming blocked", 1, 0, 0, 1, 0,
       {},
       {{"anyapp", RowOp::kTcpEarlier, "127.0.0.1", 5106},
        {"anyapp", RowOp::kTcpEarlierIn, "::1", 5107},
        {"anyapp", RowOp::kUdpEarlier, "127.0.0.1", 5108}}},
  };
  return table;
}

// What the row's process does before its exec: join the cgroup, when there
// is one.
std::function<bool()> InCgroup(const TestCgroup* cg) {
  if (cg == nullptr) return nullptr;
  return [cg] { return cg->Join(); };
}

// This test process's end of an earlier row: the listener, the connection
// it accepted or made, kept from before the start.
struct EarlierEnd {
  std::unique_ptr<RowProcess> process;
  std::unique_ptr<Receiver> receiver;
  int conn = -1;
  uint16_t local_port = 0;
};

// Runs one row; returns 0 (it got through), 1 (blocked) or 2 (could not be
// tried). *err gets the row process's errno.
int RunRow(Engine* engine, const TestCgroup* cg, const Row& row, uint16_t local_port,
           EarlierEnd* earlier, const std::function<void(pid_t)>& on_pid, int* err) {
  *err = 0;
  std::unique_ptr<Receiver> receiver;
  std::unique_ptr<RowProcess> owned;
  RowProcess* proc;
  uint16_t ready = 0;
  if (earlier != nullptr) {
    proc = earlier->process.get();
  } else {
    if (!RowIncoming(row.op) && row.op != RowOp::kUdpReply) {
      receiver = std::make_unique<Receiver>(row);
      if (!receiver->ok()) return 2;
    }
    owned = std::make_unique<RowProcess>(row.comm, row.op, row.addr, row.port, local_port,
                                         InCgroup(cg));
    proc = owned.get();
    if (proc->pid() <= 0 || !proc->Ready(&ready)) return 2;
  }
  on_pid(proc->pid());
  engine->WillRun(proc->pid());
  if (row.op == RowOp::kUdpReply) {
    // The other end, at the row's address: it answers from there.
    receiver = std::make_unique<Receiver>(row);
    if (!receiver->ok()) return 2;
  }
  // An incoming row's raw packets need their listener first.
  int raw = -1;
  if (row.op == RowOp::kTcpInExt) raw = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
  if (!proc->Go() || !proc->Errno(err)) return 2;
  if (*err == EPERM && row.op != RowOp::kUdpReply) {  // refused at the call
    if (raw >= 0) close(raw);
    return 1;
  }
  bool v6 = IsIpv6Text(row.addr);
  bool got = false;
  switch (row.op) {
    case RowOp::kTcp:
      got = *err == 0;
      break;
    case RowOp::kMptcp: {
      // Its connection and then its byte (a later packet of the subflow).
      char b;
      got = *err == 0 && WaitReadable(receiver->fd(), kRowArriveMs);
      int c = got ? accept(receiver->fd(), nullptr, nullptr) : -1;
      got = c >= 0 && ReadByteWithin(c, kRowArriveMs, &b);
      if (c >= 0) close(c);
      break;
    }
    case RowOp::kUdpConnect:
    case RowOp::kUdpSend:
    case RowOp::kUdpSendClosed:
      got = WaitReadable(receiver->fd(), kRowArriveMs);
      break;
    case RowOp::kUdpEarlier:
      got = WaitReadable(earlier->receiver->fd(), kRowArriveMs);
      break;
    case RowOp::kTcpEarlier: {
      got = WaitReadable(earlier->conn, kRowArriveMs);
      break;
    }
    case RowOp::kTcpEarlierIn: {
      if (send(earlier->conn, "x", 1, 0) != 1 || !proc->Got(&got)) return 2;
      break;
    }
    case RowOp::kPing:
    case RowOp::kPingConnect:
      if (!proc->Got(&got)) return 2;
      break;
    case RowOp::kTcpIn:
    case RowOp::kUdpIn: {
      // This test process sends from the row's address and port.
      sockaddr_storage from, to;
      socklen_t flen, tlen;
      ToSockaddr(row.addr, row.port, &from, &flen);
      ToSockaddr(v6 ? "::1" : "127.0.0.1", local_port, &to, &tlen);
      if (v6 && IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr)) {
        ToSockaddr("::ffff:127.0.0.1", local_port, &to, &tlen);
      }
      int type = row.op == RowOp::kTcpIn ? SOCK_STREAM : SOCK_DGRAM;
      int fd = socket(from.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      bool sent = bind(fd, reinterpret_cast<sockaddr*>(&from), flen) == 0;
      if (sent && type == SOCK_STREAM) {
        connect(fd, reinterpret_cast<sockaddr*>(&to), tlen);
      } else if (sent) {
        sent = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), tlen) == 1;
      }
      bool ok = sent && proc->Got(&got);
      close(fd);
      if (!ok) return 2;
      break;
    }
    case RowOp::kTcpInData: {
      // Connected at once (allowed at its SYN), the byte and its echo come
      // back only if the connection's later packets pass too.
      int fd = -1;
      char b = 0;
      got = ConnectLoopback(v6 ? AF_INET6 : AF_INET, local_port, kRowArriveMs, nullptr, &fd) &&
            send(fd, "x", 1, 0) == 1 && ReadByteWithin(fd, kRowArriveMs, &b) && b == 'x';
      if (fd >= 0) close(fd);
      bool done;
      if (!proc->Got(&done)) return 2;
      break;
    }
    case RowOp::kPingIn:
      if (!SendRawEcho(v6, EchoMessage(v6, true, ready)) || !proc->Got(&got)) return 2;
      break;
    case RowOp::kUdpInExt:
      if (!SendRawIpv6(Ipv6Packet(IPPROTO_UDP, row.port, local_port, row.ext, row.fragment)) ||
          !proc->Got(&got)) {
        return 2;
      }
      break;
    case RowOp::kTcpInExt: {
      // A SYN that reaches the listener is answered with a SYN-ACK, which a
      // raw socket sees (this side then resets it).
      bool sent = raw >= 0 && SendRawIpv6(Ipv6Packet(IPPROTO_TCP, row.port, local_port, row.ext,
                                                     row.fragment));
      got = sent && SynAckSeen(raw, local_port, row.port, kRowArriveMs);
      close(raw);
      bool done;
      if (!sent || !proc->Got(&done)) return 2;
      break;
    }
    case RowOp::kUdpReply: {
      // The answer goes back from the send's address once the send has
      // arrived (or has had its time): a queued send returns before its
      // verdict, and an answer ahead of it would be no reply.
      WaitReadable(receiver->fd(), kRowArriveMs);
      sockaddr_storage to;
      socklen_t tlen;
      ToSockaddr(v6 ? "::1" : "127.0.0.1", local_port, &to, &tlen);
      if (sendto(receiver->fd(), "y", 1, 0, reinterpret_cast<sockaddr*>(&to), tlen) != 1 ||
          !proc->Got(&got)) {
        return 2;
      }
      break;
    }
  }
  return got ? 0 : 1;
}

class VerdictTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A row process that failed closes its pipes: that is a failed row, not
    // the end of the test.
    signal(SIGPIPE, SIG_IGN);
    ns_ = std::make_unique<TestNetns>();
    if (!ns_->ok()) GTEST_SKIP() << ns_->skip_reason();
    ASSERT_TRUE(ns_->Enter());
    ASSERT_TRUE(ns_->Inside());
    // Ping sockets for every group in this namespace only.
    ASSERT_EQ(ns_->Run({"sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 2147483647"}), 0);
  }
  void TearDown() override {
    if (ns_) ns_->Leave();
    ns_.reset();
  }

  void RunTable(Engine* engine, const TestCgroup* cg) {
    // The earlier rows' processes and connections, made before the start.
    std::map<const Row*, EarlierEnd> earlier;
    uint16_t local_port = 5200;
    for (const Scenario& sc : Table()) {
      for (const Row& row : sc.rows) {
        if (!RowEarlier(row.op) || !engine->Promises(row)) continue;
        EarlierEnd& e = earlier[&row];
        if (row.op != RowOp::kTcpEarlierIn) {
          e.receiver = std::make_unique<Receiver>(row);
          ASSERT_TRUE(e.receiver->ok()) << row.comm << " " << row.port;
        }
        e.process = std::make_unique<RowProcess>(row.comm, row.op, row.addr, row.port, local_port,
                                                 InCgroup(cg));
        e.local_port = local_port;
        uint16_t port = 0;
        ASSERT_TRUE(e.process->Ready(&port)) << RowOpName(row.op);
        if (row.op == RowOp::kTcpEarlier) {
          e.conn = accept(e.receiver->fd(), nullptr, nullptr);
        } else if (row.op == RowOp::kTcpEarlierIn) {
          sockaddr_storage to;
          socklen_t tlen;
          ToSockaddr(IsIpv6Text(row.addr) ? "::1" : "127.0.0.1", port, &to, &tlen);
          e.conn = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
          ASSERT_EQ(connect(e.conn, reinterpret_cast<sockaddr*>(&to), tlen), 0);
        }
        ++local_port;
      }
    }
    std::string why;
    if (!engine->Start(&why)) GTEST_SKIP() << why;
    int rows = 0;
    for (const Scenario& sc : Table()) {
      FilterState state;
      ASSERT_EQ(state.Set(KESTRUNER_ENABLED, Word(sc.enabled)), 0);
      ASSERT_EQ(state.Set(KESTRUNER_BLOCKALLOUT, Word(sc.block_all_out)), 0);
      ASSERT_EQ(state.Set(KESTRUNER_WHITELIST, Word(sc.whitelist)), 0);
      ASSERT_EQ(state.Set(KESTRUNER_BLOCKINCON, Word(sc.block_incoming)), 0);
      ASSERT_EQ(state.Set(KESTRUNER_CHECKHASH, Word(sc.check_hash)), 0);
      size_t fillers = 0;
      if (sc.filler != nullptr) {
        for (const Rule& r : sc.filler()) {
          ASSERT_EQ(state.Set(KESTRUNER_ADDAPP, Bytes(Record(r))), 0) << r.name;
          ++fillers;
        }
      }
      for (const Rule& r : sc.rules) {
        ASSERT_EQ(state.Set(KESTRUNER_ADDAPP, Bytes(Record(r))), 0) << r.name;
      }
      engine->Apply(state);
      uint32_t none = 0;
      engine->MatchedRule(-1, &none);  // what earlier scenarios left unread
      for (const Row& row : sc.rows) {
        if (!engine->Promises(row)) continue;
        ++rows;
        pid_t child = 0;
        int err = 0;
        auto it = earlier.find(&row);
        uint16_t row_port = it != earlier.end() ? it->second.local_port
                            : row.local != 0    ? row.local
                                                : local_port++;
        int got = RunRow(engine, cg, row, row_port, it == earlier.end() ? nullptr : &it->second,
                         [&](pid_t pid) {
                           child = pid;
                           if (row.digest == nullptr) return;
                           kestrune_proc p;
                           memset(&p, 0, sizeof p);
                           p.pid = pid;
                           strncpy(p.command, row.comm, sizeof p.command - 1);
                           // The program it runs: a digest counts only for that.
                           strncpy(p.path, NamedProbe(row.comm).c_str(), sizeof p.path - 1);
                           strncpy(p.hash, row.digest, sizeof p.hash - 1);
                           ASSERT_EQ(state.Set(KESTRUNER_ADDPROC, Bytes(p)), 0);
                           engine->Apply(state);
                         },
                         &err);
        Verdict why_v;
        bool want = WantBlocked(state, row, child, row_port, &why_v);
        std::string what = std::string(engine->name()) + ": " + sc.what + ": " + row.comm + " " +
                           RowOpName(row.op) + " " + row.addr + " port " +
                           std::to_string(row.port) +
                           (row.ext || row.fragment
                                ? " with " + std::to_string(row.ext) + " headers" +
                                      (row.fragment ? " and a fragment header" : "")
                                : "") +
                           (row.digest ? std::string(" digest ") + row.digest : "");
        ASSERT_NE(got, 2) << what << ": could not be tried";
        EXPECT_EQ(got == 1, want) << what << ": verdict function says "
                                  << VerdictReasonName(why_v.reason)
                                  << (want ? " (blocked)" : " (allowed)");
        // TCP data and IPv6 echo requests are dropped without the error
        // reaching the sender: the kernel does not pass it on.
        bool at_call = !RowIncoming(row.op) && row.op != RowOp::kUdpReply &&
                       row.op != RowOp::kTcpEarlier && !(row.op == RowOp::kPing && IsIpv6Text(row.addr));
        if (want && engine->RefusesAtTheCall() && at_call) {
          EXPECT_EQ(err, EPERM) << what << ": refused, but not at the call";
        }
        if (row.rule >= 0) {
          // The first rule that matches, as the verdict function takes it.
          uint32_t want_id = row.rule == 0 ? 0 : state.apps()[fillers + row.rule - 1].id;
          EXPECT_EQ(why_v.rule, want_id) << what << ": the table's own expectation";
          uint32_t got_id = 0;
          if (engine->MatchedRule(child, &got_id)) {
            EXPECT_EQ(got_id, why_v.rule) << what << ": another rule decided";
          }
        } else {
          uint32_t ignored = 0;
          engine->MatchedRule(-1, &ignored);
        }
        if (row.digest != nullptr) {
          KextWord pid = child;
          state.Set(KESTRUNER_DELPROC, Word(pid));
          engine->Apply(state);
        }
      }
    }
    EXPECT_GE(rows, 90);
    engine->Stop();
  }

  std::unique_ptr<TestNetns> ns_;
};

TEST_F(VerdictTableTest, BpfEngineAgreesWithTheVerdictFunctionRowForRow) {
  TestCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
  BpfUnderTest engine(&cg);
  RunTable(&engine, &cg);
}

// The same table with every rule added in place, one after another, as a
// large load (`kestrune -c`, many rules to a set) reaches the kernel.
TEST_F(VerdictTableTest, BpfEngineAgreesRowForRowWithRulesAddedOneAfterAnother) {
  TestCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
  BpfUnderTest engine(&cg, /*one_by_one=*/true);
  RunTable(&engine, &cg);
}

TEST_F(VerdictTableTest, QueueEngineAgreesWithTheVerdictFunctionRowForRow) {
  QueueUnderTest engine;
  RunTable(&engine, nullptr);
}

}  // namespace
}  // namespace kestrune
