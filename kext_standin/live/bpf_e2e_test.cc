// The real stand-in with the BPF engine: `kestrunenke` started with
// KESTRUNE_LIVE_ENGINE=bpf on a cgroup of the test's own, inside a network
// namespace of the test's own, set up through KestruneClient, its events read
// from a monitoring channel. Only processes the test moves into the cgroup
// are judged; traffic stays on the namespace's loopback. Skipped (saying
// what is missing) without root, cgroup v2 or the BPF syscall.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <chrono>
#include <string>
#include <vector>

#include "kext_client/kestrune_client.h"
#include "kext_standin/connection_records.h"
#include "kext_standin/event_log_testing.h"
#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/live/raw_packet_testing.h"
#include "kext_standin/live/row_actions_testing.h"
#include "kext_standin/standin_process.h"
#include "platform/base/root_prefix.h"
#include "platform/service/journal_fake.h"

namespace kestrune {
namespace {

long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

sockaddr_storage Addr(const char* text, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, text, &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    *len = sizeof *a4;
  } else {
    inet_pton(AF_INET6, text, &a6->sin6_addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    *len = sizeof *a6;
  }
  return ss;
}

// A blocking TCP connect: 0 when connected, else the errno.
int TryConnect(const char* addr, uint16_t port, int fd = -1) {
  socklen_t len;
  sockaddr_storage ss = Addr(addr, port, &len);
  bool own = fd < 0;
  if (own) fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  int err = rc == 0 ? 0 : errno;
  if (own) close(fd);
  return err;
}

int Listener(int family, uint16_t* port, int type = SOCK_STREAM) {
  socklen_t len;
  sockaddr_storage ss = Addr(family == AF_INET ? "127.0.0.1" : "::1", 0, &len);
  int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  if (type == SOCK_STREAM && listen(fd, 1024) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// Accepts and closes connections until killed.
pid_t Acceptor(int listener) {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) {
      int c = accept(listener, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  }
  return pid;
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

class BpfStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<TestNetns>();
    if (!ns_->ok()) GTEST_SKIP() << ns_->skip_reason();
    cg_ = std::make_unique<TestCgroup>();
    if (!cg_->ok()) GTEST_SKIP() << cg_->skip_reason();
    ASSERT_TRUE(ns_->Enter());
    ASSERT_TRUE(ns_->Inside());
    // Ping sockets for every group, nobody's too, in this namespace only.
    ASSERT_EQ(ns_->Run({"sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 2147483647"}), 0);
    test_root_ = std::make_unique<ScopedTestRoot>("ksb");
    root_ = test_root_->path();
  }
  void TearDown() override {
    monitor_.reset();
    standin_.reset();
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    test_root_.reset();
    cg_.reset();
    ns_.reset();
  }

  std::vector<std::string> Env(const char* mode) {
    std::vector<std::string> env = {std::string("KESTRUNE_LIVE=") + mode,
                                    "KESTRUNE_LIVE_ENGINE=bpf",
                                    "KESTRUNE_LIVE_CGROUP=" + cg_->path()};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  // Starts the stand-in and waits until the programs are attached (the
  // control answers a moment before), then opens a monitoring channel.
  bool StartStandin(const char* mode = "enforce", std::vector<std::string> extra = {}) {
    // The log file is shared by every stand-in of the test: look past what
    // an earlier one wrote.
    size_t seen = standin_ ? standin_->log().size() : 0;
    std::vector<std::string> env = Env(mode);
    env.insert(env.end(), extra.begin(), extra.end());
    standin_ = std::make_unique<StandinProcess>(root_, env);
    if (!standin_->Start()) return false;
    long deadline = NowMs() + 10000;
    while (standin_->log().find("bpf engine", seen) == std::string::npos) {
      if (NowMs() > deadline || standin_->Wait(0) != -2) return false;
      usleep(5000);
    }
    monitor_ = std::make_unique<EventMonitor>();
    return monitor_->ok();
  }

  // Runs `fn` in a child named `name` inside the test cgroup and returns
  // its exit status (-1 when it did not exit normally). *pid gets its pid.
  int InCgroup(const char* name, const std::function<int()>& fn, pid_t* pid = nullptr,
               bool nobody = false) {
    pid_t child = Spawn(name, fn, nobody);
    if (pid != nullptr) *pid = child;
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The same without waiting; the child is killed at the end of the test.
  // With `nobody` it runs as user and group nobody (65534), an attacker
  // without privilege.
  pid_t Spawn(const char* name, const std::function<int()>& fn, bool nobody = false) {
    int ready[2], go[2];
    if (pipe(ready) != 0) return -1;
    if (pipe(go) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      close(go[1]);
      if (!cg_->Join()) _exit(99);
      if (nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(98);
      }
      close(ready[1]);
      char c;
      // On once it has its name (the filter goes by the name from exec: a
      // rename would change nothing).
      while (read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      close(go[0]);
      _exit(fn());
    }
    close(ready[1]);
    close(go[0]);
    char c;
    // The pipe closes once the child is in the cgroup.
    while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    // Before a filter runs there is nobody to tell the name.
    if (access((cg_->pin_dir() + "/ks_exec_names").c_str(), F_OK) == 0) {
      EXPECT_TRUE(SetExecName(cg_->pin_dir(), child, name)) << name;
    }
    close(go[1]);
    return child;
  }
  pid_t Keep(pid_t p) {
    children_.push_back(p);
    return p;
  }

  // The pinned attachments' link ids, by file name.
  std::vector<std::pair<std::string, uint32_t>> PinnedLinks() {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const char* p : {"ks_connect4", "ks_connect6", "ks_sendmsg4", "ks_sendmsg6",
                          "ks_ingress", "ks_egress", "ks_sock_create", "ks_sockops"}) {
      std::string path = cg_->pin_dir() + "/link_" + p;
      int fd = bpf_obj_get(path.c_str());
      uint32_t id = 0;
      if (fd >= 0) {
        bpf_link_info info{};
        uint32_t len = sizeof info;
        if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) id = info.id;
        close(fd);
      }
      out.emplace_back(p, id);
    }
    return out;
  }
  uint32_t AttachedPrograms() { return cg_->AttachedPrograms(); }

  std::unique_ptr<TestNetns> ns_;
  std::unique_ptr<TestCgroup> cg_;
  std::unique_ptr<ScopedTestRoot> test_root_;
  std::string root_;
  std::unique_ptr<StandinProcess> standin_;
  std::unique_ptr<EventMonitor> monitor_;
  std::vector<pid_t> children_;
  std::vector<std::string> extra_env_;
  KestruneClient client_;
};

#define START_OR_FAIL(...)                                                   \
  do {                                                                       \
    if (!StartStandin(__VA_ARGS__)) {                                        \
      FAIL() << "the stand-in did not start: " << (standin_ ? standin_->log() : ""); \
    }                                                                        \
  } while (0)

TEST_F(BpfStandinTest, ListWhitelistAndBlockAllOutgoing) {
  START_OR_FAIL();
  uint16_t port;
  int listener = Listener(AF_INET, &port);
  ASSERT_GE(listener, 0);
  Keep(Acceptor(listener));
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("blockedapp/*/*//"));
  pid_t blocked_pid, allowed_pid;
  long t0 = NowMs();
  // A blocked connect fails at once with EPERM.
  EXPECT_EQ(InCgroup("blockedapp", [&] { return TryConnect("127.0.0.1", port); }, &blocked_pid),
            EPERM);
  EXPECT_LT(NowMs() - t0, 1000);
  EXPECT_EQ(InCgroup("allowedapp", [&] { return TryConnect("127.0.0.1", port); }, &allowed_pid), 0);
  auto b = monitor_->WaitFor([&](const kestrune_info& e) { return e.pid == blocked_pid; });
  ASSERT_TRUE(b) << monitor_->Dump() << standin_->log();
  EXPECT_EQ(b->kind, 1u);
  EXPECT_EQ(b->blocked, 1u);
  EXPECT_STREQ(b->procName, "blockedapp");
  EXPECT_EQ(EventRemotePort(*b), port);
  auto a = monitor_->WaitFor([&](const kestrune_info& e) { return e.pid == allowed_pid; });
  ASSERT_TRUE(a);
  EXPECT_EQ(a->blocked, 0u);

  // Whitelist: only the listed name at the listed address.
  ASSERT_TRUE(client_.cfgWhiteList(1));
  ASSERT_TRUE(client_.addApp("allowedapp/127.0.0.1/*//"));
  EXPECT_EQ(InCgroup("allowedapp", [&] { return TryConnect("127.0.0.1", port); }), 0);
  EXPECT_EQ(InCgroup("otherapp", [&] { return TryConnect("127.0.0.1", port); }), EPERM);
  // Every outgoing connection blocked, whitelisted or not.
  ASSERT_TRUE(client_.cfgBlockAllOut(1));
  EXPECT_EQ(InCgroup("allowedapp", [&] { return TryConnect("127.0.0.1", port); }), EPERM);
  ASSERT_TRUE(client_.cfgBlockAllOut(0));
  ASSERT_TRUE(client_.cfgKextEnabled(0));
  EXPECT_EQ(InCgroup("otherapp", [&] { return TryConnect("127.0.0.1", port); }), 0);
  // This test process is outside the cgroup: never judged.
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  EXPECT_EQ(TryConnect("127.0.0.1", port), 0);
  close(listener);
}

// Each rule counts the connections it decided, in the kernel, and option 30
// says so: after three blocked connects and one that no rule decides.
TEST_F(BpfStandinTest, RulesSayHowOftenTheyDecided) {
  START_OR_FAIL();
  uint16_t port;
  int listener = Listener(AF_INET, &port);
  ASSERT_GE(listener, 0);
  Keep(Acceptor(listener));
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("hitapp/127.0.0.1/*//"));
  ASSERT_TRUE(client_.addApp("hitapp/127.0.0.3/*//"));
  int64_t t0 = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(InCgroup("hitapp", [&] { return TryConnect("127.0.0.1", port); }), EPERM);
  }
  EXPECT_EQ(InCgroup("otherapp", [&] { return TryConnect("127.0.0.1", port); }), 0);
  std::optional<std::string> hits = client_.readRuleHits();
  ASSERT_TRUE(hits);
  size_t tab = hits->find("hitapp/127.0.0.1/*//\t3\t");
  ASSERT_EQ(tab, 0u) << *hits;
  int64_t last = strtoll(hits->c_str() + strlen("hitapp/127.0.0.1/*//\t3\t"), nullptr, 10);
  EXPECT_GE(last, t0 - 1000) << *hits;  // the kernel's clock against this one's
  EXPECT_NE(hits->find("\nhitapp/127.0.0.3/*//\t0\t0\n"), std::string::npos) << *hits;
  close(listener);
}

TEST_F(BpfStandinTest, IncomingBlockedAndABlockedUdpServerGetsNoDatagram) {
  START_OR_FAIL();
  uint16_t tport, uport;
  int tl = -1, ul = -1;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Servers inside the cgroup: their sockets are judged at ingress.
  pid_t tcp_server = Keep(Spawn("tcpserver", [&] {
    tl = Listener(AF_INET, &tport);
    if (write(ready[1], &tport, 2) != 2) return 1;
    for (;;) pause();
  }));
  ASSERT_EQ(read(ready[0], &tport, 2), 2);
  int counts[2];
  ASSERT_EQ(pipe(counts), 0);
  pid_t udp_server = Keep(Spawn("udpserver", [&] {
    ul = Listener(AF_INET, &uport, SOCK_DGRAM);
    if (write(ready[1], &uport, 2) != 2) return 1;
    char buf[16];
    for (;;) {
      if (recv(ul, buf, sizeof buf, 0) > 0 && write(counts[1], "d", 1) != 1) return 1;
    }
  }));
  ASSERT_EQ(read(ready[0], &uport, 2), 2);
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.cfgBlockIncon(1));
  EXPECT_FALSE(ConnectLoopback(AF_INET, tport, 500));
  auto in = monitor_->WaitFor([&](const kestrune_info& e) { return e.kind == 2 && e.pid == tcp_server; });
  ASSERT_TRUE(in) << monitor_->Dump();
  EXPECT_STREQ(in->procName, "tcpserver");
  EXPECT_EQ(in->blocked, 1u);
  ASSERT_TRUE(client_.cfgBlockIncon(0));
  EXPECT_TRUE(ConnectLoopback(AF_INET, tport, 2000));

  // A listed UDP server: twenty datagrams, none delivered, one event.
  ASSERT_TRUE(client_.addApp("udpserver/*/*//"));
  socklen_t len;
  sockaddr_storage to = Addr("127.0.0.1", uport, &len);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (int i = 0; i < 20; ++i) sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len);
  EXPECT_FALSE(Readable(counts[0], 300)) << "the blocked server got a datagram";
  auto udp_event = [&](const kestrune_info& e) { return e.kind == 2 && e.pid == udp_server; };
  ASSERT_TRUE(monitor_->WaitFor(udp_event)) << monitor_->Dump();
  // The rule goes: the same flow's next datagram arrives, reported again as allowed.
  ASSERT_TRUE(client_.removeApp("udpserver/*/*//"));
  sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len);
  EXPECT_TRUE(Readable(counts[0], 2000));
  ASSERT_TRUE(monitor_->WaitFor([&](const kestrune_info& e) { return udp_event(e) && !e.blocked; }));
  EXPECT_EQ(monitor_->Count(udp_event), 2u) << monitor_->Dump();
  close(s);
}

TEST_F(BpfStandinTest, AListenerMadeBeforeTheStandinStartedIsJudgedForItsOwner) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The server started before the filter, so no exec of it was seen: it
  // goes by its executable's file name, here a copy of sleep(1) named
  // earlysrv that holds the listener across its exec.
  const std::string earlysrv = root_ + "/earlysrv";
  ASSERT_EQ(system(("cp /bin/sleep " + earlysrv).c_str()), 0);
  pid_t server = Keep(Spawn("earlysrv", [&] {
    uint16_t port;
    int l = Listener(AF_INET, &port);
    if (l < 0 || write(ready[1], &port, 2) != 2) return 1;
    fcntl(l, F_SETFD, 0);
    execl(earlysrv.c_str(), "earlysrv", "1000", static_cast<char*>(nullptr));
    return 1;
  }));
  uint16_t port;
  ASSERT_EQ(read(ready[0], &port, 2), 2);
  START_OR_FAIL();
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("earlysrv/*/*//"));
  EXPECT_FALSE(ConnectLoopback(AF_INET, port, 500));
  auto in = monitor_->WaitFor([&](const kestrune_info& e) { return e.kind == 2; });
  ASSERT_TRUE(in) << monitor_->Dump();
  EXPECT_EQ(in->pid, server);
  EXPECT_STREQ(in->procName, "earlysrv");
  EXPECT_EQ(in->blocked, 1u);
}

TEST_F(BpfStandinTest, EventNamesTheExactProcessThatForkedConnectedAndExited) {
  START_OR_FAIL("observe");
  uint16_t port;
  int listener = Listener(AF_INET, &port);
  Keep(Acceptor(listener));
  // Observe mode: a listed name connects, and is reported as blocked.
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("quickone/*/*//"));
  EXPECT_EQ(InCgroup("quickone", [&] { return TryConnect("127.0.0.1", port); }), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  InCgroup("parentproc", [&] {
    pid_t g = fork();
    if (g == 0) {
      SetExecName(cg_->pin_dir(), getpid(), "quickone");
      TryConnect("127.0.0.1", port);
      _exit(0);
    }
    return write(p[1], &g, sizeof g) == sizeof g ? 0 : 1;
  });
  pid_t grandchild = 0;
  ASSERT_EQ(read(p[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  auto e = monitor_->WaitFor([&](const kestrune_info& e) { return e.kind == 1 && EventRemotePort(e) == port; });
  ASSERT_TRUE(e) << monitor_->Dump();
  ASSERT_TRUE(e = monitor_->WaitFor([&](const kestrune_info& i) {
    return i.kind == 1 && EventRemotePort(i) == port && i.pid == grandchild;
  })) << monitor_->Dump();
  EXPECT_STREQ(e->procName, "quickone");
  EXPECT_EQ(e->blocked, 1u);
  close(listener);
}

TEST_F(BpfStandinTest, DecoyChildAndPassedSocketDoNotCarryABlockedConnectThrough) {
  START_OR_FAIL();
  uint16_t port;
  int listener = Listener(AF_INET, &port);
  Keep(Acceptor(listener));
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("blockedapp/*/*//"));
  // A child renamed "decoy" holds the same socket while the blocked
  // application connects it, fifty times.
  EXPECT_EQ(InCgroup("blockedapp", [&] {
              int through = 0;
              for (int i = 0; i < 50; ++i) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                pid_t d = fork();
                if (d == 0) {
                  SetExecName(cg_->pin_dir(), getpid(), "decoy");
                  pause();
                  _exit(0);
                }
                if (TryConnect("127.0.0.1", port, fd) == 0) ++through;
                kill(d, SIGKILL);
                waitpid(d, nullptr, 0);
                close(fd);
              }
              return through;
            }),
            0);
  // The socket handed to another process, which holds it, while the blocked
  // application connects; and the other way round: the blocked application's
  // socket connected by nobody else gets nothing through either.
  EXPECT_EQ(InCgroup("blockedapp", [&] {
              int sv[2];
              if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 90;
              pid_t holder = fork();
              if (holder == 0) {
                SetExecName(cg_->pin_dir(), getpid(), "holder");
                char b;
                char ctl[CMSG_SPACE(sizeof(int))];
                iovec iov{&b, 1};
                msghdr m{};
                m.msg_iov = &iov;
                m.msg_iovlen = 1;
                m.msg_control = ctl;
                m.msg_controllen = sizeof ctl;
                for (;;) {
                  if (recvmsg(sv[1], &m, 0) <= 0) _exit(0);
                  m.msg_controllen = sizeof ctl;
                }
              }
              int through = 0;
              for (int i = 0; i < 50; ++i) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                char ctl[CMSG_SPACE(sizeof(int))] = {};
                char b = 's';
                iovec iov{&b, 1};
                msghdr m{};
                m.msg_iov = &iov;
                m.msg_iovlen = 1;
                m.msg_control = ctl;
                m.msg_controllen = sizeof ctl;
                cmsghdr* c = CMSG_FIRSTHDR(&m);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int));
                memcpy(CMSG_DATA(c), &fd, sizeof fd);
                if (sendmsg(sv[0], &m, 0) != 1) return 91;
                if (TryConnect("127.0.0.1", port, fd) == 0) ++through;
                close(fd);
              }
              kill(holder, SIGKILL);
              waitpid(holder, nullptr, 0);
              return through;
            }),
            0);
  // Every blocked connect was credited to the blocked application.
  EXPECT_EQ(monitor_->Count([](const kestrune_info& e) { return e.kind == 1 && !e.blocked; }), 0u);
  close(listener);
}

TEST_F(BpfStandinTest, DatagramFlowReportedOnceAndJudgedAgainAfterARuleChange) {
  START_OR_FAIL();
  uint16_t port;
  int sink = Listener(AF_INET, &port, SOCK_DGRAM);
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  // One unconnected and one connected socket, five datagrams each, then (once
  // the rule is there) one more each.
  pid_t sender = Keep(Spawn("udpsender", [&] {
    socklen_t len;
    sockaddr_storage to = Addr("127.0.0.1", port, &len);
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int c = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&to), len) != 0) return 1;
    for (int i = 0; i < 5; ++i) {
      sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len);
      send(c, "y", 1, 0);
    }
    char b;
    if (write(done[1], "1", 1) != 1 || read(go[0], &b, 1) != 1) return 1;
    char r[2];
    r[0] = sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len) < 0 && errno == EPERM;
    r[1] = send(c, "y", 1, 0) < 0 && errno == EPERM;
    return write(done[1], r, 2) == 2 ? 0 : 1;
  }));
  char b;
  ASSERT_EQ(read(done[0], &b, 1), 1);
  auto mine = [&](const kestrune_info& e) { return e.pid == sender && e.kind == 1; };
  ASSERT_TRUE(monitor_->WaitFor([&](const kestrune_info& e) { return mine(e); }));
  usleep(200 * 1000);
  EXPECT_EQ(monitor_->Count(mine), 2u) << "one event per flow: " << monitor_->Dump();
  ASSERT_TRUE(client_.addApp("udpsender/127.0.0.1/*//"));
  ASSERT_EQ(write(go[1], "g", 1), 1);
  char r[2];
  ASSERT_EQ(read(done[0], r, 2), 2);
  EXPECT_EQ(r[0], 1) << "the unconnected flow's next datagram was not blocked";
  EXPECT_EQ(r[1], 1) << "the connected flow's next datagram was not blocked";
  ASSERT_TRUE(monitor_->WaitFor([&](const kestrune_info& e) { return mine(e) && e.blocked; }));
  usleep(200 * 1000);
  EXPECT_EQ(monitor_->Count(mine), 4u) << monitor_->Dump();
  close(sink);
}

TEST_F(BpfStandinTest, Ipv6AndIpv4CarriedInIpv6) {
  START_OR_FAIL();
  uint16_t port;
  int listener = Listener(AF_INET6, &port);
  ASSERT_GE(listener, 0);
  Keep(Acceptor(listener));
  uint16_t port4;
  int listener4 = Listener(AF_INET, &port4);
  Keep(Acceptor(listener4));
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("v6app/::1/*//"));
  ASSERT_TRUE(client_.addApp("v4app/127.0.0.1/*//"));
  pid_t v6pid;
  EXPECT_EQ(InCgroup("v6app", [&] { return TryConnect("::1", port); }, &v6pid), EPERM);
  EXPECT_EQ(InCgroup("v4app", [&] { return TryConnect("::1", port); }), 0);
  // A v6 socket to ::ffff:127.0.0.1 is judged as 127.0.0.1.
  pid_t mapped;
  EXPECT_EQ(InCgroup("v4app", [&] {
              socklen_t len;
              sockaddr_storage ss = Addr("::ffff:127.0.0.1", port4, &len);
              int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
              return connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
            }, &mapped),
            EPERM);
  auto e6 = monitor_->WaitFor([&](const kestrune_info& e) { return e.pid == v6pid; });
  ASSERT_TRUE(e6);
  EXPECT_EQ(e6->family, AF_INET6);
  EXPECT_EQ(e6->remoteAddr.len, 28);
  EXPECT_EQ(e6->remoteAddr.data[19], 1);
  auto e4 = monitor_->WaitFor([&](const kestrune_info& e) { return e.pid == mapped; });
  ASSERT_TRUE(e4);
  EXPECT_EQ(e4->family, AF_INET);
  EXPECT_EQ(e4->remoteAddr.data[0], 127);
  close(listener);
  close(listener4);
}

TEST_F(BpfStandinTest, DigestCheckUsesTheProcessListsDigests) {
  START_OR_FAIL();
  uint16_t port;
  int listener = Listener(AF_INET, &port);
  Keep(Acceptor(listener));
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.cfgCheckHash(1));
  const std::string good(40, 'a'), other(40, 'b');
  ASSERT_TRUE(client_.addApp("hashed/*/*/" + good + "/"));
  // The process list as the daemon sends it: pid, command, path, digest.
  auto run = [&](const std::string& digest) {
    int go[2];
    if (pipe(go) != 0) return -1;
    pid_t child = Spawn("hashed", [&] {
      char b;
      if (read(go[0], &b, 1) != 1) return 98;
      return TryConnect("127.0.0.1", port);
    });
    kestrune_proc p{};
    p.pid = child;
    memcpy(p.command, "hashed", 6);
    // The program the child runs (this one's, as a fork): the filter takes a
    // digest only for the program that runs.
    if (readlink("/proc/self/exe", p.path, sizeof p.path - 1) <= 0) return -4;
    memcpy(p.hash, digest.data(), digest.size());
    if (!client_.addProc(&p)) return -2;
    if (write(go[1], "g", 1) != 1) return -3;
    int status = -1;
    waitpid(child, &status, 0);
    close(go[0]);
    close(go[1]);
    client_.removeProc(child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run(good), EPERM);
  EXPECT_EQ(run(other), 0);
  // With the check off the digest plays no part.
  ASSERT_TRUE(client_.cfgCheckHash(0));
  EXPECT_EQ(run(other), EPERM);
  // The event carries the digest from the process list.
  auto e = monitor_->WaitFor([&](const kestrune_info& e) { return std::string(e.hash) == good; });
  ASSERT_TRUE(e) << monitor_->Dump();
  close(listener);
}

TEST_F(BpfStandinTest, EightFloodersGetNothingThroughWhileTheStandinIsStoppedAndLostEventsAreCounted) {
  START_OR_FAIL();
  uint16_t port;
  int listener = Listener(AF_INET, &port);
  Keep(Acceptor(listener));
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("blockedapp/*/*//"));
  // A stopped stand-in changes no verdict and delays none.
  ASSERT_EQ(kill(standin_->pid(), SIGSTOP), 0);
  std::vector<pid_t> flooders;
  int results[2];
  ASSERT_EQ(pipe(results), 0);
  for (int i = 0; i < 8; ++i) {
    flooders.push_back(Spawn("blockedapp", [&] {
      int through = 0;
      for (int n = 0; n < 10000; ++n) {
        if (TryConnect("127.0.0.1", port) == 0) ++through;
      }
      return write(results[1], &through, sizeof through) == sizeof through ? 0 : 1;
    }));
  }
  long t0 = NowMs();
  EXPECT_EQ(InCgroup("allowedapp", [&] { return TryConnect("127.0.0.1", port); }), 0);
  EXPECT_LT(NowMs() - t0, 1000);
  int total = 0;
  for (pid_t f : flooders) {
    int through = -1;
    ASSERT_EQ(read(results[0], &through, sizeof through), static_cast<ssize_t>(sizeof through));
    total += through;
    waitpid(f, nullptr, 0);
  }
  EXPECT_EQ(total, 0) << "blocked connects got through";
  ASSERT_EQ(kill(standin_->pid(), SIGCONT), 0);
  // 80,000 events into a ring that holds about 65,000 while nobody read
  // it: the rest were counted, and the count is logged once it reads again.
  long deadline = NowMs() + 5000;
  while (standin_->log().find("connection events lost") == std::string::npos &&
         NowMs() < deadline) {
    usleep(10000);
  }
  EXPECT_NE(standin_->log().find("connection events lost"), std::string::npos) << standin_->log();
  EXPECT_TRUE(monitor_->WaitFor([](const kestrune_info& e) { return e.blocked == 1; }));
  close(listener);
}

TEST_F(BpfStandinTest, KilledStandinKeepsEnforcingAndANewOneTakesOver) {
  START_OR_FAIL();
  uint16_t port;
  int listener = Listener(AF_INET, &port);
  Keep(Acceptor(listener));
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("blockedapp/*/*//"));
  auto before = PinnedLinks();
  for (const auto& [name, id] : before) ASSERT_NE(id, 0u) << name << " is not pinned";
  monitor_.reset();
  standin_->Stop(SIGKILL);
  EXPECT_EQ(InCgroup("blockedapp", [&] { return TryConnect("127.0.0.1", port); }), EPERM);
  EXPECT_EQ(InCgroup("allowedapp", [&] { return TryConnect("127.0.0.1", port); }), 0);

  // A new stand-in swaps its programs into the same attachments (same link
  // ids: never detached), then makes the maps equal to its own state.
  START_OR_FAIL();
  EXPECT_NE(standin_->log().find("took over"), std::string::npos) << standin_->log();
  EXPECT_EQ(PinnedLinks(), before);
  EXPECT_EQ(InCgroup("blockedapp", [&] { return TryConnect("127.0.0.1", port); }), 0)
      << "the new stand-in's state (filtering off) is not in force";
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("blockedapp/*/*//"));
  EXPECT_EQ(InCgroup("blockedapp", [&] { return TryConnect("127.0.0.1", port); }), EPERM);
  // A second stand-in for the same cgroup (under another root) is refused.
  ScopedTestRoot root2 = ScopedTestRoot::Folder("ksb2");
  StandinProcess second(root2.path(), Env("enforce"));
  second.Start();
  EXPECT_NE(second.Wait(5000), -2);
  EXPECT_EQ(second.exit_status(), 1);
  EXPECT_NE(second.log().find("another filter judges"), std::string::npos) << second.log();
  close(listener);
}

// The demo's connections come from the stand-in itself, which here runs
// outside the test cgroup: the engine does not see them, so the demo reports
// them itself, each side once.
TEST_F(BpfStandinTest, DemoOutsideTheCgroupReportsItsOwnConnectionsOnce) {
  START_OR_FAIL("observe", {"KESTRUNE_DEMO=1"});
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
  EXPECT_GE(count, 2u) << monitor_->Dump();
  EXPECT_EQ(count % 2, 0u) << monitor_->Dump();
  EXPECT_EQ(standin_->Wait(0), -2) << "the stand-in ended:\n" << standin_->log();
}

// A stop leaves the programs judging with the last state (a restart opens
// no gap); only `kestrunenke --unload` detaches them, and not while a
// filter runs.
TEST_F(BpfStandinTest, SigtermKeepsTheLastStateJudgingUntilAnUnload) {
  START_OR_FAIL();
  uint16_t port;
  int listener = Listener(AF_INET, &port);
  ASSERT_GE(listener, 0);
  Keep(Acceptor(listener));
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("blockedapp/*/*//"));
  auto before = PinnedLinks();
  monitor_.reset();
  EXPECT_EQ(standin_->Stop(SIGTERM), 0);
  EXPECT_EQ(AttachedPrograms(), 10u);
  EXPECT_EQ(PinnedLinks(), before);
  EXPECT_EQ(InCgroup("blockedapp", [&] { return TryConnect("127.0.0.1", port); }), EPERM);
  EXPECT_EQ(InCgroup("allowedapp", [&] { return TryConnect("127.0.0.1", port); }), 0);

  auto unload = [&](std::string* out) {
    return RunProgram({TestProgramPath(kStandinProgram), "--unload"}, root_,
                      {"KESTRUNE_LIVE_CGROUP=" + cg_->path()}, out);
  };
  START_OR_FAIL();
  std::string out;
  EXPECT_EQ(unload(&out), 1);
  EXPECT_NE(out.find("a filter is running for " + cg_->path() + "; stop it first"),
            std::string::npos)
      << out;
  EXPECT_EQ(PinnedLinks(), before);
  monitor_.reset();
  EXPECT_EQ(standin_->Stop(SIGTERM), 0);

  EXPECT_EQ(unload(&out), 0) << out;
  EXPECT_NE(out.find("unloaded: 10 programs of " + cg_->path() + " detached"), std::string::npos)
      << out;
  EXPECT_EQ(AttachedPrograms(), 0u);
  struct stat st;
  EXPECT_NE(stat(cg_->pin_dir().c_str(), &st), 0) << cg_->pin_dir() << " is left";
  EXPECT_EQ(InCgroup("blockedapp", [&] { return TryConnect("127.0.0.1", port); }), 0);
  EXPECT_EQ(unload(&out), 0) << out;
  EXPECT_NE(out.find("no programs were loaded"), std::string::npos) << out;
  close(listener);
}

// An upgrade to a build whose maps have another layout: the new stand-in
// replaces the programs the stopped one left, with its own state (from the
// file) in force before the old programs go, and says so. A child connects
// in a loop across the stop and the start: nothing gets through.
TEST_F(BpfStandinTest, AnUpgradeThatChangedTheMapsReplacesTheProgramsWithoutAGap) {
  test_root_->Write("/etc/kestrune.conf", "ksEnabled:1\nksBlockAllOut:1\n");
  START_OR_FAIL();
  uint16_t port;
  int listener = Listener(AF_INET, &port);
  ASSERT_GE(listener, 0);
  Keep(Acceptor(listener));
  auto before = PinnedLinks();
  monitor_.reset();
  EXPECT_EQ(standin_->Stop(SIGTERM), 0);
  // As a build of another layout would have stamped its pins.
  std::string stamp = cg_->pin_dir() + "/layout";
  ASSERT_EQ(unlink(stamp.c_str()), 0);
  ASSERT_EQ(symlink("0123456789abcdef", stamp.c_str()), 0);

  int stop[2], result[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t flooder = Keep(Spawn("anyapp", [&] {
    long counts[2] = {0, 0};  // tries, through
    while (!Readable(stop[0], 0)) {
      if (TryConnect("127.0.0.1", port) != EPERM) ++counts[1];
      ++counts[0];
    }
    return write(result[1], counts, sizeof counts) == sizeof counts ? 0 : 1;
  }));
  ASSERT_GT(flooder, 0);
  START_OR_FAIL();
  ASSERT_EQ(write(stop[1], "s", 1), 1);
  long counts[2] = {0, -1};
  ASSERT_EQ(read(result[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  EXPECT_EQ(counts[1], 0) << "of " << counts[0] << " connects";
  EXPECT_NE(standin_->log().find("replaced the programs left pinned by an earlier stand-in: their "
                                 "maps' layout differed"),
            std::string::npos)
      << standin_->log();
  auto after = PinnedLinks();
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_NE(after[i].second, 0u) << after[i].first;
    EXPECT_NE(after[i].second, before[i].second) << after[i].first << " was not replaced";
  }
  EXPECT_EQ(AttachedPrograms(), 10u);
  EXPECT_EQ(InCgroup("anyapp", [&] { return TryConnect("127.0.0.1", port); }), EPERM);
  for (int fd : {stop[0], stop[1], result[0], result[1]}) close(fd);
  close(listener);
}

TEST_F(BpfStandinTest, WithoutTheBpfEngineAutoFallsBackToTheQueueAndSaysWhy) {
  standin_ = std::make_unique<StandinProcess>(
      root_, std::vector<std::string>{"KESTRUNE_LIVE=enforce",
                                      "KESTRUNE_LIVE_CGROUP=/nonexistent/cgroup"});
  ASSERT_TRUE(standin_->Start()) << standin_->log();
  long deadline = NowMs() + 5000;
  while (standin_->log().find("using the nfqueue engine") == std::string::npos &&
         NowMs() < deadline) {
    usleep(10000);
  }
  EXPECT_NE(standin_->log().find("using the nfqueue engine, the bpf engine cannot start: no "
                                 "cgroup v2 folder"),
            std::string::npos)
      << standin_->log();
  EXPECT_EQ(standin_->Stop(SIGTERM), 0);
}

// The engine's records reach the journal with what only the kernel saw (the
// protocol), and leave the stand-in's channels with the word that carried
// it cleared.
TEST_F(BpfStandinTest, JournalRecordsCarryTheProtocol) {
  std::string path = root_ + "/run/systemd/journal/socket";
  ASSERT_TRUE(MakeParentDirs(path).ok());
  int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(journal, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  extra_env_ = {"KESTRUNE_JOURNAL=blocked"};
  START_OR_FAIL();
  uint16_t port;
  int listener = Listener(AF_INET, &port);
  ASSERT_GE(listener, 0);
  Keep(Acceptor(listener));
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("blockedapp/127.0.0.1/*//"));
  pid_t tcp_pid, udp_pid;
  EXPECT_EQ(InCgroup("blockedapp", [&] { return TryConnect("127.0.0.1", port); }, &tcp_pid), EPERM);
  EXPECT_EQ(InCgroup("blockedapp",
                     [&] {
                       socklen_t len;
                       sockaddr_storage ss = Addr("127.0.0.1", 9, &len);
                       int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                       int rc = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len);
                       return rc < 0 ? errno : 0;
                     },
                     &udp_pid),
            EPERM);
  std::map<pid_t, std::vector<JournalField>> by_pid;
  long deadline = NowMs() + 5000;
  while (by_pid.size() < 2 && NowMs() < deadline) {
    if (!Readable(journal, 100)) continue;
    std::string buf(kMaxJournalEntryBytes, '\0');
    ssize_t n = recv(journal, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    std::vector<JournalField> f;
    ASSERT_TRUE(DecodeJournalEntry(std::string_view(buf.data(), static_cast<size_t>(n)), &f));
    const std::string* pid = FindJournalField(f, "KESTRUNE_PID");
    if (pid != nullptr) by_pid[atoi(pid->c_str())] = f;
  }
  close(journal);
  ASSERT_EQ(by_pid.count(tcp_pid), 1u) << standin_->log();
  ASSERT_EQ(by_pid.count(udp_pid), 1u) << standin_->log();
  for (auto [pid, proto] : {std::pair{tcp_pid, "tcp"}, std::pair{udp_pid, "udp"}}) {
    const std::vector<JournalField>& f = by_pid[pid];
    EXPECT_EQ(*FindJournalField(f, "KESTRUNE_PROTO"), proto);
    EXPECT_EQ(*FindJournalField(f, "KESTRUNE_VERDICT"), "blocked");
    EXPECT_EQ(*FindJournalField(f, "KESTRUNE_REASON"), "list-match");
    EXPECT_EQ(*FindJournalField(f, "KESTRUNE_RULE"), "blockedapp/127.0.0.1/*//");
    EXPECT_EQ(*FindJournalField(f, "KESTRUNE_COMM"), "blockedapp");
    EXPECT_EQ(*FindJournalField(f, "KESTRUNE_REMOTE_ADDR"), "127.0.0.1");
  }
  auto e = monitor_->WaitFor([&](const kestrune_info& i) { return i.pid == udp_pid; });
  ASSERT_TRUE(e) << monitor_->Dump();
  EXPECT_EQ(e->unused4, 0);
}

// Attacks of an unprivileged user on a blocked application, each of which
// got through before: the attacker and the application run as nobody.

// Counts the datagrams (or, on a pipe, the bytes) that arrive at `fd` until
// none has come for `ms`.
int CountDatagrams(int fd, int ms) {
  int n = 0;
  char buf[1];
  while (Readable(fd, ms)) {
    if (read(fd, buf, sizeof buf) <= 0) break;
    ++n;
  }
  return n;
}

// A datagram or a SYN behind IPv6 extension headers (up to 12, what this
// kernel delivers at all, and an atomic fragment header) reaches a blocked
// server no more than one without them; a blocked listener answers no SYN,
// with block-incoming on too. With filtering off the same packets arrive.
TEST_F(BpfStandinTest, ExtensionHeadersCarryNothingToABlockedServer) {
  START_OR_FAIL();
  int ready[2], counts[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(counts), 0);
  Keep(Spawn("blockedsrv", [&] {
    uint16_t port;
    int u = Listener(AF_INET6, &port, SOCK_DGRAM);
    if (u < 0 || write(ready[1], &port, 2) != 2) return 1;
    uint16_t tport;
    int t = Listener(AF_INET6, &tport);
    if (t < 0 || write(ready[1], &tport, 2) != 2) return 1;
    char buf[16];
    for (;;) {
      if (recv(u, buf, sizeof buf, 0) > 0 && write(counts[1], "d", 1) != 1) return 1;
    }
  }, true));
  uint16_t uport, tport;
  ASSERT_EQ(read(ready[0], &uport, 2), 2);
  ASSERT_EQ(read(ready[0], &tport, 2), 2);
  struct Shape {
    int ext;
    bool fragment;
  };
  const Shape shapes[] = {{0, false}, {4, false}, {5, false}, {8, false}, {12, false},
                          {5, true},  {11, true}};
  auto datagrams = [&] {
    uint16_t sport = 4100;
    for (const Shape& sh : shapes) {
      EXPECT_TRUE(SendRawIpv6(Ipv6Packet(IPPROTO_UDP, sport++, uport, sh.ext, sh.fragment)));
    }
    return CountDatagrams(counts[0], 300);
  };
  auto syn_answered = [&](int ext, bool fragment, uint16_t sport) {
    int raw = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
    bool sent = SendRawIpv6(Ipv6Packet(IPPROTO_TCP, sport, tport, ext, fragment));
    bool answered = sent && SynAckSeen(raw, tport, sport, 300);
    close(raw);
    return answered;
  };
  // Filtering off: each shape arrives, so the kernel delivers them all.
  EXPECT_EQ(datagrams(), 7);
  EXPECT_TRUE(syn_answered(5, false, 4200));
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("blockedsrv/*/*//"));
  EXPECT_EQ(datagrams(), 0) << "datagrams reached the blocked server";
  EXPECT_FALSE(syn_answered(5, false, 4201));
  EXPECT_FALSE(syn_answered(8, true, 4202));
  ASSERT_TRUE(client_.removeApp("blockedsrv/*/*//"));
  ASSERT_TRUE(client_.cfgBlockIncon(1));
  EXPECT_FALSE(syn_answered(5, false, 4203)) << "a SYN reached a listener with block-incoming on";
  EXPECT_EQ(datagrams(), 0);
}

// One refused send does not let the peer's datagrams in, nor does every
// further refused try; with block-all-outgoing and block-incoming on, an
// allowed application's refused send opens nothing either. An allowed send
// still gets its answers.
TEST_F(BpfStandinTest, ARefusedSendOpensNoWayIn) {
  START_OR_FAIL();
  uint16_t peer_port;
  int peer = Listener(AF_INET, &peer_port, SOCK_DGRAM);
  ASSERT_GE(peer, 0);
  // The application: sends to the peer when told, and counts what comes.
  auto app = [&](const char* name, int* sent_errno) {
    int go[2], res[2];
    if (pipe(go) != 0 || pipe(res) != 0) return -1;
    Keep(Spawn(name, [&] {
      uint16_t port;
      int s = Listener(AF_INET, &port, SOCK_DGRAM);
      if (s < 0 || write(res[1], &port, 2) != 2) return 1;
      socklen_t len;
      sockaddr_storage to = Addr("127.0.0.1", peer_port, &len);
      char b;
      while (read(go[0], &b, 1) == 1) {
        int err = sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len) == 1 ? 0 : errno;
        int got = CountDatagrams(s, 300);
        if (write(res[1], &err, sizeof err) != sizeof err ||
            write(res[1], &got, sizeof got) != sizeof got) {
          return 1;
        }
      }
      return 0;
    }, true));
    uint16_t port = 0;
    if (read(res[0], &port, 2) != 2) return -1;
    socklen_t len;
    sockaddr_storage at = Addr("127.0.0.1", port, &len);
    int total = 0;
    for (int round = 0; round < 2; ++round) {
      if (write(go[1], "g", 1) != 1) return -1;
      // The peer answers twenty times from where the send went.
      usleep(50 * 1000);
      CountDatagrams(peer, 0);
      for (int i = 0; i < 20; ++i) {
        sendto(peer, "y", 1, 0, reinterpret_cast<sockaddr*>(&at), len);
      }
      int got = -1;
      if (read(res[0], sent_errno, sizeof *sent_errno) != sizeof *sent_errno ||
          read(res[0], &got, sizeof got) != sizeof got) {
        return -1;
      }
      total += got;
    }
    return total;
  };
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("blockedapp/*/*//"));
  int err = -1;
  EXPECT_EQ(app("blockedapp", &err), 0) << "answers to refused sends reached the application";
  EXPECT_EQ(err, EPERM);
  EXPECT_EQ(app("allowedapp", &err), 40);
  EXPECT_EQ(err, 0);
  ASSERT_TRUE(client_.cfgBlockAllOut(1));
  ASSERT_TRUE(client_.cfgBlockIncon(1));
  EXPECT_EQ(app("allowedapp", &err), 0);
  EXPECT_EQ(err, EPERM);
  close(peer);
}

// A UDP socket that a blocked application connected before the stand-in
// started is judged at its next datagram.
TEST_F(BpfStandinTest, AUdpSocketConnectedBeforeTheStartIsJudged) {
  uint16_t port;
  int server = Listener(AF_INET, &port, SOCK_DGRAM);
  ASSERT_GE(server, 0);
  // Started before the filter, it goes by its executable's name.
  RowProcess app("preudp", RowOp::kUdpEarlier, "127.0.0.1", port, 0,
                 [&] { return cg_->Join() && BecomeNobody(); });
  uint16_t ready;
  ASSERT_TRUE(app.Ready(&ready));
  START_OR_FAIL();
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("preudp/*/*//"));
  ASSERT_TRUE(app.Go());
  int err = -1;
  ASSERT_TRUE(app.Errno(&err));
  EXPECT_EQ(err, EPERM);
  EXPECT_EQ(CountDatagrams(server, 300), 0) << "a datagram reached the server";
  auto e = monitor_->WaitFor([&](const kestrune_info& i) { return i.pid == app.pid(); });
  ASSERT_TRUE(e) << monitor_->Dump();
  EXPECT_STREQ(e->procName, "preudp");
  EXPECT_EQ(e->blocked, 1u);
  close(server);
}

// 0.0.0.0, :: and ::ffff:0.0.0.0 reach the loopback service; rules naming
// 127.0.0.1 and ::1 hold for them, and the event names the address reached.
TEST_F(BpfStandinTest, UnspecifiedAddressesAreJudgedAsTheLoopbackTheyReach) {
  START_OR_FAIL();
  uint16_t p4, p6;
  int l4 = Listener(AF_INET, &p4), l6 = Listener(AF_INET6, &p6);
  ASSERT_GE(l4, 0);
  ASSERT_GE(l6, 0);
  Keep(Acceptor(l4));
  Keep(Acceptor(l6));
  uint16_t up;
  int u = Listener(AF_INET, &up, SOCK_DGRAM);
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("loopapp/127.0.0.1/*//"));
  ASSERT_TRUE(client_.addApp("loopapp/::1/*//"));
  pid_t first;
  EXPECT_EQ(InCgroup("loopapp", [&] { return TryConnect("0.0.0.0", p4); }, &first, true), EPERM);
  EXPECT_EQ(InCgroup("loopapp", [&] { return TryConnect("::", p6); }, nullptr, true), EPERM);
  EXPECT_EQ(InCgroup("loopapp", [&] { return TryConnect("::ffff:0.0.0.0", p4); }, nullptr, true),
            EPERM);
  EXPECT_EQ(InCgroup("loopapp",
                     [&] {
                       socklen_t len;
                       sockaddr_storage to = Addr("0.0.0.0", up, &len);
                       int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                       return sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len) == 1
                                  ? 0
                                  : errno;
                     },
                     nullptr, true),
            EPERM);
  EXPECT_EQ(CountDatagrams(u, 100), 0);
  // Where no rule names loopback, the same connect goes through.
  EXPECT_EQ(InCgroup("otherapp", [&] { return TryConnect("0.0.0.0", p4); }, nullptr, true), 0);
  auto e = monitor_->WaitFor([&](const kestrune_info& i) { return i.pid == first; });
  ASSERT_TRUE(e) << monitor_->Dump();
  EXPECT_EQ(e->blocked, 1u);
  EXPECT_EQ(e->remoteAddr.data[0], 127);
  EXPECT_EQ(e->remoteAddr.data[3], 1);
  close(l4);
  close(l6);
  close(u);
}

// A blocked application's echo requests, from ping sockets of IPv4 and
// IPv6, unconnected or connected, get no reply; another's do.
TEST_F(BpfStandinTest, PingOfABlockedApplicationIsRefused) {
  START_OR_FAIL();
  ASSERT_TRUE(client_.cfgKextEnabled(1));
  ASSERT_TRUE(client_.addApp("pingapp/*/*//"));
  // 0: a reply came; else the send's errno, or -1 when no reply came.
  auto ping = [&](bool v6, bool connected) {
    socklen_t len;
    sockaddr_storage to = Addr(v6 ? "::1" : "127.0.0.1", 0, &len);
    int s = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC,
                   v6 ? static_cast<int>(IPPROTO_ICMPV6) : IPPROTO_ICMP);
    if (s < 0) return 100 + errno;
    std::vector<uint8_t> echo = EchoMessage(v6, false, 0);
    if (connected && connect(s, reinterpret_cast<sockaddr*>(&to), len) != 0) return errno;
    ssize_t n = connected ? send(s, echo.data(), echo.size(), 0)
                          : sendto(s, echo.data(), echo.size(), 0,
                                   reinterpret_cast<sockaddr*>(&to), len);
    if (n < 0) return errno;
    return Readable(s, 300) ? 0 : -1;
  };
  for (bool v6 : {false, true}) {
    for (bool connected : {false, true}) {
      SCOPED_TRACE(std::string(v6 ? "IPv6" : "IPv4") + (connected ? " connected" : ""));
      int blocked = InCgroup("pingapp", [&] { return ping(v6, connected) & 0xff; }, nullptr, true);
      // The IPv6 send reports no error (the kernel drops it quietly): no
      // reply comes.
      EXPECT_TRUE(blocked == EPERM || blocked == 0xff) << blocked;
      EXPECT_EQ(InCgroup("otherapp", [&] { return ping(v6, connected) & 0xff; }, nullptr, true),
                0);
    }
  }
  auto e = monitor_->WaitFor([](const kestrune_info& i) {
    return i.blocked == 1 && std::string(i.procName) == "pingapp";
  });
  ASSERT_TRUE(e) << monitor_->Dump();
  EXPECT_EQ(EventRemotePort(*e), 0);
}

}  // namespace
}  // namespace kestrune
