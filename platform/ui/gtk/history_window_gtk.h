// The Recent Connections window of the desktop back-end, which shows the
// notification center's history (notification_center/notification_history.h).
// Main thread, after gtk_init.
#ifndef KESTRUNE_PLATFORM_UI_GTK_HISTORY_WINDOW_GTK_H_
#define KESTRUNE_PLATFORM_UI_GTK_HISTORY_WINDOW_GTK_H_

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>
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
//
// Each column sorts by a click on its header (times and numbers as such),
// and the order stays while the list is shown again. A row's context menu
// (right click, the menu key, Shift+F10) offers the click's action (the
// rule's removal for a blocked connection, an addition for an allowed one),
// "Ignore" for its application, and copying the row. Typing in the list
// goes to the filter field. Every control has an accessible name.
class GtkHistoryWindow {
 public:
  using Action = std::function<void(const UserNotification&)>;
  // `host` and `history` are borrowed and must outlive the window; a row's
  // activation calls `activate` with its entry's newest notification, and
  // its "Ignore" `ignore` (null: no such item).
  GtkHistoryWindow(Host* host, const NotificationHistory* history, Action activate,
                   Action ignore = nullptr);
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
  // The list's columns. The first ones are in the order tests read them;
  // the sort keys of the time and the numbers follow the shown ones.
  enum Column {
    kTime, kTitle, kApp, kAddress, kHost, kCount, kId, kColor, kWeight,
    kPid, kPath, kLocalPort, kTimeKey, kPidKey, kPortKey, kProtocol, kColumns
  };
  struct RowItem {
    std::string label;
    std::function<void(const HistoryEntry&)> run;
  };
  GtkListStore* NewStore() const;
  void Rebuild();
  bool FillSome();
  const HistoryEntry* EntryAt(GtkTreePath* path) const;
  std::vector<RowItem> RowItems(const HistoryEntry& e);
  void PopUpMenu(GtkTreePath* path, const GdkEvent* event);
  bool ForwardTyping(GdkEventKey* event);

  Host* host_;
  const NotificationHistory* history_;
  Action activate_;
  Action ignore_;
  // The column the user sorts by and its order (unsorted: the history's,
  // newest first), put on every new list.
  gint sort_column_ = GTK_TREE_SORTABLE_UNSORTED_SORT_COLUMN_ID;
  GtkSortType sort_order_ = GTK_SORT_ASCENDING;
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
