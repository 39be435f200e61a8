// An in-memory user interface for tests: records what the application shows
// (menu states, notifications, alerts, errors, posted names, windows) and
// lets a test play the user (click an item or a notification, answer an
// alert, select, edit and sort table rows, press buttons).
//
// Threading: deliverNotification and performOnMainThread may be called from
// any thread; everything else, and every inspection, from the test's thread.
#ifndef KESTRUNE_PLATFORM_UI_UI_FAKE_H_
#define KESTRUNE_PLATFORM_UI_UI_FAKE_H_

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/pane_fake.h"
#include "platform/ui/ui.h"
#include "platform/ui/user_defaults_fake.h"

namespace kestrune {

class FakeMenuItem : public MenuItem {
 public:
  FakeMenuItem(std::string title, std::string id, Action action)
      : title_(std::move(title)), id_(std::move(id)), action_(std::move(action)) {}
  std::string identifier() const override { return id_; }
  std::string title() const override { return title_; }
  int state() const override { return state_; }
  void setState(int state) override {
    state_ = state;
    ++set_state_calls;
  }
  // Plays a click on the item.
  void Click() {
    if (action_) action_(this);
  }
  int set_state_calls = 0;

 private:
  std::string title_, id_;
  Action action_;
  int state_ = NSOffState;
};

class FakeMenu : public Menu {
 public:
  MenuItem* addItemWithTitle(const std::string& title, const std::string& identifier,
                             MenuItem::Action action) override;
  std::vector<MenuItem*> itemArray() const override;
  // The item with `identifier`, or null.
  FakeMenuItem* Find(const std::string& identifier) const;
  void setDelegate(MenuDelegate* delegate) override { delegate_ = delegate; }
  MenuDelegate* delegate() const { return delegate_; }
  // Plays the menu's opening: tells the delegate.
  void Open() {
    if (delegate_ != nullptr) delegate_->menuWillOpen(this);
  }

 private:
  MenuDelegate* delegate_ = nullptr;
  std::vector<std::unique_ptr<FakeMenuItem>> items_;
};

class FakeStatusItem : public StatusItem {
 public:
  void setMenu(Menu* menu) override { this->menu = menu; }
  void setToolTip(const std::string& text) override { tooltip = text; }
  void setImageNamed(const std::string& name) override { image = name; }
  void setHighlightMode(bool on) override { highlight = on; }
  Menu* menu = nullptr;
  std::string tooltip, image;
  bool highlight = false;
  double length = 0;
};

// Counts deliveries; keeps them unless `keep` is false (for benchmarks).
class FakeUserNotificationCenter : public UserNotificationCenter {
 public:
  explicit FakeUserNotificationCenter(bool keep = true) : keep_(keep) {}
  void setDelegate(UserNotificationCenterDelegate* delegate) override { delegate_ = delegate; }
  void deliverNotification(const UserNotification& notification) override;
  void showDeliveredNotifications() override { shown_lists_.fetch_add(1); }
  // How often showDeliveredNotifications was called.
  long shown_lists() const { return shown_lists_.load(); }
  UserNotificationCenterDelegate* delegate() const { return delegate_.load(); }
  std::vector<UserNotification> delivered() const;
  long count() const { return count_.load(); }
  void Clear();
  // Plays a click on the `index`-th delivered notification (0-based).
  void Activate(size_t index);

 private:
  bool keep_;
  std::atomic<UserNotificationCenterDelegate*> delegate_{nullptr};
  std::atomic<long> count_{0};
  std::atomic<long> shown_lists_{0};
  mutable std::mutex mu_;
  std::vector<UserNotification> delivered_;
};

// What one alert showed.
struct ShownAlert {
  std::string message, informative;
  std::vector<std::string> buttons;
  std::map<long, std::string> tooltips;  // by button index
  int style = -1;
  long result = 0;
};

class FakeTableView : public TableView, public Window {
 public:
  class FakeButton : public Button {
   public:
    void setEnabled(bool enabled) override {
      this->enabled = enabled;
      ++set_enabled_calls;
    }
    bool isEnabled() const override { return enabled; }
    bool enabled = false;
    int set_enabled_calls = 0;
  };

  FakeTableView(TableWindowSpec layout, std::function<void()> add, std::function<void()> remove);

  void setDataSource(TableDataSource* source) override { source_ = source; }
  void setDelegate(TableViewDelegate* delegate) override { delegate_ = delegate; }
  void reloadData() override { ++reloads; }
  void deselectAll() override;
  std::vector<SortDescriptor> sortDescriptors() const override { return sort_; }
  long columnWithIdentifier(const std::string& identifier) const override;
  void editColumn(long column, long row, bool select) override;
  std::vector<long> selectedRowIndexes() const override;
  long numberOfSelectedRows() const override { return static_cast<long>(selection_.size()); }
  long editedRow() const override { return edited_row_; }
  std::string stringValue() const override { return text_; }
  void makeKeyAndOrderFront() override { ++shown; }

  // The user's side.
  void Select(std::set<long> rows);  // tells the delegate
  void EndEditing(long row, const std::string& text);  // row -1: none
  void SetSortDescriptors(std::vector<SortDescriptor> sort);  // tells the delegate
  void PressAdd() { if (add_) add_(); }
  void PressDelete() { if (remove_) remove_(); }
  // The rows as the data source gives them now.
  std::vector<std::string> Rows();

  TableWindow Parts() { return TableWindow{this, this, &add_button, &delete_button}; }

  FakeButton add_button, delete_button;
  int reloads = 0;
  int shown = 0;
  int deselects = 0;
  // The last editColumn call: column, row, select (-1s before any).
  long edit_column = -1, edit_row = -1;
  bool edit_select = false;
  TableWindowSpec layout;

 private:
  std::function<void()> add_, remove_;
  TableDataSource* source_ = nullptr;
  TableViewDelegate* delegate_ = nullptr;
  std::set<long> selection_;
  std::vector<SortDescriptor> sort_;
  long edited_row_ = -1;
  std::string text_;
};

class FakeUserInterface : public UserInterface,
                          public Application,
                          public StatusBar,
                          public DistributedNotificationCenter {
 public:
  FakeUserInterface();

  Application* application() override { return this; }
  StatusBar* systemStatusBar() override { return this; }
  UserNotificationCenter* defaultUserNotificationCenter() override { return &center; }
  DistributedNotificationCenter* defaultDistributedCenter() override { return this; }
  UserDefaults* standardUserDefaults() override { return &defaults; }
  Menu* newMenu() override;
  std::unique_ptr<Alert> newAlert() override;
  TableWindow newTableWindow(const TableWindowSpec& layout, std::function<void()> add,
                             std::function<void()> remove) override;
  PaneWindow* newPaneWindow(const std::string& identifier, const std::string& title) override {
    panes.push_back(std::make_unique<FakePaneWindow>(identifier, title));
    return panes.back().get();
  }

  // Application: run() runs queued tasks until terminate.
  int run() override;
  void terminate() override { terminated = true; }
  void performOnMainThread(std::function<void()> fn) override;
  void activateIgnoringOtherApps(bool flag) override;
  void presentError(const NSError& error) override { errors.push_back(error.localizedDescription); }
  // Runs the tasks queued so far; returns how many ran.
  int RunPending();

  StatusItem* statusItemWithLength(double length) override;
  void postNotificationName(const std::string& name, const std::string& object) override {
    posted.push_back(name);
    (void)object;
  }

  FakeUserNotificationCenter center;
  FakeUserDefaults defaults;
  std::vector<std::unique_ptr<FakeStatusItem>> status_items;
  std::vector<std::unique_ptr<FakeMenu>> menus;
  std::vector<std::unique_ptr<FakeTableView>> tables;
  std::vector<std::unique_ptr<FakePaneWindow>> panes;
  // Answers of the next alerts, in order; when none is left an alert
  // answers with its last button (as a closed window would).
  std::deque<long> alert_answers;
  std::vector<ShownAlert> alerts;
  std::vector<std::string> errors;
  std::vector<std::string> posted;
  int activations = 0;
  bool terminated = false;

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_UI_FAKE_H_
