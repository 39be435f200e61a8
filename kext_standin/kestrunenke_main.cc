// kestrunenke: the kernel filter's stand-in on Linux. Runs in the foreground
// until SIGINT or SIGTERM, serving the control under the root prefix. The
// BPF engine's programs outlive it, judging with the last state until the
// next stand-in takes them over; `kestrunenke --unload` detaches them.
//   KESTRUNE_ROOT  root prefix of the control folder (default /)
//   KESTRUNE_DEMO  "1" starts the demo's loopback connections
//   KESTRUNE_LIVE  "enforce" or "observe" intercepts this machine's new
//                  connections (root; see docs/kext-standin-live.md)
//   KESTRUNE_LIVE_ENGINE  "bpf" or "nfqueue"; unset: bpf when its programs
//                  load and attach, else nfqueue
//   KESTRUNE_LIVE_CGROUP  the cgroup v2 folder the bpf engine judges
//                  (default: the root of the cgroup v2 hierarchy)
//   KESTRUNE_LIVE_OWNER_MS  time allowed to find a connection's process
//                  (nfqueue; default 4)
//   KESTRUNE_JOURNAL  off, blocked or all (default): connection records in
//                  the systemd journal (docs/fleet.md)
//   KESTRUNE_JOURNAL_INTERVAL_S  how often summed allowed ones are written
//                  (default 60)
//   KESTRUNE_METRICS_FILE  the Prometheus text file (default
//                  /var/lib/prometheus/node-exporter/kestrune.prom when that
//                  folder exists)
//   KESTRUNE_METRICS_INTERVAL_S  how often it is written (default 15)
//   KESTRUNE_ASK_TIMEOUT_S  how long a held connection waits for an answer
//                  (default 30)

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <climits>
#include <chrono>
#include <memory>
#include <string>

#include "config/conf_target.h"
#include "kext_standin/conf_state_target.h"
#include "kext_standin/connection_records.h"
#include "kext_standin/demo_source.h"
#include "kext_standin/event_loop.h"
#include "kext_standin/live/standin_live.h"
#include "kext_standin/metrics_file.h"
#include "kext_standin/standin_server.h"
#include "platform/base/log.h"
#include "platform/base/program_options.h"
#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"
#include "platform/bpf/kernel_filter.h"
#include "platform/service/journal.h"
#include "platform/service/readiness.h"

using namespace kestrune;

namespace {

constexpr char kUsage[] =
    "usage: kestrunenke [--unload | --help | --version]\n"
    "  the filter's stand-in: loads /etc/kestrune.conf, then serves the filter's\n"
    "  control in the foreground until SIGINT or SIGTERM; the bpf engine's programs\n"
    "  stay attached after it ends and judge with the last state until the next start\n"
    "  --unload                detach the bpf engine's programs that a stopped filter left\n"
    "                          judging (KESTRUNE_LIVE_CGROUP names its cgroup) and exit\n"
    "  --help                  write this text and exit\n"
    "  --version               write the version and exit\n"
    "  KESTRUNE_ROOT           root prefix of every system path (default /)\n"
    "  KESTRUNE_LIVE           enforce or observe: judge this machine's new connections (root)\n"
    "  KESTRUNE_LIVE_ENGINE    bpf or nfqueue (default: bpf when it loads, else nfqueue)\n"
    "  KESTRUNE_LIVE_CGROUP    the cgroup v2 folder the bpf engine judges (default: its root)\n"
    "  KESTRUNE_LIVE_OWNER_MS  time allowed to find a connection's process (nfqueue; default 4)\n"
    "  KESTRUNE_DEMO           1 starts the demo's loopback connections\n"
    "  KESTRUNE_JOURNAL        off, blocked or all: connection records in the journal (default all)\n"
    "  KESTRUNE_JOURNAL_INTERVAL_S  seconds between the sums of allowed connections (default 60)\n"
    "  KESTRUNE_METRICS_FILE   the Prometheus text file (default\n"
    "                          /var/lib/prometheus/node-exporter/kestrune.prom if that folder exists)\n"
    "  KESTRUNE_METRICS_INTERVAL_S  seconds between writes of that file (default 15)\n"
    "  KESTRUNE_ASK_TIMEOUT_S  seconds a held connection waits for an answer (default 30)\n"
    "  NOTIFY_SOCKET           set by the service manager: where readiness is reported\n";

// Applies /etc/kestrune.conf (under the root prefix) to the new filter's
// state, as `kestrune -c` would, and logs what could not be applied.
void LoadStartupConfiguration(FilterState* state) {
  std::string path = RootPath(kConfigFilePath);
  std::unique_ptr<ConfTarget> target = NewFilterStateConfTarget(state);
  ConfLoadResult result = LoadConfFile(path, target.get());
  switch (result.status) {
    case ConfLoadResult::Status::kMissing:
      NSLog("kestrunenke: no %s; starting without rules, filtering off", path.c_str());
      return;
    case ConfLoadResult::Status::kUnreadable:
    case ConfLoadResult::Status::kUnreachable:
      NSLog("kestrunenke: cannot read %s: %s; starting without rules, filtering off", path.c_str(),
            result.messages.empty() ? "unknown error" : result.messages.front().c_str());
      return;
    case ConfLoadResult::Status::kLoaded:
      break;
  }
  for (const std::string& m : result.messages) {
    NSLog("kestrunenke: %s: %s", path.c_str(), m.c_str());
  }
  NSLog("kestrunenke: loaded %s: %zu rules, filtering %s", path.c_str(), state->apps().size(),
        state->switches().kextEnabled != 0 ? "on" : "off");
}

// The bpf engine's cgroup folder (KESTRUNE_LIVE_CGROUP, else the root of the
// cgroup v2 hierarchy) and its pin folder ("" when no hierarchy is mounted).
BpfEngine::Options BpfFolders() {
  BpfEngine::Options bpf;
  std::string cgroup_root = FindCgroup2Root();
  const char* cg = getenv("KESTRUNE_LIVE_CGROUP");
  std::string wanted = cg != nullptr && *cg != '\0' ? cg : cgroup_root;
  char real[PATH_MAX];
  if (!wanted.empty() && realpath(wanted.c_str(), real) != nullptr) wanted = real;
  bpf.cgroup_path = wanted;
  if (!cgroup_root.empty()) bpf.pin_dir = PinDirFor(cgroup_root, wanted);
  // Ask holds connects in a packet queue of its own.
  bpf.new_hold_queue = [] { return NewPacketQueue(); };
  bpf.runner = DefaultToolRunner();
  return bpf;
}

// --unload: the administrator's (and the package removal's) way to stop the
// filtering that a stopped filter left in force.
int Unload() {
  BpfEngine::Options bpf = BpfFolders();
  if (bpf.pin_dir.empty()) {
    puts("kestrunenke: no cgroup v2 hierarchy is mounted; nothing is loaded");
    return 0;
  }
  std::unique_ptr<KernelFilter> filter = NewKernelFilter();
  SysResult r = filter->Unload({bpf.cgroup_path, bpf.pin_dir});
  if (!r.ok()) {
    fprintf(stderr, "kestrunenke: cannot unload the filter's programs: %s\n", r.ToString().c_str());
    return 1;
  }
  if (r.value == 0) {
    printf("kestrunenke: no programs were loaded for %s\n", bpf.cgroup_path.c_str());
  } else {
    printf("kestrunenke: unloaded: %ld programs of %s detached\n", r.value,
           bpf.cgroup_path.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = AnswerProgramOptions(argc, argv, "kestrunenke", kUsage, ProgramArguments::kOwn);
      status != kRunProgram) {
    return status;
  }
  if (argc == 2 && strcmp(argv[1], "--unload") == 0) return Unload();
  if (argc > 1) {
    fputs(kUsage, stderr);
    return 2;
  }
  // The environment's settings: every one is read, and the first that
  // cannot be is named and the filter does not start, rather than guess.
  LiveSetting live_setting = LiveSetting::kOff;
  LiveEngineChoice live_engine = LiveEngineChoice::kAuto;
  ConnectionJournal::Options journal_options;
  int metrics_interval_s = 15;
  int ask_timeout_s = 30;
  for (SysResult r :
       {ParseLiveSetting(getenv("KESTRUNE_LIVE"), &live_setting),
        ParseLiveEngineChoice(getenv("KESTRUNE_LIVE_ENGINE"), &live_engine),
        ParseJournalMode(getenv("KESTRUNE_JOURNAL"), &journal_options.mode),
        ParseIntervalSeconds("KESTRUNE_JOURNAL_INTERVAL_S", getenv("KESTRUNE_JOURNAL_INTERVAL_S"),
                             &journal_options.interval_s),
        ParseIntervalSeconds("KESTRUNE_METRICS_INTERVAL_S", getenv("KESTRUNE_METRICS_INTERVAL_S"),
                             &metrics_interval_s),
        ParseIntervalSeconds("KESTRUNE_ASK_TIMEOUT_S", getenv("KESTRUNE_ASK_TIMEOUT_S"),
                             &ask_timeout_s)}) {
    if (!r.ok()) {
      fprintf(stderr, "kestrunenke: %s\n", r.ToString().c_str());
      return 1;
    }
  }
  // Every channel is a descriptor; serve as many as the hard limit allows.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  signal(SIGPIPE, SIG_IGN);
  // The stop signals arrive through the loop, so the sockets are removed by
  // the normal teardown rather than from a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int sfd = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);

  EventLoop loop;
  if (!loop.ok() || sfd < 0) {
    fprintf(stderr, "kestrunenke: cannot set up the event loop: %s\n", strerror(errno));
    return 1;
  }
  StandinServer::Options options = StandinServer::DefaultOptions();
  options.questions.timeout = std::chrono::seconds(ask_timeout_s);
  auto server = std::make_unique<StandinServer>(&loop, options);
  // The filter starts with the file's state, before any client can reach
  // it: otherwise the first client to save the configuration after a
  // restart would write the empty lists over the file's rules.
  LoadStartupConfiguration(&server->state());
  if (SysResult r = server->Start(); !r.ok()) {
    fprintf(stderr, "kestrunenke: %s\n", r.ToString().c_str());
    return 1;
  }
  SysResult signals = loop.Watch(sfd, EPOLLIN, [&](uint32_t) {
    signalfd_siginfo si;
    if (read(sfd, &si, sizeof(si)) > 0) loop.Stop();
  });
  if (!signals.ok()) {
    // Blocked, and never read: nothing could stop the filter but SIGKILL.
    fprintf(stderr, "kestrunenke: cannot watch its signals: %s\n", signals.ToString().c_str());
    return 1;
  }

  // Connection records and counters. They outlive the event sources, whose
  // last events arrive as those stop.
  std::unique_ptr<JournalWriter> journal_writer = NewJournalWriter();
  journal_options.observe = live_setting == LiveSetting::kObserve;
  ConnectionJournal journal(journal_writer.get(), journal_options);
  ConnectionRecorder recorder(&server->state(), &journal);
  server->set_connection_listener(
      [&recorder](const ConnectionEvent& event) { recorder.OnReported(event); });
  int journal_ms = journal_options.interval_s * 1000;
  if (!loop.AddTimer(journal_ms, journal_ms, [&journal] { journal.Flush(); }).ok()) {
    NSLog("kestrunenke: no timer for the journal's sums; allowed connections are not recorded");
  }
  MetricsFile metrics(DefaultFileSystem(), MetricsPathSetting(getenv("KESTRUNE_METRICS_FILE")));
  std::unique_ptr<StandinLive> live;
  uint64_t ring_lost = 0, queue_dropped = 0;  // kept when live mode has ended
  auto write_metrics = [&] {
    FilterMetrics m;
    for (int d = 0; d < 2; ++d) {
      for (int b = 0; b < 2; ++b) {
        m.connections[d][b] =
            journal.connections(d == 0 ? Direction::kOutgoing : Direction::kIncoming, b == 1);
      }
    }
    m.dropped_slow_monitor = server->dropped_events();
    if (live) {
      ring_lost = live->ring_lost_events();
      queue_dropped = live->queue_dropped_events();
    }
    m.dropped_ring_full = ring_lost;
    m.dropped_queue_full = queue_dropped;
    m.journal_entries = journal.entries_written();
    m.journal_failures = journal.write_failures();
    m.rules = server->state().apps().size();
    m.processes = server->state().proc_count();
    m.channels = server->channel_count();
    m.refused_requests = server->refused_requests();
    m.last_state_change_s = server->last_state_change_s();
    std::vector<RuleHits> hits = server->ListedRuleHits();
    const std::vector<FilterAppEntry>& apps = server->state().apps();
    for (size_t i = 0; i < apps.size() && i < hits.size(); ++i) {
      m.rule_hits.push_back(
          {apps[i].RuleText(), hits[i].count,
           hits[i].count == 0 ? 0
                              : std::chrono::duration_cast<std::chrono::seconds>(
                                    hits[i].last.time_since_epoch())
                                    .count()});
    }
    // Written on the file's own thread: a slow disk holds up no event.
    metrics.Post(m);
  };
  int metrics_ms = metrics_interval_s * 1000;
  if (!loop.AddTimer(metrics_ms, metrics_ms, write_metrics).ok()) {
    NSLog("kestrunenke: no timer for the metrics file; it is written at start and stop only");
  }

  // Live mode starts after the control is taken, so that a second stand-in
  // is refused before it touches any packet-filter rule.
  if (live_setting != LiveSetting::kOff) {
    QueueEngineConfig config;
    config.enforce = live_setting == LiveSetting::kEnforce;
    // How long the search for a connection's process may take (default 4 ms;
    // the verdict still goes out at once after it).
    if (const char* ms = getenv("KESTRUNE_LIVE_OWNER_MS"); ms != nullptr && *ms != '\0') {
      long v = strtol(ms, nullptr, 10);
      if (v > 0 && v <= 10000) config.interceptor.owner_budget = std::chrono::milliseconds(v);
    }
    live = std::make_unique<StandinLive>(&loop, server.get(), config);
    // Ask holds connects in a packet queue of its own, in either engine.
    live->SetHolding([] { return NewPacketQueue(); }, DefaultToolRunner());
    if (live_engine != LiveEngineChoice::kQueue) live->ChooseEngine(live_engine, BpfFolders());
    if (!live->Start()) {
      fprintf(stderr, "kestrunenke: cannot start live mode (see the log above)\n");
      live.reset();
      server.reset();
      return 1;
    }
  }

  std::unique_ptr<DemoSource> demo;
  const char* demo_env = getenv("KESTRUNE_DEMO");
  if (demo_env != nullptr && strcmp(demo_env, "1") == 0) {
    demo = std::make_unique<DemoSource>(&loop, server.get());
    // What live interception sees it reports itself: the demo's own
    // connections must not be reported a second time.
    if (live != nullptr) {
      demo->set_intercepted(live->SeesOwnConnections(false), live->SeesOwnConnections(true));
    }
    if (SysResult r = demo->Start(1000, 5000); !r.ok()) {
      NSLog("kestrunenke: the demo could not start its timer: %s", r.ToString().c_str());
    }
  }
  NSLog("kestrunenke: serving %s%s", options.control_path.c_str(),
        demo ? " (demo connections on)" : "");
  static const char* const kModes[] = {"off", "blocked connections", "blocked connections and sums of allowed ones"};
  std::string metrics_path = metrics.Path();
  NSLog("kestrunenke: connection records to the journal: %s; metrics %s%s",
        kModes[static_cast<int>(journal_options.mode)],
        metrics_path.empty() ? "off (no /var/lib/prometheus/node-exporter)" : "to ",
        metrics_path.c_str());
  write_metrics();
  // Ready once the control listens and live mode judges: a service ordered
  // after the filter (the daemon) finds it serving.
  NotifyServiceReady(live ? "serving, live mode on" : "serving");
  int err = loop.Run();
  if (live) write_metrics();  // the engine's counters go with it
  // The rules go first, while the server that judges connections still runs.
  live.reset();
  demo.reset();
  // The last sums and counters, with the events the engines delivered as
  // they stopped.
  journal.Flush();
  write_metrics();
  metrics.Stop();
  server.reset();
  loop.Unwatch(sfd);
  close(sfd);
  if (err != 0) {
    fprintf(stderr, "kestrunenke: event loop failed: %s\n", strerror(err));
    return 1;
  }
  NSLog("kestrunenke: stopped");
  return 0;
}
