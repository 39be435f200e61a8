// Ask's latencies, by hand, as root:
//   build/bench/ask_latency [rounds, default 200]
// Inside a network namespace and a cgroup of its own, kestrunenke with the
// bpf engine in whitelist mode with Ask on and KestruneNotify with the
// console front-end. Each round a process in the cgroup connects to a
// loopback listener outside it; measured:
//   - connect -> question on screen: from the connect to the notifier's
//     "ask N:" line read here;
//   - answer -> the held connection completes: from writing "answer N allow
//     once" to the notifier to the connect's return in the connecting
//     process (both on CLOCK_MONOTONIC).
// Then the kernel's fast path for an application with a rule (this
// program, by the name it got at exec): its loopback connects (median, p99)
// with nothing held, and with 64 connects held (8 applications, 8 each)
// while 1,000 more of them arrive and are refused at once by the bound; and
// the same application's UDP round trips (a datagram to a loopback echo
// outside the cgroup and its echo: four passes of the hold chain's match of
// held flows) in both states, and once with the hold chain's jumps taken
// out for the moment, the cost of the match itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/standin_process.h"
#include "platform/base/test_programs.h"
#include "platform/bpf/kernel_filter.h"
#include "platform/base/test_root.h"

extern char** environ;

namespace kestrune {
namespace {

long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

// KestruneNotify with the console front-end, its standard input and output
// in pipes.
struct Notifier {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffered;
  Notifier(const std::string& root) {
    std::string program = TestProgramPath("notifier/KestruneNotify");
    std::vector<std::string> env = {"KESTRUNE_ROOT=" + root, "HOME=" + root + "/home",
                                    "KESTRUNE_UI=console"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int i[2], o[2];
    if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      char* argv[] = {const_cast<char*>("KestruneNotify"), nullptr};
      execve(program.c_str(), argv, envp.data());
      _exit(127);
    }
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
  }
  ~Notifier() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(in);
    close(out);
  }
  void Send(const std::string& line) {
    std::string b = line + "\n";
    if (write(in, b.data(), b.size()) != static_cast<ssize_t>(b.size())) perror("write");
  }
  // The next line that starts with `prefix` (10 s at most; "" then).
  std::string Expect(const std::string& prefix) {
    long deadline = NowNs() + 10000000000L;
    for (;;) {
      size_t nl;
      while ((nl = buffered.find('\n')) != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      long left = (deadline - NowNs()) / 1000000;
      if (left <= 0) return "";
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) != 1) return "";
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return "";
      buffered.append(buf, static_cast<size_t>(n));
    }
  }
};

struct Stats {
  double median_us = 0, p99_us = 0;
};
Stats Of(std::vector<long> ns) {
  Stats s;
  if (ns.empty()) return s;
  std::sort(ns.begin(), ns.end());
  s.median_us = ns[ns.size() / 2] / 1000.0;
  s.p99_us = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
  return s;
}

// A connect to `addr` with a reset at close (no TIME_WAIT); the time it
// took in ns, or -1 when it failed.
long TimedConnect(const sockaddr_in& addr, int listener, int timeout_s) {
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  linger lg = {1, 0};
  setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  timeval limit = {timeout_s, 0};
  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  long t0 = NowNs();
  int rc = connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  long t1 = NowNs();
  if (rc == 0 && listener >= 0) {
    int a = accept(listener, nullptr, nullptr);
    if (a >= 0) close(a);
  }
  close(c);
  return rc == 0 ? t1 - t0 : -1;
}

// A UDP echo on 127.0.0.1 in a child of its own (made before this process
// joins the cgroup, so outside it); its port in *port.
pid_t UdpEchoChild(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  pid_t child = fork();
  if (child == 0) {
    char buf[64];
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n > 0)
        sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  close(fd);
  return child;
}

// `n` UDP round trips to the echo at `port` from one socket; their times.
std::vector<long> UdpRoundTrips(uint16_t port, int n) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval limit = {1, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<long> ns;
  char buf[16];
  for (int i = 0; i < n; ++i) {
    long t0 = NowNs();
    if (sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 4) continue;
    if (recv(s, buf, sizeof buf, 0) > 0) ns.push_back(NowNs() - t0);
  }
  close(s);
  return ns;
}

// Takes the hold chain's jumps out of OUTPUT and INPUT (`on` false) or puts
// them back first in both.
void HoldJumps(bool on) {
  for (const char* hook : {"OUTPUT", "INPUT"}) {
    std::string cmd = std::string("iptables-nft ") + (on ? "-I " : "-D ") + hook +
                      (on ? " 1" : "") + " -j KESTRUNE_HOLD";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "ask_latency: %s failed\n", cmd.c_str());
  }
}

// A child in the cgroup named `name` for the filter that waits for a byte on
// the returned pipe, connects, writes the connect's end time (ns) to `done`
// and exits.
pid_t HeldConnector(const TestCgroup& cg, const char* name, const sockaddr_in& addr, int* go,
                    int done) {
  int g[2], ready[2];
  if (pipe(g) != 0 || pipe(ready) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(g[1]);
    close(ready[0]);
    if (!cg.Join()) _exit(99);
    close(ready[1]);
    char c;
    if (read(g[0], &c, 1) != 1) _exit(98);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    long end = NowNs();
    if (done >= 0 && write(done, &end, sizeof end) != sizeof end) _exit(97);
    _exit(rc == 0 ? 0 : 1);
  }
  close(g[0]);
  close(ready[1]);
  char c;
  while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  SetExecName(cg.pin_dir(), child, name);
  *go = g[1];
  return child;
}

int Run(int rounds) {
  TestNetns ns;
  if (!ns.ok()) {
    fprintf(stderr, "ask_latency: %s\n", ns.skip_reason().c_str());
    return 1;
  }
  TestCgroup cg;
  if (!cg.ok() || !ns.Enter()) {
    fprintf(stderr, "ask_latency: %s\n", cg.skip_reason().c_str());
    return 1;
  }
  ScopedTestRoot root("ksaskb");
  // This program's own name has a rule: its connects take the fast path.
  char self_buf[32] = {};
  int comm = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  ssize_t got = comm >= 0 ? read(comm, self_buf, sizeof self_buf - 1) : -1;
  if (comm >= 0) close(comm);
  std::string self(self_buf, got > 0 ? static_cast<size_t>(got) : 0);
  while (!self.empty() && self.back() == '\n') self.pop_back();
  root.Write("/etc/kestrune.conf",
             "ksEnabled:1\nksWhiteList:1\nksAsk:1\nksAddApp:" + self + "/*/*//\n");
  StandinProcess standin(root.path(), {"KESTRUNE_LIVE=enforce", "KESTRUNE_LIVE_ENGINE=bpf",
                                       "KESTRUNE_LIVE_CGROUP=" + cg.path(), "KESTRUNE_JOURNAL=off"});
  if (!standin.Start()) {
    fprintf(stderr, "ask_latency: the stand-in did not start: %s\n", standin.log().c_str());
    return 1;
  }
  for (int i = 0; i < 2000 && standin.log().find("bpf engine") == std::string::npos; ++i) {
    usleep(5000);
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(listener, reinterpret_cast<sockaddr*>(&addr), len);
  listen(listener, 4096);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Each round's connection is accepted and closed after it.
  Notifier notifier(root.path());
  if (notifier.Expect("status: KestruneNotify").empty()) {
    fprintf(stderr, "ask_latency: the notifier did not start\n");
    return 1;
  }
  // The notifier's monitoring channel opens a moment after its start.
  usleep(300000);

  std::vector<long> to_question, to_complete;
  int done[2];
  if (pipe(done) != 0) return 1;
  for (int r = 0; r < rounds; ++r) {
    int go = -1;
    pid_t child = HeldConnector(cg, "asked", addr, &go, done[1]);
    long t0 = NowNs();
    if (write(go, "x", 1) != 1) return 1;
    close(go);
    std::string ask = notifier.Expect("ask ");
    long t1 = NowNs();
    if (ask.empty()) {
      fprintf(stderr, "ask_latency: no question in round %d\n", r);
      return 1;
    }
    std::string number = ask.substr(4, ask.find(':') - 4);
    long t2 = NowNs();
    notifier.Send("answer " + number + " allow once");
    long end = 0;
    if (read(done[0], &end, sizeof end) != sizeof end) return 1;
    waitpid(child, nullptr, 0);
    int a = accept(listener, nullptr, nullptr);
    if (a >= 0) close(a);
    to_question.push_back(t1 - t0);
    to_complete.push_back(end - t2);
  }
  Stats q = Of(to_question), c = Of(to_complete);
  printf("%d rounds\n", rounds);
  printf("connect -> question on screen:  median %8.1f us  p99 %8.1f us\n", q.median_us, q.p99_us);
  printf("answer -> connect completes:    median %8.1f us  p99 %8.1f us\n", c.median_us, c.p99_us);

  // The fast path of an application with a rule.
  uint16_t echo_port = 0;
  pid_t echo = UdpEchoChild(&echo_port);
  if (!cg.Join()) return 1;
  auto fast = [&](int n) {
    std::vector<long> ns;
    for (int i = 0; i < n; ++i) {
      long t = TimedConnect(addr, listener, 2);
      if (t >= 0) ns.push_back(t);
    }
    return ns;
  };
  fast(2000);  // warm
  Stats idle = Of(fast(20000));
  UdpRoundTrips(echo_port, 2000);  // warm
  Stats udp_idle = Of(UdpRoundTrips(echo_port, 20000));
  HoldJumps(false);
  Stats udp_bare = Of(UdpRoundTrips(echo_port, 20000));
  HoldJumps(true);
  // 64 held: 8 applications, 8 each (the bound per application).
  std::vector<pid_t> held;
  for (int app = 0; app < 8; ++app) {
    std::string name = "held" + std::to_string(app);
    for (int i = 0; i < 8; ++i) {
      int go = -1;
      pid_t p = HeldConnector(cg, name.c_str(), addr, &go, -1);
      if (write(go, "x", 1) != 1) return 1;
      close(go);
      held.push_back(p);
    }
  }
  usleep(300000);
  // 1,000 more of them arriving meanwhile, refused at once by the bound.
  pid_t more = fork();
  if (more == 0) {
    for (int i = 0; i < 1000; ++i) {
      int go = -1;
      pid_t p = HeldConnector(cg, "held0", addr, &go, -1);
      if (write(go, "x", 1) != 1) _exit(1);
      close(go);
      waitpid(p, nullptr, 0);
    }
    _exit(0);
  }
  Stats busy = Of(fast(20000));
  Stats udp_busy = Of(UdpRoundTrips(echo_port, 20000));
  int status = 0;
  waitpid(more, &status, 0);
  printf("ruled application's connect, nothing held: median %6.1f us  p99 %6.1f us\n",
         idle.median_us, idle.p99_us);
  printf("with 64 held and 1,000 more arriving:      median %6.1f us  p99 %6.1f us\n",
         busy.median_us, busy.p99_us);
  printf("its UDP round trip, nothing held:          median %6.1f us  p99 %6.1f us\n",
         udp_idle.median_us, udp_idle.p99_us);
  printf("  without the hold chain's jumps:          median %6.1f us  p99 %6.1f us\n",
         udp_bare.median_us, udp_bare.p99_us);
  printf("  with 64 held and 1,000 more arriving:    median %6.1f us  p99 %6.1f us\n",
         udp_busy.median_us, udp_busy.p99_us);
  kill(echo, SIGKILL);
  waitpid(echo, nullptr, 0);
  for (pid_t p : held) kill(p, SIGKILL);
  for (pid_t p : held) waitpid(p, nullptr, 0);
  close(listener);
  // Out of the cgroup again: its removal ends whatever is left in it.
  std::string procs = FindCgroup2Root() + "/cgroup.procs";
  int f = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
  if (f >= 0) {
    std::string pid = std::to_string(getpid());
    if (write(f, pid.data(), pid.size()) < 0) perror("leaving the cgroup");
    close(f);
  }
  return 0;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  int rounds = argc > 1 ? atoi(argv[1]) : 200;
  return kestrune::Run(rounds > 0 ? rounds : 200);
}
