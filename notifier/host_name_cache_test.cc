/*
 * Checks expiry with a clock moved by hand, and the size bound with a capacity of three.
 */
#include "notifier/host_name_cache.h"

#include <gtest/gtest.h>

#include "platform/base/clock_fake.h"

namespace kestrune {
namespace {

TEST(HostNameCacheTest, KeepsAnswersAndFailuresUntilTheyExpire) {
  FakeClock clock;
  HostNameCache cache(std::chrono::seconds(60), 4096, &clock);
  std::optional<std::string> answer;
  EXPECT_FALSE(cache.Find("4abcd", &answer));
  cache.Store("4abcd", std::string("host.example"));
  // A kept failure must differ from a miss: Find returns true with no name.
  cache.Store("4efgh", std::nullopt);
  ASSERT_TRUE(cache.Find("4abcd", &answer));
  EXPECT_EQ(answer, "host.example");
  ASSERT_TRUE(cache.Find("4efgh", &answer));
  EXPECT_FALSE(answer.has_value());
  // Exactly the ttl: an entry is already stale at its expiry time, not just after it.
  clock.Advance(std::chrono::seconds(60));
  EXPECT_FALSE(cache.Find("4abcd", &answer));
  EXPECT_FALSE(cache.Find("4efgh", &answer));
}

TEST(HostNameCacheTest, StaysWithinItsCapacity) {
  HostNameCache cache(std::chrono::seconds(60), 3);
  // Storing 3, 6 and 9 each finds three entries and clears them, so only "9" is left.
  for (int i = 0; i < 10; ++i) cache.Store(std::to_string(i), std::string("h"));
  std::optional<std::string> answer;
  EXPECT_TRUE(cache.Find("9", &answer));
  EXPECT_FALSE(cache.Find("0", &answer));
}

}  // namespace
}  // namespace kestrune
