#include "platform/ui/gtk/ui_gtk.h"
#include "platform/ui/gtk/pane_gtk.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <libnotify/notify.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/base/log.h"
#include "notification_center/banner_queue.h"
#include "notification_center/notification_history.h"

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAppName[] = "KestruneNotify";
// How long one pass of a delivery queue may hold the main loop before it
// lets input, redraws and D-Bus calls through again.
constexpr auto kSlice = std::chrono::milliseconds(8);
// How often the banner queue's clock runs (counts that waited for their
// update, banners past their lifetime, the history window's refresh).
constexpr guint kTickMs = 250;
// How many notifications may wait for the main loop. Past that the oldest
// waiting ones are dropped, and the count is logged: a desktop shows a few
// a second at most, and the worker must never wait.
constexpr size_t kMaxPendingNotifications = 20000;

// `text` as valid UTF-8, bad bytes replaced by U+FFFD: GTK and D-Bus take
// nothing else.
std::string ValidUtf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder of icons that ships beside the program: <bin>/../share/icons,
// which is the build tree's copy when run from the build and the installed
// themes' folder otherwise. Empty when the program's path is unknown.
std::string BesideProgramIconDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  std::string exe(buf, n);
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "";
  return exe.substr(0, slash) + "/../share/icons";
}

// An image named as in imageNamed: ("kestrune_tiny.tiff"): the icon name is
// the file name without its extension.
std::string IconNameOf(const std::string& image_name) {
  std::string name = image_name;
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

struct IconLookup {
  std::string name;       // the icon name, or empty when there is none
  std::string theme_dir;  // an icon folder to add to the search path, or empty
  std::string file;       // the icon's file, when it was found beside the program
};

IconLookup FindIcon(const std::string& image_name) {
  IconLookup found;
  std::string name = IconNameOf(image_name);
  if (name.empty()) return found;
  std::string dir = BesideProgramIconDir();
  if (!dir.empty()) {
    for (const char* sub : {"/hicolor/scalable/apps/", "/hicolor/48x48/apps/"}) {
      for (const char* ext : {".svg", ".png"}) {
        std::string file = dir + sub + name + ext;
        if (IsFile(file)) {
          found.name = name;
          found.theme_dir = dir;
          found.file = file;
          return found;
        }
      }
    }
  }
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name.c_str())) found.name = name;
  return found;
}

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

std::string NotificationBodyText(const std::string& text, bool server_has_markup) {
  std::string valid = ValidUtf8(text);
  if (!server_has_markup) return valid;
  gchar* escaped = g_markup_escape_text(valid.data(), static_cast<gssize>(valid.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

std::string NotificationSoundName(const std::string& sound_name) {
  if (sound_name == NSUserNotificationDefaultSoundName) return "message-new-instant";
  return sound_name;
}

namespace {

class GtkUi;

// A signal handler for g_signal_connect (a lambda's commas would split the
// G_CALLBACK macro's argument).
template <typename Fn>
GCallback Callback(Fn* fn) {
  return reinterpret_cast<GCallback>(fn);
}

// Runs `fn` once on the main context at `priority`, after what is queued.
void RunIdle(int priority, std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      priority,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// --- Menu ----------------------------------------------------------------------

class GtkMenuImpl;

class GtkMenuItemImpl : public MenuItem {
 public:
  GtkMenuItemImpl(GtkUi* ui, GtkMenuImpl* menu, std::string title, std::string id, Action action);
  std::string identifier() const override { return id_; }
  std::string title() const override { return title_; }
  int state() const override { return state_; }
  void setState(int state) override;

  GtkWidget* widget() const { return widget_; }

 private:
  // A check item from the first setState on, a plain item before.
  void MakeCheckItem();
  // Shows state_ on the widget without running the action.
  void Sync();
  static void OnActivate(GtkMenuItem*, gpointer self);

  GtkUi* ui_;
  GtkMenuImpl* menu_;
  std::string title_, id_;
  Action action_;
  int state_ = NSOffState;
  bool is_check_ = false;
  bool syncing_ = false;
  GtkWidget* widget_ = nullptr;
};

class GtkMenuImpl : public Menu {
 public:
  explicit GtkMenuImpl(GtkUi* ui) : ui_(ui), menu_(gtk_menu_new()) {
    g_object_ref_sink(menu_);
    // Shown by GTK itself where the tray is an XEmbed one.
    g_signal_connect(menu_, "show", Callback(+[](GtkWidget*, gpointer data) {
                       static_cast<GtkMenuImpl*>(data)->WillOpen();
                     }),
                     this);
  }
  void setDelegate(MenuDelegate* delegate) override { delegate_ = delegate; }
  // The menu is about to show: the delegate hears of it on the main loop,
  // after the host's request is answered, and once for the request and the
  // "opened" event that hosts send together.
  void WillOpen() {
    if (delegate_ == nullptr || will_open_pending_) return;
    will_open_pending_ = true;
    RunIdle(G_PRIORITY_DEFAULT, [this] {
      will_open_pending_ = false;
      if (delegate_ != nullptr) delegate_->menuWillOpen(this);
    });
  }
  MenuItem* addItemWithTitle(const std::string& title, const std::string& identifier,
                             MenuItem::Action action) override {
    items_.push_back(
        std::make_unique<GtkMenuItemImpl>(ui_, this, title, identifier, std::move(action)));
    return items_.back().get();
  }
  std::vector<MenuItem*> itemArray() const override {
    std::vector<MenuItem*> out;
    for (const auto& i : items_) out.push_back(i.get());
    return out;
  }
  GtkMenu* gtk_menu() const { return GTK_MENU(menu_); }
  int IndexOf(const GtkMenuItemImpl* item) const {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].get() == item) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  GtkUi* ui_;
  GtkWidget* menu_;
  MenuDelegate* delegate_ = nullptr;
  bool will_open_pending_ = false;
  std::vector<std::unique_ptr<GtkMenuItemImpl>> items_;
};

// --- Status item -----------------------------------------------------------------

class GtkStatusItemImpl : public StatusItem {
 public:
  explicit GtkStatusItemImpl(const std::string& id) {
    indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, kAppName);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  void setMenu(Menu* menu) override {
    auto* m = static_cast<GtkMenuImpl*>(menu);
    app_indicator_set_menu(indicator_, m != nullptr ? m->gtk_menu() : nullptr);
    if (m == nullptr) return;
    // The host asks the exported menu's root before it shows the menu
    // (AboutToShow, then the event "opened").
    DbusmenuServer* server = nullptr;
    g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
    if (server == nullptr) return;
    DbusmenuMenuitem* root = nullptr;
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
    g_object_unref(server);
    if (root == nullptr) return;
    g_object_unref(root);  // the server keeps it
    g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     Callback(+[](DbusmenuMenuitem*, gpointer data) -> gboolean {
                       static_cast<GtkMenuImpl*>(data)->WillOpen();
                       return FALSE;
                     }),
                     m);
    g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT,
                     Callback(+[](DbusmenuMenuitem*, gchar* name, GVariant*, guint,
                                  gpointer data) -> gboolean {
                       if (g_strcmp0(name, "opened") == 0) {
                         static_cast<GtkMenuImpl*>(data)->WillOpen();
                       }
                       return FALSE;
                     }),
                     m);
  }
  // A StatusNotifierItem has no tooltip of its own: hosts show its title.
  void setToolTip(const std::string& text) override {
    app_indicator_set_title(indicator_, ValidUtf8(text).c_str());
  }
  void setImageNamed(const std::string& name) override {
    IconLookup icon = FindIcon(name);
    if (icon.name.empty()) {
      NSLog("no image named %s", name.c_str());
      return;
    }
    if (!icon.theme_dir.empty()) {
      app_indicator_set_icon_theme_path(indicator_, icon.theme_dir.c_str());
    }
    app_indicator_set_icon_full(indicator_, icon.name.c_str(), kAppName);
  }
  // The host draws the item while its menu is open.
  void setHighlightMode(bool) override {}

 private:
  AppIndicator* indicator_;
};

// --- Alerts -------------------------------------------------------------------------

class GtkAlertImpl : public Alert {
 public:
  explicit GtkAlertImpl(GtkUi* ui) : ui_(ui) {}
  void addButtonWithTitle(const std::string& title) override { buttons_.push_back(title); }
  void setMessageText(const std::string& text) override { message_ = text; }
  void setInformativeText(const std::string& text) override { info_ = text; }
  void setAlertStyle(int style) override { style_ = style; }
  long runModal() override;

 private:
  GtkUi* ui_;
  std::vector<std::string> buttons_;
  std::string message_, info_;
  int style_ = NSWarningAlertStyle;
};

// --- Table window -------------------------------------------------------------------

class GtkButtonImpl : public Button {
 public:
  void Attach(GtkWidget* w) { widget_ = w; }
  void setEnabled(bool enabled) override { gtk_widget_set_sensitive(widget_, enabled); }
  bool isEnabled() const override { return gtk_widget_get_sensitive(widget_); }

 private:
  GtkWidget* widget_ = nullptr;
};

class GtkTableImpl : public TableView, public Window {
 public:
  GtkTableImpl(GtkUi* ui, const TableWindowSpec& layout, std::function<void()> add,
               std::function<void()> remove);

  // TableView
  void setDataSource(TableDataSource* source) override { source_ = source; }
  void setDelegate(TableViewDelegate* delegate) override { delegate_ = delegate; }
  void reloadData() override;
  void deselectAll() override { gtk_tree_selection_unselect_all(selection_); }
  std::vector<SortDescriptor> sortDescriptors() const override { return sort_; }
  long columnWithIdentifier(const std::string& id) const override {
    return id == layout_.column_identifier ? 0 : -1;
  }
  void editColumn(long column, long row, bool select) override;
  std::vector<long> selectedRowIndexes() const override;
  long numberOfSelectedRows() const override {
    return gtk_tree_selection_count_selected_rows(selection_);
  }
  long editedRow() const override { return edited_row_; }
  std::string stringValue() const override { return text_; }

  // Window
  void makeKeyAndOrderFront() override {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  TableWindow Parts() { return TableWindow{this, this, &add_button_, &delete_button_}; }
  GtkWidget* window() const { return window_; }

 private:
  long StoreRows() const {
    return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(store_), nullptr);
  }
  void EndEditing(const char* path, const std::string& text);
  // Ends an open edit as Enter would: before a button or the header acts on
  // the rows, while the edited row still is the row edited.
  void CommitEdit();
  // Ends an open edit without storing it: the rows changed under it, so its
  // row may now be another entry.
  void DiscardEdit();

  GtkUi* ui_;
  TableWindowSpec layout_;
  std::function<void()> add_, remove_;
  GtkButtonImpl add_button_, delete_button_;
  TableDataSource* source_ = nullptr;
  TableViewDelegate* delegate_ = nullptr;
  std::vector<SortDescriptor> sort_;
  long edited_row_ = -1;
  std::string text_;
  // The text in the cell's editor while it is open: what is kept when the
  // editing ends without Enter (focus moved away, Escape).
  std::string editing_text_;
  bool select_on_edit_ = true;
  bool quiet_selection_ = false;
  // The open cell editor, or null; discarding_ while one is thrown away.
  GtkCellEditable* editor_ = nullptr;
  bool discarding_ = false;

  GtkWidget* window_;
  GtkListStore* store_;
  GtkWidget* view_;
  GtkTreeViewColumn* column_;
  GtkCellRenderer* renderer_;
  GtkTreeSelection* selection_;
};

// --- Recent Connections ---------------------------------------------------------------

// The window of the notification center's history: a table of the kept
// notifications, newest first, with a text filter; blocked rows in red and
// bold; a row's activation (double-click, Enter) acts as a click on its
// notification. Shown again from the history when it changed, at most once
// a second and only while visible, so that a flood costs the window little.
class GtkHistoryWindow {
 public:
  GtkHistoryWindow(GtkUi* ui, const NotificationHistory* history);
  ~GtkHistoryWindow();
  void Show();
  void MarkChanged() { changed_ = true; }
  void RefreshIfChanged();
  GtkWidget* window() const { return window_; }

 private:
  enum Column { kTime, kTitle, kApp, kAddress, kHost, kCount, kId, kColor, kWeight, kColumns };
  void Rebuild();
  bool FillSome();

  GtkUi* ui_;
  const NotificationHistory* history_;
  GtkWidget* window_;
  GtkWidget* filter_;
  GtkWidget* view_;
  GtkListStore* store_;
  bool changed_ = true;
  Clock::time_point rebuilt_at_{};
  // The list being filled in slices, the ids still to put in it, and the
  // selected entry's id and its row in the new list.
  GtkListStore* filling_ = nullptr;
  std::vector<uint64_t> pending_;
  size_t next_ = 0;
  long filled_ = 0;
  guint64 selected_ = 0;
  long selected_row_ = -1;
  guint fill_source_ = 0;
};

// --- The interface ----------------------------------------------------------------

class GtkUi : public UserInterface,
              public Application,
              public StatusBar,
              public UserNotificationCenter,
              public DistributedNotificationCenter {
 public:
  explicit GtkUi(std::unique_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {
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

  // UserInterface
  Application* application() override { return this; }
  StatusBar* systemStatusBar() override { return this; }
  UserNotificationCenter* defaultUserNotificationCenter() override { return this; }
  DistributedNotificationCenter* defaultDistributedCenter() override { return this; }
  UserDefaults* standardUserDefaults() override { return defaults_.get(); }
  Menu* newMenu() override {
    menus_.push_back(std::make_unique<GtkMenuImpl>(this));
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
    status_items_.push_back(std::make_unique<GtkStatusItemImpl>(id));
    return status_items_.back().get();
  }

  // UserNotificationCenter
  void setDelegate(UserNotificationCenterDelegate* delegate) override {
    notification_delegate_.store(delegate);
  }

  void deliverNotification(const UserNotification& n) override {
    UserNotificationCenterDelegate* d = notification_delegate_.load();
    if (d != nullptr && !d->userNotificationCenterShouldPresentNotification(this, n)) return;
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(notes_mu_);
      pending_notes_.push_back(n);
      while (pending_notes_.size() > kMaxPendingNotifications) {
        pending_notes_.pop_front();
        ++dropped_notes_;
      }
      if (!notes_scheduled_) notes_scheduled_ = schedule = true;
    }
    if (schedule) {
      g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &GtkUi::DrainNotifications, this, nullptr);
    }
  }

  void showDeliveredNotifications() override {
    if (history_window_ == nullptr) {
      history_window_ = std::make_unique<GtkHistoryWindow>(this, &history_);
      WatchActive(history_window_->window());
    }
    history_window_->Show();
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

  // --- for the parts ---------------------------------------------------------------

  // Runs a message dialog modally; the index of the button pressed, or the
  // cancel index when it was dismissed.
  long RunDialog(GtkMessageType type, const std::string& message, const std::string& info,
                 std::vector<std::string> buttons);

  // Runs a menu item's action on the main loop, after the menu's own
  // handling is done (a D-Bus menu event is answered first). Menu actions run
  // also while a dialog is open, as a status menu stays usable then.
  void RunMenuAction(std::function<void()> action) {
    RunIdle(G_PRIORITY_DEFAULT, [this, action = std::move(action)] {
      action();
      ScheduleSync();
    });
  }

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

  void WindowShown(GtkWidget* w) { front_ = w; }
  long history_size() const { return static_cast<long>(history_.size()); }
  long history_taken() const { return static_cast<long>(history_.generation()); }

  // A click on a notification, or the activation of its row in the
  // history: the delegate hears of it outside any signal handler, and
  // after a dialog that is open (it may open one itself).
  void Activate(const UserNotification& n) {
    Enqueue([this, n] {
      UserNotificationCenterDelegate* d = notification_delegate_.load();
      if (d != nullptr) d->userNotificationCenterDidActivateNotification(this, n);
    });
  }

  // Banners wait while a dialog of ours runs or one of our windows has the
  // focus: nothing new is put over what the user is working in.
  void UpdateCovered() {
    bool covered = modal_depth_ > 0;
    for (const auto& t : tables_) covered = covered || gtk_window_is_active(GTK_WINDOW(t->window()));
    if (history_window_ != nullptr) {
      covered = covered || gtk_window_is_active(GTK_WINDOW(history_window_->window()));
    }
    if (covered != banners_.covered()) Execute(banners_.SetCovered(covered, Clock::now()));
  }

  void WatchActive(GtkWidget* window) {
    g_signal_connect(window, "notify::is-active", Callback(+[](GObject*, GParamSpec*, gpointer data) {
                       static_cast<GtkUi*>(data)->UpdateCovered();
                     }),
                     this);
  }

 private:
  // --- main-thread work queue (performOnMainThread, clicks) --------------------
  // Waits while a dialog runs modally: the main thread's other work waits
  // for runModal to return, as on the desktop this interface models.
  void Enqueue(std::function<void()> fn) {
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
    auto until = Clock::now() + kSlice;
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
      if (Clock::now() >= until) return G_SOURCE_CONTINUE;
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

  // --- notifications ---------------------------------------------------------------
  static gboolean DrainNotifications(gpointer data) {
    auto* self = static_cast<GtkUi*>(data);
    auto until = Clock::now() + kSlice;
    for (;;) {
      UserNotification n;
      long dropped = 0;
      {
        std::lock_guard<std::mutex> lock(self->notes_mu_);
        dropped = self->dropped_notes_;
        self->dropped_notes_ = 0;
        if (self->pending_notes_.empty()) {
          self->notes_scheduled_ = false;
          if (dropped > 0) NSLog("%ld notifications dropped: the desktop fell behind", dropped);
          return G_SOURCE_REMOVE;
        }
        n = std::move(self->pending_notes_.front());
        self->pending_notes_.pop_front();
      }
      if (dropped > 0) NSLog("%ld notifications dropped: the desktop fell behind", dropped);
      self->Present(n);
      if (Clock::now() >= until) return G_SOURCE_CONTINUE;
    }
  }

  bool ServerHasMarkup() {
    if (!caps_known_) {
      GList* caps = notify_get_server_caps();
      if (caps != nullptr) {
        caps_known_ = true;
        for (GList* c = caps; c != nullptr; c = c->next) {
          if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup_ = true;
        }
        g_list_free_full(caps, g_free);
      }
    }
    return markup_;
  }

  // One delivered notification, on the main loop: into the history, and to
  // the banner queue, which says what the server is to show.
  void Present(const UserNotification& n) {
    history_.Add(n, std::chrono::system_clock::now(), Clock::now());
    if (history_window_ != nullptr) history_window_->MarkChanged();
    Execute(banners_.Deliver(n, Clock::now()));
    StartTicking();
  }

  void Execute(const std::vector<BannerQueue::Show>& shows) {
    for (const BannerQueue::Show& s : shows) ShowBanner(s);
  }

  // The icon of a notification: its own image when it names one that is
  // found, else the application's. Looked up once per name.
  const IconLookup& IconFor(const std::string& image_name) {
    std::string name = image_name.empty() ? "kestrune_tiny" : image_name;
    auto it = icons_.find(name);
    if (it == icons_.end()) {
      IconLookup found = FindIcon(name);
      if (found.name.empty() && name != "kestrune_tiny") return IconFor("");
      it = icons_.emplace(name, found).first;
    }
    return it->second;
  }

  void SetHints(NotifyNotification* nn, const BannerQueue::Show& s) {
    notify_notification_clear_hints(nn);
    std::string sound = NotificationSoundName(s.newest.soundName);
    if (s.sound && !sound.empty()) {
      notify_notification_set_hint_string(nn, "sound-name", ValidUtf8(sound).c_str());
    } else {
      // A grouped banner's update, or the summary: no second sound.
      notify_notification_set_hint(nn, "suppress-sound", g_variant_new_boolean(TRUE));
    }
    notify_notification_set_hint_string(nn, "desktop-entry", kAppName);
    notify_notification_set_category(nn, "network");
    bool critical = s.newest.interruptionLevel == NSUserNotificationInterruptionLevelCritical;
    notify_notification_set_urgency(nn, critical ? NOTIFY_URGENCY_CRITICAL : NOTIFY_URGENCY_NORMAL);
  }

  void ShowBanner(const BannerQueue::Show& s) {
    std::string body = s.text;
    if (!s.newest.subtitle.empty()) body = s.newest.subtitle + "\n" + body;
    body = NotificationBodyText(body, ServerHasMarkup());
    std::string title = ValidUtf8(s.title);
    const IconLookup& found = IconFor(s.newest.contentImageName);
    const std::string& icon = !found.file.empty() ? found.file : found.name;
    NotifyNotification* nn = nullptr;
    if (s.replace) {
      auto it = banner_notes_.find(s.banner);
      if (it == banner_notes_.end()) return;  // closed meanwhile
      nn = it->second;
      // The same object keeps the server's id: the update replaces it.
      notify_notification_update(nn, title.c_str(), body.c_str(),
                                 icon.empty() ? nullptr : icon.c_str());
    } else {
      nn = notify_notification_new(title.c_str(), body.c_str(), icon.empty() ? nullptr : icon.c_str());
      notify_notification_add_action(nn, "default",
                                     s.summary ? "Open Recent Connections" : "Add or Remove Rule",
                                     &GtkUi::OnNotificationAction, this, nullptr);
      g_signal_connect(nn, "closed", G_CALLBACK(&GtkUi::OnNotificationClosed), this);
      banner_notes_[s.banner] = nn;
      banner_of_[nn] = s.banner;
    }
    SetHints(nn, s);
    GError* error = nullptr;
    if (!notify_notification_show(nn, &error)) {
      // One line when showing starts to fail, not one per event.
      if (show_ok_) {
        NSLog("could not show a notification: %s",
              error != nullptr ? error->message : "unknown error");
      }
      show_ok_ = false;
      caps_known_ = false;
      g_clear_error(&error);
      // Its place is free again; the queue goes on with the next.
      BannerClosed(nn);
      return;
    }
    show_ok_ = true;
  }

  // A banner is gone (the server closed it, or it could not be shown): the
  // object is let go and the queue gives its place to the next one.
  void BannerClosed(NotifyNotification* nn) {
    auto it = banner_of_.find(nn);
    if (it == banner_of_.end()) return;
    uint64_t banner = it->second;
    banner_of_.erase(it);
    banner_notes_.erase(banner);
    g_signal_handlers_disconnect_by_data(nn, this);
    // Not while libnotify may still be emitting on it.
    RunIdle(G_PRIORITY_DEFAULT, [nn] { g_object_unref(nn); });
    Execute(banners_.Closed(banner, Clock::now()));
  }

  // The queue's clock: counts that waited, banners past their lifetime, and
  // the history window's refresh.
  void StartTicking() {
    if (tick_source_ != 0) return;
    tick_source_ = g_timeout_add(kTickMs, &GtkUi::OnTick, this);
  }

  static gboolean OnTick(gpointer data) {
    auto* self = static_cast<GtkUi*>(data);
    BannerQueue::TickResult r = self->banners_.Tick(Clock::now());
    self->Execute(r.shows);
    for (uint64_t banner : r.close) {
      auto it = self->banner_notes_.find(banner);
      if (it == self->banner_notes_.end()) continue;
      NotifyNotification* nn = it->second;
      notify_notification_close(nn, nullptr);
      self->BannerClosed(nn);
    }
    if (self->history_window_ != nullptr) self->history_window_->RefreshIfChanged();
    return G_SOURCE_CONTINUE;
  }

  static void OnNotificationAction(NotifyNotification* nn, char* action, gpointer data) {
    auto* self = static_cast<GtkUi*>(data);
    if (g_strcmp0(action, "default") != 0) return;
    auto it = self->banner_of_.find(nn);
    if (it == self->banner_of_.end()) return;
    if (self->banners_.IsSummary(it->second)) {
      RunIdle(G_PRIORITY_DEFAULT, [self] { self->showDeliveredNotifications(); });
      return;
    }
    const UserNotification* newest = self->banners_.Newest(it->second);
    if (newest == nullptr) return;
    self->Activate(*newest);
  }

  static void OnNotificationClosed(NotifyNotification* nn, gpointer data) {
    static_cast<GtkUi*>(data)->BannerClosed(nn);
  }

  std::unique_ptr<UserDefaults> defaults_;
  GDBusConnection* bus_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool terminated_ = false;
  bool sync_scheduled_ = false;
  GtkWidget* front_ = nullptr;

  std::vector<std::unique_ptr<GtkMenuImpl>> menus_;
  std::vector<std::unique_ptr<GtkStatusItemImpl>> status_items_;
  std::vector<std::unique_ptr<GtkTableImpl>> tables_;
  std::vector<std::unique_ptr<PaneWindow>> panes_;

  std::mutex tasks_mu_;
  std::deque<std::function<void()>> tasks_;
  bool tasks_scheduled_ = false;
  // Dialogs being run, innermost last (main thread; read under tasks_mu_ by
  // the queue, which is also main-thread work).
  int modal_depth_ = 0;
  std::vector<GtkDialog*> open_dialogs_;

  std::atomic<UserNotificationCenterDelegate*> notification_delegate_{nullptr};
  std::mutex notes_mu_;
  std::deque<UserNotification> pending_notes_;
  bool notes_scheduled_ = false;
  long dropped_notes_ = 0;
  // Main thread only: the history, the banners' pacing, the banners on
  // the server by the queue's id and back, and the icons found.
  NotificationHistory history_;
  BannerQueue banners_;
  std::map<uint64_t, NotifyNotification*> banner_notes_;
  std::map<NotifyNotification*, uint64_t> banner_of_;
  guint tick_source_ = 0;
  std::unique_ptr<GtkHistoryWindow> history_window_;
  bool caps_known_ = false;
  bool markup_ = false;
  bool show_ok_ = true;
  std::map<std::string, IconLookup> icons_;

};

long GtkUi::RunDialog(GtkMessageType type, const std::string& message, const std::string& info,
                      std::vector<std::string> buttons) {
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
  return NSAlertFirstButtonReturn + ui_->RunDialog(type, message_, info_, buttons_);
}

// --- Recent Connections window ------------------------------------------------------------

namespace {

// "14:03:27" for today, "Dec 30 14:03" before.
std::string TimeText(std::chrono::system_clock::time_point when) {
  time_t t = std::chrono::system_clock::to_time_t(when);
  time_t now = time(nullptr);
  struct tm at, today;
  localtime_r(&t, &at);
  localtime_r(&now, &today);
  char buf[64];
  bool same_day = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
  strftime(buf, sizeof(buf), same_day ? "%H:%M:%S" : "%b %d %H:%M", &at);
  return buf;
}

}  // namespace

GtkHistoryWindow::GtkHistoryWindow(GtkUi* ui, const NotificationHistory* history)
    : ui_(ui), history_(history) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), "Recent Connections");
  gtk_window_set_default_size(GTK_WINDOW(window_), 820, 440);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  filter_ = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(filter_), "Filter");
  g_signal_connect(filter_, "search-changed", Callback(+[](GtkSearchEntry*, gpointer data) {
                     static_cast<GtkHistoryWindow*>(data)->Rebuild();
                   }),
                   this);

  store_ = gtk_list_store_new(kColumns, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                              G_TYPE_STRING, G_TYPE_LONG, G_TYPE_UINT64, G_TYPE_STRING, G_TYPE_INT);
  view_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
  gtk_widget_set_name(view_, "recent");
  // Fixed column widths and row heights: a view of 10,000 rows then
  // measures none of them, so filling it costs the main loop little.
  const struct {
    const char* title;
    int column;
    int width;
    bool expand;
  } columns[] = {{"Time", kTime, 90, false},           {"Title", kTitle, 110, false},
                 {"Application", kApp, 150, false},    {"Remote Address", kAddress, 210, false},
                 {"Host Name", kHost, 180, true},      {"Count", kCount, 60, false}};
  for (const auto& c : columns) {
    GtkCellRenderer* r = gtk_cell_renderer_text_new();
    GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes(
        c.title, r, "text", c.column, "foreground", kColor, "weight", kWeight, nullptr);
    gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(col, c.width);
    gtk_tree_view_column_set_resizable(col, TRUE);
    gtk_tree_view_column_set_expand(col, c.expand);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view_), col);
  }
  gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(view_), TRUE);
  g_signal_connect(view_, "row-activated",
                   Callback(+[](GtkTreeView* view, GtkTreePath* path, GtkTreeViewColumn*,
                                gpointer data) {
                     auto* self = static_cast<GtkHistoryWindow*>(data);
                     GtkTreeIter iter;
                     GtkTreeModel* model = gtk_tree_view_get_model(view);
                     if (model == nullptr || !gtk_tree_model_get_iter(model, &iter, path)) return;
                     guint64 id = 0;
                     gtk_tree_model_get(model, &iter, kId, &id, -1);
                     const HistoryEntry* e = self->history_->Find(id);
                     if (e != nullptr) self->ui_->Activate(e->newest);
                   }),
                   this);

  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
  gtk_widget_set_vexpand(scroll, TRUE);
  gtk_container_add(GTK_CONTAINER(scroll), view_);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 10);
  gtk_box_pack_start(GTK_BOX(box), filter_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  g_signal_connect(window_, "map", Callback(+[](GtkWidget* w, gpointer data) {
                     static_cast<GtkUi*>(data)->WindowShown(w);
                   }),
                   ui_);
}

GtkHistoryWindow::~GtkHistoryWindow() {
  if (fill_source_ != 0) g_source_remove(fill_source_);
  if (filling_ != nullptr) g_object_unref(filling_);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  g_object_unref(store_);
}

void GtkHistoryWindow::Show() {
  Rebuild();
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkHistoryWindow::RefreshIfChanged() {
  if (!changed_ || !gtk_widget_get_visible(window_)) return;
  if (Clock::now() - rebuilt_at_ < std::chrono::seconds(1)) return;
  Rebuild();
}

void GtkHistoryWindow::Rebuild() {
  changed_ = false;
  rebuilt_at_ = Clock::now();
  // The selected row stays selected when it is still there.
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(view_));
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  if (filling_ == nullptr) {
    selected_ = 0;
    if (gtk_tree_selection_get_selected(selection, &model, &iter)) {
      gtk_tree_model_get(model, &iter, kId, &selected_, -1);
    }
  } else {
    g_object_unref(filling_);  // a newer list replaces the one being filled
  }
  pending_.clear();
  for (const HistoryEntry* e : history_->Matching(gtk_entry_get_text(GTK_ENTRY(filter_)))) {
    pending_.push_back(e->id);
  }
  next_ = 0;
  filled_ = 0;
  selected_row_ = -1;
  filling_ = gtk_list_store_new(kColumns, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                G_TYPE_STRING, G_TYPE_STRING, G_TYPE_LONG, G_TYPE_UINT64,
                                G_TYPE_STRING, G_TYPE_INT);
  if (FillSome()) return;
  if (fill_source_ == 0) {
    fill_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<GtkHistoryWindow*>(data);
          if (!self->FillSome()) return G_SOURCE_CONTINUE;
          self->fill_source_ = 0;
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
}

// Fills the new list for a few milliseconds at most (the menu and the
// deliveries go on between the slices); once it is full, the view shows it.
// Whether it is full.
bool GtkHistoryWindow::FillSome() {
  if (filling_ == nullptr) return true;
  auto until = Clock::now() + std::chrono::milliseconds(5);
  while (next_ < pending_.size()) {
    const HistoryEntry* e = history_->Find(pending_[next_++]);
    if (e == nullptr) continue;  // gone from the history meanwhile
    if (e->id == selected_) selected_row_ = filled_;
    ++filled_;
    gtk_list_store_insert_with_values(
        filling_, nullptr, -1, kTime, TimeText(e->time).c_str(), kTitle,
        ValidUtf8(e->title).c_str(), kApp, ValidUtf8(e->application).c_str(), kAddress,
        ValidUtf8(e->address).c_str(), kHost, ValidUtf8(e->host).c_str(), kCount,
        static_cast<glong>(e->count), kId, static_cast<guint64>(e->id), kColor,
        e->blocked ? "#c01c28" : nullptr, kWeight,
        e->blocked ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL, -1);
    if ((next_ & 63) == 0 && Clock::now() >= until) return false;
  }
  gtk_tree_view_set_model(GTK_TREE_VIEW(view_), GTK_TREE_MODEL(filling_));
  g_object_unref(store_);
  store_ = filling_;
  filling_ = nullptr;
  pending_.clear();
  if (selected_row_ >= 0) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(selected_row_), -1);
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(view_)), path);
    gtk_tree_path_free(path);
  }
  return true;
}

// --- menu items -----------------------------------------------------------------------

GtkMenuItemImpl::GtkMenuItemImpl(GtkUi* ui, GtkMenuImpl* menu, std::string title, std::string id,
                                 Action action)
    : ui_(ui), menu_(menu), title_(std::move(title)), id_(std::move(id)),
      action_(std::move(action)) {
  widget_ = gtk_menu_item_new_with_label(ValidUtf8(title_).c_str());
  g_signal_connect(widget_, "activate", G_CALLBACK(&GtkMenuItemImpl::OnActivate), this);
  gtk_widget_show(widget_);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_->gtk_menu()), widget_);
}

void GtkMenuItemImpl::setState(int state) {
  state_ = state;
  if (!is_check_) MakeCheckItem();
  Sync();
}

void GtkMenuItemImpl::MakeCheckItem() {
  int index = menu_->IndexOf(this);
  GtkWidget* check = gtk_check_menu_item_new_with_label(ValidUtf8(title_).c_str());
  g_signal_connect(check, "activate", G_CALLBACK(&GtkMenuItemImpl::OnActivate), this);
  gtk_widget_show(check);
  gtk_menu_shell_insert(GTK_MENU_SHELL(menu_->gtk_menu()), check, index);
  gtk_widget_destroy(widget_);
  widget_ = check;
  is_check_ = true;
}

void GtkMenuItemImpl::Sync() {
  if (!is_check_) return;
  syncing_ = true;
  // set_active activates the item when the state differs; syncing_ keeps
  // that from running the action.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), state_ == NSOnState);
  gtk_check_menu_item_set_inconsistent(GTK_CHECK_MENU_ITEM(widget_), state_ == NSMixedState);
  syncing_ = false;
}

void GtkMenuItemImpl::OnActivate(GtkMenuItem*, gpointer data) {
  auto* self = static_cast<GtkMenuItemImpl*>(data);
  if (self->syncing_) return;
  // GTK has toggled the check already; the action decides the state, so the
  // check shows the item's own state until the action sets a new one.
  self->Sync();
  if (!self->action_) return;
  self->ui_->RunMenuAction([self] {
    self->action_(self);
    self->Sync();
  });
}

// --- table window -----------------------------------------------------------------------

GtkTableImpl::GtkTableImpl(GtkUi* ui, const TableWindowSpec& layout, std::function<void()> add,
                           std::function<void()> remove)
    : ui_(ui), layout_(layout), add_(std::move(add)), remove_(std::move(remove)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), ValidUtf8(layout_.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), 340, 380);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // Closing the window hides it; the list lives on.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  store_ = gtk_list_store_new(1, G_TYPE_STRING);
  view_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
  gtk_widget_set_name(view_, layout_.column_identifier.c_str());
  renderer_ = gtk_cell_renderer_text_new();
  g_object_set(renderer_, "editable", TRUE, nullptr);
  column_ = gtk_tree_view_column_new_with_attributes(ValidUtf8(layout_.column_title).c_str(),
                                                     renderer_, "text", 0, nullptr);
  gtk_tree_view_column_set_clickable(column_, TRUE);
  gtk_tree_view_column_set_expand(column_, TRUE);
  gtk_tree_view_append_column(GTK_TREE_VIEW(view_), column_);
  selection_ = gtk_tree_view_get_selection(GTK_TREE_VIEW(view_));
  gtk_tree_selection_set_mode(selection_, GTK_SELECTION_MULTIPLE);

  g_signal_connect(selection_, "changed", Callback(+[](GtkTreeSelection*, gpointer data) {
                     auto* self = static_cast<GtkTableImpl*>(data);
                     if (!self->quiet_selection_ && self->delegate_ != nullptr) {
                       self->delegate_->tableViewSelectionDidChange(self);
                     }
                   }),
                   this);
  // A click on the column's header sorts by it, ascending first, then
  // alternating.
  g_signal_connect(column_, "clicked", Callback(+[](GtkTreeViewColumn*, gpointer data) {
                     auto* self = static_cast<GtkTableImpl*>(data);
                     self->CommitEdit();
                     std::vector<SortDescriptor> previous = self->sort_;
                     bool ascending = !(!previous.empty() &&
                                        previous[0].key == self->layout_.column_identifier &&
                                        previous[0].ascending);
                     self->sort_ = {SortDescriptor{self->layout_.column_identifier, ascending}};
                     gtk_tree_view_column_set_sort_indicator(self->column_, TRUE);
                     gtk_tree_view_column_set_sort_order(
                         self->column_, ascending ? GTK_SORT_ASCENDING : GTK_SORT_DESCENDING);
                     if (self->delegate_ != nullptr) {
                       self->delegate_->tableViewSortDescriptorsDidChange(self, previous);
                     }
                   }),
                   this);
  g_signal_connect(renderer_, "editing-started",
                   Callback(+[](GtkCellRenderer*, GtkCellEditable* editable, gchar* path,
                                  gpointer data) {
                     auto* self = static_cast<GtkTableImpl*>(data);
                     self->edited_row_ = atol(path);
                     self->editor_ = editable;
                     self->editing_text_.clear();
                     if (GTK_IS_ENTRY(editable)) {
                       self->editing_text_ = gtk_entry_get_text(GTK_ENTRY(editable));
                       if (self->select_on_edit_) {
                         gtk_editable_select_region(GTK_EDITABLE(editable), 0, -1);
                       }
                       g_signal_connect(editable, "changed",
                                        Callback(+[](GtkEditable* e, gpointer d) {
                                          static_cast<GtkTableImpl*>(d)->editing_text_ =
                                              gtk_entry_get_text(GTK_ENTRY(e));
                                        }),
                                        self);
                     }
                     self->select_on_edit_ = true;
                   }),
                   this);
  g_signal_connect(renderer_, "edited",
                   Callback(+[](GtkCellRendererText*, gchar* path, gchar* text, gpointer data) {
                     auto* self = static_cast<GtkTableImpl*>(data);
                     if (self->discarding_) return;
                     self->EndEditing(path, text);
                   }),
                   this);
  // GTK ends an edit as cancelled also when the focus moves away; what was
  // typed is kept then, as leaving a cell keeps it on the desktop this
  // models, and an added row's "New App" reaches the file.
  g_signal_connect(renderer_, "editing-canceled", Callback(+[](GtkCellRenderer*, gpointer data) {
                     auto* self = static_cast<GtkTableImpl*>(data);
                     if (self->discarding_) return;
                     if (self->edited_row_ < 0) {
                       self->editor_ = nullptr;
                       return;
                     }
                     std::string path = std::to_string(self->edited_row_);
                     self->EndEditing(path.c_str(), self->editing_text_);
                   }),
                   this);

  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
  gtk_widget_set_vexpand(scroll, TRUE);
  gtk_container_add(GTK_CONTAINER(scroll), view_);

  GtkWidget* add_button = gtk_button_new_with_label(ValidUtf8(layout_.add_title).c_str());
  GtkWidget* delete_button = gtk_button_new_with_label(ValidUtf8(layout_.delete_title).c_str());
  add_button_.Attach(add_button);
  delete_button_.Attach(delete_button);
  gtk_widget_set_sensitive(delete_button, layout_.delete_initially_enabled);
  g_signal_connect(add_button, "clicked", Callback(+[](GtkButton*, gpointer data) {
                     auto* self = static_cast<GtkTableImpl*>(data);
                     self->CommitEdit();
                     if (self->add_) self->add_();
                   }),
                   this);
  g_signal_connect(delete_button, "clicked", Callback(+[](GtkButton*, gpointer data) {
                     auto* self = static_cast<GtkTableImpl*>(data);
                     self->CommitEdit();
                     if (self->remove_) self->remove_();
                   }),
                   this);
  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_START);
  gtk_box_set_spacing(GTK_BOX(buttons), 6);
  gtk_container_add(GTK_CONTAINER(buttons), add_button);
  gtk_container_add(GTK_CONTAINER(buttons), delete_button);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 10);
  gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  g_signal_connect(window_, "map", Callback(+[](GtkWidget* w, gpointer data) {
                     static_cast<GtkUi*>(data)->WindowShown(w);
                   }),
                   ui_);
}

void GtkTableImpl::reloadData() {
  if (editor_ != nullptr) DiscardEdit();
  long rows = source_ != nullptr ? source_->numberOfRowsInTableView(this) : 0;
  long had = StoreRows();
  long selected = numberOfSelectedRows();
  quiet_selection_ = true;
  // Rows came or went: the old selection no longer names the same rows.
  if (rows != had) gtk_tree_selection_unselect_all(selection_);
  // Rows are updated in place, so an unchanged list keeps its selection.
  GtkTreeIter iter;
  bool valid = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store_), &iter);
  for (long r = 0; r < rows; ++r) {
    std::string text =
        ValidUtf8(source_->objectValueForTableColumn(this, layout_.column_identifier, r));
    if (!valid) gtk_list_store_append(store_, &iter);
    gtk_list_store_set(store_, &iter, 0, text.c_str(), -1);
    valid = gtk_tree_model_iter_next(GTK_TREE_MODEL(store_), &iter);
  }
  while (valid) valid = gtk_list_store_remove(store_, &iter);
  quiet_selection_ = false;
  if (rows != had && selected > 0 && delegate_ != nullptr) {
    delegate_->tableViewSelectionDidChange(this);
  }
}

void GtkTableImpl::editColumn(long column, long row, bool select) {
  if (column != 0 || row < 0 || row >= StoreRows()) return;
  select_on_edit_ = select;
  GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(row), -1);
  gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(view_), path, column_, FALSE, 0, 0);
  gtk_widget_grab_focus(view_);
  gtk_tree_view_set_cursor_on_cell(GTK_TREE_VIEW(view_), path, column_, renderer_, TRUE);
  gtk_tree_path_free(path);
}

std::vector<long> GtkTableImpl::selectedRowIndexes() const {
  std::vector<long> rows;
  GList* paths = gtk_tree_selection_get_selected_rows(selection_, nullptr);
  for (GList* p = paths; p != nullptr; p = p->next) {
    gint* indices = gtk_tree_path_get_indices(static_cast<GtkTreePath*>(p->data));
    if (indices != nullptr) rows.push_back(indices[0]);
  }
  g_list_free_full(paths, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
  std::sort(rows.begin(), rows.end());
  return rows;
}

void GtkTableImpl::CommitEdit() {
  if (editor_ == nullptr) return;
  GtkCellEditable* editor = editor_;
  g_object_ref(editor);
  // The renderer takes the entry's text to its "edited" signal.
  gtk_cell_editable_editing_done(editor);
  gtk_cell_editable_remove_widget(editor);
  g_object_unref(editor);
  editor_ = nullptr;
}

void GtkTableImpl::DiscardEdit() {
  GtkCellEditable* editor = editor_;
  editor_ = nullptr;
  edited_row_ = -1;
  editing_text_.clear();
  g_object_ref(editor);
  discarding_ = true;
  if (GTK_IS_ENTRY(editor)) g_object_set(editor, "editing-canceled", TRUE, nullptr);
  gtk_cell_editable_editing_done(editor);
  gtk_cell_editable_remove_widget(editor);
  discarding_ = false;
  g_object_unref(editor);
}

void GtkTableImpl::EndEditing(const char* path, const std::string& text) {
  editor_ = nullptr;
  edited_row_ = atol(path);
  text_ = text;
  if (delegate_ != nullptr) delegate_->controlTextDidEndEditing(this);
  edited_row_ = -1;
  text_.clear();
  editing_text_.clear();
}

}  // namespace

long GtkNotificationHistorySize(UserInterface* ui) {
  auto* gtk = dynamic_cast<GtkUi*>(ui);
  return gtk != nullptr ? gtk->history_size() : -1;
}

long GtkNotificationsTaken(UserInterface* ui) {
  auto* gtk = dynamic_cast<GtkUi*>(ui);
  return gtk != nullptr ? gtk->history_taken() : -1;
}

std::unique_ptr<UserInterface> CreateGtkUserInterfaceWithDefaults(
    std::unique_ptr<UserDefaults> defaults, int* argc, char*** argv) {
  if (!gtk_init_check(argc, argv)) {
    const char* display = getenv("DISPLAY");
    fprintf(stderr, "%s: cannot open the display %s (set KESTRUNE_UI=console for the terminal)\n",
            kAppName, display != nullptr ? display : "(DISPLAY is not set)");
    return nullptr;
  }
  return std::make_unique<GtkUi>(std::move(defaults));
}

std::unique_ptr<UserInterface> CreateGtkUserInterface(const std::string& domain, int* argc,
                                                      char*** argv) {
  return CreateGtkUserInterfaceWithDefaults(
      std::make_unique<PlistUserDefaults>(DefaultUserFiles(), domain), argc, argv);
}

}  // namespace kestrune
