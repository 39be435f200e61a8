#include "platform/ui/gtk/history_window_gtk.h"

#include <time.h>

#include <chrono>
#include <string>

namespace kestrune {
namespace gtk_ui {
namespace {

// "14:03:27" for today, "Dec 30 14:03" before.
std::string TimeText(std::chrono::system_clock::time_point when) {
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

GtkHistoryWindow::GtkHistoryWindow(Host* host, const NotificationHistory* history,
                                   std::function<void(const UserNotification&)> activate)
    : host_(host), history_(history), activate_(std::move(activate)) {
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
                     if (e != nullptr) self->activate_(e->newest);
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
                     static_cast<Host*>(data)->WindowShown(w);
                   }),
                   host_);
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
  if (SystemClock()->Now() - rebuilt_at_ < std::chrono::seconds(1)) return;
  Rebuild();
}

void GtkHistoryWindow::Rebuild() {
  changed_ = false;
  rebuilt_at_ = SystemClock()->Now();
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
  auto until = SystemClock()->Now() + std::chrono::milliseconds(5);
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
    if ((next_ & 63) == 0 && SystemClock()->Now() >= until) return false;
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

}  // namespace gtk_ui
}  // namespace kestrune
