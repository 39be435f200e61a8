// The preference pane's window on the GTK front-end, on a private desktop:
// the rules table shows the filter's list part by part, the lock makes every
// control insensitive and the unlock sensitive again, a cell edit changes
// one part of a rule, the Ask lists answer and remove, and a screenshot of
// the unlocked pane.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "config_editor/conf_gui_ui_fake.h"
#include "helper_channel/ph_client.h"
#include "helper_channel/ph_transport.h"
#include "kext_client/fake_kext.h"
#include "platform/auth/authorization_fake.h"
#include "platform/base/test_root.h"
#include "platform/process/pid_lock_fake.h"
#include "platform/ui/gtk/desktop_session.h"
#include "platform/ui/gtk/ui_gtk.h"
#include "platform/ui/user_defaults_fake.h"
#include "prefs/pref_pane.h"

// GTK, GLib, fontconfig and friends keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libharfbuzz.so\nleak:libnotify.so\nleak:libayatana\nleak:libdbusmenu\n"
         "leak:libgdk_pixbuf\nleak:libX11.so\nleak:libatk\nleak:libepoxy\n";
}

extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

bool RunUntil(const std::function<bool()>& done, int timeout_ms = 15000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) usleep(2000);
  }
  return true;
}

void RunFor(int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  RunUntil([&] { return Clock::now() > until; }, ms + 1000);
}

GtkWidget* FindWindow(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    const char* t = gtk_window_get_title(GTK_WINDOW(w));
    if (gtk_widget_get_mapped(w) && t != nullptr && title == t) found = w;
  }
  g_list_free(all);
  return found;
}

// The descendant of `w` whose widget name is `name`, or null.
GtkWidget* Named(GtkWidget* w, const std::string& name) {
  if (name == gtk_widget_get_name(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = Named(GTK_WIDGET(c->data), name);
  }
  g_list_free(children);
  return found;
}

// The table's rows, each its cells in column order.
std::vector<std::vector<std::string>> TableRows(GtkWidget* view) {
  GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
  int columns = gtk_tree_model_get_n_columns(model);
  std::vector<std::vector<std::string>> rows;
  GtkTreeIter it;
  for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
    std::vector<std::string> row;
    for (int c = 0; c < columns; ++c) {
      gchar* s = nullptr;
      gtk_tree_model_get(model, &it, c, &s, -1);
      row.push_back(s != nullptr ? s : "");
      g_free(s);
    }
    rows.push_back(row);
  }
  return rows;
}

// Answers the next message dialog that shows with the button of index
// `button`; `*asked` gets its text. Runs on the main context, also inside
// the dialog's own loop.
void AnswerNextDialog(int button, std::string* asked) {
  auto* heap = new std::function<bool()>([button, asked] {
    GtkWidget* dialog = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
    }
    g_list_free(all);
    if (dialog == nullptr) return false;
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    *asked = text != nullptr ? text : "";
    g_free(text);
    gtk_dialog_response(GTK_DIALOG(dialog), button);
    return true;
  });
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      +[](gpointer data) -> gboolean {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      heap, +[](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

// The helper tool's side: every request answered with success.
class WritingHelper : public ConfGuiHelperChannel {
 public:
  OSStatus PHExecuteRequestInHelperTool(AuthorizationRef, const PHCommandEntry*, const std::string&,
                                        const PlistRef&, PlistRef* response) override {
    ++requests;
    *response = Plist::NewDictionary();
    (*response)->Set(kPHResponseErrorKey, Plist::NewInteger(0));
    return 0;
  }
  int PHDiagnoseFailure(AuthorizationRef, const std::string&) override { return 0; }
  OSStatus PHFixFailure(AuthorizationRef, const std::string&, const std::string&, const std::string&,
                        int) override {
    return -4960;
  }
  OSStatus PHGetErrorFromResponse(const PlistRef& response) override {
    return kestrune::PHGetErrorFromResponse(response);
  }
  int requests = 0;
};

const std::string kHex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b";

class PrefPaneGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = DesktopSession::MissingTools();
    if (!missing.empty()) GTEST_SKIP() << "no private desktop: " << missing;
    alarm(90);
    desktop_ = std::make_unique<DesktopSession>("body actions");
    ASSERT_TRUE(desktop_->ok()) << desktop_->error();
    desktop_->ExportEnvironment();
    static char name[] = "prefs_gtk_tests";
    static char* args[] = {name, nullptr};
    int argc = 1;
    char** argv = args;
    ui_ = CreateGtkUserInterfaceWithDefaults(std::make_unique<FakeUserDefaults>(), &argc, &argv);
    ASSERT_NE(ui_, nullptr);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);

    kestrune_stats s{};
    s.kextEnabled = 1;
    s.whiteList = 1;
    s.checkHash = 1;
    s.logLevel = 1;
    kext_.set_stats(s);
    kext_.set_apps({"firefox/*/443/" + kHex + "/usr/lib/firefox/firefox", "curl/192.0.2.0-255/*//",
                    "ssh/10.0.0.7/22//"});
    auth_.SetRightStatus(kKestruneRight, errAuthorizationSuccess);
    PrefPaneServices services;
    services.control = kext_.control();
    services.authorization = &auth_;
    services.pid_files = &pid_files_;
    services.alerts = &alerts_;
    services.helper = &helper_;  // answered at once, never a modal dialog
    pane_ = std::make_unique<KestrunePrefPane>(ui_.get(), services);
    pane_->show();
    ASSERT_TRUE(RunUntil([&] { return (window_ = FindWindow("Kestrune Preferences")) != nullptr; }));
  }
  void TearDown() override {
    pane_.reset();
    static std::vector<std::unique_ptr<UserInterface>> kept;
    kept.push_back(std::move(ui_));
    desktop_.reset();
  }

  GtkWidget* Widget(const std::string& name) {
    GtkWidget* w = Named(window_, name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  ScopedTestRoot root_{"kprefs-gtk"};
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<UserInterface> ui_;
  FakeKext kext_;
  FakeAuthorization auth_;
  FakePidFiles pid_files_;
  FakeConfGuiUi alerts_;
  WritingHelper helper_;
  std::unique_ptr<KestrunePrefPane> pane_;
  GtkWidget* window_ = nullptr;
};

TEST_F(PrefPaneGtkTest, RowsAreTheFiltersListAndTheLockGuardsEveryControl) {
  // The rows: the filter's list, part by part, the digest cut short.
  std::vector<std::vector<std::string>> expected;
  for (const std::string& rule : kext_.apps()) {
    RuleColumns c = SplitRule(rule);
    // The test filter does not count hits: those cells stay empty.
    expected.push_back({c.name, c.address, c.port, ShortDigest(c.digest), c.path, DescribeRule(rule), "", ""});
  }
  GtkWidget* view = Widget("rule");
  EXPECT_EQ(TableRows(view), expected);
  EXPECT_EQ(TableRows(view)[0][3], "9f86d081884c\u2026");

  const std::vector<std::string> controls = {"enabled",    "whitelist", "blockallout", "blockincon", "checkhash",
                                             "loglevel",   "daemon",    "rule",        "rule-add",   "apply"};
  for (const std::string& c : controls) EXPECT_FALSE(gtk_widget_get_sensitive(Widget(c))) << c << " while locked";
  EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(Widget("whitelist"))));
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(Widget("loglevel"))), 1);

  GtkWidget* lock = Widget("lock");
  gtk_button_clicked(GTK_BUTTON(lock));
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(lock)), "Click the lock to prevent further changes.");
  for (const std::string& c : controls) EXPECT_TRUE(gtk_widget_get_sensitive(Widget(c))) << c << " unlocked";
  EXPECT_FALSE(gtk_widget_get_sensitive(Widget("rule-delete"))) << "nothing selected";

  // A switch turned by the user reaches the filter.
  gtk_switch_set_active(GTK_SWITCH(Widget("blockincon")), TRUE);
  EXPECT_EQ(kext_.stats().blockIncon, 1);
  EXPECT_EQ(helper_.requests, 1);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(Widget("message"))), "\"Block incoming connections\": in effect and saved.");
  EXPECT_TRUE(gtk_widget_get_visible(Widget("message")));

  // A cell edit changes that one part of the rule; the filter keeps the
  // old rule until Apply replaces it.
  GtkTreeViewColumn* port = gtk_tree_view_get_column(GTK_TREE_VIEW(view), 2);
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(port));
  ASSERT_NE(cells, nullptr);
  g_signal_emit_by_name(cells->data, "edited", "2", "2222");
  g_list_free(cells);
  EXPECT_EQ(TableRows(view)[2][2], "2222");
  EXPECT_EQ(kext_.apps().size(), 3u);
  EXPECT_EQ(kext_.apps()[2], "ssh/10.0.0.7/22//");
  gtk_button_clicked(GTK_BUTTON(Widget("apply")));
  EXPECT_EQ(kext_.apps().size(), 3u);
  EXPECT_EQ(kext_.apps()[2], "ssh/10.0.0.7/2222//");

  // The screenshot of the unlocked pane, once it has drawn.
  pane_->refresh();
  RunFor(700);
  std::string file = ScreenshotDir() + "/screenshot-prefs.png";
  unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(window_));
  gdk_display_sync(gdk_display_get_default());
  std::string out;
  EXPECT_EQ(desktop_->Shell("/usr/bin/import -window " + std::to_string(xid) + " '" + file + "' 2>&1", &out), 0)
      << out;
  std::string why;
  EXPECT_TRUE(LooksLikeAScreenshot(file, &why)) << why;

  // Locked again: insensitive again.
  gtk_button_clicked(GTK_BUTTON(lock));
  for (const std::string& c : controls) EXPECT_FALSE(gtk_widget_get_sensitive(Widget(c))) << c << " locked again";
  EXPECT_EQ(auth_.live_refs(), 0);

  // Closing the window, as the window manager does, locks the pane too.
  gtk_button_clicked(GTK_BUTTON(lock));
  EXPECT_EQ(auth_.live_refs(), 1);
  gtk_window_close(GTK_WINDOW(window_));
  EXPECT_TRUE(RunUntil([&] { return !gtk_widget_get_visible(window_); }));
  EXPECT_EQ(auth_.live_refs(), 0);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(lock)), "Click the lock to make changes.");
}

// Tab goes through the controls in the order they are laid out, top to
// bottom; one reached in the scrolling settings scrolls into view.
TEST_F(PrefPaneGtkTest, TabFollowsTheLayoutAndScrollsToTheControl) {
  gtk_button_clicked(GTK_BUTTON(Widget("lock")));
  // The named control that holds the focus (a list's focus is on its own
  // button inside).
  auto focused = [&]() -> std::string {
    for (GtkWidget* w = gtk_window_get_focus(GTK_WINDOW(window_)); w != nullptr; w = gtk_widget_get_parent(w)) {
      std::string name = gtk_widget_get_name(w);
      if (!name.starts_with("Gtk")) return name;
    }
    return "";
  };
  // What the window's key binding for Tab does.
  auto tab = [&] { g_signal_emit_by_name(window_, "move-focus", GTK_DIR_TAB_FORWARD); };
  gtk_window_present(GTK_WINDOW(window_));
  RunFor(300);  // laid out: Tab goes by the controls' places
  gtk_window_set_focus(GTK_WINDOW(window_), nullptr);
  std::vector<std::string> order;
  for (int i = 0; i < 20; ++i) {
    tab();
    std::string name = focused();
    if (!order.empty() && name == order.front()) break;
    if (order.empty() || order.back() != name) order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"lock", "status", "enabled", "whitelist", "blockallout", "blockincon",
                                             "checkhash", "loglevel", "ask", "daemon", "question", "duration",
                                             "kept", "rule", "rule-add", "apply"}));
  // The status line took the selection when it had the focus; it gives it
  // up while the X server is there to hear of it.
  gtk_label_select_region(GTK_LABEL(Widget("status")), 0, 0);

  // A short window: the last switch is out of view until Tab reaches it.
  gtk_window_resize(GTK_WINDOW(window_), 600, 330);
  RunFor(300);
  GtkWidget* settings = Named(window_, "settings");
  ASSERT_NE(settings, nullptr);
  GtkWidget* scroll = gtk_widget_get_ancestor(settings, GTK_TYPE_SCROLLED_WINDOW);
  ASSERT_NE(scroll, nullptr);
  GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
  // Tab went down through the settings above; back at the top.
  gtk_window_set_focus(GTK_WINDOW(window_), Widget("lock"));
  gtk_adjustment_set_value(v, 0);
  RunFor(100);
  EXPECT_EQ(gtk_adjustment_get_value(v), 0);
  EXPECT_GT(gtk_adjustment_get_upper(v), gtk_adjustment_get_page_size(v)) << "the settings scroll";
  gtk_widget_grab_focus(Widget("checkhash"));
  tab();
  tab();
  tab();
  EXPECT_EQ(focused(), "daemon");
  RunFor(300);
  EXPECT_GT(gtk_adjustment_get_value(v), 0);
  gtk_window_close(GTK_WINDOW(window_));
  EXPECT_TRUE(RunUntil([&] { return !gtk_widget_get_visible(window_); }));
}

// The Ask lists: the questions waiting with Allow and Deny and the
// duration beside them (usable locked), the kept answers with Remove
// (unlocked); neither list has an Add button.
TEST_F(PrefPaneGtkTest, TheQuestionsAreAnsweredAndKeptAnswersRemoved) {
  kext_.set_questions(
      "7\t4242\t-1\t1\tcurl\t/usr/bin/curl\tout\ttcp\t192.0.2.1\t443\t25\tdeny\n"
      "9\t4300\t-1\t1\tdig\t/usr/bin/dig\tout\tudp\t192.0.2.53\t53\t12\tdeny\n");
  kext_.set_kept_answers("deny\talways\tnc\n");
  pane_->refresh();
  GtkWidget* questions = Widget("question");
  EXPECT_EQ(TableRows(questions), (std::vector<std::vector<std::string>>{
                                      {"curl", "4242", "", "192.0.2.1 port 443, TCP", "25"},
                                      {"dig", "4300", "", "192.0.2.53 port 53, UDP", "12"}}));
  EXPECT_EQ(Named(window_, "question-add"), nullptr);
  EXPECT_EQ(Named(window_, "kept-add"), nullptr);
  GtkWidget* allow = Widget("allow");
  GtkWidget* duration = Widget("duration");
  EXPECT_FALSE(gtk_widget_get_sensitive(allow)) << "nothing selected";
  EXPECT_TRUE(gtk_widget_get_sensitive(duration)) << "chosen while locked";
  // The duration and the buttons sit in the row below the list.
  EXPECT_EQ(gtk_widget_get_ancestor(duration, GTK_TYPE_BUTTON_BOX), gtk_widget_get_parent(allow));

  GtkTreePath* second = gtk_tree_path_new_from_indices(1, -1);
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(questions)), second);
  gtk_tree_path_free(second);
  EXPECT_TRUE(gtk_widget_get_sensitive(allow));
  gtk_combo_box_set_active(GTK_COMBO_BOX(duration), 1);  // until it quits
  gtk_button_clicked(GTK_BUTTON(allow));
  ASSERT_EQ(kext_.answers().size(), 1u);
  EXPECT_EQ(kext_.answers()[0].question, 9u);
  EXPECT_EQ(kext_.answers()[0].duration, static_cast<uint32_t>(AnswerDuration::kUntilQuit));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(Widget("message"))), "dig (question 9): allowed until it quits.");
  EXPECT_EQ(TableRows(questions).size(), 1u);

  GtkWidget* kept = Widget("kept");
  EXPECT_EQ(TableRows(kept), (std::vector<std::vector<std::string>>{{"nc", "Deny", "for good"}}));
  gtk_button_clicked(GTK_BUTTON(Widget("lock")));
  GtkTreePath* first = gtk_tree_path_new_from_indices(0, -1);
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(kept)), first);
  gtk_tree_path_free(first);
  ASSERT_TRUE(gtk_widget_get_sensitive(Widget("kept-delete")));
  gtk_button_clicked(GTK_BUTTON(Widget("kept-delete")));
  EXPECT_EQ(kext_.kept_answers(), "");
  EXPECT_TRUE(TableRows(kept).empty());
  gtk_window_close(GTK_WINDOW(window_));
  EXPECT_TRUE(RunUntil([&] { return !gtk_widget_get_visible(window_); }));
}

// Closing the window with an edit not applied asks; Cancel keeps the
// window and the edit, Discard closes it and the filter keeps its rules.
TEST_F(PrefPaneGtkTest, ClosingWithAnUnappliedEditAsksFirst) {
  gtk_button_clicked(GTK_BUTTON(Widget("lock")));
  GtkTreeViewColumn* port = gtk_tree_view_get_column(GTK_TREE_VIEW(Widget("rule")), 2);
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(port));
  ASSERT_NE(cells, nullptr);
  g_signal_emit_by_name(cells->data, "edited", "2", "2222");
  g_list_free(cells);
  ASSERT_TRUE(pane_->dirty());
  const std::vector<std::string> rules = kext_.apps();

  std::string asked;
  AnswerNextDialog(2, &asked);  // Cancel
  gtk_window_close(GTK_WINDOW(window_));
  ASSERT_TRUE(RunUntil([&] { return !asked.empty(); }));
  RunFor(200);
  EXPECT_EQ(asked, "The rules have changes that are not applied.");
  EXPECT_TRUE(gtk_widget_get_visible(window_));
  EXPECT_TRUE(pane_->dirty());

  asked.clear();
  AnswerNextDialog(1, &asked);  // Discard
  gtk_window_close(GTK_WINDOW(window_));
  ASSERT_TRUE(RunUntil([&] { return !gtk_widget_get_visible(window_); }));
  EXPECT_FALSE(asked.empty());
  EXPECT_FALSE(pane_->dirty());
  EXPECT_EQ(kext_.apps(), rules);
  EXPECT_EQ(helper_.requests, 0) << "nothing written";
}

}  // namespace
}  // namespace kestrune
