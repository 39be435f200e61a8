/*
 * Checks the text asl_log builds, by way of the in-memory client, and the standard error copy made
 * by the real syslog client.
 */
#include "platform/base/asl_fake.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

TEST(AslTest, PercentMIsTheDarwinErrorText) {
  FakeASLClient log;
  ASLMessage msg;
  errno = 61;  // Darwin ECONNREFUSED; on Linux 61 is ENODATA
  asl_log(&log, &msg, ASL_LEVEL_ERR, "Request failed: %m");
  EXPECT_EQ(errno, 61);
  errno = 32;
  // "%m" is replaced before printf formatting and takes no argument, so 7L belongs to "%ld".
  asl_log(&log, &msg, ASL_LEVEL_INFO, "100%% sure: %m, %ld", 7L);
  // A status outside the Darwin table still gets a text that shows its number.
  errno = -60005;
  asl_log(&log, &msg, ASL_LEVEL_ERR, "%m");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Request failed: Connection refused");
  EXPECT_EQ(lines[0].level, ASL_LEVEL_ERR);
  EXPECT_EQ(lines[1].text, "100% sure: Broken pipe, 7");
  EXPECT_EQ(lines[2].text, "Unknown error: -60005");
  EXPECT_EQ(asl_log(nullptr, &msg, ASL_LEVEL_ERR, "x"), -1);
}

TEST(AslTest, LongLinesAndLiteralPercentM) {
  FakeASLClient log;
  ASLMessage msg;
  // 3000 characters exceed asl_log's 512-byte stack buffer, so this line takes the path that
  // formats a second time into a sized string.
  std::string big(3000, 'z');
  asl_log(&log, &msg, ASL_LEVEL_DEBUG, "%s%%m", big.c_str());
  EXPECT_EQ(log.lines().at(0).text, big + "%m");
}

TEST(AslTest, SyslogClientCopiesToStderr) {
  ::testing::internal::CaptureStderr();
  {
    // With a null ident the facility name becomes the ident, which the first check below looks
    // for.
    auto client = asl_open(nullptr, "HelperTools", ASL_OPT_STDERR);
    auto msg = asl_new(ASL_TYPE_MSG);
    errno = 2;
    asl_log(client.get(), msg.get(), ASL_LEVEL_WARNING, "Some sockets in array will be ignored: %m");
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("HelperTools["), std::string::npos) << err;
  EXPECT_NE(err.find("] <Warning>: Some sockets in array will be ignored: No such file or directory\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace kestrune
