#include "platform/ui/gtk/menu_gtk.h"

#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <string>
#include <vector>

#include "platform/base/log.h"

namespace kestrune {
namespace gtk_ui {
namespace {

class GtkMenuImpl;

class GtkMenuItemImpl : public MenuItem {
 public:
  GtkMenuItemImpl(Host* host, GtkMenuImpl* menu, std::string title, std::string id, Action action);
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

  Host* host_;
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
  explicit GtkMenuImpl(Host* host) : host_(host), menu_(gtk_menu_new()) {
    g_object_ref_sink(menu_);
    // Shown by GTK itself where the tray is an XEmbed one.
    g_signal_connect(menu_, "show", Callback(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<GtkMenuImpl*>(data);
                       self->WillOpen();
                       self->host_->SetMenuOpen(true);
                     }),
                     this);
    g_signal_connect(menu_, "hide", Callback(+[](GtkWidget*, gpointer data) {
                       static_cast<GtkMenuImpl*>(data)->host_->SetMenuOpen(false);
                     }),
                     this);
  }
  Host* host() const { return host_; }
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
        std::make_unique<GtkMenuItemImpl>(host_, this, title, identifier, std::move(action)));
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
  Host* host_;
  GtkWidget* menu_;
  MenuDelegate* delegate_ = nullptr;
  bool will_open_pending_ = false;
  std::vector<std::unique_ptr<GtkMenuItemImpl>> items_;
};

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
                       auto* menu = static_cast<GtkMenuImpl*>(data);
                       if (g_strcmp0(name, "opened") == 0) {
                         menu->WillOpen();
                         menu->host()->SetMenuOpen(true);
                       } else if (g_strcmp0(name, "closed") == 0) {
                         menu->host()->SetMenuOpen(false);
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

GtkMenuItemImpl::GtkMenuItemImpl(Host* host, GtkMenuImpl* menu, std::string title, std::string id,
                                 Action action)
    : host_(host), menu_(menu), title_(std::move(title)), id_(std::move(id)),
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
  self->host_->RunMenuAction([self] {
    self->action_(self);
    self->Sync();
  });
}

}  // namespace

std::unique_ptr<Menu> NewGtkMenu(Host* host) { return std::make_unique<GtkMenuImpl>(host); }

std::unique_ptr<StatusItem> NewGtkStatusItem(const std::string& id) {
  return std::make_unique<GtkStatusItemImpl>(id);
}

}  // namespace gtk_ui
}  // namespace kestrune
