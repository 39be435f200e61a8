/*
 * Checks the unit text rendered for one standard job, varying one thing at a time: the root
 * prefix, an argument, the socket path or its mode. The socket unit is compared whole, while the
 * service unit is compared up to its first comment block and then searched for single lines, so
 * its other settings can change without touching those tests. The last test hands a rendered
 * service unit to a packaging script and takes the verdict from the script's exit status.
 */
#include "install_tool/systemd_units.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <iostream>

#include <fstream>
#include <string>

#include "platform/base/test_root.h"

namespace kestrune {
namespace {

// Each test gets a fresh copy to alter, so a change made for one case does not reach another.
JobFile StandardJob() {
  JobFile job;
  job.label = "com.corvitan.Kestrune";
  job.program_arguments = {"/Library/PrivilegedHelperTools/com.corvitan.Kestrune"};
  job.sock_path_name = "/var/run/com.corvitan.Kestrune.socket";
  // Octal 0666 is decimal 438, the form in which the job file carries the mode; the socket unit
  // prints it in octal again.
  job.sock_path_mode = 0666;
  return job;
}

TEST(SystemdUnitsTest, SocketUnitListensOnThePrefixedPathWithTheJobsMode) {
  std::string unit;
  ASSERT_TRUE(RenderSocketUnit(StandardJob(), "/tmp/k1", &unit));
  // The job's /var/run folder comes out as /run, placed after the prefix: "/var/run/x.socket"
  // under "/tmp/k1" becomes "/tmp/k1/run/x.socket".
  EXPECT_EQ(unit,
            "# Made by KSInstallTool from /Library/LaunchDaemons/com.corvitan.Kestrune.plist\n"
            "[Unit]\n"
            "Description=Socket of the privileged helper com.corvitan.Kestrune\n"
            "\n"
            "[Socket]\n"
            "ListenStream=/tmp/k1/run/com.corvitan.Kestrune.socket\n"
            "SocketMode=0666\n"
            "Accept=no\n"
            "\n"
            "[Install]\n"
            "WantedBy=sockets.target\n");
}

TEST(SystemdUnitsTest, ServiceUnitRunsTheInstalledTool) {
  std::string unit;
  ASSERT_TRUE(RenderServiceUnit(StandardJob(), "", &unit));
  // The cut falls at the first blank line that is followed by a comment, which also drops the
  // newline ending ExecStart=. If no such place exists, find() gives npos and the whole unit is
  // compared.
  EXPECT_EQ(unit.substr(0, unit.find("\n\n#")),
            "# Made by KSInstallTool from /Library/LaunchDaemons/com.corvitan.Kestrune.plist\n"
            "[Unit]\n"
            "Description=Privileged helper com.corvitan.Kestrune\n"
            "Requires=com.corvitan.Kestrune.socket\n"
            "After=com.corvitan.Kestrune.socket\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/var/lib/kestrune/PrivilegedHelperTools/com.corvitan.Kestrune\"");
  EXPECT_NE(unit.find("\nReadWritePaths=\"/etc\" \"/var/tmp\"\n"), std::string::npos) << unit;
  // The run file must be visible to the daemon's path unit.
  EXPECT_NE(unit.find("\nPrivateTmp=no\n"), std::string::npos) << unit;
}

TEST(SystemdUnitsTest, ServiceUnderAPrefixGetsItAndQuotesEveryArgument) {
  JobFile job = StandardJob();
  job.program_arguments.push_back("a b");
  // Holds each character that needs care on a command line: the argument 100% "$HOME" \x must come
  // out as "100%% \"$$HOME\" \\x", outer quotes included.
  job.program_arguments.push_back("100% \"$HOME\" \\x");
  std::string unit;
  ASSERT_TRUE(RenderServiceUnit(job, "/tmp/k 1%", &unit));
  EXPECT_NE(unit.find("ExecStart=\"/tmp/k 1%%/var/lib/kestrune/PrivilegedHelperTools/"
                      "com.corvitan.Kestrune\" \"a b\" \"100%% \\\"$$HOME\\\" \\\\x\"\n"),
            std::string::npos)
      << unit;
  // The quotes enclose the whole assignment, name and value together, so the space in the prefix
  // does not end it.
  EXPECT_NE(unit.find("Environment=\"KESTRUNE_ROOT=/tmp/k 1%%\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nReadWritePaths=\"/tmp/k 1%%/etc\" \"/tmp/k 1%%/var/tmp\"\n"),
            std::string::npos)
      << unit;
}

TEST(SystemdUnitsTest, RefusesWhatNoUnitLineCanCarry) {
  JobFile job = StandardJob();
  job.program_arguments.push_back("two\nlines");
  std::string unit;
  EXPECT_FALSE(RenderServiceUnit(job, "", &unit));
  job = StandardJob();
  // The service case failed on a newline in an argument; here the control character is a tab, and
  // it sits in the socket path. The job is rebuilt first so that nothing else can cause the
  // refusal.
  job.sock_path_name = "/var/run/a\tb.socket";
  EXPECT_FALSE(RenderSocketUnit(job, "", &unit));
  // A space would split ListenStream= into two addresses.
  EXPECT_FALSE(RenderSocketUnit(StandardJob(), "/tmp/k 1", &unit));
  // A percent sign is accepted, unlike a space, because doubling it is enough to keep it literal.
  // Mode 0600 shows that the mode is taken from the job.
  job = StandardJob();
  job.sock_path_name = "/var/run/100%.socket";
  job.sock_path_mode = 0600;
  ASSERT_TRUE(RenderSocketUnit(job, "", &unit));
  EXPECT_NE(unit.find("ListenStream=/run/100%%.socket\nSocketMode=0600\n"),
            std::string::npos);
}

// The helper tool's service as the install tool writes it scores no more
// than 3.5 in systemd's exposure review (10 is a service with every power
// of root). The script prints what remains.
TEST(SystemdUnitsTest, ServiceUnitIsConfined) {
  const char* source = KESTRUNE_SOURCE_DIR;
  ScopedTestRoot dir = ScopedTestRoot::Folder("ksunit");
  std::string unit;
  ASSERT_TRUE(RenderServiceUnit(StandardJob(), "", &unit));
  std::string path = dir.path() + "/com.corvitan.Kestrune.service";
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before the script opens it.
  std::ofstream(path) << unit;
  // popen() reads standard output only; 2>&1 adds the script's error messages to what a failed
  // check prints.
  std::string command = std::string(source) + "/packaging/unit_security_test.sh 3.5 " + path + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // Called after the output has been read to its end, so the script cannot block on a full pipe
  // while pclose() waits for it. The result is a wait status and needs the W macros.
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  // Exit status 77 is treated as "cannot be judged here" and skips the test instead of failing it.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  std::cout << out;
}

}  // namespace
}  // namespace kestrune
