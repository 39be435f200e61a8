/*
 * Runs a window with a one-column list between a data source and a delegate. Text flows one way:
 * reloadData copies it from the source into store_, while a finished edit is only reported to the
 * delegate, which reads it through editedRow and stringValue. editor_, edited_row_ and
 * editing_text_ follow the open edit. The buttons and the header commit that edit before they act;
 * reloadData throws it away. Sorting is likewise only announced, and the rows move when they are
 * next loaded.
 */
#include "platform/ui/gtk/table_gtk.h"

#include <stdlib.h>

#include <algorithm>

namespace kestrune {
namespace gtk_ui {

// Leaves the window hidden. The data source and the delegate are set later, so the handlers and
// reloadData must cope with either being null.
GtkTableImpl::GtkTableImpl(Host* host, const TableWindowSpec& layout, std::function<void()> add,
                           std::function<void()> remove)
    : host_(host), layout_(layout), add_(std::move(add)), remove_(std::move(remove)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), ValidUtf8(layout_.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), 340, 380);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // Closing the window hides it; the list lives on.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  // One string per row; its column 0 is what the renderer's "text" attribute is bound to below.
  store_ = gtk_list_store_new(1, G_TYPE_STRING);
  view_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
  // The same identifier is the key in the sort descriptors and the name columnWithIdentifier
  // answers to.
  gtk_widget_set_name(view_, layout_.column_identifier.c_str());
  SetAccessibleName(view_, layout_.title);
  renderer_ = gtk_cell_renderer_text_new();
  g_object_set(renderer_, "editable", TRUE, nullptr);
  column_ = gtk_tree_view_column_new_with_attributes(ValidUtf8(layout_.column_title).c_str(),
                                                     renderer_, "text", 0, nullptr);
  // Without this the header ignores clicks and the sorting handler below never runs.
  gtk_tree_view_column_set_clickable(column_, TRUE);
  gtk_tree_view_column_set_expand(column_, TRUE);
  gtk_tree_view_append_column(GTK_TREE_VIEW(view_), column_);
  selection_ = gtk_tree_view_get_selection(GTK_TREE_VIEW(view_));
  gtk_tree_selection_set_mode(selection_, GTK_SELECTION_MULTIPLE);

  g_signal_connect(selection_, "changed", Callback(+[](GtkTreeSelection*, gpointer data) {
                     auto* self = static_cast<GtkTableImpl*>(data);
                     // reloadData sets quiet_selection_ while it rewrites rows, so that the
                     // delegate gets one notice at the end instead of one for each step.
                     if (!self->quiet_selection_ && self->delegate_ != nullptr) {
                       self->delegate_->tableViewSelectionDidChange(self);
                     }
                   }),
                   this);
  // A click on the column's header sorts by it, ascending first, then
  // alternating.
  g_signal_connect(column_, "clicked", Callback(+[](GtkTreeViewColumn*, gpointer data) {
                     auto* self = static_cast<GtkTableImpl*>(data);
                     // Must come before the sort changes: the delegate may reorder the rows, and
                     // the edited row's index would then name another entry.
                     self->CommitEdit();
                     // Copied before sort_ is overwritten, because the delegate is given the old
                     // order too.
                     std::vector<SortDescriptor> previous = self->sort_;
                     // Descending only when the last sort was ascending on this column. The first
                     // click finds no previous sort and gives ascending, the second descending,
                     // the third ascending again.
                     bool ascending = !(!previous.empty() &&
                                        previous[0].key == self->layout_.column_identifier &&
                                        previous[0].ascending);
                     self->sort_ = {SortDescriptor{self->layout_.column_identifier, ascending}};
                     // Sets only the arrow in the header; the store itself is not sorted.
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
                     // The list is flat, so the path is a single number: "3" is row 3.
                     self->edited_row_ = atol(path);
                     self->editor_ = editable;
                     self->editing_text_.clear();
                     if (GTK_IS_ENTRY(editable)) {
                       // Seeded here because the "changed" handler sees only later typing. An edit
                       // left without a keystroke would otherwise end with an empty text.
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
                     // editColumn's choice holds for one edit; one the user starts in the list
                     // selects the whole text.
                     self->select_on_edit_ = true;
                   }),
                   this);
  g_signal_connect(renderer_, "edited",
                   Callback(+[](GtkCellRendererText*, gchar* path, gchar* text, gpointer data) {
                     auto* self = static_cast<GtkTableImpl*>(data);
                     // DiscardEdit is closing the editor, and its text must not reach the
                     // delegate.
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
                     // No row is being edited, so there is nothing to keep; only the editor
                     // pointer is dropped.
                     if (self->edited_row_ < 0) {
                       self->editor_ = nullptr;
                       return;
                     }
                     std::string path = std::to_string(self->edited_row_);
                     // This signal carries neither path nor text, so both come from what was
                     // recorded while the editor was open.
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
  // Only the starting state; later changes go through delete_button_.
  gtk_widget_set_sensitive(delete_button, layout_.delete_initially_enabled);
  g_signal_connect(add_button, "clicked", Callback(+[](GtkButton*, gpointer data) {
                     auto* self = static_cast<GtkTableImpl*>(data);
                     // The open edit is reported first, while its row index still fits, since add_
                     // may change the rows.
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
  // Runs each time the window appears, also when it is shown again after being closed.
  g_signal_connect(window_, "map", Callback(+[](GtkWidget* w, gpointer data) {
                     static_cast<Host*>(data)->WindowShown(w);
                   }),
                   host_);
}

// Brings the store in line with the source. With 5 rows stored, 3 in the source and one selected,
// the selection is cleared, rows 0 to 2 are rewritten, the last two are removed and the delegate
// hears of it once. Without a source the list is emptied.
void GtkTableImpl::reloadData() {
  if (editor_ != nullptr) DiscardEdit();
  long rows = source_ != nullptr ? source_->numberOfRowsInTableView(this) : 0;
  long had = StoreRows();
  // Counted before the selection is cleared, as it decides below whether the delegate is told.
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
    // Past the last stored row the iterator is no longer valid; appending points it at the new
    // row, and the step after that fails again, so each further row is appended as well.
    if (!valid) gtk_list_store_append(store_, &iter);
    gtk_list_store_set(store_, &iter, 0, text.c_str(), -1);
    valid = gtk_tree_model_iter_next(GTK_TREE_MODEL(store_), &iter);
  }
  while (valid) valid = gtk_list_store_remove(store_, &iter);
  quiet_selection_ = false;
  // The "changed" signals were muted above, so a selection lost to a new row count is reported
  // here. With an equal count the selection stays by position, and nothing is sent.
  if (rows != had && selected > 0 && delegate_ != nullptr) {
    delegate_->tableViewSelectionDidChange(this);
  }
}

// Opens the editor on a cell; a column other than 0 or a row outside the store is ignored.
// `select` says whether the text starts out selected.
void GtkTableImpl::editColumn(long column, long row, bool select) {
  if (column != 0 || row < 0 || row >= StoreRows()) return;
  select_on_edit_ = select;
  GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(row), -1);
  gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(view_), path, column_, FALSE, 0, 0);
  // Before the cursor is set, not after: taking the focus back from the entry just opened would
  // end the edit.
  gtk_widget_grab_focus(view_);
  gtk_tree_view_set_cursor_on_cell(GTK_TREE_VIEW(view_), path, column_, renderer_, TRUE);
  gtk_tree_path_free(path);
}

// Returns the indices in ascending order, or an empty vector without a selection. GTK hands over
// both the list and its paths, so both are freed.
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
  // Closing the editor makes GTK let go of it, and EndEditing clears editor_ on the way; the extra
  // reference keeps it alive for both calls.
  g_object_ref(editor);
  // The renderer takes the entry's text to its "edited" signal.
  gtk_cell_editable_editing_done(editor);
  gtk_cell_editable_remove_widget(editor);
  g_object_unref(editor);
  editor_ = nullptr;
}

// Needs an open editor, which reloadData checks for. The edit's state is cleared first, so nothing
// that runs during the closing finds an edit still open.
void GtkTableImpl::DiscardEdit() {
  GtkCellEditable* editor = editor_;
  editor_ = nullptr;
  edited_row_ = -1;
  editing_text_.clear();
  g_object_ref(editor);
  discarding_ = true;
  // Makes the renderer report a cancelled edit instead of an "edited" one. discarding_ silences
  // both handlers, since the one for cancelled edits would otherwise keep the text.
  if (GTK_IS_ENTRY(editor)) g_object_set(editor, "editing-canceled", TRUE, nullptr);
  gtk_cell_editable_editing_done(editor);
  gtk_cell_editable_remove_widget(editor);
  discarding_ = false;
  g_object_unref(editor);
}

// Every edit that is kept ends here, by Enter, by CommitEdit or by the focus leaving. editedRow
// and stringValue hold the result only during the delegate's call; afterwards they are back to -1
// and empty.
void GtkTableImpl::EndEditing(const char* path, const std::string& text) {
  // Cleared before the delegate runs: if it calls reloadData, that must not discard an editor that
  // is already closing.
  editor_ = nullptr;
  edited_row_ = atol(path);
  // A copy, because `text` may refer to editing_text_, which is cleared below.
  text_ = text;
  if (delegate_ != nullptr) delegate_->controlTextDidEndEditing(this);
  edited_row_ = -1;
  text_.clear();
  editing_text_.clear();
}

}  // namespace gtk_ui
}  // namespace kestrune
