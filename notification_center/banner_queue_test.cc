#include "notification_center/banner_queue.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Show = BannerQueue::Show;

UserNotification Note(const std::string& app, const std::string& port = "443") {
  UserNotification n;
  n.title = "Allow outcon";
  n.informativeText = app + " -> 192.0.2.7:" + port;
  n.soundName = NSUserNotificationDefaultSoundName;
  n.userInfo = {{"app", app}, {"remoteAddr", "192.0.2.7"}, {"remotePort", port}};
  return n;
}

class BannerQueueTest : public ::testing::Test {
 protected:
  std::vector<Show> Deliver(const UserNotification& n) { return q_.Deliver(n, now_); }
  void Pass(Clock::duration d) { now_ += d; }

  BannerQueue q_;
  Clock::time_point now_ = Clock::time_point() + seconds(1000);
};

TEST_F(BannerQueueTest, IdenticalNotificationsJoinOneBannerWithACount) {
  std::vector<Show> first = Deliver(Note("curl"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].replace);
  EXPECT_TRUE(first[0].sound);
  EXPECT_EQ(first[0].text, "curl -> 192.0.2.7:443");
  uint64_t banner = first[0].banner;

  // Within the update interval the count waits for the tick.
  UserNotification second = Note("curl");
  second.userInfo["appPath"] = "/usr/bin/curl";
  EXPECT_TRUE(Deliver(second).empty());
  EXPECT_EQ(q_.Newest(banner)->userInfo.at("appPath"), "/usr/bin/curl");
  Pass(milliseconds(600));
  BannerQueue::TickResult tick = q_.Tick(now_);
  ASSERT_EQ(tick.shows.size(), 1u);
  EXPECT_TRUE(tick.shows[0].replace);
  EXPECT_FALSE(tick.shows[0].sound);
  EXPECT_EQ(tick.shows[0].banner, banner);
  EXPECT_EQ(tick.shows[0].text, "curl -> 192.0.2.7:443 (\u00d72)");

  Pass(milliseconds(600));
  for (int i = 0; i < 10; ++i) Deliver(Note("curl"));
  Pass(milliseconds(600));
  tick = q_.Tick(now_);
  ASSERT_EQ(tick.shows.size(), 1u);
  EXPECT_EQ(tick.shows[0].text, "curl -> 192.0.2.7:443 (\u00d712)");
  EXPECT_EQ(q_.on_screen(), 1u);

  // Closed, then the same again within 60 s: shown anew with the count and
  // no sound; after 60 s a group of its own with its sound.
  EXPECT_TRUE(q_.Closed(banner, now_).empty());
  Pass(seconds(30));
  std::vector<Show> again = Deliver(Note("curl"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(again[0].replace);
  EXPECT_FALSE(again[0].sound);
  EXPECT_EQ(again[0].text, "curl -> 192.0.2.7:443 (\u00d713)");
  q_.Closed(again[0].banner, now_);
  Pass(seconds(61));
  std::vector<Show> fresh = Deliver(Note("curl"));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(fresh[0].sound);
  EXPECT_EQ(fresh[0].text, "curl -> 192.0.2.7:443");
  // A different text is a different banner.
  EXPECT_NE(Deliver(Note("curl", "80")).at(0).banner, fresh[0].banner);
}

TEST_F(BannerQueueTest, AtMostThreeOnScreenTheRestWaitInOrder) {
  std::vector<uint64_t> shown;
  for (const char* app : {"a", "b", "c", "d", "e"}) {
    for (const Show& s : Deliver(Note(app))) shown.push_back(s.banner);
  }
  EXPECT_EQ(shown.size(), 3u);
  EXPECT_EQ(q_.on_screen(), 3u);
  EXPECT_EQ(q_.waiting(), 2u);
  // A waiting group counts on, and shows its count when its turn comes.
  Deliver(Note("d"));
  std::vector<Show> next = q_.Closed(shown[1], now_);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].text, "d -> 192.0.2.7:443 (\u00d72)");
  EXPECT_TRUE(next[0].sound);
  // A banner closed twice, or never shown, frees nothing.
  EXPECT_TRUE(q_.Closed(shown[1], now_).empty());
  EXPECT_TRUE(q_.Closed(999, now_).empty());
  EXPECT_EQ(q_.on_screen(), 3u);
  next = q_.Closed(shown[0], now_);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].text, "e -> 192.0.2.7:443");
}

TEST_F(BannerQueueTest, MoreThanTwentyWaitingAreSummedUp) {
  std::vector<uint64_t> on_screen;
  for (int i = 0; i < 3; ++i) on_screen.push_back(Deliver(Note("s" + std::to_string(i)))[0].banner);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Deliver(Note("w" + std::to_string(i))).empty());
  EXPECT_EQ(q_.waiting(), 20u);
  Deliver(Note("w0"));  // joins a waiting group: still 20 groups
  EXPECT_EQ(q_.waiting(), 20u);
  Deliver(Note("w20"));  // the 21st: all are summed up in one
  EXPECT_EQ(q_.waiting(), 1u);
  std::vector<Show> shown = q_.Closed(on_screen[0], now_);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].summary);
  EXPECT_TRUE(q_.IsSummary(shown[0].banner));
  EXPECT_FALSE(shown[0].sound);
  EXPECT_EQ(q_.Newest(shown[0].banner), nullptr);
  EXPECT_EQ(shown[0].text, "22 more connections \u2014 open Recent Connections");
  uint64_t summary = shown[0].banner;

  // While it is on screen, the next pile adds to it in place.
  Pass(seconds(1));
  std::vector<Show> updates;
  for (int i = 0; i < 22; ++i) {
    for (const Show& s : Deliver(Note("x" + std::to_string(i)))) updates.push_back(s);
  }
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].banner, summary);
  EXPECT_TRUE(updates[0].replace);
  EXPECT_EQ(updates[0].text, "43 more connections \u2014 open Recent Connections");
  EXPECT_EQ(q_.waiting(), 1u);  // x21, the one after the collapse
  // Closed, it starts again from nothing.
  q_.Closed(summary, now_);
  EXPECT_EQ(q_.waiting(), 0u);
}

TEST_F(BannerQueueTest, NothingShowsOrChangesWhileCovered) {
  uint64_t a = Deliver(Note("a"))[0].banner;
  EXPECT_TRUE(q_.SetCovered(true, now_).empty());
  Pass(seconds(1));
  EXPECT_TRUE(Deliver(Note("a")).empty());
  EXPECT_TRUE(Deliver(Note("b")).empty());
  Pass(seconds(1));
  EXPECT_TRUE(q_.Tick(now_).shows.empty());
  std::vector<Show> after = q_.SetCovered(false, now_);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].banner, a);
  EXPECT_TRUE(after[0].replace);
  EXPECT_EQ(after[0].text, "a -> 192.0.2.7:443 (\u00d72)");
  EXPECT_FALSE(after[1].replace);
  EXPECT_EQ(after[1].text, "b -> 192.0.2.7:443");
}

TEST_F(BannerQueueTest, BannersPastTheirLifetimeAreDueForClosing) {
  uint64_t a = Deliver(Note("a"))[0].banner;
  Pass(seconds(5));
  uint64_t b = Deliver(Note("b"))[0].banner;
  Pass(seconds(8));
  BannerQueue::TickResult tick = q_.Tick(now_);
  EXPECT_EQ(tick.close, std::vector<uint64_t>{a});
  q_.Closed(a, now_);
  Pass(seconds(5));
  EXPECT_EQ(q_.Tick(now_).close, std::vector<uint64_t>{b});
}

}  // namespace
}  // namespace kestrune
