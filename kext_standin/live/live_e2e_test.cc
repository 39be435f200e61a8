// Live interception against the real kernel: packet queue, iptables rules,
// sock_diag and /proc, each test inside a network namespace of its own with
// traffic only on its loopback. Skipped when not root or when the kernel
// refuses a namespace or a queue.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kext_standin/event_log_testing.h"
#include "kext_standin/live/named_probe_testing.h"
#include "kext_standin/live/queue_engine.h"
#include "kext_standin/live/netns_testing.h"
#include "platform/base/log.h"

namespace kestrune {
namespace {

uint16_t PortAt38(const kestrune_info& e) {
  uint16_t port;
  memcpy(&port, reinterpret_cast<const uint8_t*>(&e) + kInfoRemotePortOffset, 2);
  return port;
}

std::string Comm() {
  std::ifstream f("/proc/self/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

// A listening TCP socket on the loopback of `family`, on a free port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(int family, int type = SOCK_STREAM) {
    fd = socket(family, type | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = LoopbackAddress(family, 0, &ss);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    if (type == SOCK_STREAM) listen(fd, 64);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

class LiveE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<TestNetns>();
    if (!ns_->ok()) GTEST_SKIP() << ns_->skip_reason();
    ASSERT_TRUE(ns_->Enter());
    // The guard: no test here may change the rules of the machine itself.
    ASSERT_TRUE(ns_->Inside());
  }
  void TearDown() override {
    live_.reset();
    ns_.reset();
  }

  // Starts live mode blocking what `blocks` says; skips the test when the
  // kernel refuses.
  bool StartLive(std::function<bool(const LiveConnection&)> blocks, bool enforce = true) {
    VerdictFunction verdict = [blocks](const LiveConnection& c) {
      return blocks(c) ? Verdict{true, VerdictReason::kListMatch, 0} : Verdict{};
    };
    QueueEngineConfig config;
    config.enforce = enforce;
    // These tests check whom a connection is attributed to, not how fast
    // (the benchmarks do): a machine busy with other work, or the sanitizer
    // build, must not turn an owner into pid 0.
    config.interceptor.owner_budget = owner_budget_;
    live_ = std::make_unique<QueueEngine>(config, std::move(verdict),
                                       [this](const ConnectionEvent& e) { events_.Add(e.record); });
    // As the daemon would report it: this process is known to the filter,
    // so its first connection is found without scanning the machine.
    std::vector<int> known = known_pids_;
    known.push_back(getpid());
    live_->set_pid_source([known] { return known; });
    if (!live_->Start().ok()) {
      live_.reset();
      return false;
    }
    return true;
  }

  std::string Rules() {
    std::string out, out6;
    ns_->Run({"iptables-nft", "-w", "-S"}, &out);
    ns_->Run({"ip6tables-nft", "-w", "-S"}, &out6);
    return out + out6;
  }

  static size_t Occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

  std::unique_ptr<TestNetns> ns_;
  std::unique_ptr<QueueEngine> live_;
  EventLog events_;
  std::vector<int> known_pids_;  // reported as by the daemon, besides this one
  std::chrono::microseconds owner_budget_ = std::chrono::seconds(1);
};

#define START_OR_SKIP(...)                                              \
  do {                                                                  \
    if (!StartLive(__VA_ARGS__)) GTEST_SKIP() << "live mode refused here"; \
  } while (0)

// Connects to the loopback `port` from a process named `name` (exec'd
// under that name, in this thread's namespace); returns its pid, and its
// wait status through *status (exit status 0 when it connected).
pid_t RunNamedConnect(const char* name, uint16_t port, int timeout_ms, int* status) {
  pid_t pid = StartNamedProbe(name, {"connect", std::to_string(port), "1",
                                     std::to_string(timeout_ms)});
  waitpid(pid, status, 0);
  return pid;
}

TEST_F(LiveE2ETest, BlockedApplicationFailsAllowedOneConnects) {
  START_OR_SKIP([](const LiveConnection& c) { return c.name == "blockedapp"; });
  Listener server(AF_INET);
  ASSERT_GT(server.port, 0);
  uint16_t port = server.port;
  int blocked_status = -1, allowed_status = -1;
  pid_t blocked = RunNamedConnect("blockedapp", port, 1500, &blocked_status);
  pid_t allowed = RunNamedConnect("allowedapp", port, 1500, &allowed_status);
  ASSERT_TRUE(WIFEXITED(blocked_status) && WIFEXITED(allowed_status));
  EXPECT_EQ(WEXITSTATUS(blocked_status), 1) << "the blocked application connected";
  EXPECT_EQ(WEXITSTATUS(allowed_status), 0) << "the allowed application could not connect";

  auto b = events_.WaitFor([&](const kestrune_info& e) { return e.pid == blocked && e.kind == 1; });
  ASSERT_TRUE(b);
  EXPECT_STREQ(b->procName, "blockedapp");
  EXPECT_EQ(b->blocked, 1u);
  auto a = events_.WaitFor([&](const kestrune_info& e) { return e.pid == allowed && e.kind == 1; });
  ASSERT_TRUE(a);
  EXPECT_STREQ(a->procName, "allowedapp");
  EXPECT_EQ(a->blocked, 0u);
  // The SYN retransmitted by the blocked connect was dropped again without a
  // second report.
  EXPECT_EQ(events_.Count([&](const kestrune_info& e) { return e.pid == blocked; }), 1u);
  EXPECT_GE(live_->stats().dropped, 1u);
}

// Connects to the loopback of `family` at `port`, blocking; returns 0 or the
// connect's errno, and how long it took in *ms.
int TimedConnect(int family, uint16_t port, long* ms) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{3, 0};  // a dropped SYN would make connect wait this long
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_storage ss{};
  socklen_t len = LoopbackAddress(family, port, &ss);
  auto start = std::chrono::steady_clock::now();
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  int err = rc == 0 ? 0 : errno;
  *ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
  close(fd);
  return err;
}

// A blocked connect is answered with a reset: it fails at once with
// "connection refused" instead of waiting out its SYN retries.
TEST_F(LiveE2ETest, ABlockedConnectFailsAtOnce) {
  START_OR_SKIP([](const LiveConnection& c) { return c.direction == Direction::kOutgoing; });
  for (int family : {AF_INET, AF_INET6}) {
    Listener server(family);
    if (server.port == 0) continue;  // no IPv6 loopback
    long ms = 0;
    EXPECT_EQ(TimedConnect(family, server.port, &ms), ECONNREFUSED) << family;
    EXPECT_LT(ms, 500) << family;
  }
  EXPECT_GE(live_->stats().rejected, 1u);
}

TEST_F(LiveE2ETest, EventFieldsMatchTheConnectingProcess) {
  START_OR_SKIP([](const LiveConnection&) { return false; });
  Listener server(AF_INET);
  uint16_t client_port = 0;
  ASSERT_TRUE(ConnectLoopback(AF_INET, server.port, 2000, &client_port));
  auto out = events_.WaitFor([&](const kestrune_info& e) {
    return e.kind == 1 && PortAt38(e) == server.port;
  });
  ASSERT_TRUE(out) << "no outgoing event";
  EXPECT_EQ(out->pid, getpid());
  EXPECT_EQ(std::string(out->procName), Comm());
  EXPECT_EQ(out->family, AF_INET);
  EXPECT_EQ(out->remoteAddr.len, 16);
  EXPECT_EQ(out->remoteAddr.family, AF_INET);
  const uint8_t* ip = reinterpret_cast<const uint8_t*>(&*out) + kInfoRemoteIPv4Offset;
  EXPECT_EQ(ip[0], 127);
  EXPECT_EQ(ip[3], 1);
  EXPECT_EQ(out->blocked, 0u);

  // The listener is ours too: the same connection arrives as incoming, from
  // the client's port.
  auto in = events_.WaitFor([&](const kestrune_info& e) {
    return e.kind == 2 && PortAt38(e) == client_port;
  });
  ASSERT_TRUE(in) << "no incoming event";
  EXPECT_EQ(in->pid, getpid());
  EXPECT_EQ(std::string(in->procName), Comm());
  EXPECT_EQ(in->localAddr.port, server.port);
}

TEST_F(LiveE2ETest, IncomingConnectionToAListeningServerIsKindTwo) {
  Listener server(AF_INET);
  int status = -1;
  pid_t server_pid = StartNamedProbe("testserver", {"accept", std::to_string(server.fd)}, server.fd);
  ASSERT_GT(server_pid, 0);
  close(server.fd);
  server.fd = -1;
  known_pids_.push_back(server_pid);
  bool started = StartLive([](const LiveConnection&) { return false; });
  if (!started) {
    kill(server_pid, SIGKILL);
    waitpid(server_pid, &status, 0);
    GTEST_SKIP() << "live mode refused here";
  }
  int status_client = -1;
  pid_t client = RunNamedConnect("testclient", server.port, 2000, &status_client);
  waitpid(server_pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status_client), 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto in = events_.WaitFor([&](const kestrune_info& e) { return e.kind == 2; });
  ASSERT_TRUE(in);
  EXPECT_EQ(in->pid, server_pid);
  EXPECT_STREQ(in->procName, "testserver");
  auto out = events_.WaitFor([&](const kestrune_info& e) { return e.kind == 1; });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->pid, client);
}

// A machine too busy for the packet's budget, made so at will: no budget at
// all, so the packet path tries only the newest few processes, and the
// server is older than forty others. Its SYN waits while the search goes on
// through /proc, and the connection is made, as the server's, not refused as
// of an unknown owner.
TEST_F(LiveE2ETest, AnOwnerBeyondThePacketsBudgetIsFoundAndTheConnectionMade) {
  Listener server(AF_INET);
  pid_t server_pid = fork();
  if (server_pid == 0) {
    prctl(PR_SET_NAME, "oldserver");
    int c = accept(server.fd, nullptr, nullptr);
    _exit(c >= 0 ? 0 : 1);
  }
  close(server.fd);
  server.fd = -1;
  std::vector<pid_t> younger;
  for (int i = 0; i < 40; ++i) {
    pid_t p = fork();
    if (p == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
      pause();
      _exit(0);
    }
    younger.push_back(p);
  }
  owner_budget_ = std::chrono::microseconds(0);
  bool started = StartLive([](const LiveConnection& c) { return c.owner_unknown; });
  int status_client = -1;
  if (started) {
    RunNamedConnect("testclient", server.port, 3000, &status_client);
  }
  for (pid_t p : younger) kill(p, SIGKILL);
  for (pid_t p : younger) waitpid(p, nullptr, 0);
  if (!started) kill(server_pid, SIGKILL);
  int status = -1;
  waitpid(server_pid, &status, 0);
  if (!started) GTEST_SKIP() << "live mode refused here";
  EXPECT_EQ(WEXITSTATUS(status_client), 0) << "the connection was refused";
  auto in = events_.WaitFor([&](const kestrune_info& e) { return e.kind == 2; });
  ASSERT_TRUE(in);
  EXPECT_EQ(in->pid, server_pid);
  EXPECT_EQ(in->blocked, 0u);
  LiveInterceptor::Stats st = live_->stats();
  EXPECT_GE(st.deferred, 1u);
  EXPECT_EQ(st.deferred_found, st.deferred);
}

TEST_F(LiveE2ETest, IPv6LoopbackConnection) {
  Listener server(AF_INET6);
  if (server.port == 0) GTEST_SKIP() << "no IPv6 loopback";
  START_OR_SKIP([](const LiveConnection&) { return false; });
  ASSERT_TRUE(ConnectLoopback(AF_INET6, server.port, 2000));
  auto out = events_.WaitFor([&](const kestrune_info& e) {
    return e.kind == 1 && PortAt38(e) == server.port;
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->family, AF_INET6);
  EXPECT_EQ(out->remoteAddr.len, 28);
  const uint8_t* ip = reinterpret_cast<const uint8_t*>(&*out) + kInfoRemoteIPv6Offset;
  EXPECT_EQ(memcmp(ip, &in6addr_loopback, 16), 0);
  EXPECT_EQ(out->pid, getpid());
}

TEST_F(LiveE2ETest, OutgoingUdpFlowIsReportedOnce) {
  Listener receiver(AF_INET, SOCK_DGRAM);
  ASSERT_GT(receiver.port, 0);
  START_OR_SKIP([](const LiveConnection& c) { return c.protocol == IPPROTO_UDP; },
                /*enforce=*/false);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(receiver.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  }
  auto e = events_.WaitFor([&](const kestrune_info& ev) { return PortAt38(ev) == receiver.port; });
  ASSERT_TRUE(e) << "no event for the UDP flow";
  EXPECT_EQ(e->pid, getpid());
  EXPECT_EQ(e->kind, 1u);
  // Observe mode: reported as blocked, yet every datagram arrived.
  EXPECT_EQ(e->blocked, 1u);
  char buf[4];
  for (int i = 0; i < 3; ++i) {
    pollfd p = {receiver.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(recv(receiver.fd, buf, sizeof buf, 0), 1);
  }
  ASSERT_TRUE(live_->DrainEvents(1000));
  EXPECT_EQ(events_.Count([&](const kestrune_info& ev) { return PortAt38(ev) == receiver.port; }),
            1u);
  close(fd);
}

TEST_F(LiveE2ETest, ObserveModeAcceptsWhatItWouldBlock) {
  START_OR_SKIP([](const LiveConnection&) { return true; }, /*enforce=*/false);
  Listener server(AF_INET);
  ASSERT_TRUE(ConnectLoopback(AF_INET, server.port, 2000));
  auto e = events_.WaitFor([&](const kestrune_info& ev) {
    return ev.kind == 1 && PortAt38(ev) == server.port;
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->blocked, 1u);
  EXPECT_EQ(live_->stats().dropped, 0u);
}

// A SYN from a raw socket has no TCP socket behind it: decided as a process
// with an empty name, reported with pid 0, and never held.
TEST_F(LiveE2ETest, PacketWithoutOwnerIsDecidedAsUnknown) {
  // The verdict function outlives this body when an assertion ends it early
  // (the live filter stops in TearDown), so what it touches is shared.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> names;
  };
  auto seen = std::make_shared<Seen>();
  START_OR_SKIP([seen](const LiveConnection& c) {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->names.push_back(c.name);
    return false;
  });
  int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
  ASSERT_GE(raw, 0);
  uint8_t tcp[20] = {};
  tcp[0] = 0x9c;  // source port 40000
  tcp[1] = 0x40;
  tcp[2] = 0x00;  // destination port 9
  tcp[3] = 0x09;
  tcp[12] = 5 << 4;
  tcp[13] = 0x02;  // SYN
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(raw, tcp, sizeof tcp, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 20);
  auto e = events_.WaitFor([](const kestrune_info& ev) { return ev.kind == 1 && PortAt38(ev) == 9; });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->pid, 0);
  EXPECT_STREQ(e->procName, "");
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    ASSERT_FALSE(seen->names.empty());
    EXPECT_EQ(seen->names[0], "");
  }
  EXPECT_GE(live_->stats().unknown_owner, 1u);
  close(raw);
}

// Eight local flooders fill a short queue faster than a slow verdict
// empties it: the kernel lets the rest pass without a verdict (fail open),
// and the filter says so in its log, with the count.
TEST_F(LiveE2ETest, AFloodThatFillsTheQueueIsCountedAndLogged) {
  CapturingLogSink log;
  QueueEngineConfig config;
  config.max_len = 4;
  config.interceptor.owner_budget = std::chrono::milliseconds(100);
  config.interceptor.counters_interval = std::chrono::milliseconds(100);
  live_ = std::make_unique<QueueEngine>(
      config,
      [](const LiveConnection&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Verdict{};
      },
      [](const ConnectionEvent&) {});
  if (!live_->Start().ok()) {
    live_.reset();
    GTEST_SKIP() << "live mode refused here";
  }
  Listener server(AF_INET);
  ASSERT_GT(server.port, 0);
  std::atomic<bool> serving{true};
  std::thread acceptor([&] {
    while (serving.load()) {
      pollfd p = {server.fd, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        int c = accept(server.fd, nullptr, nullptr);
        if (c >= 0) close(c);
      }
    }
  });
  std::vector<pid_t> flooders;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      while (std::chrono::steady_clock::now() < until) {
        long ms;
        TimedConnect(AF_INET, server.port, &ms);
      }
      _exit(0);
    }
    flooders.push_back(pid);
  }
  for (pid_t pid : flooders) {
    int status;
    waitpid(pid, &status, 0);
  }
  for (int i = 0; i < 30 && log.Count("passed without a verdict") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  serving.store(false);
  acceptor.join();
  EXPECT_GT(live_->stats().unjudged, 0u);
  EXPECT_EQ(log.Count("passed without a verdict (the packet queue was full or not being read: "
                      "fail open)"),
            1u);
}

TEST_F(LiveE2ETest, RulesAreGoneAfterStop) {
  START_OR_SKIP([](const LiveConnection&) { return false; });
  std::string during = Rules();
  EXPECT_EQ(Occurrences(during, "-A OUTPUT -j KESTRUNE_OUT"), 2u) << during;  // IPv4 and IPv6
  EXPECT_EQ(Occurrences(during, "-A INPUT -j KESTRUNE_IN"), 2u) << during;
  EXPECT_NE(during.find("--queue-bypass"), std::string::npos);
  ASSERT_TRUE(live_->Stop());
  std::string after = Rules();
  EXPECT_EQ(after.find("KESTRUNE"), std::string::npos) << after;
  // Without the filter, connections go through as before.
  Listener server(AF_INET);
  EXPECT_TRUE(ConnectLoopback(AF_INET, server.port, 2000));
}

// A filter killed outright leaves its rules; they let traffic pass (queue
// bypass), and the next start removes them before adding its own.
TEST_F(LiveE2ETest, RulesLeftByAKilledFilterAreReplacedOnRestart) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    QueueEngineConfig config;
    QueueEngine live(config, [](const LiveConnection&) { return Verdict{}; }, nullptr);
    char ok = live.Start().ok() ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
  if (ok != 'y') GTEST_SKIP() << "live mode refused here";

  std::string left = Rules();
  ASSERT_NE(left.find("KESTRUNE_OUT"), std::string::npos) << left;
  Listener server(AF_INET);
  EXPECT_TRUE(ConnectLoopback(AF_INET, server.port, 2000)) << "bypass did not let traffic pass";

  CapturingLogSink log;
  START_OR_SKIP([](const LiveConnection&) { return false; });
  EXPECT_EQ(log.Count("left by an earlier run"), 1u);
  std::string now = Rules();
  EXPECT_EQ(Occurrences(now, "-A OUTPUT -j KESTRUNE_OUT"), 2u) << now;
  EXPECT_EQ(Occurrences(now, "-N KESTRUNE_OUT"), 2u) << now;
  ASSERT_TRUE(live_->Stop());
  EXPECT_EQ(Rules().find("KESTRUNE"), std::string::npos);
}

TEST_F(LiveE2ETest, SecondLiveFilterInTheSameNamespaceIsRefused) {
  START_OR_SKIP([](const LiveConnection&) { return false; });
  CapturingLogSink log;
  QueueEngine second(QueueEngineConfig(), [](const LiveConnection&) { return Verdict{}; }, nullptr);
  EXPECT_FALSE(second.Start().ok());
  EXPECT_EQ(log.Count("another filter already intercepts"), 1u);
  // The first one's rules are untouched.
  EXPECT_EQ(Occurrences(Rules(), "-A OUTPUT -j KESTRUNE_OUT"), 2u);
}

}  // namespace
}  // namespace kestrune
