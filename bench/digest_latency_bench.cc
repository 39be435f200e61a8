// From an exec to the digest in the kernel's process list, with the real
// filter (BPF engine, on a cgroup of its own) and the real kestruned, as
// root: the filter drops a process's digest at its exec, and until the
// daemon has hashed the new file and the filter has written it, a digest
// rule matches nothing for that process (in whitelist mode with the digest
// check on it is refused). Each iteration starts a process (posix_spawn, which
// returns once the child has exec'd) and polls the pinned process map every
// 100 microseconds until the pid has a digest.
//   BM_ExecToDigest/0: a program the daemon hashed before (its digest comes
//     from the cache of files by device, inode and change time).
//   BM_ExecToDigest/1: a new 10 MB program each time (a new file, read whole).
// Counters: median, 99th percentile and largest time in milliseconds.
//   KESTRUNE_BUILD_DIR=build build/bench/digest_latency_bench
#include <benchmark/benchmark.h>
#include <bpf/bpf.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/standin_process.h"
#include "platform/base/root_prefix.h"
#include "platform/base/test_root.h"
#include "platform/bpf/filter_maps.h"
#include "system_test/system_testing.h"

extern char** environ;

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

// The filter and the daemon, once for the whole run.
struct System {
  ScopedTestRoot root{"ksdigestbench"};
  TestCgroup cg;
  std::unique_ptr<StandinProcess> standin;
  std::unique_ptr<ChildProcess> daemon;
  int procs_map = -1;
  std::string bin;
  std::string why;

  System() {
    if (geteuid() != 0) {
      why = "needs root";
      return;
    }
    if (!cg.ok()) {
      why = cg.skip_reason();
      return;
    }
    standin = std::make_unique<StandinProcess>(
        root.path(), std::vector<std::string>{"KESTRUNE_LIVE=enforce", "KESTRUNE_LIVE_ENGINE=bpf",
                                              "KESTRUNE_LIVE_CGROUP=" + cg.path()});
    if (!standin->Start() ||
        !WaitUntil([&] { return standin->log().find("bpf engine judges") != std::string::npos; },
                   5000)) {
      why = "the filter did not start: " + standin->log();
      return;
    }
    daemon = std::make_unique<ChildProcess>();
    daemon->Start({.argv = {BuiltProgram("daemon", "kestruned")},
                   .root = root.path(),
                   .log_path = root.path() + "/kestruned.log"});
    procs_map = bpf_obj_get((cg.pin_dir() + "/ks_procs").c_str());
    uint32_t self = static_cast<uint32_t>(getpid());
    if (procs_map < 0 || !WaitUntil([&] { return HasDigest(self); }, 20000)) {
      why = "the daemon never listed this process: " + daemon->log();
      return;
    }
    bin = root.path() + "/bin";
    MakeParentDirs(bin + "/x");
  }
  ~System() {
    if (procs_map >= 0) close(procs_map);
  }

  bool HasDigest(uint32_t pid) {
    ks_proc p{};
    return bpf_map_lookup_elem(procs_map, &pid, &p) == 0 && p.digest[0] != 0;
  }
};

System* TheSystem() {
  static System s;
  return &s;
}

// A copy of sleep(1) at `path`, padded to `size` bytes (an ELF file runs the
// same with bytes after its end).
bool MakeProgram(const std::string& path, size_t size) {
  if (!CopyExecutable("/bin/sleep", path)) return false;
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out.seekp(0, std::ios::end);
  size_t have = static_cast<size_t>(out.tellp());
  if (size > have) {
    std::string pad(size - have, '\0');
    for (size_t i = 0; i < pad.size(); i += 4096) pad[i] = static_cast<char>(i / 4096);
    out << pad;
  }
  return static_cast<bool>(out);
}

void BM_ExecToDigest(benchmark::State& state) {
  System* s = TheSystem();
  if (!s->why.empty()) {
    state.SkipWithError(s->why.c_str());
    return;
  }
  const bool fresh = state.range(0) == 1;
  const std::string known = s->bin + "/sleeper";
  if (!MakeProgram(known, 0)) {
    state.SkipWithError("cannot copy sleep(1)");
    return;
  }
  if (!fresh) {
    // Hashed once before the measured runs.
    char a0[] = "sleeper", a1[] = "5";
    char* av[] = {a0, a1, nullptr};
    pid_t warm = -1;
    if (posix_spawn(&warm, known.c_str(), nullptr, nullptr, av, environ) == 0) {
      WaitUntil([&] { return s->HasDigest(static_cast<uint32_t>(warm)); }, 5000);
      kill(warm, SIGKILL);
      waitpid(warm, nullptr, 0);
    }
  }
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    std::string path = known;
    if (fresh) {
      path = s->bin + "/sleeper" + std::to_string(n);
      if (!MakeProgram(path, 10u << 20)) {
        state.SkipWithError("cannot write a program");
        return;
      }
    }
    ++n;
    char arg0[] = "sleeper";
    char arg1[] = "5";
    char* argv[] = {arg0, arg1, nullptr};
    auto t0 = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    bool got = false;
    auto deadline = t0 + std::chrono::seconds(5);
    while (!(got = s->HasDigest(static_cast<uint32_t>(pid))) && Clock::now() < deadline) {
      usleep(100);
    }
    double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.SetIterationTime(elapsed / 1000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (fresh) unlink(path.c_str());
    if (!got) {
      state.SkipWithError("a digest never came");
      return;
    }
    ms.push_back(elapsed);
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_ExecToDigest)->Arg(0)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecToDigest)->Arg(1)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
