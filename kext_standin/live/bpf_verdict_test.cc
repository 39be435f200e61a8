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
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kext_standin/filter_state.h"
#include "kext_standin/live/bpf_engine.h"
#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/live/live_mode.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/live/packet.h"
#include "kext_standin/live/raw_packet_testing.h"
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

enum class Op {
  // Outgoing, from the row's process to the row's address and port.
  kTcp,
  kUdpConnect,  // connect, then send
  kUdpSend,
  kPing,  // an echo request from a ping socket; through when the reply comes
  kPingConnect,
  kMptcp,  // an MPTCP connect (its subflows are the kernel's sockets) and a byte
  // Incoming, from this test process to the row's process.
  kTcpIn,
  kTcpInData,  // an accepted connection echoes a byte: judged at its SYN only
  kUdpIn,
  kPingIn,     // an echo reply nobody asked for, to the row's ping socket
  kUdpInExt,   // a datagram behind `ext` destination options headers (IPv6)
  kTcpInExt,   // a SYN behind `ext` destination options headers (IPv6)
  kUdpReply,   // the row's process sends; the other end answers from there
  // Made before the engine started: a connected UDP socket sends, a TCP
  // connection the row's process made, or one it accepted, carries a byte.
  kUdpEarlier,
  kTcpEarlier,
  kTcpEarlierIn,
};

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
  Op op;
  const char* addr;  // remote (for incoming: the sender's address)
  uint16_t port;     // remote port
  const char* digest = nullptr;  // the process list's digest of the process; null: not listed
  int ext = 0;                   // kUdpInExt, kTcpInExt: destination options headers
  bool fragment = false;         // ... behind an atomic fragment header
};

struct Scenario {
  const char* what;
  int enabled, block_all_out, whitelist, block_incoming, check_hash;
  std::vector<Rule> rules;
  std::vector<Row> rows;
};

Rule Ranged(const char* name, const char* addr, std::vector<int> oct, const char* port = "*",
            int plo = -1, int phi = -1) {
  Rule r{name, addr, port};
  for (int i = 0; i < 8; ++i) r.oct[i] = oct[i];
  r.plo = plo;
  r.phi = phi;
  return r;
}

bool Incoming(Op op) {
  return op == Op::kTcpIn || op == Op::kTcpInData || op == Op::kUdpIn || op == Op::kPingIn || op == Op::kUdpInExt ||
         op == Op::kTcpInExt || op == Op::kTcpEarlierIn;
}
bool Earlier(Op op) { return op == Op::kUdpEarlier || op == Op::kTcpEarlier || op == Op::kTcpEarlierIn; }
bool Ping(Op op) { return op == Op::kPing || op == Op::kPingConnect || op == Op::kPingIn; }
bool Tcp(Op op) {
  return op == Op::kTcp || op == Op::kMptcp || op == Op::kTcpIn || op == Op::kTcpInData || op == Op::kTcpInExt || op == Op::kTcpEarlier ||
         op == Op::kTcpEarlierIn;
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

bool ToSockaddr(const char* text, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  memset(ss, 0, sizeof *ss);
  auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET, text, &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    *len = sizeof *s4;
    return true;
  }
  if (inet_pton(AF_INET6, text, &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    *len = sizeof *s6;
    return true;
  }
  return false;
}

// The address a connect or send to `text` reaches: the unspecified ones go
// to loopback (the kernel routes them there), an IPv4 one carried in IPv6 is
// IPv4.
std::string Reached(const char* text) {
  std::string t = text;
  if (t == "0.0.0.0" || t == "::ffff:0.0.0.0") return "127.0.0.1";
  if (t == "::") return "::1";
  if (t.rfind("::ffff:", 0) == 0) return t.substr(7);
  return t;
}

bool IsV6(const char* text) { return strchr(text, ':') != nullptr; }

int PingProtocol(bool v6) { return v6 ? static_cast<int>(IPPROTO_ICMPV6) : IPPROTO_ICMP; }

// The connection as the verdict function gets it.
Connection AsConnection(const Row& row, pid_t pid, Direction dir) {
  Connection c;
  c.direction = dir;
  c.pid = pid;
  c.command = row.comm;
  Endpoint::FromText(Reached(row.addr), Ping(row.op) ? 0 : row.port, &c.remote);
  return c;
}

// What the stand-in decides for the row: its verdict function; a reply to a
// send is part of that send's flow when the send was allowed, else it is
// incoming.
bool WantBlocked(const FilterState& state, const Row& row, pid_t pid, Verdict* why) {
  Direction dir = Incoming(row.op) ? Direction::kIncoming : Direction::kOutgoing;
  *why = Decide(state, AsConnection(row, pid, dir));
  if (row.op == Op::kUdpReply && why->blocked) {
    *why = Decide(state, AsConnection(row, pid, Direction::kIncoming));
  }
  return why->blocked;
}

// Waits for `fd` to be readable for up to `ms`.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Waits for one byte on `fd` for up to `ms`; false on timeout or end.
bool ReadByte(int fd, int ms, char* out) {
  return Readable(fd, ms) && read(fd, out, 1) == 1;
}

template <typename T>
bool ReadValue(int fd, int ms, T* out) {
  return Readable(fd, ms) && read(fd, out, sizeof *out) == static_cast<ssize_t>(sizeof *out);
}

// How long a packet that passes takes at most to arrive (loopback, plus the
// queue's owner search); past it, it was dropped.
constexpr int kArriveMs = 400;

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
  virtual void Stop() = 0;
};

class BpfUnderTest : public Engine {
 public:
  explicit BpfUnderTest(const TestCgroup* cg) : cg_(cg) {}
  const char* name() const override { return "bpf"; }
  bool Start(std::string* why) override {
    filter_ = NewKernelFilter();
    bool took_over = false;
    if (!filter_->Attach({cg_->path(), cg_->pin_dir()}, &took_over, why).ok()) return false;
    return !took_over;
  }
  void Apply(const FilterState& state) override {
    // The kernel's maps as the engine writes them; names that had rules in
    // the previous scenario lose them.
    ASSERT_TRUE(filter_->SetConfig(CompileSwitches(state.switches(), false)).ok());
    std::vector<std::string> names;
    filter_->ListNames(&names);
    std::map<std::string, std::vector<ks_rule>> rules = CompileRules(state.apps());
    for (const std::string& n : names) {
      if (rules.count(n) == 0) filter_->SetNameRules(n, {});
    }
    for (const auto& [name, list] : rules) ASSERT_TRUE(filter_->SetNameRules(name, list).ok());
    std::vector<int32_t> pids;
    filter_->ListProcs(&pids);
    for (int32_t pid : pids) filter_->DeleteProc(pid);
    for (int32_t pid : state.ProcIds()) {
      ASSERT_TRUE(filter_->SetProc(pid, CompileDigest(*state.ProcHash(pid))).ok());
    }
  }
  bool RefusesAtTheCall() const override { return true; }
  void Stop() override {
    EXPECT_GT(filter_->Stat(KS_STAT_JUDGED), 0u);
    EXPECT_TRUE(filter_->Detach().ok());
  }

 private:
  const TestCgroup* cg_;
  std::unique_ptr<KernelFilter> filter_;
};

class QueueUnderTest : public Engine {
 public:
  const char* name() const override { return "queue"; }
  bool Start(std::string* why) override {
    LiveModeConfig config;
    // Whom, not how fast (the benchmarks measure that): a busy machine must
    // not turn an owner into "not found".
    config.interceptor.owner_budget = std::chrono::seconds(1);
    live_ = std::make_unique<LiveMode>(
        config,
        [this](const LiveConnection& c) {
          // This test process is the other end of every row.
          if (c.pid == getpid() && !c.owner_unknown) return false;
          std::lock_guard<std::mutex> lock(mu_);
          return LiveBlocked(Decide(state_, ToStandinConnection(c)), c);
        },
        [](const kestrune_info&) {});
    live_->set_pid_source([this] {
      std::lock_guard<std::mutex> lock(mu_);
      return known_;
    });
    known_.push_back(getpid());
    if (!live_->Start()) {
      *why = "the packet queue cannot start here";
      return false;
    }
    return true;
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
    return row.op != Op::kTcpEarlier && row.op != Op::kTcpEarlierIn && row.op != Op::kMptcp;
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
  std::unique_ptr<LiveMode> live_;
};

// A process acting out one row: forked now, in the cgroup (when there is
// one) under the row's name, it prepares and reports ready (with a port or
// identifier when the other end needs it), acts when told and reports its
// errno, then, for the rows where it waits for something, whether it came.
class RowProcess {
 public:
  RowProcess(const TestCgroup* cg, const Row& row, uint16_t local_port) : row_(row) {
    if (pipe(go_) != 0 || pipe(res_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only its own sockets: one inherited from this process (a listener of
      // another row, say) would make it a holder of that one too.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != go_[0] && fd != res_[1]) close(fd);
      }
      if (cg != nullptr && !cg->Join()) _exit(3);
      prctl(PR_SET_NAME, row.comm);
      if (Act(local_port) != 0) _exit(3);
      // Its sockets stay open until the row is over, as an application's
      // would: what is judged here is the verdict, not a race with the
      // owner search.
      for (;;) pause();
    }
    close(go_[0]);
    close(res_[1]);
  }
  ~RowProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {go_[1], res_[0]}) {
      if (fd >= 0) close(fd);
    }
  }
  pid_t pid() const { return pid_; }
  // The port (or ping identifier) it is ready on; false when it failed.
  bool Ready(uint16_t* port) { return ReadValue(res_[0], 5000, port); }
  bool Go() { return write(go_[1], "g", 1) == 1; }
  bool Errno(int* err) { return ReadValue(res_[0], 5000, err); }
  // Whether what it waited for came.
  bool Got(bool* got) {
    char c;
    if (!ReadByte(res_[0], 5000, &c)) return false;
    *got = c == 1;
    return true;
  }

 private:
  void Answer(const void* v, size_t n) {
    if (write(res_[1], v, n) != static_cast<ssize_t>(n)) _exit(3);
  }
  // Until told to act (an earlier row's process waits for the whole table
  // up to its row); the test kills it in any case.
  void Wait() {
    char c;
    if (!ReadByte(go_[0], 300000, &c)) _exit(3);
  }

  int Act(uint16_t local_port) {
    const Row& row = row_;
    sockaddr_storage remote;
    socklen_t rlen = 0;
    ToSockaddr(row.addr, row.port, &remote, &rlen);
    bool v6 = IsV6(row.addr);
    int err = 0;
    uint16_t ready = 0;
    switch (row.op) {
      case Op::kTcp: {
        Answer(&ready, sizeof ready);
        Wait();
        int fd = socket(remote.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        err = Connect(fd, remote, rlen);
        Answer(&err, sizeof err);
        return 0;
      }
      case Op::kMptcp: {
        Answer(&ready, sizeof ready);
        Wait();
        int fd = socket(remote.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 262);
        err = fd < 0 ? errno : Connect(fd, remote, rlen);
        if (err == 0 && send(fd, "x", 1, 0) != 1) err = errno;
        Answer(&err, sizeof err);
        return 0;
      }
      case Op::kUdpConnect:
      case Op::kUdpSend: {
        Answer(&ready, sizeof ready);
        Wait();
        int fd = socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (row.op == Op::kUdpConnect) {
          if (connect(fd, reinterpret_cast<sockaddr*>(&remote), rlen) != 0) err = errno;
          if (err == 0 && send(fd, "x", 1, 0) != 1) err = errno;
        } else if (sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&remote), rlen) != 1) {
          err = errno;
        }
        Answer(&err, sizeof err);
        return 0;
      }
      case Op::kPing:
      case Op::kPingConnect: {
        Answer(&ready, sizeof ready);
        Wait();
        int fd = socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC,
                        PingProtocol(v6));
        std::vector<uint8_t> echo = EchoMessage(v6, false, 0);
        if (fd < 0) {
          err = errno;
        } else if (row.op == Op::kPingConnect) {
          if (connect(fd, reinterpret_cast<sockaddr*>(&remote), rlen) != 0) err = errno;
          if (err == 0 && send(fd, echo.data(), echo.size(), 0) < 0) err = errno;
        } else if (sendto(fd, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&remote),
                          rlen) < 0) {
          err = errno;
        }
        Answer(&err, sizeof err);
        char got = err == 0 && Readable(fd, kArriveMs);
        Answer(&got, 1);
        return 0;
      }
      case Op::kPingIn: {
        sockaddr_storage local;
        socklen_t llen;
        ToSockaddr(v6 ? "::1" : "127.0.0.1", 0, &local, &llen);
        int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC,
                        PingProtocol(v6));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), llen) != 0) return 3;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
        ready = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        return Serve(fd, ready);
      }
      case Op::kTcpInData: {
        sockaddr_storage local;
        socklen_t llen;
        ToSockaddr(v6 ? "::1" : "127.0.0.1", local_port, &local, &llen);
        int l = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(l, reinterpret_cast<sockaddr*>(&local), llen) != 0 || listen(l, 1) != 0) return 3;
        Answer(&local_port, sizeof local_port);
        Wait();
        Answer(&err, sizeof err);
        char b;
        if (Readable(l, kArriveMs)) {
          int c = accept(l, nullptr, nullptr);
          if (c >= 0 && ReadByte(c, kArriveMs, &b) && write(c, &b, 1) == 1) {
          }
        }
        char done = 1;
        Answer(&done, 1);
        return 0;
      }
      case Op::kTcpIn:
      case Op::kUdpIn:
      case Op::kUdpInExt:
      case Op::kTcpInExt: {
        // A server on the loopback of the row's family at local_port.
        sockaddr_storage local;
        socklen_t llen;
        ToSockaddr(v6 ? "::" : "127.0.0.1", local_port, &local, &llen);
        int type = Tcp(row.op) ? SOCK_STREAM : SOCK_DGRAM;
        int fd = socket(local.ss_family, type | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), llen) != 0) return 3;
        if (type == SOCK_STREAM && listen(fd, 8) != 0) return 3;
        return Serve(fd, local_port);
      }
      case Op::kUdpReply: {
        sockaddr_storage local;
        socklen_t llen;
        ToSockaddr(v6 ? "::1" : "127.0.0.1", local_port, &local, &llen);
        int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), llen) != 0) return 3;
        Answer(&local_port, sizeof local_port);
        Wait();
        if (sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&remote), rlen) != 1) err = errno;
        Answer(&err, sizeof err);
        char got = Readable(fd, kArriveMs + 200);
        Answer(&got, 1);
        return 0;
      }
      case Op::kUdpEarlier:
      case Op::kTcpEarlier: {
        // Connected now, before the engine starts; it sends when told.
        ToSockaddr(Reached(row.addr).c_str(), row.port, &remote, &rlen);
        bool tcp = row.op == Op::kTcpEarlier;
        int fd = socket(remote.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&remote), rlen) != 0) return 3;
        Answer(&ready, sizeof ready);
        Wait();
        if (send(fd, "x", 1, 0) != 1) err = errno;
        Answer(&err, sizeof err);
        return 0;
      }
      case Op::kTcpEarlierIn: {
        // A connection accepted now, before the engine starts; it waits for a
        // byte when told.
        sockaddr_storage local;
        socklen_t llen;
        ToSockaddr(v6 ? "::1" : "127.0.0.1", local_port, &local, &llen);
        int l = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(l, reinterpret_cast<sockaddr*>(&local), llen) != 0 || listen(l, 1) != 0) return 3;
        Answer(&local_port, sizeof local_port);
        int c = accept(l, nullptr, nullptr);
        if (c < 0) return 3;
        Wait();
        Answer(&err, sizeof err);
        char got = Readable(c, kArriveMs);
        Answer(&got, 1);
        return 0;
      }
    }
    return 3;
  }

  // Reports `port` ready, and then whether anything arrived at `fd`.
  int Serve(int fd, uint16_t port) {
    Answer(&port, sizeof port);
    Wait();
    int err = 0;
    Answer(&err, sizeof err);
    char got = Readable(fd, kArriveMs);
    Answer(&got, 1);
    return 0;
  }

  static int Connect(int fd, const sockaddr_storage& to, socklen_t len) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), len) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 1000) != 1) return ETIMEDOUT;  // a dropped SYN
    int err = 0;
    socklen_t elen = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    return err;
  }

  Row row_;
  pid_t pid_ = -1;
  int go_[2] = {-1, -1}, res_[2] = {-1, -1};
};

// The other end of an outgoing row, in this process: a listener or a
// datagram socket at the address the row's connect or send reaches.
class Receiver {
 public:
  Receiver(const Row& row) {
    sockaddr_storage ss;
    socklen_t len;
    ToSockaddr(Reached(row.addr).c_str(), row.port, &ss, &len);
    bool tcp = Tcp(row.op);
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
       {{"blockedapp", Op::kTcp, "127.0.0.1", 9},
        {"blockedapp", Op::kUdpSend, "127.0.0.1", 9},
        {"blockedapp", Op::kPing, "127.0.0.1", 0},
        {"blockedapp", Op::kUdpReply, "127.0.0.1", 3970},
        {"blockedapp", Op::kUdpInExt, "::1", 3971, nullptr, kMostHeadersDelivered}}},
      {"list mode: name, exact address, port text", 1, 0, 0, 0, 0,
       {{"blockedapp", "*", "*"},
        {"webapp", "127.0.0.2", "80"},
        {"webapp", "127.0.0.3", "080"},      // no port's text is "080"
        {"webapp", "127.000.0.4", "*"},      // no address's text is this
        {"v6app", "::1", "443"},
        {"v6app", "0:0::1", "444"},          // not as inet_ntop writes it
        {"longnameapplication", "*", "*"}},  // no command has a 19-byte name
       {{"blockedapp", Op::kTcp, "127.0.0.1", 9},
        {"blockedapp", Op::kUdpConnect, "127.0.0.1", 53},
        {"blockedapp", Op::kUdpSend, "127.0.0.1", 53},
        {"blockedapp", Op::kTcp, "::1", 9},
        {"blockedapp", Op::kMptcp, "127.0.0.1", 5032},
        {"blockedap", Op::kTcp, "127.0.0.1", 9},
        {"webapp", Op::kTcp, "127.0.0.2", 80},
        {"webapp", Op::kTcp, "127.0.0.2", 81},
        {"webapp", Op::kTcp, "127.0.0.5", 80},
        {"webapp", Op::kTcp, "127.0.0.3", 80},
        {"webapp", Op::kTcp, "127.0.0.4", 80},
        {"v6app", Op::kTcp, "::1", 443},
        {"v6app", Op::kUdpSend, "::1", 443},
        {"v6app", Op::kTcp, "::1", 444},
        {"v6app", Op::kTcp, "::1", 445},
        {"longnameapplic", Op::kTcp, "127.0.0.1", 9}}},
      {"list mode: the unspecified addresses reach loopback", 1, 0, 0, 0, 0,
       {{"loopapp", "127.0.0.1", "*"}, {"loopapp", "::1", "*"}},
       {{"loopapp", Op::kTcp, "0.0.0.0", 5010},
        {"loopapp", Op::kTcp, "::", 5011},
        {"loopapp", Op::kTcp, "::ffff:0.0.0.0", 5012},
        {"loopapp", Op::kUdpSend, "0.0.0.0", 5013},
        {"loopapp", Op::kUdpSend, "::", 5014},
        {"loopapp", Op::kUdpSend, "::ffff:0.0.0.0", 5015},
        {"loopapp", Op::kUdpConnect, "0.0.0.0", 5016},
        {"loopapp", Op::kUdpConnect, "::", 5017},
        {"loopapp", Op::kPing, "0.0.0.0", 0},
        {"loopapp", Op::kTcp, "127.0.0.2", 5018},
        {"otherapp", Op::kTcp, "0.0.0.0", 5019}}},
      {"list mode: ping", 1, 0, 0, 0, 0,
       {{"blockedapp", "*", "*"}, {"pinger", "127.0.0.3", "*"}, {"webapp", "127.0.0.2", "80"}},
       {{"blockedapp", Op::kPing, "127.0.0.1", 0},
        {"blockedapp", Op::kPingConnect, "127.0.0.1", 0},
        {"blockedapp", Op::kPing, "::1", 0},
        {"blockedapp", Op::kPingConnect, "::1", 0},
        {"pinger", Op::kPing, "127.0.0.3", 0},
        {"pinger", Op::kPing, "127.0.0.4", 0},
        {"webapp", Op::kPing, "127.0.0.2", 0},  // an echo has no port 80
        {"openapp", Op::kPing, "::1", 0}}},
      {"list mode: octet and port ranges, IPv4 carried in IPv6", 1, 0, 0, 0, 0,
       {Ranged("rangeapp", "127.0.0.10-20", {127, 127, 0, 0, 0, 0, 10, 20}, "1000-2000", 1000, 2000),
        Ranged("oddrange", "127.0.0.x", {127, 127, 0, 0, 0, 0, 30, 20}),  // empty range
        Ranged("v6range", "::1", {0, 255, 0, 255, 0, 255, 0, 255})},
       {{"rangeapp", Op::kTcp, "127.0.0.10", 1000},
        {"rangeapp", Op::kTcp, "127.0.0.20", 2000},
        {"rangeapp", Op::kTcp, "127.0.0.21", 1500},
        {"rangeapp", Op::kTcp, "127.0.0.15", 2001},
        {"rangeapp", Op::kTcp, "::ffff:127.0.0.15", 1500},
        {"rangeapp", Op::kUdpSend, "::ffff:127.0.0.15", 1500},
        {"rangeapp", Op::kUdpSend, "127.0.0.9", 1500},
        {"oddrange", Op::kTcp, "127.0.0.25", 9},
        {"v6range", Op::kTcp, "::1", 9},
        {"v6range", Op::kTcp, "127.0.0.1", 9}}},
      {"whitelist mode", 1, 0, 1, 0, 0,
       {{"goodapp", "127.0.0.1", "*"}, {"goodsrv", "::1", "*"}},
       {{"goodapp", Op::kTcp, "127.0.0.1", 9},
        {"goodapp", Op::kTcp, "127.0.0.2", 9},
        {"goodapp", Op::kTcp, "::ffff:127.0.0.1", 9},
        {"goodapp", Op::kTcp, "0.0.0.0", 9},
        {"goodapp", Op::kMptcp, "127.0.0.1", 5030},
        {"otherapp", Op::kMptcp, "127.0.0.1", 5031},
        {"goodapp", Op::kPing, "127.0.0.1", 0},
        {"goodapp", Op::kUdpReply, "127.0.0.1", 3960},
        {"goodapp", Op::kTcpInData, "127.0.0.1", 3958},
        {"goodsrv", Op::kTcpInData, "::1", 3957},
        {"goodapp", Op::kTcpInData, "::1", 3956},
        {"otherapp", Op::kTcp, "127.0.0.1", 9},
        {"otherapp", Op::kUdpSend, "127.0.0.1", 9},
        {"otherapp", Op::kPing, "127.0.0.1", 0},
        {"otherapp", Op::kUdpReply, "127.0.0.1", 3961}}},
      {"all outgoing blocked", 1, 1, 1, 0, 0,
       {{"goodapp", "*", "*"}},
       {{"goodapp", Op::kTcp, "127.0.0.1", 9},
        {"goodapp", Op::kUdpSend, "::1", 9},
        {"goodapp", Op::kPing, "127.0.0.1", 0},
        {"goodapp", Op::kUdpReply, "127.0.0.1", 3962}}},
      {"all outgoing and incoming blocked", 1, 1, 0, 1, 0,
       {},
       {{"anyapp", Op::kUdpReply, "127.0.0.1", 3963},
        {"anyapp", Op::kUdpReply, "::1", 3964},
        {"anyapp", Op::kPingIn, "127.0.0.1", 0},
        {"anyapp", Op::kUdpIn, "127.0.0.1", 3965}}},
      {"digest check", 1, 0, 0, 0, 1,
       {{"hashed", "*", "*", "aaaa"}, {"anyhash", "*", "*"}},
       {{"hashed", Op::kTcp, "127.0.0.1", 9, "aaaa"},
        {"hashed", Op::kTcp, "127.0.0.1", 9, "bbbb"},
        {"hashed", Op::kTcp, "127.0.0.1", 9, ""},
        {"hashed", Op::kTcp, "127.0.0.1", 9, nullptr},
        {"anyhash", Op::kTcp, "127.0.0.1", 9, nullptr}}},
      {"digests ignored with the check off", 1, 0, 0, 0, 0,
       {{"hashed", "*", "*", "aaaa"}},
       {{"hashed", Op::kTcp, "127.0.0.1", 9, "bbbb"}, {"hashed", Op::kTcp, "127.0.0.1", 9}}},
      {"incoming: list mode and incoming blocked", 1, 0, 0, 0, 0,
       {{"blockedsrv", "*", "*"}, {"picky", "127.0.0.1", "4000"}},
       {{"blockedsrv", Op::kTcpIn, "127.0.0.1", 3999},
        {"blockedsrv", Op::kUdpIn, "127.0.0.1", 3999},
        {"blockedsrv", Op::kUdpIn, "::1", 3998},
        {"blockedsrv", Op::kPingIn, "127.0.0.1", 0},
        {"blockedsrv", Op::kPingIn, "::1", 0},
        {"blockedsrv", Op::kUdpReply, "127.0.0.1", 3994},
        {"picky", Op::kTcpIn, "127.0.0.1", 4000},
        {"picky", Op::kTcpIn, "127.0.0.1", 4001},
        {"picky", Op::kUdpIn, "::ffff:127.0.0.1", 4000},
        {"openserver", Op::kTcpIn, "127.0.0.1", 3997},
        {"openserver", Op::kPingIn, "127.0.0.1", 0},
        {"openserver", Op::kUdpReply, "::1", 3993}}},
      {"incoming behind IPv6 extension headers", 1, 0, 0, 0, 0,
       {{"blockedsrv", "*", "*"}},
       {{"blockedsrv", Op::kUdpInExt, "::1", 3980, nullptr, 0},
        {"blockedsrv", Op::kUdpInExt, "::1", 3981, nullptr, 4},
        {"blockedsrv", Op::kUdpInExt, "::1", 3982, nullptr, 5},
        {"blockedsrv", Op::kUdpInExt, "::1", 3983, nullptr, 8},
        {"blockedsrv", Op::kUdpInExt, "::1", 3984, nullptr, 1, true},
        {"blockedsrv", Op::kUdpInExt, "::1", 3985, nullptr, kMostHeadersDelivered},
        {"blockedsrv", Op::kTcpInExt, "::1", 3986, nullptr, 5},
        {"blockedsrv", Op::kTcpInExt, "::1", 3987, nullptr, 0, true},
        {"openserver", Op::kUdpInExt, "::1", 3988, nullptr, 8},
        {"openserver", Op::kTcpInExt, "::1", 3989, nullptr, 8},
        {"openserver", Op::kUdpInExt, "::1", 3990, nullptr, kMostHeadersDelivered},
        {"openserver", Op::kTcpInExt, "::1", 3991, nullptr, kMostHeadersDelivered - 1, true}}},
      {"incoming blocked", 1, 0, 0, 1, 0,
       {},
       {{"anyserver", Op::kTcpIn, "127.0.0.1", 3996},
        {"anyserver", Op::kUdpIn, "::1", 3995},
        {"anyserver", Op::kPingIn, "127.0.0.1", 0},
        {"anyserver", Op::kTcp, "127.0.0.1", 9},
        // Replies to what it sent are part of that: not incoming.
        {"anyserver", Op::kPing, "127.0.0.1", 0},
        {"anyserver", Op::kUdpReply, "127.0.0.1", 3992}}},
      {"made before the engine started", 1, 0, 0, 0, 0,
       {{"blockedapp", "*", "*"}},
       {{"blockedapp", Op::kUdpEarlier, "127.0.0.1", 5100},
        {"blockedapp", Op::kUdpEarlier, "::1", 5101},
        {"blockedapp", Op::kTcpEarlier, "127.0.0.1", 5102},
        {"blockedapp", Op::kTcpEarlierIn, "127.0.0.1", 5103},
        {"openapp", Op::kUdpEarlier, "127.0.0.1", 5104},
        {"openapp", Op::kTcpEarlier, "127.0.0.1", 5105}}},
      {"made before the engine started, incoming blocked", 1, 0, 0, 1, 0,
       {},
       {{"anyapp", Op::kTcpEarlier, "127.0.0.1", 5106},
        {"anyapp", Op::kTcpEarlierIn, "::1", 5107},
        {"anyapp", Op::kUdpEarlier, "127.0.0.1", 5108}}},
  };
  return table;
}

const char* OpName(Op op) {
  switch (op) {
    case Op::kTcp: return "tcp connect";
    case Op::kUdpConnect: return "udp connect";
    case Op::kUdpSend: return "udp send";
    case Op::kPing: return "ping";
    case Op::kPingConnect: return "ping connected";
    case Op::kMptcp: return "mptcp connect";
    case Op::kTcpIn: return "tcp incoming";
    case Op::kTcpInData: return "tcp incoming with data";
    case Op::kUdpIn: return "udp incoming";
    case Op::kPingIn: return "echo reply unasked";
    case Op::kUdpInExt: return "udp incoming behind extension headers";
    case Op::kTcpInExt: return "tcp incoming behind extension headers";
    case Op::kUdpReply: return "udp answer to its send";
    case Op::kUdpEarlier: return "udp connected before the start";
    case Op::kTcpEarlier: return "tcp connected before the start";
    case Op::kTcpEarlierIn: return "tcp accepted before the start";
  }
  return "?";
}

// This test process's end of an earlier row: the listener, the connection
// it accepted or made, kept from before the start.
struct EarlierEnd {
  std::unique_ptr<RowProcess> process;
  std::unique_ptr<Receiver> receiver;
  int conn = -1;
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
    if (!Incoming(row.op) && row.op != Op::kUdpReply) {
      receiver = std::make_unique<Receiver>(row);
      if (!receiver->ok()) return 2;
    }
    owned = std::make_unique<RowProcess>(cg, row, local_port);
    proc = owned.get();
    if (proc->pid() <= 0 || !proc->Ready(&ready)) return 2;
  }
  on_pid(proc->pid());
  engine->WillRun(proc->pid());
  if (row.op == Op::kUdpReply) {
    // The other end, at the row's address: it answers from there.
    receiver = std::make_unique<Receiver>(row);
    if (!receiver->ok()) return 2;
  }
  // An incoming row's raw packets need their listener first.
  int raw = -1;
  if (row.op == Op::kTcpInExt) raw = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
  if (!proc->Go() || !proc->Errno(err)) return 2;
  if (*err == EPERM && row.op != Op::kUdpReply) {  // refused at the call
    if (raw >= 0) close(raw);
    return 1;
  }
  bool v6 = IsV6(row.addr);
  bool got = false;
  switch (row.op) {
    case Op::kTcp:
      got = *err == 0;
      break;
    case Op::kMptcp: {
      // Its connection and then its byte (a later packet of the subflow).
      char b;
      got = *err == 0 && Readable(receiver->fd(), kArriveMs);
      int c = got ? accept(receiver->fd(), nullptr, nullptr) : -1;
      got = c >= 0 && ReadByte(c, kArriveMs, &b);
      if (c >= 0) close(c);
      break;
    }
    case Op::kUdpConnect:
    case Op::kUdpSend:
      got = Readable(receiver->fd(), kArriveMs);
      break;
    case Op::kUdpEarlier:
      got = Readable(earlier->receiver->fd(), kArriveMs);
      break;
    case Op::kTcpEarlier: {
      got = Readable(earlier->conn, kArriveMs);
      break;
    }
    case Op::kTcpEarlierIn: {
      if (send(earlier->conn, "x", 1, 0) != 1 || !proc->Got(&got)) return 2;
      break;
    }
    case Op::kPing:
    case Op::kPingConnect:
      if (!proc->Got(&got)) return 2;
      break;
    case Op::kTcpIn:
    case Op::kUdpIn: {
      // This test process sends from the row's address and port.
      sockaddr_storage from, to;
      socklen_t flen, tlen;
      ToSockaddr(row.addr, row.port, &from, &flen);
      ToSockaddr(v6 ? "::1" : "127.0.0.1", local_port, &to, &tlen);
      if (v6 && IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr)) {
        ToSockaddr("::ffff:127.0.0.1", local_port, &to, &tlen);
      }
      int type = row.op == Op::kTcpIn ? SOCK_STREAM : SOCK_DGRAM;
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
    case Op::kTcpInData: {
      // Connected at once (allowed at its SYN), the byte and its echo come
      // back only if the connection's later packets pass too.
      int fd = -1;
      char b = 0;
      got = ConnectLoopback(v6 ? AF_INET6 : AF_INET, local_port, kArriveMs, nullptr, &fd) &&
            send(fd, "x", 1, 0) == 1 && ReadByte(fd, kArriveMs, &b) && b == 'x';
      if (fd >= 0) close(fd);
      bool done;
      if (!proc->Got(&done)) return 2;
      break;
    }
    case Op::kPingIn:
      if (!SendRawEcho(v6, EchoMessage(v6, true, ready)) || !proc->Got(&got)) return 2;
      break;
    case Op::kUdpInExt:
      if (!SendRawIpv6(Ipv6Packet(IPPROTO_UDP, row.port, local_port, row.ext, row.fragment)) ||
          !proc->Got(&got)) {
        return 2;
      }
      break;
    case Op::kTcpInExt: {
      // A SYN that reaches the listener is answered with a SYN-ACK, which a
      // raw socket sees (this side then resets it).
      bool sent = raw >= 0 && SendRawIpv6(Ipv6Packet(IPPROTO_TCP, row.port, local_port, row.ext,
                                                     row.fragment));
      got = sent && SynAckSeen(raw, local_port, row.port, kArriveMs);
      close(raw);
      bool done;
      if (!sent || !proc->Got(&done)) return 2;
      break;
    }
    case Op::kUdpReply: {
      // The answer goes back from the send's address once the send has
      // arrived (or has had its time): a queued send returns before its
      // verdict, and an answer ahead of it would be no reply.
      Readable(receiver->fd(), kArriveMs);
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
        if (!Earlier(row.op) || !engine->Promises(row)) continue;
        EarlierEnd& e = earlier[&row];
        if (row.op != Op::kTcpEarlierIn) {
          e.receiver = std::make_unique<Receiver>(row);
          ASSERT_TRUE(e.receiver->ok()) << row.comm << " " << row.port;
        }
        e.process = std::make_unique<RowProcess>(cg, row, local_port);
        uint16_t port = 0;
        ASSERT_TRUE(e.process->Ready(&port)) << OpName(row.op);
        if (row.op == Op::kTcpEarlier) {
          e.conn = accept(e.receiver->fd(), nullptr, nullptr);
        } else if (row.op == Op::kTcpEarlierIn) {
          sockaddr_storage to;
          socklen_t tlen;
          ToSockaddr(IsV6(row.addr) ? "::1" : "127.0.0.1", port, &to, &tlen);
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
      for (const Rule& r : sc.rules) {
        ASSERT_EQ(state.Set(KESTRUNER_ADDAPP, Bytes(Record(r))), 0) << r.name;
      }
      engine->Apply(state);
      for (const Row& row : sc.rows) {
        if (!engine->Promises(row)) continue;
        ++rows;
        pid_t child = 0;
        int err = 0;
        auto it = earlier.find(&row);
        int got = RunRow(engine, cg, row, local_port++, it == earlier.end() ? nullptr : &it->second,
                         [&](pid_t pid) {
                           child = pid;
                           if (row.digest == nullptr) return;
                           kestrune_proc p;
                           memset(&p, 0, sizeof p);
                           p.pid = pid;
                           strncpy(p.command, row.comm, sizeof p.command - 1);
                           strncpy(p.hash, row.digest, sizeof p.hash - 1);
                           ASSERT_EQ(state.Set(KESTRUNER_ADDPROC, Bytes(p)), 0);
                           engine->Apply(state);
                         },
                         &err);
        Verdict why_v;
        bool want = WantBlocked(state, row, child, &why_v);
        std::string what = std::string(engine->name()) + ": " + sc.what + ": " + row.comm + " " +
                           OpName(row.op) + " " + row.addr + " port " +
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
        bool at_call = !Incoming(row.op) && row.op != Op::kUdpReply &&
                       row.op != Op::kTcpEarlier && !(row.op == Op::kPing && IsV6(row.addr));
        if (want && engine->RefusesAtTheCall() && at_call) {
          EXPECT_EQ(err, EPERM) << what << ": refused, but not at the call";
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

TEST_F(VerdictTableTest, QueueEngineAgreesWithTheVerdictFunctionRowForRow) {
  QueueUnderTest engine;
  RunTable(&engine, nullptr);
}

}  // namespace
}  // namespace kestrune
