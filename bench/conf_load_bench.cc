// `kestrune -c` of a 10,000-rule configuration file into a fresh stand-in:
// the real kestrune against the real kestrunenke under a private root, the
// wall time of the whole command (start, reading the file, the channel, the
// filter taking every rule, the end). The file holds the switches and 500
// names of 20 rules each: exact addresses with a port, whole-octet prefixes,
// any address with a port, and octet ranges inside an octet (the kinds the
// kernel's tables keep apart).
//
// BM_ConfLoad/0: the stand-in without a live engine.
// BM_ConfLoad/1: the stand-in with the bpf engine enforcing on a cgroup of its
// own (root only; skipped otherwise), so each rule also reaches the kernel.
//
// Each iteration starts a fresh stand-in (not timed). Run as root for both:
//   build/bench/conf_load_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "kext_client/kestrune_client.h"
#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/standin_process.h"
#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"
#include "platform/base/test_root.h"

namespace kestrune {
namespace {

constexpr int kNames = 500;
constexpr int kRulesPerName = 20;

std::string ConfText() {
  std::string text =
      "ksEnabled:1\nksLogLevel:0\nksBlockAllOut:0\nksWhiteList:0\nksBlockIncon:0\n"
      "ksCheckHash:0\nksAsk:0\n";
  char line[128];
  for (int n = 0; n < kNames; ++n) {
    for (int i = 0; i < kRulesPerName; ++i) {
      switch (i % 4) {
        case 0:
          snprintf(line, sizeof line, "ksAddApp:app%03d/10.%d.%d.%d/%d//\n", n, n % 250, i,
                   n / 250 + 1, 1000 + i);
          break;
        case 1:
          snprintf(line, sizeof line, "ksAddApp:app%03d/172.%d.%d.*/*//\n", n, n % 250, i);
          break;
        case 2:
          snprintf(line, sizeof line, "ksAddApp:app%03d/*/%d//\n", n, 2000 + i);
          break;
        default:
          snprintf(line, sizeof line, "ksAddApp:app%03d/192.168.%d.%d-%d/*//\n", n, i, n % 200,
                   n % 200 + 10);
          break;
      }
      text += line;
    }
  }
  return text;
}

void BM_ConfLoad(benchmark::State& state) {
  const bool bpf = state.range(0) != 0;
  std::unique_ptr<TestCgroup> cg;
  if (bpf) {
    cg = std::make_unique<TestCgroup>();
    if (!cg->ok()) {
      state.SkipWithError(("no bpf engine here: " + cg->skip_reason()).c_str());
      return;
    }
  }
  ScopedTestRoot root("ksconfload");
  mkdir(RootPath("/etc").c_str(), 0755);
  {
    std::ofstream out(RootPath(kConfigFilePath));
    out << ConfText();
  }
  std::vector<std::string> env;
  if (bpf) {
    env = {"KESTRUNE_LIVE=enforce", "KESTRUNE_LIVE_ENGINE=bpf",
           "KESTRUNE_LIVE_CGROUP=" + cg->path()};
  }
  for (auto _ : state) {
    state.PauseTiming();
    // The stand-in reads the file itself at its start: an empty one there,
    // the real one for the command.
    std::string conf = RootPath(kConfigFilePath);
    rename(conf.c_str(), (conf + ".held").c_str());
    auto standin = std::make_unique<StandinProcess>(root.path(), env);
    bool started = standin->Start();
    for (int i = 0;
         bpf && started && i < 1000 && standin->log().find("bpf engine") == std::string::npos;
         ++i) {
      usleep(5000);
    }
    rename((conf + ".held").c_str(), conf.c_str());
    if (!started) {
      state.SkipWithError(("the stand-in did not start: " + standin->log()).c_str());
      return;
    }
    std::string output;
    state.ResumeTiming();
    int status = RunProgram({TestProgramPath(kAdminProgram), "-c"}, root.path(), {}, &output);
    state.PauseTiming();
    if (status != 0) {
      state.SkipWithError(("kestrune -c failed: " + output).c_str());
      return;
    }
    KestruneClient client;
    std::optional<std::string> apps = client.readApps();
    size_t lines = 0;
    if (apps) {
      for (char c : *apps) lines += c == '\n';
    }
    state.counters["rules"] = static_cast<double>(lines);
    standin->Stop(SIGTERM);
    if (bpf) {
      RunProgram({TestProgramPath(kStandinProgram), "--unload"}, root.path(),
                 {"KESTRUNE_LIVE_CGROUP=" + cg->path()}, &output);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConfLoad)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
