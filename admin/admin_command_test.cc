// `kestrune`'s changes when the file's step fails: the filter is taken back
// to what it held, so that the filter and the file never disagree after a
// command, and the one message says what was and was not done. A user the
// filter lets change it, with the helper tool's step failing as it does
// without an authentication agent.
#include "admin/admin_command.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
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
  // A nonzero request_status returns before *response is touched, so the caller gets no dictionary
  // to read. With 0, the dictionary carries error 0, so the call's status and the error inside the
  // response both report a finished write.
  OSStatus PHExecuteRequestInHelperTool(AuthorizationRef, const PHCommandEntry*, const std::string&,
                                        const PlistRef&, PlistRef* response) override {
    ++requests;
    if (request_status != 0) return request_status;
    *response = Plist::NewDictionary();
    (*response)->Set(kPHResponseErrorKey, Plist::NewInteger(0));
    return 0;
  }
  // The result is constant because PHFixFailure here ignores its last argument: fix_status alone
  // decides how the repair ends.
  int PHDiagnoseFailure(AuthorizationRef, const std::string&) override { return 1; }
  OSStatus PHFixFailure(AuthorizationRef, const std::string&, const std::string&, const std::string&,
                        int) override {
    return fix_status;
  }
  // The namespace qualifier is needed. Without it the name would resolve to this method, which
  // would then call itself without end.
  OSStatus PHGetErrorFromResponse(const PlistRef& response) override {
    return kestrune::PHGetErrorFromResponse(response);
  }

  OSStatus request_status = 0;
  OSStatus fix_status = 0;
  int requests = 0;
};

class AdminCommandTest : public ::testing::Test {
 protected:
  // Every test starts with one rule and whitelist on. The braces zero the other fields, so
  // kextEnabled and logLevel start at 0: `enable` is therefore a real change, while `set whitelist
  // on` is not. The right is granted, so a refusal in these tests does not come from the filter's
  // own authorization check.
  void SetUp() override {
    kext_.set_apps({"kept/*/*//"});
    kestrune_stats s{};
    s.whiteList = 1;
    kext_.set_stats(s);
    auth_.SetRightStatus(kKestruneRight, errAuthorizationSuccess);
  }

  // Runs `kestrune args...` as user 1000; its status, its messages in err_.
  int Run(std::vector<std::string> args, const char* answer = nullptr) {
    // The insertion comes before the loop below because it may move the strings, and argv holds
    // pointers into them. From then on args must keep its size until RunAdminCommand returns.
    args.insert(args.begin(), "kestrune");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    AdminServices services;
    services.control = kext_.control();
    services.authorization = &auth_;
    services.editor.helper = &helper_;
    services.editor.bundles = &bundles_;
    services.euid = 1000;
    // A terminal's answer to a question, when the case gives one.
    FILE* answers = answer != nullptr ? fmemopen(const_cast<char*>(answer), strlen(answer), "r") : nullptr;
    services.answers = answers;
    char* out_buf = nullptr;
    char* err_buf = nullptr;
    size_t out_len = 0, err_len = 0;
    FILE* out = open_memstream(&out_buf, &out_len);
    FILE* err = open_memstream(&err_buf, &err_len);
    int status = RunAdminCommand(static_cast<int>(argv.size()), argv.data(), services, out, err);
    // Both streams are closed before their buffers are read: open_memstream settles the pointer
    // and the length only at a flush or a close. The buffers are malloc'ed and belong to the
    // caller, hence the two calls to free.
    fclose(out);
    fclose(err);
    if (answers != nullptr) fclose(answers);
    // Each run replaces out_ and err_, so an assertion sees the output of the latest Run and
    // nothing from earlier ones.
    out_ = std::string(out_buf, out_len);
    err_ = std::string(err_buf, err_len);
    free(out_buf);
    free(err_buf);
    return status;
  }

  // Declared first, so it is constructed before the fakes and destroyed after them.
  ScopedTestRoot root_{"ksadmu"};
  FakeKext kext_;
  FakeAuthorization auth_;
  FailingHelperChannel helper_;
  FakeBundleService bundles_;
  CapturingLogSink log_;
  std::string out_, err_;
};

// The cases share one filter without a reset. That works because each is expected to leave the
// filter as it found it, so the next case starts from the same single rule and the same switches.
TEST_F(AdminCommandTest, AChangeThatCannotBeSavedIsTakenBack) {
  struct Case {
    std::vector<std::string> args;
    // What the repair returns, which picks the reason in the message: errAuthorizationDenied reads
    // as not authorized (-60005), userCanceledErr as cancelled (-128), and -60031 as a helper that
    // could not be reached or installed.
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
    // The request has to fail first for the repair to run. The status reported to the user is then
    // the repair's: in the first case the request gives -60031, yet the message says -60005.
    helper_.request_status = -60031;
    helper_.fix_status = c.fix_status;
    // Copies taken before the command, so the comparisons below are with the old state and not
    // with whatever the filter holds afterwards.
    const std::vector<std::string> apps = kext_.apps();
    const kestrune_stats before = kext_.stats();
    EXPECT_EQ(Run(c.args), kAdminFailed) << what;
    EXPECT_NE(err_.find(c.message), std::string::npos) << what << ": " << err_;
    // One line: the repair's own log lines are not the user's.
    EXPECT_EQ(err_.find('\n'), err_.size() - 1) << what << ": " << err_;
    EXPECT_EQ(out_, "") << what;
    // The comparison includes order. It holds for the delete case too, since a single rule that is
    // removed and added again lands in the same place.
    EXPECT_EQ(kext_.apps(), apps) << what;
    kestrune_stats after = kext_.stats();
    // These are the three fields that the enable and set cases touch; a rollback that missed one
    // of them would show up here.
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

// The helper's statuses stay at 0, so every save succeeds. The cases build on each other and their
// order matters: the second add finds the first one's rule, the second enable finds filtering on,
// and the last delete removes the added rule by its full text.
TEST_F(AdminCommandTest, ASavedChangeSaysWhatItDid) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"add", "new/*/*"}, "added new/*/*\n"},
      {{"add", "new/*/*"}, "the filter holds new/*/* already: nothing changed\n"},
      {{"enable"}, "filtering on\n"},
      {{"enable"}, "filtering was on already: nothing changed\n"},
      {{"set", "whitelist", "off"}, "whitelist off\n"},
      {{"set", "loglevel", "3"}, "loglevel 3\n"},
      {{"delete", "new/*/*//"}, "deleted new/*/*//\n"},
  };
  for (const Case& c : cases) {
    // A command that finds nothing to change still counts as done when the save succeeds. With a
    // failing save the same situation gives kAdminFailed, as the already-held cases of
    // AChangeThatCannotBeSavedIsTakenBack show.
    EXPECT_EQ(Run(c.args), kAdminDone) << c.args[0] << ": " << err_;
    EXPECT_EQ(err_, "") << c.args[0];
    EXPECT_EQ(out_, c.out) << c.args[0];
  }
  EXPECT_EQ(kext_.apps(), (std::vector<std::string>{"kept/*/*//"}));
}

// delete takes a line number of `kestrune rules`, a name (every rule of it,
// listed, and asked on a terminal) or a rule text; what it cannot do
// changes nothing and says why in words, never with the option's name.
TEST_F(AdminCommandTest, DeleteByNumberNameOrText) {
  // Forty hex digits make a full SHA-1. The path after it brings its own slashes, so this rule
  // also shows that the text survives listing and deletion whole.
  const std::string digest_rule = "pip3/*/*/" + std::string(40, 'a') + "/usr/bin/curl";
  // Two rules belong to pip3, and pip3x shares its first letters: deleting by name must match the
  // whole name, not a prefix. Counting from 1, number 2 is digest_rule.
  const std::vector<std::string> start = {"kept/*/*//", digest_rule, "pip3/*/443//", "pip3x/*/*//"};
  struct Case {
    std::vector<std::string> args;
    const char* answer;  // the terminal's line; null: no terminal
    // A question that cannot be asked, for want of a terminal, is a usage error. One that is asked
    // and answered with n, or with no line at all, is a failure.
    int status;
    std::vector<std::string> left;
    // Null skips the check of standard output; an empty string demands that nothing was printed.
    const char* out;
    const char* err;  // a part of the messages
  } cases[] = {
      {{"delete", "2"}, nullptr, kAdminDone, {"kept/*/*//", "pip3/*/443//", "pip3x/*/*//"},
       "deleted pip3/*/*/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/usr/bin/curl\n", ""},
      {{"delete", "--yes", "pip3"}, nullptr, kAdminDone, {"kept/*/*//", "pip3x/*/*//"},
       "deleted pip3/*/*/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/usr/bin/curl\ndeleted pip3/*/443//\n",
       "2 rules of pip3:\n  pip3/*/*/aaaa"},
      {{"delete", "pip3"}, "y\n", kAdminDone, {"kept/*/*//", "pip3x/*/*//"}, nullptr, "Delete them? [y/N] "},
      {{"delete", "pip3"}, "n\n", kAdminFailed, start, "", "nothing changed"},
      {{"delete", "pip3"}, "", kAdminFailed, start, "", "nothing changed"},
      {{"delete", "pip3"}, nullptr, kAdminUsage, start, "", "give --yes"},
      {{"delete", "5"}, nullptr, kAdminFailed, start, "", "there is no rule 5: the filter holds 4 rules"},
      {{"delete", "0"}, nullptr, kAdminFailed, start, "", "there is no rule 0"},
      {{"delete", "nobody"}, nullptr, kAdminFailed, start, "", "holds no rule of nobody"},
      {{"delete", "not/*/*"}, nullptr, kAdminFailed, start, "",
       "the filter refused to remove the rule not/*/*: it holds no such rule\n"},
      {{"delete", "a", "b"}, nullptr, kAdminUsage, start, "", "usage: kestrune delete [--yes] N|NAME|RULE"},
  };
  for (const Case& c : cases) {
    std::string what = c.args[1] + (c.answer != nullptr ? std::string(" answered ") + c.answer : "");
    // Successful cases remove rules, so the list is set afresh for each one; otherwise the numbers
    // and counts in later cases would be off.
    kext_.set_apps(start);
    EXPECT_EQ(Run(c.args, c.answer), c.status) << what << ": " << err_;
    EXPECT_EQ(kext_.apps(), c.left) << what;
    if (c.out != nullptr) {
      EXPECT_EQ(out_, c.out) << what;
    }
    // An empty c.err is found in any text, so the case that deletes by number makes no claim here
    // about the messages.
    EXPECT_NE(err_.find(c.err), std::string::npos) << what << ": " << err_;
    EXPECT_EQ(err_.find("KESTRUNER"), std::string::npos) << what << ": " << err_;
    EXPECT_EQ(err_.find("setsockopt"), std::string::npos) << what << ": " << err_;
  }
}

// A deletion by name that cannot be saved puts every rule back.
TEST_F(AdminCommandTest, ADeletionByNameThatCannotBeSavedPutsAllBack) {
  kext_.set_apps({"kept/*/*//", "pip3/*/*//", "pip3/*/443//"});
  helper_.request_status = -60031;
  helper_.fix_status = errAuthorizationDenied;
  // The option follows the name here and precedes it in DeleteByNumberNameOrText; both orders must
  // work. It is needed because Run is given no answer, and so no terminal.
  EXPECT_EQ(Run({"delete", "pip3", "--yes"}), kAdminFailed);
  EXPECT_NE(err_.find("the change was taken back"), std::string::npos) << err_;
  std::vector<std::string> apps = kext_.apps();
  // Rules put back may land in a different order, so both sides are compared sorted: what counts
  // is that none is lost or doubled.
  std::sort(apps.begin(), apps.end());
  EXPECT_EQ(apps, (std::vector<std::string>{"kept/*/*//", "pip3/*/*//", "pip3/*/443//"}));
  EXPECT_EQ(out_, "");
}

TEST(CheckRuleShape, RefusesPartsThatAreNoAddressPortOrDigest) {
  struct Case {
    const char* rule;
    const char* why;  // empty: accepted
  } cases[] = {
      {"curl", ""},
      {"curl/*/443", ""},
      {"curl with space/10.0.0.0-10.0.0.255/443", ""},
      {"ssh/192.168.1.*/22-23//", ""},
      {"ssh/::1/0/", ""},
      {"pip3/*/*/0123456789abcdef0123456789ABCDEF01234567/usr/bin/curl", ""},
      {"p/*/*//usr/bin/with/slashes", ""},
      {"bad/rule/with/too/many/parts/x", "\"rule\" is not an address"},
      {"/*/*", "no application name"},
      {"curl/*/http", "\"http\" is not a port"},
      {"curl/*/65536", "\"65536\" is not a port"},
      {"curl/*/80-", "\"80-\" is not a port"},
      {"curl/*/*/abc", "\"abc\" is not a SHA-1 digest"},
      {"curl/*/*/0123456789abcdef0123456789abcdef0123456g", "is not a SHA-1 digest"},
  };
  for (const Case& c : cases) {
    SysResult r = CheckRuleShape(c.rule);
    if (*c.why == '\0') {
      EXPECT_TRUE(r.ok()) << c.rule << ": " << r.ToString();
    } else {
      EXPECT_FALSE(r.ok()) << c.rule;
      // The message must quote the offending part, so that the user can see which piece of the
      // rule to correct.
      EXPECT_NE(r.ToString().find(c.why), std::string::npos) << c.rule << ": " << r.ToString();
    }
  }
}

// A malformed rule ends in kAdminUsage, not kAdminFailed, and the filter's list is unchanged
// afterwards. The message names the subcommand, while an unknown command is quoted back in full.
TEST_F(AdminCommandTest, AMalformedRuleIsAUsageErrorAndAnUnknownCommandIsNamed) {
  EXPECT_EQ(Run({"add", "bad/rule/with/too/many/parts/x"}), kAdminUsage);
  EXPECT_NE(err_.find("kestrune: add: "), std::string::npos) << err_;
  EXPECT_EQ(kext_.apps(), (std::vector<std::string>{"kept/*/*//"}));
  EXPECT_EQ(Run({"frobnicate"}), kAdminUsage);
  EXPECT_EQ(err_, "kestrune: unknown command \"frobnicate\" (see kestrune --help)\n");
}

}  // namespace
}  // namespace kestrune
