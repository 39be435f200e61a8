/*
 * Runs a desktop-style user interface over two file descriptors: commands come in as text lines,
 * and what a window, menu or alert would show goes out as text lines. A reader thread cuts the
 * input into lines and puts them on one queue with tasks posted from other threads, and run takes
 * events off that queue and handles them one at a time. A line is either the text for a cell being
 * edited, the answer to a modal alert, or a command passed to a table, menu item, pane or
 * question. Those objects write their new state through WriteLine and call their delegates and
 * callbacks directly. Complaints about a command go to stderr, so the output descriptor carries
 * just the state lines.
 */
#include "platform/ui/ui_console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>

namespace kestrune {

// Makes text fit on one output line: control bytes and DEL become a visible escape, so a newline
// inside a title comes out as \x0a and cannot start a line of its own. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 text readable.
std::string ConsoleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: with a signed char, UTF-8 bytes would be negative, pass the test
  // for values below 0x20 and be escaped.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      // Backslash, x, two hex digits and the terminating zero fill the five bytes exactly.
      char buf[5];
      snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

namespace {

// How many delivered notifications stay clickable; older ones are forgotten,
// so a flood of events cannot grow the process without bound.
constexpr size_t kKeptNotifications = 10000;
// How many of them the "recent" command lists.
constexpr size_t kRecentShown = 20;

std::string StateText(int state) {
  switch (state) {
    case NSOnState:
      return "on";
    case NSOffState:
      return "off";
    case NSMixedState:
      return "mixed";
    default:
      // An unknown state is written as its number, so the output line still tells what was set.
      return std::to_string(state);
  }
}

// Strips blanks, tabs and carriage returns at both ends. A string of nothing else gives "", which
// callers use as the test for an empty line.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// A decimal number of at least 1, or -1.
long ParseIndex(const std::string& s) {
  // Nine digits at most keeps the value within 999999999, which fits even a 32-bit long, so atol
  // cannot overflow. Signs, blanks and letters are refused here too, so "+3" and "3x" give -1.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  long n = atol(s.c_str());
  // Rows, buttons and notifications are numbered from 1 for the user, so "0" is as wrong as a
  // word. "007" is accepted as 7.
  return n >= 1 ? n : -1;
}

}  // namespace

// One object stands behind four interfaces, and it owns the menus, tables, panes and questions,
// which hold a plain pointer back to it. Three mutexes have separate duties: mu_ for the event
// queue, out_mu_ for output and notes_mu_ for the notifications. The order when two are held is
// notes_mu_ first, then out_mu_.
class ConsoleUserInterface::Impl : public Application,
                                   public StatusBar,
                                   public UserNotificationCenter,
                                   public DistributedNotificationCenter {
 public:
  class Item;
  class ConsoleMenu;
  class ConsoleStatusItem;
  class ConsoleAlert;
  class ConsoleTable;
  class ConsolePane;
  class ConsoleQuestions;

  Impl(int in_fd, int out_fd, std::unique_ptr<UserDefaults> defaults)
      : in_fd_(in_fd), out_fd_(out_fd), defaults_(std::move(defaults)) {
    // The pipe exists to wake the reader thread at destruction. If it cannot be made, both ends
    // stay -1, and the reader polls the input alone.
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  }

  // The order matters: first the byte that wakes the reader out of poll, then the join, and then
  // the closing, since the reader still polls the pipe until it has ended. The join must also come
  // before the members go, because the reader pushes into events_.
  ~Impl() override {
    if (stop_pipe_[1] >= 0) {
      char c = 0;
      ssize_t ignored = write(stop_pipe_[1], &c, 1);
      (void)ignored;
    }
    if (reader_.joinable()) reader_.join();
    if (stop_pipe_[0] >= 0) close(stop_pipe_[0]);
    if (stop_pipe_[1] >= 0) close(stop_pipe_[1]);
  }

  // --- output ---------------------------------------------------------------
  void WriteLine(const std::string& line) {
    // The newline is joined on before the lock is taken, and the lock is held until the last byte
    // is out, so lines from different threads do not mix even when write takes them in pieces.
    std::string bytes = line + "\n";
    std::lock_guard<std::mutex> lock(out_mu_);
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = write(out_fd_, p, left);
      // A signal interrupted the call before any byte went out, so the same bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // output gone: nothing to tell anyone
      // write may accept fewer bytes than offered. If 4 of 10 went out, the next turn starts at
      // byte 4 with 6 left.
      p += n;
      left -= n;
    }
  }

  // --- the event queue ------------------------------------------------------
  struct Event {
    // kTask uses the task field and kLine the line field, which holds the text without its
    // newline. kEnd uses neither. The reader pushes kEnd after its last line, so the commands
    // before the end of input are handled first.
    enum Kind { kTask, kLine, kEnd } kind;
    std::function<void()> task;
    std::string line;
  };

  // May be called from any thread; this is how other threads hand work to the loop in run. Events
  // leave in the order of their pushing, except that an alert takes input ahead of tasks.
  void Push(Event e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }

  // Waits for the next event; with `input_only`, tasks are left queued (a
  // modal alert answers only to input).
  Event Pop(bool input_only) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        // A skipped task keeps its place. With task A, line "2" and task B queued, an alert gets
        // "2", and the main loop later runs A and then B.
        if (input_only && it->kind == Event::kTask) continue;
        Event e = std::move(*it);
        events_.erase(it);
        return e;
      }
      // The wait releases the lock, so Push can get in. After waking, the search starts again from
      // the front, which also covers a wake-up with nothing suitable in the queue.
      cv_.wait(lock);
    }
  }

  bool QueueEmpty() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.empty();
  }

  void StartReader() {
    // A second call does nothing, so two threads cannot share the input and tear lines apart.
    if (reader_.joinable()) return;
    reader_ = std::thread([this] { ReadInput(); });
  }

  // Body of the reader thread. It collects bytes in pending and pushes an event for each complete
  // line. When input ends, it pushes what is left and then kEnd; when told to stop by the pipe, it
  // returns without pushing either.
  void ReadInput() {
    std::string pending;
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{in_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      // Waits without a time limit on the input and, if it exists, the stop pipe. With a count of
      // 1 the second entry is not looked at and its revents stays 0, so the test below is still
      // valid.
      int r = poll(fds, stop_pipe_[0] >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      // The stop pipe is checked before the input is read, so destruction is not held up by input
      // that is still waiting.
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      ssize_t n = read(in_fd_, buf, sizeof(buf));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero is the end of the input. Any other read error counts as the end too, so the main loop
      // still gets its kEnd.
      if (n <= 0) break;
      pending.append(buf, n);
      size_t nl;
      // One read may bring several lines or a part of one. If "men" arrives and then "u\nquit\n",
      // this loop pushes "menu" and "quit" after the second read and leaves pending empty.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        // Input with CR LF line ends gives the same text as input with LF, which matters for cell
        // texts, since they are not trimmed later.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pending.erase(0, nl + 1);
        Push({Event::kLine, nullptr, std::move(line)});
      }
    }
    // A last line without a newline still counts as a line, so a script need not end in one.
    if (!pending.empty()) Push({Event::kLine, nullptr, pending});
    Push({Event::kEnd, nullptr, ""});
  }

  // --- Application ------------------------------------------------------------
  int run() override;

  // Sets a flag that run tests between events. The event being handled finishes, and events still
  // in the queue are not handled.
  void terminate() override { terminated_ = true; }

  // Queues fn for the thread that is in run. It does not wait for fn, and while an alert is open
  // fn stays queued until the alert is answered.
  void performOnMainThread(std::function<void()> fn) override {
    Push({Event::kTask, std::move(fn), ""});
  }

  void activateIgnoringOtherApps(bool) override {}

  void presentError(const NSError& error) override {
    WriteLine("error: " + ConsoleText(error.localizedDescription));
  }

  // --- StatusBar ------------------------------------------------------------
  StatusItem* statusItemWithLength(double length) override;

  // --- UserNotificationCenter ------------------------------------------------
  void setDelegate(UserNotificationCenterDelegate* delegate) override {
    // The pointer is atomic because deliverNotification and Click load it without a lock. The
    // delegate is not owned here and must outlive its registration.
    notification_delegate_.store(delegate);
  }

  void deliverNotification(const UserNotification& n) override {
    UserNotificationCenterDelegate* d = notification_delegate_.load();
    // The delegate can refuse a notification, which then gets no number and no line. It is asked
    // before notes_mu_ is taken, so it may itself call back into this class without blocking on
    // that mutex. With no delegate, the notification is shown.
    if (d != nullptr && !d->userNotificationCenterShouldPresentNotification(this, n)) return;
    // The number, the stored copy and the line go together under one lock,
    // so lines appear in the order of their numbers.
    std::lock_guard<std::mutex> lock(notes_mu_);
    // Numbers start at 1 and are not reused. As the map is sorted by number, its first entry is
    // the oldest, which is the one dropped when the limit is passed: after delivery 10001, number
    // 1 is gone.
    long number = ++notes_count_;
    notes_[number] = n;
    while (notes_.size() > kKeptNotifications) notes_.erase(notes_.begin());
    WriteLine("notification " + std::to_string(number) + ": " + ConsoleText(n.title) + ": " +
              ConsoleText(n.informativeText));
  }

  // The last kRecentShown kept notifications, oldest first, numbered as
  // when they were delivered, then how many are kept (and so clickable).
  void showDeliveredNotifications() override {
    std::lock_guard<std::mutex> lock(notes_mu_);
    auto it = notes_.end();
    // Steps back from the end by at most kRecentShown entries and stops at the beginning when
    // fewer are kept. With 25 kept as numbers 1 to 25, the listing starts at 6.
    for (size_t i = 0; i < kRecentShown && it != notes_.begin(); ++i) --it;
    for (; it != notes_.end(); ++it) {
      WriteLine("recent " + std::to_string(it->first) + ": " + ConsoleText(it->second.title) +
                ": " + ConsoleText(it->second.informativeText));
    }
    WriteLine("recent: " + std::to_string(notes_.size()) + " kept");
  }

  // Acts as if the user had clicked the notification with this number. A number that was not given
  // out, or whose notification was dropped, gets a message on stderr.
  void Click(long number) {
    UserNotification n;
    {
      std::lock_guard<std::mutex> lock(notes_mu_);
      auto it = notes_.find(number);
      if (it == notes_.end()) {
        fprintf(stderr, "click: no notification %ld\n", number);
        return;
      }
      // The notification is copied so the lock can be released before the delegate is called. The
      // delegate may then deliver another one, which takes the same mutex.
      n = it->second;
    }
    UserNotificationCenterDelegate* d = notification_delegate_.load();
    if (d != nullptr) d->userNotificationCenterDidActivateNotification(this, n);
  }

  // --- DistributedNotificationCenter ----------------------------------------
  void postNotificationName(const std::string& name, const std::string&) override {
    WriteLine("posted: " + ConsoleText(name));
  }

  // --- commands ----------------------------------------------------------------
  void Handle(const Event& e) {
    switch (e.kind) {
      case Event::kTask:
        // The task runs on the thread that is in run, so it may use the menus, tables and panes
        // without a lock.
        e.task();
        return;
      case Event::kEnd:
        // Without panes the loop goes on after the input has ended: tasks are still handled until
        // something calls terminate. Alerts opened from now on answer themselves.
        input_ended_ = true;
        // A pane window closes at the end of its script, as at "quit".
        if (!panes_.empty()) {
          ClosePanes();
          terminate();
        }
        return;
      case Event::kLine:
        HandleCommand(e.line);
        return;
    }
  }

  void HandleCommand(const std::string& raw);
  long RunModal(const std::vector<std::string>& buttons);

  UserDefaults* defaults() { return defaults_.get(); }

  int in_fd_, out_fd_;
  std::unique_ptr<UserDefaults> defaults_;
  int stop_pipe_[2] = {-1, -1};
  std::thread reader_;
  std::mutex out_mu_;

  // Guards events_ alone. The two flags below it are read and set without it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool terminated_ = false;
  bool input_ended_ = false;

  std::atomic<UserNotificationCenterDelegate*> notification_delegate_{nullptr};
  // Guards notes_count_ and notes_ together, so a number and its stored copy stay in step.
  std::mutex notes_mu_;
  long notes_count_ = 0;
  std::map<long, UserNotification> notes_;

  // From here on no mutex guards the members, so they belong to the thread that handles events.
  // The lists hold unique_ptr so that the plain pointers given to callers stay valid when a vector
  // grows.
  std::vector<std::unique_ptr<ConsoleMenu>> menus_;
  std::vector<std::unique_ptr<ConsoleStatusItem>> status_items_;
  // The newest status item; run shows it, and commands look up their menu through it. It points
  // into status_items_.
  ConsoleStatusItem* status_item_ = nullptr;
  std::vector<std::unique_ptr<ConsoleTable>> tables_;
  // The table whose cell waits for its text from the next line.
  ConsoleTable* editing_ = nullptr;
  std::vector<std::unique_ptr<ConsolePane>> panes_;
  // The pane whose table cell waits for its text from the next line.
  ConsolePane* pane_editing_ = nullptr;
  std::unique_ptr<ConsoleQuestions> questions_;
  // "answer N VERDICT DURATION".
  void AnswerQuestion(const std::string& args);
  // Offers the command to the pane windows; true when one took it.
  bool HandlePaneCommand(const std::string& head, const std::string& rest, const std::string& line);
  // Tells every pane window that it closes (the front-end ends).
  void ClosePanes();
};

class ConsoleUserInterface::Impl::Item : public MenuItem {
 public:
  Item(Impl* ui, std::string title, std::string id, Action action)
      : ui_(ui), title_(std::move(title)), id_(std::move(id)), action_(std::move(action)) {}
  std::string identifier() const override { return id_; }
  std::string title() const override { return title_; }
  int state() const override { return state_; }
  // Writes a line at every call, even when the state is the same as before. The first call also
  // makes the item appear in the listing of the "menu" command, which leaves out items that have
  // had no state set.
  void setState(int state) override {
    state_ = state;
    has_state_ = true;
    ui_->WriteLine("menu: " + id_ + " " + StateText(state));
  }
  void Click() {
    if (action_) action_(this);
  }
  bool has_state() const { return has_state_; }

 private:
  Impl* ui_;
  std::string title_, id_;
  Action action_;
  int state_ = NSOffState;
  bool has_state_ = false;
};

class ConsoleUserInterface::Impl::ConsoleMenu : public Menu {
 public:
  explicit ConsoleMenu(Impl* ui) : ui_(ui) {}
  MenuItem* addItemWithTitle(const std::string& title, const std::string& identifier,
                             MenuItem::Action action) override {
    items_.push_back(std::make_unique<Item>(ui_, title, identifier, std::move(action)));
    return items_.back().get();
  }
  std::vector<MenuItem*> itemArray() const override {
    std::vector<MenuItem*> out;
    for (const auto& i : items_) out.push_back(i.get());
    return out;
  }
  void setDelegate(MenuDelegate* delegate) override { delegate_ = delegate; }
  // The "menu" command shows the menu: its delegate hears of it first.
  void WillOpen() {
    if (delegate_ != nullptr) delegate_->menuWillOpen(this);
  }
  // Returns the first item with this identifier, or null. If two items share an identifier, the
  // later one cannot be reached by a command.
  Item* Find(const std::string& id) {
    for (const auto& i : items_) {
      if (i->identifier() == id) return i.get();
    }
    return nullptr;
  }
  const std::vector<std::unique_ptr<Item>>& items() const { return items_; }

 private:
  Impl* ui_;
  MenuDelegate* delegate_ = nullptr;
  std::vector<std::unique_ptr<Item>> items_;
};

// The terminal shows the item as its tooltip's text: one "status:" line when
// the run starts, and one more each time the text changes afterwards.
class ConsoleUserInterface::Impl::ConsoleStatusItem : public StatusItem {
 public:
  explicit ConsoleStatusItem(Impl* ui) : ui_(ui) {}
  // The cast needs a menu made by newMenu, since that is the type created there; the item does not
  // own it.
  void setMenu(Menu* menu) override { menu_ = static_cast<ConsoleMenu*>(menu); }
  void setToolTip(const std::string& text) override {
    tooltip_ = text;
    // Before the first Show the text is just remembered, so changes during start-up cost no lines.
    // Afterwards, setting the same text again writes nothing.
    if (shown_ && text != shown_text_) Show();
  }
  void setImageNamed(const std::string&) override {}  // a terminal shows no image
  void setHighlightMode(bool) override {}
  ConsoleMenu* menu() const { return menu_; }
  void Show() {
    shown_ = true;
    shown_text_ = tooltip_;
    ui_->WriteLine("status: " + ConsoleText(tooltip_));
  }

 private:
  Impl* ui_;
  ConsoleMenu* menu_ = nullptr;
  std::string tooltip_;
  bool shown_ = false;
  std::string shown_text_;
};

// The length has no meaning on a terminal and is ignored. A later call makes the new item the one
// that commands and run use; earlier ones stay owned and valid.
StatusItem* ConsoleUserInterface::Impl::statusItemWithLength(double) {
  status_items_.push_back(std::make_unique<ConsoleStatusItem>(this));
  status_item_ = status_items_.back().get();
  return status_item_;
}

int ConsoleUserInterface::Impl::run() {
  // The status line comes before the reader starts, so it is written ahead of any reply to a
  // command.
  if (status_item_ != nullptr) status_item_->Show();
  StartReader();
  while (!terminated_) {
    Event e = Pop(false);
    Handle(e);
    // The preferences reach storage on their own, as NSUserDefaults does
    // when the application is idle; synchronize writes only pending changes.
    if (QueueEmpty()) defaults_->synchronize();
  }
  return 0;
}

class ConsoleUserInterface::Impl::ConsoleAlert : public Alert {
 public:
  explicit ConsoleAlert(Impl* ui) : ui_(ui) {}
  void addButtonWithTitle(const std::string& title) override { buttons_.push_back(title); }
  void setMessageText(const std::string& text) override { message_ = text; }
  void setInformativeText(const std::string& text) override { info_ = text; }
  void setAlertStyle(int) override {}
  // The index counts from 0 in the order of adding. It may be set before the button exists,
  // because it is checked when the alert runs.
  void setButtonToolTip(long index, const std::string& text) override { tips_[index] = text; }
  long runModal() override {
    if (buttons_.empty()) buttons_.push_back("OK");  // as AppKit gives a lone alert
    ui_->WriteLine("alert: " + ConsoleText(message_));
    // Each line of the informative text a line of its own; blank ones are
    // left out.
    for (size_t start = 0; start < info_.size();) {
      size_t end = info_.find('\n', start);
      if (end == std::string::npos) end = info_.size();
      if (end > start) ui_->WriteLine("alert: " + ConsoleText(info_.substr(start, end - start)));
      start = end + 1;
    }
    // What a pointer resting on a button would show: "tip: 1) ...".
    for (const auto& [index, tip] : tips_) {
      // Tips for a button that does not exist, and empty tips, are skipped. A tip set for index 0
      // is written with number 1, the number the user types.
      if (index < 0 || static_cast<size_t>(index) >= buttons_.size() || tip.empty()) continue;
      ui_->WriteLine("tip: " + std::to_string(index + 1) + ") " + ConsoleText(tip));
    }
    return ui_->RunModal(buttons_);
  }

 private:
  Impl* ui_;
  std::vector<std::string> buttons_;
  std::map<long, std::string> tips_;
  std::string message_, info_;
};

// Writes the buttons and blocks until one is chosen, by number or by exact title. Tasks wait in
// the queue meanwhile. The result follows AppKit: NSAlertFirstButtonReturn for the first button
// and one more for each button after it. buttons must not be empty.
long ConsoleUserInterface::Impl::RunModal(const std::vector<std::string>& buttons) {
  std::string line = "buttons:";
  for (size_t i = 0; i < buttons.size(); ++i) {
    line += " " + std::to_string(i + 1) + ") " + ConsoleText(buttons[i]);
  }
  WriteLine(line);
  // The answer used when the input has ended and nobody can choose. With three buttons it is
  // NSAlertFirstButtonReturn + 2.
  long last = NSAlertFirstButtonReturn + static_cast<long>(buttons.size()) - 1;
  for (;;) {
    // The reader pushes kEnd once, so an alert that opens after it was taken would wait forever
    // without this test.
    if (input_ended_) return last;
    Event e = Pop(true);
    if (e.kind == Event::kEnd) {
      input_ended_ = true;
      return last;
    }
    std::string answer = Trim(e.line);
    long n = ParseIndex(answer);
    // A number is tried before the titles, so if a button is titled "2", typing 2 still picks the
    // second button.
    if (n >= 1 && static_cast<size_t>(n) <= buttons.size()) return NSAlertFirstButtonReturn + n - 1;
    for (size_t i = 0; i < buttons.size(); ++i) {
      // The title must match in full, with the same case. Just the blanks around the answer have
      // been trimmed.
      if (buttons[i] == answer) return NSAlertFirstButtonReturn + static_cast<long>(i);
    }
    // The loop goes round again: a wrong answer uses up its line but does not close the alert.
    fprintf(stderr, "alert: answer with a button's number or title\n");
  }
}

class ConsoleUserInterface::Impl::ConsoleTable : public TableView, public Window {
 public:
  // The two buttons are small objects of their own; the table is the window.
  class ConsoleButton : public Button {
   public:
    explicit ConsoleButton(bool enabled) : enabled_(enabled) {}
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }

   private:
    bool enabled_;
  };

  // The delete button reads layout_, the member, because the parameter layout has already been
  // moved from. This relies on layout_ being declared before the buttons, since members are
  // initialised in the order of declaration.
  ConsoleTable(Impl* ui, TableWindowSpec layout, std::function<void()> add,
               std::function<void()> remove)
      : ui_(ui),
        layout_(std::move(layout)),
        add_(std::move(add)),
        remove_(std::move(remove)),
        add_button_(true),
        delete_button_(layout_.delete_initially_enabled) {}

  // The name by which commands and lines address the table, e.g. "ignore".
  std::string name() const { return layout_.identifier; }

  // TableView
  void setDataSource(TableDataSource* source) override { source_ = source; }
  void setDelegate(TableViewDelegate* delegate) override { delegate_ = delegate; }
  void reloadData() override {
    long rows = Rows();
    // Rows came or went: the old selection no longer names the same rows.
    if (rows != last_rows_ && !selection_.empty()) {
      selection_.clear();
      if (delegate_ != nullptr) delegate_->tableViewSelectionDidChange(this);
    }
    last_rows_ = rows;
  }
  void deselectAll() override { SetSelection({}); }
  std::vector<SortDescriptor> sortDescriptors() const override { return sort_; }
  long columnWithIdentifier(const std::string& id) const override {
    return id == layout_.column_identifier ? 0 : -1;
  }
  // Starts an edit: the current text is loaded, and the next input line, whatever it holds, is
  // taken as the new text by HandleCommand. A row or column that does not exist is ignored without
  // a message. Rows count from 0 here.
  void editColumn(long column, long row, bool) override {
    if (column != 0 || row < 0 || row >= Rows()) return;
    edited_row_ = row;
    text_ = Value(row);
    ui_->editing_ = this;
  }
  std::vector<long> selectedRowIndexes() const override {
    return std::vector<long>(selection_.begin(), selection_.end());
  }
  long numberOfSelectedRows() const override { return static_cast<long>(selection_.size()); }
  long editedRow() const override { return edited_row_; }
  std::string stringValue() const override { return text_; }

  // Window
  void makeKeyAndOrderFront() override {
    long rows = Rows();
    for (long r = 0; r < rows; ++r) {
      ui_->WriteLine(name() + " " + std::to_string(r + 1) + ": " + ConsoleText(Value(r)));
    }
    ui_->WriteLine(name() + ": " + std::to_string(rows) + " rows");
  }

  // Hands out the table as both view and window, with its two buttons. The pointers stay owned by
  // the table, which lives in tables_.
  TableWindow Parts() { return TableWindow{this, this, &add_button_, &delete_button_}; }

  // Ends the pending edit with `text`.
  void EndEditing(const std::string& text) {
    text_ = text;
    // The delegate reads the result through editedRow and stringValue during this call, so both
    // are reset after it and not before.
    if (delegate_ != nullptr) delegate_->controlTextDidEndEditing(this);
    edited_row_ = -1;
    text_.clear();
  }

  void Command(const std::string& args);

 private:
  long Rows() { return source_ != nullptr ? source_->numberOfRowsInTableView(this) : 0; }
  std::string Value(long row) {
    return source_ != nullptr ? source_->objectValueForTableColumn(this, layout_.column_identifier,
                                                                    row)
                              : "";
  }
  void SetSelection(std::set<long> rows) {
    if (rows == selection_) return;
    selection_ = std::move(rows);
    if (delegate_ != nullptr) delegate_->tableViewSelectionDidChange(this);
  }

  Impl* ui_;
  TableWindowSpec layout_;
  std::function<void()> add_, remove_;
  ConsoleButton add_button_, delete_button_;
  TableDataSource* source_ = nullptr;
  TableViewDelegate* delegate_ = nullptr;
  std::set<long> selection_;
  std::vector<SortDescriptor> sort_;
  long edited_row_ = -1;
  std::string text_;
  long last_rows_ = 0;
};

// Carries out what follows the table's name on a command line. Row numbers are typed from 1 and
// turned into indexes from 0. Wrong input is reported on stderr and leaves the rows as they are.
void ConsoleUserInterface::Impl::ConsoleTable::Command(const std::string& args) {
  std::istringstream in(args);
  std::string verb;
  in >> verb;
  if (verb == "add") {
    if (!add_button_.isEnabled()) {
      fprintf(stderr, "%s add: the button is disabled\n", name().c_str());
      return;
    }
    if (add_) add_();
    return;
  }
  if (verb == "edit") {
    std::string number;
    in >> number;
    long row = ParseIndex(number);
    if (row < 1 || row > Rows()) {
      fprintf(stderr, "%s edit: no row %s\n", name().c_str(), number.c_str());
      return;
    }
    // The text is everything after the row number and one blank, as typed.
    size_t at = args.find_first_not_of(' ');
    at = args.find(' ', at);
    at = args.find_first_not_of(' ', at);
    at = args.find(' ', at);
    std::string text = at == std::string::npos ? "" : args.substr(at + 1);
    // The edit is started and ended in one go, without editColumn, so the following input line is
    // read as a command.
    edited_row_ = row - 1;
    EndEditing(text);
    return;
  }
  if (verb == "delete") {
    // A set, so "delete 2 2 3" names the rows 1 and 2 once each. One wrong number gives up the
    // whole command before the selection is touched.
    std::set<long> rows;
    std::string number;
    while (in >> number) {
      long row = ParseIndex(number);
      if (row < 1 || row > Rows()) {
        fprintf(stderr, "%s delete: no row %s\n", name().c_str(), number.c_str());
        return;
      }
      rows.insert(row - 1);
    }
    if (rows.empty()) {
      fprintf(stderr, "%s delete: name the rows\n", name().c_str());
      return;
    }
    // The selection comes first, as with a mouse: the delegate hears of it and may enable the
    // button, which is tested after that. The remove callback then finds the rows through
    // selectedRowIndexes.
    SetSelection(rows);
    if (!delete_button_.isEnabled()) {
      fprintf(stderr, "%s delete: the button is disabled\n", name().c_str());
      return;
    }
    if (remove_) remove_();
    return;
  }
  if (verb == "sort") {
    // The delegate gets the old descriptors as an argument and can read the new ones from
    // sortDescriptors, so sort_ is replaced before the call. Repeating the command sets the same
    // descriptor again.
    std::vector<SortDescriptor> previous = sort_;
    sort_ = {SortDescriptor{layout_.column_identifier, true}};
    if (delegate_ != nullptr) delegate_->tableViewSortDescriptorsDidChange(this, previous);
    return;
  }
  fprintf(stderr, "%s: use add, edit N <text>, delete N [M ...] or sort\n", name().c_str());
}

// A preference pane on the terminal. Each control writes a line when what it
// shows changes, and is driven by a command of its identifier:
//
//   pane: <title>                    the window is shown
//   lock: locked|unlocked            the lock's state
//   switch: <id> <value>             a switch's value
//   <label>: <text>                  a text line
//   <table> N: <text>  <table>: K rows    the rows, on the table's list command
//
// Commands: "unlock", "lock"; "<switch> <value>"; a button's identifier;
// "<list command>"; "<table> add [text]", "<table> edit N <text>",
// "<table> delete N [M ...]" (add and delete only where the table has that
// button), "<table> select [N ...]" (the rows the buttons beside the table
// act on; none clears the selection).
class ConsoleUserInterface::Impl::ConsolePane : public PaneWindow {
 public:
  class Switch : public PaneSwitch {
   public:
    Switch(Impl* ui, PaneSwitchSpec shape, std::function<void(int)> changed)
        : ui_(ui), shape_(std::move(shape)), changed_(std::move(changed)) {}
    int state() const override { return state_; }
    // Writes a line the first time and then when the value differs from the one last written. It
    // does not call changed_, so the program can set a switch without setting off its own
    // callback.
    void setState(int state) override {
      state_ = state;
      if (shown_ && state == shown_state_) return;
      shown_ = true;
      shown_state_ = state;
      ui_->WriteLine("switch: " + shape_.identifier + " " + ValueName(state));
    }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    const PaneSwitchSpec& shape() const { return shape_; }
    std::string ValueName(int state) const {
      // A value outside the named ones is shown as its number: with the values off and on, 1 gives
      // "on" and 5 gives "5".
      if (state >= 0 && static_cast<size_t>(state) < shape_.values.size()) return shape_.values[state];
      return std::to_string(state);
    }
    // The user's way to set the switch. The value is checked before the enabled flag, so a
    // misspelt value gets the list of choices even while the switch is disabled.
    void Command(const std::string& value) {
      int index = -1;
      for (size_t i = 0; i < shape_.values.size(); ++i) {
        if (shape_.values[i] == value) index = static_cast<int>(i);
      }
      if (index < 0) {
        std::string choices;
        for (const auto& v : shape_.values) choices += (choices.empty() ? "" : "|") + v;
        fprintf(stderr, "%s: use %s %s\n", shape_.identifier.c_str(), shape_.identifier.c_str(),
                choices.c_str());
        return;
      }
      if (!enabled_) {
        fprintf(stderr, "%s: the switch is disabled (unlock first)\n", shape_.identifier.c_str());
        return;
      }
      // The switch shows the new value before the callback hears of it. A callback that rejects
      // the change can set the old value back, which writes a second line.
      setState(index);
      if (changed_) changed_(index);
    }

   private:
    Impl* ui_;
    PaneSwitchSpec shape_;
    std::function<void(int)> changed_;
    int state_ = 0;
    bool enabled_ = true;
    bool shown_ = false;
    int shown_state_ = 0;
  };

  class Label : public PaneLabel {
   public:
    Label(Impl* ui, std::string id) : ui_(ui), id_(std::move(id)) {}
    // A line each time the text changes (a line starts empty).
    void setStringValue(const std::string& text) override {
      if (text == text_) return;
      text_ = text;
      ui_->WriteLine(id_ + ": " + ConsoleText(text));
    }
    std::string stringValue() const override { return text_; }

   private:
    Impl* ui_;
    std::string id_, text_;
  };

  class Lock : public PaneLock {
   public:
    Lock(Impl* ui, std::function<void(bool)> clicked) : ui_(ui), clicked_(std::move(clicked)) {}
    void setLocked(bool locked) override {
      // The first call writes a line even if it sets the starting value, so the state is known
      // from the beginning; later calls write when it changes.
      bool changed = locked != locked_ || !shown_;
      locked_ = locked;
      shown_ = true;
      if (changed) ui_->WriteLine(std::string("lock: ") + (locked ? "locked" : "unlocked"));
    }
    bool isLocked() const override { return locked_; }
    // Asks for a change but does not make it: locked_ stays as it is until setLocked is called.
    // That leaves the callback free to refuse. A request for the state already in force is
    // reported and not passed on.
    void Click(bool unlock) {
      if (unlock != locked_) {
        fprintf(stderr, "%s: already %s\n", unlock ? "unlock" : "lock", locked_ ? "locked" : "unlocked");
        return;
      }
      if (clicked_) clicked_(unlock);
    }

   private:
    Impl* ui_;
    std::function<void(bool)> clicked_;
    bool locked_ = true;
    bool shown_ = false;
  };

  class PushButton : public Button {
   public:
    explicit PushButton(std::function<void()> pressed) : pressed_(std::move(pressed)) {}
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    // name is used for the message alone. The test for enabled is made here, so a disabled button
    // does not reach its callback.
    void Press(const std::string& name) {
      if (!enabled_) {
        fprintf(stderr, "%s: the button is disabled\n", name.c_str());
        return;
      }
      if (pressed_) pressed_();
    }

   private:
    std::function<void()> pressed_;
    bool enabled_ = true;
  };

  class Table : public PaneTable {
   public:
    Table(Impl* ui, ConsolePane* pane, PaneTableSpec shape, std::function<void()> add,
          std::function<void()> remove)
        : ui_(ui),
          pane_(pane),
          shape_(std::move(shape)),
          add_button_(std::move(add)),
          delete_button_(std::move(remove)) {}
    void setDataSource(TableDataSource* source) override { source_ = source; }
    void setDelegate(TableViewDelegate* delegate) override { delegate_ = delegate; }
    void reloadData() override {
      long rows = Rows();
      // SetSelection tells the delegate, so controls that depend on the selection can follow. The
      // same number of rows keeps the selection.
      if (rows != last_rows_ && !selection_.empty()) SetSelection({});
      last_rows_ = rows;
    }
    void deselectAll() override { SetSelection({}); }
    std::vector<SortDescriptor> sortDescriptors() const override { return {}; }
    long columnWithIdentifier(const std::string& id) const override {
      for (size_t i = 0; i < shape_.columns.size(); ++i) {
        if (shape_.columns[i].identifier == id) return static_cast<long>(i);
      }
      return -1;
    }
    void editColumn(long column, long row, bool) override {
      if (column < 0 || static_cast<size_t>(column) >= shape_.columns.size() || row < 0 || row >= Rows()) {
        return;
      }
      // A terminal has no cells: the whole row's text is edited.
      edited_row_ = row;
      text_ = Value(row);
      // Two pointers mark the edit: the front-end knows which pane waits, and the pane knows which
      // of its tables does. Both must be set, and both are cleared when the text arrives.
      ui_->pane_editing_ = pane_;
      pane_->editing_table_ = this;
    }
    std::vector<long> selectedRowIndexes() const override {
      return std::vector<long>(selection_.begin(), selection_.end());
    }
    long numberOfSelectedRows() const override { return static_cast<long>(selection_.size()); }
    long editedRow() const override { return edited_row_; }
    std::string stringValue() const override { return text_; }
    // The edit covers the row's summary text, so the delegate is told that column, whichever
    // column editColumn was given.
    std::string editedColumn() const override { return shape_.summary_column; }
    // Locks the table against add, edit and delete, which Command refuses then. Listing and
    // selecting still work.
    void setEnabled(bool enabled) override { enabled_ = enabled; }

    const PaneTableSpec& shape() const { return shape_; }
    PushButton* add_button() { return &add_button_; }
    PushButton* delete_button() { return &delete_button_; }

    void List() {
      long rows = Rows();
      for (long r = 0; r < rows; ++r) {
        ui_->WriteLine(shape_.identifier + " " + std::to_string(r + 1) + ": " + ConsoleText(Value(r)));
      }
      ui_->WriteLine(shape_.identifier + ": " + std::to_string(rows) + " rows");
    }
    void EndEditing(const std::string& text) {
      text_ = text;
      if (delegate_ != nullptr) delegate_->controlTextDidEndEditing(this);
      edited_row_ = -1;
      text_.clear();
    }
    void Command(const std::string& args);

   private:
    long Rows() { return source_ != nullptr ? source_->numberOfRowsInTableView(this) : 0; }
    std::string Value(long row) {
      return source_ != nullptr ? source_->objectValueForTableColumn(this, shape_.summary_column, row) : "";
    }
    void SetSelection(std::set<long> rows) {
      if (rows == selection_) return;
      selection_ = std::move(rows);
      if (delegate_ != nullptr) delegate_->tableViewSelectionDidChange(this);
    }

    Impl* ui_;
    ConsolePane* pane_;
    PaneTableSpec shape_;
    PushButton add_button_, delete_button_;
    TableDataSource* source_ = nullptr;
    TableViewDelegate* delegate_ = nullptr;
    std::set<long> selection_;
    long edited_row_ = -1;
    std::string text_;
    long last_rows_ = 0;
    bool enabled_ = true;
  };

  ConsolePane(Impl* ui, std::string identifier, std::string title)
      : ui_(ui), identifier_(std::move(identifier)), title_(std::move(title)) {}

  void makeKeyAndOrderFront() override { ui_->WriteLine("pane: " + ConsoleText(title_)); }
  PaneSwitch* addSwitch(const PaneSwitchSpec& shape, std::function<void(int)> changed) override {
    switches_.push_back(std::make_unique<Switch>(ui_, shape, std::move(changed)));
    return switches_.back().get();
  }
  // Labels, like the other controls, are owned by the pane and returned as plain pointers that
  // stay valid as long as the pane lives.
  PaneLabel* addLabel(const std::string& identifier) override {
    labels_.push_back(std::make_unique<Label>(ui_, identifier));
    return labels_.back().get();
  }
  Button* addButton(const std::string& identifier, const std::string&, std::function<void()> pressed) override {
    buttons_.emplace_back(identifier, std::make_unique<PushButton>(std::move(pressed)));
    return buttons_.back().second.get();
  }
  // A pane has one lock: a second call destroys the first, and the pointer returned for it is no
  // longer valid.
  PaneLock* addLock(std::function<void(bool)> clicked) override {
    lock_ = std::make_unique<Lock>(ui_, std::move(clicked));
    return lock_.get();
  }
  PaneTableParts addTable(const PaneTableSpec& shape, std::function<void()> add,
                          std::function<void()> remove) override {
    tables_.push_back(std::make_unique<Table>(ui_, this, shape, std::move(add), std::move(remove)));
    Table* t = tables_.back().get();
    // A null pointer tells the caller that the table has no such button, which is the case when
    // its title is empty. The same test makes Table::Command refuse the verb.
    return PaneTableParts{t, shape.add_title.empty() ? nullptr : t->add_button(),
                          shape.delete_title.empty() ? nullptr : t->delete_button()};
  }
  void setWindowWillClose(std::function<void()> closing) override { closing_ = std::move(closing); }

  void Closing() {
    // The callback is taken out before it runs, so it runs once even if the pane is told to close
    // again. The member is set to null because a moved-from std::function has no specified
    // content.
    std::function<void()> closing = std::move(closing_);
    closing_ = nullptr;
    if (closing) closing();
  }

  // The text of the cell being edited arrives.
  void EndEditing(const std::string& text) {
    Table* t = editing_table_;
    // Cleared before the table is told, so the pane no longer counts as editing while the delegate
    // runs.
    editing_table_ = nullptr;
    if (t != nullptr) t->EndEditing(text);
  }
  bool editing() const { return editing_table_ != nullptr; }

  // Offers a command to the controls in turn: lock, switches, tables, buttons. The first match
  // takes it, and the result is true even if the control then refuses it with a message. Lock
  // words, list commands and button identifiers must stand alone on the line, while a switch or
  // table takes the rest as its argument.
  bool Command(const std::string& head, const std::string& rest, const std::string& line) {
    if (lock_ != nullptr && rest.empty() && (line == "unlock" || line == "lock")) {
      lock_->Click(line == "unlock");
      return true;
    }
    for (const auto& s : switches_) {
      if (head != s->shape().identifier) continue;
      // The value is trimmed, unlike a table's text, because it has to equal one of the switch's
      // value names.
      s->Command(Trim(rest));
      return true;
    }
    for (const auto& t : tables_) {
      if (rest.empty() && line == t->shape().list_command) {
        t->List();
        return true;
      }
      if (head == t->shape().identifier) {
        t->Command(rest);
        return true;
      }
    }
    for (const auto& [id, button] : buttons_) {
      if (rest.empty() && line == id) {
        button->Press(id);
        return true;
      }
    }
    return false;
  }

 private:
  friend class Table;
  Impl* ui_;
  std::string identifier_, title_;
  std::vector<std::unique_ptr<Switch>> switches_;
  std::vector<std::unique_ptr<Label>> labels_;
  std::vector<std::pair<std::string, std::unique_ptr<PushButton>>> buttons_;
  std::unique_ptr<Lock> lock_;
  std::vector<std::unique_ptr<Table>> tables_;
  Table* editing_table_ = nullptr;
  std::function<void()> closing_;
};

// Carries out what follows the table's identifier. The checks run from general to special: table
// disabled, button missing, then the verb's own arguments. Changes pass through the same buttons
// and delegate calls a window would use.
void ConsoleUserInterface::Impl::ConsolePane::Table::Command(const std::string& args) {
  const std::string name = shape_.identifier;
  std::istringstream in(args);
  std::string verb;
  in >> verb;
  // The text of "add" and "edit N" is everything after the verb (and the row
  // number) and one blank, as typed.
  auto text_after = [&](int words) {
    size_t at = 0;
    for (int w = 0; w < words; ++w) {
      at = args.find_first_not_of(' ', at);
      if (at == std::string::npos) return std::string();
      at = args.find(' ', at);
      if (at == std::string::npos) return std::string();
    }
    return args.substr(at + 1);
  };
  if (!enabled_ && (verb == "add" || verb == "edit" || verb == "delete")) {
    fprintf(stderr, "%s %s: the table is disabled (unlock first)\n", name.c_str(), verb.c_str());
    return;
  }
  // A table without the button has no such verb.
  if ((verb == "add" && shape_.add_title.empty()) || (verb == "delete" && shape_.delete_title.empty())) {
    fprintf(stderr, "%s: has no %s button\n", name.c_str(), verb.c_str());
    return;
  }
  // The rows named after the verb (from 1), or false when one is not there.
  auto named_rows = [&](std::set<long>* rows) {
    std::string number;
    while (in >> number) {
      long row = ParseIndex(number);
      if (row < 1 || row > Rows()) {
        fprintf(stderr, "%s %s: no row %s\n", name.c_str(), verb.c_str(), number.c_str());
        return false;
      }
      rows->insert(row - 1);
    }
    return true;
  };
  if (verb == "select") {
    // The rows that the buttons beside the table act on.
    std::set<long> rows;
    // With no numbers the set is empty, which clears the selection.
    if (named_rows(&rows)) SetSelection(rows);
    return;
  }
  if (verb == "add") {
    std::string text = text_after(1);
    if (!add_button_.isEnabled()) {
      fprintf(stderr, "%s add: the button is disabled\n", name.c_str());
      return;
    }
    // The callback may call editColumn for the new row before it returns, which is what the next
    // test looks for.
    add_button_.Press(name + " add");
    // With a text on the line, the new row's edit ends with it at once;
    // otherwise the next line is the text.
    if (!text.empty() && pane_->editing_table_ == this) {
      ui_->pane_editing_ = nullptr;
      pane_->EndEditing(text);
    }
    return;
  }
  if (verb == "edit") {
    std::string number;
    in >> number;
    long row = ParseIndex(number);
    if (row < 1 || row > Rows()) {
      fprintf(stderr, "%s edit: no row %s\n", name.c_str(), number.c_str());
      return;
    }
    edited_row_ = row - 1;
    EndEditing(text_after(2));
    return;
  }
  if (verb == "delete") {
    std::set<long> rows;
    if (!named_rows(&rows)) return;
    if (rows.empty()) {
      fprintf(stderr, "%s delete: name the rows\n", name.c_str());
      return;
    }
    // Selecting before pressing lets the delegate enable the button and gives the callback its
    // rows; Press itself refuses when the button is still disabled.
    SetSelection(rows);
    delete_button_.Press(name + " delete");
    return;
  }
  fprintf(stderr, "%s: use add [text], edit N <text>, delete N [M ...] or select [N ...]\n", name.c_str());
}

bool ConsoleUserInterface::Impl::HandlePaneCommand(const std::string& head, const std::string& rest,
                                                    const std::string& line) {
  // Panes are asked in the order they were made, so when two share an identifier the older one
  // gets the command.
  for (const auto& pane : panes_) {
    if (pane->Command(head, rest, line)) return true;
  }
  return false;
}

void ConsoleUserInterface::Impl::ClosePanes() {
  for (const auto& pane : panes_) pane->Closing();
}

void ConsoleUserInterface::Impl::HandleCommand(const std::string& raw) {
  // A pending edit comes before everything else, and raw is passed as it is, so a blank line or
  // the word "quit" becomes the cell's text. A table's edit is served before a pane's.
  if (editing_ != nullptr) {
    // The line is the text of the cell being edited.
    ConsoleTable* table = editing_;
    // Cleared before the call, so one edit uses up one line.
    editing_ = nullptr;
    table->EndEditing(raw);
    return;
  }
  if (pane_editing_ != nullptr) {
    ConsolePane* pane = pane_editing_;
    pane_editing_ = nullptr;
    pane->EndEditing(raw);
    return;
  }
  std::string line = Trim(raw);
  if (line.empty()) return;
  std::string head = line.substr(0, line.find(' '));
  // The rest keeps its trailing blanks: an edited text is taken as typed.
  std::string untrimmed = raw.substr(raw.find_first_not_of(" \t"));
  std::string rest = head.size() < untrimmed.size() ? untrimmed.substr(head.size() + 1) : "";
  // Blanks after a lone command do not count as an argument, so "recent  " works like "recent".
  if (Trim(rest).empty()) rest.clear();
  ConsoleMenu* menu = status_item_ != nullptr ? status_item_->menu() : nullptr;

  if (head == "answer") {
    AnswerQuestion(Trim(rest));
    return;
  }
  if (head == "click") {
    long n = ParseIndex(Trim(rest));
    if (n < 1) {
      fprintf(stderr, "click: give a notification's number\n");
      return;
    }
    Click(n);
    return;
  }
  if (line == "menu") {
    if (menu == nullptr) return;
    // The delegate goes first so that states it sets now are in the listing. Each such setState
    // also writes its own line before the listing starts.
    menu->WillOpen();
    for (const auto& item : menu->items()) {
      if (item->has_state()) WriteLine("menu: " + item->identifier() + " " + StateText(item->state()));
    }
    return;
  }
  for (const auto& table : tables_) {
    if (head != table->name()) continue;
    if (rest.empty()) {
      // A table's name alone acts like choosing the menu item of the same identifier, so the
      // item's action runs. Without such an item the rows are listed directly.
      Item* item = menu != nullptr ? menu->Find(head) : nullptr;
      if (item != nullptr) {
        item->Click();
      } else {
        table->makeKeyAndOrderFront();
      }
    } else {
      table->Command(rest);
    }
    return;
  }
  // Menu items are tried before the panes and before "recent" and "quit", so an item whose
  // identifier is "quit" takes that word, and its action decides what happens.
  if (rest.empty() && menu != nullptr) {
    if (Item* item = menu->Find(line)) {
      item->Click();
      return;
    }
  }
  if (HandlePaneCommand(head, rest, line)) return;
  if (line == "recent") {
    showDeliveredNotifications();
    return;
  }
  if (line == "quit") {
    // The panes hear that they close before the flag ends the loop, so their callbacks run while
    // the front-end is still whole.
    ClosePanes();
    terminate();
    return;
  }
  fprintf(stderr, "unknown command: %s\n", ConsoleText(line).c_str());
}

ConsoleUserInterface::ConsoleUserInterface(int in_fd, int out_fd,
                                           std::unique_ptr<UserDefaults> defaults)
    : impl_(std::make_unique<Impl>(in_fd, out_fd, std::move(defaults))) {}

ConsoleUserInterface::~ConsoleUserInterface() = default;

Application* ConsoleUserInterface::application() { return impl_.get(); }
StatusBar* ConsoleUserInterface::systemStatusBar() { return impl_.get(); }
UserNotificationCenter* ConsoleUserInterface::defaultUserNotificationCenter() {
  return impl_.get();
}
DistributedNotificationCenter* ConsoleUserInterface::defaultDistributedCenter() {
  return impl_.get();
}
UserDefaults* ConsoleUserInterface::standardUserDefaults() { return impl_->defaults(); }

// The menu belongs to this object and lives as long as it does; a status item keeps a plain
// pointer to it.
Menu* ConsoleUserInterface::newMenu() {
  impl_->menus_.push_back(std::make_unique<Impl::ConsoleMenu>(impl_.get()));
  return impl_->menus_.back().get();
}

// The question window on the console: the question shown is the one
// "answer N" answers; others are the notifier's to queue.
class ConsoleUserInterface::Impl::ConsoleQuestions : public QuestionWindow {
 public:
  explicit ConsoleQuestions(Impl* ui) : ui_(ui) {}
  // Replaces whatever question was shown before, together with its callback. The whole line goes
  // through ConsoleText, so a question with a newline in it still takes one line.
  void Ask(const ConnectionQuestion& q, size_t waiting, Answer answer) override {
    shown_ = q.id;
    answer_ = std::move(answer);
    std::string line = "ask " + std::to_string(q.id) + ": " + q.text;
    if (waiting > 0) line += " (" + std::to_string(waiting) + " more waiting)";
    ui_->WriteLine(ConsoleText(line));
  }
  void Withdraw(uint32_t id) override {
    // A question that was answered or replaced in the meantime needs no line, so another id is
    // ignored.
    if (id != shown_) return;
    shown_ = 0;
    answer_ = nullptr;
    ui_->WriteLine("asked " + std::to_string(id) + ": withdrawn");
  }
  // The line is written: a name that comes later is not worth a second one
  // (the host name shows when it was known at once).
  void Update(const ConnectionQuestion&) override {}
  // "N VERDICT DURATION"; false with a message when it answers nothing.
  bool Take(const std::string& args) {
    std::vector<std::string> words;
    for (size_t at = 0; at < args.size();) {
      size_t end = args.find(' ', at);
      if (end == std::string::npos) end = args.size();
      // Runs of blanks make no empty words, so the count of three below holds for answers typed
      // with extra spaces.
      if (end > at) words.push_back(args.substr(at, end - at));
      at = end + 1;
    }
    static const char* const kVerdicts[] = {"allow", "deny"};
    static const char* const kDurations[] = {"once", "quit", "restart", "always"};
    // The list is a generic reference parameter, so the arrays keep their sizes and one lambda
    // serves both.
    auto one_of = [](const std::string& w, auto& list) {
      for (const char* x : list) {
        if (w == x) return true;
      }
      return false;
    };
    if (words.size() != 3 || !one_of(words[1], kVerdicts) || !one_of(words[2], kDurations)) {
      fprintf(stderr, "answer: answer N allow|deny once|quit|restart|always\n");
      return false;
    }
    // The number is compared as text, so "07" does not answer question 7. shown_ is 0 while no
    // question is open.
    if (shown_ == 0 || words[0] != std::to_string(shown_) || !answer_) {
      fprintf(stderr, "answer: question %s is not asked\n", ConsoleText(words[0]).c_str());
      return false;
    }
    // The state is cleared before the callback runs, because the callback may ask the next
    // question at once; clearing afterwards would wipe that new question.
    Answer answer = std::move(answer_);
    answer_ = nullptr;
    shown_ = 0;
    answer(words[1], words[2]);
    return true;
  }

 private:
  Impl* ui_;
  uint32_t shown_ = 0;
  Answer answer_;
};

void ConsoleUserInterface::Impl::AnswerQuestion(const std::string& args) {
  // The window is made on its first use, so this is null until questionWindow has been called.
  if (questions_ == nullptr) {
    fprintf(stderr, "answer: no question is asked\n");
    return;
  }
  questions_->Take(args);
}

QuestionWindow* ConsoleUserInterface::questionWindow() {
  // Later calls return the same window, so there is one shown question for the whole front-end.
  if (impl_->questions_ == nullptr) {
    impl_->questions_ = std::make_unique<Impl::ConsoleQuestions>(impl_.get());
  }
  return impl_->questions_.get();
}

// Unlike menus and tables, the alert belongs to the caller. It writes and waits through this
// object, so it must not be run after this object is gone.
std::unique_ptr<Alert> ConsoleUserInterface::newAlert() {
  return std::make_unique<Impl::ConsoleAlert>(impl_.get());
}

TableWindow ConsoleUserInterface::newTableWindow(const TableWindowSpec& layout,
                                                 std::function<void()> add,
                                                 std::function<void()> remove) {
  impl_->tables_.push_back(
      std::make_unique<Impl::ConsoleTable>(impl_.get(), layout, std::move(add), std::move(remove)));
  // The table stays in tables_, where HandleCommand finds it by name; the caller gets pointers
  // into it.
  return impl_->tables_.back()->Parts();
}

PaneWindow* ConsoleUserInterface::newPaneWindow(const std::string& identifier, const std::string& title) {
  impl_->panes_.push_back(std::make_unique<Impl::ConsolePane>(impl_.get(), identifier, title));
  return impl_->panes_.back().get();
}

void ConsoleUserInterface::WriteLine(const std::string& line) { impl_->WriteLine(line); }

}  // namespace kestrune
