#include "install_tool/job_file.h"

#include <errno.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "install_tool/test_job_text.h"
#include "platform/base/test_root.h"

namespace kestrune {
namespace {

constexpr char kLabel[] = "com.corvitan.Kestrune";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(JobFileTest, ReadsTheJobFileTheLibraryWrites) {
  JobFile job;
  SysResult r = ParseJobFile(TestJobText(kLabel), kLabel, &job);
  ASSERT_TRUE(r.ok()) << r.ToString();
  EXPECT_EQ(job.label, kLabel);
  EXPECT_EQ(job.program_arguments,
            std::vector<std::string>{"/Library/PrivilegedHelperTools/com.corvitan.Kestrune"});
  EXPECT_EQ(job.sock_path_name, "/var/run/com.corvitan.Kestrune.socket");
  EXPECT_EQ(job.sock_path_mode, 0666u);
}

TEST(JobFileTest, AcceptsAByteOrderMarkExtraArgumentsAndMissingOptionalKeys) {
  std::string text = "\xEF\xBB\xBF" + TestJobText(kLabel);
  text = Replace(text, "\t</array>", "\t\t<string>--flag with space</string>\n\t</array>");
  text = Replace(text, "\t\t\t<key>SockFamily</key>\n\t\t\t<string>Unix</string>\n", "");
  text = Replace(text, "\t\t\t<key>SockPathMode</key>\n\t\t\t<integer>438</integer>\n", "");
  JobFile job;
  SysResult r = ParseJobFile(text, kLabel, &job);
  ASSERT_TRUE(r.ok()) << r.ToString();
  ASSERT_EQ(job.program_arguments.size(), 2u);
  EXPECT_EQ(job.program_arguments[1], "--flag with space");
  EXPECT_EQ(job.sock_path_mode, 0600u);  // the safe default when none is given
}

TEST(JobFileTest, RefusesJobsItMustNotRunAndMalformedFiles) {
  std::string good = TestJobText(kLabel);
  std::string deep = "<plist version=\"1.0\">" + std::string() ;
  for (int i = 0; i < 70; ++i) deep += "<array>";
  for (int i = 0; i < 70; ++i) deep += "</array>";
  deep += "</plist>";
  struct Case {
    const char* name;
    std::string text;
    int error;
  } cases[] = {
      {"another label", TestJobText("com.example.other"), EINVAL},
      {"another program", TestJobText(kLabel, "/bin/sh"), EINVAL},
      {"a program beside the installed one",
       TestJobText(kLabel, "/Library/PrivilegedHelperTools/com.corvitan.Kestrune2"), EINVAL},
      {"relative socket", TestJobText(kLabel, "", "var/run/x.socket"), EINVAL},
      {"socket path with ..", TestJobText(kLabel, "", "/var/run/../../etc/passwd"), EINVAL},
      {"socket path with //", TestJobText(kLabel, "", "/var/run//x.socket"), EINVAL},
      {"mode above 0777", TestJobText(kLabel, "", "", "4095"), EINVAL},
      {"negative mode", TestJobText(kLabel, "", "", "-1"), EINVAL},
      {"inet family", Replace(good, "<string>Unix</string>", "<string>IPv4</string>"), EINVAL},
      {"datagram socket", Replace(good, "<string>Stream</string>", "<string>Dgram</string>"),
       EINVAL},
      {"mode as text", Replace(good, "<integer>438</integer>", "<string>438</string>"), EINVAL},
      {"no sockets", Replace(good, "<key>Sockets</key>", "<key>Other</key>"), EINVAL},
      {"no master socket", Replace(good, "<key>MasterSocket</key>", "<key>Other</key>"), EINVAL},
      {"arguments not an array",
       Replace(good, "<key>ProgramArguments</key>", "<key>Program</key>"), EINVAL},
      {"empty arguments",
       Replace(good, "\t\t<string>/Library/PrivilegedHelperTools/com.corvitan.Kestrune</string>\n",
               ""),
       EINVAL},
      {"label not a string",
       Replace(good, "<string>com.corvitan.Kestrune</string>", "<integer>1</integer>"), EINVAL},
      {"a NUL byte", Replace(good, "Stream", std::string("Str\0am", 6)), EINVAL},
      {"not a property list", "hello", EINVAL},
      {"an array at the top", "<plist version=\"1.0\"><array/></plist>", EINVAL},
      {"too deep", deep, EINVAL},
      {"too large", good + std::string(kMaxJobFileBytes, ' '), EFBIG},
  };
  for (const Case& c : cases) {
    JobFile job;
    job.label = "untouched";
    SysResult r = ParseJobFile(c.text, kLabel, &job);
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_FALSE(r.message.empty()) << c.name;
    EXPECT_EQ(job.label, "untouched") << c.name;
  }
}

TEST(JobFileTest, LabelsMustBeSafeFileAndUnitNames) {
  for (const char* label : {"com.corvitan.Kestrune", "a", "A-b_c.9"}) {
    EXPECT_TRUE(IsValidLabel(label)) << label;
  }
  for (const char* label : {"", ".hidden", "..", "a/b", "a b", "a\nb", "a%b", "a\\b", "ü"}) {
    EXPECT_FALSE(IsValidLabel(label)) << label;
  }
  EXPECT_TRUE(IsValidLabel(std::string(255, 'a')));
  EXPECT_FALSE(IsValidLabel(std::string(256, 'a')));
}

TEST(JobFileTest, PathsFollowTheRootPrefix) {
  JobPaths paths;
  {
    ScopedRootPrefix prefix("/tmp/k1/");
    paths = PathsForLabel(kLabel);
  }
  // At their Linux homes, under the prefix and without one.
  EXPECT_EQ(paths.tool, "/tmp/k1/var/lib/kestrune/PrivilegedHelperTools/com.corvitan.Kestrune");
  EXPECT_EQ(paths.job_file, "/tmp/k1/var/lib/kestrune/LaunchDaemons/com.corvitan.Kestrune.plist");
  EXPECT_EQ(paths.supervisor_pid, "/tmp/k1/run/kestrune-launchd/com.corvitan.Kestrune.pid");
  EXPECT_EQ(PathsForLabel(kLabel).tool,
            "/var/lib/kestrune/PrivilegedHelperTools/com.corvitan.Kestrune");
  // The job file itself keeps the macOS path, as a job file names it.
  EXPECT_EQ(InstalledToolSystemPath(kLabel), "/Library/PrivilegedHelperTools/com.corvitan.Kestrune");
}

}  // namespace
}  // namespace kestrune
