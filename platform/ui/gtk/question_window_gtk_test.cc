// The question window on a private X server (desktop_session.h): its text,
// Deny as the default button, the keyboard's answers, the focus left where
// the user types, and a withdrawn question; the destination's line when its
// host name comes later. Skipped without Xvfb and its tools.
// gtest before the X headers, whose macros (None, Bool) it would meet.
#include <gtest/gtest.h>

#include "platform/ui/gtk/question_window_gtk.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/gtk/desktop_session.h"

// GTK, GLib, fontconfig and friends keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libharfbuzz.so\nleak:libgdk_pixbuf\nleak:libX11.so\nleak:libatk\nleak:libepoxy\n";
}

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

bool RunUntil(const std::function<bool()>& done, int ms = 10000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) usleep(2000);
  }
  return true;
}

std::string Text(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }

unsigned long Xid(GtkWidget* w) { return gdk_x11_window_get_xid(gtk_widget_get_window(w)); }

ConnectionQuestion Question(uint32_t id) {
  ConnectionQuestion q;
  q.id = id;
  q.app = "curl";
  q.path = "/usr/bin/curl";
  q.details = "pid 4242, user alice, parent 4200";
  q.destination = "example.org (93.184.216.34) port 443, TCP";
  q.seconds = 30;
  q.default_blocked = true;
  return q;
}

class GtkQuestionWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = DesktopSession::MissingTools();
    if (!missing.empty()) GTEST_SKIP() << "no private desktop: " << missing;
    alarm(90);
    desktop_ = std::make_unique<DesktopSession>("body actions");
    ASSERT_TRUE(desktop_->ok()) << desktop_->error();
    desktop_->ExportEnvironment();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    window_.reset();
    desktop_.reset();
  }
  // Presses `keys` (xdotool's names) in X window `xid`, focusing it first.
  void Keys(unsigned long xid, const std::string& keys) {
    RunUntil([] { return false; }, 300);  // viewable on the X server too
    std::string out;
    EXPECT_EQ(desktop_->Shell("/usr/bin/xdotool windowfocus --sync " + std::to_string(xid) +
                                  " key " + keys + " 2>&1",
                              &out),
              0)
        << out;
  }

  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<GtkQuestionWindow> window_;
};

TEST_F(GtkQuestionWindowTest, AsksInPlainWordsWithoutTakingTheFocusAndAnswersByKeyboard) {
  // What the user is typing into.
  GtkWidget* typing = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(typing), "editor");
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(typing), entry);
  gtk_widget_show_all(typing);
  ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(typing); }));
  RunUntil([] { return false; }, 300);  // viewable on the X server too
  std::string out;
  ASSERT_EQ(desktop_->Shell("/usr/bin/xdotool windowfocus --sync " + std::to_string(Xid(typing)),
                            &out),
            0)
      << out;
  ASSERT_TRUE(RunUntil([&] { return gtk_window_is_active(GTK_WINDOW(typing)); }));

  window_ = std::make_unique<GtkQuestionWindow>();
  std::string verdict, duration;
  window_->Ask(Question(7), 2, [&](const std::string& v, const std::string& d) {
    verdict = v;
    duration = d;
  });
  const GtkQuestionWidgets& w = window_->widgets();
  ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(w.window); }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w.window)), kQuestionWindowTitle);
  EXPECT_EQ(Text(w.app), "curl");
  EXPECT_EQ(Text(w.details), "/usr/bin/curl\npid 4242, user alice, parent 4200");
  EXPECT_EQ(Text(w.destination), "wants to connect to example.org (93.184.216.34) port 443, TCP");
  EXPECT_EQ(Text(w.waiting), "2 more waiting");
  EXPECT_EQ(Text(w.countdown), "Denied in 30 s unless you answer");
  // Deny, this connection only, is what Return gives.
  EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(w.window)), w.deny);
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w.durations[0])));
  // The focus stayed with the editor.
  EXPECT_FALSE(gtk_window_get_focus_on_map(GTK_WINDOW(w.window)));
  RunUntil([] { return false; }, 300);
  EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(typing)));
  EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(w.window)));
  // The countdown goes down.
  ASSERT_TRUE(RunUntil([&] { return Text(w.countdown) != "Denied in 30 s unless you answer"; },
                       3000));

  // Return, once the user gives the window the focus: deny, once.
  Keys(Xid(w.window), "Return");
  ASSERT_TRUE(RunUntil([&] { return !verdict.empty(); }));
  EXPECT_EQ(verdict, "deny");
  EXPECT_EQ(duration, "once");
  RunUntil([&] { return !gtk_widget_get_mapped(w.window); });
  EXPECT_FALSE(gtk_widget_get_visible(w.window));

  // The next question starts from "this connection only" again; Alt+G
  // chooses for good and Alt+A allows.
  verdict.clear();
  window_->Ask(Question(8), 0, [&](const std::string& v, const std::string& d) {
    verdict = v;
    duration = d;
  });
  ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(w.window); }));
  EXPECT_FALSE(gtk_widget_get_visible(w.waiting));
  Keys(Xid(w.window), "alt+g alt+a");
  ASSERT_TRUE(RunUntil([&] { return !verdict.empty(); }));
  EXPECT_EQ(verdict, "allow");
  EXPECT_EQ(duration, "always");

  // Answered elsewhere: the window goes, and its answer never runs.
  verdict.clear();
  window_->Ask(Question(9), 0, [&](const std::string& v, const std::string&) { verdict = v; });
  ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(w.window); }));
  window_->Withdraw(8);  // not the one shown: nothing
  EXPECT_TRUE(gtk_widget_get_visible(w.window));
  window_->Withdraw(9);
  EXPECT_FALSE(gtk_widget_get_visible(w.window));
  gtk_button_clicked(GTK_BUTTON(w.allow));
  EXPECT_TRUE(verdict.empty());
  gtk_widget_destroy(typing);
}

// The host name comes after the question was shown: the destination line
// takes it in place, as plain text, and the user's choice and the countdown
// stay; a name for a question not shown, or no longer shown, changes
// nothing.
TEST_F(GtkQuestionWindowTest, TheDestinationLineTakesAHostNameThatComesLater) {
  window_ = std::make_unique<GtkQuestionWindow>();
  const GtkQuestionWidgets& w = window_->widgets();
  ConnectionQuestion q = Question(7);
  q.destination = "93.184.216.34 port 443, TCP";
  std::string verdict, duration;
  window_->Ask(q, 0, [&](const std::string& v, const std::string& d) {
    verdict = v;
    duration = d;
  });
  ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(w.window); }));
  EXPECT_EQ(Text(w.destination), "wants to connect to 93.184.216.34 port 443, TCP");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w.durations[1]), TRUE);
  std::string countdown = Text(w.countdown);

  ConnectionQuestion other = Question(8);
  other.destination = "other.example (192.0.2.1) port 80, TCP";
  window_->Update(other);
  EXPECT_EQ(Text(w.destination), "wants to connect to 93.184.216.34 port 443, TCP");

  // A name that looks like markup is shown as it is.
  q.destination = "<b>example.org</b> (93.184.216.34) port 443, TCP";
  window_->Update(q);
  EXPECT_EQ(Text(w.destination),
            "wants to connect to <b>example.org</b> (93.184.216.34) port 443, TCP");
  EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(w.destination)));
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w.durations[1])));
  EXPECT_EQ(Text(w.countdown), countdown);
  EXPECT_TRUE(gtk_widget_get_visible(w.window));
  gtk_button_clicked(GTK_BUTTON(w.allow));
  EXPECT_EQ(verdict, "allow");
  EXPECT_EQ(duration, "quit");

  // Answered: a name that comes now is for no one.
  q.destination = "late.example (93.184.216.34) port 443, TCP";
  window_->Update(q);
  EXPECT_EQ(Text(w.destination),
            "wants to connect to <b>example.org</b> (93.184.216.34) port 443, TCP");
  EXPECT_FALSE(gtk_widget_get_visible(w.window));
}

}  // namespace
}  // namespace kestrune
