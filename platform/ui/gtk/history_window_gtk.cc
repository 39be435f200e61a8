/*
 * Shows the notification history as a list that can be filtered and sorted, and runs the actions
 * of its rows. A rebuild collects the ids of the matching entries, fills a fresh store in short
 * slices on the main loop, and swaps it into the view once it is full, so the old rows stay
 * visible until then. Rows refer to the history by id alone: activation, the menu and the fill
 * look the entry up again and do nothing for one that is gone. Signal handlers and the idle source
 * hold a bare pointer to the window object.
 */
#include "platform/ui/gtk/history_window_gtk.h"

#include <time.h>

#include <chrono>
#include <string>

namespace kestrune {
namespace gtk_ui {
namespace {

// "14:03:27" for today, "Dec 30 14:03" before.
std::string TimeText(std::chrono::system_clock::time_point when) {
  // The year is compared along with the day of the year, since the latter alone would match the
  // same day of another year. "Today" is judged when the text is made, so a row keeps its short
  // form past midnight until the next rebuild.
  time_t t = std::chrono::system_clock::to_time_t(when);
  time_t now = std::chrono::system_clock::to_time_t(SystemClock()->WallNow());
  struct tm at, today;
  localtime_r(&t, &at);
  localtime_r(&now, &today);
  char buf[64];
  bool same_day = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
  strftime(buf, sizeof(buf), same_day ? "%H:%M:%S" : "%b %d %H:%M", &at);
  return buf;
}

}  // namespace

// Builds the widgets once and connects them; rows come later, from Rebuild. The host and the
// history are kept as plain pointers and not deleted by the destructor, so both must outlive this
// object.
GtkHistoryWindow::GtkHistoryWindow(Host* host, const NotificationHistory* history, Action activate,
                                   Action ignore)
    : host_(host), history_(history), activate_(std::move(activate)), ignore_(std::move(ignore)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // This reference keeps the window object valid until the destructor drops it, even after
  // gtk_widget_destroy.
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), "Recent Connections");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1000, 440);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // Closing the window only hides it, so Show can present the same widgets again.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  filter_ = gtk_search_entry_new();
  gtk_widget_set_name(filter_, "filter");
  gtk_entry_set_placeholder_text(GTK_ENTRY(filter_), "Filter");
  SetAccessibleName(filter_, "Filter", "Shows only the connections whose texts hold what is typed here");
  // GtkSearchEntry emits this signal after a short pause in typing, so a quickly typed word does
  // not cause a rebuild for each letter.
  g_signal_connect(filter_, "search-changed", Callback(+[](GtkSearchEntry*, gpointer data) {
                     static_cast<GtkHistoryWindow*>(data)->Rebuild();
                   }),
                   this);
  // The down arrow in the filter goes on to the list.
  g_signal_connect(filter_, "key-press-event",
                   Callback(+[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
                     if (event->keyval != GDK_KEY_Down && event->keyval != GDK_KEY_KP_Down) return FALSE;
                     gtk_widget_grab_focus(static_cast<GtkHistoryWindow*>(data)->view_);
                     // TRUE ends the handling here, so the entry does not act on the arrow as
                     // well.
                     return TRUE;
                   }),
                   this);

  // The view takes its own reference to the store; the one from NewStore stays with store_ and is
  // dropped when FillSome swaps in the next list.
  store_ = NewStore();
  view_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
  gtk_widget_set_name(view_, "recent");
  SetAccessibleName(view_, "Recent connections");
  // Typing in the list is for the filter, not the list's own search box.
  gtk_tree_view_set_enable_search(GTK_TREE_VIEW(view_), FALSE);
  // Fixed column widths and row heights: a view of 10,000 rows then
  // measures none of them, so filling it costs the main loop little.
  const struct {
    const char* title;
    int column;
    // The model column to sort by, which can differ from the one displayed. Ports 80 and 443 show
    // why: as text "443" comes before "80", while the numeric key puts 80 first.
    int sort_key;
    int width;
    bool expand;
  } columns[] = {{"Time", kTime, kTimeKey, 90, false},
                 {"Title", kTitle, kTitle, 110, false},
                 {"Application", kApp, kApp, 130, false},
                 {"PID", kPid, kPidKey, 64, false},
                 {"Path", kPath, kPath, 180, false},
                 {"Protocol", kProtocol, kProtocol, 70, false},
                 {"Local Port", kLocalPort, kPortKey, 80, false},
                 {"Remote Address", kAddress, kAddress, 190, false},
                 {"Host Name", kHost, kHost, 160, true},
                 {"Count", kCount, kCount, 60, false}};
  for (const auto& c : columns) {
    GtkCellRenderer* r = gtk_cell_renderer_text_new();
    // Long paths lose their beginning, so the file name at the end stays readable.
    if (c.column == kPath) g_object_set(r, "ellipsize", PANGO_ELLIPSIZE_START, nullptr);
    // Colour and weight are read from each row, which is how blocked entries come out red and bold
    // in all columns.
    GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes(
        c.title, r, "text", c.column, "foreground", kColor, "weight", kWeight, nullptr);
    gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(col, c.width);
    gtk_tree_view_column_set_resizable(col, TRUE);
    gtk_tree_view_column_set_expand(col, c.expand);
    // A click on the header sorts by the column (by its key: the time and
    // the numbers as such, not as text).
    gtk_tree_view_column_set_sort_column_id(col, c.sort_key);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view_), col);
  }
  // Fixed height mode requires every column to have fixed sizing, so it is turned on only after
  // the loop has set that.
  gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(view_), TRUE);
  g_signal_connect(view_, "row-activated",
                   Callback(+[](GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*, gpointer data) {
                     auto* self = static_cast<GtkHistoryWindow*>(data);
                     const HistoryEntry* e = self->EntryAt(path);
                     // The entry may have left the history since the row was filled; activating
                     // such a row does nothing.
                     if (e != nullptr) self->activate_(e->newest);
                   }),
                   this);
  // The context menu: a right click on a row, or the menu key (Shift+F10)
  // on the row under the cursor.
  g_signal_connect(view_, "button-press-event",
                   Callback(+[](GtkWidget* w, GdkEventButton* event, gpointer data) -> gboolean {
                     if (!gdk_event_triggers_context_menu(reinterpret_cast<GdkEvent*>(event))) return FALSE;
                     GtkTreePath* path = nullptr;
                     // A click below the last row hits no path and is left to GTK, without a menu.
                     if (!gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(w), static_cast<gint>(event->x),
                                                        static_cast<gint>(event->y), &path, nullptr, nullptr,
                                                        nullptr)) {
                       return FALSE;
                     }
                     // The row is selected first, so the highlight shows which entry the menu acts
                     // on.
                     gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(w)), path);
                     static_cast<GtkHistoryWindow*>(data)->PopUpMenu(path, reinterpret_cast<GdkEvent*>(event));
                     gtk_tree_path_free(path);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "popup-menu", Callback(+[](GtkWidget* w, gpointer data) -> gboolean {
                     GtkTreePath* path = nullptr;
                     gtk_tree_view_get_cursor(GTK_TREE_VIEW(w), &path, nullptr);
                     if (path == nullptr) return FALSE;
                     // The null event tells PopUpMenu that the keyboard asked, so it places the
                     // menu on the view and not at the pointer.
                     static_cast<GtkHistoryWindow*>(data)->PopUpMenu(path, nullptr);
                     gtk_tree_path_free(path);
                     return TRUE;
                   }),
                   this);
  // The window's handler runs before the key reaches the focused widget; a FALSE result lets it go
  // there as usual.
  g_signal_connect(window_, "key-press-event",
                   Callback(+[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
                     return static_cast<GtkHistoryWindow*>(data)->ForwardTyping(event) ? TRUE : FALSE;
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
  // "map" comes each time the window appears, including after it was hidden, so the host hears of
  // every showing.
  g_signal_connect(window_, "map", Callback(+[](GtkWidget* w, gpointer data) {
                     static_cast<Host*>(data)->WindowShown(w);
                   }),
                   host_);
}

GtkListStore* GtkHistoryWindow::NewStore() const {
  // The types go by position and must follow the column numbers. They also fix the argument types
  // in FillSome and the variables read back: the id, for one, is a guint64 in both places.
  GtkListStore* store = gtk_list_store_new(
      kColumns, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_LONG,
      G_TYPE_UINT64, G_TYPE_STRING, G_TYPE_INT, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT64,
      G_TYPE_LONG, G_TYPE_LONG, G_TYPE_STRING);
  // The user's choice of order, whichever list it was made on.
  g_signal_connect(store, "sort-column-changed", Callback(+[](GtkTreeSortable* sortable, gpointer data) {
                     auto* self = const_cast<GtkHistoryWindow*>(static_cast<const GtkHistoryWindow*>(data));
                     gtk_tree_sortable_get_sort_column_id(sortable, &self->sort_column_, &self->sort_order_);
                   }),
                   const_cast<GtkHistoryWindow*>(this));
  return store;
}

// Goes from the row to its id and from there to the history. The result is null for a missing row
// and for an entry no longer in the history, so callers have to check it.
const HistoryEntry* GtkHistoryWindow::EntryAt(GtkTreePath* path) const {
  GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(view_));
  GtkTreeIter iter;
  if (model == nullptr || path == nullptr || !gtk_tree_model_get_iter(model, &iter, path)) return nullptr;
  guint64 id = 0;
  gtk_tree_model_get(model, &iter, kId, &id, -1);
  return history_->Find(id);
}

// Builds the menu for one entry. Labels come from `e` as it is now, but the actions take the entry
// as a parameter, because PopUpMenu looks it up afresh when an item is chosen. For an allowed
// entry of "Mailer" with an ignore action set, the items are "Add a Rule for Mailer…", "Ignore
// Mailer" and "Copy".
std::vector<GtkHistoryWindow::RowItem> GtkHistoryWindow::RowItems(const HistoryEntry& e) {
  std::vector<RowItem> items;
  std::string app = e.application.empty() ? "this application" : e.application;
  // What a click on the notification does: the notifier offers the
  // removal of the rule that blocked it, or a rule for an allowed one.
  items.push_back({e.blocked ? "Remove the Rule That Blocked " + app + "\u2026"
                             : "Add a Rule for " + app + "\u2026",
                   [this](const HistoryEntry& h) { activate_(h.newest); }});
  // Left out without an ignore action, and for an entry with no application name.
  if (ignore_ && !e.application.empty()) {
    items.push_back({"Ignore " + app, [this](const HistoryEntry& h) { ignore_(h.newest); }});
  }
  // The fields follow the order of the view's columns. An unknown PID or port leaves its field
  // empty but keeps the tab, so later fields stay in their places.
  items.push_back({"Copy", [](const HistoryEntry& h) {
                     // The row as one line of text, the columns between tabs.
                     std::string line = TimeText(h.time) + "\t" + h.title + "\t" + h.application + "\t" +
                                        (h.pid > 0 ? std::to_string(h.pid) : "") + "\t" + h.path + "\t" + h.protocol + "\t" +
                                        (h.local_port > 0 ? std::to_string(h.local_port) : "") + "\t" +
                                        h.address + "\t" + h.host + "\t" + std::to_string(h.count);
                     gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), ValidUtf8(line).c_str(), -1);
                   }});
  return items;
}

// Opens the menu for the row at `path`, which the caller still owns and frees. Only the id is kept
// past this call, not the entry pointer.
void GtkHistoryWindow::PopUpMenu(GtkTreePath* path, const GdkEvent* event) {
  const HistoryEntry* e = EntryAt(path);
  if (e == nullptr) return;
  uint64_t id = e->id;
  GtkWidget* menu = gtk_menu_new();
  gtk_widget_set_name(menu, "recent-menu");
  std::vector<RowItem> items = RowItems(*e);
  for (RowItem& item : items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(ValidUtf8(item.label).c_str());
    // The entry is found again by its id when chosen: the history may have
    // changed while the menu was open.
    auto* run = new std::function<void()>([this, id, fn = std::move(item.run)] {
      const HistoryEntry* h = history_->Find(id);
      if (h != nullptr) fn(*h);
    });
    g_signal_connect_data(mi, "activate", Callback(+[](GtkMenuItem*, gpointer d) {
                            (*static_cast<std::function<void()>*>(d))();
                          }),
                          run, +[](gpointer d, GClosure*) { delete static_cast<std::function<void()>*>(d); },
                          GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  gtk_menu_attach_to_widget(GTK_MENU(menu), view_, nullptr);
  // The menu frees itself once it is closed.
  g_signal_connect(menu, "deactivate", Callback(+[](GtkMenuShell* shell, gpointer) {
                     RunIdle(G_PRIORITY_DEFAULT_IDLE, [shell] { gtk_widget_destroy(GTK_WIDGET(shell)); });
                   }),
                   nullptr);
  if (event != nullptr) {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), event);
  } else {
    // From the keyboard: the first item is selected, for the arrows and
    // Enter.
    gtk_menu_popup_at_widget(GTK_MENU(menu), view_, GDK_GRAVITY_CENTER, GDK_GRAVITY_NORTH_WEST, nullptr);
    gtk_menu_shell_select_first(GTK_MENU_SHELL(menu), FALSE);
  }
}

// A key that types text, pressed anywhere in the window but the filter,
// goes to the filter, which then has the focus: the list's rows are found
// by filtering, as its field's placeholder says.
bool GtkHistoryWindow::ForwardTyping(GdkEventKey* event) {
  // With the focus already in the filter, the entry handles the key itself; inserting here too
  // would double the letter.
  if (gtk_window_get_focus(GTK_WINDOW(window_)) == filter_) return false;
  // Shortcuts stay with GTK. Shift is not in the mask, so capitals are forwarded.
  if ((event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0) return false;
  gunichar c = gdk_keyval_to_unicode(event->keyval);
  // Keys without a character, such as arrows, give 0. Space is left to the focused widget, where
  // it can act on a row.
  if (c == 0 || !g_unichar_isprint(c) || c == ' ') return false;
  gtk_entry_grab_focus_without_selecting(GTK_ENTRY(filter_));
  // Text is added at the end, counted in characters: with "ab" in the filter, "c" goes in at 2 and
  // the cursor ends at 3.
  gint position = gtk_entry_get_text_length(GTK_ENTRY(filter_));
  // g_unichar_to_utf8 writes at most six bytes and no NUL; the zeroed array ends the string.
  char text[8] = {};
  g_unichar_to_utf8(c, text);
  gtk_editable_insert_text(GTK_EDITABLE(filter_), text, -1, &position);
  gtk_editable_set_position(GTK_EDITABLE(filter_), position);
  return true;
}

GtkHistoryWindow::~GtkHistoryWindow() {
  // The idle source points to this object, so it goes first; otherwise it could run after the
  // destruction.
  if (fill_source_ != 0) g_source_remove(fill_source_);
  // Set only when a fill was cut short; this object then holds the sole reference to the
  // unfinished store.
  if (filling_ != nullptr) g_object_unref(filling_);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  g_object_unref(store_);
}

void GtkHistoryWindow::Show() {
  // The first slice is filled before the window appears, so a short history is complete at once. A
  // longer one shows the previous rows until its fill ends.
  Rebuild();
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkHistoryWindow::RefreshIfChanged() {
  // A hidden window needs no refresh, as Show rebuilds anyway.
  if (!changed_ || !gtk_widget_get_visible(window_)) return;
  // At most one refresh a second, measured from the start of the last rebuild. changed_ stays set
  // on this early return, so a later call catches up: after a rebuild at 10.0 s, a call at 10.4 s
  // is skipped and one at 11.0 s goes through.
  if (SystemClock()->Now() - rebuilt_at_ < std::chrono::seconds(1)) return;
  Rebuild();
}

// Starts a new list from the current filter text, abandoning a fill still under way. It may return
// before the new list is visible; the idle source then finishes it.
void GtkHistoryWindow::Rebuild() {
  changed_ = false;
  rebuilt_at_ = SystemClock()->Now();
  // The selected row stays selected when it is still there.
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(view_));
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  // The selection is read only when no fill is under way. A restarted fill keeps the id noted by
  // the earlier rebuild, with 0 standing for no selection.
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
    // Ids are stored and not pointers, since the history may change between slices.
    pending_.push_back(e->id);
  }
  next_ = 0;
  filled_ = 0;
  selected_row_ = -1;
  filling_ = NewStore();
  if (FillSome()) return;
  // A source left by an abandoned fill is reused, so two never run at once. If the new list was
  // already filled above, that source finds filling_ null and removes itself.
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
  // Nothing is left to fill when a later Rebuild completed its list in its first slice; true makes
  // the leftover idle source end.
  if (filling_ == nullptr) return true;
  auto until = SystemClock()->Now() + std::chrono::milliseconds(5);
  while (next_ < pending_.size()) {
    const HistoryEntry* e = history_->Find(pending_[next_++]);
    if (e == nullptr) continue;  // gone from the history meanwhile
    // Rows are counted by filled_ and not next_, because entries that are gone take no row. With
    // ids 7, 9 and 12 pending, 7 gone and 12 selected, the row is 1.
    if (e->id == selected_) selected_row_ = filled_;
    ++filled_;
    // Position -1 appends, and all values go in with the insertion. The arguments are variadic, so
    // the casts must match the column types exactly, and the final -1 ends the list.
    gtk_list_store_insert_with_values(
        filling_, nullptr, -1, kTime, TimeText(e->time).c_str(), kTitle,
        ValidUtf8(e->title).c_str(), kApp, ValidUtf8(e->application).c_str(), kAddress,
        ValidUtf8(e->address).c_str(), kHost, ValidUtf8(e->host).c_str(), kCount,
        static_cast<glong>(e->count), kId, static_cast<guint64>(e->id), kColor,
        e->blocked ? "#c01c28" : nullptr, kWeight,
        e->blocked ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL, kPid,
        e->pid > 0 ? std::to_string(e->pid).c_str() : "", kPath, ValidUtf8(e->path).c_str(), kLocalPort,
        e->local_port > 0 ? std::to_string(e->local_port).c_str() : "", kTimeKey,
        static_cast<gint64>(std::chrono::duration_cast<std::chrono::milliseconds>(e->time.time_since_epoch()).count()),
        kPidKey, static_cast<glong>(e->pid), kPortKey, static_cast<glong>(e->local_port), kProtocol,
        ValidUtf8(e->protocol).c_str(), -1);
    // The clock is read only after every 64th id, to keep its cost low. If time runs out at
    // exactly the last of 64 ids, the next slice skips the loop and goes straight on to the sort
    // and the swap.
    if ((next_ & 63) == 0 && SystemClock()->Now() >= until) return false;
  }
  // In the user's order, sorted once now that it is full.
  if (sort_column_ != GTK_TREE_SORTABLE_UNSORTED_SORT_COLUMN_ID) {
    // Setting the order before the rows are in would make the store place each one in order as it
    // is inserted.
    gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(filling_), sort_column_, sort_order_);
    // Sorting moves rows, so the index noted during the fill no longer holds and the id is
    // searched for from the top.
    if (selected_row_ >= 0) {
      // The selected entry's row after the sort.
      selected_row_ = -1;
      GtkTreeIter it;
      long row = 0;
      for (bool ok = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(filling_), &it); ok;
           ok = gtk_tree_model_iter_next(GTK_TREE_MODEL(filling_), &it), ++row) {
        guint64 id = 0;
        gtk_tree_model_get(GTK_TREE_MODEL(filling_), &it, kId, &id, -1);
        if (id == selected_) {
          selected_row_ = row;
          break;
        }
      }
    }
  }
  // The view gets the new store before the old one is released. Replacing the model clears the
  // selection, which is why it is restored below.
  gtk_tree_view_set_model(GTK_TREE_VIEW(view_), GTK_TREE_MODEL(filling_));
  g_object_unref(store_);
  // The reference moves from filling_ to store_ without a new one being taken; the null filling_
  // marks the fill as finished for Rebuild and the destructor.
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

}  // namespace gtk_ui
}  // namespace kestrune
