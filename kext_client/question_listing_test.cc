/*
 * Feeds hand-written listings to the two parsers, mixing good lines with malformed ones, to check
 * that a bad line is skipped without losing the good lines after it or their order.
 */
#include "kext_client/question_listing.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(QuestionListingTest, EveryWellFormedQuestionInOrder) {
  std::vector<QuestionLine> q = ParseQuestionListing(
      "7\t10\t1000\t1\tcurl\t/usr/bin/curl\tout\ttcp\t192.0.2.1\t443\t25\tdeny\n"
      "0\t11\t1000\t1\tbad\t/b\tout\ttcp\t192.0.2.1\t80\t25\tdeny\n"  // number 0
      "8\t12\n"                                                       // cut short
      "9\t13\t-1\t0\tdig\t/usr/bin/dig\tout\tudp\t2001:db8::1\t53\t3\tallow\n");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].id, 7u);
  EXPECT_EQ(q[0].command, "curl");
  EXPECT_EQ(q[0].port, 443);
  EXPECT_TRUE(q[0].default_blocked);
  // The line numbered 8 has two fields instead of twelve, so 9 comes directly after 7.
  EXPECT_EQ(q[1].id, 9u);
  EXPECT_EQ(q[1].uid, -1);
  EXPECT_EQ(q[1].address, "2001:db8::1");
  EXPECT_FALSE(q[1].default_blocked);
}

TEST(QuestionListingTest, KeptAnswersAndTheLinesSkipped) {
  std::vector<KeptAnswer> a = ParseKeptAnswers(
      "allow\trestart\tcurl\n"
      "deny\talways\tnc\n"
      "maybe\talways\tx\n"      // unknown verdict
      "deny\tforever\ty\n"      // unknown duration
      "deny\talways\t\n"        // no name
      "allow\talways\tssh\n");
  // Three of six lines survive; the nameless one does split into three fields, but its last is
  // empty.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].name, "curl");
  EXPECT_TRUE(a[0].allow);
  EXPECT_FALSE(a[0].for_good);
  EXPECT_EQ(a[1].name, "nc");
  EXPECT_FALSE(a[1].allow);
  EXPECT_TRUE(a[1].for_good);
  EXPECT_EQ(a[2].name, "ssh");
}

}  // namespace
}  // namespace kestrune
