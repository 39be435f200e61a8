/*
 * Drives the console interface through two pipes, typing commands as a script would and checking
 * the event lines that come back. A fixture runs the application loop on its own thread, while
 * each test body types, reads lines and hands work over to that thread. Delegates and data sources
 * in the tests record what the interface calls on them. Before such a record is checked, the test
 * needs proof that the command was handled: a later output line, a finished main-thread task or a
 * joined thread.
 */
#include "platform/ui/ui_console.h"
#include "platform/ui/user_defaults_fake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

namespace kestrune {
namespace {

// Runs a console interface on its own "main" thread, fed through a pipe.
class ConsoleTest : public ::testing::Test {
 protected:
  // The interface takes ownership of the defaults, so `defaults_` is a plain pointer that is valid
  // only as long as `ui_` lives.
  ConsoleTest() {
    EXPECT_EQ(pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out_, O_CLOEXEC), 0);
    auto defaults = std::make_unique<FakeUserDefaults>();
    defaults_ = defaults.get();
    ui_ = std::make_unique<ConsoleUserInterface>(in_[0], out_[1], std::move(defaults));
  }
  // The order matters: the loop must end and its thread be joined before `ui_` is destroyed, and
  // the descriptors, which the interface only borrows, are closed last. A test that ended the loop
  // itself has already joined `main_`, so the first step is skipped.
  ~ConsoleTest() override {
    if (main_.joinable()) {
      ui_->application()->performOnMainThread([this] { ui_->application()->terminate(); });
      main_.join();
    }
    ui_.reset();
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  // Setup done before this call runs on the test's own thread. Text typed earlier waits in the
  // pipe until run() starts reading.
  void Start() {
    main_ = std::thread([this] { ui_->application()->run(); });
  }
  // Adds no line feed, so the caller ends each command with one; a single call may carry several
  // commands.
  void Type(const std::string& text) {
    ASSERT_EQ(write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void EndInput() {
    close(in_[1]);
    // Marks the end as closed so the destructor does not close the same number a second time.
    in_[1] = -1;
  }
  // Runs `fn` on the main thread and waits for it.
  void OnMain(std::function<void()> fn) {
    // The posted task uses these locals by reference, which holds because this function does not
    // return before `done` is set. It must not be called on the main thread, or before Start()
    // runs the loop, as it would wait for a task that cannot run.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ui_->application()->performOnMainThread([&] {
      fn();
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      // Notified with the lock held: the waiter cannot return and destroy `cv` until this task
      // releases `mu`.
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  // Waits until `done`, run on the main thread, holds (false after 30 s).
  // Typed lines reach the main thread through the console's input reader,
  // on a way of their own: a task posted after typing may run before the
  // lines are handled, so a test that typed commands without output waits
  // for what they do, not for a task.
  bool WaitOnMain(std::function<bool()> done) {
    // 3000 tries with a 10 ms pause give the 30 seconds. `done` is evaluated on the main thread,
    // so it can read state that callbacks change there.
    for (int i = 0; i < 3000; ++i) {
      bool holds = false;
      OnMain([&] { holds = done(); });
      if (holds) return true;
      usleep(10000);
    }
    return false;
  }
  // Queues `fn` on the main thread; the future is ready when it has run.
  std::future<void> Post(std::function<void()> fn) {
    // A promise cannot be copied, but a std::function needs a copyable callable, so the promise is
    // shared through a pointer.
    auto done = std::make_shared<std::promise<void>>();
    ui_->application()->performOnMainThread([fn, done] {
      fn();
      done->set_value();
    });
    return done->get_future();
  }
  // Reads byte by byte so that nothing after the line feed is taken from the next call. It blocks
  // until a line arrives, since the fixture keeps the write end open; call it only for lines that
  // are expected.
  std::string Line() {
    std::string line;
    char c;
    while (read(out_[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  int in_[2] = {-1, -1}, out_[2] = {-1, -1};
  FakeUserDefaults* defaults_;
  std::unique_ptr<ConsoleUserInterface> ui_;
  std::thread main_;
};

// Serves as notification delegate, table data source and table delegate at once, and records each
// callback's values for later checks. Edits are only recorded, not stored in `rows`, so a listing
// keeps showing the old text.
class Recorder : public UserNotificationCenterDelegate, public TableDataSource,
                 public TableViewDelegate {
 public:
  bool userNotificationCenterShouldPresentNotification(UserNotificationCenter*,
                                                       const UserNotification&) override {
    return true;
  }
  void userNotificationCenterDidActivateNotification(UserNotificationCenter*,
                                                     const UserNotification& n) override {
    // at() throws when the key is absent, so a notification that gets clicked must carry "app".
    clicked.push_back(n.userInfo.at("app"));
  }
  long numberOfRowsInTableView(TableView*) override { return static_cast<long>(rows.size()); }
  std::string objectValueForTableColumn(TableView*, const std::string&, long row) override {
    return rows[row];
  }
  void tableViewSelectionDidChange(TableView* t) override {
    selections.push_back(t->selectedRowIndexes());
    // `del` is optional; when set, the button follows the selection, enabled only while at least
    // one row is selected.
    if (del) del->setEnabled(t->numberOfSelectedRows() > 0);
  }
  void tableViewSortDescriptorsDidChange(TableView* t, const std::vector<SortDescriptor>&) override {
    sorts.push_back(t->sortDescriptors());
  }
  void controlTextDidEndEditing(TableView* t) override {
    edits.emplace_back(t->editedRow(), t->stringValue());
  }
  std::vector<std::string> clicked, rows;
  std::vector<std::vector<long>> selections;
  std::vector<std::vector<SortDescriptor>> sorts;
  std::vector<std::pair<long, std::string>> edits;
  Button* del = nullptr;
};

TEST_F(ConsoleTest, StatusMenuNotificationsAndClicks) {
  Recorder r;
  Menu* menu = ui_->newMenu();
  int clicks = 0;
  MenuItem* allowed =
      menu->addItemWithTitle("Allowed", "allowed", [&](MenuItem* s) {
        ++clicks;
        // Anything but on turns on, so the mixed state set below becomes on at the first click.
        s->setState(s->state() == NSOnState ? NSOffState : NSOnState);
      });
  menu->addItemWithTitle("Quit", "quit", [&](MenuItem*) { ui_->application()->terminate(); });
  StatusItem* item = ui_->systemStatusBar()->statusItemWithLength(NSVariableStatusItemLength);
  item->setMenu(menu);
  item->setToolTip("KestruneNotify");
  ui_->defaultUserNotificationCenter()->setDelegate(&r);
  // Written at once, before the loop runs, so this line comes ahead of the status line.
  allowed->setState(NSMixedState);
  EXPECT_EQ(Line(), "menu: allowed mixed");
  Start();
  EXPECT_EQ(Line(), "status: KestruneNotify");
  // Deliveries from several threads: whole lines, numbered in order.
  std::vector<std::thread> senders;
  // Four threads send 25 notifications each, giving the numbers 1 to 100 checked below.
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        UserNotification n;
        n.title = "Allow outcon";
        n.informativeText = "p" + std::to_string(t) + " -> 192.0.2.7:443";
        n.userInfo["app"] = "p" + std::to_string(t);
        ui_->defaultUserNotificationCenter()->deliverNotification(n);
      }
    });
  }
  for (auto& s : senders) s.join();
  for (int i = 1; i <= 100; ++i) {
    std::string line = Line();
    // The prefix stops before the thread's digit, because the order between threads is not fixed;
    // the check after it skips that one digit. Only the numbering must be in sequence.
    std::string prefix = "notification " + std::to_string(i) + ": Allow outcon: p";
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_EQ(line.substr(prefix.size() + 1), " -> 192.0.2.7:443");
  }
  UserNotification odd;
  odd.title = "T";
  odd.informativeText = "a\nb\x7f";
  odd.userInfo["app"] = "odd";
  ui_->defaultUserNotificationCenter()->deliverNotification(odd);
  EXPECT_EQ(Line(), "notification 101: T: a\\x0ab\\x7f");
  // The unknown number 999 and the unknown word add no line to the output, so the next two lines
  // both come from the menu item.
  Type("click 101\nclick 999\nallowed\nmenu\nbogus\n");
  EXPECT_EQ(Line(), "menu: allowed on");
  EXPECT_EQ(Line(), "menu: allowed on");  // the "menu" command
  OnMain([&] {
    ui_->application()->presentError(NSError{1, "mkdir /x: Not a directory"});
    ui_->defaultDistributedCenter()->postNotificationName("KestruneNotifyNotification", "");
  });
  EXPECT_EQ(Line(), "error: mkdir /x: Not a directory");
  EXPECT_EQ(Line(), "posted: KestruneNotifyNotification");
  // Once in place, the item writes a line each time its text changes, and
  // only then.
  OnMain([&] {
    item->setToolTip("KestruneNotify: the filter is not running");
    item->setToolTip("KestruneNotify: the filter is not running");
    item->setToolTip("KestruneNotify");
    // An end marker: a surplus status line would show up before it and fail the checks below.
    ui_->defaultDistributedCenter()->postNotificationName("end", "");
  });
  EXPECT_EQ(Line(), "status: KestruneNotify: the filter is not running");
  EXPECT_EQ(Line(), "status: KestruneNotify");
  EXPECT_EQ(Line(), "posted: end");
  // Can be read here because the click was typed before the commands whose output has already been
  // read.
  EXPECT_EQ(r.clicked, std::vector<std::string>{"odd"});
  EXPECT_EQ(clicks, 1);
  Type("quit\n");
  main_.join();
}

// "recent" lists the last 20 kept, oldest first, under their delivery
// numbers; any of them can still be clicked. "menu" tells the menu's
// delegate that it opens.
TEST_F(ConsoleTest, RecentNotificationsAndMenuOpening) {
  struct Opened : MenuDelegate {
    void menuWillOpen(Menu*) override { ++count; }
    int count = 0;
  } opened;
  Recorder r;
  Menu* menu = ui_->newMenu();
  menu->setDelegate(&opened);
  StatusItem* item = ui_->systemStatusBar()->statusItemWithLength(NSVariableStatusItemLength);
  item->setMenu(menu);
  item->setToolTip("KestruneNotify");
  ui_->defaultUserNotificationCenter()->setDelegate(&r);
  // Typed before the loop starts, yet answered only after the status line.
  Type("recent\n");
  Start();
  EXPECT_EQ(Line(), "status: KestruneNotify");
  EXPECT_EQ(Line(), "recent: 0 kept");
  for (int i = 1; i <= 25; ++i) {
    UserNotification n;
    n.title = i % 2 ? "Allow outcon" : "Block outcon";
    n.informativeText = "p" + std::to_string(i) + " -> 192.0.2.7:443";
    n.userInfo["app"] = "p" + std::to_string(i);
    ui_->defaultUserNotificationCenter()->deliverNotification(n);
    // Takes the line of this delivery off the pipe, so the listing is the next thing to read.
    Line();
  }
  Type("recent\nclick 2\nmenu\n");
  // The last 20 of 25 start at 25 - 20 + 1 = 6. Number 2 is not listed but is still kept, which is
  // why it can be clicked.
  for (int i = 6; i <= 25; ++i) {
    EXPECT_EQ(Line(), "recent " + std::to_string(i) + ": " +
                          (i % 2 ? "Allow outcon" : "Block outcon") + ": p" +
                          std::to_string(i) + " -> 192.0.2.7:443");
  }
  EXPECT_EQ(Line(), "recent: 25 kept");
  // The lines are handled in order: once the menu has opened, the click
  // before it has been handled too.
  ASSERT_TRUE(WaitOnMain([&] { return opened.count > 0; }));
  EXPECT_EQ(r.clicked, std::vector<std::string>{"p2"});
  EXPECT_EQ(opened.count, 1);
}

TEST_F(ConsoleTest, AlertsAnswerByNumberTitleOrEndOfInput) {
  Start();
  std::vector<long> results;
  // Must run on the main thread; runModal() holds that thread until a button is chosen.
  auto ask = [&] {
    auto alert = ui_->newAlert();
    alert->setMessageText("Add app Mail/192.0.2.7/443 to Application List?");
    alert->setInformativeText("Click one of the four Name/Address/Port buttons to create a new item.");
    for (const char* b : {"N/*/*", "N/*/P", "N/A/*", "N/A/P", "Cancel"}) alert->addButtonWithTitle(b);
    results.push_back(alert->runModal());
  };
  // Posted without waiting, since OnMain() would block here before the answer could be typed.
  auto first = Post(ask);
  Type("3\n");
  first.wait();
  EXPECT_EQ(Line(), "alert: Add app Mail/192.0.2.7/443 to Application List?");
  EXPECT_EQ(Line(), "alert: Click one of the four Name/Address/Port buttons to create a new item.");
  EXPECT_EQ(Line(), "buttons: 1) N/*/* 2) N/*/P 3) N/A/* 4) N/A/P 5) Cancel");
  auto second = Post(ask);
  // Neither 9, beyond the five buttons, nor an unknown title closes the alert; the title of the
  // second button does.
  Type("9\nnonsense\nN/*/P\n");
  second.wait();
  EndInput();
  // With the input ended, this panel and the alert after it are answered by their last button.
  OnMain([&] { results.push_back(ui_->NSRunAlertPanel("Error", "Could not write x", "OK")); });
  OnMain(ask);
  // An alert returns 1000 plus the button's zero-based position: third 1002, second 1001, last of
  // five 1004. The panel's only button returns 1.
  EXPECT_EQ(results, (std::vector<long>{1002, 1001, 1, 1004}));
  // Skips the three lines of the second alert: message, information and buttons.
  for (int i = 0; i < 3; ++i) Line();
  EXPECT_EQ(Line(), "alert: Error");
  EXPECT_EQ(Line(), "alert: Could not write x");
  EXPECT_EQ(Line(), "buttons: 1) OK");
}

TEST_F(ConsoleTest, TableCommands) {
  Recorder r;
  r.rows = {"curl", "Mail", "ssh"};
  TableWindowSpec layout;
  layout.identifier = "ignore";
  layout.column_identifier = "name";
  // Captured by reference in the add callback and filled in below, before Start() lets a command
  // call it.
  TableView* table = nullptr;
  int deletes = 0;
  TableWindow w = ui_->newTableWindow(
      layout,
      [&] {
        r.rows.push_back("New App");
        table->reloadData();
        // Row 3, counted from zero, is the row just appended to the three initial ones.
        table->editColumn(table->columnWithIdentifier("name"), 3, true);
      },
      [&] { ++deletes; });
  table = w.table;
  r.del = w.delete_button;
  table->setDataSource(&r);
  table->setDelegate(&r);
  table->reloadData();
  EXPECT_FALSE(w.delete_button->isEnabled());
  Start();
  Type("ignore\n");
  EXPECT_EQ(Line(), "ignore 1: curl");
  EXPECT_EQ(Line(), "ignore 2: Mail");
  EXPECT_EQ(Line(), "ignore 3: ssh");
  EXPECT_EQ(Line(), "ignore: 3 rows");
  // Commands count rows from 1, callbacks from 0. The line after "add" is the new row's text with
  // its spaces kept; "edit 2" drops one separating space and keeps the other two. Row 7 does not
  // exist among the four, so `deletes` stays at 1.
  Type("ignore add\n  spaced name \nignore edit 2   two  words \nignore delete 1 3\n"
       "ignore delete 7\nignore sort\nignore\n");
  EXPECT_EQ(Line(), "ignore 1: curl");
  // The line just read shows that the last command is being handled; this empty task waits behind
  // it on the main thread, so the records are complete. The rest of the listing stays unread.
  OnMain([] {});
  ASSERT_EQ(r.edits.size(), 2u);
  EXPECT_EQ(r.edits[0], std::make_pair(3L, std::string("  spaced name ")));
  EXPECT_EQ(r.edits[1], std::make_pair(1L, std::string("  two  words ")));
  EXPECT_EQ(r.selections[0], (std::vector<long>{0, 2}));
  EXPECT_EQ(deletes, 1);
  ASSERT_EQ(r.sorts.size(), 1u);
  EXPECT_EQ(r.sorts[0], (std::vector<SortDescriptor>{SortDescriptor{"name", true}}));
}

TEST(ConsoleTextTest, ControlCharactersAreEscaped) {
  // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
  EXPECT_EQ(ConsoleText("plain \xC3\xA9"), "plain \xC3\xA9");
  // The explicit length of 6 keeps the embedded zero byte, which would otherwise end the string
  // after "a".
  EXPECT_EQ(ConsoleText(std::string("a\0b\r\n\t", 6)), "a\\x00b\\x0d\\x0a\\x09");
}

// A preference pane on the terminal: lines only when what a control shows
// changes, its commands, and the end of the input closing it.
TEST_F(ConsoleTest, PaneLinesCommandsAndEndOfInput) {
  // Records each edit as "row column text" and leaves `rules` unchanged, so added rows keep their
  // placeholder text in the listing.
  struct Rows : TableDataSource, TableViewDelegate {
    long numberOfRowsInTableView(TableView*) override { return static_cast<long>(rules.size()); }
    std::string objectValueForTableColumn(TableView*, const std::string& column, long row) override {
      return column == "rule" ? rules[row] : "part";
    }
    void tableViewSelectionDidChange(TableView*) override {}
    void tableViewSortDescriptorsDidChange(TableView*, const std::vector<SortDescriptor>&) override {}
    void controlTextDidEndEditing(TableView* t) override {
      edits.push_back(std::to_string(t->editedRow()) + " " + static_cast<PaneTable*>(t)->editedColumn() + " " +
                      t->stringValue());
    }
    std::vector<std::string> rules = {"a/*/*//"};
    std::vector<std::string> edits;
  } rows;
  std::vector<int> changes;
  std::vector<bool> clicks;
  int applied = 0;
  bool closed = false;
  PaneWindow* pane = ui_->newPaneWindow("prefs", "Prefs");
  // Only records the request and never calls setLocked(), so the pane remains locked after
  // "unlock".
  PaneLock* lock = pane->addLock([&](bool unlock) { clicks.push_back(unlock); });
  PaneSwitch* level = pane->addSwitch({"level", "Level", "How much.", {"0", "1", "2"}},
                                      [&](int state) { changes.push_back(state); });
  PaneLabel* status = pane->addLabel("status");
  // The add callback uses `table`, which this same statement initialises; it runs only when a
  // command arrives, after Start().
  PaneTableParts table = pane->addTable({"rule", "rules", {{"name", "Name", true}}, "rule", "Add", "Delete", "Rules"},
                                        [&] {
                                          rows.rules.push_back("New/*/*//");
                                          // Column 0 and row 1 are fixed, so a second add also
                                          // edits row 1, though its new row is at 2.
                                          table.table->editColumn(0, 1, true);
                                        },
                                        nullptr);
  table.table->setDataSource(&rows);
  table.table->setDelegate(&rows);
  pane->addButton("apply", "Apply", [&] { ++applied; });
  pane->setWindowWillClose([&] { closed = true; });
  lock->setLocked(true);
  level->setState(1);
  level->setState(1);  // unchanged: no line
  status->setStringValue("");  // empty at first: no line
  status->setStringValue("ok");
  pane->makeKeyAndOrderFront();
  Start();
  EXPECT_EQ(Line(), "lock: locked");
  EXPECT_EQ(Line(), "switch: level 1");
  EXPECT_EQ(Line(), "status: ok");
  EXPECT_EQ(Line(), "pane: Prefs");

  Type("unlock\nlock\nlevel 7\nlevel 2\n");
  // The first add carries its text on the same line, the second takes it from the next line.
  // "rules" shows the table, whose lines begin with "rule".
  Type("rule add b/*/80\nrule add\nc/*/*\nrules\napply\n");
  EXPECT_EQ(Line(), "switch: level 2");
  EXPECT_EQ(Line(), "rule 1: a/*/*//");
  EXPECT_EQ(Line(), "rule 2: New/*/*//");
  EXPECT_EQ(Line(), "rule 3: New/*/*//");
  EXPECT_EQ(Line(), "rule: 3 rows");
  // "apply", the last line, has been handled, and so every line before it.
  ASSERT_TRUE(WaitOnMain([&] { return applied > 0; }));
  EXPECT_EQ(clicks, std::vector<bool>{true}) << "lock while locked does nothing";
  EXPECT_EQ(changes, std::vector<int>{2}) << "a value the switch does not have changes nothing";
  // Both entries name row 1 because the add callback edits that row each time.
  EXPECT_EQ(rows.edits, (std::vector<std::string>{"1 rule b/*/80", "1 rule c/*/*"}));
  EXPECT_EQ(applied, 1);

  // A disabled switch refuses; the end of the input closes the pane.
  OnMain([&] { level->setEnabled(false); });
  Type("level 0\n");
  EndInput();
  // No "quit" is typed: the end of the input closes the pane and lets run() return. After the
  // join, the records can be read directly.
  main_.join();
  EXPECT_EQ(changes, std::vector<int>{2});
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace kestrune
