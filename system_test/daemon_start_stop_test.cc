// "StartKestruned" and "StopKestruned" through the real KSHelperTool, under a
// socket activator, starting and stopping the real kestruned against the
// real stand-in. There is no service manager here, so the test plays the
// daemon's path job: a watcher that starts kestruned whenever the run file
// exists and no daemon of its own runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper_channel/ph_server.h"
#include "helper_channel/ph_test_support.h"
#include "helper_channel/ph_transport.h"
#include "kext_standin/standin_process.h"
#include "platform/base/root_prefix.h"
#include "system_test/system_testing.h"

namespace kestrune {
namespace {

// The path job of the daemon (a systemd path unit with PathExists= does the
// same): while the run file exists and the daemon does not run, start it. It
// never stops the daemon; "StopKestruned" signals it.
class RunFileJob {
 public:
  explicit RunFileJob(std::string root) : root_(std::move(root)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~RunFileJob() {
    stop_ = true;
    thread_.join();
    std::lock_guard<std::mutex> l(mu_);
    daemon_.reset();  // kills a daemon that still runs
  }
  int starts() {
    std::lock_guard<std::mutex> l(mu_);
    return starts_;
  }
  // The pid of the running daemon, or -1.
  pid_t running_pid() {
    std::lock_guard<std::mutex> l(mu_);
    return daemon_ && daemon_->pid() > 0 ? daemon_->pid() : -1;
  }
  // The exit statuses of the daemons that have ended, in order.
  std::vector<int> exits() {
    std::lock_guard<std::mutex> l(mu_);
    return exits_;
  }
  std::string log() { return ReadWholeFile(root_ + "/kestruned.log").value_or(""); }

 private:
  void Loop() {
    const std::string run_file = root_ + "/var/tmp/kestruned.run";
    while (!stop_) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (daemon_ && daemon_->pid() > 0) {
          int st = daemon_->Wait(0);
          if (st != -2) exits_.push_back(st);
        } else if (access(run_file.c_str(), F_OK) == 0) {
          daemon_ = std::make_unique<ChildProcess>();
          if (daemon_->Start({.argv = {TestProgramPath("daemon/kestruned")},
                              .root = root_,
                              .log_path = root_ + "/kestruned.log"})) {
            ++starts_;
          }
        }
      }
      usleep(20 * 1000);
    }
  }

  std::string root_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::unique_ptr<ChildProcess> daemon_;
  int starts_ = 0;
  std::vector<int> exits_;
  std::thread thread_;
};

class DaemonStartStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "whole-system tests run as root";
    std::string why;
    if (!ProcessConnectorWorks(&why)) GTEST_SKIP() << why;
  }

  int32_t Ask(const std::string& command) {
    PlistRef response;
    int err = PHTestRequest(PHSocketPath(), PHTestCommand(command), &response);
    EXPECT_EQ(err, 0) << command << "\n" << tool_->stderr_text();
    return PHTestResponseError(response);
  }

  // The process that holds the write lock on the pid file, or -1.
  pid_t LockHolder() {
    int fd = open(RootPath("/var/run/kestruned.pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    int r = fcntl(fd, F_GETLK, &probe);
    close(fd);
    return r == 0 && probe.l_type == F_WRLCK ? probe.l_pid : -1;
  }

  bool FilterLists(pid_t pid) {
    auto procs = ReadFilterProcs();
    return procs && procs->count(pid) == 1;
  }

  // Starts the daemon through the tool and the job; its pid, or -1.
  pid_t StartThroughTool(int expected_starts) {
    EXPECT_EQ(Ask("StartKestruned"), 0);
    EXPECT_EQ(root_.Read("/var/tmp/kestruned.run"), "run");
    pid_t pid = -1;
    bool up = WaitUntil(
        [&] {
          pid = job_->running_pid();
          return job_->starts() == expected_starts && pid > 0 &&
                 root_.Read("/var/run/kestruned.pid") == std::to_string(pid) + '\0' &&
                 LockHolder() == pid && FilterLists(pid);
        },
        20000);
    EXPECT_TRUE(up) << "daemon " << pid << " holds no lock or is not in the filter\n"
                    << job_->log();
    return up ? pid : -1;
  }

  // Declared first, so that it goes last: every process is gone by then.
  ScopedTestRoot root_{"kssys"};
  std::unique_ptr<StandinProcess> standin_;
  std::unique_ptr<SocketActivator> tool_;
  std::unique_ptr<RunFileJob> job_;
};

TEST_F(DaemonStartStopTest, HelperToolStartsAndStopsTheDaemon) {
  standin_ = std::make_unique<StandinProcess>(root_.path());
  ASSERT_TRUE(standin_->Start()) << standin_->log();
  tool_ = std::make_unique<SocketActivator>(
      PHSocketPath(), TestProgramPath("helper_tool/KSHelperTool"),
      std::map<std::string, std::string>{{"KESTRUNE_ROOT", root_.path()},
                                         {kPHTestIdleTimeoutEnv, "20000"}});
  ASSERT_TRUE(tool_->ok());
  job_ = std::make_unique<RunFileJob>(root_.path());
  usleep(100 * 1000);
  EXPECT_EQ(job_->starts(), 0) << "a daemon started without the run file";

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The second round finds the pid file the first daemon left, unlocked.
    pid_t daemon = StartThroughTool(round);
    ASSERT_GT(daemon, 0);

    EXPECT_EQ(Ask("StopKestruned"), 0);
    EXPECT_FALSE(root_.Read("/var/tmp/kestruned.run").has_value());
    ASSERT_TRUE(WaitUntil([&] { return job_->exits().size() == static_cast<size_t>(round); }, 10000))
        << "the daemon did not end\n"
        << job_->log();
    EXPECT_EQ(job_->exits().back(), 0) << job_->log();
    EXPECT_TRUE(tool_->WaitForStderr("send kill -TERM to " + std::to_string(daemon), 2000))
        << tool_->stderr_text();
    // Its SIGTERM path emptied the filter's process list.
    std::optional<std::map<pid_t, FilterProc>> procs = ReadFilterProcs();
    ASSERT_TRUE(procs.has_value());
    EXPECT_TRUE(procs->empty()) << procs->size() << " processes left";
    // The pid file stays, unlocked, with the ended daemon's id.
    EXPECT_EQ(root_.Read("/var/run/kestruned.pid"), std::to_string(daemon) + '\0');
    EXPECT_EQ(LockHolder(), -1);
  }

  // Without the run file there is nothing to stop, and nothing starts again.
  EXPECT_EQ(Ask("StopKestruned"), writErr);
  usleep(100 * 1000);
  EXPECT_EQ(job_->starts(), 2);
  EXPECT_EQ(job_->running_pid(), -1);

  job_.reset();
  EXPECT_EQ(standin_->Stop(SIGTERM), 0) << standin_->log();
}

}  // namespace
}  // namespace kestrune
