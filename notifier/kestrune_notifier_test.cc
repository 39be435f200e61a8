#include "notifier/kestrune_notifier.h"

#include <gtest/gtest.h>

#include <thread>

#include "kext_client/fake_kext.h"
#include "notifier/test_util.h"
#include "platform/base/log.h"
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
  EXPECT_EQ(n.userInfo.size(), 4u);
  EXPECT_EQ(lookups_.name_lookups, 0);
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

TEST_F(NotifierTest, HostNameInMessageButNotInUserInfo) {
  KestruneNotifier::resolveHostname(true);
  lookups_.names["192.0.2.7"] = "www.example.org";
  Send(EventSpec{});
  EXPECT_EQ(Last().informativeText, "curl -> www.example.org:443");
  EXPECT_EQ(Last().userInfo.at("remoteAddr"), "192.0.2.7");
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
  EXPECT_EQ(log.Count("could not resolve hostname"), 3u);
  EventSpec six;
  six.family = 99;
  six.addr = "::ffff:192.0.2.7";  // other family, other address bytes
  Send(six);
  EXPECT_EQ(lookups_.name_lookups, 3);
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
    s.name = "New App";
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
