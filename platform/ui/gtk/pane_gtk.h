// The preference-pane window of the desktop back-end (ui.h's PaneWindow) on
// GTK 3: a lock button at the top, each switch a GtkSwitch (a drop-down list
// for more than two values) beside its title and sentence, text lines that
// hide while empty, push buttons, and a multi-column table (GtkTreeView)
// whose cells are edited in place and show their tooltips from the data
// source. Every control carries its identifier as its widget name, so tests
// and accessibility tools find it.
#ifndef KESTRUNE_PLATFORM_UI_GTK_PANE_GTK_H_
#define KESTRUNE_PLATFORM_UI_GTK_PANE_GTK_H_

#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace kestrune {

// A new window; the caller owns it. Main thread, after gtk_init.
std::unique_ptr<PaneWindow> NewGtkPaneWindow(const std::string& identifier, const std::string& title);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_GTK_PANE_GTK_H_
