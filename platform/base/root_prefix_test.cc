/*
 * Checks path resolution, the creation of parent folders and the way the test helpers restore
 * KESTRUNE_ROOT. Changes to the variable go through scoped objects, so a test leaves the
 * environment as it found it. The first two tests compare against tables of written-out paths. The
 * last one works on real folders inside a private folder that is removed with its object.
 */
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
    // The object lives for one round, so the next case starts again from the value held before the
    // loop.
    ScopedRootPrefix prefix(c.env);
    EXPECT_EQ(RootPath("/etc/kestrune.conf"), c.expect) << (c.env ? c.env : "(unset)");
  }
  ScopedRootPrefix prefix("/tmp/k1");
  // A prefix is set here to show that a path without a leading slash ignores it.
  EXPECT_EQ(RootPath("relative/x"), "relative/x");
}

// Each macOS path at its Linux home, without a prefix and inside one; what
// no entry names stays, and a longer name is no folder of an entry.
TEST(RootPrefixTest, MacosPathsResolveToTheirLinuxHomes) {
  struct {
    const char* system_path;
    const char* linux_home;
  } cases[] = {
      {"/Library/PreferencePanes/Kestrune.prefPane", "/usr/lib/kestrune/Kestrune.prefPane"},
      {"/Library/PreferencePanes/Kestrune.prefPane/Contents/MacOS/KSHelperTool",
       "/usr/lib/kestrune/Kestrune.prefPane/Contents/MacOS/KSHelperTool"},
      {"/Library/PrivilegedHelperTools/com.corvitan.Kestrune",
       "/var/lib/kestrune/PrivilegedHelperTools/com.corvitan.Kestrune"},
      {"/Library/LaunchDaemons/com.corvitan.Kestrune.plist",
       "/var/lib/kestrune/LaunchDaemons/com.corvitan.Kestrune.plist"},
      {"/Library/LaunchDaemons", "/var/lib/kestrune/LaunchDaemons"},
      {"/var/run/kestruned.pid", "/run/kestruned.pid"},
      {"/var/run/com.corvitan.Kestrune.socket", "/run/com.corvitan.Kestrune.socket"},
      {"/var/run/kernctl/com.corvitan.kext.kestrunenke", "/run/kernctl/com.corvitan.kext.kestrunenke"},
      {"/var/run", "/run"},
      {"/etc/kestrune.conf", "/etc/kestrune.conf"},
      {"/var/tmp/kestruned.run", "/var/tmp/kestruned.run"},
      {"/tmp/PHTemp-12345678.plist", "/tmp/PHTemp-12345678.plist"},
      {"/var/running", "/var/running"},
      {"/Library/LaunchDaemonsX/a.plist", "/Library/LaunchDaemonsX/a.plist"},
      {"/Library/Other", "/Library/Other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinuxSystemPath(c.system_path), c.linux_home) << c.system_path;
    {
      ScopedRootPrefix none(nullptr);
      EXPECT_EQ(RootPath(c.system_path), c.linux_home) << c.system_path;
    }
    // RootPrefix drops the trailing slash, so "/var/run" gives "/tmp/k1/run" and not
    // "/tmp/k1//run".
    ScopedRootPrefix prefix("/tmp/k1/");
    EXPECT_EQ(RootPath(c.system_path), std::string("/tmp/k1") + c.linux_home) << c.system_path;
  }
}

// A test root, and a prefix, put back what the variable held: a value, or
// its absence; nested ones unwind in order.
TEST(RootPrefixTest, TestRootsPutBackWhatWasThere) {
  ScopedRootPrefix outer("/tmp/before");
  {
    ScopedTestRoot root("ksrestore");
    EXPECT_EQ(RootPrefix(), root.path());
    {
      // The same name can be used twice: mkdtemp gives each folder its own ending, so the two
      // paths differ.
      ScopedTestRoot inner("ksrestore");
      EXPECT_EQ(RootPrefix(), inner.path());
    }
    EXPECT_EQ(RootPrefix(), root.path());
    ScopedTestRoot folder = ScopedTestRoot::Folder("ksrestore");
    EXPECT_EQ(RootPrefix(), root.path()) << "a plain folder leaves the prefix alone";
  }
  EXPECT_EQ(RootPrefix(), "/tmp/before");
  {
    ScopedRootPrefix none(nullptr);
    { ScopedTestRoot root("ksrestore"); }
    // getenv is asked directly, since RootPrefix returns "" for an unset variable and for an empty
    // one alike.
    EXPECT_EQ(getenv("KESTRUNE_ROOT"), nullptr);
  }
  EXPECT_EQ(RootPrefix(), "/tmp/before");
}

TEST(RootPrefixTest, MakesParentDirs) {
  ScopedTestRoot tmpl_root = ScopedTestRoot::Folder("kroot");
  const std::string tmpl = tmpl_root.path();
  std::string file = std::string(tmpl) + "/a/b/c/file";
  EXPECT_TRUE(MakeParentDirs(file).ok());
  struct stat st;
  EXPECT_EQ(stat((std::string(tmpl) + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(MakeParentDirs(file).ok());  // again: all exist
  // A file where a folder must go.
  std::string blocked = std::string(tmpl) + "/a/b/c/file/x";
  // MakeParentDirs left the last part of the path alone, so fopen can create "file" as a plain
  // file.
  FILE* f = fopen(file.c_str(), "w");
  fclose(f);
  // The "/y" makes "x" a parent folder. mkdir on "file" gives EEXIST, which is accepted even for a
  // plain file; mkdir on "file/x" then gives ENOTDIR, because its parent is no folder.
  EXPECT_EQ(MakeParentDirs(blocked + "/y").error, ENOTDIR);
}

}  // namespace
}  // namespace kestrune
