// The filter restarted under the running notifier and daemon: the real
// stand-in is stopped with SIGTERM and started again while KestruneNotify
// (console front-end, private HOME), KSHelperTool (on its socket) and
// kestruned run under the same root.
//
// What each program then does:
// - the stand-in starts with the state of /etc/kestrune.conf, so the rules
//   the file held are in the filter again before anybody talks to it, and a
//   click in the notifier afterwards saves them back with the new rule;
// - the notifier's receive loop ends when its monitoring channel closes; the
//   status item says "the filter is not running" until a new channel opens
//   (tried after 1 s, then at doubling intervals), and events show again;
// - the daemon sees its channel to the filter end, and once the filter is
//   back sends every process it tracks again, so the new filter lists the
//   processes it already knew (itself, this test) as well as those that
//   started while the filter was away;
// - nothing crashes or hangs: every program still ends with status 0 on
//   SIGTERM, and the daemon's shutdown empties the new filter's list.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "helper_channel/ph_server.h"
#include "helper_channel/ph_test_support.h"
#include "kext_client/kestrune_client.h"
#include "kext_client/sha1_digest.h"
#include "kext_standin/standin_process.h"
#include "platform/base/root_prefix.h"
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
    sleepers_.clear();
    daemon_.reset();
    standin_.reset();
  }

  std::unique_ptr<ChildProcess> StartNotifier(const std::string& home, const std::string& log) {
    auto n = std::make_unique<ChildProcess>();
    bool ok = n->Start({.argv = {TestProgramPath("notifier/KestruneNotify")},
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
  std::vector<std::unique_ptr<ChildProcess>> sleepers_;
};

TEST_F(FilterRestartTest, NotifierAndDaemonAcrossAFilterRestart) {
  // The file as an earlier session left it: filtering on, one rule.
  const std::string conf = root_.path() + "/etc/kestrune.conf";
  ASSERT_TRUE(MakeParentDirs(conf).ok());
  {
    std::ofstream f(conf);
    f << "#\nksEnabled:1\nksBlockAllOut:0\nksWhiteList:0\nksLogLevel:0\nksBlockIncon:0\n"
         "ksCheckHash:0\nksAddApp:keep/*/*//\n";
  }
  standin_ = std::make_unique<StandinProcess>(root_.path());
  ASSERT_TRUE(standin_->Start()) << standin_->log();
  KestruneClient client;
  EXPECT_EQ(client.readApps().value_or("(unreadable)"), "keep/*/*//\n");
  SocketActivator helper(PHSocketPath(), TestProgramPath("helper_tool/KSHelperTool"),
                         {{"KESTRUNE_ROOT", root_.path()}, {kPHTestIdleTimeoutEnv, "60000"}});
  ASSERT_TRUE(helper.ok());

  daemon_ = std::make_unique<ChildProcess>();
  ASSERT_TRUE(daemon_->Start({.argv = {TestProgramPath("daemon/kestruned")},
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

  // The filter goes away: SIGTERM ends it at once, its sockets removed.
  EXPECT_EQ(standin_->Stop(SIGTERM), 0) << standin_->log();
  EXPECT_NE(access(standin_->control_path().c_str(), F_OK), 0);

  // The notifier says so, once (after the filter's state it showed).
  std::optional<std::string> gone;
  do {
    gone = notify_->ReadUntil("status: ", 10000);
  } while (gone && gone->starts_with("status: KestruneNotify \u2014 "));
  EXPECT_EQ(gone, "status: KestruneNotify: the filter is not running") << notify_->log();
  EXPECT_TRUE(WaitUntil(
      [&] { return notify_->log().find("the filter is not running") != std::string::npos; },
      5000))
      << notify_->log();
  // The daemon sees its channel end; a process started now is tracked all
  // the same, its record going nowhere for the moment.
  EXPECT_TRUE(WaitUntil(
      [&] { return daemon_->log().find("the kestrune filter has gone") != std::string::npos; },
      10000))
      << daemon_->log();
  sleepers_.push_back(StartProgram({"/bin/sleep", "60"}));
  const pid_t started_while_away = sleepers_.back()->pid();
  usleep(300 * 1000);
  EXPECT_TRUE(daemon_->Running()) << daemon_->log();
  EXPECT_TRUE(notify_->Running()) << notify_->log();

  // The filter comes back with the file's state, before anybody spoke to it.
  standin_ = std::make_unique<StandinProcess>(root_.path());
  ASSERT_TRUE(standin_->Start()) << standin_->log();
  EXPECT_EQ(client.readApps().value_or("(unreadable)"), "keep/*/*//\n");
  EXPECT_EQ(client.readKextEnabled(), 1);

  // The daemon sends what it tracks again: the processes the first filter
  // listed and the one that started meanwhile (it looks for the filter once a
  // second; the bound here is generous, for a loaded machine).
  FilterProc entry;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return FilterLists(daemon_pid) && FilterLists(getpid()) &&
               FilterLists(started_while_away, &entry);
      },
      10000))
      << daemon_->log();
  EXPECT_EQ(entry.command, "sleep");
  EXPECT_EQ(entry.digest, SHA1DigestOfFile(entry.path, 4096).value_or("?"));
  // The daemon writes its line once the last record is in, which may be
  // just after the filter lists these three.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return daemon_->log().find("the kestrune filter is back; sent the ") != std::string::npos;
      },
      5000))
      << daemon_->log();

  // The notifier opens a new channel (the first attempt 1 s after the loss,
  // then 2 s, 4 s, ... later) and says so; events show again.
  std::optional<std::string> status;
  std::vector<std::string> skipped;
  // Back: the title shows the filter's state again (switched on, one rule).
  do {
    status = notify_->ReadUntil("status: ", 40000, &skipped);
  } while (status && *status == "status: KestruneNotify: the filter is not running");
  ASSERT_EQ(status, "status: KestruneNotify \u2014 filtering on, 1 rule") << notify_->log();
  EXPECT_NE(notify_->log().find("monitoring the filter again"), std::string::npos)
      << notify_->log();
  EventSpec after;
  after.name = "sleep";
  after.pid = started_while_away;
  std::string line = FirstNotification(notify_.get(), MakeInfo(after));
  ASSERT_NE(line.find(": Allow outcon: sleep -> 192.0.2.7:443"), std::string::npos)
      << line << notify_->log();

  // A click adds a rule and saves the configuration: the file keeps the rule
  // it held, since the new filter started with it.
  const std::string number = line.substr(13, line.find(':') - 13);
  notify_->Send("click " + number);
  EXPECT_EQ(notify_->ReadUntil("buttons: ", 10000),
            "buttons: 1) N/*/* 2) N/*/P 3) N/A/* 4) N/A/P 5) Cancel")
      << notify_->log();
  notify_->Send("N/*/*");
  EXPECT_EQ(notify_->ReadUntil("posted: ", 20000), "posted: KestruneNotifyNotification")
      << notify_->log() << helper.stderr_text();
  std::string text = ReadWholeFile(conf).value_or("");
  EXPECT_NE(text.find("\nksEnabled:1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nksAddApp:keep/*/*//\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nksAddApp:sleep/*/*/" + entry.digest + entry.path + "\n"),
            std::string::npos)
      << text;

  // Everybody ends as usual.
  EXPECT_EQ(notify_->Stop(SIGTERM), 0) << notify_->log();
  sleepers_.clear();
  EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->log();
  auto procs = ReadFilterProcs();
  ASSERT_TRUE(procs.has_value());
  EXPECT_TRUE(procs->empty()) << procs->size() << " processes left after the daemon's shutdown";
  EXPECT_EQ(standin_->Stop(SIGTERM), 0) << standin_->log();
}

}  // namespace
}  // namespace kestrune
