// kestrunenke: the kernel filter's stand-in on Linux. Runs in the foreground
// until SIGINT or SIGTERM, serving the control under the root prefix.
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

#include "kext_standin/conf_target.h"
#include "kext_standin/demo_source.h"
#include "kext_standin/event_loop.h"
#include "kext_standin/live/standin_live.h"
#include "kext_standin/standin_server.h"
#include "platform/base/log.h"
#include "platform/base/program_options.h"
#include "platform/base/root_prefix.h"
#include "platform/bpf/kernel_filter.h"
#include "platform/service/readiness.h"

using namespace kestrune;

namespace {

constexpr char kUsage[] =
    "usage: kestrunenke [--help | --version]\n"
    "  the filter's stand-in: loads /etc/kestrune.conf, then serves the filter's\n"
    "  control in the foreground until SIGINT or SIGTERM\n"
    "  --help                  write this text and exit\n"
    "  --version               write the version and exit\n"
    "  KESTRUNE_ROOT           root prefix of every system path (default /)\n"
    "  KESTRUNE_LIVE           enforce or observe: judge this machine's new connections (root)\n"
    "  KESTRUNE_LIVE_ENGINE    bpf or nfqueue (default: bpf when it loads, else nfqueue)\n"
    "  KESTRUNE_LIVE_CGROUP    the cgroup v2 folder the bpf engine judges (default: its root)\n"
    "  KESTRUNE_LIVE_OWNER_MS  time allowed to find a connection's process (nfqueue; default 4)\n"
    "  KESTRUNE_DEMO           1 starts the demo's loopback connections\n"
    "  NOTIFY_SOCKET           set by the service manager: where readiness is reported\n";

// Applies /etc/kestrune.conf (under the root prefix) to the new filter's
// state, as `kestrune -c` would, and logs what could not be applied.
void LoadStartupConfiguration(FilterState* state) {
  std::string path = RootPath("/etc/kestrune.conf");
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

}  // namespace

int main(int argc, char** argv) {
  if (int status = AnswerProgramOptions(argc, argv, "kestrunenke", kUsage, ProgramArguments::kNone);
      status != kRunProgram) {
    return status;
  }
  LiveSetting live_setting;
  std::string live_error;
  if (!ParseLiveSetting(getenv("KESTRUNE_LIVE"), &live_setting, &live_error)) {
    fprintf(stderr, "kestrunenke: %s\n", live_error.c_str());
    return 1;
  }
  LiveEngine live_engine = LiveEngine::kAuto;
  if (!ParseLiveEngine(getenv("KESTRUNE_LIVE_ENGINE"), &live_engine, &live_error)) {
    fprintf(stderr, "kestrunenke: %s\n", live_error.c_str());
    return 1;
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
  auto server = std::make_unique<StandinServer>(&loop, options);
  // The filter starts with the file's state, before any client can reach
  // it: otherwise the first client to save the configuration after a
  // restart would write the empty lists over the file's rules.
  LoadStartupConfiguration(&server->state());
  std::string error;
  if (!server->Start(&error)) {
    fprintf(stderr, "kestrunenke: %s\n", error.c_str());
    return 1;
  }
  loop.Watch(sfd, EPOLLIN, [&](uint32_t) {
    signalfd_siginfo si;
    if (read(sfd, &si, sizeof(si)) > 0) loop.Stop();
  });

  // Live mode starts after the control is taken, so that a second stand-in
  // is refused before it touches any packet-filter rule.
  std::unique_ptr<StandinLive> live;
  if (live_setting != LiveSetting::kOff) {
    LiveModeConfig config;
    config.enforce = live_setting == LiveSetting::kEnforce;
    // How long the search for a connection's process may take (default 4 ms;
    // the verdict still goes out at once after it).
    if (const char* ms = getenv("KESTRUNE_LIVE_OWNER_MS"); ms != nullptr && *ms != '\0') {
      long v = strtol(ms, nullptr, 10);
      if (v > 0 && v <= 10000) config.interceptor.owner_budget = std::chrono::milliseconds(v);
    }
    live = std::make_unique<StandinLive>(&loop, server.get(), config);
    if (live_engine != LiveEngine::kNfqueue) {
      BpfEngine::Options bpf;
      std::string cgroup_root = FindCgroup2Root();
      const char* cg = getenv("KESTRUNE_LIVE_CGROUP");
      std::string wanted = cg != nullptr && *cg != '\0' ? cg : cgroup_root;
      char real[PATH_MAX];
      if (!wanted.empty() && realpath(wanted.c_str(), real) != nullptr) wanted = real;
      bpf.cgroup_path = wanted;
      if (!cgroup_root.empty()) bpf.pin_dir = PinDirFor(cgroup_root, wanted);
      live->ChooseEngine(live_engine, bpf);
    }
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
    if (!demo->Start(1000, 5000)) NSLog("kestrunenke: the demo could not start its timer");
  }
  NSLog("kestrunenke: serving %s%s", options.control_path.c_str(),
        demo ? " (demo connections on)" : "");
  // Ready once the control listens and live mode judges: a service ordered
  // after the filter (the daemon) finds it serving.
  NotifyServiceReady(live ? "serving, live mode on" : "serving");
  int err = loop.Run();
  // The rules go first, while the server that judges connections still runs.
  live.reset();
  demo.reset();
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
