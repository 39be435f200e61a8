/*
 * Tests Decide with a table of switches, rules and connections, and MakeEventRecord by reading
 * back the bytes it produces. Each table row fills a new FilterState through Set, which takes raw
 * record bytes, and then asks Decide once. The process list holds a single entry, pid 10 running
 * /usr/bin/curl with digest kHashA, so a row chooses its digest case through its pid, its exe and
 * the hash in its rule.
 */
#include "kext_standin/verdict.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

#include "kext_client/rule_text.h"

namespace kestrune {
namespace {

const std::string kHashA(40, 'a');
const std::string kHashB(40, 'b');

// Set takes its value as a byte string, so this passes the word's bytes exactly as they lie in
// memory.
std::string Word(KextWord v) { return std::string(reinterpret_cast<const char*>(&v), sizeof(v)); }

// ASSERT_EQ leaves only this helper, not the calling test: a refused rule marks the test failed,
// yet the row still goes on to Decide. The same holds for AddProc.
void AddRule(FilterState* s, const std::string& rule) {
  kestrune_app app;
  // The whole struct is handed over as bytes, so anything FillAppRecord leaves alone must be zero
  // rather than stack garbage.
  memset(&app, 0, sizeof(app));
  FillAppRecord(rule, true, &app);
  ASSERT_EQ(s->Set(KESTRUNER_ADDAPP, std::string(reinterpret_cast<const char*>(&app), sizeof(app))),
            0);
}

void AddProc(FilterState* s, int32_t pid, const std::string& hash) {
  kestrune_proc p;
  memset(&p, 0, sizeof(p));
  p.pid = pid;
  strcpy(p.command, "curl");
  strcpy(p.path, "/usr/bin/curl");
  // Copies no terminating NUL; the bytes after the digest are zero from the memset. The digest
  // must fit the field.
  memcpy(p.hash, hash.data(), hash.size());
  ASSERT_EQ(s->Set(KESTRUNER_ADDPROC, std::string(reinterpret_cast<const char*>(&p), sizeof(p))),
            0);
}

// Conn leaves exe empty, which turns off the path comparison in ProcHashOf; setting it here turns
// that comparison on.
Connection RunningExe(Connection c, const std::string& exe) {
  c.exe = exe;
  return c;
}

// The defaults mean filtering on, in list mode, with nothing blocked wholesale and digests
// ignored, so a row states only what differs.
struct Switch {
  bool enabled = true, block_out = false, block_in = false, whitelist = false, check_hash = false;
};

// The default pid is the one the table registers with AddProc, so a digest is found unless a row
// passes another pid. The address and port go to the remote end. For kIn that is not the port
// EntryMatches compares, so an incoming row with a port rule would also have to set local.
// EXPECT_TRUE is used because ASSERT macros cannot stand in a function that returns a value.
Connection Conn(Direction d, const char* command, const char* addr, uint16_t port, int32_t pid = 10) {
  Connection c;
  c.direction = d;
  c.pid = pid;
  c.command = command;
  EXPECT_TRUE(Endpoint::FromText(addr, port, &c.remote)) << addr;
  return c;
}

constexpr Direction kOut = Direction::kOutgoing;
constexpr Direction kIn = Direction::kIncoming;

TEST(VerdictTest, Table) {
  struct Case {
    const char* what;
    Switch sw;
    std::vector<std::string> rules;
    Connection conn;
    bool blocked;
    VerdictReason reason;
  };
  Switch off;
  off.enabled = false;
  // Everything that could block is switched on, so the row passes only if the enabled check comes
  // before all the others.
  off.block_out = off.block_in = off.whitelist = true;
  Switch on;
  Switch out_blocked;
  out_blocked.block_out = true;
  Switch in_blocked;
  in_blocked.block_in = true;
  Switch white;
  white.whitelist = true;
  Switch hash;
  hash.check_hash = true;
  Switch white_hash = white;
  white_hash.check_hash = true;

  // Most matching rows use whitelist mode, where a match shows as allowed and a miss as blocked.
  // For example, pid 99 is not in the process list, so ProcHashOf returns null, a rule carrying
  // kHashA fails on the digest, and the connection is blocked with kWhitelistNoMatch. In list mode
  // the same kind of miss allows: pid 10 has kHashA, a rule with kHashB does not match, and the
  // result is kListNoMatch.
  const Case cases[] = {
      {"filter off allows everything", off, {"curl"}, Conn(kOut, "curl", "1.2.3.4", 80), false,
       VerdictReason::kFilterOff},
      {"block all outgoing", out_blocked, {}, Conn(kOut, "curl", "1.2.3.4", 80), true,
       VerdictReason::kBlockAllOut},
      {"block all outgoing lets incoming through", out_blocked, {},
       Conn(kIn, "sshd", "1.2.3.4", 5000), false, VerdictReason::kListNoMatch},
      {"block all outgoing wins over a whitelist entry", [] { Switch s; s.block_out = s.whitelist = true; return s; }(),
       {"curl"}, Conn(kOut, "curl", "1.2.3.4", 80), true, VerdictReason::kBlockAllOut},
      {"block incoming", in_blocked, {}, Conn(kIn, "sshd", "1.2.3.4", 5000), true,
       VerdictReason::kBlockIncoming},
      {"block incoming lets outgoing through", in_blocked, {}, Conn(kOut, "curl", "1.2.3.4", 80),
       false, VerdictReason::kListNoMatch},
      {"list: a listed name is blocked", on, {"curl"}, Conn(kOut, "curl", "1.2.3.4", 80), true,
       VerdictReason::kListMatch},
      {"list: the list applies to incoming too", on, {"sshd"}, Conn(kIn, "sshd", "1.2.3.4", 22),
       true, VerdictReason::kListMatch},
      {"list: other names pass", on, {"curl"}, Conn(kOut, "wget", "1.2.3.4", 80), false,
       VerdictReason::kListNoMatch},
      {"list: names compare exactly", on, {"Curl"}, Conn(kOut, "curl", "1.2.3.4", 80), false,
       VerdictReason::kListNoMatch},
      {"whitelist: listed is allowed", white, {"curl"}, Conn(kOut, "curl", "1.2.3.4", 80), false,
       VerdictReason::kWhitelistMatch},
      {"whitelist: unlisted is blocked", white, {"curl"}, Conn(kOut, "wget", "1.2.3.4", 80), true,
       VerdictReason::kWhitelistNoMatch},
      {"whitelist: empty list blocks", white, {}, Conn(kIn, "sshd", "1.2.3.4", 22), true,
       VerdictReason::kWhitelistNoMatch},
      {"address exact", white, {"curl/10.1.2.3/*"}, Conn(kOut, "curl", "10.1.2.3", 443), false,
       VerdictReason::kWhitelistMatch},
      {"address exact mismatch", white, {"curl/10.1.2.3/*"}, Conn(kOut, "curl", "10.1.2.4", 443),
       true, VerdictReason::kWhitelistNoMatch},
      {"octet wildcard", white, {"ssh/10.0.0.*/22"}, Conn(kOut, "ssh", "10.0.0.77", 22), false,
       VerdictReason::kWhitelistMatch},
      {"octet wildcard mismatch", white, {"ssh/10.0.0.*/22"}, Conn(kOut, "ssh", "10.0.1.77", 22),
       true, VerdictReason::kWhitelistNoMatch},
      {"octet range low edge", white, {"app/192.168.1.10-20/*"},
       Conn(kOut, "app", "192.168.1.10", 1), false, VerdictReason::kWhitelistMatch},
      {"octet range high edge", white, {"app/192.168.1.10-20/*"},
       Conn(kOut, "app", "192.168.1.20", 1), false, VerdictReason::kWhitelistMatch},
      {"octet range outside", white, {"app/192.168.1.10-20/*"},
       Conn(kOut, "app", "192.168.1.21", 1), true, VerdictReason::kWhitelistNoMatch},
      {"octet ranges never match IPv6", white, {"app/*.*.*.*/*"}, Conn(kOut, "app", "::1", 1),
       true, VerdictReason::kWhitelistNoMatch},
      {"IPv6 by exact text", white, {"app/fe80::1/53"}, Conn(kOut, "app", "fe80::1", 53), false,
       VerdictReason::kWhitelistMatch},
      {"IPv6 in another spelling does not match", white, {"app/fe80:0::1/53"},
       Conn(kOut, "app", "fe80::1", 53), true, VerdictReason::kWhitelistNoMatch},
      {"empty address matches nothing", white, {"app//"}, Conn(kOut, "app", "1.2.3.4", 1), true,
       VerdictReason::kWhitelistNoMatch},
      {"port exact", white, {"curl/*/443"}, Conn(kOut, "curl", "1.2.3.4", 443), false,
       VerdictReason::kWhitelistMatch},
      {"port exact mismatch", white, {"curl/*/443"}, Conn(kOut, "curl", "1.2.3.4", 80), true,
       VerdictReason::kWhitelistNoMatch},
      {"port range inside", white, {"app/*/8000-8080"}, Conn(kOut, "app", "1.2.3.4", 8080), false,
       VerdictReason::kWhitelistMatch},
      {"port range outside", white, {"app/*/8000-8080"}, Conn(kOut, "app", "1.2.3.4", 8081), true,
       VerdictReason::kWhitelistNoMatch},
      {"second entry matches", white, {"curl/*/443", "curl/*/80"},
       Conn(kOut, "curl", "1.2.3.4", 80), false, VerdictReason::kWhitelistMatch},
      {"hash ignored while checkHash is off", white, {"curl/*/*/" + kHashB},
       Conn(kOut, "curl", "1.2.3.4", 80, 10), false, VerdictReason::kWhitelistMatch},
      {"hash equal", white_hash, {"curl/*/*/" + kHashA}, Conn(kOut, "curl", "1.2.3.4", 80, 10),
       false, VerdictReason::kWhitelistMatch},
      {"hash differs", white_hash, {"curl/*/*/" + kHashB}, Conn(kOut, "curl", "1.2.3.4", 80, 10),
       true, VerdictReason::kWhitelistNoMatch},
      {"hash of an unlisted process", white_hash, {"curl/*/*/" + kHashA},
       Conn(kOut, "curl", "1.2.3.4", 80, 99), true, VerdictReason::kWhitelistNoMatch},
      {"empty hash matches any process", white_hash, {"curl/*/*//"},
       Conn(kOut, "curl", "1.2.3.4", 80, 99), false, VerdictReason::kWhitelistMatch},
      {"list mode with hash: a changed executable is not blocked", hash, {"curl/*/*/" + kHashB},
       Conn(kOut, "curl", "1.2.3.4", 80, 10), false, VerdictReason::kListNoMatch},
      {"hash of the program the process runs", white_hash, {"curl/*/*/" + kHashA},
       RunningExe(Conn(kOut, "curl", "1.2.3.4", 80, 10), "/usr/bin/curl"), false,
       VerdictReason::kWhitelistMatch},
      {"no hash for a program exec'd since the daemon hashed", white_hash, {"curl/*/*/" + kHashA},
       RunningExe(Conn(kOut, "curl", "1.2.3.4", 80, 10), "/tmp/curl"), true,
       VerdictReason::kWhitelistNoMatch},
  };
  for (const Case& c : cases) {
    // A new state for each row keeps rules and switches from leaking into the next one.
    FilterState s;
    ASSERT_EQ(s.Set(KESTRUNER_ENABLED, Word(c.sw.enabled)), 0);
    ASSERT_EQ(s.Set(KESTRUNER_BLOCKALLOUT, Word(c.sw.block_out)), 0);
    ASSERT_EQ(s.Set(KESTRUNER_BLOCKINCON, Word(c.sw.block_in)), 0);
    ASSERT_EQ(s.Set(KESTRUNER_WHITELIST, Word(c.sw.whitelist)), 0);
    ASSERT_EQ(s.Set(KESTRUNER_CHECKHASH, Word(c.sw.check_hash)), 0);
    for (const std::string& r : c.rules) AddRule(&s, r);
    // Added even when digests are not checked: the row with checkHash off has a rule with kHashB
    // against this kHashA, and so shows that a differing digest is ignored.
    AddProc(&s, 10, kHashA);
    Verdict v = Decide(s, c.conn);
    EXPECT_EQ(v.blocked, c.blocked) << c.what;
    // The reason is checked as well because different paths give the same answer: filter off and
    // an unmatched list both allow.
    EXPECT_EQ(v.reason, c.reason) << c.what << ": " << VerdictReasonName(v.reason);
  }
}

TEST(VerdictTest, EventRecordLayout) {
  // The name has 21 characters, more than the record keeps, so the cut is exercised.
  Connection c = Conn(kIn, "averyveryverylongname", "10.1.2.3", 443, 1234);
  // Differs from the remote end in both address and port, so swapped endpoints would show.
  ASSERT_TRUE(Endpoint::FromText("127.0.0.1", 8080, &c.local));
  std::string hash = kHashA;
  c.protocol = IPPROTO_UDP;
  kestrune_info info = MakeEventRecord(c, true, &hash);
  EXPECT_EQ(info.protocol, IPPROTO_UDP);  // word 76
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&info);
  // Kind is 2 for an incoming connection and 1 for the outgoing one below.
  EXPECT_EQ(info.kind, 2u);
  EXPECT_EQ(info.blocked, 1u);
  EXPECT_EQ(info.family, AF_INET);
  EXPECT_EQ(info.pid, 1234);
  EXPECT_EQ(raw[36], 16);  // length byte
  EXPECT_EQ(raw[37], AF_INET);
  uint16_t port;
  // Copied out bytewise, which needs no alignment, and compared without ntohs because the record
  // holds host order.
  memcpy(&port, raw + kInfoRemotePortOffset, 2);
  EXPECT_EQ(port, 443);  // as the notifier reads it: host order, shown as is
  EXPECT_EQ(memcmp(raw + kInfoRemoteIPv4Offset, "\x0a\x01\x02\x03", 4), 0);
  EXPECT_EQ(std::string(info.procName), "averyveryverylon");  // 16 bytes and NUL
  EXPECT_EQ(std::string(info.hash), kHashA);
  // The local endpoint starts at byte 8 with its own length byte, and its IPv4 address follows
  // four bytes later, at 12.
  EXPECT_EQ(raw[8], 16);
  EXPECT_EQ(memcmp(raw + 12, "\x7f\x00\x00\x01", 4), 0);

  Connection c6 = Conn(kOut, "app", "2001:db8::7", 53);
  // No digest and no protocol are given here, so the checks at the end cover how the record shows
  // unknown values.
  kestrune_info info6 = MakeEventRecord(c6, false, nullptr);
  raw = reinterpret_cast<const unsigned char*>(&info6);
  EXPECT_EQ(info6.kind, 1u);
  EXPECT_EQ(info6.blocked, 0u);
  EXPECT_NE(info6.family, AF_INET);
  // An IPv6 socket address takes 28 bytes, against 16 for IPv4.
  EXPECT_EQ(raw[36], 28);
  EXPECT_EQ(raw[37], AF_INET6);
  // 2001:db8::7 written out in network order, with the :: filled by zeros.
  unsigned char want[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(memcmp(raw + kInfoRemoteIPv6Offset, want, 16), 0);
  EXPECT_EQ(info6.hash[0], '\0');
  EXPECT_EQ(info6.protocol, 0) << "unknown";
}

}  // namespace
}  // namespace kestrune
