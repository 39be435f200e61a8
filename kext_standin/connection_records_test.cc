#include "kext_standin/connection_records.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <set>

#include "kext_client/records.h"
#include "kext_client/rule_text.h"
#include "platform/base/clock_fake.h"
#include "platform/service/journal_fake.h"

namespace kestrune {
namespace {

using std::chrono::milliseconds;

// Set takes its value as raw bytes, so the word goes over in the machine's own byte order and at
// its full size.
std::string Word(KextWord v) { return std::string(reinterpret_cast<const char*>(&v), sizeof(v)); }
std::string Bytes(const kestrune_app& a) {
  return std::string(reinterpret_cast<const char*>(&a), sizeof(a));
}

// A state with these switches and rules, set as a client sets them.
void SetUpState(FilterState* s, const Switches& sw, const std::vector<std::string>& rules) {
  // A failed ASSERT returns from this helper only, and the calling test goes on with a state that
  // is partly set.
  ASSERT_EQ(s->Set(KESTRUNER_ENABLED, Word(sw.kextEnabled)), 0);
  ASSERT_EQ(s->Set(KESTRUNER_BLOCKALLOUT, Word(sw.blockAllOut)), 0);
  ASSERT_EQ(s->Set(KESTRUNER_BLOCKINCON, Word(sw.blockIncon)), 0);
  ASSERT_EQ(s->Set(KESTRUNER_WHITELIST, Word(sw.whiteList)), 0);
  // The order of the rules matters: where several match, the tests expect the first to be named.
  for (const std::string& rule : rules) {
    kestrune_app app;
    // The whole struct is handed over as bytes, padding included, so it is zeroed before it is
    // filled.
    memset(&app, 0, sizeof(app));
    FillAppRecord(rule, true, &app);
    ASSERT_EQ(s->Set(KESTRUNER_ADDAPP, std::string(reinterpret_cast<const char*>(&app), sizeof(app))), 0);
  }
}

Connection Conn(Direction dir, const std::string& comm, const std::string& addr, uint16_t port,
                int32_t pid = 1234) {
  Connection c;
  c.direction = dir;
  c.pid = pid;
  c.command = comm;
  Endpoint::FromText(addr, port, &c.remote);
  Endpoint::FromText(addr.find(':') != std::string::npos ? "::1" : "10.0.0.1", 40000, &c.local);
  return c;
}

ConnectionRecord Record(bool blocked, const std::string& comm, const std::string& addr,
                        uint16_t port, Direction dir = Direction::kOutgoing) {
  // Rule, exe, uid and sha1 are left at their defaults, and tests that expect those fields to be
  // absent rely on it.
  ConnectionRecord r;
  r.direction = dir;
  r.blocked = blocked;
  r.reason = blocked ? "list-match" : "list-no-match";
  r.pid = 1234;
  r.comm = comm;
  r.protocol = IPPROTO_TCP;
  r.remote_addr = addr;
  r.remote_port = port;
  r.local_port = 40000;
  return r;
}

std::string Field(const std::vector<JournalField>& entry, const char* name) {
  const std::string* v = FindJournalField(entry, name);
  return v ? *v : "<none>";
}

// The event as the server delivers it: the judge's verdict, its rule's id
// turned into the rule's index in the state as it stands.
ConnectionEvent Judged(const FilterState& state, const Connection& conn, const Verdict& v) {
  ConnectionEvent ev;
  ev.record = MakeEventRecord(conn, v.blocked, nullptr);
  ev.protocol = IPPROTO_TCP;
  ev.reason = v.reason;
  ev.rule_id = v.rule;
  // A rule id of 0 stands for no rule and becomes index -1. The index is looked up in the state as
  // it is at this call, not as it was at the verdict, so a test that changes the rules in between
  // must call this afterwards.
  ev.rule = v.rule != 0 ? state.AppIndex(v.rule) : -1;
  return ev;
}

TEST(ConnectionRecorder, TheRecordSaysWhatTheJudgeDecided) {
  struct Case {
    const char* what;
    Switches sw;
    Direction dir;
    const char* comm;
    const char* reason;
    const char* rule;
  };
  Switches off{};
  Switches list{};
  list.kextEnabled = 1;
  Switches white = list;
  white.whiteList = 1;
  Switches all_out = list;
  all_out.blockAllOut = 1;
  Switches no_in = list;
  no_in.blockIncon = 1;
  // In the second and third cases the connection is one that rules in the list would match, yet
  // the switch gives the reason and no rule is named. The two curl cases with a rule name the same
  // entry, and only the whitelist switch changes the reason.
  const Case cases[] = {
      {"filter off", off, Direction::kOutgoing, "curl", "filter-off", ""},
      {"all outgoing blocked", all_out, Direction::kOutgoing, "curl", "block-all-out", ""},
      {"incoming blocked", no_in, Direction::kIncoming, "curl", "block-incoming", ""},
      {"listed: the first matching entry", list, Direction::kOutgoing, "curl", "list-match",
       "curl/192.0.2.*/*//"},
      {"not listed", list, Direction::kOutgoing, "wget", "list-no-match", ""},
      {"whitelisted", white, Direction::kOutgoing, "curl", "whitelist-match",
       "curl/192.0.2.*/*//"},
      {"not whitelisted", white, Direction::kOutgoing, "wget", "whitelist-no-match", ""},
  };
  FakeJournalWriter fake;
  ConnectionJournal journal(&fake, ConnectionJournal::Options{});
  for (const Case& c : cases) {
    FilterState state;
    SetUpState(&state, c.sw, {"curl/198.51.100.1/*//", "curl/192.0.2.*/*//", "curl/*/*//"});
    Connection conn = Conn(c.dir, c.comm, "192.0.2.7", 443);
    ConnectionRecorder recorder(&state, &journal);
    ConnectionRecord r = recorder.Build(Judged(state, conn, Decide(state, conn)));
    EXPECT_EQ(r.reason, c.reason) << c.what;
    EXPECT_EQ(r.rule, c.rule) << c.what;
  }
}

// Between a verdict and its event's delivery the state may change: the
// record still says what was decided, and names the matched rule by what it
// is, wherever it has moved to, or not at all once it has gone.
TEST(ConnectionRecorder, AChangeAfterTheVerdictChangesNothingOfWhatItSays) {
  Switches list{};
  list.kextEnabled = 1;
  FilterState state;
  SetUpState(&state, list, {"wget/*/*//", "curl/192.0.2.*/*//", "curl/*/*//"});
  Connection conn = Conn(Direction::kOutgoing, "curl", "192.0.2.7", 443);
  // Taken once and used for both events below. It carries the rule's id rather than its position,
  // which is why it stays usable while the list changes.
  Verdict v = Decide(state, conn);
  ASSERT_EQ(v.reason, VerdictReason::kListMatch);

  // An earlier rule goes: the matched one moves up a place.
  kestrune_app app{};
  FillAppRecord("wget/*/*//", false, &app);
  ASSERT_EQ(state.Set(KESTRUNER_DELAPP, Bytes(app)), 0);
  FakeJournalWriter fake;
  ConnectionJournal journal(&fake, ConnectionJournal::Options{});
  ConnectionRecorder recorder(&state, &journal);
  // The rules stood at 0, 1 and 2 and the verdict names the one at 1. With the wget rule gone that
  // one is at 0, and the index must follow.
  ConnectionEvent moved = Judged(state, conn, v);
  EXPECT_EQ(moved.rule, 0);
  EXPECT_EQ(recorder.Build(moved).rule, "curl/192.0.2.*/*//");

  // Then the matched rule itself goes, and filtering is switched off: the
  // record says it was listed, by a rule it no longer names.
  memset(&app, 0, sizeof(app));
  FillAppRecord("curl/192.0.2.*/*//", false, &app);
  ASSERT_EQ(state.Set(KESTRUNER_DELAPP, Bytes(app)), 0);
  ASSERT_EQ(state.Set(KESTRUNER_ENABLED, Word(0)), 0);
  ConnectionRecord gone = recorder.Build(Judged(state, conn, v));
  EXPECT_TRUE(gone.blocked);
  EXPECT_EQ(gone.reason, "list-match");
  EXPECT_EQ(gone.rule, "");
}

TEST(ConnectionFields, MessageAndFields) {
  ConnectionRecord r = Record(true, "curl", "192.0.2.7", 443);
  r.rule = "curl/*/*//";
  r.exe = "/usr/bin/curl";
  r.uid = 1000;
  // A count of 0 marks the entry as one single connection, so it has a pid in its message and no
  // KESTRUNE_COUNT.
  auto f = ConnectionFields(r, 0, 60);
  EXPECT_EQ(Field(f, "MESSAGE"), "blocked curl (1234) -> 192.0.2.7:443 by rule curl/*/*//");
  EXPECT_EQ(Field(f, "MESSAGE_ID"), kConnectionMessageId);
  EXPECT_EQ(Field(f, "KESTRUNE_DIRECTION"), "out");
  EXPECT_EQ(Field(f, "KESTRUNE_VERDICT"), "blocked");
  EXPECT_EQ(Field(f, "KESTRUNE_REASON"), "list-match");
  EXPECT_EQ(Field(f, "KESTRUNE_RULE"), "curl/*/*//");
  EXPECT_EQ(Field(f, "KESTRUNE_PID"), "1234");
  EXPECT_EQ(Field(f, "KESTRUNE_EXE"), "/usr/bin/curl");
  EXPECT_EQ(Field(f, "KESTRUNE_PROTO"), "tcp");
  EXPECT_EQ(Field(f, "KESTRUNE_REMOTE_PORT"), "443");
  EXPECT_EQ(Field(f, "KESTRUNE_LOCAL_PORT"), "40000");
  EXPECT_EQ(Field(f, "KESTRUNE_UID"), "1000");
  EXPECT_EQ(Field(f, "KESTRUNE_SHA1"), "<none>");
  EXPECT_EQ(Field(f, "KESTRUNE_COUNT"), "<none>");
  // journald accepts only certain characters in a field name, so a badly formed name would cost
  // the entry that field.
  for (const JournalField& x : f) EXPECT_TRUE(IsValidJournalFieldName(x.name)) << x.name;

  ConnectionRecord in = Record(false, "sshd", "2001:db8::1", 51234, Direction::kIncoming);
  // Protocol 0 stands for unknown here: the KESTRUNE_PROTO field is left out rather than filled
  // with a guess.
  in.protocol = 0;
  auto g = ConnectionFields(in, 7, 60);
  // A count of 7 makes this a sum. Its incoming connections may come from many client ports, so
  // remote port 51234 is left out and local port 40000 identifies the service.
  EXPECT_EQ(Field(g, "MESSAGE"),
            "allowed sshd <- 2001:db8::1 at port 40000: 7 connections in 60 s (list-no-match)");
  EXPECT_EQ(Field(g, "KESTRUNE_REMOTE_PORT"), "<none>");
  EXPECT_EQ(Field(g, "KESTRUNE_LOCAL_PORT"), "40000");
  // The same record as a single connection gives its pid and remote port again, with brackets
  // around the IPv6 address to set its colons apart from the one before the port.
  EXPECT_EQ(Field(ConnectionFields(in, 0, 60), "MESSAGE"),
            "allowed sshd (1234) <- [2001:db8::1]:51234 (list-no-match)");
  EXPECT_EQ(Field(g, "KESTRUNE_COUNT"), "7");
  EXPECT_EQ(Field(g, "KESTRUNE_DIRECTION"), "in");
  EXPECT_EQ(Field(g, "KESTRUNE_RULE"), "<none>");
  EXPECT_EQ(Field(g, "KESTRUNE_UID"), "<none>");
  EXPECT_EQ(Field(g, "KESTRUNE_PROTO"), "<none>");
}

// A process the filter's pid namespace cannot see has no pid there: the
// record says so instead of giving one that names another process.
TEST(ConnectionFields, AProcessOutsideThePidNamespaceIsNamedSo) {
  // This record has no rule, so its message ends with the reason in parentheses instead of "by
  // rule" and the rule's text.
  ConnectionRecord r = Record(true, "curl", "192.0.2.7", 443);
  r.pid = kPidOutsideNamespace;
  auto f = ConnectionFields(r, 0, 60);
  EXPECT_EQ(Field(f, "MESSAGE"),
            "blocked curl (outside the filter's pid namespace) -> 192.0.2.7:443 (list-match)");
  EXPECT_EQ(Field(f, "KESTRUNE_PID"), "<none>");
}

TEST(ConnectionFields, ObserveModeSaysSo) {
  // The verdict field still says "blocked" in observe mode, so whoever filters on it needs
  // KESTRUNE_OBSERVE to tell the two apart. Outside observe mode that field is absent, not "0".
  auto f = ConnectionFields(Record(true, "nc", "192.0.2.9", 25), 0, 60, true);
  EXPECT_EQ(Field(f, "MESSAGE"), "observed: blocked nc (1234) -> 192.0.2.9:25 (list-match)");
  EXPECT_EQ(Field(f, "KESTRUNE_OBSERVE"), "1");
  EXPECT_EQ(Field(f, "KESTRUNE_VERDICT"), "blocked");
  EXPECT_EQ(Field(ConnectionFields(Record(true, "nc", "192.0.2.9", 25), 0, 60), "KESTRUNE_OBSERVE"),
            "<none>");
}

TEST(ConnectionFields, OddNameStaysOneField) {
  std::string name = "a\nb\xff\xfe";
  auto f = ConnectionFields(Record(true, name, "192.0.2.7", 443), 0, 60);
  std::vector<JournalField> back;
  ASSERT_TRUE(DecodeJournalEntry(EncodeJournalEntry(f), &back));
  // The name is part of both MESSAGE and KESTRUNE_COMM. If its line feed ended a field in either,
  // the fields read back would no longer match those sent.
  ASSERT_EQ(back.size(), f.size());
  EXPECT_EQ(Field(back, "KESTRUNE_COMM"), name);
  EXPECT_EQ(Field(back, "KESTRUNE_REMOTE_ADDR"), "192.0.2.7");
}

class ConnectionJournalTest : public ::testing::Test {
 protected:
  // The defaults are set high enough that neither the cap on sums nor the rate of blocked entries
  // comes into play unless a test lowers it. The journal keeps using the fixture's writer and
  // clock, which outlive it.
  ConnectionJournal Make(JournalMode mode, size_t max_sums = 4096, size_t blocked_per_s = 1000) {
    ConnectionJournal::Options o;
    o.mode = mode;
    o.interval_s = 60;
    o.max_sums = max_sums;
    o.blocked_per_second = blocked_per_s;
    return ConnectionJournal(&fake_, o, &clock_);
  }
  FakeJournalWriter fake_;
  FakeClock clock_;
};

TEST_F(ConnectionJournalTest, BlockedAtOnceAllowedSummedPerEndpoint) {
  ConnectionJournal j = Make(JournalMode::kAll);
  for (int i = 0; i < 3; ++i) j.Add(Record(true, "nc", "192.0.2.9", 25));
  for (int i = 0; i < 5; ++i) j.Add(Record(false, "curl", "192.0.2.7", 443));
  j.Add(Record(false, "curl", "192.0.2.7", 80));
  // Incoming ones from new client ports each time: one sum per local port.
  for (uint16_t port = 50000; port < 50003; ++port) {
    j.Add(Record(false, "curl", "192.0.2.7", port, Direction::kIncoming));
  }
  j.Add(Record(false, "wget", "192.0.2.7", 443));
  // The three blocked records are out before any Flush, and none of the allowed ones is. The loop
  // over the sums below relies on this by starting at index 3.
  ASSERT_EQ(fake_.entries().size(), 3u);
  for (const auto& e : fake_.entries()) {
    EXPECT_EQ(Field(e, "KESTRUNE_VERDICT"), "blocked");
    EXPECT_EQ(Field(e, "KESTRUNE_COUNT"), "<none>");
  }
  // The ten allowed connections fall into four sums: curl to port 443, curl to port 80, curl
  // incoming at local port 40000, and wget to port 443. Command, direction and port each keep sums
  // apart.
  EXPECT_EQ(j.sums(), 4u);
  j.Flush();
  auto entries = fake_.entries();
  ASSERT_EQ(entries.size(), 7u);
  // A multiset leaves the order in which sums are flushed open, yet would still show a sum written
  // twice.
  std::multiset<std::string> sums;
  for (size_t i = 3; i < entries.size(); ++i) {
    sums.insert(Field(entries[i], "KESTRUNE_COMM") + " " + Field(entries[i], "KESTRUNE_DIRECTION") +
                " " + Field(entries[i], "KESTRUNE_REMOTE_PORT") + " " +
                Field(entries[i], "KESTRUNE_LOCAL_PORT") + " x" + Field(entries[i], "KESTRUNE_COUNT"));
  }
  EXPECT_EQ(sums, (std::multiset<std::string>{"curl out 443 <none> x5", "curl out 80 <none> x1",
                                               "curl in <none> 40000 x3",
                                               "wget out 443 <none> x1"}));
  j.Flush();  // nothing new
  EXPECT_EQ(fake_.entries().size(), 7u);
  EXPECT_EQ(j.connections(Direction::kOutgoing, true), 3u);
  // These are connections, 5 + 1 + 1, and not entries. The entries also come to 7, but as 3
  // blocked ones and 4 sums.
  EXPECT_EQ(j.connections(Direction::kOutgoing, false), 7u);
  EXPECT_EQ(j.connections(Direction::kIncoming, false), 3u);
  EXPECT_EQ(j.entries_written(), 7u);
}

TEST_F(ConnectionJournalTest, ModesChooseWhatIsWrittenButEverythingIsCounted) {
  struct Case {
    JournalMode mode;
    size_t entries;
  } cases[] = {{JournalMode::kOff, 0}, {JournalMode::kBlocked, 2}, {JournalMode::kAll, 3}};
  for (const Case& c : cases) {
    // Each mode gets its own writer, since the entries of the mode before would otherwise be
    // counted again.
    FakeJournalWriter fake;
    ConnectionJournal::Options o;
    o.mode = c.mode;
    ConnectionJournal j(&fake, o, &clock_);
    j.Add(Record(true, "nc", "192.0.2.9", 25));
    j.Add(Record(true, "nc", "192.0.2.9", 25));
    j.Add(Record(false, "curl", "192.0.2.7", 443));
    j.Flush();
    EXPECT_EQ(fake.entries().size(), c.entries) << static_cast<int>(c.mode);
    EXPECT_EQ(j.connections(Direction::kOutgoing, true), 2u);
    EXPECT_EQ(j.connections(Direction::kOutgoing, false), 1u);
  }
}

TEST_F(ConnectionJournalTest, PastTheCapConnectionsAreCountedInOneFurtherSum) {
  // With room for two sums, ports 1 and 2 get their own and ports 3, 4 and 5 share the further
  // one, which sums() does not include. The repeat of port 1 brings the counts to 2, 1 and 3,
  // which is all six connections.
  ConnectionJournal j = Make(JournalMode::kAll, 2);
  for (uint16_t port = 1; port <= 5; ++port) j.Add(Record(false, "scan", "192.0.2.7", port));
  j.Add(Record(false, "scan", "192.0.2.7", 1));  // an existing sum still grows
  EXPECT_EQ(j.sums(), 2u);
  j.Flush();
  auto e = fake_.entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(Field(e[0], "KESTRUNE_COUNT"), "2");
  EXPECT_EQ(Field(e[1], "KESTRUNE_COUNT"), "1");
  EXPECT_EQ(Field(e[2], "KESTRUNE_COUNT"), "3");
  // The further sum mixes endpoints, so it has no single remote address to give.
  EXPECT_EQ(Field(e[2], "KESTRUNE_REMOTE_ADDR"), "<none>");
  EXPECT_EQ(Field(e[2], "MESSAGE_ID"), kConnectionMessageId);
  EXPECT_NE(Field(e[2], "MESSAGE").find("3 further connections"), std::string::npos);
}

TEST_F(ConnectionJournalTest, AFloodOfBlockedConnectionsIsSummedPastTheRate) {
  ConnectionJournal j = Make(JournalMode::kAll, 4096, 2);
  // The five records arrive at 0, 1, 2, 3 and 4 ms. The first two use up the rate of 2 and are
  // written, and the other three go into a sum.
  for (int i = 0; i < 5; ++i) {
    j.Add(Record(true, "nc", "192.0.2.9", 25));
    clock_.Advance(milliseconds(1));
  }
  EXPECT_EQ(fake_.entries().size(), 2u);
  // Still within the second that began with the first one.
  clock_.Advance(milliseconds(994));
  // The clock stands at 5 + 994 = 999 ms, so this one joins the sum as its fourth. One millisecond
  // later a new second begins and the next record is written directly.
  j.Add(Record(true, "nc", "192.0.2.9", 25));
  EXPECT_EQ(fake_.entries().size(), 2u);
  clock_.Advance(milliseconds(1));  // the next second
  j.Add(Record(true, "nc", "192.0.2.9", 25));
  EXPECT_EQ(fake_.entries().size(), 3u);
  j.Flush();
  auto e = fake_.entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(Field(e[3], "KESTRUNE_VERDICT"), "blocked");
  // Nothing is lost to the limit: 3 entries written at once and 4 connections in the sum make up
  // the 7 counted below.
  EXPECT_EQ(Field(e[3], "KESTRUNE_COUNT"), "4");
  EXPECT_EQ(j.connections(Direction::kOutgoing, true), 7u);
}

TEST_F(ConnectionJournalTest, JournalFailuresAreCountedNotRetried) {
  ConnectionJournal j = Make(JournalMode::kAll);
  fake_.set_failure(EAGAIN);
  j.Add(Record(true, "nc", "192.0.2.9", 25));
  j.Add(Record(false, "curl", "192.0.2.7", 443));
  j.Flush();
  EXPECT_EQ(j.write_failures(), 2u);
  // One failure came from the blocked record in Add and one from the sum in Flush. The sum is
  // dropped although its write failed, so a journal that stays down cannot make the sums pile up.
  EXPECT_EQ(j.sums(), 0u);
  fake_.set_failure(0);
  j.Add(Record(true, "nc", "192.0.2.9", 25));
  EXPECT_EQ(fake_.entries().size(), 1u);
  EXPECT_EQ(j.entries_written(), 1u);
}

TEST(ConnectionRecorder, BuildsTheRecordFromAnEvent) {
  FilterState state;
  Switches sw{};
  sw.kextEnabled = 1;
  SetUpState(&state, sw, {"self/127.0.0.1/8080//"});
  FakeJournalWriter fake;
  ConnectionJournal journal(&fake, ConnectionJournal::Options{});
  ConnectionRecorder recorder(&state, &journal);

  // The test's own pid is used because Build looks the process up, and for this one the test knows
  // the right executable and uid.
  Connection c = Conn(Direction::kOutgoing, "self", "127.0.0.1", 8080, getpid());
  std::string hash(40, 'a');
  ConnectionEvent ev = Judged(state, c, Decide(state, c));
  // Judged passes no hash, so the event's record is made again with one. Forty characters is the
  // length of a SHA-1 in hex.
  ev.record = MakeEventRecord(c, true, &hash);
  // Differs from the TCP that Judged filled in, to show that the protocol is taken from the event.
  ev.protocol = IPPROTO_UDP;
  ConnectionRecord r = recorder.Build(ev);
  EXPECT_TRUE(r.blocked);
  EXPECT_EQ(r.reason, "list-match");
  EXPECT_EQ(r.rule, "self/127.0.0.1/8080//");
  EXPECT_EQ(r.comm, "self");
  EXPECT_EQ(r.pid, getpid());
  EXPECT_EQ(r.sha1, hash);
  EXPECT_EQ(r.protocol, IPPROTO_UDP);
  EXPECT_EQ(r.remote_addr, "127.0.0.1");
  EXPECT_EQ(r.remote_port, 8080);
  EXPECT_EQ(r.local_port, 40000);
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  EXPECT_EQ(r.exe, std::string(exe, static_cast<size_t>(n)));
  EXPECT_EQ(r.uid, static_cast<int64_t>(geteuid()));

  // With pid 0 there is no process to look up, so exe stays empty and uid is -1, while address and
  // reason are still given.
  Connection v6 = Conn(Direction::kIncoming, "", "2001:db8::5", 5353, 0);
  ConnectionEvent ev6;
  ev6.record = MakeEventRecord(v6, true, nullptr);
  ev6.reason = VerdictReason::kOwnerUnknown;
  ConnectionRecord r6 = recorder.Build(ev6);
  EXPECT_EQ(r6.direction, Direction::kIncoming);
  EXPECT_EQ(r6.remote_addr, "2001:db8::5");
  EXPECT_EQ(r6.reason, "owner-unknown");
  EXPECT_EQ(r6.exe, "");
  EXPECT_EQ(r6.uid, -1);
  EXPECT_EQ(r6.sha1, "");
}

// readlink does not end its result with a zero byte, so the length it returns is used. A process
// that cannot be read gives an empty string.
std::string ExeOf(pid_t pid) {
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A pid's executable is read once and trusted for a second, on the
// recorder's clock: a process that runs another program (or a pid reused)
// is named by what it runs once that second has passed.
TEST(ConnectionRecorder, APidsExecutableIsTrustedASecondThenReadAgain) {
  char sleep_path[PATH_MAX];
  // /bin/sleep may itself be reached through links, while the link in /proc gives the resolved
  // path, so the two are compared in resolved form.
  ASSERT_NE(realpath("/bin/sleep", sleep_path), nullptr);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // If the child kept its copy of the write end, its read would never see the end of the pipe
    // should the parent close without writing.
    close(go[1]);
    char c;
    // Until the byte arrives the child is still running the test program. It leaves through _exit,
    // so the parent's exit handlers and buffered output do not run a second time in the child.
    if (read(go[0], &c, 1) == 1) execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(go[0]);
  // A destructor does the cleaning up, so the child is killed and reaped even when a later ASSERT
  // ends the test early.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  FilterState state;
  FakeJournalWriter fake;
  FakeClock clock;
  ConnectionJournal journal(&fake, ConnectionJournal::Options{}, &clock);
  ConnectionRecorder recorder(&state, &journal, &clock);
  ConnectionEvent ev;
  ev.record =
      MakeEventRecord(Conn(Direction::kOutgoing, "x", "192.0.2.7", 443, child), true, nullptr);
  std::string before = recorder.Build(ev).exe;
  EXPECT_EQ(before, ExeOf(getpid()));

  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  // The exec happens some time after the write, so /proc is polled for up to 500 × 10 ms = 5 s.
  // This real time does not age the recorder's answer, because the fake clock moves only through
  // Advance.
  for (int i = 0; i < 500 && ExeOf(child) != sleep_path; ++i) usleep(10000);
  ASSERT_EQ(ExeOf(child), sleep_path);
  // /proc already names sleep, yet the earlier answer still holds at 0 ms and at 999 ms; at
  // exactly 1000 ms it is read again.
  EXPECT_EQ(recorder.Build(ev).exe, before);
  clock.Advance(milliseconds(999));
  EXPECT_EQ(recorder.Build(ev).exe, before);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(recorder.Build(ev).exe, sleep_path);
}

TEST(JournalSettings, ParseTheEnvironment) {
  // Left without a value on purpose of the first check: an unset variable must itself store the
  // default, kAll.
  JournalMode m;
  EXPECT_TRUE(ParseJournalMode(nullptr, &m).ok());
  EXPECT_EQ(m, JournalMode::kAll);
  EXPECT_TRUE(ParseJournalMode("blocked", &m).ok());
  EXPECT_EQ(m, JournalMode::kBlocked);
  EXPECT_TRUE(ParseJournalMode("off", &m).ok());
  EXPECT_EQ(m, JournalMode::kOff);
  // A refused value leaves the mode as it was, here the kOff set just before.
  SysResult bad_mode = ParseJournalMode("yes", &m);
  EXPECT_EQ(bad_mode.error, EINVAL);
  EXPECT_EQ(bad_mode.ToString(),
            "KESTRUNE_JOURNAL must be \"off\", \"blocked\" or \"all\", not \"yes\"");
  EXPECT_EQ(m, JournalMode::kOff);
  int s = 60;
  EXPECT_TRUE(ParseIntervalSeconds("X", "", &s).ok());
  EXPECT_EQ(s, 60);
  EXPECT_TRUE(ParseIntervalSeconds("X", "5", &s).ok());
  EXPECT_EQ(s, 5);
  // Covers both sides of the range, a negative number, trailing text, and a number too large for
  // 64 bits. The interval must still be 5 after all of them.
  for (const char* bad : {"0", "-1", "5s", "86401", "99999999999999999999"}) {
    SysResult r = ParseIntervalSeconds("X", bad, &s);
    EXPECT_EQ(r.error, EINVAL) << bad;
    EXPECT_EQ(r.ToString(),
              std::string("X must be a number of seconds from 1 to 86400, not \"") + bad + "\"");
  }
  EXPECT_EQ(s, 5);
}

}  // namespace
}  // namespace kestrune
