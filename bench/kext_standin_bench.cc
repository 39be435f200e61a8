// The stand-in filter under load: option round trips on one open channel,
// events broadcast to ten monitoring channels, and the stand-in's memory
// over a million round trips. Each benchmark runs the real kestrunenke under
// a private root prefix.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kext_client/kestrune_client.h"
#include "kext_client/records.h"
#include "kext_client/rule_text.h"
#include "kext_standin/standin_process.h"
#include "platform/kernctl/kernctl.h"
#include "platform/kernctl/kernctl_wire.h"

namespace kestrune {
namespace {

// A stand-in running under a fresh root for one benchmark.
struct Running {
  ScopedTestRoot test_root{"ks"};
  std::string root = test_root.path();
  std::unique_ptr<StandinProcess> proc;
  bool ok = false;
  Running() {
    proc = std::make_unique<StandinProcess>(root);
    ok = proc->Start();
  }
  ~Running() { proc.reset(); }
};

// Opens one channel through the client's platform operations; -1 on failure.
int OpenChannel() {
  KernelControl* kc = DefaultKernelControl();
  SysResult s = kc->socket(kPF_SYSTEM, SOCK_STREAM, kSYSPROTO_CONTROL);
  if (!s.ok()) return -1;
  ctl_info info{};
  memcpy(info.ctl_name, kKextControlName, sizeof(kKextControlName));
  sockaddr_ctl addr{};
  addr.sc_len = sizeof(addr);
  addr.sc_family = kAF_SYSTEM;
  addr.ss_sysaddr = kAF_SYS_CONTROL;
  if (!kc->ioctl(s.value, &info).ok()) return -1;
  addr.sc_id = info.ctl_id;
  if (!kc->connect(s.value, &addr, sizeof(addr)).ok()) return -1;
  return static_cast<int>(s.value);
}

long VmRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

// setsockopt(KESTRUNER_ENABLED) on one open channel: request out, reply in.
void BM_SetOptionRoundTrip(benchmark::State& state) {
  Running r;
  int fd = r.ok ? OpenChannel() : -1;
  if (fd < 0) {
    state.SkipWithError("kestrunenke did not start");
    return;
  }
  KernelControl* kc = DefaultKernelControl();
  KextWord v = 0;
  for (auto _ : state) {
    v ^= 1;
    if (!kc->setsockopt(fd, kSYSPROTO_CONTROL, KESTRUNER_ENABLED, &v, sizeof(v)).ok()) {
      state.SkipWithError("setsockopt failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  kc->close(fd).IgnoreError();
}
BENCHMARK(BM_SetOptionRoundTrip)->UseRealTime();

// getsockopt(KESTRUNER_STATS) on one open channel.
void BM_GetStatsRoundTrip(benchmark::State& state) {
  Running r;
  int fd = r.ok ? OpenChannel() : -1;
  if (fd < 0) {
    state.SkipWithError("kestrunenke did not start");
    return;
  }
  KernelControl* kc = DefaultKernelControl();
  for (auto _ : state) {
    kestrune_stats s;
    size_t len = sizeof(s);
    if (!kc->getsockopt(fd, kSYSPROTO_CONTROL, KESTRUNER_STATS, &s, &len).ok()) {
      state.SkipWithError("getsockopt failed");
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  kc->close(fd).IgnoreError();
}
BENCHMARK(BM_GetStatsRoundTrip)->UseRealTime();

// Events written to the feed in batches of 100 records, received by ten
// monitoring channels that each read as fast as they can. Items are events
// delivered to every one of the ten; "dropped" counts what the slowest lost.
void BM_BroadcastToTenMonitors(benchmark::State& state) {
  Running r;
  if (!r.ok) {
    state.SkipWithError("kestrunenke did not start");
    return;
  }
  constexpr int kMonitors = 10;
  constexpr size_t kMsg = sizeof(kernctl_wire::MessageHeader) + sizeof(kestrune_info);
  std::vector<int> fds;
  for (int i = 0; i < kMonitors; ++i) fds.push_back(ConnectUnix(r.proc->control_path()));
  std::atomic<bool> stop{false};
  std::vector<std::atomic<uint64_t>> bytes(kMonitors);
  std::vector<std::thread> readers;
  for (int i = 0; i < kMonitors; ++i) {
    readers.emplace_back([&, i] {
      std::vector<char> buf(1 << 18);
      while (!stop) {
        pollfd p{fds[i], POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fds[i], buf.data(), buf.size(), 0);
        if (n <= 0) return;
        bytes[i] += n;
      }
    });
  }
  usleep(100000);  // let the stand-in accept the monitors
  int feed = ConnectUnix(r.proc->feed_path());
  kestrune_info info;
  memset(&info, 0, sizeof(info));
  info.kind = 1;
  info.family = 2;
  std::string batch;
  for (int i = 0; i < 100; ++i) batch.append(reinterpret_cast<const char*>(&info), sizeof(info));
  constexpr int kBatches = 100;  // 10,000 events per iteration
  uint64_t sent = 0;
  auto min_received = [&] {
    uint64_t m = UINT64_MAX;
    for (auto& b : bytes) m = std::min<uint64_t>(m, b / kMsg);
    return m;
  };
  for (auto _ : state) {
    for (int b = 0; b < kBatches; ++b) {
      size_t done = 0;
      while (done < batch.size()) {
        ssize_t w = send(feed, batch.data() + done, batch.size() - done, MSG_NOSIGNAL);
        if (w <= 0) break;
        done += w;
      }
    }
    sent += kBatches * 100;
    // Wait until every monitor has what was sent, or (when some were
    // dropped for a monitor that lagged) until the counts stop growing.
    uint64_t last = min_received();
    auto quiet_since = std::chrono::steady_clock::now();
    while (min_received() < sent) {
      usleep(100);
      uint64_t now = min_received();
      auto t = std::chrono::steady_clock::now();
      if (now != last) {
        last = now;
        quiet_since = t;
      } else if (t - quiet_since > std::chrono::milliseconds(20)) {
        break;
      }
    }
  }
  uint64_t received = min_received();
  state.SetItemsProcessed(static_cast<int64_t>(received));
  state.counters["dropped"] = static_cast<double>(sent - std::min(sent, received));
  stop = true;
  for (auto& t : readers) t.join();
  close(feed);
  for (int fd : fds) close(fd);
}
BENCHMARK(BM_BroadcastToTenMonitors)->UseRealTime()->Unit(benchmark::kMillisecond);

// A million round trips of the kinds a client makes (switch sets, status
// reads, adding and removing a rule, a list read) on one channel; the
// stand-in's resident memory before and after, in KiB.
void BM_MemoryOverMillionRoundTrips(benchmark::State& state) {
  Running r;
  int fd = r.ok ? OpenChannel() : -1;
  if (fd < 0) {
    state.SkipWithError("kestrunenke did not start");
    return;
  }
  KernelControl* kc = DefaultKernelControl();
  kestrune_app app;
  memset(&app, 0, sizeof(app));
  FillAppRecord("app/192.168.1.10-20/8000-8080//usr/bin/app", true, &app);
  std::vector<char> list(1 << 16);
  long before = 0, mid = 0, after = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000000; ++i) {
      if (i == 10000) mid = VmRssKb(r.proc->pid());
      if (i == 0) before = VmRssKb(r.proc->pid());
      KextWord v = i & 1;
      size_t len;
      switch (i % 5) {
        case 0:
          kc->setsockopt(fd, kSYSPROTO_CONTROL, KESTRUNER_ENABLED, &v, sizeof(v)).IgnoreError();
          break;
        case 1: {
          kestrune_stats s;
          len = sizeof(s);
          kc->getsockopt(fd, kSYSPROTO_CONTROL, KESTRUNER_STATS, &s, &len).IgnoreError();
          break;
        }
        case 2:
          kc->setsockopt(fd, kSYSPROTO_CONTROL, KESTRUNER_ADDAPP, &app, sizeof(app)).IgnoreError();
          break;
        case 3:
          len = list.size();
          kc->getsockopt(fd, kSYSPROTO_CONTROL, KESTRUNER_GETAPP, list.data(), &len).IgnoreError();
          break;
        case 4:
          kc->setsockopt(fd, kSYSPROTO_CONTROL, KESTRUNER_DELAPP, &app, sizeof(app)).IgnoreError();
          break;
      }
    }
    after = VmRssKb(r.proc->pid());
  }
  state.counters["rss_start_kib"] = static_cast<double>(before);
  state.counters["rss_10k_kib"] = static_cast<double>(mid);
  state.counters["rss_end_kib"] = static_cast<double>(after);
  state.SetItemsProcessed(state.iterations() * 1000000);
  kc->close(fd).IgnoreError();
}
BENCHMARK(BM_MemoryOverMillionRoundTrips)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
