// End to end: KestruneNotify with the GTK front-end on a private desktop
// (X server, session bus, mock notification server, mock
// StatusNotifierWatcher), under a private root and home, against a
// listening control that plays the filter and broadcasts connection events.
// The tray menu is read and clicked over its D-Bus menu, notifications are
// read at the mock server and clicked through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "helper_channel/ph_server.h"
#include "helper_channel/ph_test_support.h"
#include "kext_client/kestrune_client.h"
#include "kext_client/records.h"
#include "kext_standin/standin_process.h"
#include "notifier/test_util.h"
#include "platform/base/test_programs.h"
#include "platform/base/test_root.h"
#include "platform/kernctl/kernctl_test_server.h"
#include "platform/ui/gtk/desktop_session.h"

extern char** environ;

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libgdk_pixbuf\n";
}

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename F>
bool WaitFor(F done, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    usleep(20000);
  }
  return true;
}

class NotifyProcess {
 public:
  NotifyProcess(const DesktopSession& desktop, const std::string& root, const std::string& home)
      : log_(root + "/notify.log") {
    std::string program = TestProgramPath("notifier/KestruneNotify");
    std::vector<std::string> env = desktop.EnvironmentEntries();
    env.insert(env.end(), {"KESTRUNE_ROOT=" + root, "HOME=" + home, "KESTRUNE_UI=gtk"});
    std::vector<std::string> names;
    for (const auto& e : env) names.push_back(e.substr(0, e.find('=') + 1));
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      bool replaced = std::any_of(names.begin(), names.end(),
                                  [&](const std::string& n) { return v.starts_with(n); });
      if (!replaced) env.emplace_back(v);
    }
    // Everything the child needs is made before fork: the test's threads
    // may hold the allocator's lock at that moment.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("KestruneNotify"), nullptr};
    int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(null_in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execve(program.c_str(), argv, envp.data());
      _exit(127);
    }
    close(out);
    close(null_in);
  }
  ~NotifyProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int Terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }
  std::string Log() const { return ReadFile(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

const MenuEntry* Entry(const std::vector<MenuEntry>& menu, const std::string& label) {
  for (const MenuEntry& e : menu) {
    if (e.label == label) return &e;
  }
  return nullptr;
}

TEST(GtkEndToEnd, TrayNotificationsClicksAndBurst) {
  std::string missing = DesktopSession::MissingTools();
  if (!missing.empty()) GTEST_SKIP() << "no private desktop: " << missing;
  alarm(180);  // a hang ends the process, and the test fails
  DesktopSession desktop("body actions");
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  ScopedTestRoot root_root = ScopedTestRoot::Folder("kn-gtk-e2e-");
  const std::string root = root_root.path();
  std::string home = root + "/home";
  std::atomic<int> requests{0};
  KernctlTestServer server(root, kKextControlName, [&requests](const auto&, const auto&) {
    ++requests;
    return KernctlTestServer::Answer{KernctlTestServer::Reply(0, 0, ""), false};
  });
  ASSERT_TRUE(server.ok());
  NotifyProcess app(desktop, root, home);
  ASSERT_GT(app.pid(), 0);

  // The status item registers with the watcher and exports its menu.
  std::vector<std::string> items = desktop.RegisteredItems(milliseconds(20000));
  ASSERT_FALSE(items.empty()) << app.Log();
  std::string path = items[0];
  std::string name = desktop.BusNameOfProcess(app.pid(), path, milliseconds(10000));
  ASSERT_FALSE(name.empty()) << "no connection of KestruneNotify exports " << path;
  // The title shows the filter's state once it has been read (this stand-in
  // answers every read with zeros).
  EXPECT_TRUE(WaitFor(
      [&] {
        return desktop.ItemProperty(name, path, "Title") ==
               "KestruneNotify \u2014 filtering off, 0 rules";
      },
      milliseconds(10000)))
      << desktop.ItemProperty(name, path, "Title");
  // Filtering is off (every read answers zeros): the icon says so.
  EXPECT_TRUE(WaitFor(
      [&] { return desktop.ItemProperty(name, path, "IconName") == "kestrune_tiny_off"; },
      milliseconds(5000)))
      << desktop.ItemProperty(name, path, "IconName");
  EXPECT_EQ(desktop.ItemProperty(name, path, "Status"), "Active");
  std::string menu_path = desktop.ItemProperty(name, path, "Menu");
  ASSERT_FALSE(menu_path.empty());

  // Opening the menu reads the filter's state again.
  int before = requests.load();
  ASSERT_TRUE(desktop.OpenMenu(name, menu_path));
  EXPECT_TRUE(WaitFor([&] { return requests.load() > before; }, milliseconds(5000)));

  std::optional<std::vector<MenuEntry>> menu;
  // The first-run preferences are applied at launch: three checks on.
  ASSERT_TRUE(WaitFor(
      [&] {
        menu = desktop.MenuLayout(name, menu_path);
        const MenuEntry* r = menu ? Entry(*menu, "Resolve Host Names") : nullptr;
        return r != nullptr && r->toggle_state == 1;
      },
      milliseconds(10000)));
  std::vector<std::string> labels;
  for (const MenuEntry& e : *menu) labels.push_back(e.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Notify Allowed Connections",
                                              "Notify Blocked Connections", "Resolve Host Names",
                                              "Authorized", "Filtering On",
                                              "Recent Connections\u2026",
                                              "Ignore List...", "Kestrune Preferences\u2026",
                                              "Quit KestruneNotify"}));
  for (const char* check : {"Notify Allowed Connections", "Notify Blocked Connections",
                            "Resolve Host Names"}) {
    EXPECT_EQ(Entry(*menu, check)->toggle_type, "checkmark") << check;
    EXPECT_EQ(Entry(*menu, check)->toggle_state, 1) << check;
  }
  EXPECT_EQ(Entry(*menu, "Authorized")->toggle_type, "checkmark");
  EXPECT_EQ(Entry(*menu, "Authorized")->toggle_state, 0);
  EXPECT_EQ(Entry(*menu, "Filtering On")->toggle_type, "checkmark");
  EXPECT_EQ(Entry(*menu, "Filtering On")->toggle_state, 0);
  EXPECT_EQ(Entry(*menu, "Ignore List...")->toggle_type, "");

  // A click on "Resolve Host Names" turns it off (no resolver is needed
  // below) and stores the choice at once.
  ASSERT_TRUE(desktop.ClickMenu(name, menu_path, Entry(*menu, "Resolve Host Names")->id));
  std::string prefs_path = home + "/Library/Preferences/com.corvitan.KestruneNotify.plist";
  EXPECT_TRUE(WaitFor(
      [&] {
        return ReadFile(prefs_path).find("<key>ResolveHostname</key>\n\t<integer>0</integer>") !=
               std::string::npos;
      },
      milliseconds(10000)))
      << ReadFile(prefs_path);
  menu = desktop.MenuLayout(name, menu_path);
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ(Entry(*menu, "Resolve Host Names")->toggle_state, 0);

  // Events reach the notification server: probe until the monitoring
  // channel is up.
  EventSpec probe;
  probe.name = "probe";
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    server.Broadcast(InfoBytes(MakeInfo(probe)));
    up = !desktop.WaitForNotifications(1, milliseconds(100)).empty();
  }
  ASSERT_TRUE(up) << "no event reached the notification server\n" << app.Log();
  // The probes share one banner; it expires, and what it waited for is
  // shown or dropped.
  ASSERT_TRUE(desktop.CloseNotification(desktop.WaitForNotifications(1, milliseconds(0))[0].id));
  WaitFor([] { return false; }, milliseconds(800));
  size_t base = desktop.NotificationCount();

  EventSpec curl;  // curl -> 192.0.2.7:443, allowed
  EventSpec sshd;
  sshd.kind = 2;
  sshd.blocked = 1;
  sshd.family = 30;
  sshd.addr = "::1";
  sshd.port = 22;
  sshd.name = "sshd";
  server.Broadcast(InfoBytes(MakeInfo(curl)));
  server.Broadcast(InfoBytes(MakeInfo(sshd)));
  std::vector<NotifyCall> calls = desktop.WaitForNotifications(base + 2, milliseconds(10000));
  ASSERT_EQ(calls.size(), base + 2);
  // The banners say what happened in words; the blocked one may come first.
  size_t curl_at = calls[base].summary.starts_with("Allowed") ? base : base + 1;
  size_t sshd_at = curl_at == base ? base + 1 : base;
  EXPECT_EQ(calls[curl_at].summary, "Allowed: curl \u2192 192.0.2.7:443");
  EXPECT_EQ(calls[curl_at].body, "Click to add a rule for curl");
  // Incoming: the local port (this record gives none), never the client's.
  EXPECT_EQ(calls[sshd_at].summary, "Blocked incoming: sshd \u2190 ::1");
  EXPECT_EQ(calls[sshd_at].body, "Click to add a rule for sshd");
  EXPECT_EQ(calls[curl_at].hints["sound-name"], "message-new-instant");
  // The blocked one is urgent, with its own icon.
  EXPECT_EQ(calls[curl_at].hints["urgency"], "0x01");
  EXPECT_EQ(calls[sshd_at].hints["urgency"], "0x02");
  EXPECT_NE(calls[sshd_at].icon.find("kestrune_tiny_blocked"), std::string::npos);
  base = calls.size();

  // While the tray menu is open no banner of ours goes over it: what comes
  // waits until it closes.
  ASSERT_TRUE(desktop.OpenMenu(name, menu_path));
  EventSpec held;
  held.name = "held";
  server.Broadcast(InfoBytes(MakeInfo(held)));
  EXPECT_TRUE(desktop.WaitForNotifications(base + 1, milliseconds(1500)).size() == base);
  ASSERT_TRUE(desktop.CloseMenu(name, menu_path));
  calls = desktop.WaitForNotifications(base + 1, milliseconds(10000));
  ASSERT_EQ(calls.size(), base + 1);
  EXPECT_EQ(calls[base].summary, "Allowed: held \u2192 192.0.2.7:443");
  calls = desktop.WaitForNotifications(0, milliseconds(0));
  size_t curl_call = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].summary.starts_with("Allowed: curl")) curl_call = i;
  }
  base = curl_call;

  // A click on the notification runs the click path: without the actions
  // built in, the delegate says so; with them, their alert opens.
  ASSERT_TRUE(desktop.InvokeAction(calls[curl_call].id));
  std::string window;
  EXPECT_TRUE(WaitFor(
      [&] {
        if (app.Log().find("notification actions are not available") != std::string::npos) {
          return true;
        }
        return desktop.Shell("/usr/bin/xdotool search --onlyvisible --name '^KestruneNotify$'",
                             &window) == 0;
      },
      milliseconds(10000)))
      << app.Log();
  if (!window.empty()) {
    window = window.substr(0, window.find('\n'));  // the first id, without its line feed
    desktop.Shell("/usr/bin/xdotool windowfocus --sync " + window + " key Escape");
    // While the alert is open no banner is put over it; it is gone now.
    EXPECT_TRUE(WaitFor(
        [&] {
          return desktop.Shell(
                     "/usr/bin/xdotool search --onlyvisible --name '^KestruneNotify$'") != 0;
        },
        milliseconds(10000)));
  }

  // The burst: the ignore-list window is open and the menu is asked for its
  // layout again and again while 1000 events go through. Banners do not
  // follow one by one: at most three are on screen, the rest summed up.
  ASSERT_TRUE(desktop.ClickMenu(name, menu_path, Entry(*menu, "Ignore List...")->id));
  std::string out;
  EXPECT_EQ(desktop.Shell("timeout 10 /usr/bin/xdotool search --sync --onlyvisible --name "
                          "'^Ignore List$'",
                          &out),
            0);
  base = desktop.NotificationCount();
  auto start = Clock::now();
  std::atomic<bool> sent{false};
  std::thread filter([&] {
    for (int i = 0; i < 1000; ++i) {
      EventSpec e;
      e.name = "app" + std::to_string(i);
      server.Broadcast(InfoBytes(MakeInfo(e)));
    }
    sent = true;
  });
  std::chrono::microseconds worst{0};
  int asked = 0;
  while (!sent || Clock::now() - start < std::chrono::milliseconds(1500)) {
    std::chrono::microseconds took;
    std::optional<std::vector<MenuEntry>> m = desktop.MenuLayout(name, menu_path, &took);
    EXPECT_TRUE(m.has_value());
    worst = std::max(worst, took);
    ++asked;
    usleep(10000);
    if (Clock::now() - start > std::chrono::seconds(40)) break;
  }
  filter.join();
  // The window stayed up and answers the X server.
  EXPECT_EQ(desktop.Shell("/usr/bin/xdotool search --onlyvisible --name '^Ignore List$'", &out), 0);
  // While it has the focus nothing new is shown over it; once it is gone,
  // banners expire, and each closed one gives its place to the next
  // waiting, the summary of the burst among them.
  desktop.Shell("/usr/bin/xdotool search --onlyvisible --name '^Ignore List$' windowunmap --sync");
  std::optional<NotifyCall> summary;
  for (int round = 0; round < 40 && !summary; ++round) {
    calls = desktop.WaitForNotifications(0, milliseconds(0));
    for (size_t i = base; i < calls.size(); ++i) {
      if (calls[i].body.find(" more connections \u2014 open Recent Connections") !=
          std::string::npos) {
        summary = calls[i];
      }
    }
    for (const NotifyCall& c : calls) desktop.CloseNotification(c.id);
    WaitFor([] { return false; }, milliseconds(300));
  }
  if (!summary) {
    std::string visible;
    desktop.Shell("/usr/bin/xdotool search --onlyvisible --name '.' getwindowname %@", &visible);
    calls = desktop.WaitForNotifications(0, milliseconds(0));
    for (size_t i = base; i < calls.size(); ++i) visible += "\ncall: " + calls[i].body;
    ADD_FAILURE() << "visible windows:\n" << visible;
  }
  ASSERT_TRUE(summary.has_value()) << app.Log();
  EXPECT_LT(desktop.NotificationCount() - base, 40u);
  printf("burst of 1000 events: %zu calls to the notification server, \"%s\"; "
         "the tray menu answered %d layout requests meanwhile, the slowest in %.1f ms\n",
         desktop.NotificationCount() - base, summary->body.c_str(), asked,
         worst.count() / 1000.0);
  RecordProperty("menu_worst_us", static_cast<int>(worst.count()));

  // SIGTERM ends it with status 0.
  int status = app.Terminate();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  server.Stop();
}

// The whole road of a blocked connection on the desktop, against the real
// filter stand-in and helper tool: a rule blocks pip3 (stored with the
// digest and path of the program it ran then); pip3's connect comes in the
// middle of a burst of other applications' connections, and its process
// has gone by the time anyone looks. Its banner shows all the same, says
// what happened in words, and its click removes the rule the filter
// matched, in the filter and in /etc/kestrune.conf. The icon follows the
// firewall's state, and the filter's end while filtering is on is told.
TEST(GtkEndToEnd, BlockedBannerClickRemovesTheRuleThatBlockedIt) {
  std::string missing = DesktopSession::MissingTools();
  if (!missing.empty()) GTEST_SKIP() << "no private desktop: " << missing;
  // Without polkit on the system bus the local authority grants the right to
  // root only, and only root may write under the private root's /etc.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  alarm(180);
  DesktopSession desktop("body actions");
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  ScopedTestRoot test_root("kn-gtk-blocked");  // also this process's KESTRUNE_ROOT
  const std::string root = test_root.path();
  const std::string home = root + "/home";
  StandinProcess standin(root);
  ASSERT_TRUE(standin.Start()) << standin.log();
  SocketActivator helper(PHSocketPath(), TestProgramPath("helper_tool/KSHelperTool"),
                         {{"KESTRUNE_ROOT", root}, {kPHTestIdleTimeoutEnv, "60000"}});
  ASSERT_TRUE(helper.ok());
  const std::string stored = "pip3/*/*/" + std::string(40, 'a') + "/usr/bin/curl";
  KestruneClient client;
  ASSERT_TRUE(client.cfgKextEnabled(1));
  ASSERT_TRUE(client.addApp(stored));
  // Host names off: no resolver is needed.
  ASSERT_EQ(system(("mkdir -p '" + home + "/Library/Preferences'").c_str()), 0);
  std::ofstream(home + "/Library/Preferences/com.corvitan.KestruneNotify.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>DefaultsInitialized</key>\n\t<integer>1</integer>\n"
         "\t<key>NotifyAllowedConns</key>\n\t<integer>1</integer>\n"
         "\t<key>NotifyBlockedConns</key>\n\t<integer>1</integer>\n"
         "\t<key>ResolveHostname</key>\n\t<integer>0</integer>\n</dict>\n</plist>\n";

  NotifyProcess app(desktop, root, home);
  ASSERT_GT(app.pid(), 0);
  std::vector<std::string> items = desktop.RegisteredItems(milliseconds(20000));
  ASSERT_FALSE(items.empty()) << app.Log();
  std::string name = desktop.BusNameOfProcess(app.pid(), items[0], milliseconds(10000));
  ASSERT_FALSE(name.empty());
  auto icon_is = [&](const std::string& icon) {
    return WaitFor([&] { return desktop.ItemProperty(name, items[0], "IconName") == icon; },
                   milliseconds(10000));
  };
  EXPECT_TRUE(icon_is("kestrune_tiny")) << desktop.ItemProperty(name, items[0], "IconName");

  auto feed = [&](const std::string& bytes) { return FeedBytes(standin.feed_path(), bytes); };
  EventSpec probe;
  probe.name = "probe";
  probe.pid = 0;
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    ASSERT_TRUE(feed(InfoBytes(MakeInfo(probe))));
    up = !desktop.WaitForNotifications(1, milliseconds(100)).empty();
  }
  ASSERT_TRUE(up) << "no event reached the notification server\n" << app.Log();

  // A process that has gone: its pid names nothing any more.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  EventSpec pip3;
  pip3.name = "pip3";
  pip3.pid = gone;
  pip3.addr = "127.0.0.19";
  pip3.port = 8080;
  pip3.blocked = 1;
  pip3.matched_rule = 1;  // the filter's first entry decided it
  std::thread burst([&] {
    for (int round = 0; round < 6; ++round) {
      std::string batch;
      for (int i = 0; i < 500; ++i) {
        EventSpec e;
        e.name = "app" + std::to_string(i % 8);
        e.pid = 0;
        e.port = static_cast<uint16_t>(1000 + i);
        batch += InfoBytes(MakeInfo(e));
      }
      if (round == 3) batch += InfoBytes(MakeInfo(pip3));
      feed(batch);
    }
  });
  burst.join();
  std::optional<NotifyCall> banner;
  WaitFor(
      [&] {
        for (const NotifyCall& c : desktop.WaitForNotifications(0, milliseconds(0))) {
          if (c.summary == "Blocked: pip3 \u2192 127.0.0.19:8080") banner = c;
        }
        return banner.has_value();
      },
      milliseconds(10000));
  ASSERT_TRUE(banner.has_value()) << "no banner for the blocked connect\n" << app.Log();
  EXPECT_EQ(banner->body, "Click to unblock pip3");
  EXPECT_EQ(banner->hints["urgency"], "0x02");
  EXPECT_TRUE(icon_is("kestrune_tiny_blocked"));

  // The click offers the removal of the stored rule; OK is the default.
  ASSERT_TRUE(desktop.InvokeAction(banner->id));
  std::string window;
  ASSERT_EQ(desktop.Shell("timeout 10 /usr/bin/xdotool search --sync --onlyvisible --name "
                          "'^KestruneNotify$'",
                          &window),
            0)
      << app.Log();
  window = window.substr(0, window.find('\n'));
  desktop.Shell("/usr/bin/xdotool windowfocus --sync " + window + " key Return");
  EXPECT_TRUE(WaitFor([&] { return client.readApps().value_or("?") == ""; }, milliseconds(20000)))
      << client.readApps().value_or("(unreadable)") << app.Log();
  EXPECT_TRUE(WaitFor(
      [&] {
        std::string conf = ReadFile(root + "/etc/kestrune.conf");
        return conf.find("ksEnabled:1") != std::string::npos &&
               conf.find("ksAddApp:") == std::string::npos;
      },
      milliseconds(10000)))
      << ReadFile(root + "/etc/kestrune.conf") << helper.stderr_text();

  // The filter stops while filtering is on: said at once, and shown.
  EXPECT_EQ(standin.Stop(SIGTERM), 0);
  bool told = WaitFor(
      [&] {
        for (const NotifyCall& c : desktop.WaitForNotifications(0, milliseconds(0))) {
          if (c.body == "The firewall is not running: connections are not filtered") return true;
        }
        return false;
      },
      milliseconds(10000));
  EXPECT_TRUE(told) << app.Log();
  EXPECT_TRUE(icon_is("kestrune_tiny_stopped"));
  EXPECT_EQ(app.Terminate(), 0);
}

}  // namespace
}  // namespace kestrune
