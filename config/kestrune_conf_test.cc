/*
 * Exercises the configuration model against a fake kernel filter and a private folder, checking
 * the bytes on disk as well as the model's fields. Constructing a KestruneConf reads and parses
 * the file at once, so a test puts the file in place first. Writing the file reloads switches and
 * list from the filter before rendering, which discards values set by hand, whereas
 * transformConfToString renders what the model holds. The text encoding is shared by the whole
 * process. Failed writes are told apart by status: -19 for an unreachable filter, -1 for a refused
 * rendering, -20 for a file system error.
 */
#include "config/kestrune_conf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kext_client/fake_kext.h"
#include "platform/base/file_system_fake.h"
#include "platform/base/log.h"
#include "platform/base/test_root.h"
#include "platform/kernctl/kernctl_fake.h"

namespace kestrune {
namespace {

using KOp = FakeKernelControl::Op;
using FOp = FakeFileSystem::Op;

// The expected text must match the written header byte for byte. Its five lines also fix positions
// elsewhere: they parse to records 0 to 4, so the first switch is record 5.
constexpr char kHeader[] =
    "#\n"
    "# This file is overwritten if you configure the kestrune kernel extension\n"
    "# with its preference pane or the kestrune tool.\n"
    "# If you edit this file then execute kestrune -c to load the contents into the kext.\n"
    "#\n";

ConfigLineRecord C(std::string line) { return ConfigLineRecord::Comment(std::move(line)); }
// The keyword keeps its colon, as in K("ksEnabled:", "1"). A line without a colon is expected as a
// keyword with an empty value.
ConfigLineRecord K(std::string k, std::string v) {
  return ConfigLineRecord::Keyword(std::move(k), std::move(v));
}

std::vector<AppEntry> Apps(std::initializer_list<const char*> names) {
  std::vector<AppEntry> out;
  for (const char* n : names) out.push_back(AppEntry{n});
  return out;
}

// A private KESTRUNE_ROOT with an etc/ folder, the filter model, and a log.
class KestruneConfTest : public ::testing::Test {
 protected:
  // No folder or file is created here, so a test starts without a configuration unless it calls
  // PutFile. The switch values are mixed so that a load can be told from the model's initial
  // zeros.
  void SetUp() override {
    path_ = root_ + "/etc/kestrune.conf";
    kestrune_stats s{};
    s.kextEnabled = 1;
    s.blockAllOut = 0;
    s.whiteList = 1;
    s.logLevel = 2;
    s.blockIncon = 0;
    s.checkHash = 1;
    kext_.set_stats(s);
  }

  // Opening the stream truncates an existing file in place, so its permission bits survive and
  // only the contents change.
  void PutFile(const std::string& bytes) {
    std::filesystem::create_directories(root_ + "/etc");
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  // A file that cannot be opened gives an empty string, the same as an empty file; FileExists
  // tells the two apart.
  std::string FileBytes() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool FileExists() { return std::filesystem::exists(path_); }
  // Files in etc/ besides the configuration (left-over temporary files).
  size_t StrayFiles() {
    // The etc/ folder must exist by now, because directory_iterator throws on a missing one. Each
    // comparison adds 0 or 1 to the count.
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/etc")) {
      n += e.path().filename() != "kestrune.conf";
    }
    return n;
  }

  // Must stay declared before root_, whose initializer calls path() on it; members are initialized
  // in declaration order.
  ScopedTestRoot test_root_{"kconf"};
  std::string root_ = test_root_.path();
  std::string path_;
  FakeKext kext_;
  CapturingLogSink log_;
};

// ---- Reading the file ----

TEST_F(KestruneConfTest, NoFileThenWriteCreatesUtf8File) {
  // Without a file the record array is absent rather than empty. The switches are 0 and the list
  // is absent because nothing has been loaded from the filter yet.
  KestruneConf conf(kext_.control());
  EXPECT_FALSE(conf.configFileArray().has_value());
  EXPECT_EQ(conf.kextEnabled(), 0);
  EXPECT_FALSE(conf.appList().has_value());

  // Set after the model was built, yet both rules reach the file, since the write reloads from the
  // filter. Only the second contains a blank, so only it is quoted.
  kext_.set_apps({"Safari/*/*//", "my app/10.0.0.*/443//"});
  ASSERT_EQ(conf.writeConfigurationToFile(), 0);
  EXPECT_EQ(FileBytes(), std::string(kHeader) +
                             "ksEnabled:1\nksBlockAllOut:0\nksWhiteList:1\nksLogLevel:2\n"
                             "ksBlockIncon:0\nksCheckHash:1\nksAsk:0\n"
                             "ksAddApp:Safari/*/*//\n"
                             "ksAddApp:\"my app/10.0.0.*/443//\"\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Ownership is compared only when running as root, since another user's files belong to that
  // user.
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }
  EXPECT_TRUE(log_.messages().empty());

  // Read back, the quoted rule comes out whole.
  KestruneConf again(kext_.control());
  ASSERT_TRUE(again.configFileArray().has_value());
  const auto& recs = *again.configFileArray();
  // Five header lines, seven switches, two rules and the empty piece after the final line feed: 5
  // + 7 + 2 + 1 = 15.
  ASSERT_EQ(recs.size(), 15u);
  EXPECT_EQ(recs[5], K("ksEnabled:", "1"));
  EXPECT_EQ(recs[11], K("ksAsk:", "0"));
  EXPECT_EQ(recs[13], K("ksAddApp:", "my app/10.0.0.*/443//"));
  EXPECT_EQ(recs[14], C(""));
}

// A line is split at its first colon, then both halves lose outer whitespace and outer quotes. In
// " \tksLogLevel\t :  3 \t" the keyword half ends with the colon, so the tab and blank before it
// are inner characters and stay. A carriage return is not trimmed, so it also shields a closing
// quote: "a b" followed by CR keeps its last quote. The comment test looks at the raw line, which
// is why an indented # gives a keyword record.
TEST_F(KestruneConfTest, ParsesLines) {
  struct {
    const char* name;
    std::string text;
    std::vector<ConfigLineRecord> want;
  } cases[] = {
      {"three lines and a final LF", "#\nksEnabled:1\nksLogLevel:0\n",
       {C("#"), K("ksEnabled:", "1"), K("ksLogLevel:", "0"), C("")}},
      {"blank before the value", "ksEnabled: 1", {K("ksEnabled:", "1")}},
      {"blanks and tabs around keyword and value", " \tksLogLevel\t :  3 \t",
       {K("ksLogLevel\t :", "3")}},
      {"Unicode spaces are trimmed", "ksEnabled:\u00a01\u3000", {K("ksEnabled:", "1")}},
      {"quotes removed, inner blanks kept", "ksAddApp:  \"  my app/*/*//  \"  ",
       {K("ksAddApp:", "  my app/*/*//  ")}},
      {"several quotes at both ends", "ksAddApp:\"\"\"x\"y\"\"", {K("ksAddApp:", "x\"y")}},
      {"quotes around the keyword", "\"ksEnabled:\"1", {K("ksEnabled:", "1")}},
      {"CR LF keeps the CR", "ksEnabled:1\r\nksAddApp:\"a b\"\r\n",
       {K("ksEnabled:", "1\r"), K("ksAddApp:", "a b\"\r"), C("")}},
      {"only the first colon splits", "ksAddApp:a:b", {K("ksAddApp:", "a:b")}},
      {"# only at the start makes a comment", "  # note:x\nksAddApp:a#b\n#x:y",
       {K("# note:", "x"), K("ksAddApp:", "a#b"), C("#x:y")}},
      {"a line without a colon", "  stray words \n\n",
       {K("stray words", ""), C(""), C("")}},
      {"an empty file", "", {C("")}},
      {"a CR alone is not a line end", "a:1\rb:2", {K("a:", "1\rb:2")}},
  };
  for (const auto& c : cases) {
    PutFile(c.text);
    KestruneConf conf(kext_.control());
    ASSERT_TRUE(conf.configFileArray().has_value()) << c.name;
    EXPECT_EQ(*conf.configFileArray(), c.want) << c.name;
  }
}

// Whitespace is trimmed first and quotes second, with no further trim. So a quoted " x" followed
// by a blank loses the outer blank, then the quotes, and keeps the blank that the quotes
// protected.
TEST_F(KestruneConfTest, NormalizeString) {
  EXPECT_EQ(KestruneConf::normalizeString(" \t\"\" a \"\"\t "), " a ");
  EXPECT_EQ(KestruneConf::normalizeString("\"\""), "");
  EXPECT_EQ(KestruneConf::normalizeString("x\r"), "x\r");
  EXPECT_EQ(KestruneConf::normalizeString("\" x\" "), " x");
}

// Writes the byte order mark and then two bytes per character, the zero byte first for big endian:
// 'k' (0x6B) becomes 00 6B, or 6B 00 in little endian. This works for ASCII only.
std::string Utf16(std::string_view ascii, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char ch : ascii) {
    if (big_endian) out.push_back('\0');
    out.push_back(ch);
    if (!big_endian) out.push_back('\0');
  }
  return out;
}

// The encoding found when the file is read is remembered and used again by the write, so a UTF-16
// file stays UTF-16 although its contents are replaced.
TEST_F(KestruneConfTest, ReadsAndWritesBackTheFileEncoding) {
  const std::string text = "ksEnabled:1\nksAddApp:a b\n";
  struct {
    const char* name;
    std::string bytes;
    TextEncoding encoding;
  } cases[] = {
      {"UTF-8", text, TextEncoding::kUTF8},
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + text, TextEncoding::kUTF8WithBOM},
      {"UTF-16LE", Utf16(text, false), TextEncoding::kUTF16LE},
      {"UTF-16BE", Utf16(text, true), TextEncoding::kUTF16BE},
  };
  kext_.set_apps({"x/*/*//"});
  for (const auto& c : cases) {
    PutFile(c.bytes);
    KestruneConf conf(kext_.control());
    ASSERT_TRUE(conf.configFileArray().has_value()) << c.name;
    EXPECT_EQ(*conf.configFileArray(),
              (std::vector{K("ksEnabled:", "1"), K("ksAddApp:", "a b"), C("")}))
        << c.name;
    EXPECT_EQ(KestruneConf::configFileEncoding(), c.encoding) << c.name;

    ASSERT_EQ(conf.writeConfigurationToFile(), 0) << c.name;
    std::string decoded;
    TextEncoding got;
    ASSERT_TRUE(DecodeText(FileBytes(), &decoded, &got)) << c.name;
    EXPECT_EQ(got, c.encoding) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test. It also shows
    // that decoding has removed the byte order mark.
    EXPECT_EQ(decoded.rfind(kHeader, 0), 0u) << c.name;
    // The rule comes from the filter; the "a b" rule read from the file plays no part in what is
    // written.
    EXPECT_NE(decoded.find("\nksAddApp:x/*/*//\n"), std::string::npos) << c.name;
  }
}

TEST_F(KestruneConfTest, UnreadableFilesLeaveArrayAndEncodingAlone) {
  struct {
    const char* name;
    // A plain literal ends at its first zero byte when it becomes a std::string, so the odd-length
    // case holds three bytes: FF FE 61. The surrogate case needs its explicit length of 6 to keep
    // the zeros, ending in the unit 0xD800 with no partner. The literals are split after \xFE
    // because a following 'a' would be read as another hex digit.
    std::string bytes;
  } cases[] = {
      {"invalid UTF-8", "ksEnabled:\xFF\xFE\x80\n"},
      {"UTF-16 of odd length", "\xFF\xFE" "a\0b"},
      {"UTF-16 with a lone surrogate", std::string("\xFF\xFE" "a\0\x00\xD8", 6)},
      {"UTF-8 with BOM and a bad byte", "\xEF\xBB\xBF" "a\xC0\xAF"},
  };
  for (const auto& c : cases) {
    PutFile(c.bytes);
    // Starts from a different encoding, so that the UTF-8 seen below must come from the
    // constructor's reset. It also shows that a file which fails to decode does not leave its
    // detected encoding behind.
    KestruneConf::setConfigFileEncoding(TextEncoding::kUTF16BE);
    KestruneConf conf(kext_.control());
    EXPECT_FALSE(conf.configFileArray().has_value()) << c.name;
    EXPECT_EQ(KestruneConf::configFileEncoding(), TextEncoding::kUTF8) << c.name;
  }

  // A folder in the file's place, and an unreadable file, are no file.
  std::filesystem::remove(path_);
  std::filesystem::create_directories(path_);
  EXPECT_FALSE(KestruneConf(kext_.control()).configFileArray().has_value());
  // The folder is empty, so remove can delete it and PutFile can create a regular file under the
  // same name.
  std::filesystem::remove(path_);
  PutFile("ksEnabled:1\n");
  FakeFileSystem fs;
  fs.Fail(FOp::kRead, EIO);
  EXPECT_FALSE(KestruneConf(kext_.control(), &fs).configFileArray().has_value());
  // An unusable file is treated as absent without a log message.
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(KestruneConfTest, FileOverSixteenMebibytesIsNotRead) {
  // Sparse files of zero bytes: valid UTF-8, so only the size decides.
  PutFile("");
  // The limit is inclusive: a file of exactly kMaxConfigFileBytes is still read, and one more byte
  // makes it too large.
  ASSERT_EQ(::truncate(path_.c_str(), kMaxConfigFileBytes), 0);
  EXPECT_TRUE(KestruneConf(kext_.control()).configFileArray().has_value());
  ASSERT_EQ(::truncate(path_.c_str(), kMaxConfigFileBytes + 1), 0);
  EXPECT_FALSE(KestruneConf(kext_.control()).configFileArray().has_value());
}

TEST_F(KestruneConfTest, CreationResetsTheSharedEncoding) {
  PutFile(Utf16("ksEnabled:1\n", false));
  KestruneConf first(kext_.control());
  EXPECT_EQ(KestruneConf::configFileEncoding(), TextEncoding::kUTF16LE);
  std::filesystem::remove(path_);
  KestruneConf second(kext_.control());
  EXPECT_EQ(KestruneConf::configFileEncoding(), TextEncoding::kUTF8);
  // The first model now writes UTF-8 too: the value is the process's.
  ASSERT_EQ(first.writeConfigurationToFile(), 0);
  // Finding the header at byte 0 of the raw file rules out a byte order mark and two-byte
  // characters.
  EXPECT_EQ(FileBytes().rfind(kHeader, 0), 0u);
}

// ---- Loading from the filter ----

TEST_F(KestruneConfTest, LoadsSwitchesAndList) {
  kext_.set_apps({"a/*/*//", "b/1.2.3.4/22//"});
  KestruneConf conf(kext_.control());
  ASSERT_TRUE(conf.readKestruneConfiguration());
  EXPECT_EQ(conf.kextEnabled(), 1);
  EXPECT_EQ(conf.blockAllOut(), 0);
  EXPECT_EQ(conf.whiteList(), 1);
  EXPECT_EQ(conf.logLevel(), 2);
  EXPECT_EQ(conf.blockIncon(), 0);
  EXPECT_EQ(conf.checkHash(), 1);
  ASSERT_TRUE(conf.appList().has_value());
  EXPECT_EQ(*conf.appList(), Apps({"a/*/*//", "b/1.2.3.4/22//"}));
  EXPECT_EQ(conf.readAppsCount(), 2);
  EXPECT_TRUE(conf.isKextReachable());
  // Loading opens control sockets; none may stay open afterwards.
  EXPECT_TRUE(kext_.control()->open_fds().empty());

  // Empty pieces of the listing (blank lines, no final LF) give no entries.
  kext_.control()->SetGetReply(KESTRUNER_GETAPP, "\na/*/*//\n\nb\n");
  ASSERT_TRUE(conf.readKestruneConfiguration());
  EXPECT_EQ(*conf.appList(), Apps({"a/*/*//", "b"}));
  kext_.control()->SetGetReply(KESTRUNER_GETAPP, "c");
  ASSERT_TRUE(conf.readKestruneConfiguration());
  EXPECT_EQ(*conf.appList(), Apps({"c"}));
}

// A failed load sets the switches to -1 but leaves the list as it was, and a failed write leaves
// the old file untouched.
TEST_F(KestruneConfTest, UnreachableFilterFailsLoadAndWrite) {
  PutFile("old contents\n");
  KestruneConf conf(kext_.control());
  conf.setAppList(Apps({"kept"}));
  kext_.control()->set_registered(false);
  EXPECT_FALSE(conf.readKestruneConfiguration());
  EXPECT_EQ(conf.kextEnabled(), -1);
  EXPECT_EQ(conf.blockAllOut(), -1);
  EXPECT_EQ(conf.whiteList(), -1);
  EXPECT_EQ(conf.logLevel(), -1);
  EXPECT_EQ(conf.blockIncon(), -1);
  EXPECT_EQ(conf.checkHash(), -1);
  EXPECT_EQ(*conf.appList(), Apps({"kept"}));
  EXPECT_FALSE(conf.isKextReachable());
  EXPECT_EQ(conf.readAppsCount(), -1);

  // Drops the messages of the load above, so that the comparison below covers just the two writes.
  log_.Clear();
  // The unreachable filter is noticed during the reload, before the file is replaced.
  EXPECT_EQ(conf.writeConfigurationToFile(), -19);
  EXPECT_FALSE(conf.writeKestruneConfiguration());
  EXPECT_EQ(FileBytes(), "old contents\n");
  // Only the client's own lines: -19 adds none.
  EXPECT_EQ(log_.Count("ioctl CTLIOCGINFO"), log_.messages().size());
}

TEST_F(KestruneConfTest, EachOfTheFirstFourSwitchesFailsTheLoad) {
  // Fail the n-th status read only (counting from 0): reads go in the order
  // enabled, blockAllOut, whiteList, logLevel, blockIncon, checkHash.
  for (int n = 0; n < 6; ++n) {
    KestruneConf conf(kext_.control());
    conf.setAppList(Apps({"kept"}));
    int reads = 0;
    // The option is tested before reads++ runs, so list requests do not advance the counter. With
    // n = 4, reads 0 to 3 succeed, the read of blockIncon fails, and the read of checkHash
    // succeeds again.
    kext_.control()->set_get_handler([&, n](int option, int* err) -> std::string {
      if (option == KESTRUNER_STATS && reads++ == n) {
        *err = EIO;
        return "";
      }
      kestrune_stats s = kext_.stats();
      if (option == KESTRUNER_STATS) return std::string(reinterpret_cast<char*>(&s), sizeof(s));
      return "app/*/*//\n";
    });
    bool ok = conf.readKestruneConfiguration();
    // For n from 0 to 3 the load stops and the old list is kept. For 4 and 5 it carries on, loads
    // the new list, and leaves -1 in the one switch that could not be read.
    EXPECT_EQ(ok, n >= 4) << n;
    if (ok) {
      EXPECT_EQ(*conf.appList(), Apps({"app/*/*//"})) << n;
      EXPECT_EQ(n == 4 ? conf.blockIncon() : conf.checkHash(), -1) << n;
    } else {
      EXPECT_EQ(*conf.appList(), Apps({"kept"})) << n;
    }
  }
}

// A -1 reported by the filter looks the same as the mark of a failed read. For these two switches
// neither stops the write, so the value reaches the file as it is.
TEST_F(KestruneConfTest, MinusOneInBlockInconOrCheckHashIsWritten) {
  kestrune_stats s = kext_.stats();
  s.blockIncon = -1;
  s.checkHash = -1;
  kext_.set_stats(s);
  KestruneConf conf(kext_.control());
  ASSERT_EQ(conf.writeConfigurationToFile(), 0);
  EXPECT_NE(FileBytes().find("\nksBlockIncon:-1\nksCheckHash:-1\n"), std::string::npos);
}

TEST_F(KestruneConfTest, UnreadableListGivesEmptyListAndMinusOne) {
  PutFile("old contents\n");
  kext_.set_apps({"a/*/*//"});
  // The failure is limited to the list option, so the switches can still be read and the load as a
  // whole succeeds.
  kext_.control()->Fail(KOp::kGetsockopt, EIO, KESTRUNER_GETAPP);
  KestruneConf conf(kext_.control());
  ASSERT_TRUE(conf.readKestruneConfiguration());
  ASSERT_TRUE(conf.appList().has_value());
  EXPECT_TRUE(conf.appList()->empty());

  log_.Clear();
  // The load alone cannot tell an unreadable list from an empty one. The refusal at this point
  // keeps the rules in the old file from being replaced by nothing.
  EXPECT_EQ(conf.writeConfigurationToFile(), -1);
  EXPECT_EQ(log_.Count("error while reading application list, will not overwrite config file"),
            1u);
  EXPECT_EQ(FileBytes(), "old contents\n");
  // A refused rendering also drops the list from the model, so a caller must load or set it again.
  EXPECT_FALSE(conf.appList().has_value());
}

// ---- Rendering ----

TEST_F(KestruneConfTest, RenderChecksCountAndSkipsPlaceholderAndEmpty) {
  const std::string switches =
      "ksEnabled:7\nksBlockAllOut:-3\nksWhiteList:0\nksLogLevel:1\nksBlockIncon:1\n"
      "ksCheckHash:0\nksAsk:0\n";
  struct {
    const char* name;
    std::vector<AppEntry> list;
    // The count must agree with the list, but not simply with its size: a rule, the placeholder
    // and an empty entry pass with 2 and fail with 1, though just one line is written. The line
    // feed cases fail despite a matching count, because "x\nksEnabled:0" would become two lines
    // and read back as a switch.
    size_t filter_count;
    // Absent means that the rendering must be refused.
    std::optional<std::string> want;  // after the header and switches
  } cases[] = {
      {"empty list, count 0", {}, 0, ""},
      {"rule, placeholder and empty entry, count 2",
       Apps({"a/*/*//", kNewItemPlaceholder, ""}), 2, "ksAddApp:a/*/*//\n"},
      {"rule, placeholder and empty entry, count 1",
       Apps({"a/*/*//", kNewItemPlaceholder, ""}), 1, std::nullopt},
      {"a blank is quoted, a tab is not", Apps({"my app/*/*//", "tab\tapp"}), 2,
       "ksAddApp:\"my app/*/*//\"\nksAddApp:tab\tapp\n"},
      {"list order is kept", Apps({"z", "a", "m"}), 3, "ksAddApp:z\nksAddApp:a\nksAddApp:m\n"},
      {"a line feed in a rule", Apps({"x\nksEnabled:0"}), 1, std::nullopt},
      {"a line feed in a quoted rule", Apps({"a b\n\"c"}), 1, std::nullopt},
      {"more in the filter than in the list", Apps({"a"}), 3, std::nullopt},
  };
  for (const auto& c : cases) {
    // The names all differ from those in the list, which shows that the rendering compares numbers
    // of rules and not their text.
    kext_.set_apps(std::vector<std::string>(c.filter_count, "f"));
    KestruneConf conf(kext_.control());
    // These differ from what the filter reports, so the output proves that rendering uses the
    // model's values. 7 and -3 pass through without a range check.
    conf.setKextEnabled(7);
    conf.setBlockAllOut(-3);
    conf.setWhiteList(0);
    conf.setLogLevel(1);
    conf.setBlockIncon(1);
    conf.setCheckHash(0);
    conf.setAppList(c.list);
    std::optional<std::string> got = conf.transformConfToString();
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.name;
      EXPECT_FALSE(conf.appList().has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, kHeader + switches + *c.want) << c.name;
    // Skipping the placeholder and empty entries affects the text alone; the model still holds
    // them.
    EXPECT_EQ(*conf.appList(), c.list) << c.name;
  }
}

// The first configuration of the package and of the demo
// (packaging/config/kestrune.conf) is what the editor would write for a
// filter that filters in list mode with an empty list: nothing is blocked
// until a rule says so, and the first rule acts at once.
TEST_F(KestruneConfTest, TheFirstConfigurationFiltersInListModeWithNoRule) {
  std::ifstream in(std::string(KESTRUNE_SOURCE_DIR) + "/packaging/config/kestrune.conf");
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  std::optional<std::string> shipped = text.str();
  KestruneConf conf(kext_.control());
  // Nothing is loaded, so the other switches keep their initial 0, and the absent list agrees with
  // the empty filter.
  conf.setKextEnabled(1);
  std::optional<std::string> rendered = conf.transformConfToString();
  ASSERT_TRUE(rendered.has_value());
  // The comparison is exact, so a change to the header, the switches or their order must be made
  // in the packaged file too.
  EXPECT_EQ(*shipped, *rendered);
  EXPECT_NE(shipped->find("\nksEnabled:1\n"), std::string::npos);
  EXPECT_NE(shipped->find("\nksWhiteList:0\n"), std::string::npos);
  EXPECT_EQ(shipped->find("ksAddApp:"), std::string::npos);
}

TEST_F(KestruneConfTest, AbsentListRendersAsEmpty) {
  KestruneConf conf(kext_.control());
  std::optional<std::string> got = conf.transformConfToString();
  ASSERT_TRUE(got.has_value());
  // Five header lines and seven switch lines each end in a line feed, and no rule line follows: 5
  // + 7 = 12.
  EXPECT_EQ(std::count(got->begin(), got->end(), '\n'), 12);  // the header and the seven switches
  // An unreadable count never matches.
  kext_.control()->set_registered(false);
  EXPECT_FALSE(conf.transformConfToString().has_value());
}

TEST_F(KestruneConfTest, WriteReloadsFromTheFilter) {
  kext_.set_apps({"a"});
  KestruneConf conf(kext_.control());
  // Both this value and the list below are expected to vanish, because the write reloads from the
  // filter first.
  conf.setKextEnabled(9);
  conf.setAppList(Apps({"not/in/filter"}));
  ASSERT_TRUE(conf.writeKestruneConfiguration());
  EXPECT_NE(FileBytes().find("\nksEnabled:1\n"), std::string::npos);
  EXPECT_NE(FileBytes().find("\nksAddApp:a\n"), std::string::npos);
  EXPECT_EQ(FileBytes().find("not/in/filter"), std::string::npos);
}

// ---- Writing the file ----

TEST_F(KestruneConfTest, FailedWriteKeepsOldFileAndGivesMinus20) {
  // Each case breaks one step of replacing the file through a temporary one. The old contents must
  // survive and the temporary file must be gone, whichever step fails.
  struct {
    FOp op;
    int err;
    const char* detail;
  } cases[] = {
      {FOp::kOpenTmpfile, ENOSPC, "cannot create a temporary file in"},
      {FOp::kWrite, ENOSPC, "cannot write"},
      {FOp::kFsync, EIO, "cannot flush"},
      {FOp::kRename, EBUSY, "cannot rename"},
  };
  kext_.set_apps({"a/*/*//"});
  for (const auto& c : cases) {
    PutFile("the old configuration\n");
    // A mode other than the 0644 of a new file, so that the check at the end shows the mode was
    // carried over to the replacement.
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    FakeFileSystem fs;
    fs.Fail(c.op, c.err, -1, 5);
    KestruneConf conf(kext_.control(), &fs);
    log_.Clear();
    EXPECT_EQ(conf.writeConfigurationToFile(), -20) << c.detail;
    EXPECT_FALSE(conf.writeKestruneConfiguration()) << c.detail;
    auto m = log_.messages();
    // Two writes failed above, and each logs one message.
    ASSERT_EQ(m.size(), 2u) << c.detail;
    EXPECT_EQ(m[0].rfind(std::string("error while writing config file: ") + c.detail, 0), 0u)
        << m[0];
    EXPECT_NE(m[0].find(strerror(c.err)), std::string::npos) << m[0];
    EXPECT_EQ(FileBytes(), "the old configuration\n") << c.detail;
    EXPECT_EQ(StrayFiles(), 0u) << c.detail;

    // The same model writes once the disk recovers, keeping the file's mode.
    fs.ClearFailures();
    EXPECT_EQ(conf.writeConfigurationToFile(), 0) << c.detail;
    EXPECT_NE(FileBytes().find("ksAddApp:a/*/*//\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

TEST_F(KestruneConfTest, ReadOnlyFolderGivesMinus20) {
  PutFile("the old configuration\n");
  std::string etc = root_ + "/etc";
  // Root ignores folder modes, so the write is made by an unprivileged child
  // (user nobody) against root's folder; others make the folder read-only.
  bool as_root = geteuid() == 0;
  if (!as_root) {
    // Read and search permission remain, so the old file can still be read and the folder listed.
    ASSERT_EQ(::chmod(etc.c_str(), 0555), 0);
  }
  // Giving up root cannot be undone within a process, so the attempt is made in a child and the
  // test process keeps its rights.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, since after setuid the process would no longer be allowed to
    // change it.
    if (as_root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    CapturingLogSink log;
    KestruneConf conf(kext_.control());
    int32_t status = conf.writeConfigurationToFile();
    // The child leaves through _exit, so it does not run the fixture's cleanup on the folder it
    // shares with the parent. Codes 10, 11 and 12 tell which step failed: dropping rights, the
    // status, or the log message.
    if (status != -20) _exit(11);
    if (log.Count("error while writing config file: cannot create a temporary file in " + etc +
                  ": Permission denied") != 1) {
      _exit(12);
    }
    _exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  // A child killed by a signal has no exit code, so normal termination is checked before the code
  // is read.
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_EQ(FileBytes(), "the old configuration\n");
  EXPECT_EQ(StrayFiles(), 0u);
}

TEST_F(KestruneConfTest, WriteCreatesMissingFolders) {
  KestruneConf conf(kext_.control());
  // Guards the premise of the test: neither the fixture nor the constructor may have created the
  // folder.
  ASSERT_FALSE(std::filesystem::exists(root_ + "/etc"));
  EXPECT_EQ(conf.writeConfigurationToFile(), 0);
  EXPECT_TRUE(FileExists());
}

// U+1F525 does not fit in one UTF-16 unit and becomes the pair D83D DD25, so the round trip covers
// surrogates in both byte orders.
TEST(TextEncodingTest, RoundTripsOutsideTheBasicPlane) {
  const std::string text = "caf\u00e9 \u65e5\u672c \U0001F525\n";
  for (TextEncoding e : {TextEncoding::kUTF8, TextEncoding::kUTF8WithBOM,
                         TextEncoding::kUTF16LE, TextEncoding::kUTF16BE}) {
    std::string bytes, back;
    TextEncoding got;
    ASSERT_TRUE(EncodeText(text, e, &bytes));
    ASSERT_TRUE(DecodeText(bytes, &back, &got));
    EXPECT_EQ(back, text);
    EXPECT_EQ(got, e);
  }
  std::string bytes;
  // The input of EncodeText must itself be valid UTF-8; a stray 0xFF makes it fail.
  EXPECT_FALSE(EncodeText("bad \xFF", TextEncoding::kUTF16LE, &bytes));
}

}  // namespace
}  // namespace kestrune
