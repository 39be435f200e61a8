// Ask through the notifier's console front-end: the real stand-in with the
// BPF engine on a test cgroup in a network namespace of the test's own, the
// real KestruneNotify, a process in the cgroup whose connect is held. The
// question comes out as "ask N: ..." and "answer N ..." decides the
// connect; the destination's host name, from the machine's resolver, once it
// is known. Skipped without root, cgroup v2 or the BPF syscall.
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
#include <vector>

#include "kext_client/kestrune_client.h"
#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/standin_process.h"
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

// Starts the stand-in in whitelist mode with Ask on, the BPF engine
// enforcing on `cg`, and waits (10 s at most) until its log says the engine
// is up.
void StartAskingStandin(ScopedTestRoot* root, const TestCgroup& cg,
                        std::unique_ptr<StandinProcess>* standin) {
  root->Write("/etc/kestrune.conf", "ksEnabled:1\nksWhiteList:1\nksAsk:1\n");
  *standin = std::make_unique<StandinProcess>(
      root->path(), std::vector<std::string>{"KESTRUNE_LIVE=enforce", "KESTRUNE_LIVE_ENGINE=bpf",
                                             "KESTRUNE_LIVE_CGROUP=" + cg.path()});
  ASSERT_TRUE((*standin)->Start()) << (*standin)->log();
  long deadline = NowMs() + 10000;
  while ((*standin)->log().find("bpf engine") == std::string::npos && NowMs() < deadline) {
    usleep(5000);
  }
}

TEST(AskConsoleEndToEnd, TheQuestionIsAskedAndTheAnswerDecidesTheConnect) {
  TestNetns ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skip_reason();
  TestCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
  ASSERT_TRUE(ns.Enter());
  ScopedTestRoot root("ksaskc");
  std::unique_ptr<StandinProcess> standin;
  ASSERT_NO_FATAL_FAILURE(StartAskingStandin(&root, cg, &standin));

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

// The destination's host name through the real getnameinfo: the notifier
// runs with a hosts file of the test's mounted over /etc/hosts (in a mount
// namespace of its own) and the listener on 192.0.2.1 in the test's network
// namespace. The first question is written at once, with the address; the
// name, looked up meanwhile, is in a later question about the same address.
TEST(AskConsoleEndToEnd, TheQuestionNamesTheDestinationOnceItsNameIsKnown) {
  TestNetns ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skip_reason();
  TestCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
  ASSERT_TRUE(ns.Enter());
  std::string out;
  ASSERT_EQ(ns.Run({"ip", "addr", "add", "192.0.2.1/32", "dev", "lo"}, &out), 0) << out;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.1", &addr.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  ScopedTestRoot root("ksaskn");
  root.Write("/resolver/hosts", "192.0.2.1 named.example\n");
  root.Write("/resolver/nsswitch.conf", "hosts: files\n");
  std::unique_ptr<StandinProcess> standin;
  ASSERT_NO_FATAL_FAILURE(StartAskingStandin(&root, cg, &standin));
  NotifyProcess app(root.path(), root.path() + "/home",
                    {{root.Path("resolver/hosts"), "/etc/hosts"},
                     {root.Path("resolver/nsswitch.conf"), "/etc/nsswitch.conf"}});
  ASSERT_GT(app.pid(), 0);
  app.Expect("status: KestruneNotify");

  auto connect_from_cgroup = [&] {
    pid_t child = fork();
    if (child == 0) {
      if (!cg.Join()) _exit(99);
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      _exit(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno);
    }
    return child;
  };
  const std::string port = std::to_string(ntohs(addr.sin_port));
  pid_t first = connect_from_cgroup();
  std::string ask = app.Expect("ask ");
  EXPECT_NE(ask.find("wants to connect to 192.0.2.1 port " + port + ", TCP."), std::string::npos)
      << ask;
  app.Send("answer " + ask.substr(4, ask.find(':') - 4) + " deny once");
  EXPECT_EQ(WaitForExitStatus(first), ECONNREFUSED);

  // The lookup runs beside the questions: a few more at most until it is in.
  bool named = false;
  for (int round = 0; round < 10 && !named; ++round) {
    pid_t next = connect_from_cgroup();
    ask = app.Expect("ask ");
    named = ask.find("wants to connect to named.example (192.0.2.1) port " + port + ", TCP.") !=
            std::string::npos;
    EXPECT_TRUE(named || ask.find("to 192.0.2.1 port") != std::string::npos) << ask;
    app.Send("answer " + ask.substr(4, ask.find(':') - 4) + " deny once");
    EXPECT_EQ(WaitForExitStatus(next), ECONNREFUSED);
  }
  EXPECT_TRUE(named) << ask;
  app.Send("quit");
  close(listener);
}

}  // namespace
}  // namespace kestrune
