// Who may change the firewall, end to end, against the real polkitd on a
// private system bus (its rules written here) and the real programs: the
// stand-in's control, KSHelperTool, and the notifier's whole road as a normal
// user. The unprivileged side runs as real users of this machine: "nobody",
// whom the rules grant the right; "daemon", whom they refuse; "bin", for whom
// they want an administrator's authentication that no agent is there to give.
// Also: no user can lock root out of the control by holding channels.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper_channel/ph_server.h"
#include "helper_channel/ph_test_support.h"
#include "platform/base/darwin_errno.h"
#include "kext_client/kestrune_client.h"
#include "kext_client/records.h"
#include "kext_client/sha1_digest.h"
#include "kext_standin/standin_process.h"
#include "notifier/test_util.h"
#include "platform/auth/authorization.h"
#include "platform/auth/polkit_testing.h"
#include "platform/base/test_root.h"
#include "platform/kernctl/kernctl_wire.h"
#include "system_test/system_testing.h"

namespace kestrune {
namespace {

using kernctl_wire::MessageHeader;
using kernctl_wire::RequestHeader;

constexpr char kRules[] = R"(// Kestrune's end-to-end tests.
polkit.addRule(function(action, subject) {
  if (action.id != "system.preferences.security") return polkit.Result.NOT_HANDLED;
  if (subject.user == "nobody") return polkit.Result.YES;
  if (subject.user == "bin") return polkit.Result.AUTH_ADMIN_KEEP;
  return polkit.Result.NO;
});
)";

struct User {
  const char* name;
  uid_t uid = 0;
  gid_t gid = 0;
};

bool LookUp(User* u) {
  passwd* pw = getpwnam(u->name);
  if (pw == nullptr) return false;
  u->uid = pw->pw_uid;
  u->gid = pw->pw_gid;
  return true;
}

// Runs `fn` in a forked child that has become `user` (no supplementary
// groups); returns fn's result, or INT32_MIN when the child could not.
int AsUser(const User& user, const std::function<int()>& fn) {
  int p[2];
  if (pipe(p) != 0) return INT32_MIN;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    int32_t result = INT32_MIN;
    if (setgroups(0, nullptr) == 0 && setresgid(user.gid, user.gid, user.gid) == 0 &&
        setresuid(user.uid, user.uid, user.uid) == 0) {
      result = fn();
    }
    ssize_t ignored = write(p[1], &result, sizeof(result));
    (void)ignored;
    _exit(0);
  }
  close(p[1]);
  int32_t result = INT32_MIN;
  if (read(p[0], &result, sizeof(result)) != sizeof(result)) result = INT32_MIN;
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

std::string Flag(long v) { return std::string(reinterpret_cast<const char*>(&v), sizeof(v)); }

std::string AppRecord(const std::string& name) {
  kestrune_app app;
  memset(&app, 0, sizeof(app));
  strncpy(app.name, name.c_str(), sizeof(app.name) - 1);
  strcpy(app.addr, "*");
  strcpy(app.port, "*");
  return std::string(reinterpret_cast<const char*>(&app), sizeof(app));
}

std::string ProcRecord(int32_t pid) {
  kestrune_proc proc;
  memset(&proc, 0, sizeof(proc));
  proc.pid = pid;
  strcpy(proc.command, "p");
  return std::string(reinterpret_cast<const char*>(&proc), sizeof(proc));
}

// One request on a new channel to the control at `path`; the reply's error
// (0 or an errno), its bytes in *value, or -1 when no reply came.
int Exchange(const std::string& path, uint32_t verb, uint32_t option, const std::string& payload,
             uint32_t capacity = 0, std::string* value = nullptr) {
  int fd = ConnectUnix(path);
  if (fd < 0) return -1;
  RequestHeader h{
      verb, option,
      verb == kernctl_wire::kVerbSet ? static_cast<uint32_t>(payload.size()) : capacity};
  std::string bytes = std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + payload;
  int result = -1;
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    for (;;) {
      MessageHeader m;
      if (recv(fd, &m, sizeof(m), MSG_WAITALL) != sizeof(m)) break;
      std::string body(m.length, '\0');
      if (m.length > 0 &&
          recv(fd, body.data(), m.length, MSG_WAITALL) != static_cast<ssize_t>(m.length))
        break;
      if (m.type != kernctl_wire::kTypeReply) continue;
      if (value != nullptr) *value = body;
      result = m.error;
      break;
    }
  }
  close(fd);
  return result;
}

class AccessEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "runs other users' processes and a private polkitd: needs root";
    for (User* u : {&granted_, &refused_, &admin_}) {
      if (!LookUp(u)) GTEST_SKIP() << "no user " << u->name << " on this machine";
    }
    std::string why;
    if (!polkit_.Start(kRules, &why)) GTEST_SKIP() << "no private polkit here: " << why;
    home_ = root_.path() + "/home";
    ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(chown(home_.c_str(), granted_.uid, granted_.gid), 0);
  }

  void StartStandin() {
    standin_ = std::make_unique<StandinProcess>(root_.path());
    ASSERT_TRUE(standin_->Start()) << standin_->log();
  }

  // The filter's whole state as root reads it: status, both lists.
  std::string Snapshot() {
    std::string all;
    for (uint32_t option : {KESTRUNER_STATS, KESTRUNER_GETAPP_RANGE, KESTRUNER_GETPROCLIST}) {
      std::string value;
      EXPECT_EQ(
          Exchange(standin_->control_path(), kernctl_wire::kVerbGet, option, "", 1 << 20, &value),
          0);
      all += value + "|";
    }
    return all;
  }

  // Declared first, so that it goes last.
  ScopedTestRoot root_{"ksacc"};
  User granted_{"nobody"}, refused_{"daemon"}, admin_{"bin"};
  PolkitTestBus polkit_;
  std::string home_;
  std::unique_ptr<StandinProcess> standin_;
};

TEST_F(AccessEndToEnd, EverySetOptionByEveryKindOfCaller) {
  StartStandin();
  const std::string control = standin_->control_path();
  enum Who { kRoot, kGranted, kRefused, kAdminNoAgent };
  const char* who_names[] = {"root", "granted user", "refused user",
                             "auth_admin user without agent"};
  User root{"root"};
  const User* users[] = {&root, &granted_, &refused_, &admin_};
  struct Row {
    uint32_t option;
    bool process_list;
  } rows[] = {
      {KESTRUNER_ENABLED, false},   {KESTRUNER_LOG, false},        {KESTRUNER_BLOCKALLOUT, false},
      {KESTRUNER_WHITELIST, false}, {KESTRUNER_BLOCKINCON, false}, {KESTRUNER_CHECKHASH, false},
      {KESTRUNER_ADDAPP, false},    {KESTRUNER_DELAPP, false},     {KESTRUNER_DELALLPROC, true},
      {KESTRUNER_DELPROC, true},    {KESTRUNER_ADDPROC, true},
  };
  long serial = 1;
  for (const Row& row : rows) {
    for (int who = kRoot; who <= kAdminNoAgent; ++who) {
      SCOPED_TRACE(std::string("option ") + std::to_string(row.option) + " by " + who_names[who]);
      // Something for the removals to remove, then a payload that changes
      // the state whenever it is applied.
      ASSERT_EQ(Exchange(control, kernctl_wire::kVerbSet, KESTRUNER_ADDAPP, AppRecord("victim")),
                0);
      ASSERT_EQ(Exchange(control, kernctl_wire::kVerbSet, KESTRUNER_ADDPROC, ProcRecord(777)), 0);
      ++serial;
      std::string payload;
      switch (row.option) {
        case KESTRUNER_ADDAPP:
          payload = AppRecord("app" + std::to_string(serial));
          break;
        case KESTRUNER_DELAPP:
          payload = AppRecord("victim");
          break;
        case KESTRUNER_DELALLPROC:
          payload = "";
          break;
        case KESTRUNER_DELPROC:
          payload = Flag(777);
          break;
        case KESTRUNER_ADDPROC:
          payload = ProcRecord(static_cast<int32_t>(1000 + serial));
          break;
        default:
          payload = Flag(serial);
      }
      int want = who == kRoot || (who == kGranted && !row.process_list) ? 0 : EPERM;
      std::string before = Snapshot();
      int got = who == kRoot
                    ? Exchange(control, kernctl_wire::kVerbSet, row.option, payload)
                    : AsUser(*users[who], [&] {
                        return Exchange(control, kernctl_wire::kVerbSet, row.option, payload);
                      });
      EXPECT_EQ(got, want);
      std::string after = Snapshot();
      if (want == 0) {
        EXPECT_NE(after, before) << "an accepted set changed nothing";
      } else {
        EXPECT_EQ(after, before) << "a refused set changed the filter";
      }
    }
  }
  // Gets stay open to every user.
  for (const User* u : {&granted_, &refused_, &admin_}) {
    EXPECT_EQ(
        AsUser(*u,
               [&] { return Exchange(control, kernctl_wire::kVerbGet, KESTRUNER_STATS, "", 60); }),
        0)
        << u->name;
  }
  EXPECT_NE(standin_->log().find("kestrunenke: refused set option"), std::string::npos)
      << standin_->log();
}

// A channel speaks for the process that connected only while that process
// is still the peer's user: here it connected as nobody (whom the rules
// grant) and then took back root's effective uid, as a process whose pid
// went to another user's program would look. Its set is refused.
TEST_F(AccessEndToEnd, AChannelWhosePidNoLongerRunsAsItsUserIsRefused) {
  StartStandin();
  const std::string control = standin_->control_path();
  std::string before = Snapshot();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t child = fork();
  if (child == 0) {
    int32_t result = -100;
    if (setegid(granted_.gid) == 0 && seteuid(granted_.uid) == 0) {
      int fd = ConnectUnix(control);
      if (fd >= 0 && seteuid(0) == 0) {
        RequestHeader h{kernctl_wire::kVerbSet, KESTRUNER_ENABLED, sizeof(long)};
        std::string bytes = std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + Flag(1);
        MessageHeader m{};
        if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(bytes.size()) &&
            recv(fd, &m, sizeof(m), MSG_WAITALL) == sizeof(m)) {
          result = m.error;
        }
      }
    }
    ssize_t ignored = write(p[1], &result, sizeof(result));
    (void)ignored;
    _exit(0);
  }
  close(p[1]);
  int32_t result = -1;
  ASSERT_EQ(read(p[0], &result, sizeof(result)), static_cast<ssize_t>(sizeof(result)));
  close(p[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(result, EPERM);
  EXPECT_EQ(Snapshot(), before);
}

// A refused peer in a loop writes one log line a second, not one a set.
TEST_F(AccessEndToEnd, RefusalsAreLoggedAtMostOnceASecondPerPeer) {
  StartStandin();
  const std::string control = standin_->control_path();
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int pid = AsUser(refused_, [&] {
    int fd = ConnectUnix(control);
    if (fd < 0) return -1;
    RequestHeader h{kernctl_wire::kVerbSet, KESTRUNER_ENABLED, sizeof(long)};
    std::string one = std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + Flag(1);
    for (int i = 0; i < 20; ++i) {
      MessageHeader m{};
      if (send(fd, one.data(), one.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(one.size()) ||
          recv(fd, &m, sizeof(m), MSG_WAITALL) != sizeof(m) || m.error != EPERM) {
        return -1;
      }
    }
    return static_cast<int>(getpid());
  });
  clock_gettime(CLOCK_MONOTONIC, &end);
  ASSERT_GT(pid, 0);
  std::string log = standin_->log();
  std::string line = "refused set option 3 from uid " + std::to_string(refused_.uid) + " pid " +
                     std::to_string(pid) + ": not authorized";
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  // At most one line a second: twenty refusals take far less than a second
  // on a machine that is not busy (one line, two allowed), and a busy one
  // that took seconds over them may log once more in each.
  double took = static_cast<double>(end.tv_sec - start.tv_sec) +
                static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  EXPECT_GE(count, 1u) << log;
  EXPECT_LE(count, 2u + static_cast<size_t>(took)) << log << "took " << took << " s";
}

// While polkit takes its time over one peer's question, the control goes on
// serving the others. The rule holds nobody's question until the test lets
// it go, so root's answers are seen to come while it is still open, however
// slow the machine is.
TEST_F(AccessEndToEnd, APeerWaitingForPolkitHoldsUpNoOtherChannel) {
  // Where the rule's program (run by polkitd, as its own user) says that the
  // question has come and waits for the word to answer it. polkit kills a
  // program of a rule after 10 s, which then refuses: the word comes as soon
  // as root's answers are in.
  const std::string hold = root_.path() + "/polkit-hold";
  passwd* polkitd_user = getpwnam("polkitd");
  ASSERT_NE(polkitd_user, nullptr);
  ASSERT_EQ(mkdir(hold.c_str(), 0700), 0);
  ASSERT_EQ(chown(hold.c_str(), polkitd_user->pw_uid, polkitd_user->pw_gid), 0);
  ASSERT_TRUE(polkit_.SetRules(R"(polkit.addRule(function(action, subject) {
  if (action.id != "system.preferences.security") return polkit.Result.NOT_HANDLED;
  if (subject.user == "nobody") {
    polkit.spawn(["/bin/sh", "-c",
                  "touch \"$1/asked\"; while [ ! -e \"$1/answer\" ]; do sleep 0.02; done",
                  "sh", ")" + hold + R"("]);
    return polkit.Result.YES;
  }
  return polkit.Result.NO;
});
)"));
  StartStandin();
  const std::string control = standin_->control_path();
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    close(done[0]);
    int32_t result = INT32_MIN;
    if (setgroups(0, nullptr) == 0 && setresgid(granted_.gid, granted_.gid, granted_.gid) == 0 &&
        setresuid(granted_.uid, granted_.uid, granted_.uid) == 0) {
      result = Exchange(control, kernctl_wire::kVerbSet, KESTRUNER_BLOCKALLOUT, Flag(1));
    }
    ssize_t ignored = write(done[1], &result, sizeof(result));
    (void)ignored;
    _exit(0);
  }
  close(done[1]);
  // The user's set is at polkit, and stays there.
  bool asked = false;
  for (int i = 0; i < 3000 && !asked; ++i) {
    asked = access((hold + "/asked").c_str(), F_OK) == 0;
    if (!asked) usleep(10000);
  }
  ASSERT_TRUE(asked) << "polkit was not asked about the user's set within 30 s\n" << polkit_.log();
  // Root's requests are answered while it waits.
  std::string value;
  EXPECT_EQ(Exchange(control, kernctl_wire::kVerbGet, KESTRUNER_STATS, "", 60, &value), 0);
  EXPECT_EQ(Exchange(control, kernctl_wire::kVerbSet, KESTRUNER_LOG, Flag(2)), 0);
  pollfd answered = {done[0], POLLIN, 0};
  EXPECT_EQ(poll(&answered, 1, 0), 0) << "the user's set was answered before polkit answered";
  kestrune_stats stats{};
  ASSERT_EQ(value.size(), sizeof(stats));
  memcpy(&stats, value.data(), sizeof(stats));
  EXPECT_EQ(stats.blockAllOut, 0) << "the set was applied before polkit answered";
  // polkit answers now; the set lands.
  int word = open((hold + "/answer").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(word, 0);
  close(word);
  int32_t result = INT32_MIN;
  ASSERT_EQ(read(done[0], &result, sizeof(result)), static_cast<ssize_t>(sizeof(result)));
  close(done[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(Exchange(control, kernctl_wire::kVerbGet, KESTRUNER_STATS, "", 60, &value), 0);
  memcpy(&stats, value.data(), sizeof(stats));
  EXPECT_EQ(stats.blockAllOut, 1);
}

TEST_F(AccessEndToEnd, HelperToolWritesOnlyForWhomPolkitGrants) {
  SocketActivator helper(PHSocketPath(), TestProgramPath("helper_tool/KSHelperTool"),
                         {{"KESTRUNE_ROOT", root_.path()},
                          {kPHTestIdleTimeoutEnv, "60000"},
                          {"DBUS_SYSTEM_BUS_ADDRESS", polkit_.address()}});
  ASSERT_TRUE(helper.ok());
  root_.Write("/etc/kestrune.conf", "old\n");
  auto write_as = [&](const User& u, const std::string& text) {
    return AsUser(u, [&] {
      PlistRef response;
      int err = PHTestRequest(PHSocketPath(),
                              PHTestCommand("WriteConfigFile", {{"ConfigFileContents", text}}),
                              &response);
      return err != 0 ? err : PHTestResponseError(response);
    });
  };
  EXPECT_EQ(write_as(refused_, "refused\n"), errAuthorizationDenied);
  EXPECT_EQ(root_.Read("/etc/kestrune.conf"), "old\n");
  EXPECT_EQ(write_as(admin_, "admin\n"), errAuthorizationDenied);
  EXPECT_EQ(root_.Read("/etc/kestrune.conf"), "old\n");
  EXPECT_EQ(write_as(granted_, "granted\n"), 0) << helper.stderr_text() << polkit_.log();
  EXPECT_EQ(root_.Read("/etc/kestrune.conf"), "granted\n");
}

// The helper tool serves side by side: while a user's authentication dialog
// stays open (an agent that never answers), root's request is answered; the
// user's question is withdrawn at the watchdog, which closes the dialog.
TEST_F(AccessEndToEnd, HelperToolAnswersRootWhileAUsersDialogStaysOpen) {
  ASSERT_TRUE(polkit_.SetRules(R"(polkit.addRule(function(action, subject) {
  if (action.id != "system.preferences.security") return polkit.Result.NOT_HANDLED;
  if (subject.user == "root") return polkit.Result.YES;
  if (subject.user == "nobody") return polkit.Result.AUTH_ADMIN;
  return polkit.Result.NO;
});
)"));
  SocketActivator helper(PHSocketPath(), TestProgramPath("helper_tool/KSHelperTool"),
                         {{"KESTRUNE_ROOT", root_.path()},
                          {kPHTestIdleTimeoutEnv, "60000"},
                          {kPHTestWatchdogEnv, "3"},
                          {"DBUS_SYSTEM_BUS_ADDRESS", polkit_.address()}});
  ASSERT_TRUE(helper.ok());
  auto write = [&](const std::string& text) {
    PlistRef response;
    int err = PHTestRequest(PHSocketPath(), PHTestCommand("WriteConfigFile", {{"ConfigFileContents", text}}),
                            &response);
    return err != 0 ? err : PHTestResponseError(response);
  };
  // The user's process waits until its agent is there, then asks.
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    close(done[0]);
    int32_t result = INT32_MIN;
    char c;
    if (setgroups(0, nullptr) == 0 && setresgid(granted_.gid, granted_.gid, granted_.gid) == 0 &&
        setresuid(granted_.uid, granted_.uid, granted_.uid) == 0 && read(go[0], &c, 1) == 1) {
      result = write("user\n");
    }
    ssize_t ignored = ::write(done[1], &result, sizeof(result));
    (void)ignored;
    _exit(0);
  }
  close(go[0]);
  close(done[1]);
  std::string why;
  bool agent = polkit_.StartAgent(child, &why, /*silent=*/true);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  close(go[1]);
  int32_t user_result = INT32_MIN;
  if (agent) {
    for (int i = 0; i < 300 && polkit_.AgentRequests() == 0; ++i) usleep(10000);
    EXPECT_EQ(polkit_.AgentRequests(), 1) << helper.stderr_text() << polkit_.log();
    EXPECT_EQ(write("root\n"), 0) << helper.stderr_text();
    // Answered while the user's dialog is still open: the user has no
    // answer yet and polkitd has cancelled nothing.
    pollfd answered = {done[0], POLLIN, 0};
    EXPECT_EQ(poll(&answered, 1, 0), 0) << "root was answered only after the user's question ended";
    EXPECT_EQ(polkit_.AgentCancellations(), 0);
    EXPECT_EQ(root_.Read("/etc/kestrune.conf"), "root\n");
  }
  ASSERT_EQ(read(done[0], &user_result, sizeof(user_result)), static_cast<ssize_t>(sizeof(user_result)));
  close(done[0]);
  waitpid(child, nullptr, 0);
  if (!agent) GTEST_SKIP() << "no test agent: " << why;
  // No answer: the connection ended at the watchdog, the dialog with it.
  EXPECT_TRUE(user_result == darwin::kEPIPE || user_result == darwin::kECONNRESET) << user_result;
  for (int i = 0; i < 300 && polkit_.AgentCancellations() == 0; ++i) usleep(10000);
  EXPECT_EQ(polkit_.AgentCancellations(), 1) << polkit_.log();
  EXPECT_EQ(root_.Read("/etc/kestrune.conf"), "root\n");
  EXPECT_TRUE(helper.WaitForStderr("<Warning>: Connection closed: it was not done within 3 seconds", 2000));
}

// `kestrune`'s changes as users: one whom polkit refuses and one it would
// ask for an administrator's password with no agent to ask change nothing,
// in the filter or the file; one whom it grants changes the filter, and the
// file is written through the helper tool.
TEST_F(AccessEndToEnd, AdminCommandLineChangesOnlyForWhomPolkitGrants) {
  StartStandin();
  SocketActivator helper(PHSocketPath(), TestProgramPath("helper_tool/KSHelperTool"),
                         {{"KESTRUNE_ROOT", root_.path()},
                          {kPHTestIdleTimeoutEnv, "60000"},
                          {"DBUS_SYSTEM_BUS_ADDRESS", polkit_.address()}});
  ASSERT_TRUE(helper.ok());
  root_.Write("/etc/kestrune.conf", "old\n");
  std::string out;
  auto kestrune_as = [&](const User& u, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid),
                                     "--regid=" + std::to_string(u.gid), "--clear-groups",
                                     TestProgramPath(kAdminProgram)};
    argv.insert(argv.end(), args.begin(), args.end());
    out.clear();
    return RunProgram(argv, root_.path(), {"DBUS_SYSTEM_BUS_ADDRESS=" + polkit_.address()}, &out);
  };
  const std::string before = Snapshot();
  for (const User* u : {&refused_, &admin_}) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"add", "refused/*/*"}, {"enable"}, {"set", "whitelist", "on"}}) {
      EXPECT_EQ(kestrune_as(*u, args), 1) << u->name << " " << args[0] << ": " << out;
      EXPECT_NE(out.find("not authorized for system.preferences.security"), std::string::npos)
          << out;
    }
    // Reading is every user's.
    EXPECT_EQ(kestrune_as(*u, {"status"}), 0) << out;
    EXPECT_NE(out.find("filter: reachable\n"), std::string::npos) << out;
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(root_.Read("/etc/kestrune.conf"), "old\n");

  EXPECT_EQ(kestrune_as(granted_, {"add", "granted/*/*"}), 0)
      << out << helper.stderr_text() << standin_->log();
  EXPECT_EQ(kestrune_as(granted_, {"rules"}), 0);
  EXPECT_EQ(out, "granted/*/*//\n");
  std::string file = root_.Read("/etc/kestrune.conf").value_or("");
  EXPECT_NE(file.find("\nksEnabled:0\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\nksAddApp:granted/*/*//\n"), std::string::npos) << file;
}

// A user whom polkit grants the right, but whose file step fails (no helper
// tool answers, and its repair cannot run): the change is taken back from
// the filter, and one line says so.
TEST_F(AccessEndToEnd, AdminCommandLineTakesBackWhatItCannotSave) {
  StartStandin();
  root_.Write("/etc/kestrune.conf", "old\n");
  const std::string before = Snapshot();
  std::string out;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"add", "granted/*/*"}, {"enable"}}) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(granted_.uid),
                                     "--regid=" + std::to_string(granted_.gid), "--clear-groups",
                                     TestProgramPath(kAdminProgram)};
    argv.insert(argv.end(), args.begin(), args.end());
    out.clear();
    EXPECT_EQ(RunProgram(argv, root_.path(), {"DBUS_SYSTEM_BUS_ADDRESS=" + polkit_.address()}, &out),
              1)
        << args[0] << ": " << out << standin_->log();
    EXPECT_NE(out.find("was not written"), std::string::npos) << out;
    EXPECT_NE(out.find("the change was taken back from the filter: nothing changed\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "more than its result: " << out;
    EXPECT_EQ(Snapshot(), before) << args[0];
  }
  EXPECT_EQ(root_.Read("/etc/kestrune.conf"), "old\n");
}

TEST_F(AccessEndToEnd, NotifierRoadAsAUserWhomPolkitGrants) {
  StartStandin();
  SocketActivator helper(PHSocketPath(), TestProgramPath("helper_tool/KSHelperTool"),
                         {{"KESTRUNE_ROOT", root_.path()},
                          {kPHTestIdleTimeoutEnv, "60000"},
                          {"DBUS_SYSTEM_BUS_ADDRESS", polkit_.address()}});
  ASSERT_TRUE(helper.ok());
  std::string uid_arg = "--reuid=" + std::to_string(granted_.uid);
  std::string gid_arg = "--regid=" + std::to_string(granted_.gid);
  // The connection's owner is the user's own process, as the notifier may
  // read only its own users' executables.
  ChildProcess owner;
  ASSERT_TRUE(owner.Start(
      {.argv = {"/usr/bin/setpriv", uid_arg, gid_arg, "--clear-groups", "/bin/sleep", "120"},
       .root = root_.path()}));
  std::string exe;
  ASSERT_TRUE(WaitUntil(
      [&] {
        char buf[4096];
        ssize_t n = readlink(("/proc/" + std::to_string(owner.pid()) + "/exe").c_str(), buf,
                             sizeof(buf) - 1);
        exe = n > 0 ? std::string(buf, n) : "";
        return exe.find("sleep") != std::string::npos;
      },
      5000));
  std::optional<std::string> digest = SHA1DigestOfFile(exe, 4096);
  ASSERT_TRUE(digest.has_value());

  ChildProcess app;
  ASSERT_TRUE(app.Start({.argv = {"/usr/bin/setpriv", uid_arg, gid_arg, "--clear-groups",
                                  TestProgramPath("notifier/KestruneNotify")},
                         .root = root_.path(),
                         .env = {{"HOME", home_}, {"KESTRUNE_UI", "console"}},
                         .unset = {"DISPLAY", "WAYLAND_DISPLAY"},
                         .log_path = root_.path() + "/notify.log",
                         .pipe_stdin = true,
                         .pipe_stdout = true}));
  ASSERT_TRUE(app.ReadUntil("status: KestruneNotify", 10000).has_value()) << app.log();
  // From now on polkit gives the right to the notifier's own process only,
  // and only after an administrator's authentication, which it then keeps
  // (auth_admin_keep), as the packaged policy asks. An agent registered for
  // the notifier's process authenticates when asked, and counts it: the
  // notifier's own acquisition asks once; the filter's question and the
  // helper tool's name the same process and are answered from the kept grant.
  ASSERT_TRUE(polkit_.SetRules(std::string(R"(polkit.addRule(function(action, subject) {
  if (action.id != "system.preferences.security") return polkit.Result.NOT_HANDLED;
  if (subject.user == "nobody" && subject.pid == )") +
                               std::to_string(app.pid()) +
                               R"() return polkit.Result.AUTH_ADMIN_KEEP;
  return polkit.Result.NO;
});
)"));
  std::string why;
  if (!polkit_.StartAgent(app.pid(), &why))
    GTEST_SKIP() << "no test authentication agent here: " << why;
  app.Send("resolve");
  ASSERT_TRUE(app.ReadUntil("menu: resolve", 10000).has_value());

  EventSpec event;  // sleep -> 192.0.2.7:443, outgoing, allowed
  event.name = "sleep";
  event.pid = owner.pid();
  std::optional<std::string> line;
  for (int i = 0; i < 100 && !line; ++i) {
    ASSERT_TRUE(FeedEvents(standin_->feed_path(), {MakeInfo(event)}));
    line = app.ReadUntil("notification ", 100);
  }
  ASSERT_TRUE(line.has_value()) << "no event reached the notifier: " << app.log();
  ASSERT_NE(line->find(": Allow outcon: sleep -> 192.0.2.7:443"), std::string::npos) << *line;
  app.Send("click " + std::to_string(atol(line->c_str() + strlen("notification "))));
  ASSERT_TRUE(app.ReadUntil("buttons: ", 10000).has_value()) << app.log();
  app.Send("N/A/*");
  EXPECT_EQ(app.ReadUntil("menu: authorized", 20000).value_or(""), "menu: authorized on")
      << app.log();
  EXPECT_EQ(app.ReadUntil("posted: ", 20000).value_or(""), "posted: KestruneNotifyNotification")
      << app.log();
  // Filtering is off here: the notifier says the rule does nothing yet.
  EXPECT_EQ(app.ReadUntil("buttons: ", 10000).value_or(""),
            "buttons: 1) Turn Filtering On 2) Not Now");
  app.Send("Not Now");

  const std::string rule = "sleep/192.0.2.7/*/" + *digest + exe;
  std::string apps;
  EXPECT_EQ(Exchange(standin_->control_path(), kernctl_wire::kVerbGet, KESTRUNER_GETAPP, "",
                     1 << 20, &apps),
            0);
  EXPECT_EQ(apps, rule + "\n" + std::string(1, '\0')) << standin_->log();
  std::string file = ReadWholeFile(root_.path() + "/etc/kestrune.conf").value_or("");
  EXPECT_NE(file.find("\nksAddApp:" + rule + "\n"), std::string::npos)
      << file << helper.stderr_text();
  // The filter asked polkit about the notifier itself, and was not refused;
  // one authentication served all three questions.
  EXPECT_EQ(standin_->log().find("refused set option"), std::string::npos) << standin_->log();
  EXPECT_EQ(polkit_.AgentRequests(), 1) << polkit_.log();
  app.Send("quit");
  EXPECT_EQ(app.Wait(10000), 0);
}

// The same road with nobody to ask: polkit wants an administrator's
// authentication for the notifier, but no agent runs. The notifier says so
// and why, and changes nothing.
TEST_F(AccessEndToEnd, NotifierWithoutAnAgentSaysTheRuleWasNotChanged) {
  StartStandin();
  std::string uid_arg = "--reuid=" + std::to_string(granted_.uid);
  std::string gid_arg = "--regid=" + std::to_string(granted_.gid);
  ChildProcess app;
  ASSERT_TRUE(app.Start({.argv = {"/usr/bin/setpriv", uid_arg, gid_arg, "--clear-groups",
                                  TestProgramPath("notifier/KestruneNotify")},
                         .root = root_.path(),
                         .env = {{"HOME", home_}, {"KESTRUNE_UI", "console"}},
                         .unset = {"DISPLAY", "WAYLAND_DISPLAY"},
                         .log_path = root_.path() + "/notify.log",
                         .pipe_stdin = true,
                         .pipe_stdout = true}));
  ASSERT_TRUE(app.ReadUntil("status: KestruneNotify", 10000).has_value()) << app.log();
  ASSERT_TRUE(polkit_.SetRules(R"(polkit.addRule(function(action, subject) {
  if (action.id != "system.preferences.security") return polkit.Result.NOT_HANDLED;
  if (subject.user == "nobody") return polkit.Result.AUTH_ADMIN_KEEP;
  return polkit.Result.NO;
});
)"));
  app.Send("resolve");
  ASSERT_TRUE(app.ReadUntil("menu: resolve", 10000).has_value());
  EventSpec event;  // curl -> 192.0.2.7:443, of a process that has gone
  event.pid = 999999;
  std::optional<std::string> line;
  for (int i = 0; i < 100 && !line; ++i) {
    ASSERT_TRUE(FeedEvents(standin_->feed_path(), {MakeInfo(event)}));
    line = app.ReadUntil("notification ", 100);
  }
  ASSERT_TRUE(line.has_value()) << "no event reached the notifier: " << app.log();
  std::string before = Snapshot();
  app.Send("click " + std::to_string(atol(line->c_str() + strlen("notification "))));
  ASSERT_TRUE(app.ReadUntil("buttons: ", 10000).has_value()) << app.log();
  app.Send("N/A/*");
  EXPECT_EQ(app.ReadUntil("alert: ", 20000).value_or(""),
            "alert: Administrator permission was not granted: no authentication agent is "
            "running. The rule was not changed.")
      << app.log() << polkit_.log();
  EXPECT_TRUE(app.ReadUntil("buttons: 1) OK", 10000).has_value());
  app.Send("OK");
  EXPECT_EQ(Snapshot(), before);
  app.Send("quit");
  EXPECT_EQ(app.Wait(10000), 0);
}

// A run that crashed leaves its folder and daemons behind; the next start
// removes them, and only them.
TEST(PolkitTestBusTest, LeftoversOfACrashedRunAreRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "the private polkit needs root";
  char dir[] = "/tmp/kspolkit.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // A daemon of the crashed run: its environment names the folder.
  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start(
      {.argv = {"/bin/sleep", "60"},
       .env = {{"DBUS_SYSTEM_BUS_ADDRESS", std::string("unix:path=") + dir + "/bus"}}}));
  ChildProcess stranger;  // the same kind of process, of nobody's run
  ASSERT_TRUE(stranger.Start({.argv = {"/bin/sleep", "60"}}));
  // The owner of the crashed run is gone: a pid past the largest one.
  std::string pids =
      "99999999 " + std::to_string(daemon.pid()) + " " + std::to_string(stranger.pid()) + "\n";
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ReadWholeFile("/proc/" + std::to_string(daemon.pid()) + "/environ")
                   .value_or("")
                   .find(dir) != std::string::npos;
      },
      5000));
  FILE* f = fopen((std::string(dir) + "/pids").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(pids.c_str(), f);
  fclose(f);
  PolkitTestBus bus;
  std::string why;
  if (!bus.Start("", &why)) {
    rmdir(dir);
    GTEST_SKIP() << why;
  }
  EXPECT_NE(access(dir, F_OK), 0) << "the crashed run's folder is still there";
  if (access(dir, F_OK) == 0) RemoveTestTree(dir);
  EXPECT_EQ(daemon.Wait(5000), 128 + SIGKILL);
  EXPECT_TRUE(stranger.Running());
}

// Without polkit (the local authority): channels one user may hold are
// limited, and root's `kestrune -c` gets in while that user holds all of
// them.
TEST(ControlChannelLimit, AUserHoldingChannelsCannotLockRootOut) {
  if (geteuid() != 0) GTEST_SKIP() << "runs a process as another user: needs root";
  User nobody{"nobody"};
  if (!LookUp(&nobody)) GTEST_SKIP() << "no user nobody";
  rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 1024) GTEST_SKIP() << "needs 1024 descriptors";
  ScopedTestRoot root("kslim");
  StandinProcess standin(root.path());
  ASSERT_TRUE(standin.Start()) << standin.log();
  const std::string control = standin.control_path();
  root.Write("/etc/kestrune.conf", "ksEnabled:1\nksAddApp:kept/*/*\n");

  // The user opens 400 channels and keeps them, each one answered or shut;
  // it reports how many were served, then waits until told to end.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    close(report[0]);
    rlimit more{1024, 1024};
    setrlimit(RLIMIT_NOFILE, &more);
    if (setgroups(0, nullptr) != 0 || setresgid(nobody.gid, nobody.gid, nobody.gid) != 0 ||
        setresuid(nobody.uid, nobody.uid, nobody.uid) != 0) {
      _exit(1);
    }
    int32_t served = 0;
    std::vector<int> fds;
    for (int i = 0; i < 400; ++i) {
      int fd = ConnectUnix(control);
      if (fd < 0) continue;
      fds.push_back(fd);
      RequestHeader h{kernctl_wire::kVerbGet, KESTRUNER_STATS, 0};
      MessageHeader m;
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      if (send(fd, &h, sizeof(h), MSG_NOSIGNAL) == sizeof(h) &&
          recv(fd, &m, sizeof(m), MSG_WAITALL) == sizeof(m)) {
        ++served;
      }
    }
    ssize_t ignored = write(report[1], &served, sizeof(served));
    char c;
    ignored = read(go[0], &c, 1);
    (void)ignored;
    _exit(0);
  }
  close(go[0]);
  close(report[1]);
  int32_t served = -1;
  ASSERT_EQ(read(report[0], &served, sizeof(served)), static_cast<ssize_t>(sizeof(served)));
  EXPECT_EQ(served, 256);

  std::string out;
  EXPECT_EQ(RunProgram({TestProgramPath(kAdminProgram), "-c"}, root.path(), {}, &out), 0) << out;
  std::string apps;
  EXPECT_EQ(Exchange(control, kernctl_wire::kVerbGet, KESTRUNER_GETAPP, "", 4096, &apps), 0);
  EXPECT_EQ(apps, std::string("kept/*/*//\n") + '\0');
  EXPECT_NE(standin.log().find("refused a channel of uid " + std::to_string(nobody.uid)),
            std::string::npos)
      << standin.log();

  close(go[1]);
  close(report[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(standin.Stop(SIGTERM), 0) << standin.log();
}

}  // namespace
}  // namespace kestrune
