// What the parts of the desktop back-end share (ui_gtk.h is the back-end's
// public header): valid UTF-8 for GTK, the icons beside the program, signal
// handlers, idle callbacks, and Host, what each part asks of the interface
// that owns it. Main thread only, after gtk_init.
#ifndef KESTRUNE_PLATFORM_UI_GTK_GTK_SUPPORT_H_
#define KESTRUNE_PLATFORM_UI_GTK_GTK_SUPPORT_H_

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/base/clock.h"

namespace kestrune {
namespace gtk_ui {

inline constexpr char kAppName[] = "KestruneNotify";
// How long one pass of a delivery queue may hold the main loop before it
// lets input, redraws and D-Bus calls through again.
inline constexpr auto kSlice = std::chrono::milliseconds(8);

// `text` as valid UTF-8, bad bytes replaced by U+FFFD: GTK and D-Bus take
// nothing else. Pure.
std::string ValidUtf8(const std::string& text);

// The folder of icons that ships beside the program: <bin>/../share/icons,
// which is the build tree's copy when run from the build and the installed
// themes' folder otherwise. Empty when the program's path is unknown.
std::string BesideProgramIconDir();

struct IconLookup {
  std::string name;       // the icon name, or empty when there is none
  std::string theme_dir;  // an icon folder to add to the search path, or empty
  std::string file;       // the icon's file, when it was found beside the program
};

// The icon of an image named as in imageNamed: ("kestrune_tiny.tiff"): the
// file beside the program when there is one, else the icon theme's icon of
// that name; an empty name when neither has it.
IconLookup FindIcon(const std::string& image_name);

// A signal handler for g_signal_connect (a lambda's commas would split the
// G_CALLBACK macro's argument).
template <typename Fn>
GCallback Callback(Fn* fn) {
  return reinterpret_cast<GCallback>(fn);
}

// Gives `widget` the name (and, when not empty, the description) that
// accessibility tools read and announce, for a control whose own text does
// not say what it is (a switch, a list, a table).
void SetAccessibleName(GtkWidget* widget, const std::string& name, const std::string& description = "");

// Runs `fn` once on the main context at `priority`, after what is queued.
void RunIdle(int priority, std::function<void()> fn);

// What the parts (menus, tables, the notification center, the history
// window) ask of the interface that owns them. Main thread.
class Host {
 public:
  virtual ~Host() = default;
  // Runs a menu item's action on the main loop, after the menu's own
  // handling is done; also while a dialog is open.
  virtual void RunMenuAction(std::function<void()> action) = 0;
  // Queues `fn` on the main thread's work queue, which waits while a dialog
  // runs modally. Any thread.
  virtual void Enqueue(std::function<void()> fn) = 0;
  // `window` was shown: it is the one activateIgnoringOtherApps brings up.
  virtual void WindowShown(GtkWidget* window) = 0;
  // Banners wait while `window` has the focus.
  virtual void WatchActive(GtkWidget* window) = 0;
  // The status menu opened (true) or closed (false): banners wait while it
  // is open, so that none is put over it and takes its clicks.
  virtual void SetMenuOpen(bool open) = 0;
  // Runs a message dialog modally; the index of the button pressed, or the
  // cancel index when it was dismissed. `tooltips` by button index.
  virtual long RunDialog(GtkMessageType type, const std::string& message, const std::string& info,
                         std::vector<std::string> buttons,
                         const std::map<long, std::string>& tooltips = {}) = 0;
};

}  // namespace gtk_ui
}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_GTK_GTK_SUPPORT_H_
