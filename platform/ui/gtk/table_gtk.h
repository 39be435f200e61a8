// The table window of the desktop back-end (ui.h's TableWindow): a GTK window
// with a one-column editable, sortable list and an add and a delete button.
// Rows are updated in place on reloadData, so an unchanged list keeps its
// selection; an edit ends as Enter would before a button or the header acts,
// and leaving a cell keeps what was typed. Main thread, after gtk_init.
#ifndef KESTRUNE_PLATFORM_UI_GTK_TABLE_GTK_H_
#define KESTRUNE_PLATFORM_UI_GTK_TABLE_GTK_H_

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/gtk/gtk_support.h"
#include "platform/ui/ui.h"

namespace kestrune {
namespace gtk_ui {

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
  // A hidden window laid out as `layout`; its buttons call `add` and
  // `remove` after an open edit has ended. `host` is borrowed and must
  // outlive the window.
  GtkTableImpl(Host* host, const TableWindowSpec& layout, std::function<void()> add,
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

  Host* host_;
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

}  // namespace gtk_ui
}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_GTK_TABLE_GTK_H_
