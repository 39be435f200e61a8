/*
 * Checks the delegate by launching the notifier's main interface on fakes for the kernel control,
 * lookups, files, child processes and user interface. A launch starts the receive loop on another
 * thread; what that thread reports reaches the status item only when the test calls RunPending,
 * which stands in for the main loop. Tests therefore either let Launch finish monitoring and look
 * at what was delivered, or keep the loop running and poll. The notifier, its queue, the started
 * flag and the switches belong to the process, so the fixture resets them around each test.
 */
#include "notifier/app_delegate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kext_client/fake_kext.h"
#include "notifier/main_interface.h"
#include "notifier/open_prefs.h"
#include "notifier/test_util.h"
#include "platform/base/log.h"
#include "platform/base/test_root.h"
#include "platform/process/child_process_fake.h"
#include "platform/process/event_lookups_fake.h"
#include "platform/ui/ui_fake.h"
#include "platform/ui/user_files_fake.h"

namespace kestrune {
namespace {

// Stands in for the notification actions and keeps what was forwarded to it. Notifications are
// stored as copies, menu items as borrowed pointers, so a test can compare the sender with the
// delegate's own outlet.
class RecordingActions : public NotificationActions {
 public:
  void didActivateNotification(const UserNotification& n) override { activated.push_back(n); }
  void toggleAuthorizedAction(MenuItem* sender) override { toggled.push_back(sender); }
  void toggleFilteringAction(MenuItem* sender) override { filtering.push_back(sender); }
  std::vector<UserNotification> activated;
  std::vector<MenuItem*> toggled;
  std::vector<MenuItem*> filtering;
};

// The fakes are declared ahead of objects_, so they are destroyed after the interface that borrows
// them. The destructor body runs before either, which ends the receive loop while everything it
// uses still exists.
class AppDelegateTest : public ::testing::Test {
 protected:
  AppDelegateTest() { KestruneNotifyAppDelegate::ResetProcessStateForTesting(); }
  ~AppDelegateTest() override {
    // A held channel would block the receive loop, and the reset below waits for that loop to end,
    // so the hold has to be released first.
    kext_.control()->HoldChannelsOpen(false);
    KestruneNotifyAppDelegate::ResetProcessStateForTesting();
  }

  // With `finish`, returns once the receive loop has taken what waits on its
  // channel and monitoring has ended.
  void Launch(bool finish = true) {
    // Fakes that need setting up, such as queued events, an unregistered filter or stored
    // preferences, must be prepared before this call, because the start-up reads them.
    NotifierServices services;
    services.control = kext_.control();
    services.lookups = &lookups_;
    services.files = &files_;
    services.children = &children_;
    // The interface receives ownership of the handler; actions_ only borrows it and is replaced by
    // the next Launch.
    services.make_actions = [this](KestruneNotifyAppDelegate*) {
      auto a = std::make_unique<RecordingActions>();
      actions_ = a.get();
      return a;
    };
    // A repeated Launch destroys the previous interface here, which is why StoredValues resets the
    // process state first: the old receive loop has then already ended.
    objects_ = LoadKestruneNotifyInterface(&ui_, services);
    d_ = objects_->app_delegate();
    d_->applicationDidFinishLaunching();
    // Without this the loop is still running when Launch returns. Tests that hold the channel open
    // must pass false, since finishing requires a channel that does not block.
    if (finish) KestruneNotifyAppDelegate::FinishMonitoringForTesting();
  }
  FakeMenuItem* Item(const char* id) {
    return static_cast<FakeMenu*>(d_->statusMenu)->Find(id);
  }

  FakeKext kext_;
  FakeEventLookups lookups_;
  FakeUserFiles files_;
  FakeChildProcesses children_;
  FakeUserInterface ui_;
  std::unique_ptr<KestruneNotifyInterface> objects_;
  KestruneNotifyAppDelegate* d_ = nullptr;
  RecordingActions* actions_ = nullptr;
};

TEST_F(AppDelegateTest, StartUpPutsEverythingInPlace) {
  // Two events wait on the monitoring channel: the loop runs them on the queue.
  kext_.control()->QueueEvent(InfoBytes(MakeInfo(EventSpec{})));
  // Together with the event queued above, this accounts for the count of 2 expected after the
  // launch.
  kext_.control()->QueueEvent(InfoBytes(MakeInfo(EventSpec{})));
  lookups_.numeric_fallback = true;
  Launch();
  ASSERT_EQ(ui_.status_items.size(), 1u);
  FakeStatusItem* item = ui_.status_items[0].get();
  EXPECT_EQ(item->length, -1.0);
  EXPECT_EQ(item->menu, d_->statusMenu);
  // Nothing has run on the main loop yet, so tooltip and icon are still those set at launch: the
  // plain name, and the image for kFilteringOn, the initial value of tray_state_.
  EXPECT_EQ(item->tooltip, "KestruneNotify");
  EXPECT_EQ(item->image, "kestrune_tiny.tiff");
  EXPECT_TRUE(item->highlight);
  EXPECT_EQ(d_->statusItem, item);

  std::vector<std::string> ids;
  for (MenuItem* m : d_->statusMenu->itemArray()) ids.push_back(m->identifier());
  EXPECT_EQ(ids, (std::vector<std::string>{"allowed", "blocked", "resolve", "authorized",
                                           "filtering", "recent", "ignore", "prefs", "quit"}));
  // "Recent Connections…" shows what the notification center delivered.
  static_cast<FakeMenu*>(d_->statusMenu)->Find("recent")->Click();
  EXPECT_EQ(ui_.center.shown_lists(), 1);
  EXPECT_EQ(Item("authorized")->state(), NSOffState);

  KestruneNotifier* n = KestruneNotifyAppDelegate::notifier();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(ui_.center.delegate(), d_);
  EXPECT_EQ(n->ksNotifyIgnoreList(), objects_->ignore_list());
  EXPECT_EQ(ui_.center.count(), 2);
  EXPECT_TRUE(d_->userNotificationCenterShouldPresentNotification(&ui_.center, {}));

  // A second launch in the process starts no second loop.
  kext_.control()->QueueEvent(InfoBytes(MakeInfo(EventSpec{})));
  // The third event shows whether a second loop was started: had one run, it would have taken the
  // event and the count would be 3 instead of 2.
  d_->applicationDidFinishLaunching();
  KestruneNotifyAppDelegate::FinishMonitoringForTesting();
  EXPECT_EQ(ui_.center.count(), 2);
}

// Without a filter the status item says so.
TEST_F(AppDelegateTest, StatusItemShowsWhenTheFilterIsNotRunning) {
  kext_.control()->set_registered(false);
  Launch(/*finish=*/false);
  FakeStatusItem* item = ui_.status_items[0].get();
  // The worker tells, the main thread shows.
  auto shows = [&](const std::string& text) {
    // Waits up to about five seconds (5000 rounds of 1 ms) for the worker's message. RunPending is
    // needed in each round because the title changes on this thread, and the message may arrive at
    // any time.
    for (int i = 0; i < 5000 && item->tooltip != text; ++i) {
      ui_.RunPending();
      usleep(1000);
    }
    return item->tooltip == text;
  };
  EXPECT_TRUE(shows("KestruneNotify: the filter is not running"));
  // (Its return is shown by the notifier's own tests and the system test:
  // the fake's channel would end again at once.)
}

// The title follows the filter's state: read once the loop runs, when the
// menu opens, and at the refresh period.
TEST_F(AppDelegateTest, StatusTitleShowsTheFilterState) {
  kestrune_stats stats{};
  kext_.set_stats(stats);
  kext_.set_apps({"curl/*/*//", "Mail/*/443//", "git/192.0.2.7/*//"});
  // Only later launches use the new period, so it is set before Launch. 20 ms replaces the default
  // of 10000 ms, which would outlast the polling below.
  KestruneNotifyAppDelegate::SetFilterStateRefreshForTesting(std::chrono::milliseconds(20));
  // The filter's state is shown only while there is a monitoring channel, and the fake's channel
  // would otherwise end at once.
  kext_.control()->HoldChannelsOpen(true);
  Launch(/*finish=*/false);
  FakeStatusItem* item = ui_.status_items[0].get();
  EXPECT_EQ(item->tooltip, "KestruneNotify");  // nothing read before the loop runs
  ui_.RunPending();
  // The zeroed record has kextEnabled 0, which gives "filtering off", and the three entries passed
  // to set_apps give "3 rules".
  EXPECT_EQ(item->tooltip, "KestruneNotify \u2014 filtering off, 3 rules");

  stats.kextEnabled = 1;
  stats.whiteList = 1;
  kext_.set_stats(stats);
  // Pending main-loop work is not run between the change and this call, so the new title comes
  // from the read made by menuWillOpen. In whitelist mode the text names the mode and leaves out
  // the number of rules.
  static_cast<FakeMenu*>(d_->statusMenu)->Open();
  EXPECT_EQ(item->tooltip, "KestruneNotify \u2014 filtering on, whitelist mode");

  // Changed by another program: the next tick shows it.
  stats.whiteList = 0;
  kext_.set_stats(stats);
  kext_.set_apps({"curl/*/*//"});
  // The menu stays closed here, so only the periodic read can bring the new title. One remaining
  // entry also checks the singular "1 rule".
  for (int i = 0; i < 5000 && item->tooltip != "KestruneNotify \u2014 filtering on, 1 rule"; ++i) {
    ui_.RunPending();
    usleep(1000);
  }
  EXPECT_EQ(item->tooltip, "KestruneNotify \u2014 filtering on, 1 rule");
}

// The icon says the firewall's state: on, a recent block, off, and not
// running; the filter's going while filtering was on is told at once.
TEST_F(AppDelegateTest, IconAndFilteringItemFollowTheFirewallsState) {
  kestrune_stats stats{};
  stats.kextEnabled = 1;
  kext_.set_stats(stats);
  kext_.control()->HoldChannelsOpen(true);
  lookups_.numeric_fallback = true;
  Launch(/*finish=*/false);
  FakeStatusItem* item = ui_.status_items[0].get();
  ui_.RunPending();
  EXPECT_EQ(item->image, "kestrune_tiny.tiff");
  EXPECT_EQ(Item("filtering")->state(), NSOnState);

  EventSpec blocked;
  blocked.blocked = 1;
  kestrune_info info = MakeInfo(blocked);
  // Hands the notifier a blocked connection directly, without the channel. The delegate learns of
  // the block through work posted to the main loop, so the icon changes only after RunPending.
  KestruneNotifyAppDelegate::notifier()->TLENotify(&info);
  ui_.RunPending();
  EXPECT_EQ(item->image, "kestrune_tiny_blocked.tiff");

  // Filtering off outranks a recent block: the block lies within kRecentBlockMs (10000 ms), yet
  // the icon becomes the "off" one. The time of the block is kept, so switching filtering on again
  // brings the blocked icon back.
  stats.kextEnabled = 0;
  kext_.set_stats(stats);
  static_cast<FakeMenu*>(d_->statusMenu)->Open();
  EXPECT_EQ(item->image, "kestrune_tiny_off.tiff");
  EXPECT_EQ(Item("filtering")->state(), NSOffState);
  stats.kextEnabled = 1;
  kext_.set_stats(stats);
  static_cast<FakeMenu*>(d_->statusMenu)->Open();
  EXPECT_EQ(item->image, "kestrune_tiny_blocked.tiff");  // the block is still recent

  // The filter goes away while filtering is on.
  long before = ui_.center.count();
  // The filter is unregistered before the channel is released. In the other order the loop could
  // open a new channel in between and not yet find the filter gone.
  kext_.control()->set_registered(false);
  kext_.control()->HoldChannelsOpen(false);
  for (int i = 0; i < 5000 && item->image != "kestrune_tiny_stopped.tiff"; ++i) {
    ui_.RunPending();
    usleep(1000);
  }
  EXPECT_EQ(item->image, "kestrune_tiny_stopped.tiff");
  std::vector<UserNotification> delivered = ui_.center.delivered();
  // Exactly one notification is added, however many polling rounds ran while the filter was away.
  // It also makes sure that back() below is that notification.
  ASSERT_EQ(ui_.center.count(), before + 1);
  EXPECT_EQ(delivered.back().informativeText,
            "The firewall is not running: connections are not filtered");
  EXPECT_EQ(delivered.back().interruptionLevel, NSUserNotificationInterruptionLevelCritical);
  // A click on it offers no rule.
  ui_.center.Activate(delivered.size() - 1);
}

// A preferences file that could not be read was kept aside: the user is
// told where, once.
TEST_F(AppDelegateTest, BrokenPreferencesAreToldOnce) {
  ui_.defaults.kept_at = "/home/u/Library/Preferences/com.corvitan.KestruneNotify.plist.unreadable";
  Launch();
  // The launch has already called setUserDefaults once, so this is the second call with the same
  // kept file. A count of 1 means that the first told the user and the second stayed silent.
  d_->setUserDefaults();
  int told = 0;
  for (const UserNotification& n : ui_.center.delivered()) {
    if (n.informativeText ==
        "Your preferences could not be read and start anew; the old file was kept as "
        "/home/u/Library/Preferences/com.corvitan.KestruneNotify.plist.unreadable") {
      ++told;
    }
  }
  EXPECT_EQ(told, 1);
}

// The rows cover how the fields combine: whitelist mode is ignored while filtering is off ({0, 1,
// 3} still counts its rules), it replaces the count while filtering is on, and only a count of
// exactly 1 drops the plural.
TEST(FilterStateText, SwitchAndRules) {
  struct Case {
    int enabled, whitelist, rules;
    const char* text;
  } cases[] = {
      {0, 0, 0, "filtering off, 0 rules"},     {0, 1, 3, "filtering off, 3 rules"},
      {1, 0, 1, "filtering on, 1 rule"},       {1, 0, 12, "filtering on, 12 rules"},
      {1, 1, 3, "filtering on, whitelist mode"},
  };
  for (const Case& c : cases) {
    kestrune_stats stats{};
    stats.kextEnabled = c.enabled;
    stats.whiteList = c.whitelist;
    stats.appsCount = c.rules;
    EXPECT_EQ(FilterStateText(stats), c.text) << c.enabled << c.whitelist << c.rules;
  }
}

TEST_F(AppDelegateTest, FirstRunTurnsEverythingOn) {
  // The fixture's reset leaves the switches on, so one is turned off first; finding it on
  // afterwards shows that the launch applied the first-run values.
  KestruneNotifier::notifyAllowedConns(false);
  Launch();
  for (const char* id : {"allowed", "blocked", "resolve"}) {
    EXPECT_EQ(Item(id)->state(), NSOnState) << id;
  }
  EXPECT_TRUE(KestruneNotifier::notifyingAllowedConns());
  EXPECT_TRUE(KestruneNotifier::notifyingBlockedConns());
  EXPECT_TRUE(KestruneNotifier::resolvingHostnames());
  for (const char* key : {kDefaultsInitialized, kNotifyAllowedConns, kNotifyBlockedConns,
                          kResolveHostname}) {
    EXPECT_EQ(ui_.defaults.integerForKey(key), 1) << key;
  }
  EXPECT_EQ(ui_.defaults.synchronize_calls(), 0);  // no explicit synchronize
}

// A stored integer is shown in the item unchanged, but a switch is on only for exactly 1. In the
// second row the items show 0, 2 and -1, and all three switches are off.
TEST_F(AppDelegateTest, StoredValues) {
  struct Case {
    std::map<std::string, PlistRef> stored;
    int allowed, blocked, resolve;  // states shown
  } cases[] = {
      // Not initialized: first-run values come back, allowed included.
      {{{kDefaultsInitialized, Plist::NewInteger(0)}, {kNotifyAllowedConns, Plist::NewInteger(0)}},
       1, 1, 1},
      {{{kDefaultsInitialized, Plist::NewInteger(1)},
        {kNotifyAllowedConns, Plist::NewInteger(0)},
        {kNotifyBlockedConns, Plist::NewInteger(2)},
        {kResolveHostname, Plist::NewInteger(-1)}},
       0, 2, -1},
      // A value that is no integer reads as 0.
      {{{kDefaultsInitialized, Plist::NewInteger(1)},
        {kNotifyAllowedConns, Plist::NewString("1")},
        {kNotifyBlockedConns, Plist::NewBoolean(true)},
        {kResolveHostname, Plist::NewInteger(1)}},
       0, 0, 1},
      // "DefaultsInitialized" as a text is not 1: first-run values.
      {{{kDefaultsInitialized, Plist::NewString("1")}, {kResolveHostname, Plist::NewInteger(0)}},
       1, 1, 1},
  };
  for (const Case& c : cases) {
    // The notifier is made and the loop started once per process, so each row needs a fresh
    // process state for its launch to apply its own preferences.
    KestruneNotifyAppDelegate::ResetProcessStateForTesting();
    ui_.defaults.Clear();
    for (const auto& [k, v] : c.stored) ui_.defaults.Put(k, v);
    Launch();
    EXPECT_EQ(Item("allowed")->state(), c.allowed);
    EXPECT_EQ(Item("blocked")->state(), c.blocked);
    EXPECT_EQ(Item("resolve")->state(), c.resolve);
    EXPECT_EQ(KestruneNotifier::notifyingAllowedConns(), c.allowed == 1);
    EXPECT_EQ(KestruneNotifier::notifyingBlockedConns(), c.blocked == 1);
    EXPECT_EQ(KestruneNotifier::resolvingHostnames(), c.resolve == 1);
  }
}

TEST_F(AppDelegateTest, TogglesFromEveryState) {
  Launch();
  struct Case {
    const char* id;
    const char* key;
    bool (*sw)();
  } items[] = {
      {"allowed", kNotifyAllowedConns, &KestruneNotifier::notifyingAllowedConns},
      {"blocked", kNotifyBlockedConns, &KestruneNotifier::notifyingBlockedConns},
      {"resolve", kResolveHostname, &KestruneNotifier::resolvingHostnames},
  };
  for (const Case& c : items) {
    FakeMenuItem* item = Item(c.id);
    // None of these is NSOnState, so a single click must turn each of them on, including 2, which
    // is not one of the named states.
    for (int from : {NSOffState, NSMixedState, 2}) {
      item->setState(from);
      int syncs = ui_.defaults.synchronize_calls();
      item->Click();
      EXPECT_EQ(item->state(), NSOnState) << c.id << " from " << from;
      EXPECT_TRUE(c.sw());
      EXPECT_EQ(ui_.defaults.synchronized_integers().at(c.key), 1);
      // One click costs exactly one synchronize, so the choice is written out at once.
      EXPECT_EQ(ui_.defaults.synchronize_calls(), syncs + 1);
    }
    // The loop left the item on, so this click takes the other branch: the state goes from on to
    // off and 0 is stored.
    item->Click();  // from on
    EXPECT_EQ(item->state(), NSOffState);
    EXPECT_FALSE(c.sw());
    EXPECT_EQ(ui_.defaults.synchronized_integers().at(c.key), 0);
  }
}

TEST_F(AppDelegateTest, ActionsAreForwarded) {
  Launch();
  ASSERT_NE(actions_, nullptr);
  Item("authorized")->Click();
  ASSERT_EQ(actions_->toggled.size(), 1u);
  EXPECT_EQ(actions_->toggled[0], d_->toggleAuthorized);
  lookups_.numeric_fallback = true;
  EventSpec s;
  s.name = "Mail";
  kestrune_info info = MakeInfo(s);
  // Monitoring has already ended, so the event is given to the notifier directly. No events were
  // queued before, which makes its notification the one at index 0.
  KestruneNotifyAppDelegate::notifier()->TLENotify(&info);
  ui_.center.Activate(0);
  ASSERT_EQ(actions_->activated.size(), 1u);
  EXPECT_EQ(actions_->activated[0].userInfo.at("app"), "Mail");

  // With no handler set, the click and the menu item must each log one line, hence the count of 2,
  // and neither may reach a null pointer.
  d_->setNotificationActions(nullptr);
  CapturingLogSink log;
  ui_.center.Activate(0);
  Item("authorized")->Click();
  EXPECT_EQ(log.Count("not available"), 2u);
}

TEST_F(AppDelegateTest, QuitAndIgnoreItems) {
  Launch();
  Item("ignore")->Click();
  EXPECT_EQ(ui_.tables[0]->shown, 1);
  EXPECT_FALSE(ui_.terminated);
  Item("quit")->Click();
  EXPECT_TRUE(ui_.terminated);
}

TEST_F(AppDelegateTest, PreferencesItemStartsThePaneAndReapsIt) {
  // A KestrunePrefs of the test's own, found through PATH (the notifier's
  // folder in the build has none beside it).
  ScopedTestRoot bin = ScopedTestRoot::Folder("kn-prefs-");
  std::string program = bin.path() + "/KestrunePrefs";
  bin.Write("/KestrunePrefs", "#!/bin/sh\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  // Copied into a string because setenv may invalidate the pointer that getenv returned; an unset
  // PATH counts as empty.
  std::string old_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  // The test's folder stands behind a relative entry and ahead of the old PATH, so the program
  // expected is the one from the second entry.
  setenv("PATH", ("relative:" + bin.path() + ":" + old_path).c_str(), 1);
  EXPECT_EQ(PrefsProgramPath(), program);
  Launch();
  EXPECT_EQ(Item("prefs")->title(), "Kestrune Preferences\u2026");
  Item("prefs")->Click();
  setenv("PATH", old_path.c_str(), 1);
  std::vector<ChildSpec> spawned = children_.spawned();
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].path, program);
  // The child is started by its full path but gets the bare program name as argv[0].
  EXPECT_EQ(spawned[0].argv, std::vector<std::string>{"KestrunePrefs"});
  EXPECT_EQ(spawned[0].stdin_fd, kChildDevNull);
  // The click does not wait for the child to end, so the wait is polled for, up to about five
  // seconds (500 rounds of 10 ms).
  for (int i = 0; i < 500 && children_.waited().empty(); ++i) usleep(10 * 1000);
  EXPECT_EQ(children_.waited().size(), 1u) << "the pane is reaped when it ends";

  // Nothing to start: a log line, no child.
  CapturingLogSink log;
  EXPECT_FALSE(OpenPreferencePane(&children_, ""));
  EXPECT_EQ(log.Count("KestrunePrefs is not installed"), 1u);
  EXPECT_EQ(children_.spawned().size(), 1u);
}

using AppDelegateDeathTest = AppDelegateTest;

// The handler closes a positive descriptor, leaves -1 alone, and ends the
// process with status 0 either way.
TEST_F(AppDelegateDeathTest, TerminationSignalsExitWithZero) {
  // This style runs the statement in a newly started copy of the test program instead of a plain
  // fork, which matters because the launch creates threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT}) {
    // The exit codes tell the failures apart: 3 means the descriptor was not -1 before the signal,
    // 4 means raise returned. Dying from the signal itself would not match either, since
    // ExitedWithCode needs a normal exit.
    EXPECT_EXIT(
        {
          kext_.control()->set_registered(false);
          Launch();
          if (KestruneNotifyAppDelegate::notifier()->gKSSoket() != -1) _exit(3);
          raise(sig);
          _exit(4);
        },
        ::testing::ExitedWithCode(0), "");
  }
  int fds[2];
  // Provides a real open descriptor for the notifier to hold. The handler closes it in the child
  // process only, so the parent still has to close both ends below.
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EXIT(
      {
        Launch();
        KestruneNotifier* n = KestruneNotifyAppDelegate::notifier();
        n->setGKSSoket(fds[1]);
        raise(SIGTERM);
        _exit(4);
      },
      ::testing::ExitedWithCode(0), "");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace kestrune
