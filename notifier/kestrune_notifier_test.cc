#include "notifier/kestrune_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kext_client/fake_kext.h"
#include "notifier/test_util.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"
#include "platform/kernctl/kernctl_fake.h"
#include "platform/process/event_lookups_fake.h"
#include "platform/ui/ui_fake.h"
#include "platform/ui/user_files_fake.h"

namespace kestrune {
namespace {

class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() : notifier_(&center_, kext_.control(), &lookups_) {
    KestruneNotifier::notifyAllowedConns(true);
    KestruneNotifier::notifyBlockedConns(true);
    KestruneNotifier::resolveHostname(false);
    lookups_.paths[4242] = "/usr/bin/curl";
  }
  ~NotifierTest() override { KestruneNotifier::resolveHostname(true); }

  void Send(const EventSpec& s) {
    kestrune_info info = MakeInfo(s);
    notifier_.TLENotify(&info);
  }
  UserNotification Last() {
    auto d = center_.delivered();
    EXPECT_FALSE(d.empty());
    return d.empty() ? UserNotification{} : d.back();
  }

  FakeKext kext_;
  FakeEventLookups lookups_;
  FakeUserNotificationCenter center_;
  KestruneNotifier notifier_;
};

TEST_F(NotifierTest, TitlesAndArrowsByKindAndVerdict) {
  struct Case {
    uint32_t kind, blocked;
    const char* title;
    const char* message;
  } cases[] = {
      {1, 0, "Allow outcon", "curl -> 192.0.2.7:443"},
      {1, 7, "Block outcon", "curl -> 192.0.2.7:443"},
      {2, 0, "Allow incon", "curl <- 192.0.2.7:443"},
      {2, 1, "Block incon", "curl <- 192.0.2.7:443"},
  };
  for (const Case& c : cases) {
    EventSpec s;
    s.kind = c.kind;
    s.blocked = c.blocked;
    Send(s);
    UserNotification n = Last();
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.informativeText, c.message);
    // Blocked ones are urgent and carry their own image; the user info is
    // the same for both.
    bool blocked = c.blocked != 0;
    EXPECT_EQ(n.interruptionLevel, blocked ? NSUserNotificationInterruptionLevelCritical
                                           : NSUserNotificationInterruptionLevelActive);
    EXPECT_EQ(n.contentImageName, blocked ? "kestrune_tiny_blocked.tiff" : "");
    EXPECT_EQ(n.userInfo.at("blocked"), blocked ? "1" : "0");
    EXPECT_EQ(n.userInfo.at("direction"), c.kind == 1 ? "out" : "in");
    EXPECT_EQ(n.userInfo.size(), 9u);
  }
  for (uint32_t kind : {0u, 3u, 0xffffffffu}) {
    EventSpec s;
    s.kind = kind;
    Send(s);
  }
  EXPECT_EQ(center_.count(), 4);
  notifier_.TLENotify(nullptr);
  EXPECT_EQ(center_.count(), 4);
}

TEST_F(NotifierTest, SwitchedOffVerdictMakesNoLookups) {
  KestruneNotifier::notifyAllowedConns(false);
  KestruneNotifier::resolveHostname(true);
  Send(EventSpec{});
  EXPECT_EQ(center_.count(), 0);
  EXPECT_EQ(lookups_.name_lookups, 0);
  EXPECT_EQ(lookups_.path_lookups, 0);
  EventSpec blocked;
  blocked.blocked = 1;
  Send(blocked);
  EXPECT_EQ(Last().title, "Block outcon");
  KestruneNotifier::notifyBlockedConns(false);
  Send(blocked);
  EXPECT_EQ(center_.count(), 1);
}

TEST_F(NotifierTest, IPv4MessageAndUserInfo) {
  Send(EventSpec{});
  UserNotification n = Last();
  EXPECT_EQ(n.informativeText, "curl -> 192.0.2.7:443");
  EXPECT_EQ(n.subtitle, "");
  EXPECT_EQ(n.soundName, NSUserNotificationDefaultSoundName);
  EXPECT_EQ(n.userInfo.at("app"), "curl");
  EXPECT_EQ(n.userInfo.at("remoteAddr"), "192.0.2.7");
  EXPECT_EQ(n.userInfo.at("remotePort"), "443");
  EXPECT_EQ(n.userInfo.at("appPath"), "/usr/bin/curl");
  EXPECT_EQ(n.userInfo.at("hostName"), "");
  EXPECT_EQ(n.userInfo.at("blocked"), "0");
  EXPECT_EQ(n.userInfo.at("pid"), "4242");
  EXPECT_EQ(n.userInfo.at("direction"), "out");
  EXPECT_EQ(n.userInfo.at("rule"), "");
  EXPECT_EQ(n.userInfo.size(), 9u) << "no protocol word: no protocol";
  EXPECT_EQ(lookups_.name_lookups, 0);
  // With a local endpoint, its port too (the listening port of an incoming
  // one); a process the filter could not name has no pid.
  EventSpec incoming;
  incoming.kind = 2;
  incoming.local_port = 8080;
  incoming.pid = -1;
  incoming.protocol = IPPROTO_UDP;
  Send(incoming);
  n = Last();
  EXPECT_EQ(n.userInfo.at("localPort"), "8080");
  EXPECT_EQ(n.userInfo.count("pid"), 0u);
  EXPECT_EQ(n.userInfo.at("protocol"), "UDP");
  EXPECT_EQ(n.userInfo.at("direction"), "in");

  // One that a rule decided: the filter's word of the rule, for the click.
  EventSpec decided;
  decided.blocked = 1;
  decided.matched_rule = 3;
  Send(decided);
  EXPECT_EQ(Last().userInfo.at("rule"), "2");
}

TEST_F(NotifierTest, IPv6ForEveryFamilyButTwo) {
  for (int32_t family : {30, 10, 0, 99, -1}) {
    EventSpec s;
    s.kind = 2;
    s.family = family;
    s.addr = "::1";
    s.port = 22;
    s.name = "sshd";
    Send(s);
    EXPECT_EQ(Last().informativeText, "sshd <- ::1:22") << family;
    EXPECT_EQ(Last().userInfo.at("remoteAddr"), "::1");
  }
  EventSpec s;
  s.family = 0;
  s.addr = "2001:db8::42";
  s.port = 65535;
  Send(s);
  EXPECT_EQ(Last().informativeText, "curl -> 2001:db8::42:65535");
}

// The message shows the name; "remoteAddr" stays the address, and
// "hostName" says what the message shows in its place.
TEST_F(NotifierTest, HostNameInMessageAndApartInUserInfo) {
  KestruneNotifier::resolveHostname(true);
  lookups_.names["192.0.2.7"] = "www.example.org";
  Send(EventSpec{});
  EXPECT_EQ(Last().informativeText, "curl -> www.example.org:443");
  EXPECT_EQ(Last().userInfo.at("remoteAddr"), "192.0.2.7");
  EXPECT_EQ(Last().userInfo.at("hostName"), "www.example.org");
  EXPECT_EQ(lookups_.last_family, AF_INET);
  EXPECT_EQ(lookups_.last_salen, 16);  // the address's own first byte

  lookups_.names["2001:db8::1"] = "six.example.org";
  EventSpec six;
  six.family = 99;
  six.addr = "2001:db8::1";
  Send(six);
  EXPECT_EQ(Last().informativeText, "curl -> six.example.org:443");
  EXPECT_EQ(lookups_.last_family, AF_INET6);
  EXPECT_EQ(lookups_.last_salen, 28);
}

// A resolver's name is outside input: one with a terminal escape or a
// bidirectional control, or one that is another address's text, is not
// shown; the address is, and the history keeps no name.
TEST_F(NotifierTest, AnUnfitHostNameLeavesTheAddress) {
  KestruneNotifier::resolveHostname(true);
  struct Case {
    const char* addr;
    const char* name;
  } cases[] = {
      {"192.0.2.11", "evil\x1b[2J.example"},
      {"192.0.2.12", "gro.elpmaxe\u202e.example"},
      {"192.0.2.13", "203.0.113.9"},
  };
  for (const Case& c : cases) {
    lookups_.names[c.addr] = c.name;
    EventSpec s;
    s.addr = c.addr;
    Send(s);
    EXPECT_EQ(Last().informativeText, std::string("curl -> ") + c.addr + ":443") << c.addr;
    EXPECT_EQ(Last().userInfo.at("hostName"), "") << c.addr;
  }
}

TEST_F(NotifierTest, FailedLookupLogsAndKeepsNumericText) {
  KestruneNotifier::resolveHostname(true);
  CapturingLogSink log;
  EventSpec s;
  s.addr = "198.51.100.1";
  Send(s);
  EXPECT_EQ(Last().informativeText, "curl -> 198.51.100.1:443");
  EXPECT_EQ(log.Count("could not resolve hostname"), 1u);
  // An address without a name gives its numeric text, and that is no failure.
  // (Another address: the answer for the first one is remembered.)
  lookups_.numeric_fallback = true;
  log.Clear();
  s.addr = "198.51.100.2";
  Send(s);
  EXPECT_EQ(Last().informativeText, "curl -> 198.51.100.2:443");
  EXPECT_EQ(log.Count("could not resolve hostname"), 0u);
  EXPECT_EQ(Last().userInfo.at("hostName"), "") << "the numeric text is no host name";
}

// Every lookup is a DNS query, which the filter reports as an event of its
// own; resolving each event anew would feed on itself for ever.
TEST_F(NotifierTest, RepeatedAddressIsLookedUpOnce) {
  KestruneNotifier::resolveHostname(true);
  lookups_.names["192.0.2.7"] = "www.example.org";
  CapturingLogSink log;
  EventSpec s;
  for (int i = 0; i < 5; ++i) Send(s);
  EXPECT_EQ(lookups_.name_lookups, 1);
  EXPECT_EQ(Last().informativeText, "curl -> www.example.org:443");
  EventSpec unknown;
  unknown.addr = "203.0.113.9";
  for (int i = 0; i < 3; ++i) Send(unknown);
  EXPECT_EQ(lookups_.name_lookups, 2);  // a failed lookup is remembered too
  EXPECT_EQ(log.Count("could not resolve hostname"), 1u);  // once for the address
  EventSpec six;
  six.family = 99;
  six.addr = "::ffff:192.0.2.7";  // other family, other address bytes
  Send(six);
  EXPECT_EQ(lookups_.name_lookups, 3);
}

// A name that comes within the wait is shown at once; one that comes later
// leaves the event with its address and shows in a later event.
TEST_F(NotifierTest, SlowResolverNeverHoldsUpAnEvent) {
  using namespace std::chrono_literals;
  KestruneNotifier::resolveHostname(true);
  CapturingLogSink log;
  lookups_.names = {{"192.0.2.7", "quick.example"}, {"198.51.100.1", "slow.example"}};
  lookups_.delays["192.0.2.7"] = 20ms;
  Send(EventSpec{});
  EXPECT_EQ(Last().informativeText, "curl -> quick.example:443");

  lookups_.Hold();
  EventSpec slow;
  slow.addr = "198.51.100.1";
  Send(slow);
  EXPECT_EQ(Last().informativeText, "curl -> 198.51.100.1:443");
  EXPECT_EQ(Last().userInfo.at("remoteAddr"), "198.51.100.1");
  lookups_.Release();
  ASSERT_TRUE(lookups_.WaitForReturns(2, 10s));
  // The answer is kept by the lookup's own thread just after it returns.
  for (int i = 0; i < 500 && Last().informativeText != "curl -> slow.example:443"; ++i) {
    std::this_thread::sleep_for(2ms);
    Send(slow);
  }
  EXPECT_EQ(Last().informativeText, "curl -> slow.example:443");
  EXPECT_EQ(lookups_.name_lookups, 2);  // the later events started none
  // Logged for the event that went without its name, once.
  EXPECT_EQ(log.Count("could not resolve hostname"), 1u);
}

// While every lookup thread waits on a silent resolver, a new address is
// shown at once, its lookup waiting for a thread.
TEST_F(NotifierTest, BusyLookupsGiveTheAddressAtOnce) {
  using namespace std::chrono_literals;
  KestruneNotifier::resolveHostname(true);
  CapturingLogSink log;
  lookups_.Hold();
  for (int i = 1; i <= 5; ++i) {
    EventSpec s;
    s.addr = "203.0.113." + std::to_string(i);
    Send(s);
    EXPECT_EQ(Last().informativeText, "curl -> " + s.addr + ":443");
  }
  ASSERT_TRUE(lookups_.WaitForLookups(4, 10s));
  EXPECT_EQ(lookups_.name_lookups, 4);  // the fifth waits for a thread
  EXPECT_EQ(center_.count(), 5);
  EXPECT_EQ(log.Count("could not resolve hostname"), 5u);
  lookups_.Release();
  EXPECT_TRUE(lookups_.WaitForReturns(5, 10s));
}

TEST_F(NotifierTest, PathLimitAndMissingPath) {
  struct Case {
    std::string path;
    bool kept;
  } cases[] = {
      {"/" + std::string(799, 'a'), true},   // 800 characters
      {"/" + std::string(800, 'a'), false},  // 801
      // 800 UTF-16 units in 1199 bytes: counted in characters, not bytes.
      {"/" + std::string(599, 'b') + [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
         return s;
       }(),
       true},
      // A character outside the BMP counts twice.
      {"/" + std::string(797, 'c') + "\xF0\x9F\x98\x80", true},
      {"/" + std::string(798, 'c') + "\xF0\x9F\x98\x80", false},
  };
  for (const Case& c : cases) {
    lookups_.paths[4242] = c.path;
    Send(EventSpec{});
    EXPECT_EQ(Last().userInfo.at("appPath"), c.kept ? c.path : "") << c.path.size();
  }
  lookups_.paths.clear();
  Send(EventSpec{});
  EXPECT_EQ(Last().userInfo.at("appPath"), "");
  EXPECT_EQ(center_.count(), 6);
}

TEST_F(NotifierTest, ProcessNameWithoutNulAndInvalidUtf8) {
  EventSpec s;
  s.name = "abcdefghijklmnopq";  // all 17 bytes, no NUL
  Send(s);
  EXPECT_EQ(Last().userInfo.at("app"), "abcdefghijklmnopq");
  EXPECT_EQ(Last().informativeText, "abcdefghijklmnopq -> 192.0.2.7:443");
  s.name = "bad\xff\xfename";
  Send(s);
  EXPECT_EQ(Last().userInfo.at("app"), "bad\xEF\xBF\xBD\xEF\xBF\xBDname");
  lookups_.paths[4242] = "/opt/x\xff";
  Send(EventSpec{});
  EXPECT_EQ(Last().userInfo.at("appPath"), "/opt/x\xEF\xBF\xBD");
}

class NotifierIgnoreTest : public NotifierTest {
 protected:
  void LoadList(const std::string& xml) {
    files_.PutFile(
        "/home/user/Library/Application Support/com.corvitan.KestruneNotify/NotifyIgnoreList.plist",
        xml);
    list_ = std::make_unique<KestruneNotifyIgnoreList>(&files_, &ui_);
    notifier_.setKsNotifyIgnoreList(list_.get());
  }
  bool Reported(const std::string& name) {
    long before = center_.count();
    EventSpec s;
    s.name = name;
    Send(s);
    return center_.count() > before;
  }
  FakeUserFiles files_;
  FakeUserInterface ui_;
  std::unique_ptr<KestruneNotifyIgnoreList> list_;
};

TEST_F(NotifierIgnoreTest, ExactNameAfterTrimming) {
  EXPECT_TRUE(Reported("Mail"));  // no list set: nothing is ignored
  LoadList(
      "<plist><array><dict><key>name</key><string>Mail</string></dict>"
      "<dict><key>name</key><string>Other</string><key>path</key><string>/x</string></dict>"
      "<string>Loose</string><dict><key>name</key><integer>3</integer></dict>"
      "<dict><key>name</key><string>bad\xEF\xBF\xBD</string></dict>"
      "</array></plist>");
  EXPECT_FALSE(Reported("Mail"));
  EXPECT_FALSE(Reported("Mail   "));
  EXPECT_FALSE(Reported(" \tMail"));
  EXPECT_TRUE(Reported("mail"));
  EXPECT_TRUE(Reported("Mail2"));
  EXPECT_TRUE(Reported("Mail\n"));  // a line end is no blank
  EXPECT_TRUE(Reported("Other"));   // its entry has a second key
  EXPECT_TRUE(Reported("Loose"));
  EXPECT_TRUE(Reported("3"));
  EXPECT_FALSE(Reported("bad\xff"));  // the shown text is what is tested
  // The user info keeps the untrimmed name.
  EXPECT_TRUE(Reported("mail  "));
  EXPECT_EQ(Last().userInfo.at("app"), "mail  ");
}

TEST_F(NotifierTest, ReceiveLoopEndsOnShortRecordOrError) {
  KestruneNotifier monitored(&center_, kext_.control(), &lookups_);
  ASSERT_GE(monitored.gKSSoket(), 0);
  kext_.control()->QueueEvent(InfoBytes(MakeInfo(EventSpec{})));
  kext_.control()->QueueEvent(InfoBytes(MakeInfo(EventSpec{})).substr(0, 147));
  kext_.control()->QueueEvent(InfoBytes(MakeInfo(EventSpec{})));
  monitored.readNetworkActivity();
  EXPECT_EQ(center_.count(), 1);
  // The third record stays unread: monitoring has ended for good.
  EXPECT_EQ(kext_.control()->CountCalls(FakeKernelControl::Op::kRecv), 2u);

  monitored.setGKSSoket(-1);
  kext_.control()->ClearCalls();
  monitored.readNetworkActivity();
  auto calls = kext_.control()->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fd, -1);
  EXPECT_EQ(center_.count(), 1);
}

TEST_F(NotifierTest, MonitoringFailureLeavesMinusOne) {
  kext_.control()->set_registered(false);
  CapturingLogSink log;
  KestruneNotifier unmonitored(&center_, kext_.control(), &lookups_);
  EXPECT_EQ(unmonitored.gKSSoket(), -1);
  unmonitored.readNetworkActivity();
  EXPECT_EQ(center_.count(), 0);
}

// The monitoring channel ends, or never opened: the notifier says so once,
// keeps trying to open one, delivers again once it has one, and closes every
// channel that ended.
TEST_F(NotifierTest, MonitoringResumesWhenTheFilterComesBack) {
  using namespace std::chrono_literals;
  const std::set<int> open_before = kext_.control()->open_fds();  // the fixture's channel
  kext_.control()->set_registered(false);
  CapturingLogSink log;
  KestruneNotifier monitored(&center_, kext_.control(), &lookups_);
  ASSERT_EQ(monitored.gKSSoket(), -1);
  monitored.setRetryDelays(5ms, 20ms);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> changes;
  monitored.setMonitoringObserver([&](bool monitoring) {
    std::lock_guard<std::mutex> lock(mu);
    changes.push_back(monitoring);
    cv.notify_all();
  });
  auto wait_for_changes = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return changes.size() >= n; });
  };
  std::thread worker([&] { monitored.monitorNetworkActivity(); });
  // Also when an assertion below ends the test early.
  struct Joiner {
    KestruneNotifier* n;
    std::thread* t;
    ~Joiner() {
      n->stopMonitoring();
      if (t->joinable()) t->join();
    }
  } joiner{&monitored, &worker};

  ASSERT_TRUE(wait_for_changes(1));
  for (int i = 0; i < 5000 && kext_.control()->CountCalls(FakeKernelControl::Op::kIoctl) < 3; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(kext_.control()->CountCalls(FakeKernelControl::Op::kIoctl), 3u);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(changes, std::vector<bool>{false});  // once, however many attempts
  }
  EXPECT_EQ(kext_.control()->open_fds(), open_before);

  // The filter comes back with an event waiting; the fake then ends the
  // channel after it, so monitoring goes on flapping until stopped.
  kext_.control()->QueueEvent(InfoBytes(MakeInfo(EventSpec{})));
  kext_.control()->set_registered(true);
  ASSERT_TRUE(wait_for_changes(3));
  monitored.stopMonitoring();
  worker.join();
  EXPECT_EQ(center_.count(), 1);
  std::vector<bool> seen;
  {
    std::lock_guard<std::mutex> lock(mu);
    seen = changes;
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i % 2 == 1) << i;
  size_t resumed = (seen.size()) / 2;
  EXPECT_EQ(log.Count("KestruneNotify: the filter is not running"), seen.size() - resumed);
  EXPECT_EQ(log.Count("KestruneNotify: monitoring the filter again"), resumed);
  // Said in words, naming where the filter's control would be; the first
  // attempt at start and the failed ones after it wrote nothing of their own.
  EXPECT_EQ(log.Count(NoFilterMessage()), seen.size() - resumed);
  EXPECT_NE(NoFilterMessage().find("(no control at " + RootPath("/var/run/kernctl") +
                                   "/com.corvitan.kext.kestrunenke)"),
            std::string::npos);
  EXPECT_EQ(log.Count("CTLIOCGINFO"), 0u);
  // Only a channel still open at the stop may remain, and it is gKSSoket's.
  std::set<int> open;
  for (int fd : kext_.control()->open_fds()) {
    if (open_before.count(fd) == 0) open.insert(fd);
  }
  EXPECT_LE(open.size(), 1u);
  if (!open.empty()) {
    EXPECT_EQ(*open.begin(), monitored.gKSSoket());
  }
}

// A stop ends a wait between attempts at once, however long it would be.
TEST_F(NotifierTest, StopEndsTheWaitForTheFilter) {
  using namespace std::chrono_literals;
  kext_.control()->set_registered(false);
  CapturingLogSink log;
  KestruneNotifier monitored(&center_, kext_.control(), &lookups_);
  monitored.setRetryDelays(60s, 60s);
  std::atomic<bool> waiting{false};
  monitored.setMonitoringObserver([&](bool monitoring) { waiting = !monitoring; });
  std::thread worker([&] { monitored.monitorNetworkActivity(); });
  for (int i = 0; i < 10000 && !waiting; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(waiting);
  auto start = std::chrono::steady_clock::now();
  monitored.stopMonitoring();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(NotifierTest, ApplicationListQuestions) {
  kext_.set_apps({"MyApp/*/*//", "Mail/192.0.2.7/443//"});
  EXPECT_TRUE(notifier_.isAppInList("App/*/*//"));  // a substring counts
  EXPECT_TRUE(notifier_.isAppInList("Mail/192.0.2.7/443//"));
  EXPECT_FALSE(notifier_.isAppInList("Mail/*/*//"));
  EXPECT_TRUE(notifier_.addApp("Mail/*/*//"));
  EXPECT_TRUE(notifier_.isAppInList("Mail/*/*//"));
  EXPECT_TRUE(notifier_.removeApp("Mail/*/*//"));
  EXPECT_FALSE(notifier_.isAppInList("Mail/*/*//"));
  kext_.control()->Fail(FakeKernelControl::Op::kGetsockopt, EIO);
  CapturingLogSink log;
  EXPECT_FALSE(notifier_.isAppInList("MyApp/*/*//"));
  EXPECT_FALSE(notifier_.isCheckHash());
  kext_.control()->ClearFailures();
  kestrune_stats st{};
  st.checkHash = 1;
  kext_.set_stats(st);
  EXPECT_TRUE(notifier_.isCheckHash());
}

// The worker tests the list while the main thread edits it (run under
// ThreadSanitizer to see that they never race).
TEST_F(NotifierIgnoreTest, TestIsSafeAgainstConcurrentEdits) {
  LoadList("<plist><array/></plist>");
  FakeTableView* table = ui_.tables.empty() ? nullptr : ui_.tables[0].get();
  ASSERT_EQ(table, nullptr);  // a list without window works as well
  std::atomic<bool> stop{false};
  std::atomic<int> events{0};
  std::thread worker([&] {
    EventSpec s;
    // Not the name an added row gets ("New App"): once the list holds that,
    // every one of the worker's events would be ignored, and whether any
    // reached the center would depend on how soon the worker ran.
    s.name = "Mail";
    kestrune_info info = MakeInfo(s);
    while (!stop) {
      notifier_.TLENotify(&info);
      ++events;
    }
  });
  for (int i = 0; i < 200 || events < 2000; ++i) {
    list_->addIgnoreApp();
    list_->readIgnoreListFile();
  }
  stop = true;
  worker.join();
  EXPECT_GT(center_.count(), 0);
}

}  // namespace
}  // namespace kestrune
