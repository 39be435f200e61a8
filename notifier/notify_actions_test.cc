/*
 * Drives the path from a notification click to a changed filter rule against fakes: the app
 * delegate receives the click, the actions object looks in the filter's rule list, asks through an
 * alert, obtains an authorization, adds or deletes a rule, then has the configuration persisted
 * and a notice posted. The fixture builds that chain for each of its tests and shares its fakes
 * with them. A test scripts the filter state and alert answers first, clicks, then compares
 * alerts, rules, persister calls and notices. Rules are text, name/address/port/digest followed by
 * the path, where * matches anything and a bare // tail means neither digest nor path. Two tests
 * without the fixture check the name filter and the alert wording.
 */
#include "notifier/notify_actions.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "kext_client/fake_kext.h"
#include "kext_client/records.h"
#include "kext_client/sha1_digest.h"
#include "helper_channel/ph_transport.h"
#include "helper_tool/ks_commands.h"
#include "notifier/conf_gui_persister.h"
#include "notifier/configuration_persister_fake.h"
#include "notifier/main_interface.h"
#include "platform/auth/authorization_fake.h"
#include "platform/base/file_stream_fake.h"
#include "platform/base/file_system_fake.h"
#include "platform/kernctl/kernctl_fake.h"
#include "platform/process/event_lookups_fake.h"
#include "platform/ui/ui_fake.h"
#include "platform/ui/user_files_fake.h"

namespace kestrune {
namespace {

using Op = FakeKernelControl::Op;

// Begins with a slash, so a rule is built by appending it straight to the digest; adding another
// separator would give a different rule text.
constexpr char kMailPath[] = "/usr/bin/mail";

// Owns the fakes and the notifier objects wired to them. Answers for alerts have to be queued in
// ui_.alert_answers before the click that shows the alerts, because the click runs the whole
// action before it returns.
class NotifyActionsTest : public ::testing::Test {
 protected:
  // The order matters. Process-wide notifier state is cleared first, so nothing carries over from
  // the previous test, and the services are filled in before the interface is loaded from them.
  // Launching comes last, once the delegate exists.
  NotifyActionsTest() {
    KestruneNotifyAppDelegate::ResetProcessStateForTesting();
    streams_.AddFile(kMailPath, FakeFileStreams::File{"mail executable"});
    // Filtering on in list mode, as a fresh installation starts.
    kestrune_stats on{};
    // The other fields stay zero from the braces. With whiteList at 0 a rule blocks, and with
    // checkHash at 0 alerts show a rule as name/address/port without its tail.
    on.kextEnabled = 1;
    kext_.set_stats(on);
    NotifierServices services;
    services.control = kext_.control();
    services.lookups = &lookups_;
    services.files = &files_;
    // The raw pointer is taken before ownership goes to the caller, so tests can question the
    // actions object directly. It is valid for as long as the object's new owner keeps it.
    services.make_actions = [this](KestruneNotifyAppDelegate* d) {
      auto a = std::make_unique<KestruneNotifyActions>(d, &auth_, &persister_, &streams_);
      actions_ = a.get();
      return a;
    };
    objects_ = LoadKestruneNotifyInterface(&ui_, services);
    delegate_ = objects_->app_delegate();
    delegate_->applicationDidFinishLaunching();
    KestruneNotifyAppDelegate::FinishMonitoringForTesting();
  }
  // The interface is destroyed before the count, so that an authorization still held by its
  // objects has been released by then. A reference left over after that fails the test, whichever
  // test it was.
  ~NotifyActionsTest() override {
    objects_.reset();
    EXPECT_EQ(auth_.live_refs(), 0);
    KestruneNotifyAppDelegate::ResetProcessStateForTesting();
  }

  // Without this call the fake refuses the right, so a test that expects a rule to change has to
  // call it before clicking.
  void Grant() { auth_.SetRightStatus(kKestruneRight, errAuthorizationSuccess); }
  // Reads the current stats and changes one field, so that kextEnabled and the other switches keep
  // their values.
  void SetCheckHash(int32_t on) {
    kestrune_stats s = kext_.stats();
    s.checkHash = on;
    kext_.set_stats(s);
  }
  // A click on a notification of Mail -> 192.0.2.7:443 with `path`.
  void Click(const std::string& name = "Mail", const std::string& path = "") {
    UserNotification n;
    n.title = "Allow outcon";
    n.userInfo = {{"app", name}, {"remoteAddr", "192.0.2.7"}, {"remotePort", "443"}, {"appPath", path}};
    delegate_->userNotificationCenterDidActivateNotification(&ui_.center, n);
  }
  // The cast holds because the menu was made by the fake user interface handed to the loader.
  FakeMenuItem* Authorized() { return static_cast<FakeMenu*>(delegate_->statusMenu)->Find("authorized"); }
  FakeMenuItem* Filtering() { return static_cast<FakeMenu*>(delegate_->statusMenu)->Find("filtering"); }
  // Dereferenced without a check, so kMailPath must be registered in streams_, which the
  // constructor does.
  std::string Digest() { return *SHA1DigestOfFile(kMailPath, 4096, &streams_); }
  // Nothing was changed, persisted, announced or asked for.
  void ExpectNoChange(const std::vector<std::string>& apps) {
    EXPECT_EQ(kext_.apps(), apps);
    EXPECT_EQ(kext_.control()->CountCalls(Op::kSetsockopt, KESTRUNER_ADDAPP), 0u);
    EXPECT_EQ(kext_.control()->CountCalls(Op::kSetsockopt, KESTRUNER_DELAPP), 0u);
    EXPECT_TRUE(persister_.calls.empty());
    EXPECT_TRUE(ui_.posted.empty());
  }

  FakeKext kext_;
  FakeEventLookups lookups_;
  FakeUserFiles files_;
  FakeFileStreams streams_;
  FakeUserInterface ui_;
  FakeAuthorization auth_;
  FakeConfigurationPersister persister_;
  // Declared after the fakes because members are destroyed in reverse order: the objects hold
  // pointers to the fakes and must go first. The two raw pointers below borrow from what this
  // owns.
  std::unique_ptr<KestruneNotifyInterface> objects_;
  KestruneNotifyAppDelegate* delegate_ = nullptr;
  KestruneNotifyActions* actions_ = nullptr;
};

TEST_F(NotifyActionsTest, RemovalOfARuleWithoutPath) {
  Grant();
  kext_.set_apps({"Mail/*/*//"});
  // Answers number the alert's buttons from 1000 in the order shown, so here 1000 is OK and 1001
  // is Cancel. In the addition alert the same numbers mean the rule shapes.
  ui_.alert_answers = {1000};
  // Runs while the persister is being called, which proves the rule has left the filter before the
  // configuration is saved. A check after the click could not tell the two orders apart.
  persister_.on_persist = [this] { EXPECT_TRUE(kext_.apps().empty()); };
  Click();
  ASSERT_EQ(ui_.alerts.size(), 1u);
  const ShownAlert& a = ui_.alerts[0];
  EXPECT_EQ(a.message, "Remove app Mail/*/* from Application List?");
  EXPECT_EQ(a.informative, "");
  EXPECT_EQ(a.buttons, (std::vector<std::string>{"OK", "Cancel"}));
  EXPECT_EQ(a.style, NSWarningAlertStyle);
  EXPECT_TRUE(kext_.apps().empty());  // removeApp got the whole text Mail/*/*//
  ASSERT_EQ(persister_.calls.size(), 1u);
  EXPECT_NE(persister_.calls[0], nullptr);
  // The persister gets the very authorization the actions object keeps, so saving needs no second
  // request for credentials.
  EXPECT_EQ(persister_.calls[0], actions_->authorization());
  EXPECT_EQ(ui_.posted, (std::vector<std::string>{"KestruneNotifyNotification"}));
}

TEST_F(NotifyActionsTest, RemovalTextFollowsTheDigestCheck) {
  Grant();
  std::string rule = "Mail/*/*/" + Digest() + kMailPath;
  kext_.set_apps({rule});
  ui_.alert_answers = {1000};
  SetCheckHash(1);
  Click("Mail", kMailPath);
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0].message, "Remove app " + rule + " from Application List?");
  EXPECT_TRUE(kext_.apps().empty());

  // Off: name/address/port only, but the whole text is removed.
  kext_.set_apps({rule});
  SetCheckHash(0);
  ui_.alert_answers = {1000};
  Click("Mail", kMailPath);
  ASSERT_EQ(ui_.alerts.size(), 2u);
  EXPECT_EQ(ui_.alerts[1].message, "Remove app Mail/*/* from Application List?");
  EXPECT_TRUE(kext_.apps().empty());
}

TEST_F(NotifyActionsTest, RemovalTextOfShortAndLongRules) {
  struct Case {
    std::string rule, shown;
  } cases[] = {
      {"Mail", "Mail"},
      {"Mail/192.0.2.7", "Mail/192.0.2.7"},
      {"Mail/192.0.2.7/443", "Mail/192.0.2.7/443"},
      {"Mail/192.0.2.7/443/", "Mail/192.0.2.7/443"},
      {"Mail/*/*//usr/lib/a//b", "Mail/*/*"},
  };
  for (const Case& c : cases) {
    ui_.alerts.clear();
    ui_.alert_answers = {1001};  // Cancel
    actions_->removeAppFromAppList(c.rule);
    ASSERT_EQ(ui_.alerts.size(), 1u);
    EXPECT_EQ(ui_.alerts[0].message, "Remove app " + c.shown + " from Application List?") << c.rule;
  }
  ExpectNoChange({});
  EXPECT_TRUE(auth_.copy_rights_calls().empty());
}

TEST_F(NotifyActionsTest, TheMostSpecificRuleFoundIsOffered) {
  struct Case {
    std::vector<std::string> list;
    std::string offered;  // shown as name/address/port (digest check off)
    std::string removed;
  } cases[] = {
      {{"Mail/*/*//", "Mail/192.0.2.7/443//"}, "Mail/192.0.2.7/443", "Mail/192.0.2.7/443//"},
      {{"Mail/*/443//", "Mail/192.0.2.7/*//"}, "Mail/192.0.2.7/*", "Mail/192.0.2.7/*//"},
      {{"Mail/*/*//", "Mail/*/443//"}, "Mail/*/443", "Mail/*/443//"},
      {{"Mail/*/*//"}, "Mail/*/*", "Mail/*/*//"},
  };
  Grant();
  for (const Case& c : cases) {
    kext_.set_apps(c.list);
    // The count of additions at the end of the turn is then about this case alone.
    kext_.control()->ClearCalls();
    ui_.alerts.clear();
    ui_.alert_answers = {1000};
    Click();
    ASSERT_EQ(ui_.alerts.size(), 1u);
    EXPECT_EQ(ui_.alerts[0].message, "Remove app " + c.offered + " from Application List?");
    std::vector<std::string> left = c.list;
    std::erase(left, c.removed);
    EXPECT_EQ(kext_.apps(), left);
    EXPECT_EQ(kext_.control()->CountCalls(Op::kSetsockopt, KESTRUNER_ADDAPP), 0u);
  }
}

TEST_F(NotifyActionsTest, ListTestIsASubstringTest) {
  Grant();
  kext_.set_apps({"MyMail/*/*//"});
  ui_.alert_answers = {1000};
  Click();
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0].message, "Remove app Mail/*/* from Application List?");
  // removeApp is asked for Mail/*/*//, which the filter does not hold.
  std::vector<FakeKernelControl::Call> dels;
  for (const auto& call : kext_.control()->calls()) {
    if (call.op == Op::kSetsockopt && call.option == KESTRUNER_DELAPP) dels.push_back(call);
  }
  ASSERT_EQ(dels.size(), 1u);
  kestrune_app app;
  // The payload holds the bytes passed to setsockopt, which for this option are a kestrune_app
  // struct; copying them into a real one gives access to its name.
  memcpy(&app, dels[0].payload.data(), sizeof(app));
  EXPECT_STREQ(app.name, "Mail");
  EXPECT_EQ(kext_.apps(), (std::vector<std::string>{"MyMail/*/*//"}));
}

TEST_F(NotifyActionsTest, AdditionMapsTheButtonsToShapes) {
  struct Case {
    long answer;
    std::string path;
    std::string rule;  // before the tail
  } cases[] = {
      {1000, "", "Mail/*/*"},
      {1001, "", "Mail/*/443"},
      {1002, "", "Mail/192.0.2.7/*"},
      {1003, "", "Mail/192.0.2.7/443"},
      {1002, kMailPath, "Mail/192.0.2.7/*"},
  };
  Grant();
  for (const Case& c : cases) {
    kext_.set_apps({});
    ui_.alerts.clear();
    ui_.posted.clear();
    persister_.calls.clear();
    ui_.alert_answers = {c.answer};
    std::string tail = c.path.empty() ? "//" : "/" + Digest() + c.path;
    // Captures the loop's locals by reference, so it has to be set again in each turn before the
    // click; the callback from the turn before refers to a tail that no longer exists.
    persister_.on_persist = [&] { EXPECT_EQ(kext_.apps(), std::vector<std::string>{c.rule + tail}); };
    Click("Mail", c.path);
    ASSERT_EQ(ui_.alerts.size(), 1u);
    const ShownAlert& a = ui_.alerts[0];
    EXPECT_EQ(a.message, "Add app Mail/192.0.2.7/443 to Application List?");
    // The Part's text, then what the rule does in words.
    EXPECT_EQ(a.informative,
              "Click one of the four Name/Address/Port buttons to create a new item.\n\n"
              "Filtering is on in list mode: a rule blocks Mail; what no rule names is allowed.");
    EXPECT_EQ(a.buttons, (std::vector<std::string>{"N/*/*", "N/*/P", "N/A/*", "N/A/P", "Cancel"}));
    EXPECT_EQ(a.tooltips.at(0), "Mail will be blocked from every address and port");
    EXPECT_EQ(a.tooltips.at(3), "Mail will be blocked from 192.0.2.7 port 443 only");
    EXPECT_EQ(a.style, NSWarningAlertStyle);
    EXPECT_EQ(kext_.apps(), std::vector<std::string>{c.rule + tail}) << c.answer;
    EXPECT_EQ(persister_.calls.size(), 1u);
    EXPECT_EQ(ui_.posted, (std::vector<std::string>{"KestruneNotifyNotification"}));
  }
  // The digest is of the whole file, read in 4096-byte chunks.
  EXPECT_EQ(streams_.max_read_request(), 4096u);
}

// Answers every file write of the real editor with success, keeping the text.
class WritingHelper : public ConfGuiHelperChannel {
 public:
  OSStatus PHExecuteRequestInHelperTool(AuthorizationRef, const PHCommandEntry*, const std::string&,
                                        const PlistRef& request, PlistRef* response) override {
    // A request without the text is recorded as an empty string, so the size of written still
    // equals the number of writes asked for.
    PlistRef text = request->Get(kKSConfigFileContentsKey);
    written.push_back(text != nullptr ? text->string_value() : "");
    *response = Plist::NewDictionary();
    (*response)->Set(kPHResponseErrorKey, Plist::NewInteger(0));
    // Success has two parts: the status returned here and the error number 0 placed in the
    // response. Both are needed for the write to count as done.
    return 0;
  }
  int PHDiagnoseFailure(AuthorizationRef, const std::string&) override { return 0; }
  // Writes succeed in this helper, so no repair is due. The -1 makes a repair attempt fail visibly
  // instead of passing for a success.
  OSStatus PHFixFailure(AuthorizationRef, const std::string&, const std::string&,
                        const std::string&, int) override {
    return -1;
  }
  OSStatus PHGetErrorFromResponse(const PlistRef& response) override {
    // The namespace must be spelled out. Inside this class the bare name finds the member itself,
    // and the call would recurse without end.
    return kestrune::PHGetErrorFromResponse(response);
  }
  std::vector<std::string> written;
};

// A click changes the filter by its own set and by nothing else: the file
// is written from what the filter then holds, switches and rules, none of
// them set again (each set would ask the authority once more).
TEST_F(NotifyActionsTest, AClickSetsOnlyItsOwnRuleAndTheFileComesFromTheFilter) {
  Grant();
  kestrune_stats s{};
  s.kextEnabled = 1;
  s.logLevel = 2;
  s.blockIncon = 1;
  kext_.set_stats(s);
  std::vector<std::string> rules;
  // With fifty rules in place, setting the list again would show up as dozens of sets where the
  // test expects exactly one.
  for (int i = 0; i < 50; ++i) rules.push_back("app" + std::to_string(i) + "/*/*//");
  kext_.set_apps(rules);
  WritingHelper helper;
  FakeFileSystem fs;
  ConfGuiServices editor;
  editor.control = kext_.control();
  editor.fs = &fs;
  editor.helper = &helper;
  ConfGuiPersister real(&ui_, editor);
  // Chains the real editor behind the fake. The fake records the authorization before it runs this
  // callback, which is why calls.back() is the one for the current save. The editor and its
  // services are locals, so clicks that persist must happen within this test body.
  persister_.on_persist = [&] { real.persistConfiguration(persister_.calls.back()); };

  // Counting starts here, so the single set expected below is the click's own.
  kext_.control()->ClearCalls();
  ui_.alert_answers = {1000};  // N/*/*
  Click();
  EXPECT_EQ(kext_.control()->CountCalls(Op::kSetsockopt), 1u);
  EXPECT_EQ(kext_.control()->CountCalls(Op::kSetsockopt, KESTRUNER_ADDAPP), 1u);
  ASSERT_EQ(helper.written.size(), 1u);
  // The newlines on both sides make each entry match a whole line, so ksEnabled:1 cannot be
  // satisfied by a longer value. The last entry also fixes the order: the new rule follows the
  // fifty older ones.
  for (const char* line :
       {"\nksEnabled:1\n", "\nksLogLevel:2\n", "\nksBlockIncon:1\n", "\nksAddApp:app0/*/*//\n",
        "\nksAddApp:app49/*/*//\nksAddApp:Mail/*/*//\n"}) {
    EXPECT_NE(helper.written[0].find(line), std::string::npos) << line;
  }

  // Its removal: one set again, and the file without it.
  kext_.control()->ClearCalls();
  ui_.alert_answers = {1000};  // OK
  Click();
  EXPECT_EQ(kext_.control()->CountCalls(Op::kSetsockopt), 1u);
  EXPECT_EQ(kext_.control()->CountCalls(Op::kSetsockopt, KESTRUNER_DELAPP), 1u);
  ASSERT_EQ(helper.written.size(), 2u);
  EXPECT_EQ(helper.written[1].find("Mail/"), std::string::npos);
  EXPECT_NE(helper.written[1].find("\nksAddApp:app49/*/*//\n"), std::string::npos);
}

TEST_F(NotifyActionsTest, UnreadableExecutableLeavesTheDigestPositionEmpty) {
  Grant();
  ui_.alert_answers = {1002};
  Click("Mail", "/usr/bin/gone");
  EXPECT_EQ(kext_.apps(), (std::vector<std::string>{"Mail/192.0.2.7/*//usr/bin/gone"}));
  EXPECT_EQ(ui_.alerts[0].message, "Add app Mail/192.0.2.7/443 to Application List?");
}

// Cancel is the fifth button of the addition alert, 1004, but the second of the removal alert,
// 1001. The question comes before the authorization in both, so a user who cancels is not asked
// for credentials.
TEST_F(NotifyActionsTest, CancelAsksForNothing) {
  Grant();
  ui_.alert_answers = {1004};
  Click();
  EXPECT_EQ(ui_.alerts.size(), 1u);
  ExpectNoChange({});

  kext_.set_apps({"Mail/*/*//"});
  ui_.alert_answers = {1001};
  Click();
  EXPECT_EQ(ui_.alerts.size(), 2u);
  ExpectNoChange({"Mail/*/*//"});

  EXPECT_TRUE(auth_.copy_rights_calls().empty());
  EXPECT_EQ(auth_.live_refs(), 0);
  EXPECT_FALSE(actions_->authorized());
}

// The authorization is acquired by the first confirmed action and kept for later ones. The test
// clicks to add, remove and add again, giving the authorization up before the last click, so that
// two requests cover three changes.
TEST_F(NotifyActionsTest, CredentialsAreAskedOnceUntilGivenUp) {
  Grant();
  ui_.alert_answers = {1000};
  Click();  // adds Mail/*/*//: asks
  ASSERT_EQ(auth_.copy_rights_calls().size(), 1u);
  auto call = auth_.copy_rights_calls()[0];
  EXPECT_EQ(call.rights, std::vector<std::string>{"system.preferences.security"});
  EXPECT_EQ(call.flags, 19u);
  EXPECT_FALSE(call.had_environment);
  EXPECT_TRUE(actions_->authorized());
  EXPECT_EQ(Authorized()->state(), NSOnState);
  // Kept to show that the removal persists under the same reference, not merely under some valid
  // one.
  AuthorizationRef first = actions_->authorization();

  ui_.alert_answers = {1000};
  Click();  // removes it: does not ask again, same authorization
  EXPECT_TRUE(kext_.apps().empty());
  EXPECT_EQ(auth_.copy_rights_calls().size(), 1u);
  ASSERT_EQ(persister_.calls.size(), 2u);
  EXPECT_EQ(persister_.calls[1], first);

  // A click on the item while it is on releases the authorization, and the count of live
  // references falls to 0 at once, not at shutdown.
  Authorized()->Click();  // gives it up
  EXPECT_FALSE(actions_->authorized());
  EXPECT_EQ(Authorized()->state(), NSOffState);
  EXPECT_EQ(auth_.live_refs(), 0);

  // The list is empty after the removal, so this click is an addition and 1003 picks the full
  // name, address and port.
  ui_.alert_answers = {1003};
  Click();  // asks again
  EXPECT_EQ(auth_.copy_rights_calls().size(), 2u);
  EXPECT_EQ(kext_.apps(), (std::vector<std::string>{"Mail/192.0.2.7/443//"}));
  EXPECT_EQ(persister_.calls.size(), 3u);
}

// Three refusals in turn: no known reason, a known reason, and cancelled by the user. The alert
// total goes 2, 4, 5, since the first two show the shape or removal alert plus an explanation and
// the last shows the removal alert alone. No refused authorization is kept, so each click asks
// again.
TEST_F(NotifyActionsTest, RefusedAuthorizationChangesNothingAndAsksAgain) {
  // The fake refuses rights it was not told about, without a reason: the
  // alert after the shape's says so.
  ui_.alert_answers = {1000};
  Click();
  ExpectNoChange({});
  EXPECT_EQ(auth_.copy_rights_calls().size(), 1u);
  EXPECT_EQ(auth_.live_refs(), 0);  // the refused authorization is not kept
  EXPECT_FALSE(actions_->authorized());
  EXPECT_EQ(Authorized()->state(), NSOffState);
  ASSERT_EQ(ui_.alerts.size(), 2u);
  EXPECT_EQ(ui_.alerts[1].message,
            "Administrator permission was not granted. The rule was not changed.");
  EXPECT_EQ(ui_.alerts[1].buttons, std::vector<std::string>{"OK"});

  // Removing, refused for a known reason.
  kext_.set_apps({"Mail/*/*//"});
  auth_.SetRefusalReason(kKestruneRight, "no authentication agent is running");
  ui_.alert_answers = {1000};
  Click();
  ExpectNoChange({"Mail/*/*//"});
  ASSERT_EQ(ui_.alerts.size(), 4u);
  EXPECT_EQ(ui_.alerts[3].message,
            "Administrator permission was not granted: no authentication agent is running. "
            "The rule was not changed.");

  // Cancelled by the user: no alert of it.
  auth_.SetRightStatus(kKestruneRight, errAuthorizationCanceled);
  ui_.alert_answers = {1000};
  Click();
  ExpectNoChange({"Mail/*/*//"});
  EXPECT_EQ(auth_.copy_rights_calls().size(), 3u);
  EXPECT_EQ(ui_.alerts.size(), 5u);
}

TEST_F(NotifyActionsTest, AuthorizedMenuItemAcquiresAndGivesUp) {
  // No right has been granted yet, so this click makes a request that fails. It counts in the
  // total of 2 below: one refused, one granted, and none for the confirmed rule.
  Authorized()->Click();  // refused: stays off
  EXPECT_EQ(Authorized()->state(), NSOffState);
  EXPECT_FALSE(actions_->authorized());

  Grant();
  Authorized()->Click();
  EXPECT_EQ(Authorized()->state(), NSOnState);
  EXPECT_TRUE(actions_->authorized());
  // One reference is live while the item is on; it is the one the next action uses and the second
  // click on the item releases.
  EXPECT_EQ(auth_.live_refs(), 1);

  // A confirmed action then asks for nothing.
  ui_.alert_answers = {1000};
  Click();
  EXPECT_EQ(auth_.copy_rights_calls().size(), 2u);
  EXPECT_EQ(persister_.calls.size(), 1u);

  Authorized()->Click();
  EXPECT_EQ(Authorized()->state(), NSOffState);
  EXPECT_FALSE(actions_->authorized());
  EXPECT_EQ(actions_->authorization(), nullptr);
  EXPECT_EQ(auth_.live_refs(), 0);
}

TEST_F(NotifyActionsTest, NamesThatWouldChangeTheRuleAreRefused) {
  Grant();
  kext_.set_apps({"a/*/*//"});
  // A slash would shift the address and port fields, and a line break would split the rule's line
  // in the configuration file. The remaining names hold other control characters: a tab, a null
  // byte, DEL, and U+0085, which is two bytes in UTF-8. The null byte needs the explicit length 3,
  // because a plain literal would end at M.
  const std::string names[] = {"a/b", "/", "Mail\n", "Mail\r", "Ma\til", std::string("M\0a", 3),
                               "Mail\x7f", "Mail\xc2\x85"};
  for (const std::string& name : names) {
    ui_.alerts.clear();
    // Cleared for each name, so the zero reads below mean that this name was turned down before
    // the rule list was fetched.
    kext_.control()->ClearCalls();
    Click(name);
    ASSERT_EQ(ui_.alerts.size(), 1u);
    EXPECT_EQ(ui_.alerts[0].message, "Cannot make a rule for this application name.");
    EXPECT_EQ(ui_.alerts[0].buttons, std::vector<std::string>{"OK"});
    // The list is not even asked.
    EXPECT_EQ(kext_.control()->CountCalls(Op::kGetsockopt), 0u);
  }
  ExpectNoChange({"a/*/*//"});
  EXPECT_TRUE(auth_.copy_rights_calls().empty());
}

// The check has to look at characters and not at single bytes. U+009F, the bytes c2 9f, is the
// last of the upper control range and is refused, while U+00A0, c2 a0, comes right after it and is
// accepted. The continuation bytes of ordinary letters must pass too.
TEST(IsRuleSafeAppNameTest, Cases) {
  EXPECT_TRUE(IsRuleSafeAppName("Mail"));
  EXPECT_TRUE(IsRuleSafeAppName("Mail Helper"));
  EXPECT_TRUE(IsRuleSafeAppName("M\xc3\xa4il"));      // ä
  EXPECT_TRUE(IsRuleSafeAppName("\xc2\xa0x"));        // no-break space is not a control
  EXPECT_TRUE(IsRuleSafeAppName("x\xef\xbf\xbd"));    // U+FFFD of a bad byte
  EXPECT_FALSE(IsRuleSafeAppName("a/b"));
  EXPECT_FALSE(IsRuleSafeAppName("\x1b[31m"));
  EXPECT_FALSE(IsRuleSafeAppName("x\xc2\x9f"));
}

TEST_F(NotifyActionsTest, ClickOnADeliveredNotification) {
  // The user info written by the notifier is what the click reads back.
  KestruneNotifyAppDelegate::notifier()->userNotification("Allow outcon", "curl -> 192.0.2.7:443",
                                                           "curl", "192.0.2.7", "443", "");
  Grant();
  ui_.alert_answers = {1001};
  ui_.center.Activate(0);
  EXPECT_EQ(kext_.apps(), (std::vector<std::string>{"curl/*/443//"}));
}

// A click on a blocked connection's notification, as the notifier delivers
// it: the filter's word of the rule that blocked it, and the path that
// /proc gave (empty once the process has gone).
UserNotification Blocked(const std::string& rule, const std::string& path = "",
                         const std::string& name = "pip3") {
  UserNotification n;
  n.title = "Block outcon";
  n.informativeText = name + " -> 127.0.0.19:8080";
  // The rule entry is the zero-based position in the filter's list, as text: "0" is the first rule
  // and "2" the third. An empty string means the filter gave none.
  n.userInfo = {{"app", name},   {"remoteAddr", "127.0.0.19"}, {"remotePort", "8080"},
                {"appPath", path}, {"blocked", "1"},          {"direction", "out"},
                {"localPort", "40000"}, {"rule", rule}};
  return n;
}

// The stored rule carries the digest and path of the program that ran
// then; the process has gone, so no digest read now could equal it. The
// click offers the rule the filter matched all the same, and removes it.
TEST_F(NotifyActionsTest, BlockedClickRemovesTheMatchedRuleWithTheProcessGone) {
  Grant();
  // A SHA-1 digest is 20 bytes, so 40 hex digits give the stored rule a digest of the proper
  // length.
  const std::string stored = "pip3/*/*/" + std::string(40, 'a') + "/usr/bin/curl";
  struct Case {
    std::vector<std::string> list;
    std::string rule;  // the event's
    std::string path;
  } cases[] = {
      {{stored}, "0", ""},
      // The program's file is there, but another one's digest: still found.
      {{stored}, "0", kMailPath},
      // The list changed since the event: found by name, address and port.
      {{"curl/*/*//", stored}, "0", ""},
      // No word of the rule (an older filter): found as the filter matches.
      {{stored}, "", ""},
  };
  for (const Case& c : cases) {
    kext_.set_apps(c.list);
    ui_.alerts.clear();
    ui_.alert_answers = {1000};
    delegate_->userNotificationCenterDidActivateNotification(&ui_.center, Blocked(c.rule, c.path));
    ASSERT_EQ(ui_.alerts.size(), 1u) << c.rule << c.path;
    EXPECT_EQ(ui_.alerts[0].message, "Remove app pip3/*/* from Application List?");
    std::vector<std::string> left = c.list;
    // Needs the stored rule to be in the list, since erasing at end() is undefined; each case
    // above includes it.
    left.erase(std::find(left.begin(), left.end(), stored));
    EXPECT_EQ(kext_.apps(), left);
  }
  EXPECT_EQ(kext_.control()->CountCalls(Op::kSetsockopt, KESTRUNER_ADDAPP), 0u);
}

TEST_F(NotifyActionsTest, BlockedClickOffersEveryRuleThatBlocks) {
  Grant();
  kext_.set_apps({"pip3/127.0.0.19/8080//", "other/*/*//", "pip3/*/*//", "pip3/10.0.0.1/*//"});
  ui_.alert_answers = {1000};
  delegate_->userNotificationCenterDidActivateNotification(&ui_.center, Blocked("2"));
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0].message, "Remove 2 rules of pip3 from Application List?");
  // The one the filter named first.
  EXPECT_EQ(ui_.alerts[0].informative, "pip3/*/*\npip3/127.0.0.19/8080");
  EXPECT_EQ(kext_.apps(), (std::vector<std::string>{"other/*/*//", "pip3/10.0.0.1/*//"}));
  EXPECT_EQ(persister_.calls.size(), 1u);
}

// With the digest check on, a rule whose digest may not be this
// process's is offered only when the filter named it.
TEST_F(NotifyActionsTest, BlockedClickWithTheDigestCheckTrustsOnlyTheFiltersWord) {
  Grant();
  SetCheckHash(1);
  const std::string stored = "pip3/*/*/" + std::string(40, 'a') + "/usr/bin/curl";
  kext_.set_apps({stored});
  ui_.alert_answers = {1000};
  delegate_->userNotificationCenterDidActivateNotification(&ui_.center, Blocked("0"));
  ASSERT_EQ(ui_.alerts.size(), 1u);
  // The digest check is on, so the alert shows the whole rule text, digest and path included.
  EXPECT_EQ(ui_.alerts[0].message, "Remove app " + stored + " from Application List?");
  EXPECT_TRUE(kext_.apps().empty());

  // Without its word, a rule without a digest is found as the filter
  // matches it.
  kext_.set_apps({"pip3/*/*//"});
  ui_.alerts.clear();
  ui_.alert_answers = {1000};
  delegate_->userNotificationCenterDidActivateNotification(&ui_.center, Blocked(""));
  EXPECT_EQ(ui_.alerts[0].message, "Remove app pip3/*/*// from Application List?");
}

TEST_F(NotifyActionsTest, AnEqualRuleIsNamedNeverAddedTwice) {
  Grant();
  const std::string stored = "Mail/*/*/" + std::string(40, 'a') + "/usr/bin/mail";
  kext_.set_apps({stored});
  // The Part's whole-text test misses it (another digest), so the addition
  // is offered; N/*/* would add a second Mail/*/*.
  ui_.alert_answers = {1000};
  Click("Mail", kMailPath);
  ASSERT_EQ(ui_.alerts.size(), 2u);
  EXPECT_EQ(ui_.alerts[1].message, "Mail/*/* is already in the Application List; nothing was added.");
  ExpectNoChange({stored});
  // A different shape is no duplicate.
  ui_.alerts.clear();
  ui_.alert_answers = {1001};
  Click("Mail", kMailPath);
  EXPECT_EQ(kext_.apps().size(), 2u);
}

TEST_F(NotifyActionsTest, IncomingConnectionsAreOfferedByTheirLocalPort) {
  Grant();
  UserNotification n;
  n.title = "Allow incon";
  // The local port 2222 takes the port's place in the rule, not the remote 54666. The client's
  // port usually changes with each connection, so a rule on it would not match the next one.
  n.userInfo = {{"app", "sshd"},        {"remoteAddr", "127.0.0.1"}, {"remotePort", "54666"},
                {"appPath", ""},        {"blocked", "0"},           {"direction", "in"},
                {"localPort", "2222"}};
  ui_.alert_answers = {1001};
  delegate_->userNotificationCenterDidActivateNotification(&ui_.center, n);
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0].message, "Add app sshd/127.0.0.1/2222 to Application List?");
  EXPECT_EQ(ui_.alerts[0].tooltips.at(1),
            "Incoming connections to sshd will be blocked on port 2222 only, from every address");
  EXPECT_EQ(kext_.apps(), (std::vector<std::string>{"sshd/*/2222//"}));
  // The next click finds that rule for removal.
  ui_.alerts.clear();
  // The search also has to use the local port, otherwise it would look for 54666, miss the rule
  // just added and offer an addition again.
  ui_.alert_answers = {1000};
  delegate_->userNotificationCenterDidActivateNotification(&ui_.center, n);
  EXPECT_EQ(ui_.alerts[0].message, "Remove app sshd/*/2222 from Application List?");
  EXPECT_TRUE(kext_.apps().empty());
}

TEST(AdditionWordsTest, SayWhatTheRuleDoesInTheMode) {
  kestrune_stats list{}, whitelist{}, off{};
  list.kextEnabled = 1;
  whitelist.kextEnabled = 1;
  whitelist.whiteList = 1;
  AdditionWords w = AdditionWordsFor("pip3", "127.0.0.19", "8080", false, &whitelist);
  EXPECT_EQ(w.tooltips[0], "pip3 will be allowed to every address and port");
  EXPECT_EQ(w.tooltips[1], "pip3 will be allowed to port 8080 only, at every address");
  EXPECT_EQ(w.tooltips[2], "pip3 will be allowed to 127.0.0.19 only, on every port");
  EXPECT_EQ(w.tooltips[3], "pip3 will be allowed to 127.0.0.19 port 8080 only");
  EXPECT_EQ(w.line, "Filtering is on in whitelist mode: a rule lets pip3 through; what no rule names is blocked.");
  w = AdditionWordsFor("pip3", "127.0.0.19", "8080", false, &list);
  EXPECT_EQ(w.tooltips[0], "pip3 will be blocked from every address and port");
  EXPECT_EQ(w.tooltips[3], "pip3 will be blocked from 127.0.0.19 port 8080 only");
  w = AdditionWordsFor("pip3", "127.0.0.19", "8080", false, &off);
  EXPECT_EQ(w.line, "Filtering is off: a new rule does nothing until filtering is turned on.");
  // With null stats the mode is unknown, so nothing is said about it and the line is empty.
  EXPECT_EQ(AdditionWordsFor("pip3", "a", "1", false, nullptr).line, "");
  // A switch that blocks the direction outright is named: no rule helps.
  list.blockAllOut = 1;
  EXPECT_EQ(AdditionWordsFor("pip3", "a", "1", false, &list).line,
            "Filtering is on in list mode: a rule blocks pip3; what no rule names is allowed. "
            "All outgoing connections are blocked now, whatever the rules say.");
  // blockAllOut is still set, but it concerns outgoing connections, so the extra sentence is left
  // out for an incoming one.
  EXPECT_EQ(AdditionWordsFor("httpd", "a", "1", true, &list).line,
            "Filtering is on in list mode: a rule blocks httpd; what no rule names is allowed.");
}

TEST_F(NotifyActionsTest, ARuleAddedWhileFilteringIsOffOffersToTurnItOn) {
  Grant();
  kext_.set_stats(kestrune_stats{});
  ui_.alert_answers = {1000, 1000};
  Click();
  ASSERT_EQ(ui_.alerts.size(), 2u);
  EXPECT_EQ(ui_.alerts[1].message,
            "The rule Mail/*/* was added, but filtering is off: it does nothing yet.");
  EXPECT_EQ(ui_.alerts[1].buttons, (std::vector<std::string>{"Turn Filtering On", "Not Now"}));
  EXPECT_EQ(kext_.stats().kextEnabled, 1);
  EXPECT_EQ(persister_.calls.size(), 2u);  // the rule, then the switch
  EXPECT_EQ(Filtering()->state(), NSOnState);

  // "Not Now" leaves it off.
  kext_.set_stats(kestrune_stats{});
  kext_.set_apps({});
  ui_.alerts.clear();
  ui_.alert_answers = {1000, 1001};
  Click();
  EXPECT_EQ(kext_.stats().kextEnabled, 0);
  EXPECT_EQ(kext_.apps(), (std::vector<std::string>{"Mail/*/*//"}));
}

TEST_F(NotifyActionsTest, FilteringItemTurnsTheSwitchUnderTheAuthorization) {
  kext_.set_stats(kestrune_stats{});
  // Refused: nothing changes.
  auth_.SetRightStatus(kKestruneRight, errAuthorizationDenied);
  // The new state comes from the filter's own switch: a refused toggle leaves the item off, and
  // after Grant two toggles take it on and off again.
  delegate_->toggleFilteringAction(Filtering());
  EXPECT_EQ(kext_.stats().kextEnabled, 0);
  EXPECT_EQ(Filtering()->state(), NSOffState);
  // The refusal stops the action before the filter is touched, so there is no set that would have
  // to be undone.
  EXPECT_EQ(kext_.control()->CountCalls(Op::kSetsockopt, KESTRUNER_ENABLED), 0u);
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0].message,
            "Administrator permission was not granted. Filtering was not changed.");
  Grant();
  ui_.alerts.clear();
  delegate_->toggleFilteringAction(Filtering());
  EXPECT_EQ(kext_.stats().kextEnabled, 1);
  EXPECT_EQ(Filtering()->state(), NSOnState);
  EXPECT_EQ(persister_.calls.size(), 1u);
  delegate_->toggleFilteringAction(Filtering());
  EXPECT_EQ(kext_.stats().kextEnabled, 0);
  EXPECT_EQ(Filtering()->state(), NSOffState);
}

}  // namespace
}  // namespace kestrune
