#include "platform/auth/polkit_testing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/auth/authorization.h"
#include "platform/process/child_process.h"

extern char** environ;

namespace kestrune {
namespace {

constexpr char kDbusDaemon[] = "/usr/bin/dbus-daemon";
constexpr char kPolkitd[] = "/usr/lib/polkit-1/polkitd";
constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kMount[] = "/bin/mount";
constexpr char kRulesDir[] = "/etc/polkit-1/rules.d";
constexpr char kVendorRulesDir[] = "/usr/share/polkit-1/rules.d";
constexpr char kActionsDir[] = "/usr/share/polkit-1/actions";
// A run's folder is "/tmp/kspolkit.XXXXXX".
constexpr char kDirName[] = "kspolkit.";
constexpr char kPolicy[] = KESTRUNE_SOURCE_DIR "/packaging/polkit/com.corvitan.kestrune.policy";
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kAgentScript[] = KESTRUNE_SOURCE_DIR "/platform/auth/polkit_test_agent.py";

bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out) return false;
  }
  return chmod(path.c_str(), mode) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Whether process `pid` belongs to the run in `dir`: its command line or its
// environment names the folder. A pid that was reused since is left alone.
bool BelongsTo(pid_t pid, const std::string& dir) {
  for (const char* file : {"cmdline", "environ"}) {
    std::string text = ReadFile("/proc/" + std::to_string(pid) + "/" + file);
    if (text.find(dir) != std::string::npos) return true;
  }
  return false;
}

// SIGTERM, then SIGKILL after 2 s; reaped.
void Kill(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A run's folder holds "pids": the owner (the test process), the bus and
// polkitd. When the owner is gone, the run crashed: its two daemons are
// stopped (if they are still its own) and the folder removed.
void RemoveLeftovers() {
  DIR* d = opendir("/tmp");
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(kDirName, 0) != 0) continue;
    std::string dir = "/tmp/" + name;
    std::istringstream pids(ReadFile(dir + "/pids"));
    pid_t owner = 0, bus = 0, polkitd = 0;
    pids >> owner >> bus >> polkitd;
    if (Alive(owner)) continue;
    // A folder another test has only just made has no owner written yet.
    struct stat st;
    if (owner == 0 && stat(dir.c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 60) continue;
    for (pid_t p : {polkitd, bus}) {
      if (Alive(p) && BelongsTo(p, dir)) kill(p, SIGKILL);
    }
    stale.push_back(dir);
  }
  closedir(d);
  for (const std::string& dir : stale) RemoveTestTree(dir);
}

bool Executable(const char* path) { return access(path, X_OK) == 0; }

bool IsDir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether polkitd owns its name on the bus at `address`.
bool PolkitdOnBus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.PolicyKit1"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool owned = false;
  if (reply != nullptr) {
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

std::string BusConfiguration(const std::string& dir) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>system</type>\n"
         "  <listen>unix:path=" +
         dir +
         "/bus</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\"/>\n"
         "    <allow receive_sender=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

bool PolkitTestBus::Start(const std::string& rules, std::string* why) {
  if (geteuid() != 0)
    return *why = "the private polkit needs root (mount namespace, polkitd)", false;
  for (const char* p : {kDbusDaemon, kPolkitd, kUnshare, kMount}) {
    if (!Executable(p)) return *why = std::string(p) + " is not installed", false;
  }
  for (const char* p : {kRulesDir, kVendorRulesDir, kActionsDir}) {
    if (!IsDir(p)) return *why = std::string(p) + " is missing (polkitd's package)", false;
  }
  if (getpwnam("polkitd") == nullptr)
    return *why = "there is no user polkitd (polkitd's package)", false;
  if (access(kPolicy, R_OK) != 0)
    return *why = std::string("the packaged policy is missing: ") + kPolicy, false;
  RemoveLeftovers();

  // Mode 0755: polkitd runs as its own user and reads the rules and actions.
  dir_root_.reset(new ScopedTestRoot(ScopedTestRoot::Folder(kDirName)));
  dir_ = dir_root_->path();
  for (const char* sub : {"/rules", "/vendor-rules", "/actions"}) mkdir((dir_ + sub).c_str(), 0755);
  address_ = "unix:path=" + dir_ + "/bus";
  if (!WriteFile(dir_ + "/pids", std::to_string(getpid()) + "\n", 0644) ||
      !WriteFile(dir_ + "/bus.conf", BusConfiguration(dir_), 0644) ||
      !WriteFile(dir_ + "/actions/com.corvitan.kestrune.policy", ReadFile(kPolicy), 0644) ||
      !WriteFile(dir_ + "/rules/50-kestrune-test.rules", rules, 0644)) {
    *why = "cannot write the test bus's files in " + dir_;
    Stop();
    return false;
  }

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0) env.emplace_back(*e);
  }
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address_);
  int bus_log = open((dir_ + "/bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int pk_log =
      open((dir_ + "/polkitd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int ready[2] = {-1, -1};
  if (bus_log < 0 || pk_log < 0 || pipe2(ready, O_CLOEXEC) != 0) {
    *why = std::string("cannot open the test bus's logs: ") + strerror(errno);
    for (int fd : {bus_log, pk_log}) {
      if (fd >= 0) close(fd);
    }
    Stop();
    return false;
  }

  ChildSpec bus;
  bus.path = kDbusDaemon;
  bus.argv = {kDbusDaemon, "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile",
              "--print-address=1"};
  bus.env = env;
  bus.stdout_fd = ready[1];
  bus.stderr_fd = bus_log;
  SysResult started = DefaultChildProcesses()->Spawn(bus);
  close(ready[1]);
  close(bus_log);
  if (started.ok()) bus_pid_ = static_cast<pid_t>(started.value);
  // The bus prints its address once it listens.
  std::string printed;
  char buf[256];
  while (started.ok() && printed.find('\n') == std::string::npos) {
    ssize_t n = read(ready[0], buf, sizeof(buf));
    if (n <= 0) break;
    printed.append(buf, n);
  }
  close(ready[0]);
  if (!started.ok() || printed.find(dir_) == std::string::npos) {
    close(pk_log);
    *why = "dbus-daemon did not start: " + ReadFile(dir_ + "/bus.log");
    Stop();
    return false;
  }

  // polkitd in a mount namespace of its own (unshare makes its mounts
  // private), where polkit's folders show the test's files; the folders are
  // the script's arguments, never part of its text. Its debug output (the
  // default) goes to its log: SetRules reads there when its rules are loaded.
  ChildSpec pk;
  pk.path = kUnshare;
  pk.argv = {kUnshare,
             "--mount",
             "--",
             "/bin/sh",
             "-c",
             std::string("mount --bind \"$1\" ") + kRulesDir + " && mount --bind \"$2\" " +
                 kVendorRulesDir + " && mount --bind \"$3\" " + kActionsDir + " && exec " +
                 kPolkitd,
             "sh",
             dir_ + "/rules",
             dir_ + "/vendor-rules",
             dir_ + "/actions"};
  pk.env = env;
  pk.stdout_fd = pk_log;
  pk.stderr_fd = pk_log;
  started = DefaultChildProcesses()->Spawn(pk);
  close(pk_log);
  if (!started.ok()) {
    *why = std::string("cannot start unshare: ") + strerror(started.error);
    Stop();
    return false;
  }
  polkitd_pid_ = static_cast<pid_t>(started.value);
  WriteFile(dir_ + "/pids",
            std::to_string(getpid()) + " " + std::to_string(bus_pid_) + " " +
                std::to_string(polkitd_pid_) + "\n",
            0644);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    int status;
    if (waitpid(polkitd_pid_, &status, WNOHANG) == polkitd_pid_) {
      polkitd_pid_ = -1;
      *why = "polkitd ended at once (exit status " + std::to_string(ExitStatusOf(status)) +
             "; a bind mount or the mount namespace refused ends it so): " +
             ReadFile(dir_ + "/polkitd.log");
      Stop();
      return false;
    }
    up = PolkitdOnBus(address_);
    if (!up) usleep(50000);
  }
  if (!up) {
    *why =
        "polkitd did not take its name on the bus within 10 s: " + ReadFile(dir_ + "/polkitd.log");
    Stop();
    return false;
  }
  const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  had_address_ = old != nullptr;
  if (old != nullptr) old_address_ = old;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  return true;
}

bool PolkitTestBus::SetRules(const std::string& rules) {
  if (dir_.empty()) return false;
  // The file ends with a line that polkitd writes to its log as it runs the
  // file; once that line and the end of the load after it are in the log,
  // these rules are the ones in force. A busy polkitd may take any time.
  std::string mark = "kestrune test rules " + std::to_string(++rules_set_) + " loaded";
  std::string text = rules + "\npolkit.log(\"" + mark + "\");\n";
  // Written whole beside the folder and renamed into it, so polkitd never
  // reads half a file.
  std::string tmp = dir_ + "/next.rules";
  if (!WriteFile(tmp, text, 0644)) return false;
  if (rename(tmp.c_str(), (dir_ + "/rules/50-kestrune-test.rules").c_str()) != 0) return false;
  for (int i = 0; i < 3000; ++i) {
    std::string log = ReadFile(dir_ + "/polkitd.log");
    size_t at = log.find(mark + "\n");
    if (at != std::string::npos &&
        log.find("Finished loading, compiling and executing", at) != std::string::npos) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

bool PolkitTestBus::StartAgent(pid_t pid, std::string* why, bool silent) {
  if (dir_.empty()) return *why = "the private polkit is not running", false;
  if (!Executable(kPython)) return *why = std::string(kPython) + " is not installed", false;
  uint64_t start = 0;
  if (!ReadProcessStartTime(pid, &start)) return *why = "no process " + std::to_string(pid), false;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return *why = "pipe failed", false;
  int log = open((dir_ + "/agent.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ChildSpec agent;
  agent.path = kPython;
  agent.argv = {kPython, kAgentScript, std::to_string(pid), std::to_string(start),
                dir_ + "/agent.log"};
  if (silent) agent.argv.push_back("silent");
  agent.stdout_fd = ready[1];
  agent.stderr_fd = log >= 0 ? log : kChildDevNull;
  SysResult started = DefaultChildProcesses()->Spawn(agent);
  close(ready[1]);
  if (log >= 0) close(log);
  std::string said;
  char buf[256];
  while (started.ok() && said.find('\n') == std::string::npos) {
    ssize_t n = read(ready[0], buf, sizeof(buf));
    if (n <= 0) break;
    said.append(buf, n);
  }
  close(ready[0]);
  if (started.ok()) agent_pid_ = static_cast<pid_t>(started.value);
  if (said != "ready\n") {
    *why = "the test agent did not register: " + ReadFile(dir_ + "/agent.err");
    Kill(agent_pid_);
    agent_pid_ = -1;
    return false;
  }
  return true;
}

int PolkitTestBus::AgentCancellations() const {
  if (dir_.empty()) return 0;
  std::istringstream in(ReadFile(dir_ + "/agent.log"));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line == "cancel";
  return n;
}

int PolkitTestBus::AgentRequests() const {
  if (dir_.empty()) return 0;
  std::istringstream in(ReadFile(dir_ + "/agent.log"));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind("begin ", 0) == 0;
  return n;
}

std::string PolkitTestBus::log() const {
  if (dir_.empty()) return "";
  return "bus:\n" + ReadFile(dir_ + "/bus.log") + "polkitd:\n" + ReadFile(dir_ + "/polkitd.log");
}

void PolkitTestBus::Stop() {
  Kill(agent_pid_);
  agent_pid_ = -1;
  Kill(polkitd_pid_);
  polkitd_pid_ = -1;
  Kill(bus_pid_);
  bus_pid_ = -1;
  dir_root_.reset();
  dir_.clear();
}

PolkitTestBus::~PolkitTestBus() {
  const char* now = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  bool set_here = !address_.empty() && now != nullptr && address_ == now;
  Stop();
  if (set_here) {
    if (had_address_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", old_address_.c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
}

}  // namespace kestrune
