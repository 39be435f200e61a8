// The live engines side by side, in one run, by hand, as root:
//   build/bench/live_engines [seconds per measurement, default 2]
// Inside a network namespace and a cgroup of its own: new loopback TCP
// connections per second from 1 and 8 client threads, and the connect time
// (median, 99th percentile), with no engine, with the bpf engine and with the
// nfqueue engine (kestrunenke in enforce mode, filtering on, 1,000 rules
// none of which names this program, every connection allowed, a monitoring
// channel reading every event). Then, on the bpf engine: a 100,000-connection
// run in which every event must carry this process's pid, and a blocked name
// whose 100,000 connects from eight processes must all fail. Last, the cost
// of the journal's connection records: the bpf engine's rate from 8 threads
// with KESTRUNE_JOURNAL=off and =all (a journal socket under the private root
// that a thread reads), three times each, in turns.
// Then the rule-count sweep, on the kernel filter alone (no stand-in): the
// connect time with 0, 1,000, 10,000 and 100,000 rules of this program's
// own name (exact addresses, whole-octet prefixes, ports, none matching)
// and of other names, and with 1,000 octet-range rules of its own name,
// each against no programs in the same run; and how long each set takes to
// load. And the event path: connect to the event on a monitoring channel,
// one connection every 10 ms, and the stand-in's CPU per connection from 8
// threads.
//   build/bench/live_engines [seconds] [rules|events]  runs only that part
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/event_counter.h"
#include "kext_client/kestrune_client.h"
#include "kext_standin/event_log_testing.h"
#include "platform/kernctl/kernctl_wire.h"
#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/live/named_probe_testing.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/standin_process.h"
#include "platform/base/root_prefix.h"
#include "platform/bpf/kernel_filter.h"
#include "platform/process/exec_name.h"

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

struct Listener {
  int fd = -1;
  sockaddr_in addr{};
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    listen(fd, 4096);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Listener() { close(fd); }
  uint16_t port() const { return ntohs(addr.sin_port); }
  // One whole connection (connect, accept, close with a reset so that no
  // TIME_WAIT is left); its connect time in ns, or -1 when refused.
  long Connect() const {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    linger lg = {1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    // A SYN that an engine never decides would hold connect for minutes.
    timeval limit = {2, 0};
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto t0 = Clock::now();
    int rc = connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    auto t1 = Clock::now();
    int a = rc == 0 ? accept(fd, nullptr, nullptr) : -1;
    if (a >= 0) close(a);
    close(c);
    return rc == 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() : -1;
  }
};

struct Figures {
  double rate = 0;
  double median_us = 0, p99_us = 0;
  long failed = 0;
  long done = 0;
};

// `threads` clients for `seconds`, or until `count` connections when count > 0.
Figures Measure(const Listener& l, int threads, double seconds, long count = 0) {
  std::vector<std::vector<long>> times(threads);
  std::atomic<long> failed{0}, left{count};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      times[i].reserve(200000);
      for (;;) {
        if (count > 0 ? left.fetch_sub(1) <= 0 : Clock::now() >= end) break;
        long ns = l.Connect();
        if (ns < 0) {
          failed.fetch_add(1);
        } else {
          times[i].push_back(ns);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<long> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.done = static_cast<long>(all.size());
  f.failed = failed.load();
  f.rate = all.size() / took;
  if (!all.empty()) {
    f.median_us = all[all.size() / 2] / 1000.0;
    f.p99_us = all[all.size() * 99 / 100] / 1000.0;
  }
  return f;
}

// A journal socket that a thread reads, counting datagrams.
class JournalSink {
 public:
  explicit JournalSink(const std::string& path) {
    MakeParentDirs(path).IgnoreError();
    unlink(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    timeval tv{0, 100 * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      std::vector<char> buf(70000);
      while (!stop_) {
        if (recv(fd_, buf.data(), buf.size(), 0) > 0) ++count_;
      }
    });
  }
  ~JournalSink() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  size_t count() const { return count_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> count_{0};
  std::thread thread_;
};

// Eight processes named "blockedname" making `per_process` connects each,
// which the rules block; blocked connects a second.
double BlockedRate(const Listener& l, int per_process) {
  auto t0 = Clock::now();
  std::vector<pid_t> kids;
  // Named at exec: the engines go by no other name.
  for (int k = 0; k < 8; ++k) {
    kids.push_back(StartNamedProbe("blockedname", {"connect", std::to_string(ntohs(l.addr.sin_port)),
                                                   std::to_string(per_process)}));
  }
  for (pid_t p : kids) waitpid(p, nullptr, 0);
  return 8.0 * per_process / std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Engine {
  std::string name;
  std::unique_ptr<StandinProcess> standin;
  std::unique_ptr<Counter> monitor;
};

bool StartEngine(Engine* e, const std::string& root, const std::vector<std::string>& env,
                 const char* marker, uint16_t port) {
  e->standin = std::make_unique<StandinProcess>(root, env);
  if (!e->standin->Start()) return false;
  for (int i = 0; i < 1000 && e->standin->log().find(marker) == std::string::npos; ++i) {
    usleep(5000);
  }
  if (e->standin->log().find(marker) == std::string::npos) return false;
  KestruneClient client;
  if (!client.cfgKextEnabled(1)) return false;
  // As the daemon would: this process is in the process list.
  kestrune_proc me{};
  me.pid = getpid();
  prctl(PR_GET_NAME, me.command);
  if (!client.addProc(&me)) return false;
  char rule[64];
  for (int i = 0; i < 1000; ++i) {
    snprintf(rule, sizeof rule, "app%04d/10.%d.%d.0-255/%d//", i, i / 256, i % 256, 1000 + i);
    if (!client.addApp(rule)) return false;
  }
  e->monitor = std::make_unique<Counter>(port);
  return e->monitor->ok();
}

// Detaches the programs that a stopped bpf engine left judging `cgroup`.
void UnloadBpf(const std::string& root, const std::string& cgroup) {
  std::string out;
  if (RunProgram({TestProgramPath(kStandinProgram), "--unload"}, root,
                 {"KESTRUNE_LIVE_CGROUP=" + cgroup}, &out) != 0) {
    fprintf(stderr, "live_engines: %s", out.c_str());
  }
}

// The name the programs judge this process by.
std::string OwnName() {
  char comm[KS_EXEC_NAME_LEN] = {};
  prctl(PR_GET_NAME, comm);
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string file = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
  file = file.substr(file.rfind('/') + 1);
  char base[KS_EXEC_NAME_LEN] = {};
  snprintf(base, sizeof base, "%s", file.c_str());
  char out[KS_EXEC_NAME_LEN];
  ks_exec_name(comm, base, out);
  return out;
}

ks_rule ExactRule(uint32_t i, uint8_t a, uint8_t b, uint8_t c, uint8_t d, int port) {
  ks_rule r{};
  r.id = i + 1;
  r.order = i + 1;
  r.v4 = KS_RANGE;
  r.lo[0] = r.hi[0] = a;
  r.lo[1] = r.hi[1] = b;
  r.lo[2] = r.hi[2] = c;
  r.lo[3] = r.hi[3] = d;
  r.v6 = KS_NEVER;
  r.port = port < 0 ? KS_ANY : KS_RANGE;
  if (port >= 0) r.plo = r.phi = static_cast<uint16_t>(port);
  return r;
}

// `n` rules none of which matches a loopback connection: a third exact
// addresses, a third whole-octet prefixes with a port, a third any address
// with a port below the ephemeral ones.
std::vector<ks_rule> MixedRules(uint32_t n) {
  std::vector<ks_rule> out;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(i / 65536), c = static_cast<uint8_t>(i / 256), d = static_cast<uint8_t>(i);
    if (i % 3 == 0) {
      out.push_back(ExactRule(i, 10, b, c, d, -1));
    } else if (i % 3 == 1) {
      ks_rule r = ExactRule(i, 11, b, c, 0, 443);
      r.lo[3] = 0;
      r.hi[3] = 255;
      out.push_back(r);
    } else {
      ks_rule r = ExactRule(i, 0, 0, 0, 0, 1024 + static_cast<int>(i / 3) % 31000);
      r.v4 = KS_ANY;
      r.v6 = KS_ANY;
      out.push_back(r);
    }
  }
  return out;
}

// Octet ranges inside an octet (first.1-5.i.*), scanned; with `first` 127
// every one is scanned for a loopback connection (none matches 127.0.x.x).
std::vector<ks_rule> RangeRules(uint32_t n, uint8_t first) {
  std::vector<ks_rule> out;
  for (uint32_t i = 0; i < n; ++i) {
    ks_rule r = ExactRule(i, first, 1, static_cast<uint8_t>(i), 0, -1);
    r.hi[1] = 5;
    r.lo[2] = r.hi[2] = static_cast<uint8_t>(i % 256);
    r.lo[3] = static_cast<uint8_t>(i / 256);
    r.hi[3] = 255;
    out.push_back(r);
  }
  return out;
}

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The rule-count sweep on the kernel filter alone, this process in `cg`.
int RuleSweep(double seconds, const TestCgroup& cg, const Listener& l) {
  printf("rules: %u cores; connect median and p99 (us), from 1 and 8 threads\n",
         std::thread::hardware_concurrency());
  printf("%-34s %9s %9s %9s %9s %9s %10s\n", "rules", "1 thr/s", "median", "+us", "8 thr/s",
         "median", "load s");
  Figures none1 = Measure(l, 1, seconds), none8 = Measure(l, 8, seconds);
  printf("%-34s %9.0f %9.1f %9s %9.0f %9.1f\n", "no programs", none1.rate, none1.median_us, "",
         none8.rate, none8.median_us);
  std::unique_ptr<KernelFilter> filter = NewKernelFilter();
  KernelFilterOptions ko;
  ko.cgroup_path = cg.path();
  ko.pin_dir = PinDirFor(FindCgroup2Root(), cg.path()) + "%sweep";
  AttachOutcome found;
  if (SysResult r = filter->Attach(ko, &found); !r.ok()) {
    fprintf(stderr, "live_engines: %s\n", r.ToString().c_str());
    return 1;
  }
  ks_config on{};
  on.enabled = 1;
  filter->SetConfig(on).IgnoreError();
  std::string own = OwnName();
  struct Set {
    std::string what;
    bool own;
    uint32_t n;
    int ranges;  // 0: MixedRules; else RangeRules with this first octet
  };
  std::vector<Set> sets = {{"0", true, 0, 0},
                           {"1,000 of its own name", true, 1000, 0},
                           {"10,000 of its own name", true, 10000, 0},
                           {"100,000 of its own name", true, 100000, 0},
                           {"1,000 octet ranges (10.1-5.x.*)", true, 1000, 10},
                           {"1,000 octet ranges (127.1-5.x.*)", true, 1000, 127},
                           {"1,000 of other names", false, 1000, 0},
                           {"10,000 of other names", false, 10000, 0},
                           {"100,000 of other names", false, 100000, 0}};
  std::vector<std::string> written;
  for (const Set& set : sets) {
    for (const std::string& name : written) filter->SetNameRules(name, {}).IgnoreError();
    written.clear();
    usleep(5000);
    filter->SetConfig(on).IgnoreError();  // deletes what was set aside
    std::vector<ks_rule> rules =
        set.ranges ? RangeRules(set.n, static_cast<uint8_t>(set.ranges)) : MixedRules(set.n);
    auto t0 = Clock::now();
    SysResult r = SysResult::Ok();
    if (set.own) {
      r = filter->SetNameRules(own, rules);
      written.push_back(own);
    } else {
      // Ten rules a name.
      for (size_t i = 0; i < rules.size() && r.ok(); i += 10) {
        std::string name = "other" + std::to_string(i / 10);
        std::vector<ks_rule> part(rules.begin() + static_cast<long>(i),
                                  rules.begin() + static_cast<long>(std::min(i + 10, rules.size())));
        r = filter->SetNameRules(name, part);
        written.push_back(name);
      }
    }
    double load = Since(t0);
    if (!r.ok()) {
      printf("%-34s refused: %s\n", set.what.c_str(), r.ToString().c_str());
      continue;
    }
    Figures f1 = Measure(l, 1, seconds), f8 = Measure(l, 8, seconds);
    printf("%-34s %9.0f %9.1f %+9.1f %9.0f %9.1f %10.3f  (8 thr %+.1f us, rate %.0f%%)\n",
           set.what.c_str(), f1.rate, f1.median_us, f1.median_us - none1.median_us, f8.rate,
           f8.median_us, load, f8.median_us - none8.median_us, 100 * f8.rate / none8.rate);
  }
  filter->Detach().IgnoreError();
  return 0;
}

// User and system CPU of process `pid` so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close_paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += atof(field.c_str());
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Connect to its event on a monitoring channel, one connection every 10 ms;
// the stand-in's CPU per connection from 8 threads.
void EventPath(Engine* e, const Listener& l, double seconds) {
  std::vector<double> lat;
  for (int i = 0; i < 300; ++i) {
    size_t before = e->monitor->mine();
    auto t0 = Clock::now();
    l.Connect();
    while (e->monitor->mine() == before && Since(t0) < 0.5) usleep(20);
    lat.push_back(Since(t0) * 1e6);
    usleep(10000);
  }
  std::sort(lat.begin(), lat.end());
  printf("  events: connect -> event on a monitoring channel, 100 a second: median %.0f us, p99 "
         "%.0f us, largest %.0f us\n",
         lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.back());
  double cpu0 = CpuSeconds(e->standin->pid());
  Figures f = Measure(l, 8, seconds);
  double cpu = CpuSeconds(e->standin->pid()) - cpu0;
  printf("  events: 8 threads, %.0f connections/s: stand-in CPU %.2f us per connection\n", f.rate,
         f.done > 0 ? cpu * 1e6 / static_cast<double>(f.done) : 0.0);
}

int Run(double seconds, const std::string& only) {
  TestNetns ns;
  if (!ns.ok()) {
    fprintf(stderr, "live_engines: %s\n", ns.skip_reason().c_str());
    return 1;
  }
  TestCgroup cg;
  if (!cg.ok()) {
    fprintf(stderr, "live_engines: %s\n", cg.skip_reason().c_str());
    return 1;
  }
  if (!ns.Enter()) return 1;
  ScopedTestRoot test_root("ksbench");
  const std::string& root = test_root.path();
  // Everything from here on is in the cgroup: the listener's socket too, so
  // both ends of each connection are judged (and reported).
  if (!cg.Join()) return 1;
  Engine none{"none", nullptr, nullptr}, bpf{"bpf", nullptr, nullptr}, nfq{"nfqueue", nullptr, nullptr};
  Listener l;
  if (only == "rules") return RuleSweep(seconds, cg, l);
  if (only == "events") {
    if (!StartEngine(&bpf, root,
                     {"KESTRUNE_LIVE=enforce", "KESTRUNE_LIVE_ENGINE=bpf",
                      "KESTRUNE_LIVE_CGROUP=" + cg.path()},
                     "bpf engine", l.port())) {
      return 1;
    }
    EventPath(&bpf, l, seconds);
    bpf.monitor.reset();
    bpf.standin->Stop(SIGTERM);
    UnloadBpf(root, cg.path());
    return 0;
  }
  printf("%-8s %8s %10s %10s %8s %10s %10s %10s\n", "engine", "1 thr/s", "median us", "p99 us",
         "8 thr/s", "median us", "p99 us", "events");
  Figures base1, base8;
  for (Engine* e : {&none, &bpf, &nfq}) {
    if (e == &bpf) {
      if (!StartEngine(e, root,
                       {"KESTRUNE_LIVE=enforce", "KESTRUNE_LIVE_ENGINE=bpf",
                        "KESTRUNE_LIVE_CGROUP=" + cg.path()},
                       "bpf engine", l.port())) {
        fprintf(stderr, "live_engines: the bpf engine did not start:\n%s\n",
                e->standin ? e->standin->log().c_str() : "");
        return 1;
      }
    } else if (e == &nfq) {
      if (!StartEngine(e, root, {"KESTRUNE_LIVE=enforce", "KESTRUNE_LIVE_ENGINE=nfqueue"},
                       "serving", l.port())) {
        fprintf(stderr, "live_engines: the nfqueue engine did not start:\n%s\n",
                e->standin ? e->standin->log().c_str() : "");
        return 1;
      }
      usleep(200 * 1000);  // its rules go in just after the control answers
    }
    Figures f1 = Measure(l, 1, seconds);
    Figures f8 = Measure(l, 8, seconds);
    if (e == &none) {
      base1 = f1;
      base8 = f8;
    }
    size_t events = 0;
    if (e->monitor) {
      usleep(500 * 1000);
      events = e->monitor->total();
    }
    printf("%-8s %8.0f %10.1f %10.1f %8.0f %10.1f %10.1f %10zu\n", e->name.c_str(), f1.rate,
           f1.median_us, f1.p99_us, f8.rate, f8.median_us, f8.p99_us, events);
    if (f1.failed + f8.failed > 0) {
      printf("  %ld connects failed or took more than 2 s\n", f1.failed + f8.failed);
    }
    if (e == &bpf) {
      printf("  bpf/none: 1 thread %.0f%%, 8 threads %.0f%%; median +%.1f us, +%.1f us\n",
             100 * f1.rate / base1.rate, 100 * f8.rate / base8.rate,
             f1.median_us - base1.median_us, f8.median_us - base8.median_us);
      // Every connection is seen twice (the connect, the SYN at the
      // listener); 2 x connections events are expected.
      printf("  events: %zu of %ld expected\n", events, 2 * (f1.done + f8.done));
      EventPath(e, l, seconds);
      std::string log = e->standin->log();
      if (log.find("lost") != std::string::npos || log.find("dropped") != std::string::npos) {
        printf("%s\n", log.c_str());
      }
      // 100,000 connections: every outgoing event carries this pid.
      e->monitor = std::make_unique<Counter>(l.port());
      Figures big = Measure(l, 8, 0, 100000);
      for (int i = 0; i < 200 && e->monitor->mine() < static_cast<size_t>(big.done); ++i) {
        usleep(20000);
      }
      size_t out = e->monitor->mine();
      size_t wrong = e->monitor->wrong_pid();
      printf("  100,000 connections: %ld made, %zu outgoing events, %zu without this pid\n",
             big.done, out, wrong);
      // A blocked name: eight processes, 12,500 connects each.
      KestruneClient client;
      client.addApp("blockedname/*/*//");
      int pipefd[2];
      if (pipe(pipefd) != 0) return 1;
      std::vector<pid_t> kids;
      for (int k = 0; k < 8; ++k) {
        kids.push_back(StartNamedProbe(
            "blockedname", {"connect", std::to_string(ntohs(l.addr.sin_port)), "12500"}, -1,
            pipefd[1]));
      }
      close(pipefd[1]);
      long through = 0;
      for (pid_t p : kids) waitpid(p, nullptr, 0);
      // Each writes the count of its connects that got through, one a line.
      FILE* counts = fdopen(pipefd[0], "r");
      for (long t = 0; counts != nullptr && fscanf(counts, "%ld", &t) == 1;) through += t;
      if (counts != nullptr) fclose(counts);
      printf("  blocked name, 8 processes x 12,500 connects: %ld of 100,000 got through\n",
             through);
      client.removeApp("blockedname/*/*//");
      e->monitor.reset();
      e->standin->Stop(SIGTERM);
      e->standin.reset();
      // Its programs outlive it; the queue engine is measured without them.
      UnloadBpf(root, cg.path());
    }
    if (e == &nfq) {
      e->monitor.reset();
      e->standin->Stop(SIGTERM);
      e->standin.reset();
    }
  }
  {
    JournalSink sink(root + "/run/systemd/journal/socket");
    std::vector<double> rates[2], blocked_rates[2];
    size_t entries = 0;
    for (int round = 0; round < 3; ++round) {
      for (int on = 0; on < 2; ++on) {
        Engine e{on ? "bpf+journal" : "bpf", nullptr, nullptr};
        size_t before = sink.count();
        if (!StartEngine(&e, root,
                         {"KESTRUNE_LIVE=enforce", "KESTRUNE_LIVE_ENGINE=bpf",
                          "KESTRUNE_LIVE_CGROUP=" + cg.path(),
                          std::string("KESTRUNE_JOURNAL=") + (on ? "all" : "off")},
                         "bpf engine", l.port())) {
          fprintf(stderr, "live_engines: the bpf engine did not start:\n%s\n",
                  e.standin ? e.standin->log().c_str() : "");
          return 1;
        }
        rates[on].push_back(Measure(l, 8, seconds).rate);
        KestruneClient client;
        client.addApp("blockedname/*/*//");
        blocked_rates[on].push_back(BlockedRate(l, 12500));
        e.monitor.reset();
        e.standin->Stop(SIGTERM);  // writes the last sums
        UnloadBpf(root, cg.path());  // each round attaches anew
        usleep(200 * 1000);
        if (on) entries += sink.count() - before;
      }
    }
    for (auto& r : rates) std::sort(r.begin(), r.end());
    for (auto& r : blocked_rates) std::sort(r.begin(), r.end());
    printf("journal: bpf, 8 threads, 3 runs each: off %.0f %.0f %.0f, all %.0f %.0f %.0f conn/s; "
           "median all/off %.0f%%; %zu journal entries\n",
           rates[0][0], rates[0][1], rates[0][2], rates[1][0], rates[1][1], rates[1][2],
           100 * rates[1][1] / rates[0][1], entries);
    printf("journal: blocked name, 8 processes x 12,500 connects, 3 runs each: off %.0f %.0f %.0f, "
           "all %.0f %.0f %.0f blocked/s; median all/off %.0f%%\n",
           blocked_rates[0][0], blocked_rates[0][1], blocked_rates[0][2], blocked_rates[1][0],
           blocked_rates[1][1], blocked_rates[1][2], 100 * blocked_rates[1][1] / blocked_rates[0][1]);
  }
  if (RuleSweep(seconds, cg, l) != 0) return 1;
  ns.Leave();
  // Out of the cgroup before it is removed.
  FILE* f = fopen((FindCgroup2Root() + "/cgroup.procs").c_str(), "w");
  if (f) {
    fprintf(f, "%d\n", getpid());
    fclose(f);
  }
  return 0;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  if (seconds <= 0) seconds = 2.0;
  return kestrune::Run(seconds, argc > 2 ? argv[2] : "");
}
