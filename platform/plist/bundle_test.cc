#include "platform/base/test_root.h"
#include "platform/plist/bundle_fake.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace kestrune {
namespace {

class BundleTest : public ::testing::Test {
 protected:
  void Write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    std::string path = dir_ + "/" + rel;
    ASSERT_EQ(system(("mkdir -p $(dirname " + path + ")").c_str()), 0);
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  static std::string Info(const std::string& id_element) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key>" + id_element + "</dict></plist>\n";
  }

  ScopedTestRoot test_root_ = ScopedTestRoot::Folder("bundletest");
  std::string dir_ = test_root_.path();
};

TEST_F(BundleTest, OpenedByPathFoundByIdentifierWithItsExecutables) {
  Write("A.prefPane/Contents/Info.plist", Info("<string>org.example.opened</string>"));
  Write("A.prefPane/Contents/MacOS/tool", "#!/bin/sh\n", 0755);
  Write("A.prefPane/Contents/MacOS/plain", "data", 0644);
  ASSERT_EQ(mkdir((dir_ + "/A.prefPane/Contents/MacOS/dir").c_str(), 0755), 0);
  BundleService* s = DefaultBundleService();
  EXPECT_EQ(s->CFBundleGetBundleWithIdentifier("org.example.opened"), nullptr) << "not opened yet";
  const Bundle* b = s->CFBundleCreate(dir_ + "/A.prefPane/");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->identifier(), "org.example.opened");
  EXPECT_EQ(b->path(), dir_ + "/A.prefPane");
  EXPECT_EQ(s->CFBundleGetBundleWithIdentifier("org.example.opened"), b);
  EXPECT_EQ(s->CFBundleCopyAuxiliaryExecutableURL(*b, "tool"), dir_ + "/A.prefPane/Contents/MacOS/tool");
  for (const char* bad : {"plain", "dir", "missing", "", "..", "../MacOS/tool"}) {
    EXPECT_EQ(s->CFBundleCopyAuxiliaryExecutableURL(*b, bad), std::nullopt) << bad;
  }
}

TEST_F(BundleTest, FoldersThatAreNoBundle) {
  Write("NoId.prefPane/Contents/Info.plist", Info(""));
  Write("EmptyId.prefPane/Contents/Info.plist", Info("<string></string>"));
  Write("NumberId.prefPane/Contents/Info.plist", Info("<integer>1</integer>"));
  Write("Junk.prefPane/Contents/Info.plist", "not a property list");
  for (const char* name : {"NoId", "EmptyId", "NumberId", "Junk", "Missing"}) {
    EXPECT_EQ(DefaultBundleService()->CFBundleCreate(dir_ + "/" + name + ".prefPane"), nullptr) << name;
  }
}

TEST(FakeBundleServiceTest, OnlyOpenedBundlesAreFound) {
  FakeBundleService fake;
  fake.AddBundle("/b.prefPane", "org.example.b", {{"t", "/b.prefPane/Contents/MacOS/t"}});
  EXPECT_EQ(fake.CFBundleGetBundleWithIdentifier("org.example.b"), nullptr);
  const Bundle* b = fake.CFBundleCreate("/b.prefPane");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(fake.CFBundleGetBundleWithIdentifier("org.example.b"), b);
  EXPECT_EQ(fake.CFBundleCopyAuxiliaryExecutableURL(*b, "t"), "/b.prefPane/Contents/MacOS/t");
  EXPECT_EQ(fake.CFBundleCopyAuxiliaryExecutableURL(*b, "u"), std::nullopt);
  EXPECT_EQ(fake.CFBundleCreate("/other"), nullptr);
  EXPECT_EQ(fake.created_paths(), (std::vector<std::string>{"/b.prefPane", "/other"}));
}

}  // namespace
}  // namespace kestrune
