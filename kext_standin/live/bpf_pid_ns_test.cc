// The programs' table from a process to the pid the filter's readers know
// it by: its pid in the filter's own pid namespace, found among the pids the
// kernel gives it in each namespace from the initial one down to its own;
// a process with no pid there (outside the namespace) is named so, never
// given another process's number.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "kext_client/records.h"
#include "kext_standin/live/bpf_engine.h"
#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/live/netns_testing.h"
#include "platform/bpf/kernel_filter.h"

namespace kestrune {
namespace {

// The roles of the processes made: which namespace each one is in.
enum Role { kOutside, kFirst, kNested, kRoles };

struct Rows {
  int go[kRoles][2];
  int report[2];
};

// In a child that runs process `role`: waits for its word, then joins the
// cgroup and connects to `port`. Returns the child's exit status.
int RunRole(Rows* rows, Role role, const TestCgroup& cg, uint16_t port) {
  char c;
  if (read(rows->go[role][0], &c, 1) != 1) return 2;
  if (!cg.Join()) return 3;
  ConnectLoopback(AF_INET, port, 1000);
  return 0;
}

TEST(BpfPidNamespaceTest, EventsCarryThePidOfTheFiltersNamespaceOrSayOutside) {
  TestNetns ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skip_reason();
  TestCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
  ASSERT_TRUE(ns.Enter());
  uint16_t ports[kRoles];
  int listeners[kRoles];
  for (int r = 0; r < kRoles; ++r) {
    listeners[r] = LoopbackListener(&ports[r]);
    ASSERT_GE(listeners[r], 0);
  }
  Rows rows;
  for (auto& p : rows.go) ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(pipe(rows.report), 0);

  // The filter's namespace N: its first process (pid 1 there) forks pid 2,
  // which makes a namespace below N and forks into it (pid 1 there, 3 in N).
  pid_t outside = fork();
  if (outside == 0) _exit(RunRole(&rows, kOutside, cg, ports[kOutside]));
  pid_t maker = fork();
  if (maker == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(2);
    pid_t first = fork();
    if (first == 0) {
      pid_t two = fork();
      if (two == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(2);
        pid_t nested = fork();
        if (nested == 0) _exit(RunRole(&rows, kNested, cg, ports[kNested]));
        waitpid(nested, nullptr, 0);
        _exit(0);
      }
      int status = RunRole(&rows, kFirst, cg, ports[kFirst]);
      // N's first process ending would kill every process of N and of the
      // namespaces below it, the nested one among them, whether it has
      // connected or not: it ends only after them.
      waitpid(two, nullptr, 0);
      _exit(status);
    }
    // The machine's pid of N's first process, for its namespace's inode.
    (void)!write(rows.report[1], &first, sizeof first);
    int st;
    waitpid(first, &st, 0);
    _exit(0);
  }
  pid_t first_host = 0;
  ASSERT_EQ(read(rows.report[0], &first_host, sizeof first_host),
            static_cast<ssize_t>(sizeof first_host));
  struct stat st;
  ASSERT_EQ(stat(("/proc/" + std::to_string(first_host) + "/ns/pid").c_str(), &st), 0);

  std::unique_ptr<KernelFilter> filter = NewKernelFilter();
  KernelFilterOptions options{cg.path(), cg.pin_dir()};
  options.pid_ns_ino = static_cast<uint32_t>(st.st_ino);
  AttachOutcome found = AttachOutcome::kFresh;
  SysResult attached = filter->Attach(options, &found);
  ASSERT_TRUE(attached.ok()) << attached.ToString();
  ASSERT_TRUE(filter->SetConfig(ks_config{}).ok());  // filtering off: every connect reported

  for (auto& p : rows.go) ASSERT_EQ(write(p[1], "g", 1), 1);
  // Once these are reaped every process has connected (or failed to), so
  // every event is in the ring.
  waitpid(outside, nullptr, 0);
  waitpid(maker, nullptr, 0);

  std::map<uint16_t, int32_t> pid_by_port;
  for (int round = 0; round < 50 && pid_by_port.size() < kRoles; ++round) {
    ASSERT_TRUE(filter
                    ->ReadEvents([&](const ks_event& e) {
                      ConnectionInfo info;
                      if (DecodeConnectionInfo(ConnectionEventOf(e).record, &info) &&
                          info.direction == Direction::kOutgoing) {
                        pid_by_port[info.remote.port] = info.pid;
                      }
                    })
                    .ok());
    usleep(10000);
  }
  struct Row {
    Role role;
    const char* what;
    int32_t pid;
  } table[] = {
      {kOutside, "a process of the initial namespace, above the filter's", kPidOutsideNamespace},
      {kFirst, "the first process of the filter's namespace", 1},
      {kNested, "a process of a namespace below it (pid 1 there)", 3},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    auto it = pid_by_port.find(ports[row.role]);
    ASSERT_NE(it, pid_by_port.end()) << "no event";
    EXPECT_EQ(it->second, row.pid);
  }
  EXPECT_TRUE(filter->Detach().ok());
  for (int fd : listeners) close(fd);
  ns.Leave();
}

}  // namespace
}  // namespace kestrune
