// Ask through the preference pane's console front-end: the real stand-in
// with the BPF engine on a test cgroup in a network namespace of the test's
// own, the real KestrunePrefs, a process in the cgroup whose connect is
// held. The pane lists the question, answers it (Allow, this connection;
// Deny until the filter restarts, unlocked) and removes the kept answer.
// Skipped without root, cgroup v2 or the BPF syscall.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kext_client/kestrune_client.h"
#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/standin_process.h"
#include "platform/base/test_root.h"
#include "system_test/held_connect_testing.h"
#include "system_test/system_testing.h"

namespace kestrune {
namespace {

constexpr int kLineMs = 15000;

long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

TEST(AskPrefsEndToEnd, ThePaneAnswersAHeldConnectAndRemovesTheKeptAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "the live engine needs root";
  TestNetns ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skip_reason();
  TestCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
  ASSERT_TRUE(ns.Enter());
  ScopedTestRoot root("ksaskp");
  root.Write("/etc/kestrune.conf", "ksEnabled:1\nksWhiteList:1\nksAsk:1\n");
  StandinProcess standin(root.path(), {"KESTRUNE_LIVE=enforce", "KESTRUNE_LIVE_ENGINE=bpf",
                                       "KESTRUNE_LIVE_CGROUP=" + cg.path()});
  ASSERT_TRUE(standin.Start()) << standin.log();
  long deadline = NowMs() + 10000;
  while (standin.log().find("bpf engine") == std::string::npos && NowMs() < deadline) usleep(5000);

  HeldConnectTarget listener;
  ASSERT_TRUE(listener.ok());

  mkdir((root.path() + "/run").c_str(), 0700);
  ChildProcess pane;
  ASSERT_TRUE(pane.Start({.argv = {TestProgramPath("prefs/KestrunePrefs")},
                          .root = root.path(),
                          .env = {{"KESTRUNE_UI", "console"},
                                  {"HOME", root.path() + "/home"},
                                  {"XDG_RUNTIME_DIR", root.path() + "/run"}},
                          .unset = {"DISPLAY", "WAYLAND_DISPLAY"},
                          .log_path = root.path() + "/prefs.log",
                          .pipe_stdin = true,
                          .pipe_stdout = true}));
  auto expect = [&](const std::string& prefix) {
    std::optional<std::string> line = pane.ReadUntil(prefix, kLineMs);
    EXPECT_TRUE(line.has_value()) << "no line starting with " << prefix << "\n" << pane.log();
    return line.value_or("");
  };
  expect("pane: Kestrune Preferences");

  // The pane's list once it holds a question (it reads the filter every
  // 2 s): its first row.
  auto first_question = [&] {
    long until = NowMs() + kLineMs;
    while (NowMs() < until) {
      pane.Send("questions");
      std::vector<std::string> rows;
      std::optional<std::string> end = pane.ReadUntil("question: ", kLineMs, &rows);
      if (!end) break;
      for (const std::string& r : rows) {
        if (r.starts_with("question 1: ")) return r;
      }
      usleep(200 * 1000);
    }
    ADD_FAILURE() << "no question listed\n" << pane.log();
    return std::string();
  };

  pid_t allowed = listener.ConnectFrom(cg);
  std::string row = first_question();
  EXPECT_NE(row.find("(pid " + std::to_string(allowed)), std::string::npos) << row;
  EXPECT_NE(row.find(" to 127.0.0.1 port " + std::to_string(listener.port()) + ", TCP"), std::string::npos)
      << row;
  pane.Send("question select 1");
  pane.Send("allow");
  std::string said = expect("message: ");
  EXPECT_NE(said.find("allowed this connection."), std::string::npos) << said;
  EXPECT_EQ(WaitForExitStatus(allowed), 0);

  // Until the filter restarts needs the right (root's here): unlocked.
  pane.Send("unlock");
  EXPECT_EQ(expect("lock: "), "lock: unlocked");
  pane.Send("duration until the filter restarts");
  pid_t denied = listener.ConnectFrom(cg);
  first_question();
  pane.Send("question select 1");
  pane.Send("deny");
  said = expect("message: ");
  EXPECT_NE(said.find("denied until the filter restarts."), std::string::npos) << said;
  EXPECT_EQ(WaitForExitStatus(denied), ECONNREFUSED);

  KestruneClient client;
  std::string kept = client.readAnswers().value_or("");
  ASSERT_NE(kept.find("deny\trestart\t"), std::string::npos) << kept;
  pane.Send("answers");
  std::vector<std::string> rows;
  ASSERT_TRUE(pane.ReadUntil("kept: 1 rows", kLineMs, &rows).has_value()) << pane.log();
  pane.Send("kept delete 1");
  said = expect("message: ");
  EXPECT_NE(said.find("is removed."), std::string::npos) << said;
  EXPECT_EQ(client.readAnswers().value_or("?").find_first_not_of(std::string("\0", 1)), std::string::npos);

  pane.Send("quit");
  EXPECT_EQ(pane.Wait(10000), 0) << pane.log();
}

}  // namespace
}  // namespace kestrune
