// The console front-end of the user interface: a terminal interface that a
// person can use and a script can drive. Every event is one line on the
// output, written whole (one write per line, so lines of different threads
// never mix); commands are read from the input, one a line.
//
//   status: <tooltip>                      the status item is in place (run starts),
//                                          and again whenever its tooltip changes
//   notification N: <title>: <text>        a notification was delivered (N from 1)
//   alert: <message>  [alert: <info>]  buttons: 1) <title> 2) <title> ...
//   error: <text>                          an error was presented
//   menu: <item> <on|off|mixed|number>     a menu item's state was set
//   posted: <name>                         a distributed notification was posted
//   recent N: <title>: <text>  recent: <count> kept   the last 20 of the
//                                          kept notifications, oldest first
//   <table> N: <name> ... <table>: <count> rows   a table window was shown
//
// Commands: "click N"; a button's number or title while an alert is open (at
// the end of the input the last button is pressed); a menu item's identifier
// clicks it; "menu" opens the menu (its delegate hears of it) and writes
// every item's state; "recent" lists the recent notifications; "<table>" shows the table's
// window (through the menu item of that identifier when there is one);
// "<table> add", "<table> edit N <text>", "<table> delete N [M ...]",
// "<table> sort"; "quit". After "<table> add" the next line is the edited
// text of the new row. A preference pane's lines and commands are described
// at its class in ui_console.cc ("pane:", "lock:", "switch: <id> <value>",
// "<label>: <text>"; "unlock", "lock", "<switch> <value>", "<button>",
// "<table> add [text]", "<table> select N"). Anything else gets a message on standard error.
//
// Texts from outside (process and host names) are written with control
// characters as \xHH, so each event stays one line.
#ifndef KESTRUNE_PLATFORM_UI_UI_CONSOLE_H_
#define KESTRUNE_PLATFORM_UI_UI_CONSOLE_H_

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ui/ui.h"

namespace kestrune {

// `text` with bytes below 0x20 and 0x7f written as \xHH.
std::string ConsoleText(std::string_view text);

class ConsoleUserInterface : public UserInterface {
 public:
  // Reads commands from `in_fd` and writes events to `out_fd` (borrowed,
  // normally 0 and 1). Owns `defaults`. Input is read on a thread of its own
  // from run() on.
  ConsoleUserInterface(int in_fd, int out_fd, std::unique_ptr<UserDefaults> defaults);
  ~ConsoleUserInterface() override;

  Application* application() override;
  StatusBar* systemStatusBar() override;
  UserNotificationCenter* defaultUserNotificationCenter() override;
  DistributedNotificationCenter* defaultDistributedCenter() override;
  UserDefaults* standardUserDefaults() override;
  Menu* newMenu() override;
  std::unique_ptr<Alert> newAlert() override;
  TableWindow newTableWindow(const TableWindowSpec& layout, std::function<void()> add,
                             std::function<void()> remove) override;
  PaneWindow* newPaneWindow(const std::string& identifier, const std::string& title) override;
  // Writes "ask N: <text>" (with "(M more waiting)" when others wait) and
  // takes "answer N allow|deny once|quit|restart|always"; a withdrawn
  // question writes "asked N: withdrawn".
  QuestionWindow* questionWindow() override;

  // Writes one line (a line feed is added). Any thread.
  void WriteLine(const std::string& line);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_UI_CONSOLE_H_
