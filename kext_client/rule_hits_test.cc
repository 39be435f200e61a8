/*
 * Checks line parsing and time formatting with literal input.
 */
#include "kext_client/rule_hits.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(ParseRuleHits, TakesTheLastTwoFieldsAsTheNumbers) {
  std::map<std::string, RuleHitCount> h = ParseRuleHits(
      "curl/*/443//\t5\t1767139300000\n"
      "odd/*/*//with\ttab\t0\t0\n"  // a path may hold a tab
      "broken/*/*//\tx\t1\n"
      "short/*/*//\t3\n"
      "\t1\t2\n");
  // Two of the five lines stay: the third has "x" as its count, the fourth holds a single tab, and
  // the fifth starts with a tab, so its rule text is empty.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h["curl/*/443//"].count, 5u);
  EXPECT_EQ(h["curl/*/443//"].last_ms, 1767139300000);
  EXPECT_EQ(h["odd/*/*//with\ttab"].count, 0u);
  EXPECT_EQ(HitTimeText(0, false), "never");
  EXPECT_EQ(HitTimeText(0, true), "");
  EXPECT_EQ(HitTimeText(1767139300000, true), "2025-12-31T00:01:40Z");
}

}  // namespace
}  // namespace kestrune
