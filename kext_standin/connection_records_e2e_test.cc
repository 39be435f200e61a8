// The real stand-in's connection records and metrics file: the demo's
// loopback connections are judged, and what reaches a journal socket of the
// test's own (under the private root, where the stand-in sends) is decoded
// as journald would decode it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kext_standin/connection_records.h"
#include "kext_standin/metrics_exposition_testing.h"
#include "kext_standin/standin_process.h"
#include "platform/base/root_prefix.h"
#include "platform/service/journal_fake.h"

namespace kestrune {
namespace {

struct Entry {
  std::string raw;
  std::vector<JournalField> fields;
  std::string Get(const char* name) const {
    const std::string* v = FindJournalField(fields, name);
    return v ? *v : "<none>";
  }
};

// Creating the socket proves too little, since that can succeed where ::1 is not configured; the
// bind decides. The port stays 0, so the kernel picks a free one and a port already in use cannot
// make it fail.
bool HaveIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class ConnectionRecordsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = root_.Path("run/systemd/journal/socket");
    ASSERT_TRUE(MakeParentDirs(path).ok());
    journal_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The strict bound leaves at least one zero byte of sun_path after the copy, and that byte
    // ends the path.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(journal_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    metrics_ = root_.Path("metrics/kestrune.prom");
  }
  void TearDown() override { close(journal_); }

  // Sums fall due every second, which keeps a run short. An hour between metrics writes keeps the
  // periodic one out of a run of a few seconds.
  std::vector<std::string> Env(const char* mode) {
    return {"KESTRUNE_DEMO=1", std::string("KESTRUNE_JOURNAL=") + mode,
            "KESTRUNE_JOURNAL_INTERVAL_S=1", "KESTRUNE_METRICS_FILE=" + metrics_,
            "KESTRUNE_METRICS_INTERVAL_S=3600"};
  }

  // Entries that arrive within `ms`; stops early once `enough` say so.
  void Receive(int ms, std::vector<Entry>* out,
               const std::function<bool(const std::vector<Entry>&)>& enough = nullptr) {
    int64_t end = Now() + ms;
    while (Now() < end) {
      if (enough && enough(*out)) return;
      // Each recv waits at most 50 ms, so the deadline and the enough callback are looked at again
      // even when nothing arrives.
      timeval tv{0, 50 * 1000};
      setsockopt(journal_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string buf(kMaxJournalEntryBytes, '\0');
      ssize_t n = recv(journal_, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      Entry e;
      e.raw.assign(buf.data(), static_cast<size_t>(n));
      // A failed ASSERT leaves only this method; the caller goes on with the entries received so
      // far.
      ASSERT_TRUE(DecodeJournalEntry(e.raw, &e.fields)) << e.raw;
      out->push_back(std::move(e));
    }
  }

  static int64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
  }

  std::map<std::string, std::string> Metrics() {
    std::map<std::string, std::string> samples;
    // Read takes a path inside the root, so the root's own prefix is cut off first. A file that
    // cannot be read counts as empty text.
    std::string text = root_.Read(metrics_.substr(root_.path().size())).value_or("");
    SysResult parsed = ParseExposition(text, &samples);
    EXPECT_TRUE(parsed.ok()) << parsed.ToString() << "\n" << text;
    std::string promtool;
    int status = PromtoolCheck(text, &promtool);
    if (status != -1) {
      EXPECT_EQ(status, 0) << promtool;
    }
    return samples;
  }

  static std::string Count(const char* dir, const char* verdict) {
    // The key must match the exposition text to the letter, label order included: "out" and
    // "blocked" give kestrune_connections_total{direction="out",verdict="blocked"}.
    return std::string("kestrune_connections_total{direction=\"") + dir + "\",verdict=\"" +
           verdict + "\"}";
  }

  ScopedTestRoot root_{"recs"};
  int journal_ = -1;
  std::string metrics_;
};

std::vector<Entry> Only(const std::vector<Entry>& all, const char* verdict) {
  std::vector<Entry> out;
  for (const Entry& e : all) {
    if (e.Get("KESTRUNE_VERDICT") == verdict) out.push_back(e);
  }
  return out;
}

// The demo connects to itself over IPv4 and IPv6 loopback, each side
// reported; the rule blocks the IPv4 ones. Each mode is one run.
TEST_F(ConnectionRecordsE2ETest, BlockedOnePerConnectionAllowedSummedAndCounted) {
  bool v6 = HaveIPv6Loopback();
  root_.Write("/etc/kestrune.conf", "ksEnabled:1\nksAddApp:kestrunenke/127.0.0.1/*//\n");
  struct Case {
    const char* mode;
    bool blocked_written, allowed_written;
  } cases[] = {{"all", true, true}, {"blocked", true, false}, {"off", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The three runs share one metrics path, so a file left by the run before could be read as
    // this run's.
    unlink(metrics_.c_str());
    StandinProcess standin(root_.path(), Env(c.mode));
    ASSERT_TRUE(standin.Start()) << standin.log();
    pid_t pid = standin.pid();
    std::vector<Entry> got;
    // The first round comes after 1 s, the next 5 s later; the sums of the
    // first are written within the next second.
    size_t want = (c.blocked_written ? 2 : 0) + (c.allowed_written && v6 ? 2 : 0);
    // With IPv6, "all" waits for 2 + 2 = 4 entries and "blocked" for 2. For "off" the number
    // wanted is 0, which turns the early stop off: the full 4 s must pass to show that nothing is
    // sent. That still ends before a second round at 6 s.
    Receive(4000, &got, [&](const std::vector<Entry>& e) { return want > 0 && e.size() >= want; });
    EXPECT_EQ(standin.Stop(SIGTERM), 0) << standin.log();
    // Takes in what was sent during shutdown, and any entry beyond the number waited for;
    // datagrams already queued outlive their sender.
    Receive(300, &got);

    std::vector<Entry> blocked = Only(got, "blocked");
    std::vector<Entry> allowed = Only(got, "allowed");
    EXPECT_EQ(blocked.size(), c.blocked_written ? 2u : 0u);
    EXPECT_EQ(allowed.size(), c.allowed_written && v6 ? 2u : 0u);
    // Fails if an entry arrived with neither of the two verdicts, which Only would have dropped
    // unseen.
    EXPECT_EQ(got.size(), blocked.size() + allowed.size());
    char exe[PATH_MAX];
    ssize_t n = readlink(TestProgramPath(kStandinProgram).c_str(), exe, sizeof exe);
    std::string real_exe = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
    char resolved[PATH_MAX];
    // readlink follows a single link and fails on a plain file; realpath resolves the whole path,
    // so its answer wins when there is one.
    if (realpath(TestProgramPath(kStandinProgram).c_str(), resolved) != nullptr)
      real_exe = resolved;
    std::set<std::string> directions;
    for (const Entry& e : blocked) {
      EXPECT_EQ(e.Get("MESSAGE_ID"), kConnectionMessageId);
      EXPECT_EQ(e.Get("KESTRUNE_REASON"), "list-match");
      EXPECT_EQ(e.Get("KESTRUNE_RULE"), "kestrunenke/127.0.0.1/*//");
      EXPECT_EQ(e.Get("KESTRUNE_COMM"), "kestrunenke");
      EXPECT_EQ(e.Get("KESTRUNE_PID"), std::to_string(pid));
      EXPECT_EQ(e.Get("KESTRUNE_EXE"), real_exe);
      EXPECT_EQ(e.Get("KESTRUNE_UID"), std::to_string(geteuid()));
      EXPECT_EQ(e.Get("KESTRUNE_PROTO"), "tcp");
      EXPECT_EQ(e.Get("KESTRUNE_REMOTE_ADDR"), "127.0.0.1");
      EXPECT_EQ(e.Get("KESTRUNE_COUNT"), "<none>");
      std::string arrow = e.Get("KESTRUNE_DIRECTION") == "out" ? " -> " : " <- ";
      // rfind with position 0 can match only at the start, so this is a prefix test. It stops
      // before the port, which the kernel chose.
      EXPECT_EQ(e.Get("MESSAGE").rfind("blocked kestrunenke (" + std::to_string(pid) + ")" + arrow +
                                           "127.0.0.1:",
                                       0),
                0u)
          << e.Get("MESSAGE");
      directions.insert(e.Get("KESTRUNE_DIRECTION"));
    }
    if (c.blocked_written) {
      // Together with the size of 2 checked above, this means exactly one entry for each
      // direction.
      EXPECT_EQ(directions, (std::set<std::string>{"in", "out"}));
    }
    for (const Entry& e : allowed) {
      EXPECT_EQ(e.Get("KESTRUNE_COUNT"), "1");
      EXPECT_EQ(e.Get("KESTRUNE_REASON"), "list-no-match");
      EXPECT_EQ(e.Get("KESTRUNE_REMOTE_ADDR"), "::1");
      EXPECT_EQ(e.Get("KESTRUNE_RULE"), "<none>");
    }

    // The counters know every connection, whatever the journal was told.
    std::map<std::string, std::string> m = Metrics();
    // No entry shows how many rounds an "off" run made, so the number only has to differ from "0"
    // there, and the other counters are held to the same number.
    std::string rounds = m[Count("out", "blocked")];
    EXPECT_NE(rounds, "0");
    if (c.blocked_written) {
      EXPECT_EQ(rounds, "1");
    }
    EXPECT_EQ(m[Count("in", "blocked")], rounds);
    // A sample missing from the file would read as an empty string here, so expecting "0" also
    // requires that the counter is exposed.
    EXPECT_EQ(m[Count("out", "allowed")], v6 ? rounds : "0");
    EXPECT_EQ(m[Count("in", "allowed")], v6 ? rounds : "0");
    EXPECT_EQ(m["kestrune_rules"], "1");
    EXPECT_EQ(m["kestrune_channels_open"], "0");
    EXPECT_EQ(m["kestrune_journal_entries_total"], std::to_string(got.size()));
    EXPECT_EQ(m["kestrune_journal_write_failures_total"], "0");
    EXPECT_EQ(m["kestrune_control_requests_refused_total"], "0");
    EXPECT_NE(m["kestrune_last_state_change_timestamp_seconds"], "0");
  }
}

// A command name with a line feed and bytes that are not UTF-8 (the name of
// the link it was started through) stays one field, sent in the binary form.
TEST_F(ConnectionRecordsE2ETest, OddCommandNameStaysOneField) {
  root_.Write("/etc/kestrune.conf", "ksEnabled:1\nksBlockAllOut:1\n");
  // Four bytes, well within the 15 that Linux keeps of a command name, so the name comes back
  // whole. The kernel takes it from the last part of the path executed, here the link.
  std::string name = "k\nx\xff";
  std::string link = root_.Path(name);
  ASSERT_EQ(symlink(TestProgramPath(kStandinProgram).c_str(), link.c_str()), 0);
  StandinProcess standin(root_.path(), Env("all"));
  standin.set_program(link);
  ASSERT_TRUE(standin.Start()) << standin.log();
  std::vector<Entry> got;
  Receive(4000, &got, [](const std::vector<Entry>& e) { return !e.empty(); });
  EXPECT_EQ(standin.Stop(SIGTERM), 0) << standin.log();
  std::vector<Entry> blocked = Only(got, "blocked");
  ASSERT_FALSE(blocked.empty());
  const Entry& e = blocked[0];
  EXPECT_EQ(e.Get("KESTRUNE_COMM"), name);
  EXPECT_EQ(e.Get("KESTRUNE_DIRECTION"), "out");
  EXPECT_EQ(e.Get("KESTRUNE_REASON"), "block-all-out");
  // In the journal's native protocol a text field is NAME=value, while a binary one has a line
  // feed straight after the name, then a length and the bytes. Only the raw datagram shows which
  // was used.
  EXPECT_NE(e.raw.find("KESTRUNE_COMM\n"), std::string::npos);
  EXPECT_EQ(e.Get("MESSAGE").rfind("blocked " + name + " (", 0), 0u) << e.Get("MESSAGE");
}

TEST_F(ConnectionRecordsE2ETest, RefusesToStartOnABadSetting) {
  for (const char* bad :
       {"KESTRUNE_JOURNAL=some", "KESTRUNE_JOURNAL_INTERVAL_S=0", "KESTRUNE_METRICS_INTERVAL_S=x",
        "KESTRUNE_LIVE=on", "KESTRUNE_LIVE_ENGINE=queue"}) {
    std::string out;
    EXPECT_EQ(RunProgram({TestProgramPath(kStandinProgram)}, root_.path(), {bad}, &out), 1) << bad;
    // Cuts the setting at its equals sign, so that the output must name the variable at fault:
    // "KESTRUNE_LIVE=on" is looked for as "KESTRUNE_LIVE".
    EXPECT_NE(out.find(std::string(bad).substr(0, std::string(bad).find('='))), std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace kestrune
