#include "platform/auth/polkit_testing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace kestrune {
namespace {

constexpr char kDbusDaemon[] = "/usr/bin/dbus-daemon";
constexpr char kPolkitd[] = "/usr/lib/polkit-1/polkitd";
constexpr char kRulesDir[] = "/etc/polkit-1/rules.d";
constexpr char kVendorRulesDir[] = "/usr/share/polkit-1/rules.d";
constexpr char kActionsDir[] = "/usr/share/polkit-1/actions";
constexpr char kDirPrefix[] = "/tmp/kspolkit.";
constexpr char kPolicy[] = KESTRUNE_SOURCE_DIR "/packaging/polkit/com.corvitan.kestrune.policy";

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

void RemoveTree(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d != nullptr) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        RemoveTree(path);
      } else {
        unlink(path.c_str());
      }
    }
    closedir(d);
  }
  rmdir(dir.c_str());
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

void Kill(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    int status;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno == ECHILD && !Alive(pid))) return;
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
    if (name.rfind("kspolkit.", 0) != 0) continue;
    std::string dir = "/tmp/" + name;
    std::istringstream pids(ReadFile(dir + "/pids"));
    pid_t owner = 0, bus = 0, polkitd = 0;
    pids >> owner >> bus >> polkitd;
    if (Alive(owner)) continue;
    // A folder another test has only just made has no owner written yet.
    struct stat st;
    if (owner == 0 && stat(dir.c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 60) continue;
    for (pid_t p : {polkitd, bus}) {
      if (Alive(p) && BelongsTo(p, dir)) {
        kill(p, SIGKILL);
      }
    }
    stale.push_back(dir);
  }
  closedir(d);
  for (const std::string& dir : stale) RemoveTree(dir);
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

}  // namespace

bool PolkitTestBus::Start(const std::string& rules, std::string* why) {
  if (geteuid() != 0)
    return *why = "the private polkit needs root (mount namespace, polkitd)", false;
  for (const char* p : {kDbusDaemon, kPolkitd}) {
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

  std::string tmpl = std::string(kDirPrefix) + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr)
    return *why = std::string("mkdtemp: ") + strerror(errno), false;
  dir_ = tmpl;
  // polkitd runs as its own user and must read the rules and actions.
  chmod(dir_.c_str(), 0755);
  for (const char* sub : {"/rules", "/vendor-rules", "/actions"}) mkdir((dir_ + sub).c_str(), 0755);
  address_ = "unix:path=" + dir_ + "/bus";
  std::string bus_conf =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>system</type>\n"
      "  <listen>unix:path=" +
      dir_ +
      "/bus</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n"
      "    <allow own=\"*\"/>\n"
      "    <allow send_destination=\"*\"/>\n"
      "    <allow receive_sender=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";
  if (!WriteFile(dir_ + "/bus.conf", bus_conf, 0644) ||
      !WriteFile(dir_ + "/actions/com.corvitan.kestrune.policy", ReadFile(kPolicy), 0644) ||
      !WriteFile(dir_ + "/rules/50-kestrune-test.rules", rules, 0644) ||
      !WriteFile(dir_ + "/pids", std::to_string(getpid()) + "\n", 0644)) {
    *why = "cannot write the test bus's files in " + dir_;
    return false;
  }

  // Everything the children need is made before they are forked.
  std::string conf_arg = "--config-file=" + dir_ + "/bus.conf";
  std::string bus_log = dir_ + "/bus.log";
  std::string pk_log = dir_ + "/polkitd.log";
  std::string rules_dir = dir_ + "/rules";
  std::string vendor_dir = dir_ + "/vendor-rules";
  std::string actions_dir = dir_ + "/actions";
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0) env_store.emplace_back(*e);
  }
  env_store.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address_);
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return *why = "pipe failed", false;
  bus_pid_ = fork();
  if (bus_pid_ == 0) {
    // The bus ends with the test; polkitd, which changes its user, cannot be
    // tied to it this way and is stopped by the next run if this one dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int log = open(bus_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) dup2(log, 2);
    dup2(ready[1], 1);
    const char* argv[] = {kDbusDaemon,   conf_arg.c_str(),    "--nofork",
                          "--nopidfile", "--print-address=1", nullptr};
    execve(kDbusDaemon, const_cast<char* const*>(argv), envp.data());
    _exit(127);
  }
  close(ready[1]);
  // The bus prints its address once it listens.
  std::string printed;
  char buf[256];
  for (;;) {
    ssize_t n = read(ready[0], buf, sizeof(buf));
    if (n <= 0) break;
    printed.append(buf, n);
    if (printed.find('\n') != std::string::npos) break;
  }
  close(ready[0]);
  if (bus_pid_ < 0 || printed.find(dir_) == std::string::npos) {
    *why = "dbus-daemon did not start: " + ReadFile(bus_log);
    Stop();
    return false;
  }

  polkitd_pid_ = fork();
  if (polkitd_pid_ == 0) {
    // Only system calls from here on: a mount namespace of its own, where
    // polkit's folders show the test's files; then polkitd itself.
    int log = open(pk_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    if (unshare(CLONE_NEWNS) != 0) _exit(90);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(91);
    if (mount(rules_dir.c_str(), kRulesDir, nullptr, MS_BIND, nullptr) != 0) _exit(92);
    if (mount(vendor_dir.c_str(), kVendorRulesDir, nullptr, MS_BIND, nullptr) != 0) _exit(93);
    if (mount(actions_dir.c_str(), kActionsDir, nullptr, MS_BIND, nullptr) != 0) _exit(94);
    const char* argv[] = {kPolkitd, "--no-debug", nullptr};
    execve(kPolkitd, const_cast<char* const*>(argv), envp.data());
    _exit(127);
  }
  WriteFile(dir_ + "/pids",
            std::to_string(getpid()) + " " + std::to_string(bus_pid_) + " " +
                std::to_string(polkitd_pid_) + "\n",
            0644);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    int status;
    if (waitpid(polkitd_pid_, &status, WNOHANG) == polkitd_pid_) {
      polkitd_pid_ = -1;
      *why = "polkitd ended at once (status " + std::to_string(status) +
             ", 90-94: a mount failed): " + ReadFile(pk_log);
      Stop();
      return false;
    }
    up = PolkitdOnBus(address_);
    if (!up) usleep(50000);
  }
  if (!up) {
    *why = "polkitd did not take its name on the bus within 10 s: " + ReadFile(pk_log);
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
  // Written whole and renamed, so polkitd never reads half a file.
  std::string tmp = dir_ + "/rules/.next";
  if (!WriteFile(tmp, rules, 0644)) return false;
  if (rename(tmp.c_str(), (dir_ + "/rules/50-kestrune-test.rules").c_str()) != 0) return false;
  // polkitd reloads on a file-change notice; give it the moment it takes.
  usleep(500000);
  return true;
}

std::string PolkitTestBus::log() const {
  if (dir_.empty()) return "";
  return "bus:\n" + ReadFile(dir_ + "/bus.log") + "polkitd:\n" + ReadFile(dir_ + "/polkitd.log");
}

void PolkitTestBus::Stop() {
  Kill(polkitd_pid_);
  polkitd_pid_ = -1;
  Kill(bus_pid_);
  bus_pid_ = -1;
  if (!dir_.empty()) RemoveTree(dir_);
  dir_.clear();
}

PolkitTestBus::~PolkitTestBus() {
  bool started = !address_.empty() && getenv("DBUS_SYSTEM_BUS_ADDRESS") != nullptr &&
                 address_ == getenv("DBUS_SYSTEM_BUS_ADDRESS");
  Stop();
  if (started) {
    if (had_address_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", old_address_.c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
}

}  // namespace kestrune
