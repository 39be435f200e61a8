// The whole road of one event, end to end: the filter stand-in kestrunenke
// reports an outgoing connection of a process this test started;
// KestruneNotify (console front-end) shows it; a click adds a rule for it,
// which reaches the stand-in with the executable's digest and, through the
// real KSHelperTool started on its socket, /etc/kestrune.conf; a second
// click removes it from both. Everything under one private KESTRUNE_ROOT, as
// root, whom the local authority grants the right.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "helper_channel/ph_server.h"
#include "helper_channel/ph_test_support.h"
#include "kext_client/kestrune_client.h"
#include "kext_client/sha1_digest.h"
#include "kext_standin/standin_process.h"
#include "notifier/notify_process.h"
#include "notifier/test_util.h"
#include "platform/base/system_paths.h"
#include "platform/base/test_programs.h"

namespace kestrune {
namespace {

std::string HelperToolPath() { return TestProgramPath("helper_tool/KSHelperTool"); }

// A process of the test's own that owns the reported connection: /bin/sleep,
// killed at the end.
class OwnerProcess {
 public:
  OwnerProcess() {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~OwnerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The executable's path once the child has run exec (empty on timeout).
  std::string ExecutablePath() const {
    std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    char self[4096], buf[4096];
    ssize_t s = readlink("/proc/self/exe", self, sizeof(self) - 1);
    for (int i = 0; i < 500 && s > 0; ++i) {
      ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
      if (n > 0 && std::string(buf, n) != std::string(self, s)) return std::string(buf, n);
      usleep(10000);
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Feed(const std::string& feed_path, const kestrune_info& info) {
  int fd = ConnectUnix(feed_path);
  if (fd < 0) return false;
  std::string bytes = InfoBytes(info);
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

TEST(NotificationActionsEndToEnd, OneEventFromTheFilterToTheConfigurationFile) {
  // Without polkit on the system bus the local authority grants the right to
  // root only, and only root may write under the private root's /etc.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ScopedTestRoot root("kna");  // also KESTRUNE_ROOT of this process, for the client below
  std::string home = root.path() + "/home";

  StandinProcess standin(root.path());
  ASSERT_TRUE(standin.Start()) << standin.log();
  SocketActivator helper(PHSocketPath(), HelperToolPath(),
                         {{"KESTRUNE_ROOT", root.path()}, {kPHTestIdleTimeoutEnv, "60000"}});
  ASSERT_TRUE(helper.ok());

  OwnerProcess owner;
  ASSERT_GT(owner.pid(), 0);
  std::string exe = owner.ExecutablePath();
  ASSERT_FALSE(exe.empty());
  std::optional<std::string> digest = SHA1DigestOfFile(exe, 4096);
  ASSERT_TRUE(digest.has_value());

  NotifyProcess app(root.path(), home);
  ASSERT_GT(app.pid(), 0);
  app.Expect("status: KestruneNotify");
  app.Send("resolve");  // no resolver needed
  EXPECT_EQ(app.Expect("menu: resolve"), "menu: resolve off");

  // The monitoring channel is open once an event gets through.
  EventSpec probe;
  probe.name = "probe";
  probe.pid = 0;
  bool through = false;
  for (int i = 0; i < 100 && !through; ++i) {
    ASSERT_TRUE(Feed(standin.feed_path(), MakeInfo(probe)));
    auto line = app.ReadLine(std::chrono::milliseconds(100));
    through = line && line->starts_with("notification ");
  }
  ASSERT_TRUE(through) << "no event reached the notifier";

  EventSpec event;  // sleep -> 192.0.2.7:443, outgoing, allowed
  event.name = "sleep";
  event.pid = owner.pid();
  ASSERT_TRUE(Feed(standin.feed_path(), MakeInfo(event)));
  std::string line = app.Expect("notification ");
  ASSERT_NE(line.find(": Allow outcon: sleep -> 192.0.2.7:443"), std::string::npos) << line;
  std::string click = "click " + std::to_string(NumberOf(line));

  // The addition.
  app.Send(click);
  EXPECT_EQ(app.Expect("alert: "), "alert: Add app sleep/192.0.2.7/443 to Application List?");
  EXPECT_EQ(app.Expect("alert: "),
            "alert: Click one of the four Name/Address/Port buttons to create a new item.");
  // What the rule does, in words: the stand-in starts with filtering off.
  EXPECT_EQ(app.Expect("alert: "),
            "alert: Filtering is off: a new rule does nothing until filtering is turned on.");
  EXPECT_EQ(app.Expect("tip: 3"), "tip: 3) sleep will be blocked from 192.0.2.7 only, on every port");
  EXPECT_EQ(app.Expect("buttons: "), "buttons: 1) N/*/* 2) N/*/P 3) N/A/* 4) N/A/P 5) Cancel");
  app.Send("N/A/*");
  EXPECT_EQ(app.Expect("menu: authorized"), "menu: authorized on");
  EXPECT_EQ(app.Expect("posted: "), "posted: KestruneNotifyNotification");
  // The rule does nothing yet: said, and the way offered.
  EXPECT_EQ(app.Expect("alert: "),
            "alert: The rule sleep/192.0.2.7/* was added, but filtering is off: it does nothing yet.");
  EXPECT_EQ(app.Expect("buttons: "), "buttons: 1) Turn Filtering On 2) Not Now");
  app.Send("Not Now");

  std::string rule = "sleep/192.0.2.7/*/" + *digest + exe;
  KestruneClient client;
  EXPECT_EQ(client.readApps().value_or("(unreadable)"), rule + "\n");
  std::vector<std::string> lines = FileLines(root.path() + "/etc/kestrune.conf");
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "#");
  EXPECT_EQ(lines[12], "ksAddApp:" + rule);

  // The second click on the same notification offers the removal; the
  // authorization is still held, so nothing asks again.
  app.lines_seen.clear();
  app.Send(click);
  EXPECT_EQ(app.Expect("alert: "), "alert: Remove app sleep/192.0.2.7/* from Application List?");
  EXPECT_EQ(app.Expect("buttons: "), "buttons: 1) OK 2) Cancel");
  app.Send("OK");
  EXPECT_EQ(app.Expect("posted: "), "posted: KestruneNotifyNotification");
  for (const std::string& seen : app.lines_seen) {
    EXPECT_FALSE(seen.starts_with("menu: authorized")) << seen;
    EXPECT_FALSE(seen.starts_with("alert: Error")) << seen;
  }

  EXPECT_EQ(client.readApps().value_or("(unreadable)"), "");
  lines = FileLines(root.path() + "/etc/kestrune.conf");
  EXPECT_EQ(lines.size(), 12u);
  for (const std::string& l : lines) EXPECT_FALSE(l.starts_with("ksAddApp:")) << l;

  app.Send("quit");
  int status = app.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kestrune
