#include "platform/ui/user_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace kestrune {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kn-files-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { EXPECT_EQ(system(("rm -rf '" + path + "'").c_str()), 0); }
  std::string path;
};

TEST(PropertyListTest, ParsesWhatTheFilesHoldAndRefusesTheRest) {
  auto v = ParseXmlPropertyList(
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
      "<key>i</key><integer>-2</integer><key>s</key><string>a&amp;b</string>"
      "<key>b</key><true/><key>r</key><real>1.5</real><key>a</key><array/></dict></plist>");
  ASSERT_TRUE(v && v->is_dictionary());
  EXPECT_EQ(*v->Find("i"), UserPlist::Integer(-2));
  EXPECT_EQ(*v->Find("s"), UserPlist::String("a&b"));
  EXPECT_EQ(*v->Find("b"), UserPlist::Boolean(true));
  EXPECT_EQ(*v->Find("r"), UserPlist::Real(1.5));
  EXPECT_EQ(*v->Find("a"), UserPlist::Array());
  EXPECT_EQ(ParseXmlPropertyList(XmlPropertyListText(*v)), v);

  std::string deep;
  for (int i = 0; i < 65; ++i) deep += "<array>";
  for (int i = 0; i < 65; ++i) deep += "</array>";
  std::string shallow = deep.substr(7, deep.size() - 15);  // 64 levels
  for (std::string bad : {std::string(""), std::string("garbage"),
                          std::string("<plist><string>a\0b</string></plist>", 35),
                          "<plist>" + deep + "</plist>"}) {
    EXPECT_FALSE(ParseXmlPropertyList(bad).has_value()) << bad.size();
  }
  EXPECT_TRUE(ParseXmlPropertyList("<plist>" + shallow + "</plist>").has_value());
}

TEST(PropertyListTest, DictionariesCompareAsMaps) {
  auto a = UserPlist::Dictionary({{"x", UserPlist::Integer(1)}, {"y", UserPlist::String("t")}});
  auto b = UserPlist::Dictionary({{"y", UserPlist::String("t")}, {"x", UserPlist::Integer(1)}});
  EXPECT_EQ(a, b);
  b.Set("x", UserPlist::Integer(2));
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(UserPlist::String("1") == UserPlist::Integer(1));
}

TEST(LinuxUserFilesTest, FoldersAndAtomicWrites) {
  TempDir dir;
  UserFiles* files = DefaultUserFiles();
  std::string deep = dir.path + "/a/b c/d";
  NSError error;
  EXPECT_TRUE(files->createDirectoryAtPath(deep, &error));
  EXPECT_TRUE(files->createDirectoryAtPath(deep, &error));  // exists already
  std::ofstream(dir.path + "/file") << "x";
  EXPECT_FALSE(files->createDirectoryAtPath(dir.path + "/file/sub", &error));
  EXPECT_EQ(error.code, ENOTDIR);
  EXPECT_NE(error.localizedDescription.find("/file"), std::string::npos);
  EXPECT_FALSE(files->createDirectoryAtPath(dir.path + "/file", &error));

  std::string path = deep + "/list.plist";
  auto value = UserPlist::Array({UserPlist::String("one"), UserPlist::Integer(2)});
  ASSERT_TRUE(files->writePropertyList(path, value));
  EXPECT_EQ(files->readPropertyList(path), value);
  ASSERT_TRUE(files->writePropertyList(path, UserPlist::Array()));
  EXPECT_EQ(files->readPropertyList(path), UserPlist::Array());
  EXPECT_EQ(system(("test $(ls -A '" + deep + "' | wc -l) -eq 1").c_str()), 0);
  // A folder in the file's place: the write fails and leaves nothing behind.
  ASSERT_EQ(mkdir((deep + "/taken").c_str(), 0755), 0);
  EXPECT_FALSE(files->writePropertyList(deep + "/taken", value));
  EXPECT_FALSE(files->writePropertyList(dir.path + "/missing/x.plist", value));
  EXPECT_EQ(system(("test $(ls -A '" + deep + "' | wc -l) -eq 2").c_str()), 0);
  EXPECT_FALSE(files->readPropertyList(dir.path + "/nothing").has_value());
}

TEST(LinuxUserFilesTest, HomeFollowsHome) {
  const char* old = getenv("HOME");
  std::string saved = old != nullptr ? old : "";
  setenv("HOME", "/tmp/some/home/", 1);
  EXPECT_EQ(DefaultUserFiles()->NSHomeDirectory(), "/tmp/some/home");
  setenv("HOME", "", 1);
  EXPECT_FALSE(DefaultUserFiles()->NSHomeDirectory().empty());  // the password database's
  if (old != nullptr) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
  EXPECT_EQ(AppendPathComponent("/h/", "/Library"), "/h/Library");
  EXPECT_EQ(AppendPathComponent("/", "x"), "/x");
}

}  // namespace
}  // namespace kestrune
