// End to end: KestruneNotify with the console front-end under a private root
// and home, against a listening control that plays the filter and
// broadcasts connection events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "kext_client/records.h"
#include "kext_standin/standin_process.h"
#include "notifier/notify_process.h"
#include "notifier/test_util.h"
#include "platform/base/test_root.h"
#include "platform/kernctl/kernctl_test_server.h"

namespace kestrune {
namespace {

TEST(NotifierEndToEnd, ConsoleAgainstListeningFilter) {
  ScopedTestRoot root_root = ScopedTestRoot::Folder("kn-e2e-");
  const std::string root = root_root.path();
  std::string home = root + "/home";
  // The filter answers every request with an empty reply; the notifier sends
  // none in this test except through the monitoring channel's connect.
  KernctlTestServer server(root, kKextControlName, [](const auto&, const auto&) {
    return KernctlTestServer::Answer{KernctlTestServer::Reply(0, 0, ""), false};
  });
  ASSERT_TRUE(server.ok());

  NotifyProcess app(root, home);
  ASSERT_GT(app.pid(), 0);
  app.Expect("status: KestruneNotify");
  // Host names off, so the test needs no resolver.
  app.Send("resolve");
  EXPECT_EQ(app.Expect("menu: resolve"), "menu: resolve off");

  // The control accepts the monitoring channel on a thread of its own: probe
  // until an event gets through.
  EventSpec probe;
  probe.name = "probe";
  std::string first;
  for (int i = 0; i < 100 && first.empty(); ++i) {
    server.Broadcast(InfoBytes(MakeInfo(probe)));
    auto line = app.ReadLine(std::chrono::milliseconds(100));
    if (line && line->starts_with("notification ")) first = *line;
  }
  ASSERT_FALSE(first.empty()) << "no event reached the notifier";

  EventSpec curl;  // curl -> 192.0.2.7:443, allowed
  curl.pid = getpid();
  server.Broadcast(InfoBytes(MakeInfo(curl)));
  std::string line = app.Expect("notification ");
  EXPECT_NE(line.find(": Allow outcon: curl -> 192.0.2.7:443"), std::string::npos) << line;
  long curl_number = NumberOf(line);

  EventSpec sshd;
  sshd.kind = 2;
  sshd.blocked = 1;
  sshd.family = 30;
  sshd.addr = "::1";
  sshd.port = 22;
  sshd.name = "sshd";
  server.Broadcast(InfoBytes(MakeInfo(sshd)));
  EXPECT_NE(app.Expect("notification ").find(": Block incon: sshd <- ::1:22"), std::string::npos);

  // Blocked connections off: the blocked event is dropped, the allowed one after it is shown.
  app.Send("blocked");
  EXPECT_EQ(app.Expect("menu: blocked"), "menu: blocked off");
  server.Broadcast(InfoBytes(MakeInfo(sshd)));
  server.Broadcast(InfoBytes(MakeInfo(curl)));
  EXPECT_NE(app.Expect("notification ").find("Allow outcon: curl"), std::string::npos);

  app.Send("allowed");
  EXPECT_EQ(app.Expect("menu: allowed"), "menu: allowed off");
  app.Send("allowed");
  EXPECT_EQ(app.Expect("menu: allowed"), "menu: allowed on");

  // Ignore curl through the ignore-list window.
  app.Send("ignore add");
  app.Send("  curl ");
  app.Send("ignore");
  EXPECT_EQ(app.Expect("ignore 1:"), "ignore 1: curl");
  EXPECT_EQ(app.Expect("ignore:"), "ignore: 1 rows");
  EventSpec mail = curl;
  mail.name = "Mail";
  server.Broadcast(InfoBytes(MakeInfo(curl)));
  server.Broadcast(InfoBytes(MakeInfo(mail)));
  EXPECT_NE(app.Expect("notification ").find("Allow outcon: Mail -> "), std::string::npos);

  // A click offers the addition (the filter's list is empty); "Cancel"
  // leaves everything as it was.
  app.Send("click " + std::to_string(curl_number));
  EXPECT_EQ(app.Expect("alert: "), "alert: Add app curl/192.0.2.7/443 to Application List?");
  EXPECT_EQ(app.Expect("buttons: "), "buttons: 1) N/*/* 2) N/*/P 3) N/A/* 4) N/A/P 5) Cancel");
  app.Send("Cancel");
  app.Send("menu");
  EXPECT_EQ(app.Expect("menu: allowed"), "menu: allowed on");
  EXPECT_EQ(app.Expect("menu: blocked"), "menu: blocked off");
  EXPECT_EQ(app.Expect("menu: resolve"), "menu: resolve off");
  EXPECT_EQ(app.Expect("menu: authorized"), "menu: authorized off");

  // The choices are stored: preferences and the ignore list.
  std::ifstream prefs(home + "/Library/Preferences/com.corvitan.KestruneNotify.plist");
  std::stringstream p;
  p << prefs.rdbuf();
  EXPECT_NE(p.str().find("<key>NotifyBlockedConns</key>\n\t<integer>0</integer>"),
            std::string::npos)
      << p.str();
  std::ifstream ignore(home +
                       "/Library/Application Support/com.corvitan.KestruneNotify/"
                       "NotifyIgnoreList.plist");
  std::stringstream i;
  i << ignore.rdbuf();
  EXPECT_NE(i.str().find("<string>curl</string>"), std::string::npos) << i.str();

  // SIGTERM ends it with status 0.
  kill(app.pid(), SIGTERM);
  int status = app.Wait();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // A second run reads both back: blocked stays off, curl stays ignored.
  NotifyProcess again(root, home);
  again.Send("menu");
  again.Send("ignore");
  again.Send("quit");
  std::vector<std::string> lines;
  while (auto l = again.ReadLine()) lines.push_back(*l);
  auto has = [&](const std::string& s) {
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  };
  EXPECT_TRUE(has("menu: blocked off"));
  EXPECT_TRUE(has("ignore 1: curl"));
  int status2 = again.Wait();
  EXPECT_TRUE(WIFEXITED(status2) && WEXITSTATUS(status2) == 0);

  server.Stop();
}

// A FIFO in place of the ignore list (put there by mistake or by another
// program) does not hold the notifier at its start: the list reads as
// unreadable, the notifier runs, and its first edit moves the FIFO aside.
TEST(NotifierEndToEnd, AFifoInPlaceOfTheIgnoreListDoesNotHoldUpTheStart) {
  ScopedTestRoot root_root = ScopedTestRoot::Folder("kn-e2e-");
  const std::string root = root_root.path();
  std::string home = root + "/home";
  std::string dir = home + "/Library/Application Support/com.corvitan.KestruneNotify";
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  const std::string list = dir + "/NotifyIgnoreList.plist";
  ASSERT_EQ(mkfifo(list.c_str(), 0644), 0);
  KernctlTestServer server(root, kKextControlName, [](const auto&, const auto&) {
    return KernctlTestServer::Answer{KernctlTestServer::Reply(0, 0, ""), false};
  });
  ASSERT_TRUE(server.ok());
  NotifyProcess app(root, home);
  ASSERT_GT(app.pid(), 0);
  auto first = app.ReadLine(std::chrono::seconds(5));
  if (!first) {
    // Today's fault: the start waits in open for a writer. Let it go.
    int w = open(list.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) close(w);
  }
  ASSERT_TRUE(first.has_value()) << "the notifier did not start";
  if (!first->starts_with("status: KestruneNotify")) app.Expect("status: KestruneNotify");
  app.Send("ignore add");
  app.Send("curl");
  app.Send("ignore");
  EXPECT_EQ(app.Expect("ignore 1:"), "ignore 1: curl");
  struct stat st;
  ASSERT_EQ(lstat((list + ".unreadable").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(lstat(list.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  app.Send("quit");
  app.Wait();
  server.Stop();
}

// Eight applications flood the filter's events while the notifier reads
// them one by one; another application's blocked connect in the middle of
// the flood still reaches the user: the filter's broadcast shares the full
// channel between applications, and keeps room for blocked events.
TEST(NotifierEndToEnd, AFloodOfEightApplicationsHidesNoOtherApplicationsBlockedConnect) {
  ScopedTestRoot root("knf");
  StandinProcess standin(root.path());
  ASSERT_TRUE(standin.Start()) << standin.log();
  NotifyProcess app(root.path(), root.path() + "/home");
  ASSERT_GT(app.pid(), 0);
  app.Expect("status: KestruneNotify");
  app.Send("resolve");
  EXPECT_EQ(app.Expect("menu: resolve"), "menu: resolve off");
  auto feed = [&](const std::string& bytes) { return FeedBytes(standin.feed_path(), bytes); };
  EventSpec probe;
  probe.name = "probe";
  probe.pid = 0;
  bool through = false;
  for (int i = 0; i < 100 && !through; ++i) {
    ASSERT_TRUE(feed(InfoBytes(MakeInfo(probe))));
    auto line = app.ReadLine(std::chrono::milliseconds(100));
    through = line && line->starts_with("notification ");
  }
  ASSERT_TRUE(through) << "no event reached the notifier";

  // Each flooder sends batches of 500 events of its own until told to stop.
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> flooders;
  for (int f = 0; f < 8; ++f) {
    flooders.emplace_back([&, f] {
      EventSpec e;
      e.name = "flood" + std::to_string(f);
      e.pid = 0;
      e.port = static_cast<uint16_t>(1000 + f);
      std::string batch;
      for (int i = 0; i < 500; ++i) batch += InfoBytes(MakeInfo(e));
      while (!stop) {
        if (!feed(batch)) break;
        sent += 500;
      }
    });
  }
  // The notifier falls behind: read what it writes meanwhile.
  std::string blocked_line;
  auto read_for = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      auto line = app.ReadLine(std::chrono::milliseconds(50));
      if (line && line->find(": Block outcon: quiet -> ") != std::string::npos) blocked_line = *line;
    }
  };
  read_for(std::chrono::milliseconds(700));
  EventSpec quiet;
  quiet.name = "quiet";
  quiet.pid = 0;
  quiet.blocked = 1;
  ASSERT_TRUE(feed(InfoBytes(MakeInfo(quiet))));
  read_for(std::chrono::milliseconds(700));
  stop = true;
  for (std::thread& t : flooders) t.join();
  EXPECT_GT(sent.load(), 20000);
  // What is still queued for the notifier comes out in the next seconds.
  for (int i = 0; i < 300 && blocked_line.empty(); ++i) read_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(blocked_line.empty()) << "the blocked connect never reached the notifier";
  // The flood was too much for the notifier: the filter dropped some of it,
  // and says whose.
  EXPECT_NE(standin.log().find("dropped events (flood"), std::string::npos) << standin.log();
  app.Send("quit");
  EXPECT_EQ(app.Wait(), 0);
}

}  // namespace
}  // namespace kestrune
