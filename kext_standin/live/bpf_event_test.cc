// The programs' own events, as the kernel writes them for real connections of
// processes in a test cgroup, made into the stand-in's connection event and
// read back through the one decoder of the 148-byte record: the record says
// who connected where, and the event gives the reason and the rule the kernel
// matched, the same the verdict function gives, so nothing is decided again.
// Needs root, cgroup v2 and the BPF syscall; runs in a network namespace of
// its own, on its loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kext_client/records.h"
#include "kext_client/rule_text.h"
#include "kext_standin/filter_state.h"
#include "kext_standin/live/bpf_engine.h"
#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/verdict.h"
#include "platform/bpf/kernel_filter.h"

namespace kestrune {
namespace {

enum class Op { kTcp4, kUdp6, kTcpIn4 };

constexpr char kDigest[] = "0123456789abcdef0123456789abcdef01234567";

struct Case {
  const char* what;
  int enabled, whitelist, block_all_out, check_hash;
  std::vector<const char*> rules;
  const char* comm;
  Op op;
  bool listed;  // the process list holds kDigest for the process
  bool blocked;
  VerdictReason reason;
  int32_t rule;  // the matched rule's index in the list, -1 for none
};

std::string Word(KextWord v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }
template <typename T>
std::string Bytes(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

bool ReadByte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1;
}

// Runs `op` in a child in the cgroup under the exec name `comm`, at `port`
// (outgoing: the remote port; incoming: the child's listener, which this
// process connects to). `before` runs with the child's pid before it acts.
// Returns the child's pid, or -1.
pid_t RunInCgroup(const TestCgroup& cg, const char* comm, Op op, uint16_t port,
                  const std::function<void(pid_t)>& before) {
  int go[2], done[2];
  if (pipe(go) != 0 || pipe(done) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    close(done[0]);
    if (!cg.Join() || !SetExecName(cg.pin_dir(), getpid(), comm)) _exit(3);
    if (!ReadByte(go[0], 5000)) _exit(3);
    sockaddr_storage ss;
    if (op == Op::kTcp4) {
      socklen_t len = LoopbackAddress(AF_INET, port, &ss);
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&ss),
              len);  // refused or blocked: reported either way
    } else if (op == Op::kUdp6) {
      socklen_t len = LoopbackAddress(AF_INET6, port, &ss);
      int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len);
    } else {
      socklen_t len = LoopbackAddress(AF_INET, port, &ss);
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4) != 0) _exit(3);
      if (write(done[1], "r", 1) != 1) _exit(3);
      // The SYN comes (or is dropped) within this time.
      usleep(300 * 1000);
    }
    _exit(0);
  }
  close(go[0]);
  close(done[1]);
  before(pid);
  if (write(go[1], "g", 1) != 1) pid = -1;
  if (pid > 0 && op == Op::kTcpIn4 && ReadByte(done[0], 5000)) {
    // From this process, outside the cgroup: only the listener's side is
    // judged. Not waited for: a blocked SYN is never answered.
    sockaddr_storage ss;
    socklen_t len = LoopbackAddress(AF_INET, port, &ss);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    usleep(100 * 1000);
    close(fd);
  }
  close(go[1]);
  close(done[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return pid;
}

TEST(BpfEventTest, TheKernelsEventMakesTheRecordAndSaysWhyAndByWhichRule) {
  TestNetns ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skip_reason();
  TestCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
  ASSERT_TRUE(ns.Enter());
  ASSERT_TRUE(ns.Inside());
  std::unique_ptr<KernelFilter> filter = NewKernelFilter();
  AttachOutcome found = AttachOutcome::kFresh;
  SysResult attached = filter->Attach({cg.path(), cg.pin_dir()}, &found);
  ASSERT_TRUE(attached.ok()) << attached.ToString();

  using R = VerdictReason;
  const std::string hashed = std::string("hashed/*/*/") + kDigest + "/usr/bin/hashed";
  const Case cases[] = {
      {"list mode, the second rule matches",
       1,
       0,
       0,
       0,
       {"probe/127.0.0.2/*//", "probe/127.0.0.1/*//"},
       "probe",
       Op::kTcp4,
       false,
       true,
       R::kListMatch,
       1},
      {"list mode, IPv6 datagram, no rule for it",
       1,
       0,
       0,
       0,
       {"probe/127.0.0.1/*//"},
       "probe",
       Op::kUdp6,
       false,
       false,
       R::kListNoMatch,
       -1},
      {"whitelist mode, listed",
       1,
       1,
       0,
       0,
       {"other/*/*//", "probe/*/*//"},
       "probe",
       Op::kTcp4,
       false,
       false,
       R::kWhitelistMatch,
       1},
      {"whitelist mode, not listed",
       1,
       1,
       0,
       0,
       {"other/*/*//"},
       "stranger",
       Op::kTcp4,
       false,
       true,
       R::kWhitelistNoMatch,
       -1},
      {"all outgoing blocked",
       1,
       0,
       1,
       0,
       {"probe/*/*//"},
       "probe",
       Op::kUdp6,
       false,
       true,
       R::kBlockAllOut,
       -1},
      {"filtering off",
       0,
       0,
       0,
       0,
       {"probe/*/*//"},
       "probe",
       Op::kTcp4,
       false,
       false,
       R::kFilterOff,
       -1},
      {"digest check, the listed digest matches",
       1,
       0,
       0,
       1,
       {"other/*/*//", hashed.c_str()},
       "hashed",
       Op::kTcp4,
       true,
       true,
       R::kListMatch,
       1},
      {"incoming, listed server",
       1,
       0,
       0,
       0,
       {"server/*/*//"},
       "server",
       Op::kTcpIn4,
       false,
       true,
       R::kListMatch,
       0},
  };
  uint16_t port = 6100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FilterState state;
    ASSERT_EQ(state.Set(KESTRUNER_ENABLED, Word(c.enabled)), 0);
    ASSERT_EQ(state.Set(KESTRUNER_WHITELIST, Word(c.whitelist)), 0);
    ASSERT_EQ(state.Set(KESTRUNER_BLOCKALLOUT, Word(c.block_all_out)), 0);
    ASSERT_EQ(state.Set(KESTRUNER_CHECKHASH, Word(c.check_hash)), 0);
    // Rules added and removed first, so that the ids are not the indices.
    for (int i = 0; i < 3; ++i) {
      kestrune_app app{};
      FillAppRecord("gone" + std::to_string(i) + "/*/*//", true, &app);
      ASSERT_EQ(state.Set(KESTRUNER_ADDAPP, Bytes(app)), 0);
      ASSERT_EQ(state.Set(KESTRUNER_DELAPP, Bytes(app)), 0);
    }
    for (const char* rule : c.rules) {
      kestrune_app app{};
      FillAppRecord(rule, true, &app);
      ASSERT_EQ(state.Set(KESTRUNER_ADDAPP, Bytes(app)), 0) << rule;
    }
    ASSERT_TRUE(filter->SetConfig(CompileSwitches(state.switches(), false)).ok());
    std::vector<std::string> names;
    ASSERT_TRUE(filter->ListNames(&names).ok());
    for (const std::string& n : names) ASSERT_TRUE(filter->SetNameRules(n, {}).ok()) << n;
    for (const auto& [name, rules] : CompileRules(state.apps())) {
      ASSERT_TRUE(filter->SetNameRules(name, rules).ok()) << name;
    }
    ASSERT_TRUE(filter->ReadEvents([](const ks_event&) {}).ok());  // what earlier rows left

    ++port;
    pid_t child = RunInCgroup(cg, c.comm, c.op, port, [&](pid_t pid) {
      if (!c.listed) return;
      kestrune_proc p{};
      p.pid = pid;
      strncpy(p.command, c.comm, sizeof p.command - 1);
      memcpy(p.hash, kDigest, sizeof kDigest - 1);  // the record is zeroed: NUL after it
      ASSERT_EQ(state.Set(KESTRUNER_ADDPROC, Bytes(p)), 0);
      ASSERT_TRUE(filter->SetProc(pid, CompileDigest(kDigest)).ok());
    });
    ASSERT_GT(child, 0);

    // The kernel's event of the child's connection.
    std::optional<ConnectionEvent> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!got && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(filter
                      ->ReadEvents([&](const ks_event& e) {
                        if (static_cast<pid_t>(e.pid) == child && !got) got = ConnectionEventOf(e);
                      })
                      .ok());
      if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(got) << "no event of the connection";
    const ConnectionEvent& ev = *got;

    // The record, read back as a notifier reads it.
    ConnectionInfo info;
    ASSERT_TRUE(DecodeConnectionInfo(ev.record, &info));
    bool incoming = c.op == Op::kTcpIn4;
    EXPECT_EQ(info.direction, incoming ? Direction::kIncoming : Direction::kOutgoing);
    EXPECT_EQ(info.blocked, c.blocked);
    EXPECT_EQ(info.pid, child);
    EXPECT_EQ(info.name, c.comm);
    EXPECT_EQ(info.hash, c.listed ? kDigest : "");
    EXPECT_EQ(info.remote.AddressText(), c.op == Op::kUdp6 ? "::1" : "127.0.0.1");
    EXPECT_EQ(info.remote_length, c.op == Op::kUdp6 ? 28 : 16);
    if (incoming) {
      EXPECT_EQ(info.local.port, port);
    } else {
      EXPECT_EQ(info.remote.port, port);
    }
    EXPECT_EQ(ev.record.unused4, 0);
    EXPECT_EQ(ev.protocol, c.op == Op::kUdp6 ? IPPROTO_UDP : IPPROTO_TCP);
    EXPECT_EQ(ev.record.protocol, ev.protocol) << "the record says it too";

    // Why, and by which rule: what the kernel matched, as the verdict
    // function sees it.
    EXPECT_EQ(ev.reason, c.reason) << VerdictReasonName(ev.reason);
    EXPECT_EQ(ev.rule_id != 0 ? state.AppIndex(ev.rule_id) : -1, c.rule);
    Connection conn;
    conn.direction = info.direction;
    conn.pid = info.pid;
    conn.command = std::string(info.name);
    conn.remote = info.remote;
    conn.local = info.local;
    Verdict v = Decide(state, conn);
    EXPECT_EQ(v.blocked, c.blocked);
    EXPECT_EQ(v.reason, ev.reason);
    EXPECT_EQ(v.rule, ev.rule_id);
    if (c.listed) {
      KextWord pid = child;
      state.Set(KESTRUNER_DELPROC, Word(pid));
      // The programs drop an exited process's entry themselves; this clears
      // it only if the exit has not been seen yet.
      filter->DeleteProc(child).IgnoreError();
    }
  }
  EXPECT_TRUE(filter->Detach().ok());
  ns.Leave();
}

}  // namespace
}  // namespace kestrune
