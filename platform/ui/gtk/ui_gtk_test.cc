// The GTK front-end in this process, on a private desktop: notifications
// reach the mock server and their clicks come back, alerts, the error
// dialog, the ignore-list window with the notifier's own list, the
// distributed notification, and the main thread under a burst of
// deliveries. Each test is a process of its own (GTK opens one display per
// process) with a desktop of its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "notifier/main_interface.h"
#include "platform/ui/gtk/desktop_session.h"
#include "platform/ui/gtk/ui_gtk.h"
#include "platform/ui/user_defaults_fake.h"
#include "platform/ui/user_files_fake.h"

// GTK, GLib, fontconfig and friends keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libharfbuzz.so\nleak:libnotify.so\nleak:libayatana\nleak:libdbusmenu\n"
         "leak:libgdk_pixbuf\nleak:libX11.so\nleak:libatk\nleak:libepoxy\n";
}

// From GDK's X11 back-end (its header brings in Xlib's macros, which clash
// with the test framework's names).
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Runs the main context until `done` or the timeout; whether `done` held.
bool RunUntil(const std::function<bool()>& done, milliseconds timeout = milliseconds(15000)) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) usleep(2000);
  }
  return true;
}

// Calls `fn` every 20 ms on the main context (also inside a modal dialog's
// loop) until it returns true.
void Every(std::function<bool()> fn) {
  auto* heap = new std::function<bool()>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      +[](gpointer data) -> gboolean {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE
                                                               : G_SOURCE_CONTINUE;
      },
      heap, +[](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

// The visible top-level window whose title is `title` (any message dialog
// for "dialog"), or null.
GtkWidget* FindWindow(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!gtk_widget_get_mapped(w)) continue;
    const char* t = gtk_window_get_title(GTK_WINDOW(w));
    if ((title == "dialog" && GTK_IS_MESSAGE_DIALOG(w)) || (t != nullptr && title == t)) {
      found = w;
    }
  }
  g_list_free(all);
  return found;
}

// The first descendant of `w` of `type` (with `label`, for buttons).
GtkWidget* FindChild(GtkWidget* w, GType type, const char* label = nullptr) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(w, type) &&
      (label == nullptr || g_strcmp0(gtk_button_get_label(GTK_BUTTON(w)), label) == 0)) {
    return w;
  }
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = FindChild(GTK_WIDGET(c->data), type, label);
  }
  g_list_free(children);
  return found;
}

// The labels of a dialog's buttons, in the order they are laid out.
std::vector<std::string> DialogButtons(GtkWidget* dialog) {
  std::vector<std::string> labels;
  GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
  if (first == nullptr) return labels;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(first)));
  for (GList* c = children; c != nullptr; c = c->next) {
    if (GTK_IS_BUTTON(c->data)) labels.push_back(gtk_button_get_label(GTK_BUTTON(c->data)));
  }
  g_list_free(children);
  return labels;
}

std::string Prop(GtkWidget* w, const char* name) {
  gchar* v = nullptr;
  g_object_get(w, name, &v, nullptr);
  std::string s = v != nullptr ? v : "";
  g_free(v);
  return s;
}

// Captures window `w` with ImageMagick's import into the screenshot folder.
std::string Capture(DesktopSession& desktop, GtkWidget* w, const std::string& name) {
  std::string file = ScreenshotDir() + "/" + name;
  unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(w));
  gdk_display_sync(gdk_display_get_default());
  std::string out;
  int rc = desktop.Shell("/usr/bin/import -window " + std::to_string(xid) + " '" + file + "' 2>&1",
                         &out);
  EXPECT_EQ(rc, 0) << out;
  return file;
}

class RecordingDelegate : public UserNotificationCenterDelegate {
 public:
  bool userNotificationCenterShouldPresentNotification(UserNotificationCenter*,
                                                       const UserNotification& n) override {
    return n.title != "hidden";
  }
  void userNotificationCenterDidActivateNotification(UserNotificationCenter*,
                                                     const UserNotification& n) override {
    on_main = g_main_context_is_owner(g_main_context_default()) &&
              std::this_thread::get_id() == main_thread;
    activated.push_back(n);
  }
  void userNotificationCenterDidAskToIgnoreNotification(UserNotificationCenter*,
                                                        const UserNotification& n) override {
    ignored.push_back(n);
  }
  std::thread::id main_thread = std::this_thread::get_id();
  bool on_main = false;
  std::vector<UserNotification> activated;
  std::vector<UserNotification> ignored;
};

UserNotification Event(const std::string& title, const std::string& text,
                       const std::string& app = "curl") {
  UserNotification n;
  n.title = title;
  n.informativeText = text;
  n.soundName = NSUserNotificationDefaultSoundName;
  n.userInfo = {{"app", app}, {"remoteAddr", "192.0.2.7"}, {"remotePort", "443"},
                {"appPath", "/usr/bin/" + app}};
  return n;
}

class GtkUiTest : public ::testing::Test {
 protected:
  virtual std::string Capabilities() const { return "body actions"; }

  void SetUp() override {
    std::string missing = DesktopSession::MissingTools();
    if (!missing.empty()) GTEST_SKIP() << "no private desktop: " << missing;
    // A dialog that never shows would block runModal for good: end the
    // process instead, and the test fails.
    alarm(90);
    desktop_ = std::make_unique<DesktopSession>(Capabilities());
    ASSERT_TRUE(desktop_->ok()) << desktop_->error();
    desktop_->ExportEnvironment();
    static char name[] = "ui_gtk_tests";
    static char* args[] = {name, nullptr};
    int argc = 1;
    char** argv = args;
    ui_ = CreateGtkUserInterfaceWithDefaults(std::make_unique<FakeUserDefaults>(), &argc, &argv);
    ASSERT_NE(ui_, nullptr);
    // The desktop is stopped before this process ends: that must not end it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }

  void TearDown() override {
    // Whatever the interface queued stays with it: it is kept until the
    // process ends, as in the application.
    static std::vector<std::unique_ptr<UserInterface>> kept;
    kept.push_back(std::move(ui_));
    desktop_.reset();
  }

  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<UserInterface> ui_;
};

// --- names ---------------------------------------------------------------------------

TEST(GtkNames, DistributedSignalMember) {
  struct Case {
    std::string name, member;
  } cases[] = {
      {"KestruneNotifyNotification", "KestruneNotifyNotification"},
      {"com.example.Changed", "com_example_Changed"},
      {"9lives", "_9lives"},
      {"", "_"},
      {"a-b c\xc3\xa9", "a_b_c__"},
      {std::string(300, 'x'), std::string(255, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(DistributedSignalMember(c.name), c.member) << c.name;
}

TEST(GtkNames, BodyTextAndSound) {
  EXPECT_EQ(NotificationBodyText("curl -> 192.0.2.7:443", false), "curl -> 192.0.2.7:443");
  EXPECT_EQ(NotificationBodyText("sshd <- ::1:22", true), "sshd &lt;- ::1:22");
  EXPECT_EQ(NotificationBodyText("<b>&\"'", true), "&lt;b&gt;&amp;&quot;&apos;");
  EXPECT_EQ(NotificationBodyText("bad\xff", false), "bad\xef\xbf\xbd");
  EXPECT_EQ(NotificationSoundName(NSUserNotificationDefaultSoundName), "message-new-instant");
  EXPECT_EQ(NotificationSoundName("bell"), "bell");
  EXPECT_EQ(NotificationSoundName(""), "");
}

// --- notifications -----------------------------------------------------------------------

struct BodyCase {
  const char* capabilities;
  const char* text;
  const char* body;
};

class GtkNotificationBody : public GtkUiTest, public ::testing::WithParamInterface<BodyCase> {
 protected:
  std::string Capabilities() const override { return GetParam().capabilities; }
};

// Process and host names reach the server as typed where it shows plain
// text, escaped where it renders markup; the arrows too.
TEST_P(GtkNotificationBody, ReachesTheServer) {
  RecordingDelegate delegate;
  ui_->defaultUserNotificationCenter()->setDelegate(&delegate);
  // Delivered from another thread, as the notifier's worker does.
  std::thread worker([&] {
    ui_->defaultUserNotificationCenter()->deliverNotification(Event("hidden", "not shown"));
    ui_->defaultUserNotificationCenter()->deliverNotification(
        Event("Block incon", GetParam().text));
  });
  worker.join();
  ASSERT_TRUE(RunUntil([&] { return desktop_->NotificationCount() >= 1; }));
  RunUntil([] { return false; }, milliseconds(200));  // nothing more comes
  std::vector<NotifyCall> calls = desktop_->WaitForNotifications(1, milliseconds(0));
  ASSERT_EQ(calls.size(), 1u);
  NotifyCall c = calls[0];
  EXPECT_EQ(c.summary, "Block incon");
  EXPECT_EQ(c.body, GetParam().body);
  EXPECT_EQ(c.app_name, "KestruneNotify");
  EXPECT_NE(c.icon.find("kestrune_tiny"), std::string::npos) << c.icon;
  ASSERT_GE(c.actions.size(), 2u);
  EXPECT_EQ(c.actions[0], "default");
  EXPECT_EQ(c.hints["sound-name"], "message-new-instant");
  EXPECT_EQ(c.hints["desktop-entry"], "KestruneNotify");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, GtkNotificationBody,
    ::testing::Values(BodyCase{"body actions", "a<b&c -> 192.0.2.7:443", "a<b&c -> 192.0.2.7:443"},
                      BodyCase{"body body-markup actions", "x<i>y</i> & \"z\" <- ::1:22",
                               "x&lt;i&gt;y&lt;/i&gt; &amp; &quot;z&quot; &lt;- ::1:22"},
                      BodyCase{"body body-markup actions", "bad\xff <- h", "bad\xef\xbf\xbd &lt;- h"}),
    [](const ::testing::TestParamInfo<BodyCase>& info) {
      return std::string(info.index == 0 ? "PlainText" : info.index == 1 ? "Markup" : "BadUtf8");
    });

// The server's "default" action (a click on the notification) comes back on
// the main thread with the user info of that notification, unchanged.
TEST_F(GtkUiTest, ClickComesBackWithTheUserInfo) {
  RecordingDelegate delegate;
  ui_->defaultUserNotificationCenter()->setDelegate(&delegate);
  std::thread worker([&] {
    ui_->defaultUserNotificationCenter()->deliverNotification(
        Event("Allow outcon", "curl -> 192.0.2.7:443", "curl"));
    ui_->defaultUserNotificationCenter()->deliverNotification(
        Event("Allow outcon", "Mail -> 192.0.2.7:443", "Mail "));
  });
  worker.join();
  ASSERT_TRUE(RunUntil([&] { return desktop_->NotificationCount() >= 2; }));
  // Another action key is not a click.
  ASSERT_TRUE(desktop_->InvokeAction(2, "other"));
  ASSERT_TRUE(desktop_->InvokeAction(2, "default"));
  ASSERT_TRUE(RunUntil([&] { return !delegate.activated.empty(); }));
  RunUntil([] { return false; }, milliseconds(200));
  ASSERT_EQ(delegate.activated.size(), 1u);
  EXPECT_TRUE(delegate.on_main);
  EXPECT_EQ(delegate.activated[0].userInfo, Event("", "", "Mail ").userInfo);
  EXPECT_EQ(delegate.activated[0].title, "Allow outcon");
}

// --- alerts ------------------------------------------------------------------------------

struct AlertCase {
  std::vector<std::string> buttons;
  int press;  // the button's index, or -1: dismissed (Escape, window closed)
  long result;
};

class GtkAlertAnswers : public GtkUiTest, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(GtkAlertAnswers, ButtonsInOrderFirstIsDefault) {
  const AlertCase& param = GetParam();
  std::unique_ptr<Alert> alert = ui_->newAlert();
  for (const std::string& b : param.buttons) alert->addButtonWithTitle(b);
  alert->setMessageText("Add app curl/192.0.2.7/443 to Application List?");
  alert->setInformativeText("Click one of the four Name/Address/Port buttons to create a new item.");
  alert->setAlertStyle(NSWarningAlertStyle);
  bool seen = false;
  Every([&] {
    GtkWidget* d = FindWindow("dialog");
    if (d == nullptr) return false;
    seen = true;
    std::vector<std::string> expected = param.buttons;
    if (expected.empty()) expected = {"OK"};
    EXPECT_EQ(DialogButtons(d), expected);
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(d)),
              gtk_dialog_get_widget_for_response(GTK_DIALOG(d), 0));
    EXPECT_EQ(Prop(d, "text"), "Add app curl/192.0.2.7/443 to Application List?");
    EXPECT_EQ(Prop(d, "secondary-text"),
              "Click one of the four Name/Address/Port buttons to create a new item.");
    GtkMessageType type;
    g_object_get(d, "message-type", &type, nullptr);
    EXPECT_EQ(type, GTK_MESSAGE_WARNING);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(d)));
    if (param.press >= 0) {
      gtk_button_clicked(
          GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), param.press)));
    } else {
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
    }
    return true;
  });
  EXPECT_EQ(alert->runModal(), param.result);
  EXPECT_TRUE(seen);
  EXPECT_EQ(FindWindow("dialog"), nullptr);  // gone afterwards
}

const std::vector<std::string> kAddButtons = {"N/*/*", "N/*/P", "N/A/*", "N/A/P", "Cancel"};
INSTANTIATE_TEST_SUITE_P(Presses, GtkAlertAnswers,
                         ::testing::Values(AlertCase{kAddButtons, 0, 1000},
                                           AlertCase{kAddButtons, 2, 1002},
                                           AlertCase{kAddButtons, 4, 1004},
                                           // Dismissed: as "Cancel" where there is one...
                                           AlertCase{{"OK", "Cancel"}, -1, 1001},
                                           AlertCase{kAddButtons, -1, 1004},
                                           // ... else as the last button.
                                           AlertCase{{}, -1, 1000}),
                         [](const ::testing::TestParamInfo<AlertCase>& info) {
                           const AlertCase& c = info.param;
                           return (c.press < 0 ? std::string("Dismissed") : "Press" + std::to_string(c.press)) +
                                  "Of" + std::to_string(c.buttons.size()) + "Gives" +
                                  std::to_string(c.result);
                         });

// The addition alert under X, with the notifier's words: a screenshot of
// it, each shape's tooltip on its button, and Return (a real key press)
// answers with the first button.
TEST_F(GtkUiTest, AlertScreenshotAndReturnKey) {
  std::unique_ptr<Alert> alert = ui_->newAlert();
  for (const std::string& b : kAddButtons) alert->addButtonWithTitle(b);
  alert->setMessageText("Add app curl/192.0.2.7/443 to Application List?");
  alert->setInformativeText(
      "Click one of the four Name/Address/Port buttons to create a new item.\n\n"
      "Filtering is on in list mode: a rule blocks curl; what no rule names is allowed.");
  alert->setButtonToolTip(0, "curl will be blocked from every address and port");
  alert->setButtonToolTip(3, "curl will be blocked from 192.0.2.7 port 443 only");
  alert->setButtonToolTip(9, "no such button");
  alert->setAlertStyle(NSWarningAlertStyle);
  Clock::time_point shown{};
  std::string why;
  bool pressed = false;
  Every([&] {
    GtkWidget* d = FindWindow("dialog");
    if (d == nullptr) return false;
    if (shown == Clock::time_point{}) shown = Clock::now();
    if (MsSince(shown) < 500) return false;  // let it draw
    auto tip = [&](int response) {
      GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), response);
      gchar* t = b != nullptr ? gtk_widget_get_tooltip_text(b) : nullptr;
      std::string text = t != nullptr ? t : "";
      g_free(t);
      return text;
    };
    EXPECT_EQ(tip(0), "curl will be blocked from every address and port");
    EXPECT_EQ(tip(1), "");
    EXPECT_EQ(tip(3), "curl will be blocked from 192.0.2.7 port 443 only");
    std::string file = Capture(*desktop_, d, "screenshot-alert.png");
    EXPECT_TRUE(LooksLikeAScreenshot(file, &why)) << why;
    unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(d));
    std::string out;
    EXPECT_EQ(desktop_->Shell("/usr/bin/xdotool windowfocus --sync " + std::to_string(xid) +
                                  " key Return 2>&1",
                              &out),
              0)
        << out;
    pressed = true;
    return true;
  });
  long result = alert->runModal();
  EXPECT_TRUE(pressed);
  EXPECT_EQ(result, 1000);
}

// While an alert is open: deliveries from the worker go on reaching the
// server, the dialog answers a key press during a burst of 1000, and other
// main-thread work (performOnMainThread, clicks) waits until it is closed.
// While an alert is open nothing is put over it: a burst waits, summed up,
// and reaches the server as the summary and two banners once it closes,
// while every notification reaches the history.
TEST_F(GtkUiTest, BurstWhileAlertIsOpen) {
  RecordingDelegate delegate;
  ui_->defaultUserNotificationCenter()->setDelegate(&delegate);
  std::unique_ptr<Alert> alert = ui_->newAlert();
  alert->addButtonWithTitle("OK");
  alert->addButtonWithTitle("Cancel");
  alert->setMessageText("Remove app curl/*/* from Application List?");
  std::atomic<bool> task_ran{false};
  std::thread worker;
  Clock::time_point burst_start{}, key_sent{};
  double burst_ms = -1;
  size_t shown_while_open = 99;
  int step = 0;
  Every([&] {
    GtkWidget* d = FindWindow("dialog");
    if (d == nullptr) return false;
    if (step == 0) {
      step = 1;
      burst_start = Clock::now();
      worker = std::thread([&] {
        ui_->application()->performOnMainThread([&] { task_ran = true; });
        for (int i = 0; i < 1000; ++i) {
          ui_->defaultUserNotificationCenter()->deliverNotification(
              Event("Allow outcon", "app" + std::to_string(i) + " -> 192.0.2.7:443"));
        }
      });
      return false;
    }
    if (step == 1 && GtkNotificationHistorySize(ui_.get()) >= 1000) {
      burst_ms = MsSince(burst_start);
      step = 2;
      return false;
    }
    if (step == 2) {
      // A while later, what the server was given while the alert is open;
      // then a real key press reaches the dialog.
      if (MsSince(burst_start) < burst_ms + 300) return false;
      shown_while_open = desktop_->NotificationCount();
      step = 3;
      unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(d));
      desktop_->Shell("/usr/bin/xdotool windowfocus --sync " + std::to_string(xid) +
                      " key Escape >/dev/null 2>&1");
      key_sent = Clock::now();
    }
    return false;
  });
  long result = alert->runModal();
  double key_ms = MsSince(key_sent);
  EXPECT_EQ(result, 1001);  // Escape: "Cancel"
  EXPECT_FALSE(task_ran) << "main-thread work ran inside the modal dialog";
  EXPECT_EQ(shown_while_open, 0u) << "a banner was shown over the alert";
  worker.join();
  EXPECT_EQ(GtkNotificationHistorySize(ui_.get()), 1000);
  ASSERT_TRUE(RunUntil([&] { return desktop_->NotificationCount() >= 3; }));
  EXPECT_TRUE(RunUntil([&] { return task_ran.load(); }));
  RunUntil([] { return false; }, milliseconds(300));  // nothing more comes
  std::vector<NotifyCall> calls = desktop_->WaitForNotifications(3, milliseconds(0));
  ASSERT_EQ(calls.size(), 3u);
  // 21 waiting at a time are summed up: 47 times, and 13 wait behind the
  // summary, the first two of them on screen.
  EXPECT_EQ(calls[0].body, "987 more connections \u2014 open Recent Connections");
  EXPECT_EQ(calls[0].hints.count("sound-name"), 0u);
  EXPECT_EQ(calls[1].body, "app987 -> 192.0.2.7:443");
  EXPECT_EQ(calls[2].body, "app988 -> 192.0.2.7:443");
  printf("burst of 1000 with an alert open: %.0f ms until all were in the history; "
         "the alert closed %.0f ms after the key\n",
         burst_ms, key_ms);
  RecordProperty("burst_ms", static_cast<int>(burst_ms));
}

// Identical notifications: one banner, replaced in place with the count,
// one sound, and a click that carries the newest user info.
TEST_F(GtkUiTest, IdenticalOnesShareOneBanner) {
  RecordingDelegate delegate;
  ui_->defaultUserNotificationCenter()->setDelegate(&delegate);
  for (int i = 0; i < 5; ++i) {
    UserNotification n = Event("Allow outcon", "curl -> 192.0.2.7:443");
    n.userInfo["appPath"] = "/usr/bin/curl" + std::to_string(i);
    ui_->defaultUserNotificationCenter()->deliverNotification(n);
  }
  ASSERT_TRUE(RunUntil([&] { return desktop_->NotificationCount() >= 2; }));
  RunUntil([] { return false; }, milliseconds(700));  // no third call
  std::vector<NotifyCall> calls = desktop_->WaitForNotifications(2, milliseconds(0));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].replaces_id, 0u);
  EXPECT_EQ(calls[0].body, "curl -> 192.0.2.7:443");
  EXPECT_EQ(calls[0].hints["sound-name"], "message-new-instant");
  EXPECT_EQ(calls[1].replaces_id, calls[0].id);
  EXPECT_EQ(calls[1].body, "curl -> 192.0.2.7:443 (\u00d75)");
  EXPECT_EQ(calls[1].hints.count("sound-name"), 0u);
  EXPECT_EQ(calls[1].hints["suppress-sound"], "true");
  ASSERT_TRUE(desktop_->InvokeAction(calls[0].id));
  ASSERT_TRUE(RunUntil([&] { return !delegate.activated.empty(); }));
  EXPECT_EQ(delegate.activated[0].userInfo.at("appPath"), "/usr/bin/curl4");
  EXPECT_EQ(GtkNotificationHistorySize(ui_.get()), 1);
}

// Blocked connections: the critical urgency and their own icon.
TEST_F(GtkUiTest, BlockedOnesAreUrgentWithTheirIcon) {
  UserNotification blocked = Event("Block outcon", "curl -> 192.0.2.7:443");
  blocked.interruptionLevel = NSUserNotificationInterruptionLevelCritical;
  blocked.contentImageName = "kestrune_tiny_blocked.tiff";
  ui_->defaultUserNotificationCenter()->deliverNotification(blocked);
  ui_->defaultUserNotificationCenter()->deliverNotification(
      Event("Allow outcon", "git -> 192.0.2.7:22"));
  ASSERT_TRUE(RunUntil([&] { return desktop_->NotificationCount() >= 2; }));
  std::vector<NotifyCall> calls = desktop_->WaitForNotifications(2, milliseconds(0));
  EXPECT_EQ(calls[0].hints["urgency"], "0x02");
  EXPECT_NE(calls[0].icon.find("kestrune_tiny_blocked"), std::string::npos) << calls[0].icon;
  EXPECT_EQ(calls[1].hints["urgency"], "0x01");
  EXPECT_EQ(calls[1].icon.find("kestrune_tiny_blocked"), std::string::npos) << calls[1].icon;
}

// At most three at once; the rest wait for a place, past twenty summed up;
// the summary's click opens Recent Connections, where a row's activation
// is a click on its notification.
TEST_F(GtkUiTest, ThreeAtOnceThenTheSummaryAndTheHistory) {
  RecordingDelegate delegate;
  ui_->defaultUserNotificationCenter()->setDelegate(&delegate);
  // Every seventh from app4 on blocked; every fifth with its host name.
  for (int i = 0; i < 30; ++i) {
    std::string app = "app" + std::to_string(i);
    bool blocked = i % 7 == 4;
    std::string host = i % 5 == 0 ? app + ".example.org" : "";
    UserNotification n = Event(blocked ? "Block outcon" : "Allow outcon",
                               app + " -> " + (host.empty() ? "192.0.2.7" : host) + ":443", app);
    // As the notifier gives them: what the text shows, in the user info.
    n.userInfo["hostName"] = host;
    n.userInfo["blocked"] = blocked ? "1" : "0";
    if (blocked) n.interruptionLevel = NSUserNotificationInterruptionLevelCritical;
    ui_->defaultUserNotificationCenter()->deliverNotification(n);
  }
  // Blocked ones first: the three places go to them, in the words of the
  // banner.
  ASSERT_TRUE(RunUntil([&] { return desktop_->NotificationCount() >= 3; }));
  RunUntil([] { return false; }, milliseconds(400));
  ASSERT_EQ(desktop_->NotificationCount(), 3u);
  std::vector<NotifyCall> calls = desktop_->WaitForNotifications(3, milliseconds(0));
  EXPECT_EQ(calls[0].summary, "Blocked: app4 \u2192 192.0.2.7:443");
  EXPECT_EQ(calls[0].body, "Click to add a rule for app4");
  EXPECT_EQ(calls[1].summary, "Blocked: app11 \u2192 192.0.2.7:443");
  EXPECT_EQ(calls[2].summary, "Blocked: app18 \u2192 192.0.2.7:443");
  // The fourth blocked one takes the place of the oldest once that has
  // been up a while; no allowed one has a place meanwhile.
  ASSERT_TRUE(RunUntil([&] { return desktop_->NotificationCount() >= 4; }));
  calls = desktop_->WaitForNotifications(4, milliseconds(0));
  EXPECT_EQ(calls[3].summary, "Blocked: app25 \u2192 app25.example.org:443");
  // A place comes free: the summary of the 21 allowed ones that piled up
  // takes it, then the next allowed one.
  ASSERT_TRUE(desktop_->CloseNotification(calls[1].id));
  ASSERT_TRUE(RunUntil([&] { return desktop_->NotificationCount() >= 5; }));
  calls = desktop_->WaitForNotifications(5, milliseconds(0));
  EXPECT_EQ(calls[4].body, "21 more connections \u2014 open Recent Connections");
  ASSERT_TRUE(desktop_->CloseNotification(calls[2].id));
  ASSERT_TRUE(RunUntil([&] { return desktop_->NotificationCount() >= 6; }));
  EXPECT_EQ(desktop_->WaitForNotifications(6, milliseconds(0))[5].summary,
            "Allowed: app24 \u2192 192.0.2.7:443");

  ASSERT_TRUE(desktop_->InvokeAction(calls[4].id));
  GtkWidget* window = nullptr;
  ASSERT_TRUE(RunUntil([&] { return (window = FindWindow("Recent Connections")) != nullptr; }));
  EXPECT_TRUE(delegate.activated.empty());  // the summary is no connection
  GtkTreeView* view = GTK_TREE_VIEW(FindChild(window, GTK_TYPE_TREE_VIEW));
  ASSERT_NE(view, nullptr);
  GtkTreeModel* model = gtk_tree_view_get_model(view);
  ASSERT_EQ(gtk_tree_model_iter_n_children(model, nullptr), 30);
  auto cell = [&](int row, int column) {
    GtkTreeIter iter;
    gtk_tree_model_iter_nth_child(model, &iter, nullptr, row);
    GValue v = G_VALUE_INIT;
    gtk_tree_model_get_value(model, &iter, column, &v);
    std::string text = G_VALUE_HOLDS_STRING(&v) && g_value_get_string(&v) != nullptr
                           ? g_value_get_string(&v)
                           : G_VALUE_HOLDS_LONG(&v) ? std::to_string(g_value_get_long(&v)) : "";
    g_value_unset(&v);
    return text;
  };
  // Newest first, in the order they came (the blocked ones' banners went
  // ahead, their rows did not): title, application, address, host, count;
  // the blocked rows in red.
  auto row_of = [&](const std::string& app) {
    for (int r = 0; r < 30; ++r) {
      if (cell(r, 2) == app) return r;
    }
    return -1;
  };
  EXPECT_EQ(cell(0, 2), "app29");
  EXPECT_EQ(cell(25, 2), "app4");
  EXPECT_EQ(cell(0, 1), "Allow outcon");
  EXPECT_EQ(cell(0, 3), "192.0.2.7:443");
  EXPECT_EQ(cell(0, 5), "1");
  EXPECT_EQ(cell(0, 4), "");
  EXPECT_EQ(cell(row_of("app25"), 4), "app25.example.org");
  EXPECT_EQ(cell(row_of("app25"), 3), "192.0.2.7:443");
  const int app4 = row_of("app4");
  ASSERT_GE(app4, 0);
  EXPECT_EQ(cell(app4, 7), "#c01c28");
  EXPECT_EQ(cell(row_of("app3"), 7), "");
  // A picture of the window for the README.
  Clock::time_point t = Clock::now();
  RunUntil([&] { return MsSince(t) > 400; });
  std::string why;
  std::string shot = Capture(*desktop_, window, "screenshot-recent-connections.png");
  EXPECT_TRUE(LooksLikeAScreenshot(shot, &why)) << why;
  // Double-click or Enter on a row: the click path with its user info.
  GtkTreePath* path = gtk_tree_path_new_from_indices(app4, -1);
  gtk_tree_view_row_activated(view, path, gtk_tree_view_get_column(view, 0));
  gtk_tree_path_free(path);
  ASSERT_TRUE(RunUntil([&] { return !delegate.activated.empty(); }));
  EXPECT_EQ(delegate.activated[0].userInfo.at("app"), "app4");
  EXPECT_EQ(delegate.activated[0].title, "Block outcon");
  // The filter keeps the rows that hold its text.
  GtkWidget* filter = FindChild(window, GTK_TYPE_SEARCH_ENTRY);
  ASSERT_NE(filter, nullptr);
  gtk_entry_set_text(GTK_ENTRY(filter), "APP2");
  ASSERT_TRUE(RunUntil([&] {
    model = gtk_tree_view_get_model(view);
    return gtk_tree_model_iter_n_children(model, nullptr) == 11;  // app2, app20..app29
  }));
}

// Recent Connections: the pid, path and local port columns; each header
// sorts (numbers as numbers, and the order stays when the list is shown
// again); a row's context menu offers the click's action for its verdict,
// "Ignore" and "Copy"; typing in the list goes to the filter.
TEST_F(GtkUiTest, RecentConnectionsSortsOffersARowMenuAndFiltersWhatIsTyped) {
  RecordingDelegate delegate;
  ui_->defaultUserNotificationCenter()->setDelegate(&delegate);
  const struct {
    const char* app;
    const char* pid;
    const char* port;
    bool blocked;
  } rows[] = {{"curl", "900", "51000", false}, {"sshd", "12", "22", true}, {"wget", "3000", "40000", false}};
  for (const auto& r : rows) {
    UserNotification n = Event(r.blocked ? "Block incon" : "Allow outcon", std::string(r.app) + " -> 192.0.2.7:443",
                               r.app);
    n.userInfo["blocked"] = r.blocked ? "1" : "0";
    n.userInfo["pid"] = r.pid;
    n.userInfo["localPort"] = r.port;
    n.userInfo["protocol"] = "TCP";
    ui_->defaultUserNotificationCenter()->deliverNotification(n);
  }
  ui_->defaultUserNotificationCenter()->showDeliveredNotifications();
  GtkWidget* window = nullptr;
  ASSERT_TRUE(RunUntil([&] { return (window = FindWindow("Recent Connections")) != nullptr; }));
  GtkTreeView* view = GTK_TREE_VIEW(FindChild(window, GTK_TYPE_TREE_VIEW));
  ASSERT_NE(view, nullptr);
  auto column_titles = [&] {
    std::vector<std::string> titles;
    for (guint i = 0; i < gtk_tree_view_get_n_columns(view); ++i) {
      titles.push_back(gtk_tree_view_column_get_title(gtk_tree_view_get_column(view, static_cast<gint>(i))));
    }
    return titles;
  };
  EXPECT_EQ(column_titles(), (std::vector<std::string>{"Time", "Title", "Application", "PID", "Path", "Protocol", "Local Port",
                                                       "Remote Address", "Host Name", "Count"}));
  // The shown texts of one column, top to bottom.
  auto shown = [&](const char* title) {
    std::vector<std::string> out;
    GtkTreeModel* model = gtk_tree_view_get_model(view);
    GtkTreeViewColumn* col = nullptr;
    for (guint i = 0; i < gtk_tree_view_get_n_columns(view); ++i) {
      GtkTreeViewColumn* c = gtk_tree_view_get_column(view, static_cast<gint>(i));
      if (g_strcmp0(gtk_tree_view_column_get_title(c), title) == 0) col = c;
    }
    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(col));
    GtkTreeIter it;
    for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
      gtk_tree_view_column_cell_set_cell_data(col, model, &it, FALSE, FALSE);
      gchar* text = nullptr;
      g_object_get(cells->data, "text", &text, nullptr);
      out.push_back(text != nullptr ? text : "");
      g_free(text);
    }
    g_list_free(cells);
    return out;
  };
  ASSERT_TRUE(RunUntil([&] { return shown("Application").size() == 3; }, milliseconds(5000)));
  EXPECT_EQ(shown("Application"), (std::vector<std::string>{"wget", "sshd", "curl"}));  // newest first
  EXPECT_EQ(shown("Path"), (std::vector<std::string>{"/usr/bin/wget", "/usr/bin/sshd", "/usr/bin/curl"}));
  EXPECT_EQ(shown("Local Port"), (std::vector<std::string>{"40000", "22", "51000"}));
  EXPECT_EQ(shown("Protocol"), (std::vector<std::string>{"TCP", "TCP", "TCP"}));
  // A click on the PID header: ascending as numbers (12 < 900 < 3000), again:
  // descending.
  GtkTreeViewColumn* pid_column = gtk_tree_view_get_column(view, 3);
  gtk_tree_view_column_clicked(pid_column);
  EXPECT_EQ(shown("PID"), (std::vector<std::string>{"12", "900", "3000"}));
  gtk_tree_view_column_clicked(pid_column);
  EXPECT_EQ(shown("PID"), (std::vector<std::string>{"3000", "900", "12"}));
  // The order stays when the list is shown again with a newer connection.
  UserNotification late = Event("Allow outcon", "late -> 192.0.2.7:443", "late");
  late.userInfo["pid"] = "5000";
  ui_->defaultUserNotificationCenter()->deliverNotification(late);
  ASSERT_TRUE(RunUntil([&] { return shown("PID").size() == 4; }, milliseconds(5000)));
  EXPECT_EQ(shown("PID"), (std::vector<std::string>{"5000", "3000", "900", "12"}));

  // The context menu of a row (the menu key): its items follow the verdict.
  auto open_menu = [&](int row) -> GtkWidget* {
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_view_set_cursor(view, path, nullptr, FALSE);
    gtk_tree_path_free(path);
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "popup-menu", &handled);
    EXPECT_TRUE(handled);
    GtkWidget* menu = nullptr;
    RunUntil([&] {
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l != nullptr; l = l->next) {
        GtkWidget* m = FindChild(GTK_WIDGET(l->data), GTK_TYPE_MENU);
        if (m != nullptr && gtk_widget_get_mapped(m) && g_strcmp0(gtk_widget_get_name(m), "recent-menu") == 0) menu = m;
      }
      g_list_free(all);
      return menu != nullptr;
    });
    return menu;
  };
  auto labels = [](GtkWidget* menu) {
    std::vector<std::string> out;
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* i = items; i != nullptr; i = i->next) out.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
    g_list_free(items);
    return out;
  };
  auto choose = [](GtkWidget* menu, size_t index) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, static_cast<guint>(index))));
    g_list_free(items);
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
  };
  GtkWidget* menu = open_menu(3);  // sshd, pid 12, blocked
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"Remove the Rule That Blocked sshd\u2026", "Ignore sshd", "Copy"}));
  choose(menu, 0);
  ASSERT_TRUE(RunUntil([&] { return !delegate.activated.empty(); }));
  EXPECT_EQ(delegate.activated[0].userInfo.at("app"), "sshd");
  menu = open_menu(1);  // wget, allowed
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"Add a Rule for wget\u2026", "Ignore wget", "Copy"}));
  choose(menu, 1);
  ASSERT_TRUE(RunUntil([&] { return !delegate.ignored.empty(); }));
  EXPECT_EQ(delegate.ignored[0].userInfo.at("app"), "wget");
  menu = open_menu(1);
  ASSERT_NE(menu, nullptr);
  choose(menu, 2);
  gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(std::string(copied).find("\tAllow outcon\twget\t3000\t/usr/bin/wget\tTCP\t40000\t192.0.2.7:443\t\t1"),
            std::string::npos)
      << copied;
  g_free(copied);

  // Typing in the list fills the filter, which keeps the rows that match.
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
  key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  key->key.keyval = GDK_KEY_h;
  key->key.send_event = TRUE;
  gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(key);
  gdk_event_free(key);
  GtkWidget* filter = FindChild(window, GTK_TYPE_SEARCH_ENTRY);
  ASSERT_NE(filter, nullptr);
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(filter)), "h");
  EXPECT_TRUE(gtk_widget_has_focus(filter));
  ASSERT_TRUE(RunUntil([&] { return shown("Application") == std::vector<std::string>{"sshd"}; }, milliseconds(5000)))
      << shown("Application").size();
  // The down arrow goes back to the list.
  GdkEvent* down = gdk_event_new(GDK_KEY_PRESS);
  down->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  down->key.keyval = GDK_KEY_Down;
  down->key.send_event = TRUE;
  gdk_event_set_device(down, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(down);
  gdk_event_free(down);
  EXPECT_TRUE(gtk_widget_has_focus(GTK_WIDGET(view)));
}

TEST_F(GtkUiTest, ErrorDialogShowsTheText) {
  bool seen = false;
  Every([&] {
    GtkWidget* d = FindWindow("dialog");
    if (d == nullptr) return false;
    seen = true;
    EXPECT_EQ(Prop(d, "text"), "mkdir /home/u/Library: Permission denied");
    GtkMessageType type;
    g_object_get(d, "message-type", &type, nullptr);
    EXPECT_EQ(type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(DialogButtons(d), std::vector<std::string>{"OK"});
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), 0)));
    return true;
  });
  ui_->application()->presentError(NSError{13, "mkdir /home/u/Library: Permission denied"});
  EXPECT_TRUE(seen);
}

// A quit while an alert is open ends the alert as dismissed and the loop.
TEST_F(GtkUiTest, TerminateEndsOpenAlertAndLoop) {
  long result = 0;
  ui_->application()->performOnMainThread([&] {
    Every([&] {
      if (FindWindow("dialog") == nullptr) return false;
      ui_->application()->terminate();
      return true;
    });
    std::unique_ptr<Alert> alert = ui_->newAlert();
    alert->addButtonWithTitle("OK");
    alert->addButtonWithTitle("Cancel");
    result = alert->runModal();
  });
  EXPECT_EQ(ui_->application()->run(), 0);
  EXPECT_EQ(result, 1001);
}

// --- the distributed notification -----------------------------------------------------------

TEST_F(GtkUiTest, DistributedNotificationIsASessionSignal) {
  ui_->defaultDistributedCenter()->postNotificationName("KestruneNotifyNotification", "");
  std::optional<SeenSignal> s = desktop_->WaitForSignal(kDistributedInterface,
                                                        "KestruneNotifyNotification",
                                                        milliseconds(5000));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->path, kDistributedObjectPath);
  EXPECT_EQ(s->string_args, (std::vector<std::string>{"KestruneNotifyNotification", ""}));
}

// --- the ignore-list window ---------------------------------------------------------------

std::vector<std::string> Rows(GtkWidget* view) {
  std::vector<std::string> rows;
  GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
  GtkTreeIter it;
  for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok;
       ok = gtk_tree_model_iter_next(model, &it)) {
    gchar* s = nullptr;
    gtk_tree_model_get(model, &it, 0, &s, -1);
    rows.push_back(s != nullptr ? s : "");
    g_free(s);
  }
  return rows;
}

std::vector<std::string> Names(const std::vector<PlistRef>& list) {
  std::vector<std::string> names;
  for (const PlistRef& e : list) {
    PlistRef n = e->Find("name");
    names.push_back(n != nullptr && n->is_string() ? n->string_value() : "?");
  }
  return names;
}

void Select(GtkWidget* view, std::initializer_list<int> rows) {
  GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(view));
  gtk_tree_selection_unselect_all(sel);
  for (int r : rows) {
    GtkTreePath* p = gtk_tree_path_new_from_indices(r, -1);
    gtk_tree_selection_select_path(sel, p);
    gtk_tree_path_free(p);
  }
}

// The cell editor that is open in the window, or null.
GtkEntry* Editor(GtkWidget* window) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
  return focus != nullptr && GTK_IS_ENTRY(focus) ? GTK_ENTRY(focus) : nullptr;
}

TEST_F(GtkUiTest, IgnoreListWindow) {
  FakeUserFiles files;
  NotifierServices services;
  services.files = &files;
  // The list the window opens with, as a previous run left it.
  std::string path = files.home +
                     "/Library/Application Support/com.corvitan.KestruneNotify/"
                     "NotifyIgnoreList.plist";
  Plist::Array stored;
  for (const char* n : {"ssh", "curl", "Mail"}) {
    stored.push_back(Plist::NewDictionary({{"name", Plist::NewString(n)}}));
  }
  files.PutFile(path, XmlPropertyListText(*Plist::NewArray(stored)));
  std::unique_ptr<KestruneNotifyInterface> objects = LoadKestruneNotifyInterface(ui_.get(), services);
  KestruneNotifyIgnoreList* list = objects->ignore_list();
  list->showIgnoreListWindow();
  GtkWidget* window = nullptr;
  ASSERT_TRUE(RunUntil([&] { return (window = FindWindow("Ignore List")) != nullptr; }));
  GtkWidget* view = FindChild(window, GTK_TYPE_TREE_VIEW);
  GtkWidget* add = FindChild(window, GTK_TYPE_BUTTON, "Add");
  GtkWidget* del = FindChild(window, GTK_TYPE_BUTTON, "Delete");
  ASSERT_TRUE(view && add && del);
  GtkTreeViewColumn* column = gtk_tree_view_get_column(GTK_TREE_VIEW(view), 0);
  EXPECT_STREQ(gtk_tree_view_column_get_title(column), "Application");
  EXPECT_EQ(gtk_tree_view_get_n_columns(GTK_TREE_VIEW(view)), 1u);
  EXPECT_EQ(Rows(view), (std::vector<std::string>{"ssh", "curl", "Mail"}));

  // Delete is enabled exactly while rows are selected.
  EXPECT_FALSE(gtk_widget_get_sensitive(del));
  Select(view, {0, 2});
  EXPECT_TRUE(gtk_widget_get_sensitive(del));
  gtk_button_clicked(GTK_BUTTON(del));
  EXPECT_EQ(Rows(view), std::vector<std::string>{"curl"});
  EXPECT_EQ(Names(list->ignoreList()), std::vector<std::string>{"curl"});
  EXPECT_FALSE(gtk_widget_get_sensitive(del));
  auto file = files.FileBytes(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->find("ssh"), std::string::npos);

  // Add: a "New App" row whose editing starts with all its text selected;
  // Enter stores the typed name, trimmed.
  gtk_button_clicked(GTK_BUTTON(add));
  GtkEntry* editor = nullptr;
  ASSERT_TRUE(RunUntil([&] { return (editor = Editor(window)) != nullptr; }));
  EXPECT_STREQ(gtk_entry_get_text(editor), "New App");
  int start = -1, end = -1;
  EXPECT_TRUE(gtk_editable_get_selection_bounds(GTK_EDITABLE(editor), &start, &end));
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 7);
  EXPECT_EQ(Rows(view), (std::vector<std::string>{"curl", "New App"}));
  gtk_entry_set_text(editor, "  zsh ");
  gtk_widget_activate(GTK_WIDGET(editor));
  RunUntil([&] { return Editor(window) == nullptr; });
  EXPECT_EQ(Rows(view), (std::vector<std::string>{"curl", "zsh"}));
  EXPECT_NE(files.FileBytes(path)->find("<string>zsh</string>"), std::string::npos);

  // A click on Add while a cell is being edited stores what was typed first.
  gtk_button_clicked(GTK_BUTTON(add));
  ASSERT_TRUE(RunUntil([&] { return (editor = Editor(window)) != nullptr; }));
  gtk_entry_set_text(editor, "Mail");
  gtk_button_clicked(GTK_BUTTON(add));
  ASSERT_TRUE(RunUntil([&] { return (editor = Editor(window)) != nullptr; }));
  EXPECT_STREQ(gtk_entry_get_text(editor), "New App");
  EXPECT_EQ(Rows(view), (std::vector<std::string>{"curl", "zsh", "Mail", "New App"}));
  EXPECT_NE(files.FileBytes(path)->find("<string>Mail</string>"), std::string::npos);
  gtk_entry_set_text(editor, "firefox-esr");
  gtk_widget_activate(GTK_WIDGET(editor));
  RunUntil([&] { return Editor(window) == nullptr; });
  EXPECT_EQ(Names(list->ignoreList()),
            (std::vector<std::string>{"curl", "zsh", "Mail", "firefox-esr"}));

  // The header sorts: ascending, then descending; the rows follow the list.
  gtk_tree_view_column_clicked(column);
  EXPECT_EQ(Rows(view), (std::vector<std::string>{"Mail", "curl", "firefox-esr", "zsh"}));
  EXPECT_EQ(Names(list->ignoreList()), Rows(view));
  gtk_tree_view_column_clicked(column);
  EXPECT_EQ(Rows(view), (std::vector<std::string>{"zsh", "firefox-esr", "curl", "Mail"}));
  gtk_tree_view_column_clicked(column);
  // A new row is sorted in and edited where it lands; the edit does not sort.
  gtk_button_clicked(GTK_BUTTON(add));
  ASSERT_TRUE(RunUntil([&] { return (editor = Editor(window)) != nullptr; }));
  EXPECT_EQ(Rows(view), (std::vector<std::string>{"Mail", "New App", "curl", "firefox-esr", "zsh"}));
  gtk_entry_set_text(editor, "perl");
  gtk_widget_activate(GTK_WIDGET(editor));
  RunUntil([&] { return Editor(window) == nullptr; });
  EXPECT_EQ(Rows(view), (std::vector<std::string>{"Mail", "perl", "curl", "firefox-esr", "zsh"}));
  EXPECT_EQ(Names(list->ignoreList()), Rows(view));

  // A picture of the window for the README, with a selected row.
  Select(view, {1});
  Clock::time_point t = Clock::now();
  RunUntil([&] { return MsSince(t) > 400; });
  std::string why;
  std::string shot = Capture(*desktop_, window, "screenshot-ignore-list.png");
  EXPECT_TRUE(LooksLikeAScreenshot(shot, &why)) << why;

  // Closing the window hides it; the menu item opens it again.
  gtk_window_close(GTK_WINDOW(window));
  ASSERT_TRUE(RunUntil([&] { return FindWindow("Ignore List") == nullptr; }));
  list->showIgnoreListWindow();
  EXPECT_TRUE(RunUntil([&] { return FindWindow("Ignore List") != nullptr; }));
  static std::unique_ptr<KestruneNotifyInterface> kept;
  kept = std::move(objects);
}

}  // namespace
}  // namespace kestrune
