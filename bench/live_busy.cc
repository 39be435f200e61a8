// The queue engine on a busy machine, by hand, as root:
//   build/bench/live_busy [connections, default 10000] [kestrunenke to run]
// Inside a network namespace of its own: a root server that was started
// before the filter, 1,000 idle processes started after it (each holding a
// few sockets, so that a search through them costs what it costs on a real
// machine), a spinning process on every core, and kestrunenke with the
// nfqueue engine in enforce mode, filtering on and an empty list, so that
// every connection is allowed. Clients in short-lived processes, eight at a
// time, each making 25 connections to the server, until `connections` are
// made. Printed: connects that failed (refused, or not made within 5 s),
// connects that took a SYN sent again (900 ms or more), the events that say
// "blocked" or name no owner, and the filter's own count of the owner
// searches that outlasted the packet's budget. The second argument runs
// another build of kestrunenke (an older one, for a comparison).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/event_counter.h"
#include "kext_client/kestrune_client.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/standin_process.h"
#include "platform/base/root_prefix.h"
#include "platform/base/test_root.h"

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdleProcesses = 1000;
constexpr int kPerClient = 25;
constexpr int kClientsAtOnce = 8;

// Forks a child that runs `body` and then exits; its pid.
template <typename F>
pid_t Spawn(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    body();
    _exit(0);
  }
  return pid;
}

// What one client process reports: connects made, failed, slow, and the
// slowest in microseconds.
struct ClientResult {
  int made = 0, failed = 0, slow = 0;
  long slowest_us = 0;
};

ClientResult Connects(const sockaddr_in& addr, int count) {
  ClientResult r;
  for (int i = 0; i < count; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    linger lg = {1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    timeval limit = {5, 0};
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto t0 = Clock::now();
    int rc = connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    close(c);
    if (rc != 0) {
      ++r.failed;
      continue;
    }
    ++r.made;
    r.slowest_us = std::max(r.slowest_us, us);
    if (us >= 900 * 1000) ++r.slow;
  }
  return r;
}

int Run(int connections, const std::string& program) {
  TestNetns ns;
  if (!ns.ok()) {
    fprintf(stderr, "live_busy: %s\n", ns.skip_reason().c_str());
    return 1;
  }
  if (!ns.Enter()) return 1;
  ScopedTestRoot test_root("ksbusy");
  std::vector<pid_t> children;

  // The server, started before the filter: an old process among many.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(listener, reinterpret_cast<sockaddr*>(&addr), len);
  listen(listener, 4096);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  children.push_back(Spawn([listener] {
    prctl(PR_SET_NAME, "busyserver");
    for (;;) {
      int a = accept(listener, nullptr, nullptr);
      if (a >= 0) close(a);
    }
  }));
  close(listener);

  // A thousand idle processes, each with a few sockets of its own.
  for (int i = 0; i < kIdleProcesses; ++i) {
    children.push_back(Spawn([] {
      int sv[2];
      for (int k = 0; k < 3; ++k) socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
      pause();
    }));
  }

  StandinProcess standin(test_root.path(), {"KESTRUNE_LIVE=enforce", "KESTRUNE_LIVE_ENGINE=nfqueue"});
  if (!program.empty()) standin.set_program(program);
  if (!standin.Start()) {
    fprintf(stderr, "live_busy: kestrunenke did not start:\n%s\n", standin.log().c_str());
    return 1;
  }
  for (int i = 0; i < 1000 && standin.log().find("live mode (enforce)") == std::string::npos; ++i) {
    usleep(5000);
  }
  KestruneClient client;
  if (!client.cfgKextEnabled(1)) return 1;
  Counter monitor(ntohs(addr.sin_port));
  if (!monitor.ok()) return 1;

  // Every core busy.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    children.push_back(Spawn([] {
      prctl(PR_SET_NAME, "busyspin");
      volatile unsigned long n = 0;
      for (;;) n = n + 1;
    }));
  }

  auto t0 = Clock::now();
  ClientResult total;
  int started = 0;
  std::vector<std::pair<pid_t, int>> running;  // pid, read end of its result
  auto reap = [&](size_t index) {
    ClientResult r;
    if (read(running[index].second, &r, sizeof r) != sizeof r) r.failed = kPerClient;
    close(running[index].second);
    waitpid(running[index].first, nullptr, 0);
    total.made += r.made;
    total.failed += r.failed;
    total.slow += r.slow;
    total.slowest_us = std::max(total.slowest_us, r.slowest_us);
    running.erase(running.begin() + static_cast<long>(index));
  };
  while (started < connections || !running.empty()) {
    while (started < connections && running.size() < kClientsAtOnce) {
      int n = std::min(kPerClient, connections - started);
      int p[2];
      if (pipe(p) != 0) return 1;
      pid_t pid = Spawn([&] {
        close(p[0]);
        prctl(PR_SET_NAME, "busyclient");
        ClientResult r = Connects(addr, n);
        if (write(p[1], &r, sizeof r) != sizeof r) _exit(1);
      });
      close(p[1]);
      running.emplace_back(pid, p[0]);
      started += n;
    }
    reap(0);
  }
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  usleep(500 * 1000);  // the last events
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  standin.Stop(SIGTERM);

  printf("%d connections to a server older than %d idle processes, %u cores spinning, %.1f s\n",
         connections, kIdleProcesses, cores, took);
  printf("  connects failed (refused or not made in 5 s): %d\n", total.failed);
  printf("  connects that needed a SYN sent again (>= 900 ms): %d; slowest %.1f ms\n", total.slow,
         total.slowest_us / 1000.0);
  printf("  events: %zu blocked, %zu without an owner (%zu events in all)\n", monitor.blocked(),
         monitor.without_owner(), monitor.total());
  std::string log = standin.log();
  for (size_t at = log.find("owner searches"); at != std::string::npos;
       at = log.find("owner searches", at + 1)) {
    size_t begin = log.rfind('\n', at);
    size_t end = log.find('\n', at);
    printf("  filter: %s\n", log.substr(begin == std::string::npos ? 0 : begin + 1, end - begin - 1).c_str());
  }
  return 0;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  int connections = argc > 1 ? atoi(argv[1]) : 10000;
  std::string program = argc > 2 ? argv[2] : "";
  if (connections <= 0) {
    fprintf(stderr, "usage: live_busy [connections] [kestrunenke]\n");
    return 2;
  }
  return kestrune::Run(connections, program);
}
