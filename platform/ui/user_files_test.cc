/*
 * Tests property-list parsing and comparison, then the Linux file store on a real temporary
 * folder. The file tests look at the disk as well as at return values, since a failed or repeated
 * write must leave no extra files. The last tests cover a FIFO in a file's place and the lookup of
 * the home folder, which changes HOME for the whole process and puts it back.
 */
#include "platform/ui/user_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "platform/base/log.h"
#include "platform/base/test_root.h"

namespace kestrune {
namespace {

TEST(PropertyListTest, ParsesWhatTheFilesHoldAndRefusesTheRest) {
  // The input starts with a byte-order mark and holds an escaped ampersand, so both must be
  // handled for the checks below to pass.
  auto v = ParseXmlPropertyList(
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
      "<key>i</key><integer>-2</integer><key>s</key><string>a&amp;b</string>"
      "<key>b</key><true/><key>r</key><real>1.5</real><key>a</key><array/></dict></plist>");
  ASSERT_TRUE(v && v->is_dictionary());
  EXPECT_EQ(*v->Find("i"), *Plist::NewInteger(-2));
  EXPECT_EQ(*v->Find("s"), *Plist::NewString("a&b"));
  EXPECT_EQ(*v->Find("b"), *Plist::NewBoolean(true));
  EXPECT_EQ(*v->Find("r"), *Plist::NewReal(1.5));
  EXPECT_EQ(*v->Find("a"), *Plist::NewArray());
  // Writing and parsing again must give an equal value, which checks the writer without fixing its
  // exact text.
  PlistRef again = ParseXmlPropertyList(XmlPropertyListText(*v));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(*again, *v);

  std::string deep;
  for (int i = 0; i < 65; ++i) deep += "<array>";
  for (int i = 0; i < 65; ++i) deep += "</array>";
  // Drops the first "<array>" (7 characters) and the last "</array>" (8), so 65 levels become 64:
  // the deepest body that is accepted.
  std::string shallow = deep.substr(7, deep.size() - 15);  // 64 levels
  // The explicit length of 35 keeps the NUL byte and what follows it in the string; without it the
  // string would end at the NUL.
  for (std::string bad : {std::string(""), std::string("garbage"),
                          std::string("<plist><string>a\0b</string></plist>", 35),
                          "<plist>" + deep + "</plist>"}) {
    EXPECT_EQ(ParseXmlPropertyList(bad), nullptr) << bad.size();
  }
  EXPECT_NE(ParseXmlPropertyList("<plist>" + shallow + "</plist>"), nullptr);
}

TEST(PropertyListTest, DictionariesCompareAsMaps) {
  // The same entries in a different order must compare equal.
  auto a = Plist::NewDictionary({{"x", Plist::NewInteger(1)}, {"y", Plist::NewString("t")}});
  auto b = Plist::NewDictionary({{"y", Plist::NewString("t")}, {"x", Plist::NewInteger(1)}});
  EXPECT_EQ(*a, *b);
  b->Set("x", Plist::NewInteger(2));
  EXPECT_FALSE(*a == *b);
  EXPECT_FALSE(*Plist::NewString("1") == *Plist::NewInteger(1));
}

TEST(LinuxUserFilesTest, FoldersAndAtomicWrites) {
  ScopedTestRoot dir_root = ScopedTestRoot::Folder("kn-files-");
  const std::string dir = dir_root.path();
  UserFiles* files = DefaultUserFiles();
  std::string deep = dir + "/a/b c/d";
  NSError error;
  EXPECT_TRUE(files->createDirectoryAtPath(deep, &error));
  EXPECT_TRUE(files->createDirectoryAtPath(deep, &error));  // exists already
  std::ofstream(dir + "/file") << "x";
  // The walk reaches "/file", which exists but is no folder, so it stops there and the error names
  // that part.
  EXPECT_FALSE(files->createDirectoryAtPath(dir + "/file/sub", &error));
  EXPECT_EQ(error.code, ENOTDIR);
  EXPECT_NE(error.localizedDescription.find("/file"), std::string::npos);
  EXPECT_FALSE(files->createDirectoryAtPath(dir + "/file", &error));

  std::string path = deep + "/list.plist";
  auto value = Plist::NewArray({Plist::NewString("one"), Plist::NewInteger(2)});
  auto read = [&]() {
    PlistRef v = files->readPropertyList(path);
    // A missing file becomes a string that equals none of the expected arrays, so the check fails
    // instead of following a null pointer.
    return v != nullptr ? *v : *Plist::NewString("no file");
  };
  ASSERT_TRUE(files->writePropertyList(path, *value));
  EXPECT_EQ(read(), *value);
  ASSERT_TRUE(files->writePropertyList(path, *Plist::NewArray()));
  EXPECT_EQ(read(), *Plist::NewArray());
  // After two writes only list.plist may be there; -A also counts hidden files, so a leftover
  // temporary would show. The quotes are needed for the space in "b c".
  EXPECT_EQ(system(("test $(ls -A '" + deep + "' | wc -l) -eq 1").c_str()), 0);
  // A folder in the file's place: the write fails and leaves nothing behind.
  ASSERT_EQ(mkdir((deep + "/taken").c_str(), 0755), 0);
  EXPECT_FALSE(files->writePropertyList(deep + "/taken", *value));
  EXPECT_FALSE(files->writePropertyList(dir + "/missing/x.plist", *value));
  // list.plist and the folder "taken" make two; a third entry would be a temporary left by the
  // failed write.
  EXPECT_EQ(system(("test $(ls -A '" + deep + "' | wc -l) -eq 2").c_str()), 0);
  EXPECT_EQ(files->readPropertyList(dir + "/nothing"), nullptr);
}

// A FIFO in a file's place is refused at once, not waited on for a writer.
TEST(LinuxUserFilesTest, AFifoInTheFilesPlaceIsRefusedWithoutWaiting) {
  ScopedTestRoot dir_root = ScopedTestRoot::Folder("kn-files-");
  const std::string fifo = dir_root.path() + "/list.plist";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  CapturingLogSink log;
  // Reads on another thread, so that a read that blocks makes the test fail after two seconds
  // instead of hanging it.
  auto reading = std::async(std::launch::async, [&] { return DefaultUserFiles()->readPropertyList(fifo); });
  bool done = reading.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (!done) {
    // Let the reader go: a writer that opens and closes the FIFO ends it.
    int w = open(fifo.c_str(), O_WRONLY);
    if (w >= 0) close(w);
  }
  // Must come after the release above, since get waits until the read has ended.
  PlistRef value = reading.get();
  EXPECT_TRUE(done) << "the read waited for a writer";
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(log.Count("cannot read " + fifo + ": it is not a regular file"), 1u);
}

TEST(LinuxUserFilesTest, HomeFollowsHome) {
  const char* old = getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old != nullptr ? old : "";
  setenv("HOME", "/tmp/some/home/", 1);
  EXPECT_EQ(DefaultUserFiles()->NSHomeDirectory(), "/tmp/some/home");
  setenv("HOME", "", 1);
  EXPECT_FALSE(DefaultUserFiles()->NSHomeDirectory().empty());  // the password database's
  // An unset HOME is not the same as an empty one, so it is removed again and not set to "".
  if (old != nullptr) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
  EXPECT_EQ(AppendPathComponent("/h/", "/Library"), "/h/Library");
  EXPECT_EQ(AppendPathComponent("/", "x"), "/x");
}

}  // namespace
}  // namespace kestrune
