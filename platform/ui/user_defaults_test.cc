/*
 * Tests PlistUserDefaults over in-memory files: which values read as integers, what happens to a
 * file that does not parse, and what a failed save leaves behind. To check what was really saved,
 * the tests open a second store on the same files, because the first could answer from its own
 * memory.
 */
#include "platform/ui/user_defaults.h"

#include <gtest/gtest.h>

#include "platform/base/log.h"
#include "platform/ui/user_files_fake.h"

namespace kestrune {
namespace {

// The fake's default home folder, /home/user, is the start of this path, so a test that changes
// home needs another path.
const char kPath[] = "/home/user/Library/Preferences/com.corvitan.KestruneNotify.plist";

TEST(PlistUserDefaultsTest, ReadsIntegersOnly) {
  FakeUserFiles files;
  files.PutFile(kPath,
                "<plist><dict><key>A</key><integer>2</integer><key>B</key><string>1</string>"
                "<key>C</key><true/><key>D</key><real>1.0</real><key>E</key><integer>-1</integer>"
                "<key>Other</key><string>kept</string></dict></plist>");
  PlistUserDefaults d(&files, "com.corvitan.KestruneNotify");
  EXPECT_EQ(d.path(), kPath);
  EXPECT_EQ(d.integerForKey("A"), 2);
  EXPECT_EQ(d.integerForKey("B"), 0);
  EXPECT_EQ(d.integerForKey("C"), 0);
  EXPECT_EQ(d.integerForKey("D"), 0);
  EXPECT_EQ(d.integerForKey("E"), -1);
  EXPECT_EQ(d.integerForKey("missing"), 0);
  EXPECT_TRUE(d.synchronize());  // nothing pending: nothing written
  EXPECT_EQ(files.writes(), 0);
  // B held a string, so this also checks that setting an integer replaces a value of another type.
  d.setInteger(5, "B");
  EXPECT_TRUE(d.synchronize());
  PlistUserDefaults again(&files, "com.corvitan.KestruneNotify");
  EXPECT_EQ(again.integerForKey("B"), 5);
  EXPECT_EQ(again.integerForKey("A"), 2);
  // The save must carry along entries the store cannot read as integers.
  EXPECT_NE(files.FileBytes(kPath)->find("<string>kept</string>"), std::string::npos);
}

TEST(PlistUserDefaultsTest, CorruptFileIsKeptAsideAndTheStoreStartsEmpty) {
  // XML cut off in the middle, a valid list whose root is no dictionary, and bytes that are no
  // XML.
  for (const char* bad : {"<plist><dict><key>A</key>", "<plist><array/></plist>", "\x01\x02"}) {
    FakeUserFiles files;
    files.PutFile(kPath, bad);
    PlistUserDefaults d(&files, "com.corvitan.KestruneNotify");
    EXPECT_EQ(d.integerForKey("A"), 0);
    // Kept aside for the user, and said where.
    EXPECT_EQ(d.brokenFileKeptAt(), std::string(kPath) + ".unreadable");
    EXPECT_EQ(files.FileBytes(std::string(kPath) + ".unreadable").value_or(""), bad);
    d.setInteger(1, "DefaultsInitialized");
    EXPECT_TRUE(d.synchronize());
    // The save put a good file at the path, so this store has nothing to move aside.
    PlistUserDefaults again(&files, "com.corvitan.KestruneNotify");
    EXPECT_EQ(again.integerForKey("DefaultsInitialized"), 1);
    EXPECT_EQ(again.brokenFileKeptAt(), "");
  }
  // No file: nothing to keep.
  FakeUserFiles none;
  EXPECT_EQ(PlistUserDefaults(&none, "com.corvitan.KestruneNotify").brokenFileKeptAt(), "");
}

TEST(PlistUserDefaultsTest, FailedWriteStaysPending) {
  FakeUserFiles files;
  PlistUserDefaults d(&files, "com.corvitan.KestruneNotify");
  d.setInteger(1, "A");
  files.failing_writes.insert(kPath);
  CapturingLogSink log;
  EXPECT_FALSE(d.synchronize());
  EXPECT_EQ(log.Count("could not save preferences"), 1u);
  files.failing_writes.clear();
  EXPECT_TRUE(d.synchronize());
  // The fake counts only writes that succeed, so the refused one is not in this number.
  EXPECT_EQ(files.writes(), 1);
}

}  // namespace
}  // namespace kestrune
