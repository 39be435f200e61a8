// The Recent Connections window of the desktop back-end, which shows the
// notification center's history (notification_center/notification_history.h).
// Main thread, after gtk_init.
#ifndef KESTRUNE_PLATFORM_UI_GTK_HISTORY_WINDOW_GTK_H_
#define KESTRUNE_PLATFORM_UI_GTK_HISTORY_WINDOW_GTK_H_

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "notification_center/notification_history.h"
#include "platform/ui/gtk/gtk_support.h"
#include "platform/ui/ui.h"

namespace kestrune {
namespace gtk_ui {

// The window of the notification center's history: a table of the kept
// notifications, newest first, with a text filter; blocked rows in red and
// bold; a row's activation (double-click, Enter) acts as a click on its
// notification. Shown again from the history when it changed, at most once
// a second and only while visible, so that a flood costs the window little.
class GtkHistoryWindow {
 public:
  // `host` and `history` are borrowed and must outlive the window; a row's
  // activation calls `activate` with its entry's newest notification.
  GtkHistoryWindow(Host* host, const NotificationHistory* history,
                   std::function<void(const UserNotification&)> activate);
  ~GtkHistoryWindow();
  // Fills the list from the history and brings the window up.
  void Show();
  // The history has changed; the next RefreshIfChanged shows it.
  void MarkChanged() { changed_ = true; }
  // Called on the notification center's clock: fills the list again when
  // the history changed, the window is visible and it was last filled a
  // second ago or more.
  void RefreshIfChanged();
  GtkWidget* window() const { return window_; }

 private:
  enum Column { kTime, kTitle, kApp, kAddress, kHost, kCount, kId, kColor, kWeight, kColumns };
  void Rebuild();
  bool FillSome();

  Host* host_;
  const NotificationHistory* history_;
  std::function<void(const UserNotification&)> activate_;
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

}  // namespace gtk_ui
}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_GTK_HISTORY_WINDOW_GTK_H_
