// The desktop front-end for people who do not use a mouse or a screen, end
// to end: the real KestrunePrefs and KestruneNotify with the GTK front-end
// on a private desktop (desktop_session.h), against the real stand-in under
// a private root, their windows read as a screen reader reads them (the
// AT-SPI tree, on the session's own accessibility bus). Every control has a
// name (the Ask lists' too); the pane fits a 1366x768 screen at the scales 1
// and 2 with the buttons of its rules table on it (the Ask lists scroll with
// the settings).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kext_standin/standin_process.h"
#include "notifier/test_util.h"
#include "platform/base/test_programs.h"
#include "platform/base/test_root.h"
#include "platform/ui/gtk/desktop_session.h"
#include "system_test/system_testing.h"

namespace kestrune {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The roles of the nodes a person acts on: each needs a name to be told
// apart.
const std::set<std::string> kControls = {"push button", "toggle button", "check box", "radio button",
                                         "combo box",   "table",         "tree table", "text",
                                         "entry",       "spin button",   "menu item",  "slider"};

std::string Describe(const AccessibleNode& n) {
  return std::string(static_cast<size_t>(n.depth) * 2, ' ') + n.role + " \"" + n.name + "\" " +
         std::to_string(n.x) + "," + std::to_string(n.y) + " " + std::to_string(n.width) + "x" +
         std::to_string(n.height);
}

std::string Dump(const std::vector<AccessibleNode>& tree) {
  std::string out;
  for (const AccessibleNode& n : tree) out += Describe(n) + "\n";
  return out;
}

// The controls without a name.
std::vector<std::string> Unnamed(const std::vector<AccessibleNode>& tree) {
  std::vector<std::string> out;
  for (const AccessibleNode& n : tree) {
    if (kControls.count(n.role) != 0 && n.name.empty()) out.push_back(Describe(n));
  }
  return out;
}

const AccessibleNode* Find(const std::vector<AccessibleNode>& tree, const std::string& role,
                           const std::string& name) {
  for (const AccessibleNode& n : tree) {
    if (n.role == role && n.name == name) return &n;
  }
  return nullptr;
}

bool Inside(const AccessibleNode& n, int x, int y, int width, int height) {
  return n.x >= x && n.y >= y && n.x + n.width <= x + width && n.y + n.height <= y + height;
}

// A program of the build with the desktop's environment, the accessibility
// bridge on, under `root` with a home and a runtime folder of its own.
ChildProcess::Options DesktopProgram(const DesktopSession& desktop, const std::string& program,
                                     const std::string& root, std::map<std::string, std::string> extra = {}) {
  ChildProcess::Options o;
  o.argv = {TestProgramPath(program)};
  o.root = root;
  for (const std::string& e : desktop.AccessibleEnvironmentEntries()) {
    o.env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  }
  o.unset = {"NO_AT_BRIDGE", "GTK_A11Y"};
  std::string run = root + "/run-user";
  mkdir(run.c_str(), 0700);
  o.env["XDG_RUNTIME_DIR"] = run;
  o.env["HOME"] = root + "/home";
  o.env["KESTRUNE_UI"] = "gtk";
  for (auto& [k, v] : extra) o.env[k] = v;
  o.log_path = root + "/" + program.substr(program.rfind('/') + 1) + ".log";
  return o;
}

std::string MissingTools() {
  std::string missing = DesktopSession::MissingTools();
  if (missing.empty() && access("/usr/lib/x86_64-linux-gnu/girepository-1.0/Atspi-2.0.typelib", R_OK) != 0 &&
      access("/usr/lib/girepository-1.0/Atspi-2.0.typelib", R_OK) != 0) {
    missing = "gir1.2-atspi-2.0";
  }
  return missing;
}

constexpr int kScreenWidth = 1366, kScreenHeight = 768;

TEST(DesktopAccessibility, ThePaneIsNamedAndFitsASmallScreenAtEachScale) {
  std::string missing = MissingTools();
  if (!missing.empty()) GTEST_SKIP() << "no private desktop: " << missing;
  for (int scale : {1, 2}) {
    SCOPED_TRACE("GDK_SCALE=" + std::to_string(scale));
    DesktopSession desktop("body actions", std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24");
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    ScopedTestRoot root("ksa11y");
    root.Write("/etc/kestrune.conf", "ksEnabled:1\nksAddApp:pip3/*/*//\nksAddApp:sshd/*/22//\n");
    StandinProcess standin(root.path());
    ASSERT_TRUE(standin.Start()) << standin.log();
    ChildProcess prefs;
    ASSERT_TRUE(prefs.Start(DesktopProgram(desktop, "prefs/KestrunePrefs", root.path(),
                                           {{"GDK_SCALE", std::to_string(scale)}})));
    std::string error;
    std::vector<AccessibleNode> tree =
        desktop.AccessibleTree(prefs.pid(), "table", "Rules", seconds(30), &error);
    const AccessibleNode* frame = Find(tree, "frame", "Kestrune Preferences");
    ASSERT_NE(frame, nullptr) << error << prefs.log();

    // Every control is named; a switch and the list by their titles, with
    // the sentence as the description.
    EXPECT_EQ(Unnamed(tree), std::vector<std::string>{}) << Dump(tree);
    for (const char* title : {"Filtering on", "Whitelist mode", "Block all outgoing connections",
                              "Block incoming connections", "Check executable digests",
                              "Track processes for the digest check (kestruned)"}) {
      const AccessibleNode* s = Find(tree, "toggle button", title);
      ASSERT_NE(s, nullptr) << title << "\n" << Dump(tree);
      EXPECT_FALSE(s->description.empty()) << title;
    }
    const AccessibleNode* level = Find(tree, "combo box", "Log level");
    ASSERT_NE(level, nullptr) << Dump(tree);
    EXPECT_NE(level->description.find("How much the filter writes"), std::string::npos) << level->description;
    // The Ask lists and what acts on them, named too.
    const AccessibleNode* duration = Find(tree, "combo box", "Answer for");
    ASSERT_NE(duration, nullptr) << Dump(tree);
    EXPECT_NE(duration->description.find("How long Allow and Deny last"), std::string::npos) << duration->description;
    for (const char* list : {"Questions", "Kept answers"}) {
      EXPECT_NE(Find(tree, "table", list), nullptr) << list << "\n" << Dump(tree);
    }
    for (const char* button : {"Allow", "Deny", "Remove"}) {
      EXPECT_NE(Find(tree, "push button", button), nullptr) << button << "\n" << Dump(tree);
    }

    // The window fits the screen (in the display's units: half of it at a
    // scale of 2), and the buttons are on it, whatever must scroll.
    int width = kScreenWidth / scale, height = kScreenHeight / scale;
    EXPECT_TRUE(Inside(*frame, 0, 0, width, height)) << Describe(*frame) << " on " << width << "x" << height;
    for (const char* button : {"Click the lock to make changes.", "Add", "Delete", "Apply"}) {
      const AccessibleNode* b = Find(tree, "push button", button);
      ASSERT_NE(b, nullptr) << button << "\n" << Dump(tree);
      EXPECT_TRUE(b->Has("showing")) << button;
      EXPECT_TRUE(Inside(*b, frame->x, frame->y, frame->width, frame->height))
          << Describe(*b) << " in " << Describe(*frame);
    }
    const AccessibleNode* rules = Find(tree, "table", "Rules");
    EXPECT_TRUE(rules->Has("showing"));
    EXPECT_TRUE(Inside(*rules, frame->x, frame->y, frame->width, frame->height)) << Describe(*rules);
    prefs.Stop(SIGTERM);
  }
}

const MenuEntry* Entry(const std::vector<MenuEntry>& menu, const std::string& label) {
  for (const MenuEntry& e : menu) {
    if (e.label == label) return &e;
  }
  return nullptr;
}

TEST(DesktopAccessibility, TheNotifiersAlertIgnoreListAndRecentConnectionsAreNamed) {
  std::string missing = MissingTools();
  if (!missing.empty()) GTEST_SKIP() << "no private desktop: " << missing;
  // The alert's actions need the right, which the local authority grants
  // root only while no polkit runs.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  DesktopSession desktop("body actions");
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  ScopedTestRoot root("ksa11yn");
  StandinProcess standin(root.path());
  ASSERT_TRUE(standin.Start()) << standin.log();
  ChildProcess notify;
  ASSERT_TRUE(notify.Start(DesktopProgram(desktop, "notifier/KestruneNotify", root.path())));

  std::vector<std::string> items = desktop.RegisteredItems(milliseconds(20000));
  ASSERT_FALSE(items.empty()) << notify.log();
  std::string bus_name = desktop.BusNameOfProcess(notify.pid(), items[0], milliseconds(10000));
  ASSERT_FALSE(bus_name.empty());
  std::string menu_path = desktop.ItemProperty(bus_name, items[0], "Menu");
  ASSERT_FALSE(menu_path.empty());

  // An event reaches the notification server once the monitoring channel
  // is up; a click on its notification opens the alert.
  EventSpec event;
  event.name = "pip3";
  event.pid = 0;
  event.local_port = 40000;
  std::vector<NotifyCall> calls;
  for (int i = 0; i < 100 && calls.empty(); ++i) {
    ASSERT_TRUE(FeedEvents(standin.feed_path(), {MakeInfo(event)}));
    calls = desktop.WaitForNotifications(1, milliseconds(100));
  }
  ASSERT_FALSE(calls.empty()) << notify.log();
  ASSERT_TRUE(desktop.InvokeAction(calls[0].id));
  std::string error;
  std::vector<AccessibleNode> tree = desktop.AccessibleTree(notify.pid(), "push button", "N/*/*", seconds(30), &error);
  ASSERT_NE(Find(tree, "push button", "N/*/*"), nullptr) << error << notify.log();
  EXPECT_EQ(Unnamed(tree), std::vector<std::string>{}) << Dump(tree);
  bool alert = false;
  for (const AccessibleNode& n : tree) alert = alert || n.role == "alert" || n.role == "dialog";
  EXPECT_TRUE(alert) << Dump(tree);
  // Escape dismisses it, from the keyboard.
  std::string window;
  ASSERT_EQ(desktop.Shell("/usr/bin/xdotool search --onlyvisible --name '^KestruneNotify$'", &window), 0);
  window = window.substr(0, window.find('\n'));
  desktop.Shell("/usr/bin/xdotool windowfocus --sync " + window + " key Escape");

  // The ignore list and Recent Connections, opened from the tray menu.
  std::optional<std::vector<MenuEntry>> menu = desktop.MenuLayout(bus_name, menu_path);
  ASSERT_TRUE(menu.has_value());
  for (const char* label : {"Ignore List...", "Recent Connections\u2026"}) {
    const MenuEntry* e = Entry(*menu, label);
    ASSERT_NE(e, nullptr) << label;
    ASSERT_TRUE(desktop.ClickMenu(bus_name, menu_path, e->id)) << label;
  }
  tree = desktop.AccessibleTree(notify.pid(), "table", "Recent connections", seconds(30), &error);
  ASSERT_NE(Find(tree, "table", "Recent connections"), nullptr) << error;
  tree = desktop.AccessibleTree(notify.pid(), "table", "Ignore List", seconds(10), &error);
  ASSERT_NE(Find(tree, "table", "Ignore List"), nullptr) << error;
  EXPECT_EQ(Unnamed(tree), std::vector<std::string>{}) << Dump(tree);
  const AccessibleNode* filter = nullptr;
  for (const AccessibleNode& n : tree) {
    if ((n.role == "text" || n.role == "entry") && n.name == "Filter") filter = &n;
  }
  ASSERT_NE(filter, nullptr) << Dump(tree);
  EXPECT_TRUE(filter->Has("focusable"));
  for (const char* header : {"PID", "Path", "Local Port"}) {
    EXPECT_NE(Find(tree, "table column header", header), nullptr) << header << "\n" << Dump(tree);
  }
  for (const char* button : {"Add", "Delete"}) EXPECT_NE(Find(tree, "push button", button), nullptr) << button;
  EXPECT_EQ(notify.Stop(SIGTERM), 0) << notify.log();
}

}  // namespace
}  // namespace kestrune
