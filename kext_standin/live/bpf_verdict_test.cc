// The programs in the kernel decide as the stand-in's verdict function does:
// one table of cases (switches, rules, process digests, connections) runs
// through Decide and through real connects and datagrams of processes in a
// test cgroup with the programs attached, and each row must agree. Needs
// root, cgroup v2 and the BPF syscall; runs in a network namespace of its
// own, on its loopback only.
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

#include <string>
#include <vector>

#include "kext_standin/filter_state.h"
#include "kext_standin/live/bpf_engine.h"
#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/verdict.h"
#include "platform/bpf/kernel_filter.h"

namespace kestrune {
namespace {

enum class Op { kTcp, kUdpConnect, kUdpSend, kTcpIn, kUdpIn };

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

// The connection as the verdict function gets it: an IPv4 address carried
// in an IPv6 one is IPv4.
Connection AsConnection(const Row& row, pid_t pid) {
  Connection c;
  c.direction =
      row.op == Op::kTcpIn || row.op == Op::kUdpIn ? Direction::kIncoming : Direction::kOutgoing;
  c.pid = pid;
  c.command = row.comm;
  Endpoint::FromText(row.addr, row.port, &c.remote);
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (c.remote.family == AF_INET6 && memcmp(c.remote.addr, kMapped, 12) == 0) {
    c.remote.family = AF_INET;
    memmove(c.remote.addr, c.remote.addr + 12, 4);
    memset(c.remote.addr + 4, 0, 12);
  }
  return c;
}

// Waits for one byte on `fd` for up to `ms`; false on timeout or end.
bool ReadByte(int fd, int ms, char* out) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  return read(fd, out, 1) == 1;
}

// Runs `row` in a child process inside the cgroup named row.comm; the child
// reports 0 (through), 1 (blocked) or 2 (could not be tried). `on_pid` runs
// with the child's pid before the child acts (to list its digest).
int RunRow(const TestCgroup& cg, const Row& row, uint16_t local_port,
           const std::function<void(pid_t)>& on_pid) {
  int go[2], res[2];
  if (pipe(go) != 0 || pipe(res) != 0) return 2;
  sockaddr_storage remote;
  socklen_t rlen;
  bool incoming = row.op == Op::kTcpIn || row.op == Op::kUdpIn;
  pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    close(res[0]);
    char c;
    auto answer = [&](char v) {
      if (write(res[1], &v, 1) != 1) _exit(3);
    };
    if (!cg.Join()) _exit(3);
    if (!SetExecName(cg.pin_dir(), getpid(), row.comm)) _exit(3);
    if (!incoming) {
      if (!ReadByte(go[0], 5000, &c)) _exit(3);
      if (!ToSockaddr(row.addr, row.port, &remote, &rlen)) _exit(3);
      int type = row.op == Op::kTcp ? SOCK_STREAM : SOCK_DGRAM;
      int fd = socket(remote.ss_family, type | SOCK_CLOEXEC, 0);
      int rc;
      if (row.op == Op::kUdpSend) {
        rc = static_cast<int>(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&remote), rlen));
      } else {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&remote), rlen);
      }
      answer(rc != 0 && errno == EPERM ? 1 : 0);
      _exit(0);
    }
    // Incoming: a server on the loopback of the row's family at local_port.
    bool v6 = strchr(row.addr, ':') != nullptr;
    sockaddr_storage local;
    socklen_t llen;
    ToSockaddr(v6 ? "::" : "127.0.0.1", local_port, &local, &llen);
    int type = row.op == Op::kTcpIn ? SOCK_STREAM : SOCK_DGRAM;
    int fd = socket(local.ss_family, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), llen) != 0) _exit(3);
    if (type == SOCK_STREAM && listen(fd, 8) != 0) _exit(3);
    answer('r');  // ready
    pollfd p{fd, POLLIN, 0};
    // A dropped SYN or datagram never arrives; 400 ms is well beyond a
    // loopback round trip and short of the first SYN retransmission.
    bool got = poll(&p, 1, 400) == 1;
    answer(got ? 0 : 1);
    _exit(0);
  }
  close(go[0]);
  close(res[1]);
  int result = 2;
  char c;
  on_pid(pid);
  if (!incoming) {
    if (write(go[1], "g", 1) == 1 && ReadByte(res[0], 5000, &c)) result = c;
  } else if (ReadByte(res[0], 5000, &c) && c == 'r') {
    // The sender is this test process, outside the cgroup: only the
    // receiving side is judged. It sends from the row's port.
    bool v6 = strchr(row.addr, ':') != nullptr;
    sockaddr_storage from, to;
    socklen_t flen, tlen;
    ToSockaddr(row.addr, row.port, &from, &flen);
    ToSockaddr(v6 ? "::1" : "127.0.0.1", local_port, &to, &tlen);
    if (v6 && from.ss_family == AF_INET6 &&
        IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr)) {
      ToSockaddr("::ffff:127.0.0.1", local_port, &to, &tlen);
    }
    int type = row.op == Op::kTcpIn ? SOCK_STREAM : SOCK_DGRAM;
    int fd = socket(from.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), flen) == 0) {
      if (type == SOCK_STREAM) {
        connect(fd, reinterpret_cast<sockaddr*>(&to), tlen);
      } else {
        sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), tlen);
      }
      if (ReadByte(res[0], 5000, &c)) result = c;
    }
    close(fd);
  }
  close(go[1]);
  close(res[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return result;
}

const std::vector<Scenario>& Table() {
  static const std::vector<Scenario> table = {
      {"filter off: everything passes", 0, 0, 0, 0, 0,
       {{"blockedapp", "*", "*"}},
       {{"blockedapp", Op::kTcp, "127.0.0.1", 9}, {"blockedapp", Op::kUdpSend, "127.0.0.1", 9}}},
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
       {{"goodapp", "127.0.0.1", "*"}},
       {{"goodapp", Op::kTcp, "127.0.0.1", 9},
        {"goodapp", Op::kTcp, "127.0.0.2", 9},
        {"goodapp", Op::kTcp, "::ffff:127.0.0.1", 9},
        {"otherapp", Op::kTcp, "127.0.0.1", 9},
        {"otherapp", Op::kUdpSend, "127.0.0.1", 9}}},
      {"all outgoing blocked", 1, 1, 1, 0, 0,
       {{"goodapp", "*", "*"}},
       {{"goodapp", Op::kTcp, "127.0.0.1", 9}, {"goodapp", Op::kUdpSend, "::1", 9}}},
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
        {"picky", Op::kTcpIn, "127.0.0.1", 4000},
        {"picky", Op::kTcpIn, "127.0.0.1", 4001},
        {"picky", Op::kUdpIn, "::ffff:127.0.0.1", 4000},
        {"openserver", Op::kTcpIn, "127.0.0.1", 3997}}},
      {"incoming blocked", 1, 0, 0, 1, 0,
       {},
       {{"anyserver", Op::kTcpIn, "127.0.0.1", 3996},
        {"anyserver", Op::kUdpIn, "::1", 3995},
        {"anyserver", Op::kTcp, "127.0.0.1", 9}}},
  };
  return table;
}

const char* OpName(Op op) {
  switch (op) {
    case Op::kTcp:
      return "tcp connect";
    case Op::kUdpConnect:
      return "udp connect";
    case Op::kUdpSend:
      return "udp send";
    case Op::kTcpIn:
      return "tcp incoming";
    case Op::kUdpIn:
      return "udp incoming";
  }
  return "?";
}

TEST(BpfVerdictTest, KernelAgreesWithTheVerdictFunctionRowForRow) {
  TestNetns ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skip_reason();
  TestCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
  ASSERT_TRUE(ns.Enter());
  ASSERT_TRUE(ns.Inside());
  std::unique_ptr<KernelFilter> filter = NewKernelFilter();
  bool took_over = false;
  std::string error;
  ASSERT_TRUE(filter->Attach({cg.path(), cg.pin_dir()}, &took_over, &error).ok()) << error;
  EXPECT_FALSE(took_over);
  uint16_t local_port = 5100;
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
    // The kernel's maps as the engine writes them; names that had rules in
    // the previous scenario lose them.
    ASSERT_TRUE(filter->SetConfig(CompileSwitches(state.switches(), false)).ok());
    std::vector<std::string> names;
    filter->ListNames(&names);
    for (const std::string& n : names) filter->SetNameRules(n, {});
    for (const auto& [name, rules] : CompileRules(state.apps())) {
      ASSERT_TRUE(filter->SetNameRules(name, rules).ok()) << name;
    }
    for (const Row& row : sc.rows) {
      ++rows;
      pid_t child = 0;
      int got = RunRow(cg, row, local_port++, [&](pid_t pid) {
        child = pid;
        if (row.digest == nullptr) return;
        kestrune_proc p;
        memset(&p, 0, sizeof p);
        p.pid = pid;
        strncpy(p.command, row.comm, sizeof p.command - 1);
        strncpy(p.hash, row.digest, sizeof p.hash - 1);
        ASSERT_EQ(state.Set(KESTRUNER_ADDPROC, Bytes(p)), 0);
        ASSERT_TRUE(filter->SetProc(pid, CompileDigest(row.digest)).ok());
      });
      Verdict want = Decide(state, AsConnection(row, child));
      ASSERT_NE(got, 2) << sc.what << ": " << row.comm << " could not be tried";
      EXPECT_EQ(got == 1, want.blocked)
          << sc.what << ": " << row.comm << " " << OpName(row.op) << " " << row.addr << " port "
          << row.port << (row.digest ? std::string(" digest ") + row.digest : "")
          << ": verdict function says " << VerdictReasonName(want.reason);
      if (row.digest != nullptr) {
        KextWord pid = child;
        state.Set(KESTRUNER_DELPROC, Word(pid));
        filter->DeleteProc(child);
      }
    }
  }
  EXPECT_GE(rows, 40);
  EXPECT_GT(filter->Stat(KS_STAT_JUDGED), 0u);
  EXPECT_TRUE(filter->Detach().ok());
  ns.Leave();
}

}  // namespace
}  // namespace kestrune
