#include "notification_center/banner_queue.h"

#include <gtest/gtest.h>

#include <map>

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

// A connection's notification as the notifier delivers it: user info with
// the verdict and direction, so its banner speaks in words.
UserNotification Connection(const std::string& app, bool blocked, const std::string& port = "443",
                            const std::string& rule = "") {
  UserNotification n = Note(app, port);
  n.title = blocked ? "Block outcon" : "Allow outcon";
  n.userInfo["blocked"] = blocked ? "1" : "0";
  n.userInfo["direction"] = "out";
  n.userInfo["rule"] = rule;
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

TEST(BannerWordsTest, SayWhatHappenedAndWhatAClickDoes) {
  struct Case {
    std::map<std::string, std::string> info;
    std::string title, text;
  } cases[] = {
      {{{"app", "pip3"}, {"remoteAddr", "127.0.0.19"}, {"remotePort", "8080"}, {"blocked", "1"},
        {"direction", "out"}, {"rule", "0"}},
       "Blocked: pip3 \u2192 127.0.0.19:8080", "Click to unblock pip3"},
      // Incoming: the local port, not the client's passing one.
      {{{"app", "httpd"}, {"remoteAddr", "127.0.0.1"}, {"remotePort", "54666"}, {"blocked", "0"},
        {"direction", "in"}, {"localPort", "8080"}},
       "Allowed incoming: httpd \u2190 127.0.0.1, port 8080", "Click to add a rule for httpd"},
      {{{"app", "sshd"}, {"remoteAddr", "::1"}, {"remotePort", "22"}, {"blocked", "0"},
        {"direction", "out"}},
       "Allowed: sshd \u2192 [::1]:22", "Click to add a rule for sshd"},
      {{{"app", "curl"}, {"remoteAddr", "192.0.2.7"}, {"remotePort", "443"}, {"blocked", "1"},
        {"hostName", "example.org"}},
       "Blocked: curl \u2192 example.org:443", "Click to add a rule for curl"},
      // Whitelist mode: an allowed connection that a rule let through.
      {{{"app", "curl"}, {"remoteAddr", "192.0.2.7"}, {"remotePort", "443"}, {"blocked", "0"},
        {"rule", "3"}},
       "Allowed: curl \u2192 192.0.2.7:443", "Click to review the rule for curl"},
  };
  for (const Case& c : cases) {
    UserNotification n;
    n.title = "Block outcon";
    n.informativeText = "the Part's own text";
    n.userInfo = c.info;
    BannerWordsText words;
    ASSERT_TRUE(BannerWords(n, &words)) << c.title;
    EXPECT_EQ(words.title, c.title);
    EXPECT_EQ(words.text, c.text);
  }
  UserNotification plain = Note("curl");  // no verdict: not a connection's banner
  BannerWordsText words;
  EXPECT_FALSE(BannerWords(plain, &words));
}

TEST_F(BannerQueueTest, IncomingConnectionsFromPassingPortsJoinOneBanner) {
  auto incoming = [](const std::string& client_port) {
    UserNotification n;
    n.title = "Allow incon";
    n.informativeText = "httpd <- 127.0.0.1:" + client_port;
    n.userInfo = {{"app", "httpd"},       {"remoteAddr", "127.0.0.1"}, {"remotePort", client_port},
                  {"localPort", "8080"},  {"blocked", "0"},          {"direction", "in"}};
    return n;
  };
  std::vector<Show> first = Deliver(incoming("40001"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].title, "Allowed incoming: httpd \u2190 127.0.0.1, port 8080");
  for (int i = 2; i <= 200; ++i) EXPECT_TRUE(Deliver(incoming(std::to_string(40000 + i))).empty());
  EXPECT_EQ(q_.waiting(), 0u);
  Pass(seconds(1));
  BannerQueue::TickResult tick = q_.Tick(now_);
  ASSERT_EQ(tick.shows.size(), 1u);
  EXPECT_EQ(tick.shows[0].text, "Click to add a rule for httpd (\u00d7200)");
}

// A burst of allowed connections from many applications, with blocked
// ones among them: each blocked one is on screen at once, in the place of
// an allowed banner, and none is summed up.
TEST_F(BannerQueueTest, BlockedBannersTakeThePlaceOfAllowedOnesAndAreNeverSummedUp) {
  std::map<uint64_t, std::string> screen;  // what the server shows, by banner
  auto apply = [&](const std::vector<Show>& shows) {
    for (const Show& s : shows) {
      if (s.close) {
        EXPECT_EQ(screen.erase(s.banner), 1u) << "closes a banner not on screen";
        q_.Closed(s.banner, now_);  // the server's word of it changes nothing
      } else {
        screen[s.banner] = s.title;
      }
    }
    EXPECT_LE(screen.size(), 3u);
  };
  auto on_screen = [&](const std::string& title) {
    for (const auto& [id, t] : screen) {
      if (t == title) return true;
    }
    return false;
  };
  for (int i = 0; i < 1000; ++i) {
    apply(Deliver(Connection("flood" + std::to_string(i % 50), false, std::to_string(i))));
    if (i % 100 == 50) {
      std::string app = "blocked" + std::to_string(i / 100);
      apply(Deliver(Connection(app, true)));
      EXPECT_TRUE(on_screen("Blocked: " + app + " \u2192 192.0.2.7:443")) << app;
    }
    if (i % 10 == 0) {
      Pass(milliseconds(100));
      apply(q_.Tick(now_).shows);
    }
  }
  EXPECT_EQ(q_.waiting_blocked(), 0u);
}

TEST_F(BannerQueueTest, BlockedBannersWaitForEachOtherOnlyBriefly) {
  std::vector<uint64_t> first;
  for (int i = 0; i < 3; ++i) first.push_back(Deliver(Connection("b" + std::to_string(i), true))[0].banner);
  // A fourth while three young blocked banners are up: it waits ...
  EXPECT_TRUE(Deliver(Connection("b3", true)).empty());
  EXPECT_EQ(q_.waiting_blocked(), 1u);
  // ... and is summed up by no pile of allowed ones ...
  for (int i = 0; i < 30; ++i) Deliver(Connection("a" + std::to_string(i), false));
  EXPECT_EQ(q_.waiting_blocked(), 1u);
  // ... until the oldest blocked one has been up for a while.
  Pass(milliseconds(900));
  std::vector<Show> shows = q_.Tick(now_).shows;
  ASSERT_EQ(shows.size(), 2u);
  EXPECT_TRUE(shows[0].close);
  EXPECT_EQ(shows[0].banner, first[0]);
  EXPECT_EQ(shows[1].title, "Blocked: b3 \u2192 192.0.2.7:443");
  EXPECT_TRUE(shows[1].sound);
  EXPECT_EQ(q_.waiting_blocked(), 0u);
  EXPECT_EQ(q_.on_screen(), 3u);
}

TEST_F(BannerQueueTest, WhileCoveredBlockedOnesWaitAndComeFirst) {
  q_.SetCovered(true, now_);
  for (int i = 0; i < 30; ++i) Deliver(Connection("a" + std::to_string(i), false));
  Deliver(Connection("pip3", true, "8080", "0"));
  std::vector<Show> after = q_.SetCovered(false, now_);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].title, "Blocked: pip3 \u2192 192.0.2.7:8080");
  EXPECT_EQ(after[0].text, "Click to unblock pip3");
  ASSERT_GE(after.size(), 2u);
  EXPECT_TRUE(after[1].summary);
}

}  // namespace
}  // namespace kestrune
