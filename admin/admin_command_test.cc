// `kestrune`'s changes when the file's step fails: the filter is taken back
// to what it held, so that the filter and the file never disagree after a
// command, and the one message says what was and was not done. A user the
// filter lets change it, with the helper tool's step failing as it does
// without an authentication agent.
#include "admin/admin_command.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "helper_channel/ph_transport.h"
#include "kext_client/fake_kext.h"
#include "platform/auth/authorization_fake.h"
#include "platform/base/log.h"
#include "platform/base/test_root.h"
#include "platform/kernctl/kernctl_fake.h"
#include "platform/plist/bundle_fake.h"

namespace kestrune {
namespace {

// The helper tool's side of the file write: every request fails with
// `request_status`, the repair with `fix_status` (0 with a request status
// of 0: written).
class FailingHelperChannel : public ConfGuiHelperChannel {
 public:
  OSStatus PHExecuteRequestInHelperTool(AuthorizationRef, const PHCommandEntry*, const std::string&,
                                        const PlistRef&, PlistRef* response) override {
    ++requests;
    if (request_status != 0) return request_status;
    *response = Plist::NewDictionary();
    (*response)->Set(kPHResponseErrorKey, Plist::NewInteger(0));
    return 0;
  }
  int PHDiagnoseFailure(AuthorizationRef, const std::string&) override { return 1; }
  OSStatus PHFixFailure(AuthorizationRef, const std::string&, const std::string&, const std::string&,
                        int) override {
    return fix_status;
  }
  OSStatus PHGetErrorFromResponse(const PlistRef& response) override {
    return kestrune::PHGetErrorFromResponse(response);
  }

  OSStatus request_status = 0;
  OSStatus fix_status = 0;
  int requests = 0;
};

class AdminCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kext_.set_apps({"kept/*/*//"});
    kestrune_stats s{};
    s.whiteList = 1;
    kext_.set_stats(s);
    auth_.SetRightStatus(kKestruneRight, errAuthorizationSuccess);
  }

  // Runs `kestrune args...` as user 1000; its status, its messages in err_.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "kestrune");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    AdminServices services;
    services.control = kext_.control();
    services.authorization = &auth_;
    services.editor.helper = &helper_;
    services.editor.bundles = &bundles_;
    services.euid = 1000;
    char* out_buf = nullptr;
    char* err_buf = nullptr;
    size_t out_len = 0, err_len = 0;
    FILE* out = open_memstream(&out_buf, &out_len);
    FILE* err = open_memstream(&err_buf, &err_len);
    int status = RunAdminCommand(static_cast<int>(argv.size()), argv.data(), services, out, err);
    fclose(out);
    fclose(err);
    out_ = std::string(out_buf, out_len);
    err_ = std::string(err_buf, err_len);
    free(out_buf);
    free(err_buf);
    return status;
  }

  ScopedTestRoot root_{"ksadmu"};
  FakeKext kext_;
  FakeAuthorization auth_;
  FailingHelperChannel helper_;
  FakeBundleService bundles_;
  CapturingLogSink log_;
  std::string out_, err_;
};

TEST_F(AdminCommandTest, AChangeThatCannotBeSavedIsTakenBack) {
  struct Case {
    std::vector<std::string> args;
    OSStatus fix_status;
    const char* message;
  } cases[] = {
      {{"add", "new/*/*"}, errAuthorizationDenied,
       "was not written (not authorized, status -60005); the change was taken back from the "
       "filter: nothing changed\n"},
      {{"delete", "kept/*/*//"}, errAuthorizationDenied, "the change was taken back"},
      {{"enable"}, userCanceledErr,
       "was not written (the authorization was cancelled, status -128); the change was taken "
       "back"},
      {{"set", "whitelist", "off"}, writErr, "(the helper tool could not write it, status -20)"},
      {{"set", "loglevel", "2"}, -60031, "(the helper tool could not be reached or installed"},
      // What the filter held already is no change to take back.
      {{"add", "kept/*/*//"}, errAuthorizationDenied, "the filter held that already: nothing changed"},
      {{"set", "whitelist", "on"}, errAuthorizationDenied, "the filter held that already"},
  };
  for (const Case& c : cases) {
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    helper_.request_status = -60031;
    helper_.fix_status = c.fix_status;
    const std::vector<std::string> apps = kext_.apps();
    const kestrune_stats before = kext_.stats();
    EXPECT_EQ(Run(c.args), kAdminFailed) << what;
    EXPECT_NE(err_.find(c.message), std::string::npos) << what << ": " << err_;
    // One line: the repair's own log lines are not the user's.
    EXPECT_EQ(err_.find('\n'), err_.size() - 1) << what << ": " << err_;
    EXPECT_EQ(out_, "") << what;
    EXPECT_EQ(kext_.apps(), apps) << what;
    kestrune_stats after = kext_.stats();
    EXPECT_EQ(after.kextEnabled, before.kextEnabled) << what;
    EXPECT_EQ(after.whiteList, before.whiteList) << what;
    EXPECT_EQ(after.logLevel, before.logLevel) << what;
  }
}

TEST_F(AdminCommandTest, AChangeThatCannotBeTakenBackIsSaidSo) {
  helper_.request_status = -60031;
  helper_.fix_status = errAuthorizationDenied;
  // The removal that would take the addition back is refused.
  kext_.control()->Fail(FakeKernelControl::Op::kSetsockopt, EPERM, KESTRUNER_DELAPP, 1);
  EXPECT_EQ(Run({"add", "new/*/*"}), kAdminFailed);
  EXPECT_NE(err_.find("and the filter could not be changed back: the filter holds the change and "
                      "the file does not"),
            std::string::npos)
      << err_;
  EXPECT_EQ(kext_.apps(), (std::vector<std::string>{"kept/*/*//", "new/*/*//"}));
}

TEST_F(AdminCommandTest, ASavedChangeSaysNothing) {
  EXPECT_EQ(Run({"add", "new/*/*"}), kAdminDone) << err_;
  EXPECT_EQ(err_, "");
  EXPECT_EQ(out_, "");
  EXPECT_EQ(helper_.requests, 1);
  EXPECT_EQ(kext_.apps(), (std::vector<std::string>{"kept/*/*//", "new/*/*//"}));
}

}  // namespace
}  // namespace kestrune
