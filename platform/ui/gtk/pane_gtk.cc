#include "platform/ui/gtk/pane_gtk.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/ui/gtk/gtk_support.h"

namespace kestrune {

namespace {

template <typename Fn>
GCallback Callback(Fn* fn) {
  return reinterpret_cast<GCallback>(fn);
}

// GTK needs valid UTF-8 in every text: bad bytes become U+FFFD.
std::string Utf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

class GtkPaneButton : public Button {
 public:
  explicit GtkPaneButton(GtkWidget* w) : widget_(w) {}
  void setEnabled(bool enabled) override { gtk_widget_set_sensitive(widget_, enabled); }
  bool isEnabled() const override { return gtk_widget_get_sensitive(widget_); }

 private:
  GtkWidget* widget_;
};

class GtkPaneSwitch : public PaneSwitch {
 public:
  GtkPaneSwitch(const PaneSwitchSpec& shape, std::function<void(int)> changed)
      : values_(shape.values.size()), changed_(std::move(changed)) {
    if (values_ == 2) {
      control_ = gtk_switch_new();
      g_signal_connect(control_, "notify::active", Callback(+[](GObject*, GParamSpec*, gpointer data) {
                         auto* self = static_cast<GtkPaneSwitch*>(data);
                         self->UserChanged(gtk_switch_get_active(GTK_SWITCH(self->control_)) ? 1 : 0);
                       }),
                       this);
    } else {
      control_ = gtk_combo_box_text_new();
      for (const std::string& v : shape.values) {
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(control_), Utf8(v).c_str());
      }
      g_signal_connect(control_, "changed", Callback(+[](GtkComboBox* box, gpointer data) {
                         static_cast<GtkPaneSwitch*>(data)->UserChanged(gtk_combo_box_get_active(box));
                       }),
                       this);
    }
    gtk_widget_set_name(control_, shape.identifier.c_str());
    gtk_widget_set_valign(control_, GTK_ALIGN_CENTER);
    // A switch shows no text and a list shows its value: the title is what
    // a screen reader says it is, the sentence what it does.
    gtk_ui::SetAccessibleName(control_, shape.title, shape.description);
  }
  int state() const override { return state_; }
  void setState(int state) override {
    state_ = state;
    quiet_ = true;
    if (values_ == 2) {
      gtk_switch_set_active(GTK_SWITCH(control_), state == 1);
    } else {
      gtk_combo_box_set_active(GTK_COMBO_BOX(control_), state >= 0 && state < values_ ? state : -1);
    }
    quiet_ = false;
  }
  void setEnabled(bool enabled) override { gtk_widget_set_sensitive(control_, enabled); }
  bool isEnabled() const override { return gtk_widget_get_sensitive(control_); }
  GtkWidget* widget() const { return control_; }

 private:
  void UserChanged(int state) {
    if (quiet_ || state < 0 || state == state_) return;
    state_ = state;
    if (changed_) changed_(state);
  }

  int values_;
  std::function<void(int)> changed_;
  GtkWidget* control_;
  int state_ = -1;
  bool quiet_ = false;
};

class GtkPaneLabel : public PaneLabel {
 public:
  explicit GtkPaneLabel(const std::string& id) {
    label_ = gtk_label_new("");
    gtk_widget_set_name(label_, id.c_str());
    gtk_label_set_xalign(GTK_LABEL(label_), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
    gtk_label_set_selectable(GTK_LABEL(label_), TRUE);
    gtk_widget_set_no_show_all(label_, TRUE);
  }
  void setStringValue(const std::string& text) override {
    text_ = text;
    gtk_label_set_text(GTK_LABEL(label_), Utf8(text).c_str());
    gtk_widget_set_visible(label_, !text.empty());
  }
  std::string stringValue() const override { return text_; }
  GtkWidget* widget() const { return label_; }

 private:
  GtkWidget* label_;
  std::string text_;
};

class GtkPaneLock : public PaneLock {
 public:
  explicit GtkPaneLock(std::function<void(bool)> clicked) : clicked_(std::move(clicked)) {
    button_ = gtk_button_new();
    gtk_widget_set_name(button_, "lock");
    gtk_button_set_always_show_image(GTK_BUTTON(button_), TRUE);
    gtk_widget_set_halign(button_, GTK_ALIGN_START);
    g_signal_connect(button_, "clicked", Callback(+[](GtkButton*, gpointer data) {
                       auto* self = static_cast<GtkPaneLock*>(data);
                       if (self->clicked_) self->clicked_(self->locked_);
                     }),
                     this);
    setLocked(true);
  }
  void setLocked(bool locked) override {
    locked_ = locked;
    gtk_button_set_label(GTK_BUTTON(button_), locked ? "Click the lock to make changes."
                                                     : "Click the lock to prevent further changes.");
    gtk_button_set_image(GTK_BUTTON(button_),
                         gtk_image_new_from_icon_name(locked ? "changes-prevent" : "changes-allow",
                                                      GTK_ICON_SIZE_BUTTON));
  }
  bool isLocked() const override { return locked_; }
  GtkWidget* widget() const { return button_; }

 private:
  std::function<void(bool)> clicked_;
  GtkWidget* button_;
  bool locked_ = true;
};

class GtkPaneTable : public PaneTable {
 public:
  GtkPaneTable(const PaneTableSpec& shape, std::function<void()> add, std::function<void()> remove)
      : shape_(shape), add_(std::move(add)), remove_(std::move(remove)) {
    std::vector<GType> types(shape_.columns.size(), G_TYPE_STRING);
    store_ = gtk_list_store_newv(static_cast<gint>(types.size()), types.data());
    view_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
    g_object_unref(store_);
    gtk_widget_set_name(view_, shape_.identifier.c_str());
    gtk_ui::SetAccessibleName(view_, shape_.title.empty() ? shape_.identifier : shape_.title);
    for (size_t i = 0; i < shape_.columns.size(); ++i) {
      GtkCellRenderer* r = gtk_cell_renderer_text_new();
      g_object_set(r, "editable", shape_.columns[i].editable ? TRUE : FALSE, "ellipsize",
                   shape_.columns[i].expand ? PANGO_ELLIPSIZE_MIDDLE : PANGO_ELLIPSIZE_NONE, nullptr);
      g_object_set_data(G_OBJECT(r), "column", GINT_TO_POINTER(static_cast<int>(i)));
      GtkTreeViewColumn* c = gtk_tree_view_column_new_with_attributes(Utf8(shape_.columns[i].title).c_str(), r,
                                                                      "text", static_cast<gint>(i), nullptr);
      gtk_tree_view_column_set_resizable(c, TRUE);
      gtk_tree_view_column_set_expand(c, shape_.columns[i].expand);
      if (shape_.columns[i].expand) gtk_tree_view_column_set_min_width(c, 160);
      gtk_tree_view_append_column(GTK_TREE_VIEW(view_), c);
      if (shape_.columns[i].sortable) {
        // A click on the header sorts by it, ascending first, then
        // alternating; the data source orders the rows.
        gtk_tree_view_column_set_clickable(c, TRUE);
        g_object_set_data(G_OBJECT(c), "column", GINT_TO_POINTER(static_cast<int>(i)));
        g_signal_connect(c, "clicked", Callback(+[](GtkTreeViewColumn* col, gpointer d) {
                           auto* self = static_cast<GtkPaneTable*>(d);
                           int i = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(col), "column"));
                           self->SortBy(static_cast<size_t>(i));
                         }),
                         this);
      }
      columns_.push_back(c);
      renderers_.push_back(r);
      g_signal_connect(r, "edited", Callback(+[](GtkCellRendererText* cell, gchar* path, gchar* text, gpointer d) {
                         auto* self = static_cast<GtkPaneTable*>(d);
                         int col = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(cell), "column"));
                         self->EndEditing(atol(path), col, text);
                       }),
                       this);
    }
    selection_ = gtk_tree_view_get_selection(GTK_TREE_VIEW(view_));
    gtk_tree_selection_set_mode(selection_, GTK_SELECTION_MULTIPLE);
    g_signal_connect(selection_, "changed", Callback(+[](GtkTreeSelection*, gpointer d) {
                       auto* self = static_cast<GtkPaneTable*>(d);
                       if (!self->quiet_ && self->delegate_ != nullptr) self->delegate_->tableViewSelectionDidChange(self);
                     }),
                     this);
    gtk_widget_set_has_tooltip(view_, TRUE);
    g_signal_connect(view_, "query-tooltip",
                     Callback(+[](GtkWidget* w, gint x, gint y, gboolean keyboard, GtkTooltip* tip, gpointer d) -> gboolean {
                       return static_cast<GtkPaneTable*>(d)->QueryTooltip(w, x, y, keyboard, tip);
                     }),
                     this);

    scroll_ = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll_), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll_), GTK_SHADOW_IN);
    gtk_widget_set_vexpand(scroll_, TRUE);
    // Room for a few rows at least; the window's size gives it the rest.
    gtk_widget_set_size_request(scroll_, -1, 90);
    gtk_container_add(GTK_CONTAINER(scroll_), view_);

    buttons_ = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons_), GTK_BUTTONBOX_START);
    gtk_box_set_spacing(GTK_BOX(buttons_), 6);
    // A button whose title is empty is not made: the table has none.
    add_button_ = AddButton(shape_.add_title, true);
    delete_button_ = AddButton(shape_.delete_title, false);
  }

  void setDataSource(TableDataSource* source) override { source_ = source; }
  void setDelegate(TableViewDelegate* delegate) override { delegate_ = delegate; }
  void reloadData() override {
    long rows = source_ != nullptr ? source_->numberOfRowsInTableView(this) : 0;
    long had = gtk_tree_model_iter_n_children(GTK_TREE_MODEL(store_), nullptr);
    long selected = numberOfSelectedRows();
    quiet_ = true;
    if (rows != had) gtk_tree_selection_unselect_all(selection_);
    // Rows are updated in place, so an unchanged list keeps its selection
    // and an open cell editor.
    GtkTreeIter iter;
    bool valid = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store_), &iter);
    for (long r = 0; r < rows; ++r) {
      if (!valid) gtk_list_store_append(store_, &iter);
      for (size_t c = 0; c < shape_.columns.size(); ++c) {
        std::string text = Utf8(source_->objectValueForTableColumn(this, shape_.columns[c].identifier, r));
        gchar* old = nullptr;
        gtk_tree_model_get(GTK_TREE_MODEL(store_), &iter, static_cast<gint>(c), &old, -1);
        if (old == nullptr || text != old) {
          gtk_list_store_set(store_, &iter, static_cast<gint>(c), text.c_str(), -1);
        }
        g_free(old);
      }
      valid = gtk_tree_model_iter_next(GTK_TREE_MODEL(store_), &iter);
    }
    while (valid) valid = gtk_list_store_remove(store_, &iter);
    quiet_ = false;
    if (rows != had && selected > 0 && delegate_ != nullptr) delegate_->tableViewSelectionDidChange(this);
  }
  void deselectAll() override { gtk_tree_selection_unselect_all(selection_); }
  std::vector<SortDescriptor> sortDescriptors() const override { return sort_; }
  void SortBy(size_t column) {
    std::vector<SortDescriptor> previous = sort_;
    const std::string& key = shape_.columns[column].identifier;
    bool ascending = !(!previous.empty() && previous[0].key == key && previous[0].ascending);
    sort_ = {SortDescriptor{key, ascending}};
    for (size_t i = 0; i < columns_.size(); ++i) {
      gtk_tree_view_column_set_sort_indicator(columns_[i], i == column ? TRUE : FALSE);
    }
    gtk_tree_view_column_set_sort_order(columns_[column],
                                        ascending ? GTK_SORT_ASCENDING : GTK_SORT_DESCENDING);
    if (delegate_ != nullptr) delegate_->tableViewSortDescriptorsDidChange(this, previous);
  }
  long columnWithIdentifier(const std::string& id) const override {
    for (size_t i = 0; i < shape_.columns.size(); ++i) {
      if (shape_.columns[i].identifier == id) return static_cast<long>(i);
    }
    return -1;
  }
  void editColumn(long column, long row, bool) override {
    long rows = gtk_tree_model_iter_n_children(GTK_TREE_MODEL(store_), nullptr);
    if (column < 0 || static_cast<size_t>(column) >= columns_.size() || row < 0 || row >= rows) return;
    GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(row), -1);
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(view_), path, columns_[column], FALSE, 0, 0);
    gtk_widget_grab_focus(view_);
    gtk_tree_view_set_cursor_on_cell(GTK_TREE_VIEW(view_), path, columns_[column], renderers_[column], TRUE);
    gtk_tree_path_free(path);
  }
  std::vector<long> selectedRowIndexes() const override {
    std::vector<long> rows;
    GList* paths = gtk_tree_selection_get_selected_rows(selection_, nullptr);
    for (GList* p = paths; p != nullptr; p = p->next) {
      gint* indices = gtk_tree_path_get_indices(static_cast<GtkTreePath*>(p->data));
      if (indices != nullptr) rows.push_back(indices[0]);
    }
    g_list_free_full(paths, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    return rows;
  }
  long numberOfSelectedRows() const override { return gtk_tree_selection_count_selected_rows(selection_); }
  long editedRow() const override { return edited_row_; }
  std::string stringValue() const override { return text_; }
  std::string editedColumn() const override { return edited_column_; }
  void setEnabled(bool enabled) override { gtk_widget_set_sensitive(view_, enabled); }

  Button* add_button() { return add_button_.get(); }
  Button* delete_button() { return delete_button_.get(); }
  GtkWidget* scroll() const { return scroll_; }
  bool among_settings() const { return shape_.among_settings; }
  GtkWidget* buttons() const { return buttons_; }

 private:
  void EndEditing(long row, int column, const std::string& text) {
    if (column < 0 || static_cast<size_t>(column) >= shape_.columns.size()) return;
    edited_row_ = row;
    edited_column_ = shape_.columns[column].identifier;
    text_ = text;
    if (delegate_ != nullptr) delegate_->controlTextDidEndEditing(this);
    edited_row_ = -1;
    edited_column_.clear();
    text_.clear();
  }

  // The add (`add`) or the delete button of the row below the table, named
  // after the table; none for an empty title.
  std::unique_ptr<GtkPaneButton> AddButton(const std::string& title, bool add) {
    if (title.empty()) return nullptr;
    GtkWidget* b = gtk_button_new_with_label(Utf8(title).c_str());
    gtk_widget_set_name(b, (shape_.identifier + (add ? "-add" : "-delete")).c_str());
    void (*clicked)(GtkButton*, gpointer) = +[](GtkButton*, gpointer d) {
      auto* self = static_cast<GtkPaneTable*>(d);
      if (self->remove_) self->remove_();
    };
    if (add) {
      clicked = +[](GtkButton*, gpointer d) {
        auto* self = static_cast<GtkPaneTable*>(d);
        if (self->add_) self->add_();
      };
    }
    g_signal_connect(b, "clicked", Callback(clicked), this);
    gtk_container_add(GTK_CONTAINER(buttons_), b);
    return std::make_unique<GtkPaneButton>(b);
  }

  gboolean QueryTooltip(GtkWidget* w, gint x, gint y, gboolean keyboard, GtkTooltip* tip) {
    GtkTreeModel* model = nullptr;
    GtkTreePath* path = nullptr;
    GtkTreeIter iter;
    if (source_ == nullptr ||
        !gtk_tree_view_get_tooltip_context(GTK_TREE_VIEW(w), &x, &y, keyboard, &model, &path, &iter)) {
      return FALSE;
    }
    gint bx = 0, by = 0;
    gtk_tree_view_convert_widget_to_bin_window_coords(GTK_TREE_VIEW(w), x, y, &bx, &by);
    GtkTreeViewColumn* column = nullptr;
    GtkTreePath* at = nullptr;
    long index = -1;
    if (gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(w), bx, by, &at, &column, nullptr, nullptr)) {
      for (size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i] == column) index = static_cast<long>(i);
      }
      gtk_tree_path_free(at);
    }
    gint* indices = gtk_tree_path_get_indices(path);
    std::string text;
    if (index >= 0 && indices != nullptr) {
      text = source_->toolTipForTableColumn(this, shape_.columns[index].identifier, indices[0]);
    }
    if (!text.empty()) {
      gtk_tooltip_set_text(tip, Utf8(text).c_str());
      gtk_tree_view_set_tooltip_cell(GTK_TREE_VIEW(w), tip, path, column, nullptr);
    }
    gtk_tree_path_free(path);
    return text.empty() ? FALSE : TRUE;
  }

  PaneTableSpec shape_;
  std::function<void()> add_, remove_;
  TableDataSource* source_ = nullptr;
  TableViewDelegate* delegate_ = nullptr;
  std::vector<SortDescriptor> sort_;
  GtkListStore* store_;
  GtkWidget* view_;
  GtkWidget* scroll_;
  GtkWidget* buttons_;
  GtkTreeSelection* selection_;
  std::vector<GtkTreeViewColumn*> columns_;
  std::vector<GtkCellRenderer*> renderers_;
  std::unique_ptr<GtkPaneButton> add_button_, delete_button_;
  long edited_row_ = -1;
  std::string edited_column_;
  std::string text_;
  bool quiet_ = false;
};

class GtkPaneWindow : public PaneWindow {
 public:
  GtkPaneWindow(const std::string& identifier, const std::string& title) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_widget_set_name(window_, identifier.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), Utf8(title).c_str());
    SetDefaultSizeWithinScreen();
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    g_signal_connect(window_, "delete-event", Callback(+[](GtkWidget* w, GdkEvent*, gpointer d) -> gboolean {
                       auto* self = static_cast<GtkPaneWindow*>(d);
                       // Asked first: the owner may keep the window open
                       // (unapplied changes, and the user chose to stay).
                       if (self->should_close_ && !self->should_close_()) return TRUE;
                       gtk_widget_hide(w);
                       std::function<void()> closing = std::move(self->closing_);
                       self->closing_ = nullptr;
                       if (closing) closing();
                       return TRUE;
                     }),
                     this);
    // The lock at the top and a table with its buttons at the bottom stay
    // in view; the settings between them scroll, so that the window fits a
    // small screen (1366x768, or half of it at a scale of 2) with every
    // button reachable.
    outer_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(outer_), 14);
    gtk_container_add(GTK_CONTAINER(window_), outer_);
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_name(box_, "settings");
    settings_ = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(settings_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(settings_), TRUE);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(settings_), 80);
    // Without a cap the settings would ask for all their height, lists
    // among them included, and leave the table below its few minimum rows.
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(settings_), 420);
    gtk_widget_set_vexpand(settings_, TRUE);
    gtk_container_add(GTK_CONTAINER(settings_), box_);
    // A control reached with Tab scrolls into view.
    gtk_container_set_focus_vadjustment(GTK_CONTAINER(box_),
                                        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(settings_)));
    gtk_box_pack_start(GTK_BOX(outer_), settings_, TRUE, TRUE, 0);
  }
  ~GtkPaneWindow() override {
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  void makeKeyAndOrderFront() override {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  PaneSwitch* addSwitch(const PaneSwitchSpec& shape, std::function<void(int)> changed) override {
    auto s = std::make_unique<GtkPaneSwitch>(shape, std::move(changed));
    if (!tables_.empty()) {
      // In the last table's row of buttons, at the left, its title before
      // it (the sentence is its tooltip and accessible description): it
      // belongs to what those buttons do.
      GtkWidget* row = tables_.back()->buttons();
      GtkWidget* pair = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      GtkWidget* title = gtk_label_new(Utf8(shape.title).c_str());
      gtk_label_set_mnemonic_widget(GTK_LABEL(title), s->widget());
      gtk_widget_set_tooltip_text(s->widget(), Utf8(shape.description).c_str());
      gtk_box_pack_start(GTK_BOX(pair), title, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(pair), s->widget(), FALSE, FALSE, 0);
      gtk_container_add(GTK_CONTAINER(row), pair);
      switches_.push_back(std::move(s));
      return switches_.back().get();
    }
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    GtkWidget* title = gtk_label_new(nullptr);
    gchar* markup = g_markup_printf_escaped("<b>%s</b>", Utf8(shape.title).c_str());
    gtk_label_set_markup(GTK_LABEL(title), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    GtkWidget* sentence = gtk_label_new(Utf8(shape.description).c_str());
    gtk_label_set_xalign(GTK_LABEL(sentence), 0);
    gtk_label_set_line_wrap(GTK_LABEL(sentence), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(sentence), "dim-label");
    gtk_box_pack_start(GTK_BOX(texts), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), sentence, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), s->widget(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box_), row, FALSE, FALSE, 0);
    switches_.push_back(std::move(s));
    return switches_.back().get();
  }
  PaneLabel* addLabel(const std::string& identifier) override {
    labels_.push_back(std::make_unique<GtkPaneLabel>(identifier));
    // Below a table a line stays in view with it; above, it scrolls with
    // the settings.
    gtk_box_pack_start(GTK_BOX(pinned_table_ ? outer_ : box_), labels_.back()->widget(), FALSE, FALSE, 0);
    return labels_.back().get();
  }
  Button* addButton(const std::string& identifier, const std::string& title, std::function<void()> pressed) override {
    GtkWidget* b = gtk_button_new_with_label(Utf8(title).c_str());
    gtk_widget_set_name(b, identifier.c_str());

    auto* heap = new std::function<void()>(std::move(pressed));
    g_signal_connect_data(b, "clicked", Callback(+[](GtkButton*, gpointer d) {
                            (*static_cast<std::function<void()>*>(d))();
                          }),
                          heap, +[](gpointer d, GClosure*) { delete static_cast<std::function<void()>*>(d); },
                          GConnectFlags(0));
    if (!tables_.empty()) {
      // Beside the last table's own buttons, at the right end of their row.
      GtkWidget* row = tables_.back()->buttons();
      gtk_container_add(GTK_CONTAINER(row), b);
      gtk_button_box_set_child_secondary(GTK_BUTTON_BOX(row), b, TRUE);
    } else {
      gtk_widget_set_halign(b, GTK_ALIGN_END);
      gtk_box_pack_start(GTK_BOX(box_), b, FALSE, FALSE, 0);
    }
    buttons_.push_back(std::make_unique<GtkPaneButton>(b));
    return buttons_.back().get();
  }
  PaneLock* addLock(std::function<void(bool)> clicked) override {
    lock_ = std::make_unique<GtkPaneLock>(std::move(clicked));
    // Above the scrolling settings, whenever it is added: it says whether
    // anything below can be changed.
    GtkWidget* separator = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_box_pack_start(GTK_BOX(outer_), lock_->widget(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(outer_), separator, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(outer_), lock_->widget(), 0);
    gtk_box_reorder_child(GTK_BOX(outer_), separator, 1);
    return lock_.get();
  }
  PaneTableParts addTable(const PaneTableSpec& shape, std::function<void()> add,
                          std::function<void()> remove) override {
    auto t = std::make_unique<GtkPaneTable>(shape, std::move(add), std::move(remove));
    if (shape.among_settings) {
      // A few rows high, in the scrolling settings: the window keeps
      // fitting a small screen whatever the number of lists.
      GtkWidget* title = gtk_label_new(nullptr);
      gchar* markup = g_markup_printf_escaped("<b>%s</b>", Utf8(shape.title).c_str());
      gtk_label_set_markup(GTK_LABEL(title), markup);
      g_free(markup);
      gtk_label_set_xalign(GTK_LABEL(title), 0);
      gtk_widget_set_vexpand(t->scroll(), FALSE);
      gtk_widget_set_size_request(t->scroll(), -1, 110);
      gtk_box_pack_start(GTK_BOX(box_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box_), title, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box_), t->scroll(), FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box_), t->buttons(), FALSE, FALSE, 0);
      tables_.push_back(std::move(t));
      GtkPaneTable* raw = tables_.back().get();
      return PaneTableParts{raw, raw->add_button(), raw->delete_button()};
    }
    pinned_table_ = true;
    gtk_box_pack_start(GTK_BOX(outer_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(outer_), t->scroll(), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(outer_), t->buttons(), FALSE, FALSE, 0);
    tables_.push_back(std::move(t));
    GtkPaneTable* raw = tables_.back().get();
    return PaneTableParts{raw, raw->add_button(), raw->delete_button()};
  }
  void setWindowWillClose(std::function<void()> closing) override { closing_ = std::move(closing); }
  void setWindowShouldClose(std::function<bool()> should) override { should_close_ = std::move(should); }

 private:
  // 900x720 where the screen has room, else nine tenths of its work area
  // (in the display's own units, so a scale of 2 halves it).
  void SetDefaultSizeWithinScreen() {
    int width = 900, height = 720;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor != nullptr) {
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      width = std::min(width, area.width * 9 / 10);
      height = std::min(height, area.height * 9 / 10);
    }
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  }

  GtkWidget* window_;
  GtkWidget* outer_;
  GtkWidget* settings_;
  GtkWidget* box_;
  std::vector<std::unique_ptr<GtkPaneSwitch>> switches_;
  std::vector<std::unique_ptr<GtkPaneLabel>> labels_;
  std::vector<std::unique_ptr<GtkPaneButton>> buttons_;
  std::unique_ptr<GtkPaneLock> lock_;
  std::vector<std::unique_ptr<GtkPaneTable>> tables_;
  // Whether a table below the settings was added: lines after it go below
  // the settings too.
  bool pinned_table_ = false;
  std::function<void()> closing_;
  std::function<bool()> should_close_;
};

}  // namespace

std::unique_ptr<PaneWindow> NewGtkPaneWindow(const std::string& identifier, const std::string& title) {
  return std::make_unique<GtkPaneWindow>(identifier, title);
}

}  // namespace kestrune
