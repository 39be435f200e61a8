#include "platform/base/test_programs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/base/test_root.h"

namespace kestrune {
namespace {

// KESTRUNE_BUILD_DIR for a test, put back afterwards.
class ScopedBuildDir : public ScopedEnv {
 public:
  explicit ScopedBuildDir(const char* value) : ScopedEnv("KESTRUNE_BUILD_DIR", value) {}
};

TEST(TestProgramsTest, FindsAProgramUnderTheNamedBuildFolder) {
  ScopedTestRoot build = ScopedTestRoot::Folder("ksbuild");
  ASSERT_EQ(mkdir(build.Path("tool").c_str(), 0755), 0);
  std::ofstream(build.Path("tool/prog")) << "#!/bin/sh\n";
  ASSERT_EQ(chmod(build.Path("tool/prog").c_str(), 0755), 0);
  ScopedBuildDir dir(build.path().c_str());
  std::string path;
  SysResult r = FindTestProgram("tool/prog", &path);
  EXPECT_TRUE(r.ok()) << r.ToString();
  EXPECT_EQ(path, build.Path("tool/prog"));
}

// Run outside ctest, a test that cannot find its program says what to do.
TEST(TestProgramsTest, AMissingProgramSaysWhereItLookedAndWhatToSet) {
  ScopedTestRoot build = ScopedTestRoot::Folder("ksbuild");
  ScopedBuildDir dir(build.path().c_str());
  std::string path;
  SysResult r = FindTestProgram("kext_standin/kestrunenke", &path);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_EQ(path, build.Path("kext_standin/kestrunenke"));
  EXPECT_NE(r.message.find(path), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("set KESTRUNE_BUILD_DIR"), std::string::npos) << r.message;
}

// Without the variable the build folder is the one this test was built in,
// wherever it is started from.
TEST(TestProgramsTest, WithoutTheVariableTheRunningProgramsBuildIsUsed) {
  ScopedBuildDir dir(nullptr);
  std::string path;
  SysResult r = FindTestProgram("platform/base/platform_base_tests", &path);
  EXPECT_TRUE(r.ok()) << r.ToString();
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  EXPECT_EQ(path, self);
}

}  // namespace
}  // namespace kestrune
