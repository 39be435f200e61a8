// Live interception benchmarks, inside a private network namespace:
//   BM_LoopbackConnect/0: a loopback TCP connect (connect, accept, close)
//     without rules; /1: the same through the packet queue in enforce mode,
//     where both the SYN out and the SYN in are decided. Counters: median and
//     99th-percentile connect time in microseconds.
//   BM_ConnectionRate: new connections per second through the queue, with
//     the number of overflows (packets passed undecided) and late verdicts.
//   BM_Decide: the packet path's own cost per packet on fakes (parse, owner
//   from the cache, verdict, event record).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kext_standin/live/queue_engine.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/live/packet_builder_testing.h"
#include "platform/netfilter/nfqueue_fake.h"
#include "platform/netfilter/sock_diag_fake.h"
#include "platform/process/proc_sockets_fake.h"

namespace kestrune {
namespace {

// One namespace for the whole run, entered by the main thread and deleted
// when the program exits.
TestNetns* Namespace() {
  static TestNetns ns;
  static bool entered = ns.ok() && ns.Enter();
  return entered && ns.Inside() ? &ns : nullptr;
}

struct Server {
  int fd = -1;
  sockaddr_in addr{};
  Server() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    listen(fd, 1024);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Server() { close(fd); }
  // One whole connection; its connect time in nanoseconds, or -1.
  long Connect() {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Closing with a reset leaves no TIME_WAIT behind to exhaust the ports.
    linger lg = {1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    auto t0 = std::chrono::steady_clock::now();
    int rc = connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    auto t1 = std::chrono::steady_clock::now();
    int a = rc == 0 ? accept(fd, nullptr, nullptr) : -1;
    if (a >= 0) close(a);
    close(c);
    return rc == 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() : -1;
  }
};

std::unique_ptr<QueueEngine> StartLive(std::atomic<uint64_t>* events, int queues) {
  QueueEngineConfig config;
  config.queues = static_cast<uint16_t>(queues);
  auto live = std::make_unique<QueueEngine>(
      config, [](const LiveConnection&) { return Verdict{}; },
      [events](const ConnectionEvent&) { events->fetch_add(1); });
  pid_t me = getpid();
  live->set_pid_source([me] { return std::vector<int>{me}; });
  if (!live->Start().ok()) return nullptr;
  return live;
}

void BM_LoopbackConnect(benchmark::State& state) {
  if (Namespace() == nullptr) {
    state.SkipWithError("needs root and a network namespace");
    return;
  }
  std::atomic<uint64_t> events{0};
  std::unique_ptr<QueueEngine> live;
  if (state.range(0) == 1) {
    live = StartLive(&events, 1);
    if (!live) {
      state.SkipWithError("live mode refused");
      return;
    }
  }
  Server server;
  std::vector<long> times;
  for (int i = 0; i < 200; ++i) server.Connect();  // warm caches
  for (auto _ : state) {
    long ns = server.Connect();
    if (ns < 0) {
      state.SkipWithError("connect failed");
      break;
    }
    times.push_back(ns);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    state.counters["median_us"] = times[times.size() / 2] / 1000.0;
    state.counters["p99_us"] = times[times.size() * 99 / 100] / 1000.0;
  }
  if (live) {
    LiveInterceptor::Stats s = live->stats();
    state.counters["late"] = static_cast<double>(s.late);
    state.counters["unknown_owner"] = static_cast<double>(s.unknown_owner);
    live->Stop();
  }
}
BENCHMARK(BM_LoopbackConnect)->Arg(0)->Arg(1)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// Connections opened back to back from several client threads: how many per
// second the filter decides (two decisions each: out and in) without letting
// any pass undecided.
void BM_ConnectionRate(benchmark::State& state) {
  if (Namespace() == nullptr) {
    state.SkipWithError("needs root and a network namespace");
    return;
  }
  std::atomic<uint64_t> events{0};
  // Zero queues: the same connections without the rules, for comparison.
  std::unique_ptr<QueueEngine> live;
  if (state.range(1) > 0) {
    live = StartLive(&events, static_cast<int>(state.range(1)));
    if (!live) {
      state.SkipWithError("live mode refused");
      return;
    }
  }
  const int kThreads = static_cast<int>(state.range(0));
  const int kPerThread = 5000;
  uint64_t total = 0, failed = 0;
  for (auto _ : state) {
    std::atomic<uint64_t> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Threads inherit nothing of setns: join the namespace first.
        if (!Namespace()->EnterThisThread()) {
          bad += kPerThread;
          return;
        }
        // A listener of its own, so the threads do not queue on one accept.
        Server mine;
        for (int i = 0; i < kPerThread; ++i) {
          if (mine.Connect() < 0) ++bad;
        }
      });
    }
    for (auto& t : threads) t.join();
    total += static_cast<uint64_t>(kThreads) * kPerThread;
    failed += bad.load();
  }
  LiveInterceptor::Stats s = live ? live->stats() : LiveInterceptor::Stats();
  state.counters["connections_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["decisions"] = static_cast<double>(s.packets);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["overflows"] = static_cast<double>(s.overflows);
  state.counters["late"] = static_cast<double>(s.late);
  state.counters["unknown_owner"] = static_cast<double>(s.unknown_owner);
  if (live) live->Stop();
}
BENCHMARK(BM_ConnectionRate)->Args({8, 0})->Args({1, 1})->Args({8, 1})->Args({8, 4})->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Decide(benchmark::State& state) {
  FakePacketQueue queue;
  queue.Open(QueueConfig()).IgnoreError();
  FakeSocketDiag diag;
  diag.Open().IgnoreError();
  FakeProcessSockets procs;
  procs.AddProcess(4321, 1000, "curl", "/usr/bin/curl");
  OwnerCache owners(&diag, &procs);
  LiveInterceptor::Options o;
  uint64_t events = 0;
  LiveInterceptor in(
      &queue, &owners,
      [](const LiveConnection& c) {
        return Verdict{c.remote_port == 1, VerdictReason::kListNoMatch, 0};
      },
      [&](const ConnectionEvent&) { ++events; }, o);
  uint32_t id = 0;
  uint16_t port = 1024;
  for (auto _ : state) {
    TestPacket p;
    p.sport = port;
    p.seq = id;
    if (++port == 0) port = 1024;
    SocketTuple t;
    t.family = AF_INET;
    t.protocol = IPPROTO_TCP;
    inet_pton(AF_INET, "127.0.0.1", t.local_addr);
    inet_pton(AF_INET, "127.0.0.1", t.remote_addr);
    t.local_port = p.sport;
    t.remote_port = p.dport;
    uint64_t inode = 100000 + id;
    state.PauseTiming();
    diag.AddSocket(t, SocketInfo{inode, 1000});
    procs.AddSocketFd(4321, static_cast<int>(id % 64) + 3, inode);
    QueuedPacket q = p.Queued(id++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(in.Decide(q));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decide)->Iterations(50000);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
