// The status item and its menu of the desktop back-end: a StatusNotifierItem
// (libayatana-appindicator3) whose menu is exported over D-Bus, with an
// XEmbed tray icon where no StatusNotifierWatcher runs. A menu's delegate
// hears menuWillOpen once per opening, from the host's AboutToShow request
// or "opened" event (or GTK's own "show" on an XEmbed tray); an item becomes
// a check item at its first setState. Main thread, after gtk_init.
#ifndef KESTRUNE_PLATFORM_UI_GTK_MENU_GTK_H_
#define KESTRUNE_PLATFORM_UI_GTK_MENU_GTK_H_

#include <memory>
#include <string>

#include "platform/ui/gtk/gtk_support.h"
#include "platform/ui/ui.h"

namespace kestrune {
namespace gtk_ui {

// A new, empty menu; item actions run through host->RunMenuAction. `host`
// is borrowed and must outlive the menu.
std::unique_ptr<Menu> NewGtkMenu(Host* host);

// A new status item registered under `id`. setMenu takes only menus of
// NewGtkMenu, which must outlive the item.
std::unique_ptr<StatusItem> NewGtkStatusItem(const std::string& id);

}  // namespace gtk_ui
}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_GTK_MENU_GTK_H_
