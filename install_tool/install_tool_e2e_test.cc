// End to end: the real KSInstallTool under a private root prefix, with a
// small socket-activated program standing in for the helper tool.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "install_tool/job_file.h"
#include "install_tool/supervisor.h"
#include "install_tool/test_job_text.h"
#include "platform/base/test_programs.h"
#include "platform/base/test_root.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr char kLabel[] = "com.corvitan.Kestrune";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool IsSocket(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct ToolRun {
  std::vector<std::string> lines;
  int status = -1;
  pid_t pid = 0;
};

// A client of the job's socket, reading the stand-in's greeting.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      error_ = errno;
      close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) {
      timeval tv{15, 0};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
  }
  ~Client() { Close(); }
  bool connected() const { return fd_ >= 0; }
  int error() const { return error_; }
  // Reads the greeting line ("" on failure).
  std::string Greeting() {
    std::string line;
    char c;
    while (fd_ >= 0 && read(fd_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

std::string GreetingPid(const std::string& greeting) {
  size_t at = greeting.find("pid=");
  if (at == std::string::npos) return "";
  return greeting.substr(at + 4, greeting.find(' ', at) - at - 4);
}

class InstallToolEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [relative, path] : {std::pair{"install_tool/KSInstallTool", &install_tool_},
                                  std::pair{"install_tool/install_tool_test_helper", &helper_}}) {
      SysResult found = FindTestProgram(relative, path);
      ASSERT_TRUE(found.ok()) << found.message;
    }
    // Keep the jobs out of systemd should the machine run it.
    setenv("KESTRUNE_SERVICE_MANAGER", "supervisor", 1);
    // Supervisors detach from the install tool; as their subreaper this test
    // gets them back as children and can reap what it stops.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    paths_ = PathsForLabel(kLabel);
    socket_ = root_ + "/run/com.corvitan.Kestrune.socket";
    job_source_ = source_dir_ + "/PHTemp-test.plist";
    WriteFile(job_source_, TestJobText(kLabel));
  }

  void TearDown() override {
    StopSupervisor();
    // Reap whatever else ended up ours (helper programs of a killed supervisor).
    for (int i = 0; i < 100; ++i) {
      pid_t pid = waitpid(-1, nullptr, WNOHANG);
      if (pid <= 0) break;
    }
    unsetenv("KESTRUNE_SERVICE_MANAGER");
  }

  // Stops the job's supervisor as an administrator would: SIGTERM to the pid
  // in its pid file. Returns the pid it stopped, 0 when none ran.
  pid_t StopSupervisor() {
    pid_t pid = RunningSupervisorPid(kLabel);
    if (pid <= 0) return 0;
    EXPECT_EQ(ReadFile(paths_.supervisor_pid), std::to_string(pid) + "\n");
    kill(pid, SIGTERM);
    if (!Reaped(pid)) {
      ADD_FAILURE() << "supervisor " << pid << " did not stop on SIGTERM";
      kill(pid, SIGKILL);
      Reaped(pid);
    }
    return pid;
  }

  // Waits (up to 15 s) for `pid`, a supervisor we are the subreaper of, to end.
  bool Reaped(pid_t pid) {
    for (int i = 0; i < 1500; ++i) {
      pid_t got = waitpid(pid, nullptr, WNOHANG);
      if (got == pid || (got < 0 && errno == ECHILD && kill(pid, 0) != 0)) return true;
      usleep(10000);
    }
    return false;
  }

  ToolRun RunTool(const std::vector<std::string>& args) {
    ToolRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    std::vector<std::string> argv_text = {install_tool_};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    run.pid = pid;
    // Reading to the end also shows that no supervisor keeps our pipe.
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    return run;
  }

  ToolRun Install(const std::string& tool_source, const std::string& job_source) {
    return RunTool({"install", kLabel, tool_source, job_source});
  }

  std::string PidLine(const ToolRun& run) { return "cricket<" + std::to_string(run.pid) + ">bat"; }

  // The files and folders under the prefix, relative to it.
  std::vector<std::string> TreeUnderRoot() {
    std::vector<std::string> names;
    for (auto& entry : fs::recursive_directory_iterator(root_)) {
      names.push_back(fs::relative(entry.path(), root_).string());
    }
    return names;
  }

  std::string install_tool_;
  std::string helper_;
  ScopedTestRoot test_root_{"ksit-"};
  ScopedTestRoot source_root_ = ScopedTestRoot::Folder("ksit-src-");
  std::string root_ = test_root_.path();
  std::string source_dir_ = source_root_.path();
  std::string socket_;
  std::string job_source_;
  JobPaths paths_;
};

TEST_F(InstallToolEndToEndTest, InstallPlacesTheFilesAndStartsTheToolAtEachConnection) {
  ToolRun run = Install(helper_, job_source_);
  ASSERT_THAT(run.lines, ElementsAre(PidLine(run), "oK"));
  EXPECT_EQ(run.status, 0);

  EXPECT_EQ(paths_.tool, root_ + "/var/lib/kestrune/PrivilegedHelperTools/com.corvitan.Kestrune");
  EXPECT_EQ(ReadFile(paths_.tool), ReadFile(helper_));
  EXPECT_EQ(ModeOf(paths_.tool), 0755u);
  EXPECT_EQ(ReadFile(paths_.job_file), TestJobText(kLabel));
  EXPECT_EQ(ModeOf(paths_.job_file), 0644u);
  ASSERT_TRUE(IsSocket(socket_));
  EXPECT_EQ(ModeOf(socket_), 0666u);
  pid_t supervisor = RunningSupervisorPid(kLabel);
  ASSERT_GT(supervisor, 0);
  EXPECT_EQ(ReadFile(paths_.supervisor_pid), std::to_string(supervisor) + "\n");

  Client first(socket_);
  ASSERT_TRUE(first.connected()) << strerror(first.error());
  std::string greeting = first.Greeting();
  EXPECT_EQ(greeting, "hello pid=" + GreetingPid(greeting) +
                          " fds=1 names=MasterSocket root=" + root_);
  first.Close();  // the tool exits

  Client second(socket_);
  ASSERT_TRUE(second.connected()) << strerror(second.error());
  std::string again = second.Greeting();
  ASSERT_THAT(again, MatchesRegex("hello pid=[0-9]+ fds=1 .*"));
  EXPECT_NE(GreetingPid(again), GreetingPid(greeting));
  second.Close();

  std::string log = ReadFile(root_ + "/var/tmp/install-tool-test-helper.log");
  EXPECT_EQ(log, "start " + GreetingPid(greeting) + " fds=1\nstart " + GreetingPid(again) +
                     " fds=1\n");
  EXPECT_EQ(RunningSupervisorPid(kLabel), supervisor);  // it survived both exits

  // Stopped, the supervisor takes its socket along and empties its pid file.
  EXPECT_EQ(StopSupervisor(), supervisor);
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_EQ(ReadFile(paths_.supervisor_pid), "");
}

TEST_F(InstallToolEndToEndTest, NoSecondCopyRunsWhileOneServes) {
  ASSERT_THAT(Install(helper_, job_source_).lines.back(), "oK");
  Client first(socket_);
  std::string greeting = first.Greeting();
  ASSERT_FALSE(greeting.empty());
  // The second client waits in the socket's queue while the first is served.
  Client second(socket_);
  ASSERT_TRUE(second.connected());
  usleep(300 * 1000);
  std::string log_path = root_ + "/var/tmp/install-tool-test-helper.log";
  EXPECT_EQ(ReadFile(log_path), "start " + GreetingPid(greeting) + " fds=1\n");
  first.Close();
  std::string next = second.Greeting();
  ASSERT_THAT(next, MatchesRegex("hello pid=[0-9]+ .*"));
  EXPECT_NE(GreetingPid(next), GreetingPid(greeting));
}

TEST_F(InstallToolEndToEndTest, ASecondInstallOrEnableReplacesTheSupervisor) {
  ASSERT_EQ(Install(helper_, job_source_).lines.back(), "oK");
  pid_t first = RunningSupervisorPid(kLabel);
  ASSERT_GT(first, 0);
  ASSERT_EQ(Install(helper_, job_source_).lines.back(), "oK");
  EXPECT_TRUE(Reaped(first));
  pid_t second = RunningSupervisorPid(kLabel);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);

  ToolRun enable = RunTool({"enable", kLabel});
  ASSERT_THAT(enable.lines, ElementsAre(PidLine(enable), "oK"));
  EXPECT_TRUE(Reaped(second));
  EXPECT_GT(RunningSupervisorPid(kLabel), 0);
  Client client(socket_);
  EXPECT_THAT(client.Greeting(), MatchesRegex("hello pid=.*"));
  // No backup or temporary files were left beside the installed ones.
  EXPECT_EQ(fs::directory_iterator(root_ + "/var/lib/kestrune/PrivilegedHelperTools")->path().filename(),
            kLabel);
  size_t jobs = 0;
  for (auto& entry : fs::directory_iterator(root_ + "/var/lib/kestrune/LaunchDaemons")) {
    (void)entry;
    ++jobs;
  }
  EXPECT_EQ(jobs, 1u);
}

TEST_F(InstallToolEndToEndTest, EnableActivatesTheInstalledJobAgain) {
  ASSERT_EQ(Install(helper_, job_source_).lines.back(), "oK");
  StopSupervisor();
  Client refused(socket_);
  EXPECT_FALSE(refused.connected());

  ToolRun run = RunTool({"enable", kLabel});
  ASSERT_THAT(run.lines, ElementsAre(PidLine(run), "oK"));
  EXPECT_EQ(ModeOf(socket_), 0666u);
  Client client(socket_);
  ASSERT_TRUE(client.connected()) << strerror(client.error());
  EXPECT_THAT(client.Greeting(), MatchesRegex("hello pid=[0-9]+ fds=1 .*"));
}

TEST_F(InstallToolEndToEndTest, EnableAfterTheSupervisorWasKilledReplacesTheStaleSocket) {
  ASSERT_EQ(Install(helper_, job_source_).lines.back(), "oK");
  pid_t pid = RunningSupervisorPid(kLabel);
  kill(pid, SIGKILL);
  ASSERT_TRUE(Reaped(pid));
  ASSERT_TRUE(IsSocket(socket_));  // left behind, nobody listening
  ToolRun run = RunTool({"enable", kLabel});
  ASSERT_THAT(run.lines, ElementsAre(PidLine(run), "oK"));
  Client client(socket_);
  EXPECT_THAT(client.Greeting(), MatchesRegex("hello pid=.*"));
}

TEST_F(InstallToolEndToEndTest, FailuresReportARealErrorAndLeaveNothingBehind) {
  std::string other_label_job = source_dir_ + "/other.plist";
  WriteFile(other_label_job, TestJobText("com.example.Other"));
  std::string shell_job = source_dir_ + "/shell.plist";
  WriteFile(shell_job, TestJobText(kLabel, "/bin/sh"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* verdict;
  } cases[] = {
      {"missing helper tool", {"install", kLabel, source_dir_ + "/nothing", job_source_},
       "FailUrE 2"},
      {"missing job file", {"install", kLabel, helper_, source_dir_ + "/nothing.plist"},
       "FailUrE 2"},
      {"helper tool is a folder", {"install", kLabel, source_dir_, job_source_}, "FailUrE 21"},
      {"job of another label", {"install", kLabel, helper_, other_label_job}, "FailUrE 22"},
      {"job running another program", {"install", kLabel, helper_, shell_job}, "FailUrE 22"},
      {"label with a slash", {"install", "../etc", helper_, job_source_}, "FailUrE 22"},
      {"enable before install", {"enable", kLabel}, "FailUrE 2"},
      {"no command", {}, "FailUrE 22"},
      {"unknown command", {"remove", kLabel}, "FailUrE 22"},
      {"too few arguments", {"install", kLabel, helper_}, "FailUrE 22"},
  };
  for (const Case& c : cases) {
    ToolRun run = RunTool(c.args);
    EXPECT_THAT(run.lines, ElementsAre(PidLine(run), c.verdict)) << c.name;
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_THAT(TreeUnderRoot(), ::testing::IsEmpty()) << c.name;
    EXPECT_EQ(RunningSupervisorPid(kLabel), 0) << c.name;
  }
}

TEST_F(InstallToolEndToEndTest, FailedActivationOfAFreshInstallRemovesItsFiles) {
  // Something that is not a socket sits where the socket must go.
  WriteFile(socket_, "not a socket\n");
  ToolRun run = Install(helper_, job_source_);
  ASSERT_THAT(run.lines, ElementsAre(PidLine(run), "FailUrE 17"));
  EXPECT_FALSE(fs::exists(paths_.tool));
  EXPECT_FALSE(fs::exists(paths_.job_file));
  EXPECT_EQ(ReadFile(socket_), "not a socket\n");
  EXPECT_EQ(RunningSupervisorPid(kLabel), 0);
  EXPECT_TRUE(fs::is_empty(root_ + "/var/lib/kestrune/PrivilegedHelperTools"));
  EXPECT_TRUE(fs::is_empty(root_ + "/var/lib/kestrune/LaunchDaemons"));
}

TEST_F(InstallToolEndToEndTest, FailedReinstallBringsBackTheEarlierJob) {
  ASSERT_EQ(Install(helper_, job_source_).lines.back(), "oK");
  pid_t first = RunningSupervisorPid(kLabel);

  // The new job's socket path is taken by a plain file, so it cannot start.
  std::string blocked = root_ + "/run/blocked.socket";
  WriteFile(blocked, "x");
  std::string new_job = source_dir_ + "/new.plist";
  WriteFile(new_job, TestJobText(kLabel, "", "/var/run/blocked.socket"));
  std::string new_tool = source_dir_ + "/new-tool";
  WriteFile(new_tool, "#!/bin/sh\nexit 0\n", 0755);
  ToolRun run = Install(new_tool, new_job);
  ASSERT_THAT(run.lines, ElementsAre(PidLine(run), "FailUrE 17"));
  EXPECT_TRUE(Reaped(first));

  EXPECT_EQ(ReadFile(paths_.tool), ReadFile(helper_));
  EXPECT_EQ(ModeOf(paths_.tool), 0755u);
  EXPECT_EQ(ReadFile(paths_.job_file), TestJobText(kLabel));
  EXPECT_GT(RunningSupervisorPid(kLabel), 0);
  Client client(socket_);
  ASSERT_TRUE(client.connected()) << strerror(client.error());
  EXPECT_THAT(client.Greeting(), MatchesRegex("hello pid=.*"));
}

TEST_F(InstallToolEndToEndTest, ClientsOfAToolThatFailsAreToldAtOnceAndTheSupervisorStays) {
  struct Case {
    const char* name;
    const char* tool_text;
  } cases[] = {
      {"not a program", "this is not a program\n"},
      {"exits with a failure", "#!/bin/sh\nexit 1\n"},
  };
  for (const Case& c : cases) {
    std::string tool = source_dir_ + "/broken-tool";
    WriteFile(tool, c.tool_text, 0755);
    ToolRun run = Install(tool, job_source_);
    ASSERT_THAT(run.lines, ElementsAre(PidLine(run), "oK")) << c.name;
    pid_t supervisor = RunningSupervisorPid(kLabel);
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    Client client(socket_);
    ASSERT_TRUE(client.connected()) << c.name;
    EXPECT_EQ(client.Greeting(), "") << c.name;  // closed, not left waiting
    clock_gettime(CLOCK_MONOTONIC, &end);
    EXPECT_LT(end.tv_sec - start.tv_sec, 5) << c.name;
    EXPECT_EQ(RunningSupervisorPid(kLabel), supervisor) << c.name;
  }
}

TEST_F(InstallToolEndToEndTest, ASocketPathTooLongForTheAddressFailsCleanly) {
  std::string long_name = "/var/run/" + std::string(120, 's') + ".socket";
  std::string job = source_dir_ + "/long.plist";
  WriteFile(job, TestJobText(kLabel, "", long_name));
  ToolRun run = Install(helper_, job);
  ASSERT_THAT(run.lines, ElementsAre(PidLine(run), "FailUrE 63"));  // ENAMETOOLONG
  EXPECT_FALSE(fs::exists(paths_.tool));
  EXPECT_FALSE(fs::exists(paths_.job_file));
}

}  // namespace
}  // namespace kestrune
