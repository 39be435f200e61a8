// End to end under a flood: the filter stand-in and the real KestruneNotify
// (console front-end) under a private root; eight applications flood the
// filter's feed with allowed connections (100,000 a second each) while the
// notifier reads them one by one, and another application's blocked
// connect comes in the middle.
// Measured: the time from the blocked connect's record reaching the filter
// to the notifier's line for it. Target: within 1 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kext_standin/standin_process.h"
#include "notifier/notify_process.h"
#include "notifier/test_util.h"
#include "platform/base/test_root.h"

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

void BM_BlockedConnectAmongEightFlooders(benchmark::State& state) {
  ScopedTestRoot root("kfb");
  StandinProcess standin(root.path());
  if (!standin.Start()) {
    state.SkipWithError(("the filter did not start: " + standin.log()).c_str());
    return;
  }
  NotifyProcess app(root.path(), root.path() + "/home");
  // Host names off, so no resolver is needed.
  app.Send("resolve");
  EventSpec probe;
  probe.name = "probe";
  probe.pid = 0;
  bool through = false;
  for (int i = 0; i < 200 && !through; ++i) {
    FeedBytes(standin.feed_path(), InfoBytes(MakeInfo(probe)));
    auto line = app.ReadLine(std::chrono::milliseconds(100));
    through = line && line->find(": Allow outcon: probe") != std::string::npos;
  }
  if (!through) {
    state.SkipWithError("no event reached the notifier");
    return;
  }
  long lines = 0;
  double worst_ms = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> flooders;
    for (int f = 0; f < 8; ++f) {
      flooders.emplace_back([&, f] {
        EventSpec e;
        e.name = "flood" + std::to_string(f);
        e.pid = 0;
        e.port = static_cast<uint16_t>(1000 + f);
        std::string batch;
        for (int i = 0; i < 500; ++i) batch += InfoBytes(MakeInfo(e));
        // 100,000 events a second each: far more than a person's notifier
        // can show, and as much as eight UDP flooders made the filter
        // report (feeding as fast as the feed takes measures the feed).
        Clock::time_point next = Clock::now();
        while (!stop && FeedBytes(standin.feed_path(), batch)) {
          sent += 500;
          next += std::chrono::milliseconds(5);
          std::this_thread::sleep_until(next);
        }
      });
    }
    // The flood runs for half a second before the blocked connect comes.
    auto read_until = [&](Clock::time_point until, bool* found) {
      while (Clock::now() < until) {
        auto line = app.ReadLine(std::chrono::milliseconds(20));
        if (!line) continue;
        ++lines;
        if (line->find(": Block outcon: quiet -> ") != std::string::npos) *found = true;
        if (*found) return;
      }
    };
    bool found = false;
    read_until(Clock::now() + std::chrono::milliseconds(500), &found);
    EventSpec quiet;
    quiet.name = "quiet";
    quiet.pid = 0;
    quiet.blocked = 1;
    Clock::time_point at = Clock::now();
    FeedBytes(standin.feed_path(), InfoBytes(MakeInfo(quiet)));
    read_until(at + std::chrono::seconds(30), &found);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - at).count();
    stop = true;
    for (std::thread& t : flooders) t.join();
    // What is still queued for the notifier drains before the next round.
    while (app.ReadLine(std::chrono::milliseconds(300))) ++lines;
    if (!found) {
      state.SkipWithError("the blocked connect never reached the notifier");
      return;
    }
    worst_ms = std::max(worst_ms, ms);
    state.SetIterationTime(ms / 1000.0);
    state.counters["flood_events_sent"] = static_cast<double>(sent.load());
  }
  state.counters["blocked_worst_ms"] = worst_ms;
  state.counters["notifier_lines"] = static_cast<double>(lines);
  app.Send("quit");
}
BENCHMARK(BM_BlockedConnectAmongEightFlooders)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
