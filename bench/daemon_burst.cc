// A fork storm against the real kestruned, run by hand as root:
//   daemon_burst [processes=5000] [parallel=8]
// Starts the daemon under a private KESTRUNE_ROOT against an in-process model
// of the filter's process list, runs the processes (fork and exec of
// /bin/true, `parallel` at a time), waits one second and compares the
// filter's list with the live processes that pass the daemon's name test.
// Prints the daemon's CPU seconds for the burst.
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kext_client/records.h"
#include "kext_client/utf8.h"
#include "platform/base/test_programs.h"
#include "platform/base/test_root.h"
#include "platform/kernctl/kernctl_test_server.h"
#include "platform/process/process_table.h"

// Checks that kestruned keeps the filter's process list true to the live processes through a storm
// of short-lived ones. The daemon runs as a child and sends its list changes to an in-process
// server, whose handler applies them to one map guarded by a mutex. The main path waits for the
// daemon to list itself, runs the burst, then sets the map against the process table read through
// the same name test. The exit code carries the verdict: 0 for a match, 1 for a difference, 2 when
// the set-up failed.
extern char** environ;

namespace kestrune {
namespace {

std::mutex g_mu;
// Keyed by pid, so adding a pid again replaces its record instead of making a second one.
std::map<int32_t, kestrune_proc> g_procs;

// Accepts sets only, and a record must have exactly the size of its type, or the answer is EINVAL
// and the map stays as it was. Deleting a pid that isn't listed still answers 0.
KernctlTestServer::Answer Handle(const kernctl_wire::RequestHeader& req,
                                 const std::string& payload) {
  std::lock_guard<std::mutex> l(g_mu);
  int err = 0;
  if (req.verb != kernctl_wire::kVerbSet) {
    err = ENOPROTOOPT;
  } else if (req.option == KESTRUNER_DELALLPROC) {
    g_procs.clear();
  } else if (req.option == KESTRUNER_DELPROC && payload.size() == sizeof(KextWord)) {
    KextWord pid;
    memcpy(&pid, payload.data(), sizeof(pid));
    g_procs.erase(static_cast<int32_t>(pid));
  } else if (req.option == KESTRUNER_ADDPROC && payload.size() == sizeof(kestrune_proc)) {
    kestrune_proc p;
    memcpy(&p, payload.data(), sizeof(p));
    g_procs[p.pid] = p;
  } else {
    err = EINVAL;
  }
  return {KernctlTestServer::Reply(err, 0, ""), false};
}

std::set<int32_t> FilterPids() {
  std::lock_guard<std::mutex> l(g_mu);
  std::set<int32_t> s;
  for (const auto& [pid, p] : g_procs) s.insert(pid);
  return s;
}

// The processes that the daemon's name test lets through, now.
std::set<int32_t> LivePassing() {
  ProcessTable* t = DefaultProcessTable();
  static const int name[4] = {kCTL_KERN, kKERN_PROC, kKERN_PROC_ALL, 0};
  size_t size = 0;
  // The first call, without a buffer, asks only for the size. The second fills the buffer and sets
  // len to what was written, to which the vector is then cut.
  t->sysctl(name, 4, nullptr, &size).IgnoreError();
  std::vector<kinfo_proc> v(size / sizeof(kinfo_proc));
  size_t len = v.size() * sizeof(kinfo_proc);
  if (!t->sysctl(name, 4, v.data(), &len).ok()) return {};
  v.resize(len / sizeof(kinfo_proc));
  std::set<int32_t> s;
  char path[kPROC_PIDPATHINFO_MAXSIZE];
  for (const auto& p : v) {
    if (p.kp_proc.p_pid == 0) continue;
    SysResult r = t->proc_pidpath(p.kp_proc.p_pid, path, sizeof(path));
    // A process may end between the listing and this call; without a path it is left out.
    if (!r.ok()) continue;
    std::string_view sp(path, r.value);
    std::string_view comm = FieldText(p.kp_proc.p_comm, sizeof(p.kp_proc.p_comm));
    if (comm.empty() || !IsValidUtf8(sp) || !IsValidUtf8(comm)) continue;
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path serves as the name.
    std::string_view base = sp.substr(sp.rfind('/') + 1);
    // The file name need only begin with comm: "tru" passes for /bin/true, but a script "job.sh"
    // run by /bin/bash does not.
    if (base.substr(0, comm.size()) == comm) s.insert(p.kp_proc.p_pid);
  }
  return s;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The name in parentheses may itself hold blanks or ")", so fields are counted from the last
  // ")". The text after it starts at field 3; 14 and 15 are user and system time in clock ticks.
  // At 100 ticks a second, 250 and 50 give 3.0 s.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

int Run(int total, int parallel) {
  ScopedTestRoot root_dir = ScopedTestRoot::Folder("ksd-burst.");
  std::string root = root_dir.path();
  // The server must exist before the fork, as the daemon sends its list to it.
  KernctlTestServer server(root, kKextControlName, Handle);
  if (!server.ok()) return 2;
  std::string daemon;
  if (SysResult found = FindTestProgram("daemon/kestruned", &daemon); !found.ok()) {
    fprintf(stderr, "%s\n", found.message.c_str());
    return 2;
  }
  pid_t d = fork();
  if (d == 0) {
    setenv("KESTRUNE_ROOT", root.c_str(), 1);
    if (freopen((root + "/stderr").c_str(), "w", stderr) == nullptr) _exit(127);
    execl(daemon.c_str(), "kestruned", nullptr);
    _exit(127);
  }
  // Waits up to 10 s (1000 times 10 ms) for the daemon's own pid to appear in the list.
  for (int i = 0; i < 1000 && !FilterPids().count(d); ++i) usleep(10000);
  if (!FilterPids().count(d)) {
    fprintf(stderr, "daemon did not start (see %s/stderr)\n", root.c_str());
    kill(d, SIGKILL);
    return 2;
  }
  usleep(200 * 1000);
  double cpu0 = CpuSeconds(d);
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      char arg0[] = "true";
      char* argv[] = {arg0, nullptr};
      // Workers draw numbers from one shared counter, so together they start `total` processes
      // however the work falls among them.
      while (next.fetch_add(1) < total) {
        pid_t p;
        if (posix_spawn(&p, "/bin/true", nullptr, nullptr, argv, environ) == 0) {
          waitpid(p, nullptr, 0);
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  double burst = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sleep(1);
  // The table is read before and after the filter's list, since unrelated processes come and go
  // meanwhile. An entry is dead only if absent from both readings, and a process is missing only
  // if present in both: one that starts after the first reading and is already listed counts as
  // neither.
  std::set<int32_t> live1 = LivePassing();
  std::set<int32_t> filter = FilterPids();
  std::set<int32_t> live2 = LivePassing();
  double cpu1 = CpuSeconds(d);
  int dead = 0, missing = 0;
  for (int32_t pid : filter) {
    if (!live1.count(pid) && !live2.count(pid)) {
      ++dead;
      fprintf(stderr, "dead entry in filter: %d %s\n", pid, g_procs[pid].path);
    }
  }
  for (int32_t pid : live1) {
    if (live2.count(pid) && !filter.count(pid)) {
      ++missing;
      fprintf(stderr, "live process missing from filter: %d\n", pid);
    }
  }
  printf("processes: %d, parallel: %d, burst: %.2f s (%.0f/s)\n", total, parallel, burst,
         total / burst);
  printf("filter after 1 s: %zu entries, live passing: %zu; dead entries: %d, missing: %d\n",
         filter.size(), live2.size(), dead, missing);
  printf("daemon CPU for the burst and the second after: %.2f s\n", cpu1 - cpu0);
  std::string err = root + "/stderr";
  std::ifstream in(err);
  std::string line;
  int lost = 0;
  while (std::getline(in, line)) lost += line.find("were lost") != std::string::npos;
  printf("resynchronisations after lost events: %d\n", lost);
  kill(d, SIGTERM);
  int status = 0;
  // The server stops only after the daemon has ended, so requests sent during its shutdown still
  // find it.
  waitpid(d, &status, 0);
  printf("daemon exit status: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  server.Stop();
  return dead == 0 && missing == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  int total = argc > 1 ? atoi(argv[1]) : 5000;
  int parallel = argc > 2 ? atoi(argv[2]) : 8;
  return kestrune::Run(total, parallel);
}
