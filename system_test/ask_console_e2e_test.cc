// Ask through the notifier's console front-end: the real stand-in with the
// BPF engine on a test cgroup in a network namespace of the test's own, the
// real KestruneNotify, a process in the cgroup whose connect is held. The
// question comes out as "ask N: ..." and "answer N ..." decides the
// connect. Skipped without root, cgroup v2 or the BPF syscall.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/standin_process.h"
#include "kext_client/kestrune_client.h"
#include "notifier/notify_process.h"
#include "platform/base/test_root.h"
#include "system_test/held_connect_testing.h"

namespace kestrune {
namespace {

long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

TEST(AskConsoleEndToEnd, TheQuestionIsAskedAndTheAnswerDecidesTheConnect) {
  TestNetns ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skip_reason();
  TestCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
  ASSERT_TRUE(ns.Enter());
  ScopedTestRoot root("ksaskc");
  root.Write("/etc/kestrune.conf", "ksEnabled:1\nksWhiteList:1\nksAsk:1\n");
  StandinProcess standin(root.path(), {"KESTRUNE_LIVE=enforce", "KESTRUNE_LIVE_ENGINE=bpf",
                                       "KESTRUNE_LIVE_CGROUP=" + cg.path()});
  ASSERT_TRUE(standin.Start()) << standin.log();
  long deadline = NowMs() + 10000;
  while (standin.log().find("bpf engine") == std::string::npos && NowMs() < deadline) {
    usleep(5000);
  }

  HeldConnectTarget listener;
  ASSERT_TRUE(listener.ok());

  NotifyProcess app(root.path(), root.path() + "/home");
  ASSERT_GT(app.pid(), 0);
  app.Expect("status: KestruneNotify");

  pid_t allowed = listener.ConnectFrom(cg);
  std::string ask = app.Expect("ask ");
  EXPECT_NE(ask.find("(pid " + std::to_string(allowed)), std::string::npos) << ask;
  EXPECT_NE(ask.find("wants to connect to 127.0.0.1 port " + std::to_string(listener.port()) +
                     ", TCP. Unanswered in 30 s it is denied."),
            std::string::npos)
      << ask;
  std::string number = ask.substr(4, ask.find(':') - 4);
  app.Send("answer " + number + " allow once");
  EXPECT_EQ(WaitForExitStatus(allowed), 0);

  pid_t denied = listener.ConnectFrom(cg);
  ask = app.Expect("ask ");
  number = ask.substr(4, ask.find(':') - 4);
  app.Send("answer " + number + " deny once");
  EXPECT_EQ(WaitForExitStatus(denied), ECONNREFUSED);

  // Answered elsewhere: the console's question is withdrawn.
  pid_t elsewhere = listener.ConnectFrom(cg);
  ask = app.Expect("ask ");
  number = ask.substr(4, ask.find(':') - 4);
  KestruneClient client;
  EXPECT_EQ(client.answerQuestion(static_cast<uint32_t>(std::stoul(number)), AnswerVerdict::kDeny,
                                  AnswerDuration::kOnce),
            0);
  EXPECT_EQ(app.Expect("asked "), "asked " + number + ": withdrawn");
  EXPECT_EQ(WaitForExitStatus(elsewhere), ECONNREFUSED);

  app.Send("quit");
}

}  // namespace
}  // namespace kestrune
