/*
 * Checks the commands that QueueRules and HoldRules issue and the tables they leave behind, then
 * the rule line splitter and the real command runner. The fixture routes commands through a
 * recording runner into the fake tables, so a test can compare the exact command list, the
 * resulting rules, or both. Tests of removal take a listing first and expect the same text
 * afterwards. The SpawnCommandRunnerTest cases use no fake: they start real programs.
 */
#include "platform/netfilter/iptables.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/netfilter/iptables_fake.h"
#include "platform/base/log.h"

namespace kestrune {
namespace {

using Argv = std::vector<std::string>;

class QueueRulesTest : public ::testing::Test {
 protected:
  QueueRulesTest() {
    // The lambda captures this and uses tables_. Because tables_ is declared before runner_, it is
    // destroyed after it, so the handler cannot outlive the tables it works on.
    runner_.set_handler(
        [this](const Argv& argv, std::string* out) { return tables_.Handle(argv, out); });
  }
  FakeIptables tables_;
  FakeToolRunner runner_;
};

TEST_F(QueueRulesTest, InstallRunsTheseCommandsInThisOrder) {
  QueueRulesConfig c;
  c.queue_num = 7311;
  // Keeps ip6tables-nft out of the command list, which can then be compared as a whole.
  c.ipv6 = false;
  QueueRules rules(&runner_, c);
  ASSERT_TRUE(rules.Install());
  const Argv q = {"-j", "NFQUEUE", "--queue-num", "7311", "--queue-bypass"};
  auto with_q = [&](Argv a) {
    a.insert(a.end(), q.begin(), q.end());
    return a;
  };
  // The order matters: a jump target must exist before a rule can name it, and the jumps from
  // OUTPUT and INPUT come last, so that traffic reaches the chains only once they are filled.
  std::vector<Argv> want = {
      {"iptables-nft", "-w", "-N", "KESTRUNE_OUT"},
      {"iptables-nft", "-w", "-N", "KESTRUNE_IN"},
      with_q({"iptables-nft", "-w", "-A", "KESTRUNE_OUT", "-p", "tcp", "--syn"}),
      with_q({"iptables-nft", "-w", "-A", "KESTRUNE_OUT", "-p", "udp", "-m", "conntrack",
              "--ctstate", "NEW"}),
      with_q({"iptables-nft", "-w", "-A", "KESTRUNE_OUT", "-p", "icmp", "--icmp-type",
              "echo-request", "-m", "conntrack", "--ctstate", "NEW"}),
      with_q({"iptables-nft", "-w", "-A", "KESTRUNE_IN", "-p", "tcp", "--syn"}),
      with_q({"iptables-nft", "-w", "-A", "KESTRUNE_IN", "-p", "udp", "-m", "conntrack",
              "--ctstate", "NEW"}),
      with_q({"iptables-nft", "-w", "-A", "KESTRUNE_IN", "-p", "icmp", "--icmp-type",
              "echo-reply", "-m", "conntrack", "--ctstate", "INVALID"}),
      {"iptables-nft", "-w", "-I", "OUTPUT", "1", "-j", "KESTRUNE_OUT"},
      {"iptables-nft", "-w", "-I", "INPUT", "1", "-j", "KESTRUNE_IN"},
  };
  EXPECT_EQ(runner_.commands(), want);

  // Forgets the install commands, so that the next comparison sees the removal alone.
  runner_.ClearCommands();
  ASSERT_TRUE(rules.Remove());
  // The reverse constraint holds here: a chain can be deleted only when it is empty and nothing
  // jumps to it. So the jumps go first, then each chain is flushed before its -X.
  std::vector<Argv> removal = {
      {"iptables-nft", "-w", "-D", "OUTPUT", "-j", "KESTRUNE_OUT"},
      {"iptables-nft", "-w", "-D", "INPUT", "-j", "KESTRUNE_IN"},
      {"iptables-nft", "-w", "-F", "KESTRUNE_OUT"},
      {"iptables-nft", "-w", "-X", "KESTRUNE_OUT"},
      {"iptables-nft", "-w", "-F", "KESTRUNE_IN"},
      {"iptables-nft", "-w", "-X", "KESTRUNE_IN"},
  };
  EXPECT_EQ(runner_.commands(), removal);
  runner_.ClearCommands();
  // A repeated Remove succeeds without running the tool.
  EXPECT_TRUE(rules.Remove());  // nothing left to do
  EXPECT_TRUE(runner_.commands().empty());
}

// With marks and a log group: the check chains in the security table go in
// first, the reject rule heads KESTRUNE_OUT, and Remove takes out all of it.
TEST_F(QueueRulesTest, ChecksAndTheRejectRuleGoInFirstAndComeOutExactly) {
  // Covers both tables of both families, so a rule left behind in any of them shows up in the
  // comparison at the end.
  std::string before = tables_.Listing("iptables-nft") + tables_.Listing("ip6tables-nft") +
                       tables_.Listing("iptables-nft/security") +
                       tables_.Listing("ip6tables-nft/security");
  QueueRulesConfig c;
  c.queue_num = 7311;
  c.reject_mark = 0x40000000;
  c.judged_mark = 0x20000000;
  c.log_group = 7311;
  QueueRules rules(&runner_, c);
  ASSERT_TRUE(rules.Install());
  EXPECT_TRUE(rules.check_installed());
  const std::vector<Argv> commands = runner_.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front(), Argv({"iptables-nft", "-w", "-t", "security", "-N", "KESTRUNE_CHECK_OUT"}));
  for (const char* tool : {"iptables-nft", "ip6tables-nft"}) {
    std::string t = tool;
    // The two families name the ICMP protocol and its option differently. The text stops at
    // "echo-" so that "request" or "reply" can be appended below.
    std::string echo =
        t == "iptables-nft" ? "-p icmp --icmp-type echo-" : "-p ipv6-icmp --icmpv6-type echo-";
    // In mark/mask form, 0x40000000/0x40000000 matches when that one bit is set, whatever the
    // other bits are.
    EXPECT_EQ(tables_.Rules(t, "KESTRUNE_OUT").front(),
              "-A KESTRUNE_OUT -p tcp --syn -m mark --mark 0x40000000/0x40000000 -j REJECT "
              "--reject-with tcp-reset");
    EXPECT_EQ(tables_.Rules(t + "/security", "OUTPUT").front(), "-A OUTPUT -j KESTRUNE_CHECK_OUT");
    // The order within the chain counts. Packets with the reject bit are dropped first, then new
    // flows without the judged bit are logged, and the marks are cleared last, since the rules
    // above still test them. NFLOG does not end the traversal, so logged packets reach the last
    // rule too. Its numbers follow from the config: 0x40000000 | 0x20000000 = 0x60000000, and the
    // complement 0x9fffffff clears just those two bits.
    EXPECT_EQ(tables_.Rules(t + "/security", "KESTRUNE_CHECK_OUT"),
              std::vector<std::string>({
                  "-A KESTRUNE_CHECK_OUT -m mark --mark 0x40000000/0x40000000 -j DROP",
                  "-A KESTRUNE_CHECK_OUT -p tcp --syn -m mark ! --mark 0x20000000/0x20000000 -j "
                  "NFLOG --nflog-group 7311",
                  "-A KESTRUNE_CHECK_OUT -p udp -m conntrack --ctstate NEW -m mark ! --mark "
                  "0x20000000/0x20000000 -j NFLOG --nflog-group 7311",
                  "-A KESTRUNE_CHECK_OUT " + echo + "request -m conntrack --ctstate NEW -m mark ! "
                  "--mark 0x20000000/0x20000000 -j NFLOG --nflog-group 7311",
                  "-A KESTRUNE_CHECK_OUT -m mark ! --mark 0x0/0x60000000 -j MARK --and-mark "
                  "0x9fffffff",
              }));
    // The inbound chain has no DROP rule, and for ICMP it looks at echo replies that conntrack
    // calls INVALID instead of new requests.
    EXPECT_EQ(tables_.Rules(t + "/security", "KESTRUNE_CHECK_IN"),
              std::vector<std::string>({
                  "-A KESTRUNE_CHECK_IN -p tcp --syn -m mark ! --mark 0x20000000/0x20000000 -j "
                  "NFLOG --nflog-group 7311",
                  "-A KESTRUNE_CHECK_IN -p udp -m conntrack --ctstate NEW -m mark ! --mark "
                  "0x20000000/0x20000000 -j NFLOG --nflog-group 7311",
                  "-A KESTRUNE_CHECK_IN " + echo + "reply -m conntrack --ctstate INVALID -m mark ! "
                  "--mark 0x20000000/0x20000000 -j NFLOG --nflog-group 7311",
                  "-A KESTRUNE_CHECK_IN -m mark ! --mark 0x0/0x60000000 -j MARK --and-mark "
                  "0x9fffffff",
              }));
  }
  ASSERT_TRUE(rules.Remove());
  EXPECT_EQ(tables_.Listing("iptables-nft") + tables_.Listing("ip6tables-nft") +
                tables_.Listing("iptables-nft/security") + tables_.Listing("ip6tables-nft/security"),
            before);
}

// Without a security table (or packet log) the queue works, uncounted.
TEST_F(QueueRulesTest, WithoutTheChecksTheQueueStillGoesIn) {
  CapturingLogSink log;
  // Matches the argument after -t, so the security table's commands fail while those for the
  // filter table, which do not contain the word, go through.
  tables_.FailWhen("iptables-nft", "security");
  QueueRulesConfig c;
  c.judged_mark = 0x20000000;
  c.log_group = 7311;
  c.ipv6 = false;
  QueueRules rules(&runner_, c);
  // Losing the checks does not fail the install: it still returns true, and check_installed()
  // together with one log message tells that the counting is off.
  ASSERT_TRUE(rules.Install());
  EXPECT_TRUE(rules.ipv4_installed());
  EXPECT_FALSE(rules.check_installed());
  EXPECT_EQ(log.Count("IPv4 connections that pass the queue without a verdict are not counted"), 1u);
  EXPECT_EQ(tables_.Rules("iptables-nft", "OUTPUT").front(), "-A OUTPUT -j KESTRUNE_OUT");
  ASSERT_TRUE(rules.Remove());
  EXPECT_FALSE(tables_.HasChain("iptables-nft", "KESTRUNE_OUT"));
}

// Nothing is installed here, the target follows from the config alone. The balance range includes
// both ends, so four queues from 100 give 100 + 4 - 1 = 103.
TEST_F(QueueRulesTest, SeveralQueuesShareTheFlows) {
  QueueRulesConfig c;
  c.queue_num = 100;
  c.queue_count = 4;
  QueueRules rules(&runner_, c);
  EXPECT_EQ(rules.QueueTarget(),
            Argv({"-j", "NFQUEUE", "--queue-balance", "100:103", "--queue-bypass"}));
}

TEST_F(QueueRulesTest, RemoveTakesOutExactlyOurRules) {
  // The user's own rules, before and after ours.
  for (const char* tool : {"iptables-nft", "ip6tables-nft"}) {
    // A null output is enough for these commands, because Handle writes no text when -N or -A
    // succeeds.
    ASSERT_TRUE(tables_.Handle({tool, "-N", "USERCHAIN"}, nullptr).ok());
    ASSERT_TRUE(tables_.Handle({tool, "-A", "OUTPUT", "-j", "USERCHAIN"}, nullptr).ok());
    ASSERT_TRUE(
        tables_.Handle({tool, "-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"}, nullptr)
            .ok());
  }
  // Taken after the user's rules are in, so the comparison at the end fails if one of them is lost
  // or moved as well as if one of ours stays.
  std::string before4 = tables_.Listing("iptables-nft");
  std::string before6 = tables_.Listing("ip6tables-nft");
  QueueRules rules(&runner_, QueueRulesConfig());
  ASSERT_TRUE(rules.Install());
  EXPECT_TRUE(rules.ipv4_installed());
  EXPECT_TRUE(rules.ipv6_installed());
  // The user's INPUT rule was there first, so this holds only if the jump is inserted at the top
  // and not appended.
  EXPECT_EQ(tables_.Rules("ip6tables-nft", "INPUT").front(), "-A INPUT -j KESTRUNE_IN");
  ASSERT_TRUE(rules.Remove());
  EXPECT_EQ(tables_.Listing("iptables-nft"), before4);
  EXPECT_EQ(tables_.Listing("ip6tables-nft"), before6);
}

TEST_F(QueueRulesTest, IPv6FailureLeavesIPv4Working) {
  CapturingLogSink log;
  // The UDP rule comes after the chains and the TCP rule, so the failure strikes a half-built IPv6
  // setup and there is something to undo.
  tables_.FailWhen("ip6tables-nft", "udp");
  QueueRules rules(&runner_, QueueRulesConfig());
  // IPv4 alone is enough for Install to succeed; ipv6_installed() tells the caller what is
  // lacking.
  ASSERT_TRUE(rules.Install());
  EXPECT_TRUE(rules.ipv4_installed());
  EXPECT_FALSE(rules.ipv6_installed());
  EXPECT_EQ(log.Count("IPv6 connections are not intercepted"), 1u);
  // The text the tool printed must reach the log, not just the fact that it failed.
  EXPECT_EQ(log.Count("injected failure"), 1u);
  // What went in for IPv6 before the failure came out again.
  EXPECT_FALSE(tables_.HasChain("ip6tables-nft", "KESTRUNE_OUT"));
  EXPECT_FALSE(tables_.HasChain("ip6tables-nft", "KESTRUNE_IN"));
  EXPECT_TRUE(tables_.HasChain("iptables-nft", "KESTRUNE_OUT"));
}

TEST_F(QueueRulesTest, IPv4FailureUndoesAndFails) {
  CapturingLogSink log;
  // The jump from INPUT is the last IPv4 command, so both chains and the jump from OUTPUT are in
  // place when it fails and have to be taken out again.
  tables_.FailWhen("iptables-nft", "INPUT");
  QueueRules rules(&runner_, QueueRulesConfig());
  EXPECT_FALSE(rules.Install());
  // The message leaves out the -w that the command itself carries.
  EXPECT_EQ(log.Count("cannot add the IPv4 queue rules: iptables-nft -I INPUT 1 -j KESTRUNE_IN"),
            1u);
  EXPECT_FALSE(tables_.HasChain("iptables-nft", "KESTRUNE_OUT"));
  EXPECT_TRUE(tables_.Rules("iptables-nft", "OUTPUT").empty());
  // IPv6 is not tried once IPv4 failed.
  for (const Argv& a : runner_.commands()) EXPECT_EQ(a[0], "iptables-nft");
}

TEST_F(QueueRulesTest, MissingToolFailsCleanly) {
  CapturingLogSink log;
  // Replaces the fixture's handler, so the fake tables are not consulted. Fail(ENOENT) stands for
  // a program that cannot be started, unlike a program that ran and returned a non-zero status.
  runner_.set_handler([](const Argv&, std::string*) { return SysResult::Fail(ENOENT); });
  QueueRules rules(&runner_, QueueRulesConfig());
  EXPECT_FALSE(rules.Install());
  // Once only, although the default config covers both families: the IPv4 failure ends the
  // install.
  EXPECT_EQ(log.Count("No such file or directory"), 1u);
  EXPECT_EQ(rules.RemoveLeftovers(), 0);
}

TEST_F(QueueRulesTest, LeftoversAreFoundByTheirPrefixAndRemoved) {
  // A killed run's chains (one of an older layout) and the jumps into them,
  // next to the user's chain and rules, which must stay.
  for (const char* tool : {"iptables-nft", "ip6tables-nft"}) {
    ASSERT_TRUE(tables_.Handle({tool, "-N", "USERCHAIN"}, nullptr).ok());
    ASSERT_TRUE(tables_.Handle({tool, "-A", "USERCHAIN", "-j", "ACCEPT"}, nullptr).ok());
    ASSERT_TRUE(tables_.Handle({tool, "-A", "OUTPUT", "-j", "USERCHAIN"}, nullptr).ok());
  }
  // The state to return to, taken before the leftovers are added.
  std::string clean4 = tables_.Listing("iptables-nft");
  std::string clean6 = tables_.Listing("ip6tables-nft");
  for (const char* tool : {"iptables-nft", "ip6tables-nft"}) {
    ASSERT_TRUE(tables_.Handle({tool, "-N", "KESTRUNE_OUT"}, nullptr).ok());
    // A chain name that Install does not create in these tests, so it can be found only by its
    // prefix.
    ASSERT_TRUE(tables_.Handle({tool, "-N", "KESTRUNE_OLD"}, nullptr).ok());
    ASSERT_TRUE(
        tables_.Handle({tool, "-A", "KESTRUNE_OUT", "-p", "tcp", "--syn", "-j", "NFQUEUE"}, nullptr)
            .ok());
    // A link between two leftover chains. It blocks -X of KESTRUNE_OLD until KESTRUNE_OUT has been
    // flushed, so the removal cannot simply delete chain by chain.
    ASSERT_TRUE(tables_.Handle({tool, "-A", "KESTRUNE_OUT", "-j", "KESTRUNE_OLD"}, nullptr).ok());
    ASSERT_TRUE(tables_.Handle({tool, "-I", "OUTPUT", "1", "-j", "KESTRUNE_OUT"}, nullptr).ok());
    // Install adds no jump to FORWARD, so the search for jumps must cover more than the hooks it
    // uses itself.
    ASSERT_TRUE(
        tables_.Handle({tool, "-A", "FORWARD", "-p", "tcp", "-j", "KESTRUNE_OLD"}, nullptr).ok());
    ASSERT_TRUE(tables_.Handle({tool, "-t", "security", "-N", "KESTRUNE_CHECK_OUT"}, nullptr).ok());
    ASSERT_TRUE(
        tables_
            .Handle({tool, "-t", "security", "-I", "OUTPUT", "1", "-j", "KESTRUNE_CHECK_OUT"},
                    nullptr)
            .ok());
  }
  std::string security = tables_.Listing("iptables-nft/security");
  CapturingLogSink log;
  QueueRules rules(&runner_, QueueRulesConfig());
  // Per family: two jumps and two chains in the filter table, one of each in
  // the security table.
  EXPECT_EQ(rules.RemoveLeftovers(), 12);
  EXPECT_EQ(log.Count("removed 12 rules and chains left by an earlier run"), 1u);
  EXPECT_EQ(tables_.Listing("iptables-nft"), clean4);
  EXPECT_EQ(tables_.Listing("ip6tables-nft"), clean6);
  EXPECT_NE(security, tables_.Listing("iptables-nft/security"));
  // The test put nothing of the user's in the security table, so a newly built fake gives the
  // listing to expect.
  EXPECT_EQ(tables_.Listing("iptables-nft/security"), FakeIptables().Listing("iptables-nft/security"));
  // A clean table: nothing to do, nothing logged.
  log.Clear();
  EXPECT_EQ(rules.RemoveLeftovers(), 0);
  EXPECT_EQ(log.messages().size(), 0u);
}

// Splits lines as -S prints them. The cases cover leading, trailing and repeated spaces, a quoted
// argument with a space, escaped quotes inside quotes, an empty quoted argument, which still
// counts as a word, and an empty line, which gives no words.
TEST(SplitRuleLineTest, Table) {
  struct Case {
    std::string line;
    Argv want;
  } cases[] = {
      {"-A OUTPUT -j KESTRUNE_OUT", {"-A", "OUTPUT", "-j", "KESTRUNE_OUT"}},
      {"  -N   X  ", {"-N", "X"}},
      {"-A INPUT -m comment --comment \"two words\" -j ACCEPT",
       {"-A", "INPUT", "-m", "comment", "--comment", "two words", "-j", "ACCEPT"}},
      {"-A INPUT -m comment --comment \"say \\\"hi\\\"\" -j ACCEPT",
       {"-A", "INPUT", "-m", "comment", "--comment", "say \"hi\"", "-j", "ACCEPT"}},
      {"--comment \"\"", {"--comment", ""}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // Adds the input line to a failure message, since the cases share one EXPECT.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitRuleLine(c.line), c.want);
  }
}

// The real runner: arguments reach the program as they are (no shell).
TEST(SpawnCommandRunnerTest, PassesArgumentsUnchangedAndReportsTheExitStatus) {
  ToolRunner* run = DefaultToolRunner();
  std::string out;
  // A shell would end the command at the semicolon, run $(id) and expand the star; here echo must
  // print all of them literally, with both spaces kept.
  SysResult r = run->Run({"echo", "a  b;", "$(id)", "*"}, &out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(out, "a  b; $(id) *\n");

  // A non-zero exit is still an ok() result: the program ran, and its status is in value.
  r = run->Run({"false"}, &out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 1);

  // The environment is the runner's own, not the caller's.
  setenv("KESTRUNE_RUNNER_PROBE", "leak", 1);
  r = run->Run({"env"}, &out);
  // Unset before the assertions, because a failing ASSERT returns at once and would leave the
  // variable set for later tests.
  unsetenv("KESTRUNE_RUNNER_PROBE");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(out.find("KESTRUNE_RUNNER_PROBE"), std::string::npos);
  // The C locale keeps the tools' messages untranslated.
  EXPECT_NE(out.find("LC_ALL=C"), std::string::npos);
}

TEST(SpawnCommandRunnerTest, RefusesPathsAndUnknownProgramsAndTimesOut) {
  ToolRunner* run = DefaultToolRunner();
  std::string out;
  // Only bare program names are accepted: anything with a slash gives the same ENOENT as a program
  // that does not exist.
  EXPECT_EQ(run->Run({"/bin/echo", "x"}, &out).error, ENOENT);
  EXPECT_EQ(run->Run({"./echo"}, &out).error, ENOENT);
  EXPECT_EQ(run->Run({"no-such-program-kestrune"}, &out).error, ENOENT);
  EXPECT_EQ(run->Run({}, &out).error, EINVAL);
  // The limit of 5 seconds lies well above the 200 ms timeout and below the 10 seconds of sleep,
  // so it fails if Run waits for the child to finish by itself.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run->Run({"sleep", "10"}, &out, 200).error, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The hold chain: first in OUTPUT and INPUT, the reject rule before the
// queue rules (marked SYNs and datagrams, and those the pinned match finds),
// the queue rules without --queue-bypass while failing closed; a chain a
// killed filter left is reused in place, also one of an earlier build with
// fewer rules; Remove takes out all of it.
TEST_F(QueueRulesTest, TheHoldChainGoesFirstFailsClosedAndIsReplacedInPlace) {
  HoldRulesConfig c;
  c.queue_num = 7312;
  c.hold_mark = 0x10000000;
  c.reject_mark = 0x04000000;
  c.match_path = "/sys/fs/bpf/kestrune/x/ks_held_match";
  std::string out;
  for (const char* tool : {"iptables-nft", "ip6tables-nft"}) {
    for (const char* hook : {"OUTPUT", "INPUT"}) {
      // Each hook gets a jump of its own beforehand; without it, "first in the hook" would hold
      // for an appended rule too. The test compares value because a refused command is also ok(),
      // just with a non-zero status.
      ASSERT_EQ(tables_.Handle({tool, "-N", std::string("OTHER") + hook}, &out).value, 0);
      ASSERT_EQ(tables_.Handle({tool, "-A", hook, "-j", std::string("OTHER") + hook}, &out).value,
                0);
    }
  }
  // The chain as this build makes it.
  const std::string reject =
      "-A KESTRUNE_HOLD -p tcp --syn -m mark --mark 0x4000000/0x4000000 -j REJECT "
      "--reject-with tcp-reset";
  const std::string queue = " -j NFQUEUE --queue-num 7312";
  // The reject rule has to be first: a SYN that carries both marks would otherwise be taken by a
  // queue rule before it gets there. The marks are printed without leading zeros, so 0x04000000
  // reads 0x4000000.
  const std::vector<std::string> chain = {
      reject,
      "-A KESTRUNE_HOLD -p tcp --syn -m mark --mark 0x10000000/0x10000000" + queue,
      "-A KESTRUNE_HOLD -p udp -m mark --mark 0x10000000/0x10000000" + queue,
      "-A KESTRUNE_HOLD -p udp -m bpf --object-pinned " + c.match_path + queue,
      "-A KESTRUNE_HOLD -p tcp --syn -m bpf --object-pinned " + c.match_path + queue,
  };
  HoldRules rules(&runner_, c);
  ASSERT_TRUE(rules.Install(/*fail_closed=*/true));
  for (const char* tool : {"iptables-nft", "ip6tables-nft"}) {
    EXPECT_EQ(tables_.Rules(tool, "KESTRUNE_HOLD"), chain) << tool;
    for (const char* hook : {"OUTPUT", "INPUT"}) {
      ASSERT_FALSE(tables_.Rules(tool, hook).empty());
      EXPECT_EQ(tables_.Rules(tool, hook)[0], std::string("-A ") + hook + " -j KESTRUNE_HOLD")
          << tool;
    }
  }
  // List mode: with nobody reading, held packets pass.
  ASSERT_TRUE(rules.SetFailClosed(false));
  std::vector<std::string> bypass = tables_.Rules("iptables-nft", "KESTRUNE_HOLD");
  // Must stop the test on a mismatch, as the loop below indexes bypass by the size of chain.
  ASSERT_EQ(bypass.size(), chain.size());
  EXPECT_EQ(bypass[0], reject);
  // Starts at 1 because the reject rule names no queue and stays as it was.
  for (size_t i = 1; i < chain.size(); ++i) EXPECT_EQ(bypass[i], chain[i] + " --queue-bypass");

  // A second filter finds the chain (the first was killed), here as an
  // earlier build left it: replaced rule by rule, never emptied, the rules
  // it lacked added, and one jump only in each hook. An earlier build's
  // chain: the reject rule and the marked SYNs only.
  for (const char* tool : {"iptables-nft", "ip6tables-nft"}) {
    // Deleting number 3 three times takes out rules 3, 4 and 5, as the later ones move up each
    // time. Two of the five remain, and the queue rule among them still ends in --queue-bypass, so
    // Install has to rewrite it as well as add the missing ones.
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(tables_.Handle({tool, "-D", kHoldChain, "3"}, &out).value, 0);
  }
  runner_.ClearCommands();
  // The first object is not asked to remove anything, so its chain and jumps are still there, as
  // after a kill.
  HoldRules again(&runner_, c);
  ASSERT_TRUE(again.Install(/*fail_closed=*/true));
  // The words are tool, -w, operation, chain and number, so argv[2] is the operation and argv[4]
  // the rule number. The one delete allowed names rule 5 + 1 = 6, just past the wanted chain: it
  // trims a longer chain and is refused when there is no such rule.
  for (const auto& argv : runner_.commands()) {
    EXPECT_NE(argv[2], "-F") << "flushed";
    if (argv[2] == "-D") {
      EXPECT_EQ(argv[4], std::to_string(chain.size() + 1)) << "a rule deleted";
    }
  }
  EXPECT_EQ(tables_.Rules("iptables-nft", "KESTRUNE_HOLD"), chain);
  for (const char* hook : {"OUTPUT", "INPUT"}) {
    std::vector<std::string> in_hook = tables_.Rules("iptables-nft", hook);
    // Install must notice the jump that is already there; a second one would send packets through
    // the chain twice.
    EXPECT_EQ(
        std::count(in_hook.begin(), in_hook.end(), std::string("-A ") + hook + " -j KESTRUNE_HOLD"),
        1);
  }

  // The second object removes the chain and jumps it took over, though it did not create them.
  ASSERT_TRUE(again.Remove());
  for (const char* tool : {"iptables-nft", "ip6tables-nft"}) {
    EXPECT_FALSE(tables_.HasChain(tool, "KESTRUNE_HOLD")) << tool;
    for (const char* hook : {"OUTPUT", "INPUT"}) {
      // The jump that was there before the hold chain is now the only rule in its hook again.
      EXPECT_EQ(tables_.Rules(tool, hook),
                std::vector<std::string>{std::string("-A ") + hook + " -j OTHER" + hook})
          << tool;
    }
  }
}

}  // namespace
}  // namespace kestrune
