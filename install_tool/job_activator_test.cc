#include "install_tool/job_activator.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/base/root_prefix.h"
#include "platform/base/test_root.h"

namespace kestrune {
namespace {

// Records every command and answers with a scripted exit status per command
// (the words after the program, joined by blanks), 0 otherwise.
class FakeCommandRunner : public CommandRunner {
 public:
  int Run(const std::vector<std::string>& argv, int* exit_status) override {
    std::string words;
    for (size_t i = 1; i < argv.size(); ++i) words += (i > 1 ? " " : "") + argv[i];
    commands.push_back(words);
    programs.push_back(argv.front());
    if (start_error != 0) return start_error;
    auto it = statuses.find(words);
    *exit_status = it == statuses.end() ? 0 : it->second;
    return 0;
  }
  std::vector<std::string> commands;
  std::vector<std::string> programs;
  std::map<std::string, int> statuses;
  int start_error = 0;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SystemdActivatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job_.label = "com.corvitan.Kestrune";
    job_.program_arguments = {"/Library/PrivilegedHelperTools/com.corvitan.Kestrune"};
    job_.sock_path_name = "/var/run/com.corvitan.Kestrune.socket";
    job_.sock_path_mode = 0666;
    socket_file_ = root_ + "/etc/systemd/system/com.corvitan.Kestrune.socket";
    service_file_ = root_ + "/etc/systemd/system/com.corvitan.Kestrune.service";
  }

  ScopedTestRoot test_root_{"ks-systemd-"};
  std::string root_ = test_root_.path();
  JobFile job_;
  std::string socket_file_;
  std::string service_file_;
  FakeCommandRunner runner_;
};

TEST_F(SystemdActivatorTest, ActivateWritesTheUnitsLinksThemAndStartsTheSocket) {
  SystemdActivator activator(&runner_, "/usr/bin/systemctl");
  SysResult r = activator.Activate(job_);
  ASSERT_TRUE(r.ok()) << r.ToString();
  EXPECT_EQ(runner_.commands,
            (std::vector<std::string>{
                "--quiet --runtime --force link " + socket_file_ + " " + service_file_, "--quiet daemon-reload",
                "--quiet restart com.corvitan.Kestrune.socket"}));
  EXPECT_EQ(runner_.programs.front(), "/usr/bin/systemctl");
  EXPECT_NE(ReadFile(socket_file_).find("ListenStream=" + root_ +
                                        "/run/com.corvitan.Kestrune.socket\n"),
            std::string::npos);
  EXPECT_NE(ReadFile(service_file_).find("Environment=\"KESTRUNE_ROOT=" + root_ + "\""),
            std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(socket_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // No stray temporary or backup files beside the units.
  size_t count = 0;
  for (auto& entry : std::filesystem::directory_iterator(root_ + "/etc/systemd/system")) {
    (void)entry;
    ++count;
  }
  EXPECT_EQ(count, 2u);
}

TEST_F(SystemdActivatorTest, FailedStartUndoesEverythingAndRestoresOldUnits) {
  std::filesystem::create_directories(root_ + "/etc/systemd/system");
  std::ofstream(socket_file_) << "old socket unit\n";
  runner_.statuses["--quiet restart com.corvitan.Kestrune.socket"] = 1;
  SystemdActivator activator(&runner_, "/usr/bin/systemctl");
  SysResult r = activator.Activate(job_);
  EXPECT_EQ(r.error, EIO);
  EXPECT_NE(r.message.find("restart com.corvitan.Kestrune.socket"), std::string::npos) << r.message;
  EXPECT_EQ(ReadFile(socket_file_), "old socket unit\n");
  EXPECT_FALSE(std::filesystem::exists(service_file_));
  std::vector<std::string> tail(runner_.commands.end() - 3, runner_.commands.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "--quiet stop com.corvitan.Kestrune.service com.corvitan.Kestrune.socket",
                      "--quiet --runtime disable com.corvitan.Kestrune.socket "
                      "com.corvitan.Kestrune.service",
                      "--quiet daemon-reload"}));
}

TEST_F(SystemdActivatorTest, SystemctlThatCannotStartIsItsError) {
  runner_.start_error = ENOENT;
  SystemdActivator activator(&runner_, "/usr/bin/systemctl");
  SysResult r = activator.Activate(job_);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(socket_file_));
  EXPECT_FALSE(std::filesystem::exists(service_file_));
}

TEST_F(SystemdActivatorTest, DeactivateStopsOnlyAnActiveJob) {
  SystemdActivator activator(&runner_, "/usr/bin/systemctl");
  bool was_active = true;
  runner_.statuses["--quiet is-active com.corvitan.Kestrune.socket"] = 3;
  ASSERT_TRUE(activator.Deactivate(job_.label, &was_active).ok());
  EXPECT_FALSE(was_active);
  EXPECT_EQ(runner_.commands.size(), 1u);

  runner_.statuses.clear();
  runner_.commands.clear();
  ASSERT_TRUE(activator.Deactivate(job_.label, &was_active).ok());
  EXPECT_TRUE(was_active);
  EXPECT_EQ(runner_.commands,
            (std::vector<std::string>{
                "--quiet is-active com.corvitan.Kestrune.socket",
                "--quiet stop com.corvitan.Kestrune.service com.corvitan.Kestrune.socket"}));
}

TEST(SystemdDetectionTest, TheEnvironmentCanDecide) {
  FakeCommandRunner runner;
  setenv("KESTRUNE_SERVICE_MANAGER", "systemd", 1);
  EXPECT_TRUE(SystemdIsServiceManager(&runner, "/usr/bin/systemctl"));
  setenv("KESTRUNE_SERVICE_MANAGER", "supervisor", 1);
  EXPECT_FALSE(SystemdIsServiceManager(&runner, "/usr/bin/systemctl"));
  unsetenv("KESTRUNE_SERVICE_MANAGER");
  EXPECT_TRUE(runner.commands.empty());
}

}  // namespace
}  // namespace kestrune
