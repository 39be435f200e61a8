// End to end: KestrunePrefs with the console front-end, driven over pipes,
// against the real filter stand-in under a private root, with the real
// KSHelperTool that the real KSInstallTool installs from the preference-pane
// bundle the first time the pane needs it (the repair path). As root, whom
// the local authority grants the right.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "helper_channel/ph_client.h"
#include "helper_channel/ph_test_support.h"
#include "kext_client/kestrune_client.h"
#include "kext_standin/standin_process.h"
#include "platform/base/root_prefix.h"
#include "platform/base/test_root.h"
#include "system_test/system_testing.h"

namespace kestrune {
namespace {

constexpr int kLineMs = 15000;
const std::string kDigest(40, 'a');

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

class PrefsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper tool and the install tool run as root";
    // The install tool's job goes to its own supervisor, never to this
    // machine's systemd; as subreaper the test gets the supervisor back.
    setenv("KESTRUNE_SERVICE_MANAGER", "supervisor", 1);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    standin_ = std::make_unique<StandinProcess>(root_.path());
    ASSERT_TRUE(standin_->Start()) << standin_->log();
    ASSERT_FALSE(PHTestLayOutPrefPaneBundle().empty());
    mkdir((root_.path() + "/run").c_str(), 0700);
  }
  void TearDown() override {
    if (app_ != nullptr) app_->Stop(SIGKILL);
    PHTestStopSupervisor();
    if (standin_ && standin_->running()) standin_->Stop(SIGTERM);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    unsetenv("KESTRUNE_SERVICE_MANAGER");
  }

  ChildProcess::Options PrefsOptions() {
    return {.argv = {TestProgramPath("prefs/KestrunePrefs")},
            .root = root_.path(),
            .env = {{"KESTRUNE_UI", "console"},
                    {"HOME", root_.path() + "/home"},
                    {"XDG_RUNTIME_DIR", root_.path() + "/run"},
                    {"KESTRUNE_SERVICE_MANAGER", "supervisor"}},
            .unset = {"DISPLAY", "WAYLAND_DISPLAY"},
            .log_path = root_.path() + "/prefs.log",
            .pipe_stdin = true,
            .pipe_stdout = true};
  }

  // The next line that starts with `prefix`; fails the test at the timeout.
  std::string Expect(const std::string& prefix) {
    std::vector<std::string> skipped;
    std::optional<std::string> line = app_->ReadUntil(prefix, kLineMs, &skipped);
    std::string seen;
    for (const std::string& l : skipped) seen += l + "\n";
    EXPECT_TRUE(line.has_value()) << "no line starting with " << prefix << "\nafter:\n" << seen << app_->log();
    return line.value_or("");
  }
  // The next status line that holds `part`.
  std::string ExpectStatus(const std::string& part) {
    for (;;) {
      std::optional<std::string> line = app_->ReadUntil("status: ", kLineMs);
      if (!line) {
        ADD_FAILURE() << "no status line with " << part << "\n" << app_->log();
        return "";
      }
      if (line->find(part) != std::string::npos) return *line;
    }
  }
  // Sends a command and waits for the pane's message about it.
  std::string Command(const std::string& command) {
    EXPECT_TRUE(app_->Send(command));
    return Expect("message: ");
  }
  // The rows as "rules" lists them.
  std::vector<std::string> Rules() {
    EXPECT_TRUE(app_->Send("rules"));
    std::vector<std::string> rows;
    std::vector<std::string> skipped;
    std::optional<std::string> end = app_->ReadUntil("rule: ", kLineMs, &skipped);
    EXPECT_TRUE(end.has_value());
    for (const std::string& l : skipped) {
      if (l.starts_with("rule ")) rows.push_back(l.substr(l.find(": ") + 2));
    }
    return rows;
  }
  std::vector<std::string> FileLines() { return Lines(root_.Read("/etc/kestrune.conf").value_or("")); }
  bool FileHas(const std::string& line) {
    for (const std::string& l : FileLines()) {
      if (l == line) return true;
    }
    return false;
  }

  ScopedTestRoot root_{"kprefs"};
  std::unique_ptr<StandinProcess> standin_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(PrefsE2ETest, LockSwitchesRulesAndDaemon) {
  app_ = std::make_unique<ChildProcess>();
  ASSERT_TRUE(app_->Start(PrefsOptions()));
  EXPECT_EQ(Expect("lock: "), "lock: locked");
  EXPECT_EQ(Expect("switch: enabled"), "switch: enabled off");
  std::string status = Expect("status: ");
  EXPECT_NE(status.find("filter reachable, 0 rules, kestruned not running, helper tool not installed"),
            std::string::npos)
      << status;
  EXPECT_NE(Expect("note: ").find("rules have no effect"), std::string::npos);
  Expect("pane: Kestrune Preferences");

  // Locked: nothing changes.
  KestruneClient client;
  ASSERT_TRUE(app_->Send("enabled on"));
  ASSERT_TRUE(app_->Send("rule add Locked/*/*"));
  EXPECT_TRUE(app_->Send("unlock"));
  EXPECT_EQ(Expect("lock: "), "lock: unlocked");
  EXPECT_EQ(client.readKextEnabled(), 0);
  EXPECT_EQ(Rules(), std::vector<std::string>{});

  // The daemon switch: the helper tool is not installed, so the first
  // request repairs it through the install tool and is sent again.
  EXPECT_EQ(Command("daemon on"), "message: kestruned is being started.");
  EXPECT_EQ(root_.Read("/var/tmp/kestruned.run"), "run");
  EXPECT_GT(PHTestSupervisorPid(), 0);
  // A daemon: a child of the test's own takes the pid file's lock and
  // writes its pid there, as kestruned does; "StopKestruned" signals it.
  std::string pid_path = RootPath("/var/run/kestruned.pid");
  pid_t daemon = fork();
  if (daemon == 0) {
    // Only async-signal-safe calls here: the test has threads.
    int fd = open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &lk) != 0) _exit(1);
    char digits[16];
    int n = 0;
    for (pid_t p = getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
    char text[17];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = '\0';
    if (write(fd, text, n + 1) != n + 1) _exit(1);
    for (;;) pause();
  }
  ASSERT_GT(daemon, 0);
  status = ExpectStatus("kestruned running (pid " + std::to_string(daemon) + ")");
  EXPECT_NE(status.find("helper tool installed"), std::string::npos) << status;

  EXPECT_EQ(Command("daemon off"), "message: kestruned is being stopped.");
  EXPECT_FALSE(root_.Read("/var/tmp/kestruned.run").has_value());
  int daemon_status = 0;
  bool ended = WaitUntil([&] { return waitpid(daemon, &daemon_status, WNOHANG) == daemon; }, 10000);
  if (!ended) {
    kill(daemon, SIGKILL);
    waitpid(daemon, &daemon_status, 0);
  }
  EXPECT_TRUE(ended && WIFSIGNALED(daemon_status) && WTERMSIG(daemon_status) == SIGTERM) << daemon_status;

  // Each switch reaches the filter and the file.
  struct SwitchCase {
    std::string command, title, file_line;
    KextWord (KestruneClient::*read)();
    KextWord value;
  };
  const std::vector<SwitchCase> switches = {
      {"enabled on", "Filtering on", "ksEnabled:1", &KestruneClient::readKextEnabled, 1},
      {"whitelist on", "Whitelist mode", "ksWhiteList:1", &KestruneClient::readWhiteList, 1},
      {"blockallout on", "Block all outgoing connections", "ksBlockAllOut:1", &KestruneClient::readBlockAllOut, 1},
      {"blockincon on", "Block incoming connections", "ksBlockIncon:1", &KestruneClient::readBlockIncon, 1},
      {"loglevel 2", "Log level", "ksLogLevel:2", &KestruneClient::readLogLevel, 2},
      {"whitelist off", "Whitelist mode", "ksWhiteList:0", &KestruneClient::readWhiteList, 0},
      {"blockallout off", "Block all outgoing connections", "ksBlockAllOut:0", &KestruneClient::readBlockAllOut, 0},
  };
  for (const SwitchCase& c : switches) {
    EXPECT_EQ(Command(c.command), "message: \"" + c.title + "\": in effect and saved.") << c.command;
    EXPECT_EQ((client.*(c.read))(), c.value) << c.command;
    EXPECT_TRUE(FileHas(c.file_line)) << c.command << "\n" << root_.Read("/etc/kestrune.conf").value_or("");
  }
  EXPECT_EQ(FileLines().size(), 12u);

  // A change made elsewhere shows up.
  ASSERT_TRUE(client.cfgBlockIncon(0));
  EXPECT_EQ(Expect("switch: blockincon"), "switch: blockincon off");

  // A rule added; Apply writes the twelve lines and the rule.
  EXPECT_TRUE(app_->Send("rule add Firefox/*/443"));
  EXPECT_EQ(Rules(), std::vector<std::string>{"Firefox/*/443//"});
  EXPECT_EQ(Command("apply"), "message: Rules: in effect and saved.");
  EXPECT_EQ(client.readApps().value_or("(unreadable)"), "Firefox/*/443//\n");
  std::vector<std::string> lines = FileLines();
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "#");
  EXPECT_EQ(lines[5], "ksEnabled:1");
  EXPECT_EQ(lines[12], "ksAddApp:Firefox/*/443//");

  // A rule of someone else's, with a digest and a path, shows up; an edit of
  // its first parts with the digest check off keeps its digest and path,
  // and replaces the rule in the filter only at Apply.
  const std::string curl = "curl/*/*/" + kDigest + "/usr/bin/curl";
  ASSERT_TRUE(client.addApp(curl));
  ExpectStatus("2 rules");
  EXPECT_EQ(Rules(), (std::vector<std::string>{"Firefox/*/443//", curl}));
  const std::string edited = "curl/10.0.0.1/80/" + kDigest + "/usr/bin/curl";
  EXPECT_NE(Command("rule edit 2 curl/10.0.0.1/80").find("Apply"), std::string::npos);
  EXPECT_EQ(Rules(), (std::vector<std::string>{"Firefox/*/443//", edited}));
  EXPECT_EQ(client.readApps().value_or("(unreadable)"), "Firefox/*/443//\n" + curl + "\n")
      << "the old rule stays until the new one is in";
  EXPECT_EQ(Command("apply"), "message: Rules: in effect and saved.");
  EXPECT_EQ(client.readApps().value_or("(unreadable)"), "Firefox/*/443//\n" + edited + "\n");
  EXPECT_EQ(FileLines().back(), "ksAddApp:" + edited);

  // With the digest check on, the edit is the new rule as it stands.
  EXPECT_EQ(Command("checkhash on"), "message: \"Check executable digests\": in effect and saved.");
  EXPECT_TRUE(FileHas("ksCheckHash:1"));
  EXPECT_NE(Command("rule edit 2 curl/*/8080").find("Apply"), std::string::npos);
  EXPECT_EQ(Rules(), (std::vector<std::string>{"Firefox/*/443//", "curl/*/8080"}));
  EXPECT_EQ(Command("apply"), "message: Rules: in effect and saved.");
  // The filter lists the rule with its empty digest and path.
  EXPECT_EQ(client.readApps().value_or("(unreadable)"), "Firefox/*/443//\ncurl/*/8080//\n");
  EXPECT_EQ(FileLines().back(), "ksAddApp:curl/*/8080");

  // Bad input gets a clear error and changes nothing.
  ASSERT_TRUE(app_->Send("rule delete 7"));
  ASSERT_TRUE(app_->Send("loglevel 9"));
  EXPECT_EQ(Rules().size(), 2u);
  EXPECT_EQ(client.readLogLevel(), 2);

  // Two rows deleted at once leave the filter at once; Apply leaves the
  // header alone in the file.
  EXPECT_NE(Command("rule delete 1 2").find("Deleted 2 rules"), std::string::npos);
  EXPECT_EQ(client.readApps().value_or("(unreadable)"), "");
  EXPECT_EQ(Command("apply"), "message: Rules: in effect and saved.");
  EXPECT_EQ(FileLines().size(), 12u);

  // A second start raises this window and ends.
  ChildProcess second;
  ChildProcess::Options options = PrefsOptions();
  options.pipe_stdin = options.pipe_stdout = false;
  options.log_path = root_.path() + "/second.log";
  ASSERT_TRUE(second.Start(options));
  EXPECT_EQ(second.Wait(10000), 0) << second.log();
  Expect("pane: Kestrune Preferences");

  // Locking closes the controls again.
  EXPECT_TRUE(app_->Send("lock"));
  EXPECT_EQ(Expect("lock: "), "lock: locked");
  ASSERT_TRUE(app_->Send("blockallout on"));
  ASSERT_TRUE(app_->Send("quit"));
  EXPECT_EQ(app_->Wait(10000), 0) << app_->log();
  EXPECT_EQ(client.readBlockAllOut(), 0);
  EXPECT_NE(app_->log().find("blockallout: the switch is disabled (unlock first)"), std::string::npos)
      << app_->log();
  EXPECT_NE(app_->log().find("rule delete: no row 7"), std::string::npos);
  EXPECT_NE(app_->log().find("loglevel: use loglevel 0|1|2"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
