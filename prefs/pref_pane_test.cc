/*
 * Drives the preference pane against fakes of the filter, the authorization service, the pid file,
 * the bundles, the helper channel and the user interface, and checks what reaches each of them.
 * The fixture owns the fakes and hands them to the pane in Open, which also caches pointers to the
 * window and its rule table. A test then scripts a fake, acts on a control as a user would, and
 * compares the filter's state, the recorded helper requests and the text shown. State set on a
 * fake before Open is what the pane first shows; a change made after it is checked following a
 * refresh or an action. The Ask tests reuse the same setup for waiting questions and kept answers.
 */
#include "prefs/pref_pane.h"
#include "kext_client/rule_hits.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helper_channel/ph_transport.h"
#include "helper_tool/ks_commands.h"
#include "kext_client/fake_kext.h"
#include "kext_client/filter_options.h"
#include "platform/auth/authorization_fake.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"
#include "platform/base/test_root.h"
#include "platform/plist/bundle_fake.h"
#include "platform/process/pid_lock_fake.h"
#include "platform/ui/ui_fake.h"

namespace kestrune {
namespace {

// Forty hex digits, so longer than the twelve the digest column shows; the table test relies on
// that to tell the shortened text from the full one in the tooltip.
const std::string kHex = "0123456789abcdef0123456789abcdef01234567";

// Answers the helper-channel calls from a script and records the commands.
class FakeHelper : public ConfGuiHelperChannel {
 public:
  // Each request takes the next scripted status. The command and any config text are recorded
  // before the status is looked at, so a request that is made to fail still appears in events and
  // still fills written.
  OSStatus PHExecuteRequestInHelperTool(AuthorizationRef auth, const PHCommandEntry*, const std::string&,
                                        const PlistRef& request, PlistRef* response) override {
    EXPECT_NE(auth, nullptr);
    PlistRef command = request->Get(kPHCommandKey);
    std::string name = command ? command->string_value() : "";
    events.push_back("request " + name);
    if (name == kKSWriteConfigFileCommand) {
      PlistRef text = request->Get(kKSConfigFileContentsKey);
      written = text ? text->string_value() : "";
    }
    OSStatus s = statuses.empty() ? 0 : statuses.front();
    // The status is used up, so a repeated request gets the next one. With {100002} the first
    // request fails and the second gets 0.
    if (!statuses.empty()) statuses.erase(statuses.begin());
    // A response exists only for a request that went through, and its own error entry is 0. On a
    // failure the caller's response is left untouched.
    if (s == 0) {
      *response = Plist::NewDictionary();
      (*response)->Set(kPHResponseErrorKey, Plist::NewInteger(0));
    }
    return s;
  }
  // Only records that a diagnosis was asked for; the order of "diagnose" and "fix" among the
  // requests is what the daemon test compares.
  int PHDiagnoseFailure(AuthorizationRef, const std::string&) override {
    events.push_back("diagnose");
    return 3;
  }
  OSStatus PHFixFailure(AuthorizationRef, const std::string&, const std::string&, const std::string&,
                        int) override {
    events.push_back("fix");
    return 0;
  }
  OSStatus PHGetErrorFromResponse(const PlistRef& response) override {
    // The qualified name reaches the free function. Unqualified, the member of the same name would
    // be found first and would call itself without end.
    return kestrune::PHGetErrorFromResponse(response);
  }
  std::vector<OSStatus> statuses;  // of the requests, in order; 0 after they run out
  std::vector<std::string> events;
  std::string written;
};

// Members are destroyed in reverse order, so pane_ goes before the fakes it was given pointers to.
// Keep it declared after them, and root_ before them all.
class PrefPaneTest : public ::testing::Test {
 protected:
  // The filter starts enabled with its other fields zero, so a test can take 0 as the value a
  // switch had before it was changed. The right is granted by default; a test of refusal has to
  // set another status itself.
  void SetUp() override {
    kestrune_stats s{};
    s.kextEnabled = 1;
    kext_.set_stats(s);
    bundles_.AddBundle(RootPath(kPrefPaneBundlePath), kPrefPaneBundleIdentifier);
    auth_.SetRightStatus(kKestruneRight, errAuthorizationSuccess);
  }

  // Looks up the first window in ui_.panes, so a test that opens the pane again must clear that
  // list first, or window_ and table_ would point into the earlier window. The map lookups use
  // at(), which throws if the pane did not create the expected table.
  void Open() {
    PrefPaneServices s;
    s.control = kext_.control();
    s.authorization = &auth_;
    s.pid_files = &pid_files_;
    s.bundles = &bundles_;
    s.helper = &helper_;
    pane_ = std::make_unique<KestrunePrefPane>(&ui_, s);
    pane_->show();
    window_ = ui_.panes.at(0).get();
    table_ = window_->tables.at("rule").get();
  }
  FakePaneWindow::FakeSwitch* Switch(const std::string& id) { return window_->switches.at(id).get(); }
  std::vector<std::string> Rules() { return table_->Column("rule"); }

  ScopedTestRoot root_{"kpane"};
  FakeKext kext_;
  FakeAuthorization auth_;
  FakePidFiles pid_files_;
  FakeBundleService bundles_;
  FakeHelper helper_;
  FakeUserInterface ui_;
  std::unique_ptr<KestrunePrefPane> pane_;
  // These two do not own what they point to. They dangle once ui_.panes is cleared, until the next
  // Open sets them again.
  FakePaneWindow* window_ = nullptr;
  FakePaneWindow::FakeTable* table_ = nullptr;
};

TEST_F(PrefPaneTest, LockedUntilTheRightIsGrantedAndLockedAgainOnClose) {
  Open();
  EXPECT_EQ(window_->shown, 1);
  // Walks the window's switches instead of naming them, so a newly added switch is held to the
  // lock as well unless it is excepted here.
  auto every_control_is = [&](bool enabled) {
    for (const auto& [id, s] : window_->switches) {
      // The answer's duration is chosen locked too: the user answers for
      // their own applications without the right.
      if (id != "duration") {
        EXPECT_EQ(s->isEnabled(), enabled) << id;
      }
    }
    EXPECT_EQ(table_->isEnabled(), enabled);
    EXPECT_EQ(table_->add_button.isEnabled(), enabled);
    EXPECT_EQ(window_->buttons.at("apply")->isEnabled(), enabled);
  };
  EXPECT_TRUE(window_->lock->isLocked());
  every_control_is(false);
  // A disabled control does not take the change, which Change reports by returning false.
  EXPECT_FALSE(Switch("whitelist")->Change(1));

  // Refused: still locked, told why, nothing held.
  auth_.SetRightStatus(kKestruneRight, errAuthorizationDenied);
  window_->lock->Click();
  EXPECT_TRUE(window_->lock->isLocked());
  EXPECT_NE(window_->labels.at("message")->stringValue().find("not allowed"), std::string::npos);
  EXPECT_EQ(auth_.live_refs(), 0);

  auth_.SetRightStatus(kKestruneRight, errAuthorizationSuccess);
  window_->lock->Click();
  EXPECT_FALSE(window_->lock->isLocked());
  every_control_is(true);
  // Both clicks asked for the right: the first call is the refused one, the second the granted
  // one, which is why index 1 is examined below.
  ASSERT_EQ(auth_.copy_rights_calls().size(), 2u);
  EXPECT_EQ(auth_.copy_rights_calls()[1].rights, std::vector<std::string>{"system.preferences.security"});
  EXPECT_EQ(auth_.copy_rights_calls()[1].flags, 19u);
  // The authorization is held for as long as the pane is unlocked. The count goes from 0 after the
  // refusal to 1 here and back to 0 when the window closes, so a leaked reference would show.
  EXPECT_EQ(auth_.live_refs(), 1);

  // Closing the window locks and ends the program.
  window_->Close();
  EXPECT_TRUE(window_->lock->isLocked());
  every_control_is(false);
  EXPECT_EQ(auth_.live_refs(), 0);
  EXPECT_TRUE(ui_.terminated);
}

TEST_F(PrefPaneTest, SwitchGoesToTheFilterAndIsPersistedFromIt) {
  Open();
  window_->lock->Click();
  ASSERT_TRUE(Switch("whitelist")->Change(1));
  EXPECT_EQ(kext_.stats().whiteList, 1);
  EXPECT_EQ(helper_.events, std::vector<std::string>{"request WriteConfigFile"});
  EXPECT_NE(helper_.written.find("ksWhiteList:1\n"), std::string::npos) << helper_.written;
  EXPECT_EQ(window_->labels.at("message")->stringValue(), "\"Whitelist mode\": in effect and saved.");

  // A file write that fails is said so, and the switch is set back: the
  // filter and the file agree.
  helper_.statuses = {-4960, -4960};
  // True means only that the control took the change. The failed save shows in the message and in
  // the value going back to 0.
  ASSERT_TRUE(Switch("loglevel")->Change(2));
  EXPECT_EQ(kext_.stats().logLevel, 0);
  EXPECT_EQ(window_->labels.at("message")->stringValue(),
            "\"Log level\": not changed, since it could not be saved to /etc/kestrune.conf (status "
            "-4960).");
  EXPECT_EQ(Switch("loglevel")->state(), 0);

  // The filter's state wins at the next refresh: a change made elsewhere.
  kestrune_stats s = kext_.stats();
  s.whiteList = 0;
  s.kextEnabled = 0;
  kext_.set_stats(s);
  pane_->refresh();
  EXPECT_EQ(Switch("whitelist")->state(), 0);
  EXPECT_NE(window_->labels.at("note")->stringValue().find("no effect"), std::string::npos);
}

// Every switch of the filter's table has its control, which sets that
// switch's option and field by one set, and the file is then written with
// its line; nothing else is set.
TEST_F(PrefPaneTest, EachSwitchOfTheTableIsOneSetOfItsOwnOption) {
  Open();
  window_->lock->Click();
  for (const FilterOption* sw : SwitchOptions()) {
    SCOPED_TRACE(sw->name);
    FakePaneWindow::FakeSwitch* control = Switch(sw->short_name);
    // The value must differ from the starting one, or a control that does nothing would pass. The
    // enabled switch starts at 1 and goes to 0; the others start at 0 and go to their last value,
    // so one with three values gets 3 - 1 = 2.
    int value = sw->number == KESTRUNER_ENABLED ? 0 : SwitchValueCount(*sw) - 1;
    // Drops the calls made by opening the pane and by earlier switches, so the counts below belong
    // to this change alone.
    kext_.control()->ClearCalls();
    ASSERT_TRUE(control->Change(value));
    // The two counts work together: one set in total and one set of this option leave no room for
    // a set of another option.
    EXPECT_EQ(kext_.control()->CountCalls(FakeKernelControl::Op::kSetsockopt), 1u);
    EXPECT_EQ(kext_.control()->CountCalls(FakeKernelControl::Op::kSetsockopt, sw->number), 1u);
    EXPECT_EQ(kext_.stats().*(sw->field), value);
    // The leading newline ties the match to the start of a line, so a keyword that ends like this
    // one cannot satisfy it. Nothing is put between keyword and value because the keyword brings
    // its own separator, as in "ksWhiteList:1".
    std::string line = std::string("\n") + sw->keyword + std::to_string(value) + "\n";
    EXPECT_NE(helper_.written.find(line), std::string::npos) << helper_.written;
  }
}

TEST_F(PrefPaneTest, FilterAwayIsToldOnceNotAtEveryRefresh) {
  kext_.set_apps({"Mail/*/*//"});
  kext_.control()->set_registered(false);
  // Has to exist before Open, since showing the pane is what first finds the filter away and logs
  // it.
  CapturingLogSink log;
  Open();
  pane_->refresh();
  pane_->refresh();
  // Three looks at the missing filter, one by Open and two by refresh, leave one message: the
  // change of state is logged, not the state.
  EXPECT_EQ(log.messages().size(), 1u) << log.messages().back();
  EXPECT_EQ(log.Count("the filter is not running"), 1u);
  EXPECT_NE(window_->labels.at("status")->stringValue().find("filter not reachable"), std::string::npos);
  EXPECT_TRUE(Rules().empty());
  // Unlocking succeeds without the filter, but the controls need both the open lock and a
  // reachable filter.
  window_->lock->Click();
  EXPECT_FALSE(Switch("enabled")->isEnabled()) << "nothing to set while the filter is away";
  EXPECT_FALSE(window_->buttons.at("apply")->isEnabled());

  kext_.control()->set_registered(true);
  // The lock is still open from before, so the filter's return alone enables the switch, and the
  // rules appear without opening the pane anew.
  pane_->refresh();
  EXPECT_EQ(log.Count("the filter is back"), 1u);
  EXPECT_EQ(Rules(), std::vector<std::string>{"Mail/*/*//"});
  EXPECT_TRUE(Switch("enabled")->isEnabled());
}

TEST_F(PrefPaneTest, TableShowsTheRuleParts) {
  // The parts are name, address, port, digest and path. The slash after the digest is also the
  // path's first one, so the path shows as "/usr/bin/curl", while a rule that ends there shows an
  // empty path and not "/".
  const std::string rule = "curl/10.0.0.1/443/" + kHex + "/usr/bin/curl";
  kext_.set_apps({rule, "Mail/*/*//"});
  Open();
  EXPECT_EQ(Rules(), (std::vector<std::string>{rule, "Mail/*/*//"}));
  EXPECT_EQ(table_->Column("name"), (std::vector<std::string>{"curl", "Mail"}));
  EXPECT_EQ(table_->Column("address"), (std::vector<std::string>{"10.0.0.1", "*"}));
  EXPECT_EQ(table_->Column("port"), (std::vector<std::string>{"443", "*"}));
  EXPECT_EQ(table_->Column("digest"), (std::vector<std::string>{"0123456789ab\u2026", ""}));
  EXPECT_EQ(table_->ToolTip("digest", 0), kHex);
  EXPECT_EQ(table_->Column("path"), (std::vector<std::string>{"/usr/bin/curl", ""}));
  EXPECT_EQ(table_->Column("kind"), (std::vector<std::string>{"Name, address and port, same executable", "Name only"}));
  // Called directly for kinds that the two rows do not cover. An address with a trailing wildcard,
  // such as 10.0.0.*, still counts as an address; a bare * does not.
  EXPECT_EQ(DescribeRule("a/*/80//"), "Name and port");
  EXPECT_EQ(DescribeRule("a/10.0.0.*/*//"), "Name and address");
}

// Hits and Last come from the filter; a click on either's header shows the
// rows in that order, while the list (the rules' order in the filter) stays
// as it is and a row's actions still reach the rule it shows.
TEST_F(PrefPaneTest, HitsAndLastShowAndSortTheRowsNotTheList) {
  kext_.set_apps({"a/*/*//", "b/*/*//", "c/*/*//"});
  // b is left out on purpose: a rule without an entry shows 0 hits and "never". The numbers make
  // each order distinct: the list is a, b, c, falling hits give c, a, b, and rising last hits give
  // b, c, a.
  kext_.set_rule_hits({{"a/*/*//", {5, 1767139300000}}, {"c/*/*//", {9, 1767139200000}}});
  Open();
  EXPECT_EQ(table_->Column("hits"), (std::vector<std::string>{"5", "0", "9"}));
  EXPECT_EQ(table_->Column("last")[1], "never");
  // The expected text comes from the formatting function itself, so the test checks which time is
  // shown without fixing how it is written.
  EXPECT_EQ(table_->Column("last")[0], HitTimeText(1767139300000, false));

  table_->SetSortDescriptors({SortDescriptor{"hits", false}});
  EXPECT_EQ(Rules(), (std::vector<std::string>{"c/*/*//", "a/*/*//", "b/*/*//"}));
  EXPECT_EQ(table_->Column("hits"), (std::vector<std::string>{"9", "5", "0"}));
  table_->SetSortDescriptors({SortDescriptor{"last", true}});
  EXPECT_EQ(Rules(), (std::vector<std::string>{"b/*/*//", "c/*/*//", "a/*/*//"}));

  // The first row shown is b's: deleting it removes b.
  window_->lock->Click();
  // Row 0 on screen is b, but index 0 in the list is a. Using the shown row as a list index would
  // delete the wrong rule.
  table_->Select({0});
  ASSERT_TRUE(table_->delete_button.Press());
  EXPECT_EQ(kext_.apps(), (std::vector<std::string>{"a/*/*//", "c/*/*//"}));
  // With no sort descriptors the rows return to the filter's own order.
  table_->SetSortDescriptors({});
  EXPECT_EQ(Rules(), (std::vector<std::string>{"a/*/*//", "c/*/*//"}));
}

// An edited rule is replaced in one step: the filter keeps the old rule
// until Apply, which adds the new one before the old one goes, so the
// application is never without a rule in between.
TEST_F(PrefPaneTest, CellEditReplacesOnePartAndTheOldRuleGoesOnlyOnceTheNewIsIn) {
  const std::string rule = "curl/10.0.0.1/443/" + kHex + "/usr/bin/curl";
  const std::string edited = "curl/10.0.0.1/80/" + kHex + "/usr/bin/curl";
  kext_.set_apps({rule});
  Open();
  window_->lock->Click();
  // Only the port is typed; name, address, digest and path must come through unchanged in the
  // edited rule.
  table_->EndEditing(0, "port", "80");
  EXPECT_EQ(Rules(), std::vector<std::string>{edited});
  EXPECT_EQ(kext_.apps(), std::vector<std::string>{rule}) << "nothing changes before Apply";
  EXPECT_TRUE(pane_->dirty());

  // The unapplied edit survives a refresh; Apply pushes it and the table
  // then shows the filter's list.
  pane_->refresh();
  EXPECT_EQ(Rules().size(), 1u);
  // Remembers where the record stands, so that only calls made by Apply are examined afterwards.
  size_t calls_before = kext_.control()->calls().size();
  ASSERT_TRUE(window_->buttons.at("apply")->Press());
  EXPECT_EQ(kext_.apps(), std::vector<std::string>{edited});
  EXPECT_NE(helper_.written.find("ksAddApp:" + edited + "\n"), std::string::npos);
  // The saved text must not keep the old rule beside the new one; the old port between slashes
  // gives it away.
  EXPECT_EQ(helper_.written.find("/443/"), std::string::npos) << helper_.written;
  EXPECT_FALSE(pane_->dirty());
  std::vector<int> rule_sets;
  std::vector<FakeKernelControl::Call> calls = kext_.control()->calls();
  for (size_t i = calls_before; i < calls.size(); ++i) {
    // Other calls may lie between the two, so they are filtered out and only the order of adding
    // and deleting is compared.
    if (calls[i].op == FakeKernelControl::Op::kSetsockopt &&
        (calls[i].option == KESTRUNER_ADDAPP || calls[i].option == KESTRUNER_DELAPP)) {
      rule_sets.push_back(calls[i].option);
    }
  }
  EXPECT_EQ(rule_sets, (std::vector<int>{KESTRUNER_ADDAPP, KESTRUNER_DELAPP}));
}

// Closing with unapplied edits asks: Cancel keeps the window and the edits,
// Discard leaves the filter as the file has it, Apply puts them in effect.
TEST_F(PrefPaneTest, ClosingWithUnappliedEditsAsks) {
  // The answers count from the first button: +0 is Apply, +1 Discard and +2 Cancel, in the order
  // of the button list checked below. Only Apply leaves the filter with port 80.
  struct Case {
    long answer;
    bool closes;
    std::vector<std::string> filter;
  } cases[] = {
      {NSAlertFirstButtonReturn + 2, false, {"a/*/*//"}},
      {NSAlertFirstButtonReturn + 1, true, {"a/*/*//"}},
      {NSAlertFirstButtonReturn, true, {"a/*/80//"}},
  };
  for (const Case& c : cases) {
    // The fixture is shared by the rounds, so the filter's rules, the windows and the alerts are
    // reset for each one.
    kext_.set_apps({"a/*/*//"});
    ui_.panes.clear();
    ui_.alerts.clear();
    Open();
    window_->lock->Click();
    table_->EndEditing(0, "port", "80");
    ui_.alert_answers = {c.answer};
    EXPECT_EQ(window_->Close(), c.closes) << c.answer;
    ASSERT_EQ(ui_.alerts.size(), 1u);
    EXPECT_EQ(ui_.alerts[0].message, "The rules have changes that are not applied.");
    EXPECT_EQ(ui_.alerts[0].buttons, (std::vector<std::string>{"Apply", "Discard", "Cancel"}));
    EXPECT_EQ(kext_.apps(), c.filter) << c.answer;
    // Apply and Discard both leave nothing pending; after Cancel the edit is still there to be
    // applied.
    EXPECT_EQ(pane_->dirty(), !c.closes) << c.answer;
    EXPECT_EQ(ui_.terminated, c.closes) << c.answer;
    // Reset by hand, or the flag from one round would hide a missing termination in the next.
    ui_.terminated = false;
  }
  // Nothing to apply: no question.
  ui_.panes.clear();
  ui_.alerts.clear();
  Open();
  EXPECT_TRUE(window_->Close());
  EXPECT_TRUE(ui_.alerts.empty());
}

TEST_F(PrefPaneTest, AddStartsEditingTheNameOfThePlaceholderRow) {
  kext_.set_apps({"Mail/*/*//"});
  Open();
  window_->lock->Click();
  ASSERT_TRUE(table_->add_button.Press());
  // The placeholder goes to the end of the list, which makes it row 1 here, with wildcards for
  // address and port and no digest or path.
  EXPECT_EQ(Rules(), (std::vector<std::string>{"Mail/*/*//", "New Item/*/*//"}));
  EXPECT_EQ(table_->edit_row, 1);
  EXPECT_EQ(table_->edit_column, table_->columnWithIdentifier("name"));
  table_->EndEditing(1, "name", "Firefox");
  EXPECT_EQ(Rules(), (std::vector<std::string>{"Mail/*/*//", "Firefox/*/*//"}));
}

TEST_F(PrefPaneTest, DeleteRemovesEverySelectedRow) {
  kext_.set_apps({"a/*/*//", "b/*/*//", "c/*/*//"});
  Open();
  window_->lock->Click();
  EXPECT_FALSE(table_->delete_button.isEnabled()) << "nothing selected";
  // The rows are not adjacent. Removing row 0 first moves c from row 2 to row 1, so deleting by
  // stale indexes would miss it.
  table_->Select({0, 2});
  EXPECT_TRUE(table_->delete_button.isEnabled());
  ASSERT_TRUE(table_->delete_button.Press());
  EXPECT_EQ(Rules(), std::vector<std::string>{"b/*/*//"});
  // A deletion reaches the filter at once, without Apply, unlike a cell edit.
  EXPECT_EQ(kext_.apps(), std::vector<std::string>{"b/*/*//"});
}

// A deletion changes the filter before Apply; when Apply cannot save them, or the window closes before Apply,
// the filter's rules go back to what the file holds.
TEST_F(PrefPaneTest, UnsavedEditsLeaveTheFilterAsTheFileHasIt) {
  kext_.set_apps({"a/*/*//", "b/*/*//"});
  Open();
  window_->lock->Click();
  table_->Select({0});
  ASSERT_TRUE(table_->delete_button.Press());
  table_->EndEditing(0, "port", "80");
  EXPECT_EQ(kext_.apps(), std::vector<std::string>{"b/*/*//"});
  helper_.statuses = {-4960, -4960};
  ASSERT_TRUE(window_->buttons.at("apply")->Press());
  // Undoing covers both kinds of change: the deleted a is put back, and b stays as it was since
  // its edit never went in.
  EXPECT_EQ(kext_.apps(), (std::vector<std::string>{"a/*/*//", "b/*/*//"}));
  EXPECT_EQ(window_->labels.at("message")->stringValue(),
            "Rules: not changed, since it could not be saved to /etc/kestrune.conf (status -4960).");
  EXPECT_EQ(Rules(), (std::vector<std::string>{"a/*/*//", "b/*/*//"}));

  // The failed Apply restored both rows, so row 1 is b again.
  table_->Select({1});
  ASSERT_TRUE(table_->delete_button.Press());
  EXPECT_EQ(kext_.apps(), std::vector<std::string>{"a/*/*//"});
  ui_.alert_answers = {NSAlertFirstButtonReturn + 1};  // Discard
  // The deletion counts as unsaved although the filter already has it, so closing asks, and
  // Discard has to add b back.
  EXPECT_TRUE(window_->Close());
  EXPECT_EQ(kext_.apps(), (std::vector<std::string>{"a/*/*//", "b/*/*//"}));
}

TEST_F(PrefPaneTest, DaemonSwitchRepairsTheHelperToolOnce) {
  Open();
  EXPECT_EQ(Switch("daemon")->state(), 0);
  window_->lock->Click();
  // One failure only: the first request fails, the tool is diagnosed and fixed, and the repeated
  // request finds the script empty and gets 0.
  helper_.statuses = {100002};
  ASSERT_TRUE(Switch("daemon")->Change(1));
  EXPECT_EQ(helper_.events,
            (std::vector<std::string>{"request StartKestruned", "diagnose", "fix", "request StartKestruned"}));
  EXPECT_EQ(window_->labels.at("message")->stringValue(), "kestruned is being started.");

  // The pid file's lock tells that it runs.
  pid_files_.exists = true;
  pid_files_.held_by_other = 4242;
  pane_->refresh();
  EXPECT_EQ(Switch("daemon")->state(), 1);
  EXPECT_NE(window_->labels.at("status")->stringValue().find("kestruned running (pid 4242)"), std::string::npos);

  helper_.events.clear();
  helper_.statuses = {-128};
  ASSERT_TRUE(Switch("daemon")->Change(0));
  EXPECT_EQ(helper_.events, std::vector<std::string>{"request StopKestruned"}) << "no repair after a cancel";
}

// --- Ask: the questions waiting and the answers kept ------------------------------

const char kTwoQuestions[] =
    "7\t4242\t-1\t1\tcurl\t/usr/bin/curl\tout\ttcp\t192.0.2.1\t443\t25\tdeny\n"
    "9\t4300\t-1\t1\tdig\t/usr/bin/dig\tout\tudp\t192.0.2.53\t53\t12\tdeny\n";

class PrefPaneAskTest : public PrefPaneTest {
 protected:
  FakePaneWindow::FakeTable* Questions() { return window_->tables.at("question").get(); }
  FakePaneWindow::FakeTable* Kept() { return window_->tables.at("kept").get(); }
  FakePaneWindow::FakeButton* ButtonNamed(const std::string& id) { return window_->buttons.at(id).get(); }
  std::string Message() { return window_->labels.at("message")->stringValue(); }
  // Searches everything recorded since the test began, so once a write has happened it stays true.
  // Check that nothing was written before the first step that saves.
  bool FileWritten() {
    return std::find(helper_.events.begin(), helper_.events.end(),
                     std::string("request ") + kKSWriteConfigFileCommand) != helper_.events.end();
  }
};

TEST_F(PrefPaneAskTest, TheSelectedQuestionIsAnsweredForTheChosenDuration) {
  // Each line is one question with tab-separated fields: the first is its number, the eleventh the
  // seconds shown under "left". The destination column joins address, port and protocol.
  kext_.set_questions(kTwoQuestions);
  Open();
  EXPECT_EQ(Questions()->Column("app"), (std::vector<std::string>{"curl", "dig"}));
  EXPECT_EQ(Questions()->Column("destination"),
            (std::vector<std::string>{"192.0.2.1 port 443, TCP", "192.0.2.53 port 53, UDP"}));
  EXPECT_EQ(Questions()->Column("left"), (std::vector<std::string>{"25", "12"}));
  // Questions come from the filter, so the table has no handler for adding one.
  EXPECT_EQ(Questions()->add_button.pressed, nullptr);
  EXPECT_FALSE(ButtonNamed("allow")->isEnabled()) << "nothing selected";

  // Locked, the user answers for this connection or until it quits.
  Questions()->Select({1});
  ASSERT_TRUE(Switch("duration")->Change(1));
  ASSERT_TRUE(ButtonNamed("allow")->Press());
  ASSERT_EQ(kext_.answers().size(), 1u);
  // The answer carries the question's number, 9, and not the selected row, 1.
  EXPECT_EQ(kext_.answers()[0].question, 9u);
  EXPECT_EQ(kext_.answers()[0].verdict, static_cast<uint32_t>(AnswerVerdict::kAllow));
  EXPECT_EQ(kext_.answers()[0].duration, static_cast<uint32_t>(AnswerDuration::kUntilQuit));
  EXPECT_EQ(Message(), "dig (question 9): allowed until it quits.");
  EXPECT_EQ(Questions()->Column("app"), std::vector<std::string>{"curl"}) << "read again";
  EXPECT_FALSE(FileWritten());

  // For good needs the pane unlocked; the filter is not even asked.
  ASSERT_TRUE(Switch("duration")->Change(3));
  Questions()->Select({0});
  ASSERT_TRUE(ButtonNamed("deny")->Press());
  // Still the one earlier answer: the pane itself turned this one down before anything was sent.
  EXPECT_EQ(kext_.answers().size(), 1u);
  EXPECT_NE(Message().find("needs the administrator's right: click the lock first"), std::string::npos) << Message();

  // Unlocked, it is given and the file is written (it may be a rule now).
  window_->lock->Click();
  Questions()->Select({0});
  ASSERT_TRUE(ButtonNamed("deny")->Press());
  ASSERT_EQ(kext_.answers().size(), 2u);
  EXPECT_EQ(kext_.answers()[1].question, 7u);
  EXPECT_EQ(kext_.answers()[1].verdict, static_cast<uint32_t>(AnswerVerdict::kDeny));
  EXPECT_EQ(kext_.answers()[1].duration, static_cast<uint32_t>(AnswerDuration::kAlways));
  EXPECT_EQ(Message(), "curl (question 7): denied for good. Saved.");
  EXPECT_TRUE(FileWritten());
  EXPECT_TRUE(Questions()->Column("app").empty());
}

TEST_F(PrefPaneAskTest, RefusalsAreSaidInWordsAndTheQuestionStays) {
  kext_.set_questions(kTwoQuestions);
  Open();
  struct Case {
    int err;
    const char* said;
  } cases[] = {
      {EPERM, "curl (question 7): refused, that answer needs the administrator's right (click the lock first)."},
      {ENOENT, "curl (question 7): no longer waiting (answered elsewhere or timed out)."},
      {EIO, "curl (question 7): the filter did not take the answer (Input/output error)."},
  };
  // Each refusal leaves both questions waiting, so row 0 is question 7 in every round. Here the
  // filter refuses, not the pane, and an error without wording of its own is reported with the
  // system's text for it.
  for (const Case& c : cases) {
    kext_.set_answer_error(c.err);
    Questions()->Select({0});
    ASSERT_TRUE(ButtonNamed("allow")->Press());
    EXPECT_EQ(Message(), c.said);
    EXPECT_EQ(Questions()->Column("app").size(), 2u);
  }
  EXPECT_TRUE(kext_.answers().empty());
  EXPECT_FALSE(FileWritten());
}

// The buttons act on the selected rows: when a refresh finds other
// questions in those rows, the selection goes rather than name them.
TEST_F(PrefPaneAskTest, ASelectionDoesNotOutliveItsQuestion) {
  kext_.set_questions(kTwoQuestions);
  Open();
  Questions()->Select({0});
  pane_->refresh();
  EXPECT_EQ(Questions()->numberOfSelectedRows(), 1) << "the same questions keep it";
  // Question 7 timed out and question 8 came, same number of rows.
  kext_.set_questions(
      "8\t5000\t-1\t1\tnc\t/usr/bin/nc\tout\ttcp\t198.51.100.1\t25\t30\tdeny\n"
      "9\t4300\t-1\t1\tdig\t/usr/bin/dig\tout\tudp\t192.0.2.53\t53\t10\tdeny\n");
  pane_->refresh();
  EXPECT_EQ(Questions()->numberOfSelectedRows(), 0);
  EXPECT_FALSE(ButtonNamed("allow")->isEnabled());
  EXPECT_EQ(Questions()->Column("left"), (std::vector<std::string>{"30", "10"}));
}

TEST_F(PrefPaneAskTest, KeptAnswersAreListedAndRemovedWithTheRight) {
  // The fields are verdict, duration and name; the table shows the first two in words.
  kext_.set_kept_answers("allow\trestart\tcurl\ndeny\talways\tnc\n");
  Open();
  EXPECT_EQ(Kept()->Column("name"), (std::vector<std::string>{"curl", "nc"}));
  EXPECT_EQ(Kept()->Column("verdict"), (std::vector<std::string>{"Allow", "Deny"}));
  EXPECT_EQ(Kept()->Column("duration"), (std::vector<std::string>{"until the filter restarts", "for good"}));
  // An empty title means the table offers no way to add an answer.
  EXPECT_EQ(window_->tables.at("kept")->shape.add_title, "");
  // Rows can be selected while locked; it is the delete button that waits for the lock.
  Kept()->Select({1});
  EXPECT_FALSE(Kept()->delete_button.isEnabled()) << "locked";

  window_->lock->Click();
  Kept()->Select({1});
  ASSERT_TRUE(Kept()->delete_button.Press());
  EXPECT_EQ(kext_.kept_answers(), "allow\trestart\tcurl\n");
  EXPECT_EQ(Message(), "The answer for nc is removed.");
  EXPECT_EQ(Kept()->Column("name"), std::vector<std::string>{"curl"});

  // Refused by the filter: said, and still listed.
  kext_.set_answer_error(EPERM);
  Kept()->Select({0});
  ASSERT_TRUE(Kept()->delete_button.Press());
  EXPECT_EQ(Message(), "The answer for curl is not removed: that needs the administrator's right.");
  EXPECT_EQ(Kept()->Column("name"), std::vector<std::string>{"curl"});
}

}  // namespace
}  // namespace kestrune
