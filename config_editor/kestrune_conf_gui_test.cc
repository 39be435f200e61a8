#include "config_editor/kestrune_conf_gui.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config_editor/conf_gui_ui_fake.h"
#include "helper_channel/ph_transport.h"
#include "helper_tool/ks_commands.h"
#include "kext_client/fake_kext.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"
#include "platform/base/test_root.h"
#include "platform/kernctl/kernctl_fake.h"
#include "platform/plist/bundle_fake.h"

namespace kestrune {
namespace {

using KOp = FakeKernelControl::Op;

// Answers the editor's helper-channel calls from a script and records them.
class FakeHelperChannel : public ConfGuiHelperChannel {
 public:
  struct Request {
    std::string bundle;
    PlistRef request;
  };
  OSStatus PHExecuteRequestInHelperTool(AuthorizationRef auth, const PHCommandEntry* commands,
                                        const std::string& bundleID, const PlistRef& request,
                                        PlistRef* response) override {
    EXPECT_EQ(auth, expected_auth);
    EXPECT_EQ(commands, kKSCommandSet);
    EXPECT_EQ(*response, nullptr);
    requests.push_back({bundleID, request});
    events.push_back("request");
    OSStatus s = request_statuses.empty() ? 0 : request_statuses.front();
    if (!request_statuses.empty()) request_statuses.erase(request_statuses.begin());
    if (s == 0) {
      *response = Plist::NewDictionary();
      (*response)->Set(kPHResponseErrorKey, Plist::NewInteger(command_status));
    }
    return s;
  }
  int PHDiagnoseFailure(AuthorizationRef, const std::string&) override {
    events.push_back("diagnose");
    return diagnosis;
  }
  OSStatus PHFixFailure(AuthorizationRef, const std::string& bundleID, const std::string& installToolName,
                        const std::string& helperToolName, int d) override {
    events.push_back("fix " + bundleID + " " + installToolName + " " + helperToolName + " " + std::to_string(d));
    return fix_status;
  }
  OSStatus PHGetErrorFromResponse(const PlistRef& response) override {
    events.push_back("error");
    return kestrune::PHGetErrorFromResponse(response);
  }

  AuthorizationRef expected_auth = nullptr;
  std::vector<OSStatus> request_statuses;  // in order; 0 after they run out
  int32_t command_status = 0;
  int diagnosis = 3;
  OSStatus fix_status = 0;
  std::vector<Request> requests;
  std::vector<std::string> events;
};

class KestruneConfGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrune_stats s{};
    s.kextEnabled = 1;
    s.logLevel = 2;
    s.whiteList = 1;
    s.checkHash = 0;
    kext_.set_stats(s);
    helper_.expected_auth = &auth_;
    bundles_.AddBundle(RootPath(kPrefPaneBundlePath), kPrefPaneBundleIdentifier);
  }

  ConfGuiServices Services() {
    ConfGuiServices s;
    s.control = kext_.control();
    s.alerts = &ui_;
    s.helper = &helper_;
    s.bundles = &bundles_;
    return s;
  }
  std::unique_ptr<KestruneConfGui> Editor() {
    auto conf = std::make_unique<KestruneConfGui>(Services());
    conf->setPrefPaneBundleId(kPrefPaneBundleIdentifier);
    conf->setPrefPaneAuthRef(&auth_);
    return conf;
  }
  // The options set on the filter since the last call, in order.
  std::vector<int> SetOptions() {
    std::vector<int> out;
    for (const auto& c : kext_.control()->calls()) {
      if (c.op == KOp::kSetsockopt) out.push_back(c.option);
    }
    kext_.control()->ClearCalls();
    return out;
  }
  static std::vector<std::string> Names(const KestruneConf& conf) {
    std::vector<std::string> out;
    for (const AppEntry& e : conf.appList().value_or(std::vector<AppEntry>{})) out.push_back(e.name);
    return out;
  }

  ScopedTestRoot test_root_{"kconfgui"};
  std::string root_ = test_root_.path();
  FakeKext kext_;
  FakeConfGuiUi ui_;
  FakeHelperChannel helper_;
  FakeBundleService bundles_;
  AuthorizationOpaqueRef auth_;
  CapturingLogSink log_;
};

TEST_F(KestruneConfGuiTest, CreationLoadsFromTheFilter) {
  kext_.set_apps({"Safari/*/*//"});
  auto conf = Editor();
  EXPECT_EQ(conf->kextEnabled(), 1);
  EXPECT_EQ(conf->logLevel(), 2);
  EXPECT_EQ(Names(*conf), std::vector<std::string>{"Safari/*/*//"});
  EXPECT_EQ(conf->prefPaneBundleId(), kPrefPaneBundleIdentifier);

  kext_.control()->set_registered(false);
  KestruneConfGui unloaded(Services());
  EXPECT_EQ(unloaded.kextEnabled(), -1);
  EXPECT_FALSE(unloaded.appList().has_value());
  EXPECT_EQ(unloaded.prefPaneAuthRef(), nullptr);
  EXPECT_TRUE(unloaded.prefPaneBundleId().empty());
}

TEST_F(KestruneConfGuiTest, AddedRowsStartEditingTheFirstUneditedOne) {
  kext_.set_apps({"Safari/*/*//"});
  auto conf = Editor();
  SetOptions();
  ui_.column_index = 4;
  conf->addAppToConf(&ui_);
  EXPECT_EQ(Names(*conf), (std::vector<std::string>{"Safari/*/*//", kNewItemPlaceholder}));
  EXPECT_EQ(ui_.reloads, 1);
  conf->addAppToConf(&ui_);
  EXPECT_EQ(ui_.reloads, 2);
  ASSERT_EQ(ui_.edits.size(), 2u);
  EXPECT_EQ(ui_.edits[0], (FakeConfGuiUi::Edit{4, 1, true}));
  EXPECT_EQ(ui_.edits[1], (FakeConfGuiUi::Edit{4, 1, true})) << "the earlier unedited row";
  EXPECT_TRUE(SetOptions().empty()) << "nothing goes to the filter";

  // Unedited rows reach neither the filter nor the file, and do not disturb
  // the count check.
  conf->writeKestruneConfiguration();
  EXPECT_TRUE(ui_.panels.empty());
  ASSERT_EQ(helper_.requests.size(), 1u);
  std::string text = helper_.requests[0].request->Get(kKSConfigFileContentsKey)->string_value();
  EXPECT_EQ(text.find("New Item"), std::string::npos);
  EXPECT_EQ(kext_.apps(), std::vector<std::string>{"Safari/*/*//"});
}

TEST_F(KestruneConfGuiTest, EditsMergeComponentsAndRemoveTheOldRuleAtOnce) {
  struct Case {
    int64_t check_hash;
    std::string old_rule;
    std::string edit;
    std::string want;
  } cases[] = {
      {0, kNewItemPlaceholder, "Safari/*/443", "Safari/*/443//"},
      {0, "App/*/*/0123abcd/usr/bin/app", "New/10.0.0.1", "New/10.0.0.1/*/0123abcd/usr/bin/app"},
      {0, "a/b", "x/y/z", "x/y/z"},  // extra components are appended
      {0, "App/*/*//", "", "/*/*//"},
      {1, "App/*/*/0123abcd/usr/bin/app", "New/10.0.0.1", "New/10.0.0.1"},
      {-1, kNewItemPlaceholder, "Safari/*/443", "Safari/*/443"},
  };
  for (const Case& c : cases) {
    kestrune_stats s = kext_.stats();
    s.checkHash = static_cast<int32_t>(c.check_hash);
    kext_.set_stats(s);
    kext_.set_apps({"Other/*/*//"});
    auto conf = Editor();
    conf->setCheckHash(c.check_hash);
    conf->addSelectedAppToConf(c.old_rule);
    kext_.set_apps({"Other/*/*//", c.old_rule});
    SetOptions();
    conf->addEditedAppToConf(c.edit, 1);
    EXPECT_EQ(Names(*conf), (std::vector<std::string>{"Other/*/*//", c.want})) << c.old_rule << " + " << c.edit;
    EXPECT_EQ(SetOptions(), std::vector<int>{KESTRUNER_DELAPP}) << c.old_rule;
    // (The filter keeps rules in their full five-component form.)
    if (c.old_rule != "a/b") {
      EXPECT_EQ(kext_.apps(), std::vector<std::string>{"Other/*/*//"}) << "old rule removed: " << c.old_rule;
    }
  }
  auto conf = Editor();
  auto before = Names(*conf);
  conf->addEditedAppToConf("x", 7);
  conf->addEditedAppToConf("x", -1);
  EXPECT_EQ(Names(*conf), before);
  EXPECT_TRUE(SetOptions().empty());
}

TEST_F(KestruneConfGuiTest, SelectedAndDeletedRules) {
  kext_.set_apps({"A/*/*//", "B/*/*//"});
  auto conf = Editor();
  SetOptions();
  conf->addSelectedAppToConf("A/*/*//");
  conf->addSelectedAppToConf("C/*/*//");
  conf->addSelectedAppToConf("C/*/*//");
  EXPECT_EQ(Names(*conf), (std::vector<std::string>{"A/*/*//", "B/*/*//", "C/*/*//"}));
  EXPECT_TRUE(SetOptions().empty());
  conf->setAppList(std::vector<AppEntry>{{"A/*/*//"}, {"B/*/*//"}, {"A/*/*//"}});
  conf->delAppFromKext("A/*/*//");
  EXPECT_EQ(Names(*conf), (std::vector<std::string>{"B/*/*//", "A/*/*//"})) << "only the first";
  EXPECT_EQ(kext_.apps(), std::vector<std::string>{"B/*/*//"});
  conf->delAppFromKext("Z/*/*//");
  EXPECT_EQ(Names(*conf), (std::vector<std::string>{"B/*/*//", "A/*/*//"}));
}

TEST_F(KestruneConfGuiTest, PushSetsTheSixSwitchesThenEveryWrittenRule) {
  auto conf = Editor();
  conf->setKextEnabled(1);
  conf->setLogLevel(3);
  conf->setBlockAllOut(1);
  conf->setWhiteList(0);
  conf->setBlockIncon(1);
  conf->setCheckHash(1);
  conf->setAppList(std::vector<AppEntry>{{"A/*/*//"}, {kNewItemPlaceholder}, {""}, {"B/1.2.3.4/80//"}});
  SetOptions();
  EXPECT_TRUE(conf->writeConfigurationToKext());
  EXPECT_EQ(SetOptions(), (std::vector<int>{KESTRUNER_ENABLED, KESTRUNER_LOG, KESTRUNER_BLOCKALLOUT,
                                            KESTRUNER_WHITELIST, KESTRUNER_BLOCKINCON, KESTRUNER_CHECKHASH,
                                            KESTRUNER_ASK,
                                            KESTRUNER_ADDAPP, KESTRUNER_ADDAPP}));
  kestrune_stats s = kext_.stats();
  EXPECT_EQ(s.logLevel, 3);
  EXPECT_EQ(s.blockIncon, 1);
  EXPECT_EQ(kext_.apps(), (std::vector<std::string>{"A/*/*//", "B/1.2.3.4/80//"}));
}

TEST_F(KestruneConfGuiTest, FileWriteGoesThroughTheHelperTool) {
  kext_.set_apps({"my app/*/*//"});
  auto conf = Editor();
  helper_.command_status = -20;
  EXPECT_EQ(conf->writeConfigurationToFile(), -20) << "the command's own status";
  ASSERT_EQ(helper_.requests.size(), 1u);
  EXPECT_EQ(helper_.requests[0].bundle, kPrefPaneBundleIdentifier);
  const PlistRef& r = helper_.requests[0].request;
  EXPECT_EQ(r->Get(kPHCommandKey)->string_value(), "WriteConfigFile");
  EXPECT_EQ(r->Get(kKSConfigFileContentsKey)->string_value(), *conf->transformConfToString());
  EXPECT_EQ(helper_.events, (std::vector<std::string>{"request", "error"}));
  EXPECT_TRUE(log_.messages().empty());
  EXPECT_FALSE(std::filesystem::exists(root_ + "/etc/kestrune.conf")) << "the editor never writes it itself";
}

TEST_F(KestruneConfGuiTest, FailedRequestIsRepairedOnceAndRetried) {
  struct Case {
    const char* name;
    std::vector<OSStatus> requests;
    OSStatus fix;
    bool bundle;
    int32_t want;
    std::vector<std::string> events;
  } cases[] = {
      {"repaired", {100002, 0}, 0, true, 0, {"request", "diagnose", "fix", "request", "error"}},
      {"repair fails", {100002}, 100013, true, 100013, {"request", "diagnose", "fix"}},
      {"no bundle", {100002}, coreFoundationUnknownErr, false, coreFoundationUnknownErr,
       {"request", "diagnose", "fix"}},
      {"second request fails", {100061, 100032}, 0, true, 100032, {"request", "diagnose", "fix", "request"}},
      {"second request cancelled", {100061, userCanceledErr}, 0, true, userCanceledErr,
       {"request", "diagnose", "fix", "request"}},
      {"cancelled", {userCanceledErr}, 0, true, userCanceledErr, {"request"}},
  };
  for (const Case& c : cases) {
    log_.Clear();
    helper_ = FakeHelperChannel();
    helper_.expected_auth = &auth_;
    helper_.request_statuses = c.requests;
    helper_.fix_status = c.fix;
    helper_.diagnosis = 3;
    FakeBundleService no_bundles;
    ConfGuiServices s = Services();
    if (!c.bundle) s.bundles = &no_bundles;
    KestruneConfGui conf(s);
    conf.setPrefPaneBundleId(kPrefPaneBundleIdentifier);
    conf.setPrefPaneAuthRef(&auth_);
    EXPECT_EQ(conf.writeConfigurationToFile(), c.want) << c.name;
    std::vector<std::string> events;
    for (const std::string& e : helper_.events) events.push_back(e.substr(0, e.find(' ')));
    EXPECT_EQ(events, c.events) << c.name;
    if (c.want == userCanceledErr && c.requests.size() == 1) {
      EXPECT_TRUE(log_.messages().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(helper_.events[2], "fix com.corvitan.Kestrune KSInstallTool KSHelperTool 3") << c.name;
    ASSERT_EQ(log_.messages().size(), 2u) << c.name;
    EXPECT_EQ(log_.messages()[0], "Kestrune needs to setup its helper tool");
    EXPECT_EQ(log_.messages()[1], c.bundle ? "bundle found: com.corvitan.Kestrune" : "bundle found: (null)");
    if (helper_.requests.size() == 2) {
      EXPECT_TRUE(helper_.requests[1].request->Equals(*helper_.requests[0].request)) << "the same request";
    }
  }
  EXPECT_EQ(bundles_.created_paths().front(), root_ + "/usr/lib/kestrune/Kestrune.prefPane");
}

TEST_F(KestruneConfGuiTest, ListThatDisagreesShowsTheErrorAlert) {
  kext_.set_apps({"A/*/*//"});
  auto conf = Editor();
  // An edit to the empty text is counted but not written: the filter then
  // holds one rule fewer than the list claims.
  conf->setCheckHash(1);
  conf->addSelectedAppToConf("B/*/*//");
  conf->addEditedAppToConf("", 1);
  EXPECT_TRUE(conf->writeKestruneConfiguration());
  ASSERT_EQ(ui_.panels.size(), 1u);
  EXPECT_EQ(ui_.panels[0], (FakeConfGuiUi::Panel{"Error",
                                                 "Error while reading application list, will not overwrite "
                                                 "config file.",
                                                 "OK"}));
  EXPECT_TRUE(helper_.requests.empty());
  EXPECT_FALSE(conf->appList().has_value()) << "the failed count check drops the list";
  EXPECT_EQ(conf->writeConfigurationToFile(), -1) << "absent list, still one rule in the filter";
}

TEST_F(KestruneConfGuiTest, UnreachableFilterShowsTheAlertAndSendsNothing) {
  kext_.control()->set_registered(false);
  auto conf = Editor();
  log_.Clear();
  EXPECT_TRUE(conf->writeKestruneConfiguration());
  EXPECT_EQ(ui_.panels.size(), 1u);
  EXPECT_TRUE(helper_.requests.empty());
  EXPECT_GE(log_.Count("ioctl CTLIOCGINFO"), 6u) << "the client logs each failed push";
  // Without a user interface the alert goes to the log.
  ConfGuiServices s = Services();
  s.alerts = nullptr;
  KestruneConfGui headless(s);
  headless.setPrefPaneBundleId(kPrefPaneBundleIdentifier);
  headless.setPrefPaneAuthRef(&auth_);
  log_.Clear();
  EXPECT_EQ(headless.writeConfigurationToFile(), -1);
  EXPECT_EQ(log_.Count("Error: Error while reading application list"), 1u);
}

// Not a fixture test: a death test's child runs the test's set-up again and
// dies before any tear-down, so it must make nothing on disk.
TEST(KestruneConfGuiDeathTest, WritingWithoutLabelOrAuthorizationIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedRootPrefix prefix("/nonexistent/kestrune-death-test");
  FakeKext kext;
  FakeConfGuiUi ui;
  ConfGuiServices s;
  s.control = kext.control();
  s.alerts = &ui;
  KestruneConfGui conf(s);
  AuthorizationOpaqueRef auth;
  conf.setPrefPaneBundleId(kPrefPaneBundleIdentifier);
  EXPECT_DEATH(conf.writeConfigurationToFile(), "prefPaneAuthRef_ != nullptr");
  conf.setPrefPaneAuthRef(&auth);
  conf.setPrefPaneBundleId("");
  EXPECT_DEATH(conf.writeConfigurationToFile(), "prefPaneBundleId_");
}

}  // namespace
}  // namespace kestrune
