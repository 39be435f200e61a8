/*
 * Runs a ten-line config text through the parser and ApplyConfLines against a fake kext, then
 * checks the failure count, the messages and the state the filter ended with.
 */
#include "kext_standin/conf_reader.h"

#include <gtest/gtest.h>

#include "kext_client/fake_kext.h"
#include "platform/kernctl/kernctl_fake.h"

namespace kestrune {
namespace {

TEST(ConfReaderTest, AppliesKnownKeywordsAndReportsTheRest) {
  FakeKext kext;
  KestruneClient client(kext.control());
  auto lines = KestruneConf::ParseConfigText(
      "# header\n"
      "ksEnabled:1\n"
      "ksBlockAllOut: 12abc\n"
      "ksWhiteList:abc\n"
      "ksLogLevel:3\n"
      "ksBlockIncon:99999999999\n"
      "ksCheckHash:1\n"
      "ksFrobnicate:1\n"
      "ksAddApp:ssh/10.0.0.*/22\n"
      "junk\n");
  std::vector<std::string> messages;
  EXPECT_EQ(ApplyConfLines(lines, &client, &messages), 2u);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "line 8: unknown keyword ksFrobnicate:, skipped");
  EXPECT_EQ(messages[1], "line 10: no keyword, skipped: junk");
  kestrune_stats s = kext.stats();
  EXPECT_EQ(s.kextEnabled, 1);
  // The stored numbers show the conversion: " 12abc" skips the space and stops at the letter,
  // "abc" gives 0, and 99999999999 is held at 2147483647.
  EXPECT_EQ(s.blockAllOut, 12);
  EXPECT_EQ(s.whiteList, 0);
  EXPECT_EQ(s.logLevel, 3);
  EXPECT_EQ(s.blockIncon, 2147483647);
  EXPECT_EQ(s.checkHash, 1);
  EXPECT_EQ(kext.apps(), std::vector<std::string>{"ssh/10.0.0.*/22//"});

  // A refused line is reported and counted.
  kext.control()->Fail(FakeKernelControl::Op::kSetsockopt, EPERM, KESTRUNER_ADDAPP);
  messages.clear();
  // Only the ADDAPP option is made to fail, so the count is 1 and the ksEnabled line after the
  // refused one must still take effect.
  EXPECT_EQ(ApplyConfLines(KestruneConf::ParseConfigText("ksAddApp:curl\nksEnabled:0\n"), &client, &messages), 1u);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "line 1: the filter refused ksAddApp:curl");
  EXPECT_EQ(kext.stats().kextEnabled, 0);
}

}  // namespace
}  // namespace kestrune
