// The filter restarted under the running notifier and daemon: the real
// stand-in is stopped with SIGTERM and started again while KestruneNotify
// (console front-end, private HOME) and kestruned run under the same root.
//
// What each program then does:
// - the notifier's receive loop ends when its monitoring channel closes, and
//   monitoring is not restarted: events of the new filter show nothing, while
//   the application itself (its menu, its quit) goes on working; a notifier
//   started after the restart reports them;
// - the daemon logs each failed kernel call while the filter is away and keeps
//   running; it does not notice the restart, so the new filter's process list
//   holds only what the daemon sends from then on (processes that start or
//   exec later), not the processes it already tracks;
// - nothing crashes or hangs: every program still ends with status 0 on
//   SIGTERM, and the daemon's shutdown empties the new filter's list.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "helper_channel/ph_test_support.h"
#include "kext_client/sha1_digest.h"
#include "kext_standin/standin_process.h"
#include "notifier/test_util.h"
#include "system_test/system_testing.h"

namespace kestrune {
namespace {

class FilterRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "whole-system tests run as root";
    std::string why;
    if (!ProcessConnectorWorks(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override {
    notify_.reset();
    second_notify_.reset();
    sleepers_.clear();
    daemon_.reset();
    standin_.reset();
  }

  std::unique_ptr<ChildProcess> StartNotifier(const std::string& home, const std::string& log) {
    auto n = std::make_unique<ChildProcess>();
    bool ok = n->Start({.argv = {BuiltProgram("notifier", "KestruneNotify")},
                        .root = root_.path(),
                        .env = {{"HOME", home}, {"KESTRUNE_UI", "console"}},
                        .unset = {"DISPLAY", "WAYLAND_DISPLAY"},
                        .log_path = root_.path() + "/" + log,
                        .pipe_stdin = true,
                        .pipe_stdout = true});
    EXPECT_TRUE(ok);
    EXPECT_TRUE(n->ReadUntil("status: KestruneNotify", 10000).has_value()) << n->log();
    // Host names off, so nothing waits for a resolver.
    n->Send("resolve");
    EXPECT_EQ(n->ReadUntil("menu: resolve", 10000), "menu: resolve off");
    return n;
  }

  // The notifier opens its monitoring channel just after its status item
  // is in place: feed until a notification gets through; that line.
  std::string FirstNotification(ChildProcess* n, const kestrune_info& event) {
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(FeedEvents(standin_->feed_path(), {event}));
      auto line = n->ReadUntil("notification ", 100);
      if (line) return *line;
    }
    return "";
  }

  // Asks for the menu's state and returns the lines written before its last
  // item: a notification that was still coming would be among them.
  std::vector<std::string> LinesBeforeMenu(ChildProcess* n) {
    std::vector<std::string> lines;
    n->Send("menu");
    EXPECT_TRUE(n->ReadUntil("menu: authorized", 5000, &lines).has_value()) << n->log();
    return lines;
  }

  static size_t Notifications(const std::vector<std::string>& lines) {
    size_t count = 0;
    for (const auto& l : lines) count += l.rfind("notification ", 0) == 0;
    return count;
  }

  std::unique_ptr<ChildProcess> StartProgram(const std::vector<std::string>& argv) {
    auto p = std::make_unique<ChildProcess>();
    EXPECT_TRUE(p->Start({.argv = argv, .root = root_.path(), .pipe_stdin = true}));
    return p;
  }

  bool FilterLists(pid_t pid, FilterProc* entry = nullptr) {
    auto procs = ReadFilterProcs();
    if (!procs || procs->count(pid) == 0) return false;
    if (entry != nullptr) *entry = procs->at(pid);
    return true;
  }

  // Declared first, so that it goes last: every process is gone by then.
  ScopedTestRoot root_{"kssys"};
  std::unique_ptr<StandinProcess> standin_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> notify_;
  std::unique_ptr<ChildProcess> second_notify_;
  std::vector<std::unique_ptr<ChildProcess>> sleepers_;
};

TEST_F(FilterRestartTest, NotifierAndDaemonAcrossAFilterRestart) {
  standin_ = std::make_unique<StandinProcess>(root_.path());
  ASSERT_TRUE(standin_->Start()) << standin_->log();
  daemon_ = std::make_unique<ChildProcess>();
  ASSERT_TRUE(daemon_->Start({.argv = {BuiltProgram("daemon", "kestruned")},
                              .root = root_.path(),
                              .log_path = root_.path() + "/kestruned.log"}));
  const pid_t daemon_pid = daemon_->pid();
  ASSERT_TRUE(WaitUntil([&] { return FilterLists(daemon_pid) && FilterLists(getpid()); }, 20000))
      << daemon_->log();

  notify_ = StartNotifier(root_.path() + "/home", "notify.log");
  ASSERT_FALSE(HasFatalFailure());
  EventSpec before;
  before.name = "before";
  before.pid = getpid();
  std::string first = FirstNotification(notify_.get(), MakeInfo(before));
  EXPECT_NE(first.find(": Allow outcon: before -> 192.0.2.7:443"), std::string::npos)
      << "no event reached the notifier: " << first << notify_->log();

  const std::string notify_log = notify_->log();
  // The filter goes away: SIGTERM ends it at once, its sockets removed.
  EXPECT_EQ(standin_->Stop(SIGTERM), 0) << standin_->log();
  EXPECT_NE(access(standin_->control_path().c_str(), F_OK), 0);
  EXPECT_NE(access(standin_->feed_path().c_str(), F_OK), 0);

  // The notifier's receive loop has ended without a word; the application
  // goes on.
  EXPECT_EQ(Notifications(LinesBeforeMenu(notify_.get())), 0u);
  EXPECT_TRUE(notify_->Running()) << notify_->log();
  EXPECT_EQ(notify_->log(), notify_log);

  // The daemon: a process started now is reported to a filter that is not
  // there; the failure is logged and the daemon keeps running.
  const size_t log_before = daemon_->log().size();
  sleepers_.push_back(StartProgram({"/bin/sleep", "30"}));
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::string since = daemon_->log().substr(log_before);
        return since.find("ioctl CTLIOCGINFO: ") != std::string::npos ||
               since.find("connect: ") != std::string::npos;
      },
      10000))
      << daemon_->log();
  usleep(200 * 1000);
  EXPECT_TRUE(daemon_->Running()) << daemon_->log();

  // The filter comes back, with an empty process list.
  standin_ = std::make_unique<StandinProcess>(root_.path());
  ASSERT_TRUE(standin_->Start()) << standin_->log();
  EventMonitor monitor;
  ASSERT_TRUE(monitor.ok());

  // The daemon's later additions reach the new filter, with their digests.
  std::string after_path = root_.path() + "/bin/ksafter";
  ASSERT_TRUE(CopyExecutable(BuiltProgram("system_test", "ks_system_probe"), after_path));
  sleepers_.push_back(StartProgram({after_path}));
  const pid_t started_after = sleepers_.back()->pid();
  // (The fork may be reported first, under this test program's name.)
  FilterProc entry;
  EXPECT_TRUE(WaitUntil(
      [&] { return FilterLists(started_after, &entry) && entry.command == "ksafter"; }, 10000))
      << daemon_->log();
  EXPECT_EQ(entry.path, after_path);
  EXPECT_EQ(entry.digest, SHA1DigestOfFile(after_path, 4096).value_or("?"));
  // What it already tracked, unchanged, is not sent again: neither the daemon
  // itself nor this test program, both listed by the first filter.
  EXPECT_FALSE(FilterLists(daemon_pid));
  EXPECT_FALSE(FilterLists(getpid()));
  // From that record on, the daemon's calls reach the new filter (it has one
  // thread: a failure of an earlier call was logged before that record went).
  const size_t log_after_record = daemon_->log().size();

  // Events of the new filter: they are broadcast (a fresh monitoring channel
  // gets them), yet the notifier, whose loop has ended, shows nothing.
  EventSpec after;
  after.name = "after";
  after.pid = getpid();
  ASSERT_TRUE(FeedEvents(standin_->feed_path(), {MakeInfo(after), MakeInfo(after), MakeInfo(after)}));
  EXPECT_TRUE(monitor.WaitFor(
      [](const kestrune_info& e) { return std::string(e.procName) == "after"; }, 3000));
  usleep(300 * 1000);
  std::vector<std::string> lines = LinesBeforeMenu(notify_.get());
  EXPECT_EQ(Notifications(lines), 0u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(notify_->Running());

  // A notifier started now monitors the new filter and reports its events.
  second_notify_ = StartNotifier(root_.path() + "/home2", "notify2.log");
  ASSERT_FALSE(HasFatalFailure());
  std::string again = FirstNotification(second_notify_.get(), MakeInfo(after));
  EXPECT_NE(again.find("notification 1: Allow outcon: after -> 192.0.2.7:443"), std::string::npos)
      << again << second_notify_->log();
  second_notify_->Send("quit");
  EXPECT_EQ(second_notify_->Wait(10000), 0) << second_notify_->log();

  // Everybody ends as usual; the first notifier has said nothing since the
  // filter went away.
  EXPECT_EQ(notify_->log(), notify_log);
  EXPECT_EQ(notify_->Stop(SIGTERM), 0) << notify_->log();
  sleepers_.clear();
  std::string since = daemon_->log().substr(log_after_record);
  EXPECT_EQ(since.find("ioctl CTLIOCGINFO: "), std::string::npos) << since;
  EXPECT_EQ(since.find("connect: "), std::string::npos) << since;
  EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->log();
  auto procs = ReadFilterProcs();
  ASSERT_TRUE(procs.has_value());
  EXPECT_TRUE(procs->empty()) << procs->size() << " processes left after the daemon's shutdown";
  EXPECT_EQ(standin_->Stop(SIGTERM), 0) << standin_->log();
}

}  // namespace
}  // namespace kestrune
