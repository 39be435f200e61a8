#include "platform/base/root_prefix.h"
#include "platform/base/test_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace kestrune {
namespace {

TEST(RootPrefixTest, ResolvesUnderPrefix) {
  struct {
    const char* env;  // nullptr: unset
    const char* expect;
  } cases[] = {{nullptr, "/etc/kestrune.conf"},
               {"", "/etc/kestrune.conf"},
               {"/", "/etc/kestrune.conf"},
               {"/tmp/k1", "/tmp/k1/etc/kestrune.conf"},
               {"/tmp/k1//", "/tmp/k1/etc/kestrune.conf"}};
  for (const auto& c : cases) {
    if (c.env) {
      setenv("KESTRUNE_ROOT", c.env, 1);
    } else {
      unsetenv("KESTRUNE_ROOT");
    }
    EXPECT_EQ(RootPath("/etc/kestrune.conf"), c.expect) << (c.env ? c.env : "(unset)");
  }
  setenv("KESTRUNE_ROOT", "/tmp/k1", 1);
  EXPECT_EQ(RootPath("relative/x"), "relative/x");
  unsetenv("KESTRUNE_ROOT");
}

TEST(RootPrefixTest, MakesParentDirs) {
  ScopedTestRoot tmpl_root = ScopedTestRoot::Folder("kroot");
  const std::string tmpl = tmpl_root.path();
  std::string file = std::string(tmpl) + "/a/b/c/file";
  EXPECT_EQ(MakeParentDirs(file), 0);
  struct stat st;
  EXPECT_EQ(stat((std::string(tmpl) + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(MakeParentDirs(file), 0);  // again: all exist
  // A file where a folder must go.
  std::string blocked = std::string(tmpl) + "/a/b/c/file/x";
  FILE* f = fopen(file.c_str(), "w");
  fclose(f);
  EXPECT_EQ(MakeParentDirs(blocked + "/y"), ENOTDIR);
}

}  // namespace
}  // namespace kestrune
