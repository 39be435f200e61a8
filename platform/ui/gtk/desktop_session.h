// A private desktop for the tests of the GTK front-end: an X server (Xvfb)
// on a free display, a session bus of its own, a mock notification server
// (python3-dbusmock's notification_daemon template) and a mock
// StatusNotifierWatcher; and a watcher connection on that bus, served on a
// thread of its own, that records what the mocks were asked and the signals
// the front-end sends. Everything started is stopped by the destructor.
#ifndef KESTRUNE_PLATFORM_UI_GTK_DESKTOP_SESSION_H_
#define KESTRUNE_PLATFORM_UI_GTK_DESKTOP_SESSION_H_

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {

// One Notify call that the mock server received.
struct NotifyCall {
  uint32_t id = 0;  // the id the mock answered (1, 2, ... in order; a replacement's own)
  uint32_t replaces_id = 0;
  std::string app_name, icon, summary, body;
  std::vector<std::string> actions;            // key, label, key, label, ...
  std::map<std::string, std::string> hints;    // strings as they are, others printed
  std::chrono::steady_clock::time_point when;  // when the watcher saw it
};

// A signal that the watcher saw on the bus.
struct SeenSignal {
  std::string sender, path, interface, member;
  std::vector<std::string> string_args;
};

// A D-Bus menu entry as GetLayout gives it.
struct MenuEntry {
  int id = 0;
  std::string label, toggle_type;
  int toggle_state = -2;  // -2: none
  bool enabled = true;
};

// One node of an accessibility tree as AT-SPI gives it.
struct AccessibleNode {
  int depth = 0;  // 0: the application
  std::string role, name, description;
  int x = 0, y = 0, width = 0, height = 0;  // on the screen, in the display's units; -1 without
  std::vector<std::string> states;          // "focusable", "showing", "sensitive", ...
  bool Has(const std::string& state) const;
};

class DesktopSession {
 public:
  // Why a session cannot be had here (a tool is missing), or empty.
  static std::string MissingTools();

  // Starts everything; ok() tells whether it worked (error() why not).
  // `capabilities` are the mock notification server's ("body actions");
  // `screen` the X server's screen, WIDTHxHEIGHTxDEPTH.
  explicit DesktopSession(const std::string& capabilities = "body actions",
                          const std::string& screen = "1280x800x24");
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& bus_address() const { return bus_address_; }

  // Sets DISPLAY, DBUS_SESSION_BUS_ADDRESS and the quiet-GTK variables in
  // this process's environment (for in-process tests; before gtk_init).
  void ExportEnvironment() const;
  // The same as "NAME=value" entries for a child's environment.
  std::vector<std::string> EnvironmentEntries() const;
  // The same with the accessibility bridge on: a GTK program started with
  // them is seen by AccessibleTree.
  std::vector<std::string> AccessibleEnvironmentEntries() const;

  // The accessibility tree (AT-SPI, on this session's own accessibility
  // bus, which the first program with the bridge on starts) of the
  // application of process `pid`, depth first, waiting up to `timeout`
  // until it holds a node with role `role` and name `name` (a frame of
  // some title, say); what there is then, which may be nothing (`*error`
  // says why). Not for a GTK program in this process: the tree is read
  // from another process, which would wait for this one's main loop.
  std::vector<AccessibleNode> AccessibleTree(pid_t pid, const std::string& role, const std::string& name,
                                             std::chrono::milliseconds timeout, std::string* error) const;

  // Waits until the mock server holds at least `count` Notify calls; returns
  // them all (or what there is after `timeout`).
  std::vector<NotifyCall> WaitForNotifications(size_t count, std::chrono::milliseconds timeout);
  size_t NotificationCount();
  // Makes the mock server report a click on notification `id` ("default").
  bool InvokeAction(uint32_t id, const std::string& action = "default");
  // Closes notification `id` on the mock server, which reports it closed
  // (as when a banner expires).
  bool CloseNotification(uint32_t id);

  // Waits for a signal of `interface` (and `member`, when not empty).
  std::optional<SeenSignal> WaitForSignal(const std::string& interface, const std::string& member,
                                          std::chrono::milliseconds timeout);

  // The object paths that were registered with the mock watcher, waiting up
  // to `timeout` for the first.
  std::vector<std::string> RegisteredItems(std::chrono::milliseconds timeout);
  // The unique bus name of the connection of process `pid` that owns the
  // object `path` (the status item), or empty.
  std::string BusNameOfProcess(pid_t pid, const std::string& path,
                               std::chrono::milliseconds timeout);
  // A property of the status item at (name, path) as text.
  std::string ItemProperty(const std::string& name, const std::string& path,
                           const std::string& property);
  // The menu's top-level entries through com.canonical.dbusmenu.GetLayout;
  // nothing when the call failed (the time it took in `*took`).
  std::optional<std::vector<MenuEntry>> MenuLayout(const std::string& name,
                                                   const std::string& menu_path,
                                                   std::chrono::microseconds* took = nullptr);
  // Opens the menu as a host does: AboutToShow on the root, then the
  // event "opened".
  bool OpenMenu(const std::string& name, const std::string& menu_path);
  // As a host does when its menu closes: the root's event "closed".
  bool CloseMenu(const std::string& name, const std::string& menu_path);
  // Clicks menu entry `id` (com.canonical.dbusmenu.Event "clicked").
  bool ClickMenu(const std::string& name, const std::string& menu_path, int id);

  // Runs a command line through the shell with this session's display; its
  // exit status and, in `*out`, its standard output.
  int Shell(const std::string& command, std::string* out = nullptr) const;

  // The watcher's own connection (thread-safe for synchronous calls).
  GDBusConnection* connection() const { return watch_; }

 private:
  bool StartXvfb(const std::string& screen);
  bool StartBus();
  bool StartMock(const std::vector<std::string>& args, const std::string& bus_name);
  bool WaitForName(const std::string& name, std::chrono::milliseconds timeout);
  void OnSignal(const gchar* sender, const gchar* path, const gchar* interface,
                const gchar* member, GVariant* params);

  std::string error_;
  std::string dir_;
  std::string display_, bus_address_;
  std::vector<pid_t> children_;
  GDBusConnection* watch_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  guint subscription_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<NotifyCall> notes_;
  uint32_t next_notify_id_ = 0;
  std::vector<SeenSignal> signals_;
  std::vector<std::string> items_;
};

// Whether the PNG file looks like a real picture: it loads, and it has more
// than a handful of colours (a blank or single-colour capture has one or two).
bool LooksLikeAScreenshot(const std::string& png_path, std::string* why);

// Where the tests put their screenshots: $KESTRUNE_SCREENSHOT_DIR when set
// (point it at docs/ to refresh the README's pictures), else the build
// folder's "screenshots".
std::string ScreenshotDir();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_GTK_DESKTOP_SESSION_H_
