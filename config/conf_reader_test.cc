#include "config/conf_reader.h"

#include <gtest/gtest.h>

#include "kext_client/fake_kext.h"
#include "platform/kernctl/kernctl_fake.h"

namespace kestrune {
namespace {

std::vector<ConfFileLine> Split(std::string_view bytes) {
  std::vector<ConfFileLine> lines;
  EXPECT_TRUE(SplitConfBytes(bytes, &lines));
  return lines;
}

ConfLoadResult Apply(std::string_view bytes, ConfTarget* target) {
  ConfLoadResult result;
  ApplyConfLines(Split(bytes), target, &result);
  return result;
}

TEST(ConfReaderTest, AppliesKnownKeywordsAndReportsTheRest) {
  FakeKext kext;
  KestruneClient client(kext.control());
  ClientConfTarget target(&client);
  ConfLoadResult r = Apply(
      "# header\n"
      "ksEnabled:1\n"
      "ksBlockAllOut: 12abc\n"
      "ksWhiteList:abc\n"
      "ksLogLevel:3\n"
      "ksBlockIncon:99999999999\n"
      "ksCheckHash:1\n"
      "ksFrobnicate:1\n"
      "ksAddApp:ssh/10.0.0.*/22\n"
      "junk\n",
      &target);
  EXPECT_EQ(r.failed, 2u);
  EXPECT_EQ(r.messages, (std::vector<std::string>{"line 8: unknown keyword ksFrobnicate:, skipped",
                                                  "line 10: no keyword, skipped: junk"}));
  kestrune_stats s = kext.stats();
  EXPECT_EQ(s.kextEnabled, 1);
  EXPECT_EQ(s.blockAllOut, 12);
  EXPECT_EQ(s.whiteList, 0);
  EXPECT_EQ(s.logLevel, 3);
  EXPECT_EQ(s.blockIncon, 2147483647);
  EXPECT_EQ(s.checkHash, 1);
  EXPECT_EQ(kext.apps(), std::vector<std::string>{"ssh/10.0.0.*/22//"});

  // A refused line is reported and counted; the others still go in.
  kext.control()->Fail(FakeKernelControl::Op::kSetsockopt, EPERM, KESTRUNER_ADDAPP);
  r = Apply("ksAddApp:curl\nksEnabled:0\n", &target);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.messages, std::vector<std::string>{"line 1: the filter refused ksAddApp:curl"});
  EXPECT_EQ(kext.stats().kextEnabled, 0);
}

// The filter ends up equal to the file: rules it holds that the file does
// not are removed, rules both hold are left alone (the file may write them
// without the trailing fields that the filter lists).
TEST(ConfReaderTest, RemovesTheRulesTheFileDoesNotHold) {
  FakeKext kext;
  kext.set_apps({"ssh/10.0.0.*/22//", "old/*/*//", "my app/*/*//", "gone/*/*//"});
  KestruneClient client(kext.control());
  ClientConfTarget target(&client);
  ConfLoadResult r = Apply(
      "ksEnabled:1\n"
      "ksAddApp:ssh/10.0.0.*/22\n"
      "ksAddApp:\"my app/*/*//\"\n"
      "ksAddApp:new/*/*//\n",
      &target);
  EXPECT_EQ(r.failed, 0u) << testing::PrintToString(r.messages);
  EXPECT_EQ(r.removed, 2u);
  EXPECT_EQ(kext.apps(),
            (std::vector<std::string>{"ssh/10.0.0.*/22//", "my app/*/*//", "new/*/*//"}));
  EXPECT_EQ(kext.control()->CountCalls(FakeKernelControl::Op::kSetsockopt, KESTRUNER_DELAPP), 2u);

  // A file without rules empties the list.
  r = Apply("ksEnabled:0\n", &target);
  EXPECT_EQ(r.removed, 3u);
  EXPECT_TRUE(kext.apps().empty());

  // When the filter's list cannot be read nothing is removed, and it counts
  // as a failure; the file's lines are applied all the same.
  kext.set_apps({"old/*/*//"});
  kext.control()->Fail(FakeKernelControl::Op::kGetsockopt, EIO, KESTRUNER_GETAPP);
  r = Apply("ksAddApp:new\n", &target);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(kext.apps(), (std::vector<std::string>{"old/*/*//", "new/*/*//"}));
}

// Lines that cannot be applied as they stand: each is refused with a message
// naming it, every other line still applies, and a line that could not be
// decoded keeps the filter's other rules (it may have been one of them).
TEST(ConfReaderTest, RefusesBadLinesAndAppliesTheOthers) {
  struct Case {
    const char* what;
    std::string bad_line;
    std::string message;
    bool removes;
  };
  const Case cases[] = {
      {"NUL inside a rule", std::string("ksAddApp:nul\0app/*/*//", 22),
       "line 2: holds a NUL byte, skipped", true},
      {"NUL inside a switch", std::string("ksCheckHash:1\0", 14), "line 2: holds a NUL byte, skipped",
       true},
      {"empty rule", "ksAddApp:", "line 2: empty rule, skipped", true},
      {"empty quoted rule", "ksAddApp:  \"\"", "line 2: empty rule, skipped", true},
      {"byte that is not UTF-8", "ksAddApp:caf\xE9/*/*//", "line 2: not UTF-8 text, skipped", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKext kext;
    kext.set_apps({"old/*/*//"});
    KestruneClient client(kext.control());
    ClientConfTarget target(&client);
    ConfLoadResult r = Apply("ksEnabled:1\n" + c.bad_line + "\nksAddApp:ssh\n", &target);
    EXPECT_EQ(r.failed, 1u);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back(), c.message);
    EXPECT_EQ(kext.stats().kextEnabled, 1);
    if (c.removes) {
      EXPECT_EQ(kext.apps(), std::vector<std::string>{"ssh/*/*//"});
    } else {
      EXPECT_EQ(kext.apps(), (std::vector<std::string>{"old/*/*//", "ssh/*/*//"}));
    }
  }
}

TEST(ConfReaderTest, SplitsLinesAsTheModelDoes) {
  // A decodable file gives the model's records, byte-order mark and all.
  std::vector<ConfFileLine> lines = Split("\xEF\xBB\xBFksEnabled: 1\r\n#x\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], ConfigLineRecord::Keyword("ksEnabled:", "1\r"));
  EXPECT_EQ(lines[1], ConfigLineRecord::Comment("#x"));
  EXPECT_EQ(lines[2], ConfigLineRecord::Comment(""));
  // One bad line costs only that line, also with a byte-order mark.
  lines = Split("\xEF\xBB\xBFksEnabled:1\n\xFF\n\"ksAddApp:a b\"");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], ConfigLineRecord::Keyword("ksEnabled:", "1"));
  EXPECT_FALSE(lines[1].has_value());
  EXPECT_EQ(lines[2], ConfigLineRecord::Keyword("ksAddApp:", "a b"));
  // UTF-16 that does not decode has no lines.
  EXPECT_FALSE(SplitConfBytes(std::string("\xFF\xFE\x00\xD8", 4), &lines));
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Records what reaches the filter, in order; refuses the rules named "no".
class RecordingTarget : public ConfTarget {
 public:
  bool Reachable() override { return true; }
  bool SetSwitch(const FilterOption& sw, KextWord value) override {
    calls.push_back(std::string(sw.keyword) + std::to_string(value));
    return true;
  }
  bool AddApp(std::string_view rule) override {
    calls.push_back("add " + std::string(rule));
    return rule.substr(0, 3) != "no/";
  }
  bool RemoveApp(std::string_view) override { return true; }
  std::optional<std::string> ReadApps() override { return std::string(); }
  void AddApps(const std::vector<std::string_view>& rules, std::vector<bool>* taken) override {
    std::string call = "adds";
    taken->clear();
    for (std::string_view r : rules) {
      call += " " + std::string(r);
      taken->push_back(r.substr(0, 3) != "no/");
    }
    calls.push_back(call);
  }
  std::vector<std::string> calls;
};

// Rule lines in a row go together, and every other line keeps its place
// among them: the filter sees the file's changes in the file's order, and
// a refused rule is named by its own line.
TEST(ConfReaderTest, RulesInARowGoTogetherInTheFilesOrder) {
  RecordingTarget target;
  ConfLoadResult r = Apply(
      "ksAddApp:a/*/*//\n"
      "# a comment between rules\n"
      "ksAddApp:no/*/*//\n"
      "ksWhiteList:1\n"
      "ksAddApp:c/*/*//\n"
      "ksAddApp:\n"
      "ksAddApp:d/*/*//\n",
      &target);
  EXPECT_EQ(target.calls, (std::vector<std::string>{"adds a/*/*// no/*/*//", "ksWhiteList:1",
                                                    "adds c/*/*//", "adds d/*/*//"}));
  EXPECT_EQ(r.failed, 2u);
  EXPECT_EQ(r.messages, (std::vector<std::string>{"line 3: the filter refused ksAddApp:no/*/*//",
                                                  "line 6: empty rule, skipped"}));
}

}  // namespace
}  // namespace kestrune
