/*
 * Runs the persister over a fake filter and a recording helper tool, so that a test sees what each
 * change would write without a kernel extension or a real file. The rules go from FakeKext through
 * the editor, which renders them as text, into the request the channel records. The persister
 * borrows the fakes, so each test declares them before it and they are destroyed after it.
 */
#include "notifier/conf_gui_persister.h"

#include <gtest/gtest.h>

#include "helper_tool/ks_commands.h"
#include "kext_client/fake_kext.h"
#include "platform/base/file_system_fake.h"
#include "platform/ui/ui_fake.h"

namespace kestrune {
namespace {

// Records what each file write asked the helper tool; every request is
// answered with a response whose command status is 0.
class RecordingHelperChannel : public ConfGuiHelperChannel {
 public:
  struct Request {
    AuthorizationRef auth;
    std::string bundle;
    std::string command;
    std::string contents;
  };
  // A request without contents is recorded with an empty string, so a test's search for a line
  // then fails instead of a null being read.
  OSStatus PHExecuteRequestInHelperTool(AuthorizationRef auth, const PHCommandEntry* commands,
                                        const std::string& bundleID, const PlistRef& request,
                                        PlistRef* response) override {
    EXPECT_EQ(commands, kKSCommandSet);
    PlistRef contents = request->Get("ConfigFileContents");
    requests.push_back({auth, bundleID, request->Get(kPHCommandKey)->string_value(),
                        contents != nullptr ? contents->string_value() : ""});
    *response = Plist::NewDictionary();
    (*response)->Set(kPHResponseErrorKey, Plist::NewInteger(0));
    // Two results go back: this one for the call to the tool, the response's for the command
    // itself.
    return 0;
  }
  int PHDiagnoseFailure(AuthorizationRef, const std::string&) override {
    ADD_FAILURE() << "no diagnosis expected";
    return 0;
  }
  OSStatus PHFixFailure(AuthorizationRef, const std::string&, const std::string&, const std::string&,
                        int) override {
    ADD_FAILURE() << "no repair expected";
    return -1;
  }
  // The qualified name picks the free function; unqualified, the call would find this member and
  // recurse without end.
  OSStatus PHGetErrorFromResponse(const PlistRef& response) override {
    return kestrune::PHGetErrorFromResponse(response);
  }
  std::vector<Request> requests;
};

TEST(ConfGuiPersisterTest, EachChangeLoadsTheFilterAnewAndWritesUnderTheAuthorization) {
  FakeKext kext;
  kestrune_stats s{};
  s.kextEnabled = 1;
  kext.set_stats(s);
  kext.set_apps({"Mail/*/*//"});
  FakeFileSystem fs;
  FakeUserInterface ui;
  RecordingHelperChannel helper;
  ConfGuiServices services;
  services.control = kext.control();
  services.fs = &fs;
  services.helper = &helper;
  ConfGuiPersister persister(&ui, services);

  // The test compares only its address, to see that the very same reference reaches the helper
  // tool.
  AuthorizationOpaqueRef auth;
  persister.persistConfiguration(&auth);
  ASSERT_EQ(helper.requests.size(), 1u);
  EXPECT_EQ(helper.requests[0].auth, &auth);
  EXPECT_EQ(helper.requests[0].bundle, "com.corvitan.Kestrune");
  EXPECT_EQ(helper.requests[0].command, "WriteConfigFile");
  // The newlines on both sides make this match a whole line: ksEnabled:10 would not pass.
  EXPECT_NE(helper.requests[0].contents.find("\nksEnabled:1\n"), std::string::npos);
  EXPECT_NE(helper.requests[0].contents.find("\nksAddApp:Mail/*/*//\n"), std::string::npos);

  // The next change is seen: a new editor reads the filter's list again.
  kext.set_apps({"Mail/*/*//", "curl/*/443//"});
  persister.persistConfiguration(&auth);
  ASSERT_EQ(helper.requests.size(), 2u);
  // Searched as one string, so the two rules must be adjacent and in the filter's order.
  EXPECT_NE(helper.requests[1].contents.find("\nksAddApp:Mail/*/*//\nksAddApp:curl/*/443//\n"),
            std::string::npos)
      << helper.requests[1].contents;
  // Nothing went back into the filter: the editor only read it.
  EXPECT_EQ(kext.control()->CountCalls(FakeKernelControl::Op::kSetsockopt), 0u);
  EXPECT_TRUE(ui.alerts.empty());
}

TEST(ConfGuiPersisterTest, AnUnreadableFilterShowsTheEditorsAlertOnTheInterface) {
  FakeKext kext;
  kext.control()->set_registered(false);
  FakeFileSystem fs;
  FakeUserInterface ui;
  RecordingHelperChannel helper;
  // `alerts` stays null, so the persister's constructor puts in its own adapter over `ui`, where
  // the alert is then counted.
  ConfGuiServices services;
  services.control = kext.control();
  services.fs = &fs;
  services.helper = &helper;
  ConfGuiPersister persister(&ui, services);
  AuthorizationOpaqueRef auth;
  persister.persistConfiguration(&auth);
  // With nothing loaded no write is asked for, so an unreadable filter cannot replace the file
  // with an empty rule list.
  EXPECT_TRUE(helper.requests.empty());
  ASSERT_EQ(ui.alerts.size(), 1u);
  EXPECT_EQ(ui.alerts[0].message, "Error");
  EXPECT_EQ(ui.alerts[0].informative,
            "Error while reading application list, will not overwrite config file.");
}

}  // namespace
}  // namespace kestrune
