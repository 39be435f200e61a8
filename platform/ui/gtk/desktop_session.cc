/*
 * Runs a private desktop for GTK tests: an Xvfb display, a D-Bus session bus and mock notification
 * and tray services, each a child process. The constructor starts them in that order and stops at
 * the first failure of display, bus or notification mock, leaving the reason in error_. A
 * connection of the session's own hears the bus on a separate thread, where OnSignal sorts signals
 * into notes_, items_ and signals_ under mu_ and wakes the waiting methods through cv_. Calls over
 * the same connection play the user, clicking and closing. The destructor stops the thread before
 * the children.
 */
#include "platform/ui/gtk/desktop_session.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "platform/base/test_root.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kNotifyName[] = "org.freedesktop.Notifications";
constexpr char kNotifyPath[] = "/org/freedesktop/Notifications";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kMockInterface[] = "org.freedesktop.DBus.Mock";

bool Executable(const char* path) { return access(path, X_OK) == 0; }

// The text of a value for comparing in tests. Variants are unwrapped at any depth, strings and
// object paths come without quotes, and other types as GVariant prints them without type marks: a
// uint32 7 is "7", a byte 2 is "0x02". Null gives "".
std::string VariantText(GVariant* v) {
  if (v == nullptr) return "";
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    std::string s = VariantText(inner);
    g_variant_unref(inner);
    return s;
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    return g_variant_get_string(v, nullptr);
  }
  gchar* printed = g_variant_print(v, FALSE);
  std::string s = printed;
  g_free(printed);
  return s;
}

// The i-th element of an "av" array, unwrapped (new reference).
GVariant* ArgAt(GVariant* av, gsize i) {
  // Past the end the result is null, which g_variant_unref does not take; callers check the count
  // or the result first.
  if (i >= g_variant_n_children(av)) return nullptr;
  GVariant* boxed = g_variant_get_child_value(av, i);
  GVariant* inner = g_variant_get_variant(boxed);
  g_variant_unref(boxed);
  return inner;
}

// One blocking call on the bus. Null stands for every failure, a timeout or an error reply alike,
// and the error text is dropped. A floating `params` is consumed by the call. With a `reply` type,
// an answer of another type counts as failure; null accepts any. The caller unrefs the result.
GVariant* Call(GDBusConnection* c, const std::string& name, const std::string& path,
               const std::string& iface, const std::string& method, GVariant* params,
               const GVariantType* reply, int timeout_ms = 5000) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, name.c_str(), path.c_str(), iface.c_str(),
                                            method.c_str(), params, reply, G_DBUS_CALL_FLAGS_NONE,
                                            timeout_ms, nullptr, &error);
  g_clear_error(&error);
  return r;
}

// Forks and runs argv with the environment `env`; standard output and error
// go to `log`, descriptor `pass` (when >= 0) becomes descriptor 3. The child
// is killed when the forking thread ends.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log, int pass) {
  // The pointer arrays are built before fork: the mocks are started while the watcher thread runs,
  // and a child forked from a threaded process must not allocate memory, as another thread may
  // have held the allocator's lock.
  std::vector<char*> a, e;
  std::vector<std::string> args = argv, envs = env;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // In a group of its own the child does not get signals meant for the test's group, such as
    // Ctrl-C at a terminal; the destructor ends it in order.
    setpgid(0, 0);
    dup2(devnull, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (pass >= 0) dup2(pass, 3);
    execve(a[0], a.data(), e.data());
    // Reached only when execve fails. Spawn has returned a valid id by then, so callers notice it
    // by the line or bus name that never comes.
    _exit(127);
  }
  if (out >= 0) close(out);
  if (devnull >= 0) close(devnull);
  return pid;
}

std::vector<std::string> CurrentEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  std::set<std::string> replaced;
  // The key runs up to and including "=", so "XDG_RUNTIME_DIR=/x" drops the inherited entry of
  // just that name. Otherwise the name would be listed twice and getenv would normally find the
  // inherited one first.
  for (const auto& e : extra) replaced.insert(e.substr(0, e.find('=') + 1));
  for (char** p = environ; *p != nullptr; ++p) {
    std::string v = *p;
    if (!replaced.count(v.substr(0, v.find('=') + 1))) env.push_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Reads one line from `fd` within `timeout`.
std::string ReadLineFrom(int fd, milliseconds timeout) {
  std::string line;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
    // The time left is worked out anew each round, so a poll cut short by a signal neither ends
    // nor lengthens the wait.
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
    char c;
    // One byte at a time, so that nothing after the line feed is taken from the descriptor.
    ssize_t n = read(fd, &c, 1);
    // End of file: the child has closed its end, most likely by exiting, so waiting longer is
    // pointless.
    if (n <= 0) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

}  // namespace

// Names the first tool the session lacks, or returns "" when all are there, so a test can skip
// instead of failing.
std::string DesktopSession::MissingTools() {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", kPython, "/usr/bin/xdotool",
                           "/usr/bin/import"}) {
    if (!Executable(tool)) return std::string(tool) + " is not installed";
  }
  // Importing the module is the real test: it must be there for this very interpreter.
  if (system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0) {
    return "python3-dbusmock is not installed";
  }
  return "";
}

DesktopSession::DesktopSession(const std::string& capabilities, const std::string& screen) {
  // mkdtemp writes the final name over the X's, so the template must be a writable array.
  char tmpl[] = "/tmp/kn-desktop-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  if (!StartXvfb(screen) || !StartBus()) return;
  // `capabilities` goes into the JSON string as it is, so it must hold no quotes or backslashes.
  std::string params = "{\"capabilities\": \"" + capabilities + "\"}";
  if (!StartMock({kPython, "-m", "dbusmock", "--template", "notification_daemon", "-p", params},
                 kNotifyName)) {
    return;
  }
  // The result needs no check here, because StartMock has already set error_ on failure and
  // nothing follows.
  StartMock({kPython, "-m", "dbusmock", "--template",
             std::string(KESTRUNE_GTK_TEST_DIR) + "/status_notifier_watcher.py"},
            kWatcherName);
}

bool DesktopSession::StartXvfb(const std::string& screen) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  // -displayfd: the server picks a free display and writes its number.
  pid_t pid = Spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen,
                     "-nolisten", "tcp", "-noreset"},
                    CurrentEnvironment({}), dir_ + "/xvfb.log", fds[1]);
  // The parent must close its write end, or a server that dies would never show as end of file and
  // the wait would last the full 15 s.
  close(fds[1]);
  // Recorded before the start is judged, so that the destructor also ends a server that came up
  // but gave no display number.
  if (pid > 0) children_.push_back(pid);
  std::string number = ReadLineFrom(fds[0], milliseconds(15000));
  close(fds[0]);
  if (pid <= 0 || number.empty()) {
    error_ = "Xvfb did not start (see " + dir_ + "/xvfb.log)";
    return false;
  }
  // Xvfb writes only the number: "7" becomes ":7".
  display_ = ":" + number;
  return true;
}

bool DesktopSession::StartBus() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  // The services the bus starts (the accessibility bus among them) keep
  // their sockets in this session's folder, apart from other sessions'.
  pid_t pid = Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--address=unix:dir=" + dir_, "--print-address=3"},
                    CurrentEnvironment({"XDG_RUNTIME_DIR=" + dir_}), dir_ + "/dbus.log", fds[1]);
  close(fds[1]);
  if (pid > 0) children_.push_back(pid);
  // The first line on descriptor 3 is the address clients connect to, made by the daemon inside
  // dir_.
  bus_address_ = ReadLineFrom(fds[0], milliseconds(10000));
  close(fds[0]);
  if (pid <= 0 || bus_address_.empty()) {
    error_ = "dbus-daemon did not start (see " + dir_ + "/dbus.log)";
    return false;
  }
  GError* error = nullptr;
  // Connects by address, since this process's own environment need not point to the new bus. The
  // message-bus flag makes GDBus say Hello, without which the daemon would not serve the
  // connection.
  watch_ = g_dbus_connection_new_for_address_sync(
      bus_address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (watch_ == nullptr) {
    error_ = std::string("cannot connect to the session bus: ") + error->message;
    g_clear_error(&error);
    return false;
  }
  // Signals are handled on the watcher's own thread and context, so what
  // the tests observe does not depend on the main loop under test.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // GDBus delivers a subscription's signals in the context that is the thread's default when
  // subscribing. Pushed only around this call, context_ gets them while the calling thread keeps
  // its own context.
  g_main_context_push_thread_default(context_);
  // All filters are null, so every signal broadcast on the bus arrives; OnSignal does the sorting.
  subscription_ = g_dbus_connection_signal_subscribe(
      watch_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
          const gchar* member, GVariant* params, gpointer data) {
        static_cast<DesktopSession*>(data)->OnSignal(sender, path, iface, member, params);
      },
      this, nullptr);
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  return true;
}

// Starts a mock on the private bus and returns once it owns `name`. Only then can calls reach it,
// which is why the running process alone does not count as started.
bool DesktopSession::StartMock(const std::vector<std::string>& args, const std::string& name) {
  pid_t pid = Spawn(args, CurrentEnvironment({"DBUS_SESSION_BUS_ADDRESS=" + bus_address_}),
                    dir_ + "/" + name + ".log", -1);
  if (pid > 0) children_.push_back(pid);
  if (pid <= 0 || !WaitForName(name, milliseconds(15000))) {
    error_ = "the mock " + name + " did not start (see " + dir_ + "/" + name + ".log)";
    return false;
  }
  return true;
}

// Asks the bus every 20 ms whether somebody owns the name. A call that fails counts as "not yet".
bool DesktopSession::WaitForName(const std::string& name, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    GVariant* r = Call(watch_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                       G_VARIANT_TYPE("(b)"));
    if (r != nullptr) {
      gboolean has = FALSE;
      g_variant_get(r, "(b)", &has);
      g_variant_unref(r);
      if (has) return true;
    }
    usleep(20000);
  }
  return false;
}

DesktopSession::~DesktopSession() {
  if (loop_ != nullptr) {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
  }
  // After the join no OnSignal call can be running, so the connection and the lists can go.
  // Unsubscribing first would leave a callback that might still be at work.
  if (thread_.joinable()) thread_.join();
  if (watch_ != nullptr) {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(watch_, subscription_);
    g_dbus_connection_close_sync(watch_, nullptr, nullptr);
    g_object_unref(watch_);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_main_context_unref(context_);
  // The mocks first, the bus and the X server last.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    kill(*it, SIGTERM);
    bool gone = false;
    // 100 rounds of 20 ms give each child about 2 s to end after SIGTERM, then SIGKILL follows.
    // waitpid also reaps it, so no zombie stays behind.
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = waitpid(*it, nullptr, WNOHANG) == *it;
      if (!gone) usleep(20000);
    }
    if (!gone) {
      kill(*it, SIGKILL);
      waitpid(*it, nullptr, 0);
    }
  }
  // With KESTRUNE_KEEP_DESKTOP set to whatever value, even an empty one, the folder with the logs
  // stays for inspection.
  if (!dir_.empty() && getenv("KESTRUNE_KEEP_DESKTOP") == nullptr) {
    RemoveTestTree(dir_);
  }
}

// Runs on the watcher thread. The mocks report each call they get as a MethodCalled signal holding
// the method's name and its arguments; Notify calls and tray registrations are unpacked from
// those, while signals of other kinds are kept in signals_ as they are.
void DesktopSession::OnSignal(const gchar* sender, const gchar* path, const gchar* iface,
                              const gchar* member, GVariant* params) {
  std::lock_guard<std::mutex> lock(mu_);
  if (g_strcmp0(iface, kMockInterface) == 0 && g_strcmp0(member, "MethodCalled") == 0 &&
      g_variant_is_of_type(params, G_VARIANT_TYPE("(sav)"))) {
    const gchar* method = nullptr;
    GVariant* args = nullptr;
    g_variant_get(params, "(&s@av)", &method, &args);
    // Notify has eight arguments: application, replaced id, icon, summary, body, actions, hints
    // and timeout. The count check ensures that ArgAt gives no null for indexes 0 to 6 below.
    if (g_strcmp0(path, kNotifyPath) == 0 && g_strcmp0(method, "Notify") == 0 &&
        g_variant_n_children(args) >= 8) {
      NotifyCall call;
      call.when = Clock::now();
      GVariant* v;
      // The mock answers a replacement with the id it replaces, and a new
      // notification with the next id.
      v = ArgAt(args, 1);
      call.replaces_id = g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(v) : 0;
      g_variant_unref(v);
      // With the counter at 2, a replacement of 1 keeps id 1 and leaves the counter alone, and the
      // next new notification gets 3. The id must match the mock's, since InvokeAction and
      // CloseNotification send it back.
      call.id = call.replaces_id != 0 ? call.replaces_id : ++next_notify_id_;
      v = ArgAt(args, 0), call.app_name = VariantText(v), g_variant_unref(v);
      v = ArgAt(args, 2), call.icon = VariantText(v), g_variant_unref(v);
      v = ArgAt(args, 3), call.summary = VariantText(v), g_variant_unref(v);
      v = ArgAt(args, 4), call.body = VariantText(v), g_variant_unref(v);
      GVariant* actions = ArgAt(args, 5);
      if (g_variant_is_of_type(actions, G_VARIANT_TYPE("as"))) {
        // The list is flat: each action's key is followed by its label, so one button makes two
        // entries.
        for (gsize i = 0; i < g_variant_n_children(actions); ++i) {
          GVariant* s = g_variant_get_child_value(actions, i);
          call.actions.push_back(g_variant_get_string(s, nullptr));
          g_variant_unref(s);
        }
      }
      g_variant_unref(actions);
      GVariant* hints = ArgAt(args, 6);
      if (g_variant_is_of_type(hints, G_VARIANT_TYPE("a{sv}"))) {
        GVariantIter it;
        const gchar* key;
        GVariant* value;
        g_variant_iter_init(&it, hints);
        // "&s" lends the key from the dictionary, so only the value has to be released.
        while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
          call.hints[key] = VariantText(value);
          g_variant_unref(value);
        }
      }
      g_variant_unref(hints);
      notes_.push_back(std::move(call));
    } else if (g_strcmp0(path, kWatcherPath) == 0 &&
               g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      // A call without arguments gives null here, which is recorded as "".
      GVariant* v = ArgAt(args, 0);
      items_.push_back(VariantText(v));
      if (v != nullptr) g_variant_unref(v);
    }
    // A MethodCalled about another object or method has matched neither branch and is dropped, not
    // kept in signals_.
    g_variant_unref(args);
  } else {
    SeenSignal s{sender ? sender : "", path ? path : "", iface ? iface : "", member ? member : "",
                 {}};
    // Only top-level strings are kept, so an index into string_args counts strings and not
    // arguments: for (uint32, string) the string is at 0.
    for (gsize i = 0; i < g_variant_n_children(params); ++i) {
      GVariant* c = g_variant_get_child_value(params, i);
      if (g_variant_is_of_type(c, G_VARIANT_TYPE_STRING)) {
        s.string_args.push_back(g_variant_get_string(c, nullptr));
      }
      g_variant_unref(c);
    }
    signals_.push_back(std::move(s));
  }
  // Waiters with different conditions share cv_, so all must wake and look for themselves.
  cv_.notify_all();
}

// Points this process itself at the private desktop. It must come before GTK opens its display,
// which reads these variables only then.
void DesktopSession::ExportEnvironment() const {
  for (const std::string& e : EnvironmentEntries()) {
    // Only the first "=" separates name and value; a bus address has more of them, as in
    // "unix:path=...".
    size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
}

std::vector<std::string> DesktopSession::EnvironmentEntries() const {
  return {"DISPLAY=" + display_,
          "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
          "GDK_BACKEND=x11",
          // No accessibility bus runs here; GTK would look for one.
          "NO_AT_BRIDGE=1",
          "GTK_A11Y=none",
          // The settings of the machine's user stay out of the test.
          "GSETTINGS_BACKEND=memory",
          "XDG_CURRENT_DESKTOP=",
          "WAYLAND_DISPLAY="};
}

// The same environment without the two entries that switch accessibility off, for programs whose
// widgets AccessibleTree is to read.
std::vector<std::string> DesktopSession::AccessibleEnvironmentEntries() const {
  std::vector<std::string> env;
  for (const std::string& e : EnvironmentEntries()) {
    if (!e.starts_with("NO_AT_BRIDGE=") && !e.starts_with("GTK_A11Y=")) env.push_back(e);
  }
  return env;
}

bool AccessibleNode::Has(const std::string& state) const {
  return std::find(states.begin(), states.end(), state) != states.end();
}

// Dumps the accessibility tree of process `pid` again and again until a node with this role and
// name appears, then returns the whole tree of that run. When time runs out it returns the last
// tree and describes the failure in `error`, if given. The dump runs at least once, even with a
// timeout of 0.
std::vector<AccessibleNode> DesktopSession::AccessibleTree(pid_t pid, const std::string& role,
                                                           const std::string& name, milliseconds timeout,
                                                           std::string* error) const {
  auto deadline = Clock::now() + timeout;
  std::vector<AccessibleNode> nodes;
  for (;;) {
    std::string out;
    // The runtime folder is the one the bus was started with, where the accessibility bus has its
    // socket. `timeout 20` ends a dump that hangs, so the whole wait can exceed `timeout` by about
    // one such run.
    int rc = Shell("DBUS_SESSION_BUS_ADDRESS='" + bus_address_ + "' XDG_RUNTIME_DIR='" + dir_ + "' timeout 20 " +
                       kPython + " " + KESTRUNE_GTK_TEST_DIR + "/atspi_tree.py " + std::to_string(pid) + " 2>&1",
                   &out);
    nodes.clear();
    bool found = false;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      // depth, role, name, description, x y w h, states: tab between.
      std::vector<std::string> f;
      size_t start = 0;
      // Empty fields count: "1\tlabel\t\t" gives four, the last two empty. A node without a name
      // thus keeps its columns in place.
      for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        f.push_back(line.substr(start, tab - start));
      }
      f.push_back(line.substr(start));
      // Standard error is mixed in, so lines that are not nodes are skipped here; they still show
      // in the error text below.
      if (f.size() != 6) continue;
      AccessibleNode n;
      n.depth = atoi(f[0].c_str());
      n.role = f[1];
      n.name = f[2];
      n.description = f[3];
      // Unreadable bounds become -1 in all four values, so that no half-read rectangle is left.
      if (sscanf(f[4].c_str(), "%d %d %d %d", &n.x, &n.y, &n.width, &n.height) != 4) n.x = n.y = n.width = n.height = -1;
      std::istringstream st(f[5]);
      for (std::string s; std::getline(st, s, ',');) {
        if (!s.empty()) n.states.push_back(s);
      }
      found = found || (n.role == role && n.name == name);
      nodes.push_back(std::move(n));
    }
    if (found) return nodes;
    if (Clock::now() > deadline) {
      if (error != nullptr) *error = "no " + role + " \"" + name + "\" (status " + std::to_string(rc) + "):\n" + out;
      return nodes;
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
}

// `count` is compared with the notifications kept so far, not with new ones. On timeout the list
// comes back shorter than asked, so the caller must check its size. The result is a copy,
// untouched by later signals.
std::vector<NotifyCall> DesktopSession::WaitForNotifications(size_t count, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return notes_.size() >= count; });
  return notes_;
}

size_t DesktopSession::NotificationCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return notes_.size();
}

// Has the mock emit ActionInvoked, as if the user had pressed a button of notification `id`. True
// means that the mock took the call, not that the application has reacted.
bool DesktopSession::InvokeAction(uint32_t id, const std::string& action) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&b, "v", g_variant_new_uint32(id));
  g_variant_builder_add(&b, "v", g_variant_new_string(action.c_str()));
  GVariant* r = Call(watch_, kNotifyName, kNotifyPath, kMockInterface, "EmitSignal",
                     g_variant_new("(sssav)", kNotifyName, "ActionInvoked", "us", &b), nullptr);
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

// Returns the earliest matching signal. Those received before the call count too, so a signal
// cannot be missed by asking late, but an old one also satisfies a new wait. An empty `member`
// matches every signal of the interface.
std::optional<SeenSignal> DesktopSession::WaitForSignal(const std::string& iface,
                                                        const std::string& member,
                                                        milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<SeenSignal> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const SeenSignal& s : signals_) {
      if (s.interface == iface && (member.empty() || s.member == member)) {
        found = s;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Returns as soon as one item is known, with all registered up to then; it does not wait for a
// particular one.
std::vector<std::string> DesktopSession::RegisteredItems(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !items_.empty(); });
  return items_;
}

// Finds the connection through which process `pid` shows its tray item. A process can hold several
// connections, so the id alone does not decide: the right one also answers for the item's Id at
// `path`. Returns "" when none does in time.
std::string DesktopSession::BusNameOfProcess(pid_t pid, const std::string& path,
                                             milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    GVariant* r = Call(watch_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"));
    std::vector<std::string> names;
    if (r != nullptr) {
      GVariantIter* it;
      const gchar* n;
      g_variant_get(r, "(as)", &it);
      while (g_variant_iter_next(it, "&s", &n)) {
        // Unique names begin with ":" and each connection has exactly one; well-known names would
        // only repeat the same owners.
        if (n[0] == ':') names.push_back(n);
      }
      g_variant_iter_free(it);
      g_variant_unref(r);
    }
    for (const std::string& name : names) {
      GVariant* p = Call(watch_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                         g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"));
      // A connection may have gone since the names were listed.
      if (p == nullptr) continue;
      guint32 owner = 0;
      g_variant_get(p, "(u)", &owner);
      g_variant_unref(p);
      if (static_cast<pid_t>(owner) != pid) continue;
      if (!ItemProperty(name, path, "Id").empty()) return name;
    }
    usleep(50000);
  }
  return "";
}

// Reads one property of a tray item as text. A failed call and an empty property both give "".
std::string DesktopSession::ItemProperty(const std::string& name, const std::string& path,
                                         const std::string& property) {
  GVariant* r = Call(watch_, name, path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()),
                     G_VARIANT_TYPE("(v)"));
  if (r == nullptr) return "";
  GVariant* v = g_variant_get_child_value(r, 0);
  std::string s = VariantText(v);
  g_variant_unref(v);
  g_variant_unref(r);
  return s;
}

// Reads the top level of a tray menu over D-Bus. Nothing is returned when the call fails, but
// `took` is set in either case, so a slow failure can be measured too.
std::optional<std::vector<MenuEntry>> DesktopSession::MenuLayout(const std::string& name,
                                                                 const std::string& menu_path,
                                                                 std::chrono::microseconds* took) {
  const gchar* none[] = {nullptr};
  auto start = Clock::now();
  // Parent 0 is the menu's root and depth 1 limits the answer to its direct children. The empty
  // name list asks for all properties.
  GVariant* r = Call(watch_, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii^as)", 0, 1, none), G_VARIANT_TYPE("(u(ia{sv}av))"),
                     30000);
  if (took != nullptr) {
    *took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  }
  if (r == nullptr) return std::nullopt;
  std::vector<MenuEntry> entries;
  // The reply is the revision followed by the root as (id, properties, children): child 1 is the
  // root, and its child 2 the list of entries.
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    // Null skips the entry's own children. "@a{sv}" hands out a new reference, released below.
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    GVariantIter it;
    const gchar* key;
    GVariant* value;
    g_variant_iter_init(&it, props);
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      // A dbusmenu server may leave out properties that have their default value, so absent ones
      // keep what MenuEntry starts with, as do those of an unexpected type.
      if (g_strcmp0(key, "label") == 0) e.label = VariantText(value);
      if (g_strcmp0(key, "toggle-type") == 0) e.toggle_type = VariantText(value);
      if (g_strcmp0(key, "toggle-state") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
        e.toggle_state = g_variant_get_int32(value);
      }
      if (g_strcmp0(key, "enabled") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        e.enabled = g_variant_get_boolean(value);
      }
      g_variant_unref(value);
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    entries.push_back(e);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return entries;
}

bool DesktopSession::CloseNotification(uint32_t id) {
  // The mock's own method (it takes an int32): it emits NotificationClosed
  // (reason 1, expired), as a server does when a banner times out.
  GVariant* r = Call(watch_, kNotifyName, kNotifyPath, kNotifyName, "CloseNotification",
                     g_variant_new("(i)", static_cast<gint32>(id)), nullptr);
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

// Does what a panel does when the user opens the menu: it announces the menu with AboutToShow, so
// the application can update it, and then reports "opened".
bool DesktopSession::OpenMenu(const std::string& name, const std::string& menu_path) {
  GVariant* r = Call(watch_, name, menu_path, "com.canonical.dbusmenu", "AboutToShow",
                     g_variant_new("(i)", 0), nullptr);
  if (r == nullptr) return false;
  g_variant_unref(r);
  r = Call(watch_, name, menu_path, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", 0, "opened", g_variant_new_int32(0), 0u), nullptr);
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

bool DesktopSession::CloseMenu(const std::string& name, const std::string& menu_path) {
  GVariant* r = Call(watch_, name, menu_path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", 0, "closed", g_variant_new_int32(0), 0u), nullptr);
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

// `id` is the id of an entry as MenuLayout returned it. True means that the event was accepted,
// not that its action is done.
bool DesktopSession::ClickMenu(const std::string& name, const std::string& menu_path, int id) {
  GVariant* r = Call(watch_, name, menu_path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

// Runs `command` through the shell on the private display and returns its exit status, or -1 when
// it could not be started or a signal ended the shell. Only standard output is collected; a
// command that wants its errors in `out` adds 2>&1. The DISPLAY prefix holds for the first simple
// command only: in "a; b" it reaches a, not b.
int DesktopSession::Shell(const std::string& command, std::string* out) const {
  std::string line = "DISPLAY=" + display_ + " " + command;
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Tells a drawn window from an empty picture by size and number of colours: at least 50 by 30
// pixels and 16 distinct colours. A plain area with one line of text in a second colour would
// fail. `why` is written only on failure and must not be null.
bool LooksLikeAScreenshot(const std::string& png_path, std::string* why) {
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png_path.c_str(), &error);
  if (pb == nullptr) {
    *why = std::string("cannot load ") + png_path + ": " + (error ? error->message : "");
    g_clear_error(&error);
    return false;
  }
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  int channels = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  std::set<uint32_t> colours;
  // Counting stops after the row that reaches 64 colours, well above the 16 needed, so a large
  // picture is seldom read whole.
  for (int y = 0; y < h && colours.size() < 64; ++y) {
    for (int x = 0; x < w; ++x) {
      // Rows lie `stride` bytes apart, which can be more than width times channels because of
      // padding. An alpha channel is left out of the colour.
      const guchar* p = px + y * stride + x * channels;
      colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
    }
  }
  g_object_unref(pb);
  if (w < 50 || h < 30 || colours.size() < 16) {
    *why = png_path + " looks blank: " + std::to_string(w) + "x" + std::to_string(h) + ", " +
           std::to_string(colours.size()) + " colours";
    return false;
  }
  return true;
}

// The folder for screenshots: KESTRUNE_SCREENSHOT_DIR if set and not empty, else "screenshots" in
// the build folder, else one under /tmp. The first is returned as given and must exist already;
// the others are created here.
std::string ScreenshotDir() {
  const char* dir = getenv("KESTRUNE_SCREENSHOT_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  const char* build = getenv("KESTRUNE_BUILD_DIR");
  std::string out = build != nullptr ? std::string(build) + "/screenshots" : "/tmp/kestrune-screenshots";
  // On later calls the folder is already there and mkdir just fails, which does no harm.
  mkdir(out.c_str(), 0755);
  return out;
}

}  // namespace kestrune
