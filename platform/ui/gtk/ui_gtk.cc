#include "platform/ui/gtk/ui_gtk.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/log.h"
#include "platform/ui/gtk/gtk_support.h"
#include "platform/ui/gtk/menu_gtk.h"
#include "platform/ui/gtk/notifications_gtk.h"
#include "platform/ui/gtk/pane_gtk.h"
#include "platform/ui/gtk/question_window_gtk.h"
#include "platform/ui/gtk/table_gtk.h"

namespace kestrune {

namespace {

bool IsMemberStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsMemberChar(unsigned char c) { return IsMemberStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::string DistributedSignalMember(const std::string& name) {
  std::string member;
  for (unsigned char c : name) member.push_back(IsMemberChar(c) ? static_cast<char>(c) : '_');
  if (member.empty() || !IsMemberStart(static_cast<unsigned char>(member[0]))) {
    member.insert(member.begin(), '_');
  }
  if (member.size() > 255) member.resize(255);
  return member;
}

namespace gtk_ui {
namespace {

// How long an open status menu holds banners back at most.
constexpr guint kMenuOpenMaxMs = 30000;

// --- Alerts -----------------------------------------------------------------------

class GtkAlertImpl : public Alert {
 public:
  explicit GtkAlertImpl(Host* host) : host_(host) {}
  void addButtonWithTitle(const std::string& title) override { buttons_.push_back(title); }
  void setMessageText(const std::string& text) override { message_ = text; }
  void setInformativeText(const std::string& text) override { info_ = text; }
  void setAlertStyle(int style) override { style_ = style; }
  void setButtonToolTip(long index, const std::string& text) override { tips_[index] = text; }
  long runModal() override;

 private:
  Host* host_;
  std::vector<std::string> buttons_;
  std::map<long, std::string> tips_;
  std::string message_, info_;
  int style_ = NSWarningAlertStyle;
};

// --- The interface ------------------------------------------------------------------

// The application, its status bar and distributed center, the main-thread
// work queue and modal dialogs; the parts it makes (menus, status items,
// tables, panes, the notification center) reach it as their Host.
class GtkUi : public UserInterface,
              public Application,
              public StatusBar,
              public DistributedNotificationCenter,
              public Host {
 public:
  explicit GtkUi(std::unique_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)),
        notifications_(std::make_unique<GtkNotificationCenter>(this)) {
    g_set_application_name(kAppName);
    gtk_window_set_default_icon_name("kestrune_tiny");
    std::string dir = BesideProgramIconDir();
    struct stat st;
    if (!dir.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
    }
    notify_init(kAppName);
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      NSLog("no session bus: %s", error != nullptr ? error->message : "unknown error");
      g_clear_error(&error);
    }
    loop_ = g_main_loop_new(nullptr, FALSE);
  }
  ~GtkUi() override {
    if (menu_timeout_ != 0) g_source_remove(menu_timeout_);
  }

  // UserInterface
  Application* application() override { return this; }
  StatusBar* systemStatusBar() override { return this; }
  UserNotificationCenter* defaultUserNotificationCenter() override { return notifications_.get(); }
  DistributedNotificationCenter* defaultDistributedCenter() override { return this; }
  UserDefaults* standardUserDefaults() override { return defaults_.get(); }
  Menu* newMenu() override {
    menus_.push_back(NewGtkMenu(this));
    return menus_.back().get();
  }
  std::unique_ptr<Alert> newAlert() override { return std::make_unique<GtkAlertImpl>(this); }
  TableWindow newTableWindow(const TableWindowSpec& layout, std::function<void()> add,
                             std::function<void()> remove) override {
    tables_.push_back(
        std::make_unique<GtkTableImpl>(this, layout, std::move(add), std::move(remove)));
    WatchActive(tables_.back()->window());
    return tables_.back()->Parts();
  }
  PaneWindow* newPaneWindow(const std::string& identifier, const std::string& title) override {
    panes_.push_back(NewGtkPaneWindow(identifier, title));
    return panes_.back().get();
  }
  QuestionWindow* questionWindow() override {
    if (!questions_) questions_ = std::make_unique<GtkQuestionWindow>();
    return questions_.get();
  }

  // Application
  int run() override {
    if (terminated_) return 0;
    ScheduleSync();
    g_main_loop_run(loop_);
    return 0;
  }

  void terminate() override {
    terminated_ = true;
    // An open dialog ends as if dismissed; the caller sees its cancel answer.
    for (GtkDialog* d : open_dialogs_) gtk_dialog_response(d, GTK_RESPONSE_DELETE_EVENT);
    g_main_loop_quit(loop_);
  }

  void performOnMainThread(std::function<void()> fn) override { Enqueue(std::move(fn)); }

  void activateIgnoringOtherApps(bool) override {
    if (front_ != nullptr && gtk_widget_get_visible(front_)) {
      gtk_window_present(GTK_WINDOW(front_));
    }
  }

  void presentError(const NSError& error) override {
    RunDialog(GTK_MESSAGE_ERROR, error.localizedDescription, "", {"OK"});
  }

  // StatusBar
  StatusItem* statusItemWithLength(double) override {
    std::string id = "KestruneNotify";
    if (!status_items_.empty()) id += "_" + std::to_string(status_items_.size() + 1);
    status_items_.push_back(NewGtkStatusItem(id));
    return status_items_.back().get();
  }

  // DistributedNotificationCenter
  void postNotificationName(const std::string& name, const std::string& object) override {
    if (bus_ == nullptr) {
      NSLog("could not post %s: no session bus", name.c_str());
      return;
    }
    std::string valid_name = ValidUtf8(name);
    std::string member = DistributedSignalMember(name);
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(
            bus_, nullptr, kDistributedObjectPath, kDistributedInterface, member.c_str(),
            g_variant_new("(ss)", valid_name.c_str(), ValidUtf8(object).c_str()), &error)) {
      NSLog("could not post %s: %s", name.c_str(), error->message);
      g_clear_error(&error);
      return;
    }
    // Out now: the process may be ended right after a change.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  // Host
  long RunDialog(GtkMessageType type, const std::string& message, const std::string& info,
                 std::vector<std::string> buttons,
                 const std::map<long, std::string>& tooltips = {}) override;

  // Runs a menu item's action on the main loop, after the menu's own
  // handling is done (a D-Bus menu event is answered first). Menu actions run
  // also while a dialog is open, as a status menu stays usable then.
  void RunMenuAction(std::function<void()> action) override {
    if (menu_open_) SetMenuOpen(false);
    RunIdle(G_PRIORITY_DEFAULT, [this, action = std::move(action)] {
      action();
      ScheduleSync();
    });
  }

  void WindowShown(GtkWidget* w) override { front_ = w; }

  // A host that never says "closed" must not hold banners back for long:
  // the menu counts as closed kMenuOpenMaxMs after it opened, and when one
  // of its items was chosen (which closes it).
  void SetMenuOpen(bool open) override {
    if (menu_timeout_ != 0) {
      g_source_remove(menu_timeout_);
      menu_timeout_ = 0;
    }
    menu_open_ = open;
    if (open) {
      menu_timeout_ = g_timeout_add(kMenuOpenMaxMs, +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkUi*>(data);
        self->menu_timeout_ = 0;
        self->menu_open_ = false;
        self->UpdateCovered();
        return G_SOURCE_REMOVE;
      }, this);
    }
    UpdateCovered();
  }

  void WatchActive(GtkWidget* window) override {
    g_signal_connect(window, "notify::is-active", Callback(+[](GObject*, GParamSpec*, gpointer data) {
                       static_cast<GtkUi*>(data)->UpdateCovered();
                     }),
                     this);
  }

  GtkNotificationCenter* notifications() const { return notifications_.get(); }

 private:
  // The preferences reach storage on their own when the loop is idle, as
  // NSUserDefaults' saving does; synchronize writes only pending changes.
  void ScheduleSync() {
    if (sync_scheduled_) return;
    sync_scheduled_ = true;
    RunIdle(G_PRIORITY_LOW, [this] {
      sync_scheduled_ = false;
      defaults_->synchronize();
    });
  }

  // Banners wait while a dialog of ours runs or one of our windows has the
  // focus: nothing new is put over what the user is working in.
  void UpdateCovered() {
    bool covered = modal_depth_ > 0 || menu_open_;
    for (const auto& t : tables_) covered = covered || gtk_window_is_active(GTK_WINDOW(t->window()));
    covered = covered || notifications_->HistoryWindowActive();
    notifications_->SetCovered(covered);
  }

  // --- main-thread work queue (performOnMainThread, clicks) --------------------
  // Waits while a dialog runs modally: the main thread's other work waits
  // for runModal to return, as on the desktop this interface models.
  void Enqueue(std::function<void()> fn) override {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(tasks_mu_);
      tasks_.push_back(std::move(fn));
      if (!tasks_scheduled_) tasks_scheduled_ = schedule = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkUi::DrainTasks, this, nullptr);
  }

  static gboolean DrainTasks(gpointer data) {
    auto* self = static_cast<GtkUi*>(data);
    auto until = SystemClock()->Now() + kSlice;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(self->tasks_mu_);
        if (self->tasks_.empty() || self->modal_depth_ > 0) {
          self->tasks_scheduled_ = false;
          return G_SOURCE_REMOVE;
        }
        fn = std::move(self->tasks_.front());
        self->tasks_.pop_front();
      }
      fn();
      self->ScheduleSync();
      if (SystemClock()->Now() >= until) return G_SOURCE_CONTINUE;
    }
  }

  // Called when a modal dialog ends: restarts the queue's work.
  void ResumeTasks() {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(tasks_mu_);
      if (!tasks_.empty() && !tasks_scheduled_) tasks_scheduled_ = schedule = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkUi::DrainTasks, this, nullptr);
  }

  std::unique_ptr<UserDefaults> defaults_;
  GDBusConnection* bus_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool terminated_ = false;
  bool sync_scheduled_ = false;
  // The status menu is open (banners wait), and the source that ends that
  // after kMenuOpenMaxMs.
  bool menu_open_ = false;
  guint menu_timeout_ = 0;
  GtkWidget* front_ = nullptr;

  std::vector<std::unique_ptr<Menu>> menus_;
  std::vector<std::unique_ptr<StatusItem>> status_items_;
  std::vector<std::unique_ptr<GtkTableImpl>> tables_;
  std::vector<std::unique_ptr<PaneWindow>> panes_;
  std::unique_ptr<GtkQuestionWindow> questions_;

  std::mutex tasks_mu_;
  std::deque<std::function<void()>> tasks_;
  bool tasks_scheduled_ = false;
  // Dialogs being run, innermost last (main thread; read under tasks_mu_ by
  // the queue, which is also main-thread work).
  int modal_depth_ = 0;
  std::vector<GtkDialog*> open_dialogs_;

  // Made last, so that it goes first: its banners and windows call back here.
  std::unique_ptr<GtkNotificationCenter> notifications_;
};

long GtkUi::RunDialog(GtkMessageType type, const std::string& message, const std::string& info,
                      std::vector<std::string> buttons,
                      const std::map<long, std::string>& tooltips) {
  if (buttons.empty()) buttons.push_back("OK");  // as a lone alert gets on the desktop
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                             "%s", ValidUtf8(message).c_str());
  if (!info.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             ValidUtf8(info).c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), kAppName);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
  // Buttons in the order given, left to right; titles are shown as they
  // stand (no mnemonics), and each answers its index.
  GtkWidget* first = nullptr;
  for (size_t i = 0; i < buttons.size(); ++i) {
    GtkWidget* b = gtk_button_new_with_label(ValidUtf8(buttons[i]).c_str());
    gtk_widget_set_can_default(b, TRUE);
    // What the button will do, in words.
    auto tip = tooltips.find(static_cast<long>(i));
    if (tip != tooltips.end() && !tip->second.empty()) {
      gtk_widget_set_tooltip_text(b, ValidUtf8(tip->second).c_str());
    }
    gtk_widget_show(b);
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), b, static_cast<gint>(i));
    if (i == 0) first = b;
  }
  // The first button is the default: Enter presses it, and it is drawn as
  // the suggested one.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(first), "suggested-action");
  gtk_widget_grab_focus(first);
  // Dismissing the dialog (Escape, closing the window) answers as "Cancel"
  // when there is such a button, otherwise as the last button.
  long cancel = static_cast<long>(buttons.size()) - 1;
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i] == "Cancel") cancel = static_cast<long>(i);
  }
  if (terminated_) {
    gtk_widget_destroy(dialog);
    return cancel;
  }
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    ++modal_depth_;
  }
  UpdateCovered();
  open_dialogs_.push_back(GTK_DIALOG(dialog));
  WindowShown(dialog);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  open_dialogs_.pop_back();
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    --modal_depth_;
  }
  gtk_widget_destroy(dialog);
  if (front_ == dialog) front_ = nullptr;
  UpdateCovered();
  ResumeTasks();
  if (response >= 0 && response < static_cast<gint>(buttons.size())) return response;
  return cancel;
}

long GtkAlertImpl::runModal() {
  GtkMessageType type = GTK_MESSAGE_WARNING;
  if (style_ == NSInformationalAlertStyle) type = GTK_MESSAGE_INFO;
  if (style_ == NSCriticalAlertStyle) type = GTK_MESSAGE_ERROR;
  return NSAlertFirstButtonReturn + host_->RunDialog(type, message_, info_, buttons_, tips_);
}

}  // namespace
}  // namespace gtk_ui

long GtkNotificationHistorySize(UserInterface* ui) {
  auto* gtk = dynamic_cast<gtk_ui::GtkUi*>(ui);
  return gtk != nullptr ? gtk->notifications()->history_size() : -1;
}

long GtkNotificationsTaken(UserInterface* ui) {
  auto* gtk = dynamic_cast<gtk_ui::GtkUi*>(ui);
  return gtk != nullptr ? gtk->notifications()->history_taken() : -1;
}

std::unique_ptr<UserInterface> CreateGtkUserInterfaceWithDefaults(
    std::unique_ptr<UserDefaults> defaults, int* argc, char*** argv) {
  if (!gtk_init_check(argc, argv)) {
    const char* display = getenv("DISPLAY");
    fprintf(stderr, "%s: cannot open the display %s (set KESTRUNE_UI=console for the terminal)\n",
            gtk_ui::kAppName, display != nullptr ? display : "(DISPLAY is not set)");
    return nullptr;
  }
  return std::make_unique<gtk_ui::GtkUi>(std::move(defaults));
}

std::unique_ptr<UserInterface> CreateGtkUserInterface(const std::string& domain, int* argc,
                                                      char*** argv) {
  return CreateGtkUserInterfaceWithDefaults(
      std::make_unique<PlistUserDefaults>(DefaultUserFiles(), domain), argc, argv);
}

}  // namespace kestrune
