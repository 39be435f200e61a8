// The administrator's command line, end to end: the real `kestrune` against
// the real stand-in under a private root, as root. Each command's exit
// status, what it prints and the configuration file after it. (The same
// commands as users whom polkit grants or refuses the right are in
// access_e2e_test.cc, which has the private polkit.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kext_standin/standin_process.h"
#include "platform/base/test_root.h"

namespace kestrune {
namespace {

class AdminCommandEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = std::make_unique<StandinProcess>(root_.path());
    ASSERT_TRUE(standin_->Start()) << standin_->log();
  }
  void TearDown() override {
    if (standin_ && standin_->running()) {
      EXPECT_EQ(standin_->Stop(SIGTERM), 0) << standin_->log();
    }
  }

  // Runs `kestrune args...`; its status, and its output in out_.
  int Kestrune(std::vector<std::string> args) {
    args.insert(args.begin(), TestProgramPath(kAdminProgram));
    out_.clear();
    return RunProgram(args, root_.path(), {}, &out_);
  }
  std::string Conf() { return root_.Read("/etc/kestrune.conf").value_or("(none)"); }

  ScopedTestRoot root_{"ksadm"};
  std::unique_ptr<StandinProcess> standin_;
  std::string out_;
};

constexpr char kHeader[] =
    "#\n"
    "# This file is overwritten if you configure the kestrune kernel extension\n"
    "# with its preference pane or the kestrune tool.\n"
    "# If you edit this file then execute kestrune -c to load the contents into the kext.\n"
    "#\n";

TEST_F(AdminCommandEndToEnd, EachChangeReachesTheFilterAndTheFile) {
  EXPECT_EQ(Kestrune({"status"}), 0) << out_;
  EXPECT_EQ(out_,
            "filter: reachable\nenabled: off\nloglevel: 0\nblockallout: off\nwhitelist: off\n"
            "blockincon: off\ncheckhash: off\nask: off\nrules: 0\ndaemon: not running\n");

  struct Step {
    std::vector<std::string> args;
    std::string switches;  // the file's switch lines after the step
    std::string rules;     // its rule lines after the step
    std::string said;      // what the command printed
  } steps[] = {
      {{"add", "firefox/*/*"}, "0 0 0 0 0 0", "ksAddApp:firefox/*/*//\n", "added firefox/*/*\n"},
      // Quoted and padded as a file line may be: the same rule, once.
      {{"add", " \"firefox/*/*//\"\t"}, "0 0 0 0 0 0", "ksAddApp:firefox/*/*//\n",
       "the filter holds firefox/*/*// already: nothing changed\n"},
      {{"add", "curl with space/10.0.0.0-10.0.0.255/443"}, "0 0 0 0 0 0",
       "ksAddApp:firefox/*/*//\nksAddApp:\"curl with space/10.0.0.0-10.0.0.255/443//\"\n",
       "added curl with space/10.0.0.0-10.0.0.255/443\n"},
      {{"enable"}, "1 0 0 0 0 0", "", "filtering on\n"},
      {{"set", "blockallout", "on"}, "1 1 0 0 0 0", "", "blockallout on\n"},
      {{"set", "whitelist", "yes"}, "1 1 1 0 0 0", "", "whitelist on\n"},
      {{"set", "loglevel", "3"}, "1 1 1 3 0 0", "", "loglevel 3\n"},
      {{"set", "blockincon", "1"}, "1 1 1 3 1 0", "", "blockincon on\n"},
      {{"set", "checkhash", "on"}, "1 1 1 3 1 1", "", "checkhash on\n"},
      {{"set", "blockallout", "off"}, "1 0 1 3 1 1", "", "blockallout off\n"},
      {{"delete", "firefox/*/*//"}, "1 0 1 3 1 1",
       "ksAddApp:\"curl with space/10.0.0.0-10.0.0.255/443//\"\n", "deleted firefox/*/*//\n"},
      {{"disable"}, "0 0 1 3 1 1", "", "filtering off\n"},
  };
  std::string rules;
  for (const Step& s : steps) {
    std::string what = s.args[0] + (s.args.size() > 1 ? " " + s.args[1] : "");
    ASSERT_EQ(Kestrune(s.args), 0) << what << ": " << out_ << standin_->log();
    EXPECT_EQ(out_, s.said) << what;
    if (!s.rules.empty()) rules = s.rules;
    int v[6] = {};
    ASSERT_EQ(sscanf(s.switches.c_str(), "%d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4],
                     &v[5]),
              6);
    std::string want = std::string(kHeader) + "ksEnabled:" + std::to_string(v[0]) +
                       "\nksBlockAllOut:" + std::to_string(v[1]) +
                       "\nksWhiteList:" + std::to_string(v[2]) +
                       "\nksLogLevel:" + std::to_string(v[3]) +
                       "\nksBlockIncon:" + std::to_string(v[4]) +
                       "\nksCheckHash:" + std::to_string(v[5]) + "\nksAsk:0\n" + rules;
    EXPECT_EQ(Conf(), want) << what;
  }

  EXPECT_EQ(Kestrune({"rules"}), 0);
  EXPECT_EQ(out_, "curl with space/10.0.0.0-10.0.0.255/443//\n");
  EXPECT_EQ(Kestrune({"rules", "--json"}), 0);
  EXPECT_EQ(out_,
            "[{\"rule\": \"curl with space/10.0.0.0-10.0.0.255/443//\", \"hits\": 0, \"last\": "
            "null}]\n");
  EXPECT_EQ(Kestrune({"status", "--json"}), 0);
  EXPECT_EQ(out_,
            "{\"reachable\": true, \"enabled\": 0, \"loglevel\": 3, \"blockallout\": 0, "
            "\"whitelist\": 1, \"blockincon\": 1, \"checkhash\": 1, \"ask\": 0, \"rules\": 1, "
            "\"daemon\": false}\n");

  // The file loads back into a fresh filter as the same state.
  ASSERT_EQ(standin_->Stop(SIGTERM), 0);
  standin_ = std::make_unique<StandinProcess>(root_.path());
  ASSERT_TRUE(standin_->Start()) << standin_->log();
  std::string before = out_;
  EXPECT_EQ(Kestrune({"status", "--json"}), 0);
  EXPECT_EQ(out_, before);
}

TEST_F(AdminCommandEndToEnd, UsageErrorsAndRefusalsChangeNothing) {
  ASSERT_EQ(Kestrune({"add", "kept/*/*"}), 0) << out_;
  const std::string file = Conf();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"bogus"}, 2, "kestrune: unknown command \"bogus\"\nusage: kestrune"},
      {{"--bogus"}, 2, "kestrune: unknown option \"--bogus\"\nusage: kestrune"},
      {{"-c", "extra"}, 2, "-c takes no argument"},
      {{"add"}, 2, "usage: kestrune add RULE"},
      {{"add", "a/*/*", "b/*/*"}, 2, "usage: kestrune add RULE"},
      {{"add", ""}, 2, "empty rule"},
      {{"add", "\"\""}, 2, "empty rule"},
      {{"add", "two\nlines/*/*"}, 2, "a rule is one line"},
      {{"add", "bad\xff/*/*"}, 2, "not UTF-8 text"},
      {{"add", "bad/rule/with/too/many/parts/x"}, 2, "\"rule\" is not an address"},
      {{"add", "curl/*/https"}, 2, "\"https\" is not a port"},
      {{"delete", "not/*/*"}, 1, "the filter refused to remove the rule not/*/*: it holds no such rule\n"},
      // Not on a terminal: a deletion by name needs --yes.
      {{"delete", "kept"}, 2, "kestrune: 1 rule of kept:\n  kept/*/*//\n"},
      {{"delete", "2"}, 1, "there is no rule 2: the filter holds 1 rule"},
      {{"enable", "now"}, 2, "usage: kestrune enable"},
      {{"set", "whitelist"}, 2, "usage: kestrune set SWITCH VALUE"},
      {{"set", "whitelist", "maybe"}, 2, "the value is on or off"},
      {{"set", "loglevel", "-1"}, 2, "the value is a number from 0"},
      {{"set", "loglevel", "99999999999"}, 2, "the value is a number from 0"},
      {{"set", "enabled", "1"}, 2, "the switch is whitelist"},
      {{"status", "--yaml"}, 2, "usage: kestrune status [--json]"},
      {{"rules", "extra"}, 2, "usage: kestrune rules [--json]"},
  };
  for (const Case& c : cases) {
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(Kestrune(c.args), c.status) << what << ": " << out_;
    EXPECT_NE(out_.find(c.message), std::string::npos) << what << ": " << out_;
    EXPECT_EQ(out_.find("KESTRUNER"), std::string::npos) << what << ": " << out_;
    EXPECT_EQ(Conf(), file) << what;
  }
  EXPECT_EQ(Kestrune({"rules"}), 0);
  EXPECT_EQ(out_, "kept/*/*//\n");
}

// A rule with its digest and path is deleted by its application's name or
// its line number, without typing the rule (and every rule of the name
// goes, listed first).
TEST_F(AdminCommandEndToEnd, DeleteTakesANameOrALineNumber) {
  const std::string digest_rule = "pip3/*/*/" + std::string(40, 'b') + "/usr/bin/curl";
  for (const std::string& r : {std::string("kept/*/*"), digest_rule, std::string("pip3/127.0.0.19/8080"),
                               std::string("other/*/*")}) {
    ASSERT_EQ(Kestrune({"add", r}), 0) << out_;
  }
  EXPECT_EQ(Kestrune({"delete", "pip3", "--yes"}), 0) << out_;
  EXPECT_NE(out_.find("kestrune: 2 rules of pip3:\n  " + digest_rule + "\n  pip3/127.0.0.19/8080//\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("deleted " + digest_rule + "\ndeleted pip3/127.0.0.19/8080//\n"), std::string::npos)
      << out_;
  EXPECT_EQ(Kestrune({"delete", "2"}), 0) << out_;
  EXPECT_EQ(out_, "deleted other/*/*//\n");
  EXPECT_EQ(Kestrune({"rules"}), 0);
  EXPECT_EQ(out_, "kept/*/*//\n");
  EXPECT_EQ(Conf().find("pip3"), std::string::npos) << Conf();
  EXPECT_EQ(Conf().find("other"), std::string::npos) << Conf();
}

// What the filter enforces is what status says: a switch the file sets to
// -1 (or 12) is on, as the verdict takes it, not "unknown", which is for a
// filter that cannot be read.
TEST_F(AdminCommandEndToEnd, StatusSaysWhatTheFilterEnforcesForAnyValue) {
  ASSERT_EQ(standin_->Stop(SIGTERM), 0);
  root_.Write("/etc/kestrune.conf",
              "ksEnabled:1\nksBlockAllOut:0\nksWhiteList:-1\nksLogLevel:0\nksBlockIncon:12\nksCheckHash:0\n");
  standin_ = std::make_unique<StandinProcess>(root_.path());
  ASSERT_TRUE(standin_->Start()) << standin_->log();
  EXPECT_EQ(Kestrune({"status"}), 0) << out_;
  EXPECT_EQ(out_,
            "filter: reachable\nenabled: on\nloglevel: 0\nblockallout: off\nwhitelist: on\n"
            "blockincon: on\ncheckhash: off\nask: off\nrules: 0\ndaemon: not running\n");
  EXPECT_EQ(Kestrune({"status", "--json"}), 0);
  EXPECT_EQ(out_,
            "{\"reachable\": true, \"enabled\": 1, \"loglevel\": 0, \"blockallout\": 0, "
            "\"whitelist\": -1, \"blockincon\": 12, \"checkhash\": 0, \"ask\": 0, \"rules\": 0, "
            "\"daemon\": false}\n");
}

TEST_F(AdminCommandEndToEnd, StatusNamesTheRunningDaemonAndAnUnreachableFilter) {
  // The daemon's pid file with its lock held, as kestruned holds it: here
  // by this process.
  root_.Write("/var/run/kestruned.pid", std::to_string(getpid()) + "\n");
  int fd = open((root_.path() + "/run/kestruned.pid").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
  EXPECT_EQ(Kestrune({"status"}), 0);
  EXPECT_NE(out_.find("daemon: running (pid " + std::to_string(getpid()) + ")\n"),
            std::string::npos)
      << out_;
  EXPECT_EQ(Kestrune({"status", "--json"}), 0);
  EXPECT_NE(out_.find("\"daemon\": true, \"daemon_pid\": " + std::to_string(getpid()) + "}"),
            std::string::npos)
      << out_;
  close(fd);  // a stale file names nobody
  EXPECT_EQ(Kestrune({"status"}), 0);
  EXPECT_NE(out_.find("daemon: not running\n"), std::string::npos) << out_;

  ASSERT_EQ(standin_->Stop(SIGTERM), 0);
  EXPECT_EQ(Kestrune({"status"}), 1);
  EXPECT_NE(out_.find("filter: not reachable\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("enabled: unknown\n"), std::string::npos) << out_;
  EXPECT_EQ(Kestrune({"status", "--json"}), 1);
  EXPECT_NE(out_.find("{\"reachable\": false, \"enabled\": null"), std::string::npos) << out_;
  EXPECT_EQ(Kestrune({"rules"}), 1);
  EXPECT_EQ(Kestrune({"enable"}), 1);
  EXPECT_NE(out_.find("cannot be reached; nothing changed"), std::string::npos) << out_;
  EXPECT_EQ(Kestrune({"add", "x/*/*"}), 1);
  EXPECT_EQ(out_, "kestrune: the kestrune filter cannot be reached; nothing changed\n");
  // One line in words, without the control's call or option names.
  root_.Write("/etc/kestrune.conf", "ksAddApp:x/*/*\n");
  EXPECT_EQ(Kestrune({"-c"}), 1);
  EXPECT_EQ(out_, "kestrune: the kestrune filter cannot be reached; nothing applied\n");
}

}  // namespace
}  // namespace kestrune
