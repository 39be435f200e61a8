// A preference-pane window for tests: it records what the owner shows and
// lets a test act as the user (change a switch, click the lock, press a
// button, edit a cell).
#ifndef KESTRUNE_PLATFORM_UI_PANE_FAKE_H_
#define KESTRUNE_PLATFORM_UI_PANE_FAKE_H_

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace kestrune {

// Stands in for a settings window with plain objects and no display. The add methods store a fake
// control with the owner's callback, under its identifier where it has one, and return a raw
// pointer into the window's storage. The user-side methods then run those callbacks, or the
// table's delegate, directly on the caller's stack, so their effects are complete when the call
// returns. A test reaches the controls through the public maps, keyed by the identifiers the owner
// chose, and an identifier must be used once per kind: adding it again destroys the earlier
// control and leaves its pointer dangling.
class FakePaneWindow : public PaneWindow {
 public:
  class FakeSwitch : public PaneSwitch {
   public:
    int state() const override { return state_; }
    // Doesn't run changed, so an owner can put a value back from inside its own callback without
    // recursion.
    void setState(int state) override { state_ = state; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    // The user's side: refused (false) while disabled.
    bool Change(int state) {
      if (!enabled_) return false;
      // Stored before the callback, so state() already gives the new value there. If the callback
      // sets it back, Change still returns true.
      state_ = state;
      if (changed) changed(state);
      return true;
    }
    PaneSwitchSpec shape;
    std::function<void(int)> changed;

   private:
    int state_ = 0;
    bool enabled_ = true;
  };
  class FakeLabel : public PaneLabel {
   public:
    void setStringValue(const std::string& text) override { text_ = text; }
    std::string stringValue() const override { return text_; }

   private:
    std::string text_;
  };
  class FakeLock : public PaneLock {
   public:
    void setLocked(bool locked) override { locked_ = locked; }
    bool isLocked() const override { return locked_; }
    void Click() {
      // Passes the current state as the request: while locked, clicked(true) asks to unlock. The
      // click itself leaves locked_ alone; it changes only when the owner calls setLocked.
      if (clicked) clicked(locked_);
    }
    std::function<void(bool)> clicked;

   private:
    bool locked_ = true;
  };
  class FakeButton : public Button {
   public:
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    bool Press() {
      if (!enabled_) return false;
      // True means the press was accepted, even when no callback is set.
      if (pressed) pressed();
      return true;
    }
    std::function<void()> pressed;

   private:
    bool enabled_ = true;
  };
  class FakeTable : public PaneTable {
   public:
    void setDataSource(TableDataSource* source) override { source_ = source; }
    void setDelegate(TableViewDelegate* delegate) override { delegate_ = delegate; }
    // Only counts. Rows aren't cached, so Column reads the source afresh, and the selection
    // survives a reload.
    void reloadData() override { ++reloads; }
    // Goes through Select, so the delegate is told even when nothing was selected.
    void deselectAll() override { Select({}); }
    std::vector<SortDescriptor> sortDescriptors() const override { return sort_; }
    // A click on a sortable column's header: tells the delegate.
    void SetSortDescriptors(std::vector<SortDescriptor> sort) {
      // Copied first because the delegate gets the old order as an argument while
      // sortDescriptors() already returns the new one.
      std::vector<SortDescriptor> previous = sort_;
      sort_ = std::move(sort);
      if (delegate_ != nullptr) delegate_->tableViewSortDescriptorsDidChange(this, previous);
    }
    long columnWithIdentifier(const std::string& id) const override {
      for (size_t i = 0; i < shape.columns.size(); ++i) {
        if (shape.columns[i].identifier == id) return static_cast<long>(i);
      }
      return -1;
    }
    // Records the request without starting an edit: editedRow() stays -1 until the test calls
    // EndEditing.
    void editColumn(long column, long row, bool) override {
      edit_column = column;
      edit_row = row;
    }
    std::vector<long> selectedRowIndexes() const override {
      // The set gives ascending rows without duplicates: selecting {3, 1} returns 1, 3.
      return std::vector<long>(selection_.begin(), selection_.end());
    }
    long numberOfSelectedRows() const override { return static_cast<long>(selection_.size()); }
    long editedRow() const override { return edited_row_; }
    std::string stringValue() const override { return text_; }
    std::string editedColumn() const override { return edited_column_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const { return enabled_; }

    // The user's side.
    void Select(std::set<long> rows) {
      selection_ = std::move(rows);
      if (delegate_ != nullptr) delegate_->tableViewSelectionDidChange(this);
    }
    void EndEditing(long row, const std::string& column, const std::string& text) {
      // The delegate reads the row, column and text back through the getters, so they must be set
      // before it is called. Afterwards the row returns to -1 and the text is emptied.
      edited_row_ = row;
      edited_column_ = column;
      text_ = text;
      if (delegate_ != nullptr) delegate_->controlTextDidEndEditing(this);
      edited_row_ = -1;
      text_.clear();
    }
    std::vector<std::string> Column(const std::string& column) {
      std::vector<std::string> out;
      // Without a data source there are no rows, and the result is empty.
      long n = source_ != nullptr ? source_->numberOfRowsInTableView(this) : 0;
      for (long r = 0; r < n; ++r) out.push_back(source_->objectValueForTableColumn(this, column, r));
      return out;
    }
    std::string ToolTip(const std::string& column, long row) {
      return source_ != nullptr ? source_->toolTipForTableColumn(this, column, row) : "";
    }

    PaneTableSpec shape;
    FakeButton add_button, delete_button;
    int reloads = 0;
    long edit_column = -1, edit_row = -1;

   private:
    std::vector<SortDescriptor> sort_;
    TableDataSource* source_ = nullptr;
    TableViewDelegate* delegate_ = nullptr;
    std::set<long> selection_;
    long edited_row_ = -1;
    std::string edited_column_;
    std::string text_;
    bool enabled_ = true;
  };

  FakePaneWindow(std::string identifier, std::string title)
      : identifier(std::move(identifier)), title(std::move(title)) {}

  void makeKeyAndOrderFront() override { ++shown; }
  PaneSwitch* addSwitch(const PaneSwitchSpec& shape, std::function<void(int)> changed) override {
    auto s = std::make_unique<FakeSwitch>();
    s->shape = shape;
    s->changed = std::move(changed);
    // Taken before the move, which leaves s null.
    FakeSwitch* raw = s.get();
    switches[shape.identifier] = std::move(s);
    return raw;
  }
  PaneLabel* addLabel(const std::string& id) override {
    labels[id] = std::make_unique<FakeLabel>();
    return labels[id].get();
  }
  Button* addButton(const std::string& id, const std::string&, std::function<void()> pressed) override {
    buttons[id] = std::make_unique<FakeButton>();
    buttons[id]->pressed = std::move(pressed);
    return buttons[id].get();
  }
  PaneLock* addLock(std::function<void(bool)> clicked) override {
    lock = std::make_unique<FakeLock>();
    lock->clicked = std::move(clicked);
    return lock.get();
  }
  PaneTableParts addTable(const PaneTableSpec& shape, std::function<void()> add,
                          std::function<void()> remove) override {
    auto t = std::make_unique<FakeTable>();
    t->shape = shape;
    t->add_button.pressed = std::move(add);
    t->delete_button.pressed = std::move(remove);
    FakeTable* raw = t.get();
    tables[shape.identifier] = std::move(t);
    // Both buttons exist inside the table, but the owner gets null for one whose title is empty.
    return PaneTableParts{raw, shape.add_title.empty() ? nullptr : &raw->add_button,
                          shape.delete_title.empty() ? nullptr : &raw->delete_button};
  }
  void setWindowWillClose(std::function<void()> closing) override { this->closing = std::move(closing); }
  void setWindowShouldClose(std::function<bool()> should) override { should_close = std::move(should); }
  // The user closes the window: false when it was kept open.
  bool Close() {
    // Asked first: a refusal returns before closing runs. With no callback set, the window closes.
    if (should_close && !should_close()) return false;
    if (closing) closing();
    return true;
  }

  std::string identifier, title;
  // Counts calls to makeKeyAndOrderFront; 0 means never shown.
  int shown = 0;
  std::map<std::string, std::unique_ptr<FakeSwitch>> switches;
  std::map<std::string, std::unique_ptr<FakeLabel>> labels;
  std::map<std::string, std::unique_ptr<FakeButton>> buttons;
  std::unique_ptr<FakeLock> lock;
  std::map<std::string, std::unique_ptr<FakeTable>> tables;
  std::function<void()> closing;
  std::function<bool()> should_close;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_PANE_FAKE_H_
