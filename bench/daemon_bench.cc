// Costs of the daemon's scans with 1000 extra idle processes of one
// executable (/bin/sleep): a rescan that finds nothing new, the start-up
// scan, and the listing alone (table plus executable paths), so that the
// start-up scan's share spent in digests shows.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "daemon/process_scanner.h"
#include "kext_client/fake_kext.h"
#include "platform/base/log.h"
#include "platform/process/daemon_host_fake.h"
#include "platform/process/proc_events_fake.h"

namespace kestrune {
namespace {

class IdleProcesses {
 public:
  explicit IdleProcesses(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t p = fork();
      if (p == 0) {
        execl("/bin/sleep", "sleep", "600", nullptr);
        _exit(127);
      }
      pids_.push_back(p);
    }
    usleep(300 * 1000);  // let every child finish its exec
  }
  ~IdleProcesses() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

IdleProcesses* g_idle = nullptr;

// The real table, queue (when the connector works here; else the fake) and
// files; an in-memory filter so that only the daemon's own work is timed.
struct Rig {
  Rig() {
    SysResult r = DefaultKernelQueue()->kqueue();
    real_queue = r.ok();
    queue = real_queue ? DefaultKernelQueue() : static_cast<KernelQueue*>(&fake_queue);
    kq = real_queue ? static_cast<int>(r.value) : static_cast<int>(fake_queue.kqueue().value);
    scanner = std::make_unique<ProcessScanner>(&client, DefaultProcessTable(), queue,
                                               DefaultFileStreams(), &latch);
    scanner->set_queue(kq);
  }
  ~Rig() { queue->close(kq).IgnoreError(); }
  CapturingLogSink log;
  FakeKext kext;
  KestruneClient client{kext.control()};
  FakeKernelQueue fake_queue;
  KernelQueue* queue = nullptr;
  int kq = -1;
  FakeDaemonHost host;
  ShutdownLatch latch{&host};
  std::unique_ptr<ProcessScanner> scanner;
  bool real_queue = false;
};

void BM_RescanFindingNothingNew(benchmark::State& state) {
  Rig rig;
  rig.scanner->scanProcesses(true);
  for (auto _ : state) rig.scanner->scanProcesses(false);
  state.counters["tracked"] = static_cast<double>(rig.scanner->procRegistry().size());
  state.counters["real_queue"] = rig.real_queue;
}
BENCHMARK(BM_RescanFindingNothingNew)->Unit(benchmark::kMillisecond);

void BM_StartupScan(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    rig.scanner->scanProcesses(true);
    benchmark::DoNotOptimize(rig.scanner->procRegistry().size());
  }
}
BENCHMARK(BM_StartupScan)->Unit(benchmark::kMillisecond);

void BM_ListingAndPathsOnly(benchmark::State& state) {
  Rig rig;
  char path[kPROC_PIDPATHINFO_MAXSIZE];
  size_t n = 0;
  for (auto _ : state) {
    std::unique_ptr<kinfo_proc[]> list;
    n = rig.scanner->listAllProcesses(&list);
    for (size_t i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(
          DefaultProcessTable()->proc_pidpath(list[i].kp_proc.p_pid, path, sizeof(path)));
    }
  }
  state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_ListingAndPathsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kestrune::IdleProcesses idle(1000);
  kestrune::g_idle = &idle;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
