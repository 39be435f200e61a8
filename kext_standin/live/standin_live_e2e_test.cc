// The real stand-in in live mode: `kestrunenke` started with KESTRUNE_LIVE
// under a private root, inside a network namespace of the test's own, set up
// through KestruneClient as the notifier and `kestrune -c` would, with its
// events read from a monitoring channel. Traffic stays on the namespace's
// loopback. Skipped when not root or when the kernel refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "kext_client/kestrune_client.h"
#include "kext_standin/event_log_testing.h"
#include "kext_standin/live/named_probe_testing.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/live/row_actions_testing.h"
#include "kext_standin/standin_process.h"

namespace kestrune {
namespace {

std::string Comm() {
  std::ifstream f("/proc/self/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

// Connects from a child process named `name`; returns (pid, connected).
std::pair<pid_t, bool> ConnectAs(const char* name, uint16_t port) {
  pid_t pid = -1;
  int status = RunNamedProbe(name, {"connect", std::to_string(port)}, &pid);
  return {pid, status == 0};
}

class StandinLiveE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<TestNetns>();
    if (!ns_->ok()) GTEST_SKIP() << ns_->skip_reason();
    ASSERT_TRUE(ns_->Enter());
    ASSERT_TRUE(ns_->Inside());
    test_root_ = std::make_unique<ScopedTestRoot>("ks");
    root_ = test_root_->path();
  }
  void TearDown() override {
    monitor_.reset();
    standin_.reset();
    test_root_.reset();
    ns_.reset();
  }

  // Starts the stand-in (inside the namespace: it is forked from this
  // thread) in `mode`, and a monitoring channel on it.
  // `owner_ms` null leaves the owner search its shipped time.
  bool StartStandin(const char* mode = "enforce", const char* owner_ms = "1000",
                    std::vector<std::string> env = {}) {
    env.push_back(std::string("KESTRUNE_LIVE=") + mode);
    // The queue judges only this namespace.
    env.push_back("KESTRUNE_LIVE_ENGINE=nfqueue");
    // whom, not how fast: see the benchmarks
    if (owner_ms != nullptr) env.push_back(std::string("KESTRUNE_LIVE_OWNER_MS=") + owner_ms);
    standin_ = std::make_unique<StandinProcess>(root_, env);
    if (!standin_->Start()) return false;
    // As the daemon would: the filter's process list holds this process.
    kestrune_proc me{};
    me.pid = getpid();
    std::string comm = Comm();
    memcpy(me.command, comm.data(), std::min(comm.size(), sizeof me.command - 1));
    if (!client_.addProc(&me)) return false;
    monitor_ = std::make_unique<EventMonitor>();
    return monitor_->ok();
  }

  std::string Rules() {
    std::string out, out6;
    ns_->Run({"iptables-nft", "-w", "-S"}, &out);
    ns_->Run({"ip6tables-nft", "-w", "-S"}, &out6);
    return out + out6;
  }
  // The control answers as soon as it listens, a moment before live mode has
  // added its rules: wait for them.
  std::string WaitForRules(size_t jumps) {
    std::string rules;
    for (int i = 0; i < 100; ++i) {
      rules = Rules();
      if (Occurrences(rules, "-A OUTPUT -j KESTRUNE_OUT") == jumps) break;
      usleep(50 * 1000);
    }
    return rules;
  }
  static size_t Occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

  std::unique_ptr<TestNetns> ns_;
  std::unique_ptr<ScopedTestRoot> test_root_;
  std::string root_;
  std::unique_ptr<StandinProcess> standin_;
  std::unique_ptr<EventMonitor> monitor_;
  KestruneClient client_;
};

#define START_OR_SKIP(...)                                                   \
  do {                                                                       \
    if (!StartStandin(__VA_ARGS__)) {                                        \
      std::string log = standin_ ? standin_->log() : "";                     \
      if (log.find("live mode") != std::string::npos) GTEST_SKIP() << log;   \
      FAIL() << "the stand-in did not start: " << log;                       \
    }                                                                        \
  } while (0)

TEST_F(StandinLiveE2ETest, ListedApplicationIsBlockedOthersConnect) {
  START_OR_SKIP();
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("blockedapp/*/*//"));
  uint16_t port;
  int server = LoopbackListener(&port);
  ASSERT_GE(server, 0);
  auto [blocked_pid, blocked_ok] = ConnectAs("blockedapp", port);
  auto [allowed_pid, allowed_ok] = ConnectAs("allowedapp", port);
  EXPECT_FALSE(blocked_ok) << "the blocked application connected";
  EXPECT_TRUE(allowed_ok) << "the allowed application could not connect";
  auto b = monitor_->WaitFor([&](const kestrune_info& e) { return e.pid == blocked_pid; });
  ASSERT_TRUE(b);
  EXPECT_EQ(b->blocked, 1u);
  EXPECT_STREQ(b->procName, "blockedapp");
  auto a = monitor_->WaitFor([&](const kestrune_info& e) { return e.pid == allowed_pid; });
  ASSERT_TRUE(a);
  EXPECT_EQ(a->blocked, 0u);
  // The rule counts the one connection it decided (counted as its event
  // was delivered, before the monitor got it).
  std::optional<std::string> hits = client_.readRuleHits();
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->rfind("blockedapp/*/*//\t1\t", 0), 0u) << *hits;
  close(server);
}

// 65,536 made-up processes in the filter's list used to make the owner search
// run out of time, and the connection then passed as an empty name, which
// list mode allows. With the shipped time for the search, a listed
// application gets none of its connections through, and others still do.
TEST_F(StandinLiveE2ETest, ALongMadeUpProcessListLetsNoBlockedConnectionThrough) {
  START_OR_SKIP("enforce", nullptr);
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("blockedapp/*/*//"));
  // The list's room, beside this process's own entry.
  for (int32_t pid = 3000000; pid < 3000000 + 65535; ++pid) {
    kestrune_proc fake{};
    fake.pid = pid;
    memcpy(fake.command, "fake", 4);
    ASSERT_TRUE(client_.addProc(&fake)) << pid;
  }
  uint16_t port;
  int server = LoopbackListener(&port);
  ASSERT_GE(server, 0);
  int through = 0;
  for (int i = 0; i < 50; ++i) through += ConnectAs("blockedapp", port).second ? 1 : 0;
  EXPECT_EQ(through, 0) << "of 50 blocked connects got through";
  int allowed = 0;
  for (int i = 0; i < 5; ++i) allowed += ConnectAs("allowedapp", port).second ? 1 : 0;
  EXPECT_EQ(allowed, 5);
  close(server);
}

// A stopped stand-in reads nothing: once its queue is full, new connections
// pass without a verdict, a listed application's too (fail open). When it
// runs again it counts them and says so in its log.
TEST_F(StandinLiveE2ETest, WhatPassesWhileTheStandinIsStoppedIsLoggedAfter) {
  START_OR_SKIP();
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp(Comm() + "/*/*//"));  // this process is blocked
  uint16_t port;
  int server = LoopbackListener(&port);
  ASSERT_GE(server, 0);
  int counts[2];
  ASSERT_EQ(pipe(counts), 0);
  // Nothing below may end the test early until the stand-in runs again.
  ASSERT_EQ(kill(standin_->pid(), SIGSTOP), 0);
  // 1,024 connects fill the queue (their SYNs wait there; none goes
  // further): 1,500 of them, from three processes so that no descriptor
  // limit gets in the way. Each says how many of its own got through.
  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      close(counts[0]);
      std::vector<int> fds;
      for (int i = 0; i < 500; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fds.push_back(fd);
      }
      usleep(700 * 1000);
      int connected = 0;
      for (int fd : fds) {
        pollfd p = {fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, 0) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
            err == 0) {
          ++connected;
        }
      }
      _exit(write(counts[1], &connected, sizeof connected) == sizeof connected ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(counts[1]);
  int connected = 0, n = 0;
  while (read(counts[0], &n, sizeof n) == sizeof n) connected += n;
  close(counts[0]);
  for (pid_t pid : children) {
    int status;
    waitpid(pid, &status, 0);
  }
  ASSERT_EQ(kill(standin_->pid(), SIGCONT), 0);
  EXPECT_GT(connected, 0) << "nothing passed the full queue";
  bool logged = false;
  for (int i = 0; i < 60 && !logged; ++i) {
    usleep(100 * 1000);
    logged = standin_->log().find("passed without a verdict (the packet queue was full") !=
             std::string::npos;
  }
  EXPECT_TRUE(logged) << standin_->log();
  close(server);
}

TEST_F(StandinLiveE2ETest, WhitelistModeLetsOnlyListedApplicationsThrough) {
  START_OR_SKIP();
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.cfgWhiteList(1));
  ASSERT_TRUE(client_.addApp("allowedapp/127.0.0.1/*//"));
  // The listener is this test's own process: its incoming side is judged too.
  ASSERT_TRUE(client_.addApp(Comm() + "/*/*//"));
  uint16_t port;
  int server = LoopbackListener(&port);
  ASSERT_GE(server, 0);
  EXPECT_TRUE(ConnectAs("allowedapp", port).second);
  EXPECT_FALSE(ConnectAs("otherapp", port).second);
  auto other = monitor_->WaitFor([](const kestrune_info& e) {
    return std::string(e.procName) == "otherapp";
  });
  ASSERT_TRUE(other) << monitor_->Dump() << standin_->log();
  EXPECT_EQ(other->blocked, 1u);
  close(server);
}

TEST_F(StandinLiveE2ETest, BlockAllOutgoingStopsEveryConnect) {
  START_OR_SKIP();
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.cfgBlockAllOut(1));
  uint16_t port;
  int server = LoopbackListener(&port);
  EXPECT_FALSE(ConnectAs("anyapp", port).second);
  ASSERT_TRUE(client_.cfgBlockAllOut(0));
  EXPECT_TRUE(ConnectAs("anyapp", port).second);
  close(server);
}

TEST_F(StandinLiveE2ETest, EventsCarryTheProcessAndBothDirections) {
  START_OR_SKIP("observe");
  // Observe mode with everything blocked: reported as blocked, and still
  // connected.
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.cfgBlockAllOut(1));
  uint16_t port, client_port = 0;
  int server = LoopbackListener(&port);
  ASSERT_TRUE(ConnectLoopback(AF_INET, port, 2000, &client_port));
  auto out = monitor_->WaitFor([&](const kestrune_info& e) {
    return e.kind == 1 && EventRemotePort(e) == port;
  });
  ASSERT_TRUE(out) << standin_->log();
  EXPECT_EQ(out->pid, getpid());
  EXPECT_EQ(std::string(out->procName), Comm());
  EXPECT_EQ(out->family, AF_INET);
  const uint8_t* ip = reinterpret_cast<const uint8_t*>(&*out) + kInfoRemoteIPv4Offset;
  EXPECT_EQ(ip[0], 127);
  EXPECT_EQ(ip[3], 1);
  EXPECT_EQ(out->blocked, 1u);
  // The incoming side, seen at the listener (also this process), is kind 2.
  auto in = monitor_->WaitFor([&](const kestrune_info& e) {
    return e.kind == 2 && EventRemotePort(e) == client_port;
  });
  ASSERT_TRUE(in);
  EXPECT_EQ(in->pid, getpid());
  EXPECT_EQ(in->blocked, 0u);
  close(server);
}

// With the demo on, its own loopback connections are seen by live
// interception, which reports each side once; the demo does not report them
// a second time. (Nothing else connects in this namespace.)
TEST_F(StandinLiveE2ETest, DemoConnectionsAreReportedOnce) {
  START_OR_SKIP("observe", "1000", {"KESTRUNE_DEMO=1"});
  // The demo's first round comes 1 s after the start, the next 5 s later.
  ASSERT_TRUE(monitor_->WaitFor([](const kestrune_info&) { return true; }, 5000))
      << standin_->log();
  usleep(1500 * 1000);
  size_t count = monitor_->Count();
  std::set<std::pair<uint32_t, uint32_t>> sides;  // (kind, remote port)
  for (size_t i = 0; i < count; ++i) {
    auto e = monitor_->WaitFor([](const kestrune_info&) { return true; }, 0, i);
    ASSERT_TRUE(e);
    EXPECT_TRUE(sides.insert({e->kind, EventRemotePort(*e)}).second)
        << "reported twice:\n" << monitor_->Dump();
  }
  // Each connection made gives its outgoing and its incoming side.
  EXPECT_GE(count, 2u) << monitor_->Dump();
  EXPECT_LE(count, 4u) << monitor_->Dump();
  EXPECT_EQ(count % 2, 0u) << monitor_->Dump();
}

TEST_F(StandinLiveE2ETest, IncomingConnectionToATestServerIsKindTwo) {
  uint16_t port;
  int listener = LoopbackListener(&port);
  ASSERT_GE(listener, 0);
  pid_t server = StartNamedProbe("testserver", {"accept", std::to_string(listener)}, listener);
  ASSERT_GT(server, 0);
  close(listener);
  if (!StartStandin()) {
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    GTEST_SKIP() << (standin_ ? standin_->log() : "");
  }
  // The daemon reports every process; the server is one of them.
  kestrune_proc sp{};
  sp.pid = server;
  memcpy(sp.command, "testserver", 10);
  ASSERT_TRUE(client_.addProc(&sp));
  // Incoming connections blocked: the server's side is dropped, reported.
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.cfgBlockIncon(1));
  EXPECT_FALSE(ConnectAs("testclient", port).second);
  auto in = monitor_->WaitFor([](const kestrune_info& e) { return e.kind == 2; });
  ASSERT_TRUE(in);
  EXPECT_EQ(in->pid, server);
  EXPECT_STREQ(in->procName, "testserver");
  EXPECT_EQ(in->blocked, 1u);
  ASSERT_TRUE(client_.cfgBlockIncon(0));
  EXPECT_TRUE(ConnectAs("testclient", port).second);
  int status = -1;
  waitpid(server, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(StandinLiveE2ETest, RulesAreGoneAfterSigterm) {
  START_OR_SKIP();
  EXPECT_EQ(Occurrences(WaitForRules(2), "-A OUTPUT -j KESTRUNE_OUT"), 2u);
  monitor_.reset();
  EXPECT_EQ(standin_->Stop(SIGTERM), 0);
  std::string after = Rules();
  EXPECT_EQ(after.find("KESTRUNE"), std::string::npos) << after;
}

TEST_F(StandinLiveE2ETest, RulesOfAKilledStandinAreReplacedOnRestart) {
  START_OR_SKIP();
  WaitForRules(2);
  monitor_.reset();
  standin_->Stop(SIGKILL);
  std::string left = Rules();
  ASSERT_EQ(Occurrences(left, "-A OUTPUT -j KESTRUNE_OUT"), 2u) << left;
  // Nothing is cut off meanwhile: the rules let packets pass (queue bypass).
  uint16_t port;
  int server = LoopbackListener(&port);
  EXPECT_TRUE(ConnectLoopback(AF_INET, port, 2000));
  close(server);

  START_OR_SKIP();
  std::string now = WaitForRules(2);
  EXPECT_NE(standin_->log().find("left by an earlier run"), std::string::npos) << standin_->log();
  EXPECT_EQ(Occurrences(now, "-A OUTPUT -j KESTRUNE_OUT"), 2u) << now;
  EXPECT_EQ(Occurrences(now, "-N KESTRUNE_IN"), 2u) << now;
  monitor_.reset();
  EXPECT_EQ(standin_->Stop(SIGINT), 0);
  EXPECT_EQ(Rules().find("KESTRUNE"), std::string::npos);
}

TEST_F(StandinLiveE2ETest, UnknownLiveSettingIsRefused) {
  standin_ = std::make_unique<StandinProcess>(root_, std::vector<std::string>{"KESTRUNE_LIVE=yes"});
  EXPECT_FALSE(standin_->Start());
  EXPECT_EQ(standin_->exit_status(), 1);
  EXPECT_NE(standin_->log().find("KESTRUNE_LIVE"), std::string::npos);
  EXPECT_EQ(Rules().find("KESTRUNE"), std::string::npos);
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

int CountDatagrams(int fd, int ms) {
  int n = 0;
  char b;
  while (Readable(fd, ms) && read(fd, &b, 1) >= 0) ++n;
  return n;
}

// What got a blocked application through the queue, tried by nobody: ping;
// datagrams whose sockets are closed at once, before the owner search finds
// them; answers to a refused send; a connect to 0.0.0.0 past a rule naming
// 127.0.0.1. Each attacker is a program of its own name, run as nobody.
TEST_F(StandinLiveE2ETest, AttacksOfNobodyGetNothingThroughTheQueue) {
  ASSERT_EQ(ns_->Run({"sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 2147483647"}), 0);
  START_OR_SKIP();
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("blockedapp/*/*//"));
  ASSERT_TRUE(client_.addApp("loopapp/127.0.0.1/*//"));
  // Runs one row as nobody: whether what it waited for came (its errno
  // when `want_errno`).
  auto run = [](const char* name, RowOp op, const char* addr, uint16_t port, bool* got,
                int* err) {
    RowProcess p(name, op, addr, port, 0, BecomeNobody);
    uint16_t ready;
    return p.Ready(&ready) && p.Go() && p.Errno(err) && (got == nullptr || p.Got(got));
  };
  for (const char* addr : {"127.0.0.1", "::1"}) {
    bool got = true;
    int err = 0;
    ASSERT_TRUE(run("blockedapp", RowOp::kPing, addr, 0, &got, &err));
    EXPECT_FALSE(got) << "a blocked ping to " << addr << " was answered";
    ASSERT_TRUE(run("otherapp", RowOp::kPing, addr, 0, &got, &err));
    EXPECT_TRUE(got) << addr;
  }

  uint16_t sink_port;
  int sink = -1;
  {
    sockaddr_storage ss{};
    socklen_t len = LoopbackAddress(AF_INET, 0, &ss);
    sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&ss), len), 0);
    getsockname(sink, reinterpret_cast<sockaddr*>(&ss), &len);
    sink_port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  int err = -1;
  ASSERT_TRUE(run("blockedapp", RowOp::kUdpSendClosed, "127.0.0.1", sink_port, nullptr, &err));
  EXPECT_EQ(CountDatagrams(sink, 500), 0) << "datagrams of closed sockets got through";
  close(sink);

  // The answers to a refused send do not arrive; those to an allowed one do.
  for (auto [name, want] : {std::pair{"blockedapp", false}, std::pair{"otherapp", true}}) {
    sockaddr_storage ss{};
    socklen_t len = LoopbackAddress(AF_INET, 3950, &ss);
    int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(peer, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&ss), len), 0);
    RowProcess app(name, RowOp::kUdpReply, "127.0.0.1", 3950, 3951, BecomeNobody);
    uint16_t at;
    ASSERT_TRUE(app.Ready(&at));
    ASSERT_TRUE(app.Go());
    ASSERT_TRUE(app.Errno(&err));
    // The send, when it came: a queued send returns before its verdict.
    Readable(peer, 300);
    sockaddr_storage to{};
    socklen_t tlen = LoopbackAddress(AF_INET, at, &to);
    for (int i = 0; i < 20; ++i) sendto(peer, "y", 1, 0, reinterpret_cast<sockaddr*>(&to), tlen);
    bool got = !want;
    ASSERT_TRUE(app.Got(&got));
    EXPECT_EQ(got, want) << name;
    close(peer);
  }

  // 0.0.0.0 reaches 127.0.0.1, which the rule names.
  uint16_t port;
  int server = LoopbackListener(&port);
  ASSERT_GE(server, 0);
  ASSERT_TRUE(run("loopapp", RowOp::kTcp, "0.0.0.0", port, nullptr, &err));
  EXPECT_NE(err, 0) << "the connect to 0.0.0.0 went through";
  ASSERT_TRUE(run("otherapp", RowOp::kTcp, "0.0.0.0", port, nullptr, &err));
  EXPECT_EQ(err, 0);
  close(server);
}

}  // namespace
}  // namespace kestrune
