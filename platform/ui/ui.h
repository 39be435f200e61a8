// The user interface of a status-bar application, under the AppKit and
// Foundation names the notifier and the configuration editor use: the
// application main loop and main-thread dispatch, the status item and its
// menu, the user-notification center, alerts and alert panels, error
// presentation, a window with a one-column table and add/delete buttons, the
// distributed notification center and the user defaults.
//
// Back-ends: the console front-end (ui_console.h) and the desktop one (GTK,
// built separately); tests use FakeUserInterface (ui_fake.h). The
// application's logic sees only these classes, so a back-end can be swapped
// without touching it.
//
// Threading: everything runs on the main thread (the thread that calls
// Application::run) unless a comment says otherwise. Objects handed out by a
// UserInterface belong to it and live as long as it does, unless returned in
// a unique_ptr.
#ifndef KESTRUNE_PLATFORM_UI_UI_H_
#define KESTRUNE_PLATFORM_UI_UI_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/user_defaults.h"
#include "platform/ui/user_files.h"

namespace kestrune {

// Menu-item states (NSControlStateValue).
inline constexpr int NSOffState = 0;
inline constexpr int NSOnState = 1;
inline constexpr int NSMixedState = -1;

// Modal results: the first button added answers 1000, the next 1001, ...
inline constexpr long NSAlertFirstButtonReturn = 1000;
// NSRunAlertPanel's answer for its default button.
inline constexpr long NSAlertDefaultReturn = 1;
inline constexpr int NSWarningAlertStyle = 0;
inline constexpr int NSInformationalAlertStyle = 1;
inline constexpr int NSCriticalAlertStyle = 2;

inline constexpr double NSVariableStatusItemLength = -1.0;
inline constexpr char NSUserNotificationDefaultSoundName[] = "DefaultSoundName";

// --- Application ------------------------------------------------------------

class Application {
 public:
  virtual ~Application() = default;
  // Runs the main loop until terminate; returns the process's exit status.
  virtual int run() = 0;
  // Ends the main loop after the current event (a normal quit).
  virtual void terminate() = 0;
  // Queues `fn` to run on the main thread, after the events queued before
  // it. Any thread; never blocks, never runs `fn` before returning.
  virtual void performOnMainThread(std::function<void()> fn) = 0;
  // activateIgnoringOtherApps: brings the application to the front.
  virtual void activateIgnoringOtherApps(bool flag) = 0;
  // presentError: shows the error to the user (modal; returns when dismissed).
  virtual void presentError(const NSError& error) = 0;
};

// The application's delegate: told once that launching has finished, from
// inside NSApplicationMain, before the main loop runs.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() = 0;
};

// --- Status item and menu ---------------------------------------------------

class MenuItem {
 public:
  // The item's action; runs on the main thread with the item as sender.
  using Action = std::function<void(MenuItem* sender)>;
  virtual ~MenuItem() = default;
  // A short stable name of the item ("allowed", "quit", ...), by which a
  // scripted front-end addresses it.
  virtual std::string identifier() const = 0;
  virtual std::string title() const = 0;
  // state / setState: NSOnState (check mark), NSOffState, NSMixedState; any
  // other value is kept and shown as neither.
  virtual int state() const = 0;
  virtual void setState(int state) = 0;
};

class Menu;

// NSMenuDelegate, the part used here: told just before the menu shows.
class MenuDelegate {
 public:
  virtual ~MenuDelegate() = default;
  // menuWillOpen: main thread; the menu shows without waiting for it, so it
  // must be quick (one read of a setting, not a dialog).
  virtual void menuWillOpen(Menu* menu) = 0;
};

class Menu {
 public:
  virtual ~Menu() = default;
  // setDelegate: borrowed; null removes it.
  virtual void setDelegate(MenuDelegate* delegate) = 0;
  // Appends an item (in the state NSOffState) and returns it; the menu owns it.
  virtual MenuItem* addItemWithTitle(const std::string& title, const std::string& identifier,
                                     MenuItem::Action action) = 0;
  virtual std::vector<MenuItem*> itemArray() const = 0;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual void setMenu(Menu* menu) = 0;  // borrowed; must outlive the item
  virtual void setToolTip(const std::string& text) = 0;
  // setImage: with imageNamed: of the application's resources; an image that
  // cannot be found leaves the item without one.
  virtual void setImageNamed(const std::string& name) = 0;
  virtual void setHighlightMode(bool on) = 0;
};

class StatusBar {
 public:
  virtual ~StatusBar() = default;
  // statusItemWithLength: a new item in the system status bar; owned by the bar.
  virtual StatusItem* statusItemWithLength(double length) = 0;
};

// --- User notifications -----------------------------------------------------

// How urgently a notification asks for attention (UNNotificationInterruptionLevel).
inline constexpr int NSUserNotificationInterruptionLevelPassive = 0;
inline constexpr int NSUserNotificationInterruptionLevelActive = 1;
inline constexpr int NSUserNotificationInterruptionLevelCritical = 3;

struct UserNotification {
  std::string title;
  std::string subtitle;
  std::string informativeText;
  std::string soundName;
  // Texts that come back unchanged on activation.
  std::map<std::string, std::string> userInfo;
  // Presentation only (neither comes back on activation): the urgency, and
  // an image named as for imageNamed: shown instead of the application's
  // icon (empty: the application's).
  int interruptionLevel = NSUserNotificationInterruptionLevelActive;
  std::string contentImageName;
};

class UserNotificationCenter;

class UserNotificationCenterDelegate {
 public:
  virtual ~UserNotificationCenterDelegate() = default;
  // userNotificationCenter:shouldPresentNotification: whether to show a
  // notification although the application is the active one. Called on the
  // delivering thread: implementations must be thread-safe.
  virtual bool userNotificationCenterShouldPresentNotification(
      UserNotificationCenter* center, const UserNotification& notification) = 0;
  // userNotificationCenter:didActivateNotification: the user clicked the
  // notification. Main thread.
  virtual void userNotificationCenterDidActivateNotification(
      UserNotificationCenter* center, const UserNotification& notification) = 0;
  // The user asked, in the list of delivered notifications, that the
  // connections of this notification's application be reported no more
  // (the notifier's ignore list). Main thread. Unimplemented: nothing.
  virtual void userNotificationCenterDidAskToIgnoreNotification(UserNotificationCenter* center,
                                                                const UserNotification& notification) {
    (void)center;
    (void)notification;
  }
};

class UserNotificationCenter {
 public:
  virtual ~UserNotificationCenter() = default;
  // setDelegate: borrowed; null removes it.
  virtual void setDelegate(UserNotificationCenterDelegate* delegate) = 0;
  // deliverNotification: shows the notification. Any thread; never waits for
  // the main thread, so a flood of deliveries cannot stall it.
  virtual void deliverNotification(const UserNotification& notification) = 0;
  // Shows the notifications the center has delivered, newest first (on
  // macOS the list of the notification center; here the back-end's own
  // window or lines). A row's activation reaches the delegate as a click on
  // its notification would. Main thread.
  virtual void showDeliveredNotifications() = 0;
};

// --- Alerts ------------------------------------------------------------------

class Alert {
 public:
  virtual ~Alert() = default;
  // Buttons in the order added; the first is the default button.
  virtual void addButtonWithTitle(const std::string& title) = 0;
  virtual void setMessageText(const std::string& text) = 0;
  virtual void setInformativeText(const std::string& text) = 0;
  virtual void setAlertStyle(int style) = 0;
  // The text shown when the pointer rests on button `index` (0 the first
  // added; an index with no button is ignored), which says what it does.
  virtual void setButtonToolTip(long index, const std::string& text) = 0;
  // runModal: shows the alert and blocks the main thread until a button is
  // pressed; NSAlertFirstButtonReturn + the button's index. Other main-thread
  // work waits meanwhile; deliveries from other threads go on.
  virtual long runModal() = 0;
};

// --- A window with a table ----------------------------------------------------

struct SortDescriptor {
  std::string key;
  bool ascending = true;
  bool operator==(const SortDescriptor&) const = default;
};

class TableView;

// The rows a table shows, asked for again on reloadData.
class TableDataSource {
 public:
  virtual ~TableDataSource() = default;
  virtual long numberOfRowsInTableView(TableView* table) = 0;
  virtual std::string objectValueForTableColumn(TableView* table, const std::string& column,
                                                long row) = 0;
  // tableView:toolTipForCell: the text shown when the pointer rests on a
  // cell; empty for none.
  virtual std::string toolTipForTableColumn(TableView* table, const std::string& column, long row) {
    (void)table;
    (void)column;
    (void)row;
    return "";
  }
};

class TableViewDelegate {
 public:
  virtual ~TableViewDelegate() = default;
  // tableViewSelectionDidChange:
  virtual void tableViewSelectionDidChange(TableView* table) = 0;
  // tableView:sortDescriptorsDidChange: the previous descriptors are passed.
  virtual void tableViewSortDescriptorsDidChange(TableView* table,
                                                 const std::vector<SortDescriptor>& previous) = 0;
  // controlTextDidEndEditing: editing of a cell ended; editedRow and
  // stringValue tell which row and the text, while this runs.
  virtual void controlTextDidEndEditing(TableView* table) = 0;
};

class TableView {
 public:
  virtual ~TableView() = default;
  virtual void setDataSource(TableDataSource* source) = 0;  // borrowed
  virtual void setDelegate(TableViewDelegate* delegate) = 0;  // borrowed
  // reloadData: asks the data source for the rows again (also what the
  // key-value announcements of a bound list amount to).
  virtual void reloadData() = 0;
  // deselectAll: clears the selection (the delegate hears of a change).
  virtual void deselectAll() = 0;
  virtual std::vector<SortDescriptor> sortDescriptors() const = 0;
  // The index of the column with `identifier`, or -1.
  virtual long columnWithIdentifier(const std::string& identifier) const = 0;
  // editColumn:row:withEvent:nil select: starts editing that cell (with its
  // whole text selected when `select`). Ends with controlTextDidEndEditing.
  virtual void editColumn(long column, long row, bool select) = 0;
  // Selected rows, ascending.
  virtual std::vector<long> selectedRowIndexes() const = 0;
  virtual long numberOfSelectedRows() const = 0;
  // The row being edited, or -1.
  virtual long editedRow() const = 0;
  // The edited text (stringValue of the field editor).
  virtual std::string stringValue() const = 0;
};

class Button {
 public:
  virtual ~Button() = default;
  virtual void setEnabled(bool enabled) = 0;
  virtual bool isEnabled() const = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  // makeKeyAndOrderFront: shows the window in front, as the key window.
  virtual void makeKeyAndOrderFront() = 0;
};

// A window with one editable text column and an add and a delete button: the
// shape of the ignore-list window and of a rule-table editor.
struct TableWindowSpec {
  std::string identifier;         // a short stable name, e.g. "ignore"
  std::string title;              // the window's title
  std::string column_identifier;  // e.g. "name"
  std::string column_title;
  std::string add_title;
  std::string delete_title;
  bool delete_initially_enabled = false;
};

struct TableWindow {
  Window* window = nullptr;
  TableView* table = nullptr;
  Button* add_button = nullptr;
  Button* delete_button = nullptr;
};

// --- A preference pane -------------------------------------------------------
//
// A window of settings, laid out top to bottom in the order its controls are
// added: a lock button, switches with a sentence each, text lines, push
// buttons and tables of several columns with add and delete buttons (push
// buttons added after a table sit in the row of its buttons, at the right,
// and a switch or choice added after a table sits at the left of that row,
// its title beside it: the controls that act on the table's selected rows).
// A scripted front-end addresses every control by its identifier.

// A setting with a few named values: two ("off", "on") make a switch, more a
// choice among them. The state is the index of the value.
struct PaneSwitchSpec {
  std::string identifier;   // e.g. "enabled"
  std::string title;        // e.g. "Filtering on"
  std::string description;  // one sentence saying what it does
  std::vector<std::string> values = {"off", "on"};
};

class PaneSwitch {
 public:
  virtual ~PaneSwitch() = default;
  // The index of the value shown; setting it does not call the action.
  virtual int state() const = 0;
  virtual void setState(int state) = 0;
  // A disabled switch shows its state and cannot be changed.
  virtual void setEnabled(bool enabled) = 0;
  virtual bool isEnabled() const = 0;
};

// One line of text (a status line, a note); hidden while empty.
class PaneLabel {
 public:
  virtual ~PaneLabel() = default;
  virtual void setStringValue(const std::string& text) = 0;
  virtual std::string stringValue() const = 0;
};

// The padlock of a settings window: it shows whether changes are allowed, and
// a click asks for the other state; the owner decides and calls setLocked.
class PaneLock {
 public:
  virtual ~PaneLock() = default;
  virtual void setLocked(bool locked) = 0;
  virtual bool isLocked() const = 0;
};

struct PaneTableColumn {
  std::string identifier;  // the data source's column name
  std::string title;
  bool editable = false;
  // The column that takes the room left (its texts shortened to fit).
  bool expand = false;
  // A click on its header sorts by it (sortDescriptors; the delegate's
  // data source puts its rows in that order), ascending first.
  bool sortable = false;
};

struct PaneTableSpec {
  std::string identifier;    // the table's name in scripts, e.g. "rule"
  std::string list_command;  // the script command that lists the rows, e.g. "rules"
  std::vector<PaneTableColumn> columns;
  // The data source's column that holds a row's whole text: a one-line
  // listing shows it, and a front-end without separate cells edits it.
  std::string summary_column;
  // The titles of the add and delete buttons; an empty title: the table has
  // no such button (its member of PaneTableParts is null).
  std::string add_title;
  std::string delete_title;
  // The table's name for people, e.g. "Rules": what accessibility tools
  // announce (empty: the identifier).
  std::string title;
  // Where a desktop front-end puts it: false, below the settings, where it
  // stays in view and takes the room left; true, among the settings, a few
  // rows high, scrolling with them (a list that is often empty).
  bool among_settings = false;
};

// A table of several columns; rows may be selected several at a time.
class PaneTable : public TableView {
 public:
  // The identifier of the column being edited (while controlTextDidEndEditing
  // runs): one of the shape's columns, or its summary column when the
  // front-end edits a row's whole text.
  virtual std::string editedColumn() const = 0;
  // Whether the rows can be selected and edited.
  virtual void setEnabled(bool enabled) = 0;
};

struct PaneTableParts {
  PaneTable* table = nullptr;
  Button* add_button = nullptr;     // null when the shape has no add title
  Button* delete_button = nullptr;  // null when the shape has no delete title
};

class PaneWindow : public Window {
 public:
  // Each control is owned by the window. Actions run on the main thread.
  // `changed` gets the new state after the user changed the switch.
  virtual PaneSwitch* addSwitch(const PaneSwitchSpec& shape, std::function<void(int state)> changed) = 0;
  virtual PaneLabel* addLabel(const std::string& identifier) = 0;
  virtual Button* addButton(const std::string& identifier, const std::string& title,
                            std::function<void()> pressed) = 0;
  // `clicked` gets true when the user asks to unlock, false to lock. The
  // lock starts locked.
  virtual PaneLock* addLock(std::function<void(bool unlock)> clicked) = 0;
  virtual PaneTableParts addTable(const PaneTableSpec& shape, std::function<void()> add,
                                  std::function<void()> remove) = 0;
  // windowWillClose: runs when the user closes the window (or ends a
  // scripted front-end), before the main loop ends.
  virtual void setWindowWillClose(std::function<void()> closing) = 0;
  // windowShouldClose: asked on the main thread when the user closes the
  // window; false keeps it open, and windowWillClose does not run. Unset
  // (and on a front-end that cannot keep a window open, such as a script
  // that ended): it closes.
  virtual void setWindowShouldClose(std::function<bool()> should_close) { (void)should_close; }
};

// --- Distributed notifications ----------------------------------------------

class DistributedNotificationCenter {
 public:
  virtual ~DistributedNotificationCenter() = default;
  // postNotificationName:object: announces `name` to every process of the
  // user that observes it. Main thread.
  virtual void postNotificationName(const std::string& name, const std::string& object) = 0;
};

// --- The question window (Ask) -------------------------------------------------

// One question about a held connection, in plain words and its parts.
struct ConnectionQuestion {
  uint32_t id = 0;       // the filter's number of the question
  std::string text;      // the whole question in one sentence (the console's line)
  std::string app;       // the application's name
  std::string path;      // its executable ("" unknown)
  std::string details;   // pid, user, parent
  std::string destination;  // host name when known, address, port, protocol
  bool outgoing = true;
  int seconds = 30;      // until the default verdict
  bool default_blocked = true;  // what the connection gets unanswered
};

// The window that asks: a window of its own (not a banner), one question at
// a time with the number of others waiting, Allow and Deny and the answer's
// duration chosen in it, a countdown to the default verdict, the safe answer
// (deny, this connection) as its default button. It does not take the
// keyboard focus from what the user is typing (a click gives it). Main
// thread.
class QuestionWindow {
 public:
  // The answer in the filter's words: "allow" or "deny", and "once",
  // "quit", "restart" or "always".
  using Answer = std::function<void(const std::string& verdict, const std::string& duration)>;
  virtual ~QuestionWindow() = default;
  // Shows `q` in place of the question shown (if any), with `waiting`
  // others behind it. `answer` runs at most once, on the main thread, when
  // the user answers `q`; never after `q` was replaced or withdrawn.
  virtual void Ask(const ConnectionQuestion& q, size_t waiting, Answer answer) = 0;
  // Question `id` needs no answer any more (answered elsewhere, timed out):
  // the window closes when it shows it.
  virtual void Withdraw(uint32_t id) = 0;
  // Question `q.id` is better known now (its destination's host name came
  // after it was shown): a window that shows it puts `q.destination` in its
  // destination line, leaving the answer, the choice and the countdown as
  // they are; otherwise nothing. A front-end that has written its question
  // once (the console) writes nothing more.
  virtual void Update(const ConnectionQuestion& q) = 0;
};

// --- The whole interface -----------------------------------------------------

class UserInterface {
 public:
  virtual ~UserInterface() = default;
  virtual Application* application() = 0;  // NSApp
  virtual StatusBar* systemStatusBar() = 0;
  virtual UserNotificationCenter* defaultUserNotificationCenter() = 0;
  virtual DistributedNotificationCenter* defaultDistributedCenter() = 0;
  virtual UserDefaults* standardUserDefaults() = 0;
  // A new, empty menu owned by the interface.
  virtual Menu* newMenu() = 0;
  // A new alert owned by the caller (NSAlert init).
  virtual std::unique_ptr<Alert> newAlert() = 0;
  // A new table window, hidden until makeKeyAndOrderFront. `add` and
  // `remove` are the buttons' actions. Owned by the interface.
  virtual TableWindow newTableWindow(const TableWindowSpec& layout, std::function<void()> add,
                                     std::function<void()> remove) = 0;
  // A new preference-pane window, hidden until makeKeyAndOrderFront; owned
  // by the interface. `identifier` is a short stable name, `title` the
  // window's title.
  virtual PaneWindow* newPaneWindow(const std::string& identifier, const std::string& title) = 0;
  // The question window (Ask), owned by the interface; null where the
  // back-end has none.
  virtual QuestionWindow* questionWindow() { return nullptr; }

  // NSRunAlertPanel(title, message, default button, nil, nil): a modal alert
  // with the title as message text, the message as informative text and one
  // button; returns NSAlertDefaultReturn when it is dismissed.
  long NSRunAlertPanel(const std::string& title, const std::string& message,
                       const std::string& default_button);
};

// The choice of back-end and the main loop below live in ui_main.cc, in the
// library platform_ui_main, which links the desktop back-end when it is
// built; the rest of this header needs only platform_ui.

// Which back-end KESTRUNE_UI asks for: "gtk" or "console"; without it, "gtk"
// when a display is set (DISPLAY or WAYLAND_DISPLAY) and the desktop
// back-end was built, "console" otherwise. Any other value is returned as it
// stands, and CreateUserInterface refuses it.
std::string ChosenUserInterfaceKind();

// Makes the back-end `kind` for the application `domain` (its user-defaults
// domain). Null, with a message on standard error, for a kind that is not
// known or not built, or a desktop that cannot be opened.
std::unique_ptr<UserInterface> CreateUserInterface(const std::string& kind,
                                                   const std::string& domain, int* argc,
                                                   char*** argv);

// What a main interface file holds: the objects it made (kept alive for the
// process) and the application delegate among them.
struct MainInterface {
  virtual ~MainInterface() = default;
  virtual ApplicationDelegate* delegate() = 0;
};
using MainInterfaceLoader = std::function<std::unique_ptr<MainInterface>(UserInterface* ui)>;

// NSApplicationMain: makes the chosen back-end, loads the main interface
// through `loader`, tells the delegate that launching has finished, and runs
// the main loop. Returns the loop's exit status, or 1 when no back-end can
// be made. The interface and the loaded objects are kept for the rest of the
// process (background threads may still use them), never destroyed.
int NSApplicationMain(int argc, char** argv, const std::string& domain,
                      const MainInterfaceLoader& loader);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_UI_H_
