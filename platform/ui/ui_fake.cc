/*
 * Plays both sides of the user interface in memory. Calls from the application create or change
 * plain objects held by FakeUserInterface, which a test then inspects; calls from the test go
 * through the stored delegates, callbacks and data source back into the application. Work posted
 * with performOnMainThread waits in a queue until run() or RunPending() executes it on the
 * caller's thread. Delegates and queued tasks are called with no mutex held, so they may call back
 * into these objects.
 */
#include "platform/ui/ui_fake.h"

namespace kestrune {

MenuItem* FakeMenu::addItemWithTitle(const std::string& title, const std::string& identifier,
                                     MenuItem::Action action) {
  items_.push_back(std::make_unique<FakeMenuItem>(title, identifier, std::move(action)));
  // The menu keeps ownership. Each item is its own heap object, so the returned pointer stays
  // valid when items_ grows.
  return items_.back().get();
}

std::vector<MenuItem*> FakeMenu::itemArray() const {
  std::vector<MenuItem*> out;
  for (const auto& i : items_) out.push_back(i.get());
  return out;
}

FakeMenuItem* FakeMenu::Find(const std::string& identifier) const {
  for (const auto& i : items_) {
    if (i->identifier() == identifier) return i.get();
  }
  return nullptr;
}

void FakeUserNotificationCenter::deliverNotification(const UserNotification& notification) {
  // Counted before the keep_ test, so with keep_ false the count still rises while the mutex and
  // the copy are avoided.
  count_.fetch_add(1, std::memory_order_relaxed);
  if (!keep_) return;
  std::lock_guard<std::mutex> lock(mu_);
  delivered_.push_back(notification);
}

std::vector<UserNotification> FakeUserNotificationCenter::delivered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return delivered_;
}

void FakeUserNotificationCenter::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  delivered_.clear();
  count_ = 0;
}

void FakeUserNotificationCenter::Activate(size_t index) {
  // Works on a copy taken under the lock. The delegate runs after the lock is released, because a
  // delivery from inside it would otherwise block on mu_.
  UserNotification n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (index >= delivered_.size()) return;
    n = delivered_[index];
  }
  if (auto* d = delegate_.load()) d->userNotificationCenterDidActivateNotification(this, n);
}

FakeTableView::FakeTableView(TableWindowSpec layout, std::function<void()> add,
                             std::function<void()> remove)
    : layout(std::move(layout)), add_(std::move(add)), remove_(std::move(remove)) {
  add_button.enabled = true;
  // Needs this->layout: the plain name means the constructor parameter, which has already been
  // moved from.
  delete_button.enabled = this->layout.delete_initially_enabled;
}

// Counts every call, but the delegate hears of it only if something was selected, since Select
// ignores an unchanged set.
void FakeTableView::deselectAll() {
  ++deselects;
  Select({});
}

long FakeTableView::columnWithIdentifier(const std::string& identifier) const {
  return identifier == layout.column_identifier ? 0 : -1;
}

void FakeTableView::editColumn(long column, long row, bool select) {
  edit_column = column;
  edit_row = row;
  edit_select = select;
}

std::vector<long> FakeTableView::selectedRowIndexes() const {
  // The set is ordered, so rows come out ascending: selecting {4, 1} gives 1, 4.
  return std::vector<long>(selection_.begin(), selection_.end());
}

void FakeTableView::Select(std::set<long> rows) {
  if (rows == selection_) return;
  // Stored before the delegate is told, so that it reads the new selection from
  // selectedRowIndexes.
  selection_ = std::move(rows);
  if (delegate_ != nullptr) delegate_->tableViewSelectionDidChange(this);
}

void FakeTableView::EndEditing(long row, const std::string& text) {
  // The row and text can be read through editedRow and stringValue only during the delegate call;
  // afterwards they return to -1 and empty.
  edited_row_ = row;
  text_ = text;
  if (delegate_ != nullptr) delegate_->controlTextDidEndEditing(this);
  edited_row_ = -1;
  text_.clear();
}

void FakeTableView::SetSortDescriptors(std::vector<SortDescriptor> sort) {
  // The delegate receives the old order as an argument and finds the new one in sortDescriptors().
  std::vector<SortDescriptor> previous = sort_;
  sort_ = std::move(sort);
  if (delegate_ != nullptr) delegate_->tableViewSortDescriptorsDidChange(this, previous);
}

std::vector<std::string> FakeTableView::Rows() {
  std::vector<std::string> rows;
  if (source_ == nullptr) return rows;
  long n = source_->numberOfRowsInTableView(this);
  for (long r = 0; r < n; ++r) {
    rows.push_back(source_->objectValueForTableColumn(this, layout.column_identifier, r));
  }
  return rows;
}

namespace {

class FakeAlert : public Alert {
 public:
  explicit FakeAlert(FakeUserInterface* ui) : ui_(ui) {}
  void addButtonWithTitle(const std::string& title) override { shown_.buttons.push_back(title); }
  void setMessageText(const std::string& text) override { shown_.message = text; }
  void setInformativeText(const std::string& text) override { shown_.informative = text; }
  void setAlertStyle(int style) override { shown_.style = style; }
  void setButtonToolTip(long index, const std::string& text) override {
    shown_.tooltips[index] = text;
  }
  long runModal() override {
    // Button results count up from NSAlertFirstButtonReturn, so with three buttons the last is
    // that value plus 2. With no buttons the sum would fall one below the first, hence the next
    // line.
    long last = NSAlertFirstButtonReturn + static_cast<long>(shown_.buttons.size()) - 1;
    if (shown_.buttons.empty()) last = NSAlertFirstButtonReturn;
    long result = last;
    if (!ui_->alert_answers.empty()) {
      result = ui_->alert_answers.front();
      ui_->alert_answers.pop_front();
    }
    shown_.result = result;
    ui_->alerts.push_back(shown_);
    return result;
  }

 private:
  FakeUserInterface* ui_;
  ShownAlert shown_;
};

}  // namespace

FakeUserInterface::FakeUserInterface() = default;

Menu* FakeUserInterface::newMenu() {
  menus.push_back(std::make_unique<FakeMenu>());
  return menus.back().get();
}

std::unique_ptr<Alert> FakeUserInterface::newAlert() { return std::make_unique<FakeAlert>(this); }

TableWindow FakeUserInterface::newTableWindow(const TableWindowSpec& layout,
                                              std::function<void()> add,
                                              std::function<void()> remove) {
  tables.push_back(std::make_unique<FakeTableView>(layout, std::move(add), std::move(remove)));
  return tables.back()->Parts();
}

int FakeUserInterface::run() {
  // Checked between batches only: tasks already taken by RunPending still run after one of them
  // calls terminate.
  while (!terminated) {
    if (RunPending() == 0) break;  // nothing left to do: a test would hang otherwise
  }
  return 0;
}

void FakeUserInterface::performOnMainThread(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.push_back(std::move(fn));
}

void FakeUserInterface::activateIgnoringOtherApps(bool flag) {
  if (flag) ++activations;
}

int FakeUserInterface::RunPending() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Takes the whole queue at once and runs it unlocked, so a task may post another. That one
    // waits for the next call: if A posts B, this call returns 1 and B stays queued.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t();
  return static_cast<int>(tasks.size());
}

StatusItem* FakeUserInterface::statusItemWithLength(double length) {
  status_items.push_back(std::make_unique<FakeStatusItem>());
  status_items.back()->length = length;
  return status_items.back().get();
}

}  // namespace kestrune
