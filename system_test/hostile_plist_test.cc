// Property lists built to nest deeper than the parser can take, with their
// closing tags hidden where a parser does not look for tags, given to every
// reader that takes property lists from outside: the helper tool's request
// frame (read before any authorization), the install tool's job file, the
// notifier's preferences and its ignore list. Each reader refuses them as it
// refuses any unreadable list, without crashing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helper_channel/ph_transport.h"
#include "install_tool/job_file.h"
#include "notifier/ignore_list.h"
#include "platform/base/root_prefix.h"
#include "platform/base/test_root.h"
#include "platform/ui/ui_fake.h"
#include "platform/ui/user_defaults.h"
#include "platform/ui/user_files.h"

namespace kestrune {
namespace {

struct Hostile {
  const char* what;
  std::string bytes;
};

// Each kind of level repeated to fill about `bytes`: as large as a reader
// takes, since it is the size that overflowed the stack (the parser's free of
// half a million levels crashed).
std::vector<Hostile> HostileDocuments(size_t bytes) {
  auto nest = [bytes](const std::string& level) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>k</key>";
    s.reserve(bytes);
    while (s.size() + level.size() <= bytes) s += level;
    return s;
  };
  return {
      {"closings in processing instructions", nest("<array><?</array?>")},
      {"closings in comments", nest("<array><!--</array>-->")},
      {"closings in CDATA", nest("<array><![CDATA[</array>]]>")},
      {"closings in a declaration", nest("<array><!DOCTYPE x [</array>]>")},
      {"closings in attributes", nest("<dict a=\"</dict>\"><key>k</key>")},
      {"closings of other elements", nest("<array><string></array></string>")},
      {"no closings at all", nest("<array>")},
  };
}

class HostilePropertyListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kshostile.XXXXXX";
    home_ = mkdtemp(tmpl);
    old_home_ = getenv("HOME") != nullptr ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    RemoveTestTree(home_);
  }
  void WriteFile(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(MakeParentDirs(path).ok());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::string home_, old_home_;
};

TEST_F(HostilePropertyListTest, EveryReaderRefusesThem) {
  // The helper frame and the job file take at most 1 MiB.
  for (const Hostile& h : HostileDocuments(1000000)) {
    SCOPED_TRACE(h.what);

    // The helper tool's request frame: a 4-byte length, then the body,
    // written by a thread of its own (it is larger than the socket's buffer).
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    uint32_t len = static_cast<uint32_t>(h.bytes.size());
    unsigned char header[4] = {static_cast<unsigned char>(len >> 24),
                               static_cast<unsigned char>(len >> 16),
                               static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    std::string frame(reinterpret_cast<char*>(header), 4);
    frame += h.bytes;
    std::thread writer([&] { (void)PHWrite(sv[1], frame.data(), frame.size()); });
    PlistRef request;
    EXPECT_EQ(PHReadDictionary(sv[0], &request), coreFoundationUnknownErr);
    EXPECT_EQ(request, nullptr);
    writer.join();
    close(sv[0]);
    close(sv[1]);

    // The install tool's job file.
    JobFile job;
    SysResult r = ParseJobFile(h.bytes, "com.corvitan.Kestrune", &job);
    EXPECT_EQ(r.error, EINVAL);
    EXPECT_EQ(r.message, "job file is not a valid XML property list");
  }

  // The notifier's files take up to 16 MiB.
  for (const Hostile& h : HostileDocuments(15000000)) {
    SCOPED_TRACE(h.what);
    // The preferences: read as an empty store.
    WriteFile(home_ + "/Library/Preferences/" + std::string(kNotifyDomain) + ".plist", h.bytes);
    PlistUserDefaults defaults(DefaultUserFiles(), kNotifyDomain);
    EXPECT_EQ(defaults.integerForKey("DefaultsInitialized"), 0);

    // The ignore list: read as an empty list.
    FakeUserInterface ui;
    WriteFile(home_ + "/Library/Application Support/" + std::string(kNotifyDomain) +
                  "/NotifyIgnoreList.plist",
              h.bytes);
    KestruneNotifyIgnoreList list(DefaultUserFiles(), &ui);
    EXPECT_TRUE(list.ignoreList().empty());
  }
}

}  // namespace
}  // namespace kestrune
