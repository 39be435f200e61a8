/*
 * Tests the history through its public calls, with notifications built by Note and clocks that
 * move only when a test moves them. The fixture's Add passes both clocks on, so a test can place a
 * repeat inside or outside the 60-second window without waiting. The cases cover joining and
 * order, the columns taken from user info, the filter, number parsing, eviction at the default
 * capacity, and the bracketed display text.
 */
#include "notification_center/notification_history.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using std::chrono::seconds;
using SysClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// A connection's notification as the notifier makes it: the host name the
// text shows, and the verdict, are in its user info.
UserNotification Note(const std::string& title, const std::string& text, const std::string& app,
                      const std::string& addr, const std::string& port,
                      const std::string& host = "") {
  UserNotification n;
  n.title = title;
  n.informativeText = text;
  // The verdict follows the title here, so a case in which the two disagree has to overwrite
  // "blocked" afterwards.
  bool blocked = title.starts_with("Block");
  n.userInfo = {{"app", app},           {"remoteAddr", addr}, {"remotePort", port},
                {"appPath", ""},        {"hostName", host},   {"blocked", blocked ? "1" : "0"}};
  if (blocked) n.interruptionLevel = NSUserNotificationInterruptionLevelCritical;
  return n;
}

// `wall_` is the time an entry shows and `now_` the time the group window is measured on; they
// advance separately, so a test that checks both must move both.
class HistoryTest : public ::testing::Test {
 protected:
  const HistoryEntry& Add(const UserNotification& n) { return h_.Add(n, wall_, now_); }
  NotificationHistory h_;
  SysClock::time_point wall_ = SysClock::now();
  SteadyClock::time_point now_ = SteadyClock::time_point() + seconds(1000);
};

TEST_F(HistoryTest, NewestFirstAndIdenticalOnesJoinWithinTheWindow) {
  Add(Note("Allow outcon", "curl -> 192.0.2.7:443", "curl", "192.0.2.7", "443"));
  now_ += seconds(10);
  Add(Note("Allow outcon", "git -> 192.0.2.8:22", "git", "192.0.2.8", "22"));
  // The curl entry is now 10 + 40 = 50 seconds old, still inside the window, so the next one joins
  // it and moves it ahead of git.
  now_ += seconds(40);
  wall_ += seconds(50);
  UserNotification again = Note("Allow outcon", "curl -> 192.0.2.7:443", "curl", "192.0.2.7", "443");
  again.userInfo["appPath"] = "/usr/bin/curl";
  Add(again);
  std::vector<const HistoryEntry*> rows = h_.Matching("");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->application, "curl");
  EXPECT_EQ(rows[0]->count, 2);
  EXPECT_EQ(rows[0]->time, wall_);
  EXPECT_EQ(rows[0]->newest.userInfo.at("appPath"), "/usr/bin/curl");
  EXPECT_EQ(rows[1]->application, "git");
  // Past the window since its last one: an entry of its own.
  now_ += seconds(61);
  // The join at 50 seconds restarted the window, and 61 seconds have passed since. The rows are
  // now the new curl entry, the joined one with count 2, and git.
  Add(again);
  rows = h_.Matching("");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->count, 1);
  EXPECT_EQ(rows[1]->count, 2);
  EXPECT_NE(rows[0]->id, rows[1]->id);
  // The older entry is still found by id, although its text now leads to the newer one for
  // joining.
  EXPECT_EQ(h_.Find(rows[1]->id), rows[1]);
}

TEST_F(HistoryTest, ColumnsAndFilter) {
  struct Case {
    UserNotification n;
    std::string address, host;
    bool blocked;
  } cases[] = {
      {Note("Allow outcon", "curl -> 192.0.2.7:443", "curl", "192.0.2.7", "443"), "192.0.2.7:443",
       "", false},
      {Note("Block incon", "sshd <- ::1:22", "sshd", "::1", "22"), "[::1]:22", "", true},
      {Note("Allow outcon", "firefox-esr -> Example.org:443", "firefox-esr", "192.0.2.9", "443",
            "Example.org"),
       "192.0.2.9:443", "Example.org", false},
      {Note("Block outcon", "my app -> host.lan:8080", "my app", "fe80::1", "8080", "host.lan"),
       "[fe80::1]:8080", "host.lan", true},
      // Nothing is read out of the text: a process named like a host shows
      // no host, and a verdict the title does not say is still the user
      // info's.
      {Note("Allow outcon", "evil.lan -> 192.0.2.3:80", "evil.lan", "192.0.2.3", "80"),
       "192.0.2.3:80", "", false},
  };
  // The title still says "Allow" while the user info says blocked, which shows that the verdict is
  // not taken from the title.
  cases[4].n.userInfo["blocked"] = "1";
  cases[4].blocked = true;
  for (const Case& c : cases) {
    // The reference is checked before the next Add, while its entry is certainly still kept.
    const HistoryEntry& e = Add(c.n);
    EXPECT_EQ(e.address, c.address) << c.n.informativeText;
    EXPECT_EQ(e.host, c.host) << c.n.informativeText;
    EXPECT_EQ(e.blocked, c.blocked) << c.n.informativeText;
    EXPECT_EQ(e.application, c.n.userInfo.at("app"));
  }
  auto apps = [&](const std::string& filter) {
    std::vector<std::string> out;
    for (const HistoryEntry* e : h_.Matching(filter)) out.push_back(e->application);
    return out;
  };
  EXPECT_EQ(apps("EXAMPLE"), std::vector<std::string>{"firefox-esr"});
  // Only titles hold "block", and the newer "my app" comes first. The evil.lan entry is blocked
  // too, but its title says "Allow", so it is not listed.
  EXPECT_EQ(apps("block"), (std::vector<std::string>{"my app", "sshd"}));
  EXPECT_EQ(apps("lan"), (std::vector<std::string>{"evil.lan", "my app"}));
  // The brackets exist only in the address column, as the text reads "::1:22"; "[fe80::1]" does
  // not hold "[::1]" either.
  EXPECT_EQ(apps("[::1]"), std::vector<std::string>{"sshd"});
  EXPECT_EQ(apps("nothing"), std::vector<std::string>{});
}

// The process, its executable and the local port come from the user info,
// the newest notification's when ones join; a malformed number is none, and
// the filter finds a row by its path.
TEST_F(HistoryTest, ProcessPathAndLocalPort) {
  UserNotification first = Note("Block incon", "httpd <- 127.0.0.1:8080", "httpd", "127.0.0.1", "51000");
  first.userInfo["pid"] = "4242";
  first.userInfo["appPath"] = "/usr/sbin/httpd";
  first.userInfo["localPort"] = "8080";
  first.userInfo["protocol"] = "TCP";
  const HistoryEntry& e = Add(first);
  EXPECT_EQ(e.protocol, "TCP");
  EXPECT_EQ(e.pid, 4242);
  EXPECT_EQ(e.path, "/usr/sbin/httpd");
  EXPECT_EQ(e.local_port, 8080);
  UserNotification again = first;
  again.userInfo["pid"] = "4343";
  // Title and text are unchanged and 5 seconds is within the window, so the changed pid does not
  // keep this one from joining.
  now_ += seconds(5);
  const HistoryEntry& joined = Add(again);
  EXPECT_EQ(joined.count, 2);
  EXPECT_EQ(joined.pid, 4343);
  // In turn: no digits, a sign, a letter after digits, and more digits than the limit of ten.
  for (const char* bad : {"", "-1", "12x", "99999999999"}) {
    // The bad value is part of the text too, so each round makes its own entry instead of joining
    // the one before.
    UserNotification n = Note("Allow outcon", std::string("odd ") + bad, "odd", "192.0.2.1", "1");
    n.userInfo["pid"] = bad;
    n.userInfo["localPort"] = bad;
    const HistoryEntry& o = Add(n);
    EXPECT_EQ(o.pid, 0) << bad;
    EXPECT_EQ(o.local_port, 0) << bad;
  }
  // The process name alone lacks the slash, so only the path "/usr/sbin/httpd" can match, and only
  // without regard to case.
  std::vector<const HistoryEntry*> rows = h_.Matching("SBIN/HT");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->application, "httpd");
}

TEST(DisplayConnectionText, BracketsAnIpv6AddressBeforeThePort) {
  struct Case {
    // `shown` is the expected text. In the localhost case the address does hold a colon, so it is
    // the host name that keeps the text as it is.
    std::string text, addr, port, host, shown;
  } cases[] = {
      {"sshd <- ::1:22", "::1", "22", "", "sshd <- [::1]:22"},
      {"curl -> 2001:db8::7:46578", "2001:db8::7", "46578", "", "curl -> [2001:db8::7]:46578"},
      {"curl -> 192.0.2.7:443", "192.0.2.7", "443", "", "curl -> 192.0.2.7:443"},
      // A host name in place of the address: nothing to bracket.
      {"curl -> localhost:8080", "::1", "8080", "localhost", "curl -> localhost:8080"},
  };
  for (const Case& c : cases) {
    UserNotification n = Note("Allow outcon", c.text, "x", c.addr, c.port, c.host);
    EXPECT_EQ(DisplayConnectionText(n), c.shown);
    // The brackets are for display only: the user info must keep the bare address.
    EXPECT_EQ(n.userInfo.at("remoteAddr"), c.addr);
  }
}

TEST_F(HistoryTest, KeepsTheLastTenThousand) {
  uint64_t first = 0;
  // Each text is different, so nothing joins and 10005 entries go in; the five oldest, p0 to p4,
  // are dropped and p5 is left at the back.
  for (int i = 0; i < 10005; ++i) {
    std::string app = "p" + std::to_string(i);
    const HistoryEntry& e = Add(Note("Allow outcon", app + " -> 192.0.2.7:443", app, "192.0.2.7", "443"));
    // The id is copied because the entry itself is freed before the loop ends.
    if (i == 0) first = e.id;
  }
  EXPECT_EQ(h_.size(), 10000u);
  EXPECT_EQ(h_.Find(first), nullptr);
  EXPECT_EQ(h_.Matching("").back()->application, "p5");
  // A forgotten entry's text starts a new one.
  EXPECT_EQ(Add(Note("Allow outcon", "p0 -> 192.0.2.7:443", "p0", "192.0.2.7", "443")).count, 1);
  // The clock never moved, so a key left behind for p0 would still have been within the window;
  // the count of 1 shows it went with its entry. Adding p0 again pushes out p5, so the size holds.
  EXPECT_EQ(h_.size(), 10000u);
}

}  // namespace
}  // namespace kestrune
