/*
 * Exercises FilterState through its public Set and Get, with payloads built as raw record bytes
 * the way a client would send them. Small helpers turn a word, a rule text or process fields into
 * such a payload, and read a listing reply back as text. Each test then starts from a new state,
 * applies sets in a fixed order and compares the error codes, the status record, the stored
 * entries and the listing texts. Expected listings depend on that order, because applications list
 * in order of addition and processes by increasing pid.
 */
#include "kext_standin/filter_state.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "kext_client/rule_text.h"
#include "kext_client/utf8.h"

namespace kestrune {
namespace {

// Copies the word's own bytes in the machine's order, which is how Decode reads them back with
// memcpy. The length is therefore exactly the one a switch option requires.
std::string Word(KextWord v) { return std::string(reinterpret_cast<const char*>(&v), sizeof(v)); }

// The record is zeroed first so that bytes the filling leaves alone, padding included, have a
// fixed value in the payload.
std::string AppPayload(std::string_view rule, bool with_ranges) {
  kestrune_app app;
  memset(&app, 0, sizeof(app));
  FillAppRecord(rule, with_ranges, &app);
  return std::string(reinterpret_cast<const char*>(&app), sizeof(app));
}

// Each strncpy stops one byte short of its field, so the zeroed last byte stays as the NUL and
// longer text is cut.
std::string ProcPayload(int32_t pid, const char* command, const char* path, const char* hash) {
  kestrune_proc p;
  memset(&p, 0, sizeof(p));
  p.pid = pid;
  strncpy(p.command, command, sizeof(p.command) - 1);
  strncpy(p.path, path, sizeof(p.path) - 1);
  strncpy(p.hash, hash, sizeof(p.hash) - 1);
  return std::string(reinterpret_cast<const char*>(&p), sizeof(p));
}

// FieldText stops at the NUL, so callers compare text without it, and an empty list, whose reply
// is a lone NUL, comes back as "". The checks are EXPECT and not ASSERT because gtest's ASSERT
// macros only work in functions that return void.
std::string Listing(const FilterState& s, uint32_t option) {
  FilterState::GetResult r = s.Get(option);
  EXPECT_EQ(r.error, 0);
  // Every list reply is text ended by its NUL.
  EXPECT_FALSE(r.value->empty());
  EXPECT_EQ(r.value->back(), '\0');
  return std::string(FieldText(r.value->data(), r.value->size()));
}

TEST(FilterStateTest, SwitchesAreReflectedAsLastSet) {
  struct Case {
    uint32_t option;
    int32_t kestrune_stats::*field;
  } cases[] = {
      {KESTRUNER_ENABLED, &kestrune_stats::kextEnabled},
      {KESTRUNER_LOG, &kestrune_stats::logLevel},
      {KESTRUNER_BLOCKALLOUT, &kestrune_stats::blockAllOut},
      {KESTRUNER_WHITELIST, &kestrune_stats::whiteList},
      {KESTRUNER_BLOCKINCON, &kestrune_stats::blockIncon},
      {KESTRUNER_CHECKHASH, &kestrune_stats::checkHash},
  };
  FilterState s;
  for (const Case& c : cases) {
    // -1 shows that the cast to the record's 32-bit field keeps the sign, and the final 0 that a
    // switch can be turned off again.
    for (KextWord v : {1L, 7L, -1L, 0L}) {
      ASSERT_EQ(s.Set(c.option, Word(v)), 0);
      FilterState::GetResult r = s.Get(KESTRUNER_STATS);
      ASSERT_EQ(r.error, 0);
      ASSERT_EQ(r.value->size(), sizeof(kestrune_stats));
      kestrune_stats st;
      memcpy(&st, r.value->data(), sizeof(st));
      EXPECT_EQ(st.*c.field, v) << "option " << c.option;
    }
    // Leaves 5 in every field of the table, so that a set which overwrote a neighbouring field
    // would show in the comparison after the loop.
    ASSERT_EQ(s.Set(c.option, Word(5)), 0);
  }
  // Setting one switch leaves the others as they were.
  kestrune_stats st = s.Stats();
  for (const Case& c : cases) EXPECT_EQ(st.*c.field, 5);
}

TEST(FilterStateTest, RefusesWrongLengthsAndUnknownOptions) {
  FilterState s;
  struct Case {
    uint32_t option;
    size_t length;
    int error;
  } cases[] = {
      {KESTRUNER_ENABLED, 4, EINVAL},       {KESTRUNER_ENABLED, 9, EINVAL},
      {KESTRUNER_CHECKHASH, 0, EINVAL},     {KESTRUNER_ADDAPP, 1183, EINVAL},
      {KESTRUNER_DELAPP, 1185, EINVAL},     {KESTRUNER_ADDPROC, 1087, EINVAL},
      {KESTRUNER_DELPROC, 4, EINVAL},       {KESTRUNER_DELALLPROC, 1, EINVAL},
      {KESTRUNER_STATS, 60, ENOPROTOOPT},   {KESTRUNER_GETAPP, 0, ENOPROTOOPT},
      {KESTRUNER_GETPROCLIST, 8, ENOPROTOOPT}, {2, 8, ENOPROTOOPT},
      {9, 8, ENOPROTOOPT},                  {22, 0, ENOPROTOOPT},
      {0xFFFFFFFF, 8, ENOPROTOOPT},
  };
  for (const Case& c : cases) {
    // The option is looked up before the length is judged, so an option that cannot be set gives
    // ENOPROTOOPT whatever the payload size.
    EXPECT_EQ(s.Set(c.option, std::string(c.length, '\x01')), c.error)
        << "option " << c.option << " length " << c.length;
  }
  for (uint32_t option : {0u, 2u, 3u, 13u, 17u, 19u, 22u, 1000u}) {
    EXPECT_EQ(s.Get(option).error, ENOPROTOOPT) << option;
  }
  // Nothing refused changed anything.
  kestrune_stats st = s.Stats();
  // Stats also fills in appsCount, so an all-zero record shows that no application was added as
  // well as that no switch moved.
  kestrune_stats zero{};
  EXPECT_EQ(memcmp(&st, &zero, sizeof(st)), 0);
}

TEST(FilterStateTest, AddKeepsOneEntryPerRuleAndDeleteNeedsTheSameText) {
  FilterState s;
  ASSERT_EQ(s.Set(KESTRUNER_ADDAPP, AppPayload("ssh/10.0.0.*/22", true)), 0);
  ASSERT_EQ(s.Set(KESTRUNER_ADDAPP, AppPayload("ssh/10.0.0.*/22", true)), 0);
  ASSERT_EQ(s.Set(KESTRUNER_ADDAPP, AppPayload("Safari", true)), 0);
  EXPECT_EQ(s.Stats().appsCount, 2);
  EXPECT_EQ(Listing(s, KESTRUNER_GETAPP), "ssh/10.0.0.*/22//\nSafari/*/*//\n");

  // Adding the same text fields again without ranges keeps one entry, with
  // the ranges of the latest add.
  ASSERT_EQ(s.Set(KESTRUNER_ADDAPP, AppPayload("ssh/10.0.0.*/22", false)), 0);
  EXPECT_EQ(s.Stats().appsCount, 2);
  EXPECT_EQ(s.apps()[0].addrRange, 0);

  EXPECT_EQ(s.Set(KESTRUNER_DELAPP, AppPayload("ssh/10.0.0.*/23", false)), ENOENT);
  // The missing parts are filled in alike, so this spelling and "Safari" give the same text fields
  // and hence the same rule text. That is why the next delete finds nothing.
  EXPECT_EQ(s.Set(KESTRUNER_DELAPP, AppPayload("Safari/*/*/", false)), 0);  // same fields
  EXPECT_EQ(s.Set(KESTRUNER_DELAPP, AppPayload("Safari", false)), ENOENT);
  EXPECT_EQ(s.Stats().appsCount, 1);
}

// Each listed line, handed back to the rule filling, gives the same entry;
// and the notifier's own rule texts occur in the listing.
TEST(FilterStateTest, ListingLinesRoundTrip) {
  const std::string hash(40, 'a');
  // The last rule's name is 17 bytes: "a" and eight two-byte characters. Keeping 16 of them to
  // leave room for the NUL ends the field in a lone 0xC3, which DropCutSequence removes, so 15
  // bytes are stored.
  const char* rules[] = {
      "Safari",
      "Safari/*",
      "app/192.168.1.10-20/8000-8080",
      "curl/10.1.2.3/443//",
      "name//",
      "ssh/ * .0.0.1/10-",
      "v6/fe80::1/53",
      "averyveryverylongname/x",
      "a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9/*/*//",  // cut inside a character
  };
  FilterState s;
  for (const char* r : rules) ASSERT_EQ(s.Set(KESTRUNER_ADDAPP, AppPayload(r, true)), 0) << r;
  // The first "/" after the hash separates the fields and the second belongs to the path, which is
  // "/usr/bin/curl".
  std::string notifier_rule = "curl/*/*/" + hash + "//usr/bin/curl";
  ASSERT_EQ(s.Set(KESTRUNER_ADDAPP, AppPayload(notifier_rule, true)), 0);
  std::string notifier_rule2 = "nc/127.0.0.1/80//";
  ASSERT_EQ(s.Set(KESTRUNER_ADDAPP, AppPayload(notifier_rule2, true)), 0);

  std::string listing = Listing(s, KESTRUNER_GETAPP);
  ASSERT_TRUE(IsValidUtf8(listing));
  EXPECT_NE(listing.find(notifier_rule), std::string::npos) << listing;
  EXPECT_NE(listing.find(notifier_rule2), std::string::npos) << listing;

  FilterState again;
  size_t start = 0, lines = 0;
  // Splitting at line feeds is unambiguous because TakeField refuses any field that holds one.
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(again.Set(KESTRUNER_ADDAPP, AppPayload(listing.substr(start, end - start), true)),
              0);
    start = end + 1;
    ++lines;
  }
  // Compared with the list's size and not with the number of rules fed in, since rules with equal
  // text fields share one entry.
  ASSERT_EQ(lines, s.apps().size());
  ASSERT_EQ(again.apps().size(), s.apps().size());
  for (size_t i = 0; i < lines; ++i) {
    const FilterAppEntry& a = s.apps()[i];
    const FilterAppEntry& b = again.apps()[i];
    EXPECT_TRUE(a.SameText(b)) << a.RuleText() << " vs " << b.RuleText();
    EXPECT_EQ(a.addrRange, b.addrRange);
    EXPECT_EQ(memcmp(a.octets, b.octets, sizeof(a.octets)), 0);
    EXPECT_EQ(a.portRange, b.portRange);
    EXPECT_EQ(a.portLow, b.portLow);
    EXPECT_EQ(a.portHigh, b.portHigh);
  }
  EXPECT_EQ(Listing(again, KESTRUNER_GETAPP), listing);

  // An entry whose name was cut inside a character is removed by the same rule.
  EXPECT_EQ(s.Set(KESTRUNER_DELAPP, AppPayload(rules[8], false)), 0);
}

TEST(FilterStateTest, TextFieldsWithoutNulAreTakenUpToTheirWidth) {
  kestrune_app app;
  memset(&app, 'x', sizeof(app));  // no NUL anywhere, ranges garbage
  FilterState s;
  ASSERT_EQ(s.Set(KESTRUNER_ADDAPP,
                  std::string(reinterpret_cast<const char*>(&app), sizeof(app))),
            0);
  // The garbage addrRange and portRange are stored as sent. They are not 1, so AppRangeLine does
  // not read the octets or ports as ranges.
  const FilterAppEntry& e = s.apps().at(0);
  EXPECT_EQ(e.name, std::string(17, 'x'));
  EXPECT_EQ(e.path, std::string(1025, 'x'));
  EXPECT_EQ(e.hash, std::string(41, 'x'));
  EXPECT_EQ(e.addr, std::string(40, 'x'));
  EXPECT_EQ(e.port, std::string(12, 'x'));

  kestrune_proc proc;
  memset(&proc, 'y', sizeof(proc));
  ASSERT_EQ(s.Set(KESTRUNER_ADDPROC,
                  std::string(reinterpret_cast<const char*>(&proc), sizeof(proc))),
            0);
  ASSERT_EQ(s.proc_count(), 1u);
  // The pid is made of the same fill bytes, 0x79797979, so the entry is looked up by the record's
  // own value.
  EXPECT_EQ(s.Proc(proc.pid)->command, std::string(17, 'y'));
  EXPECT_EQ(*s.ProcHash(proc.pid), std::string(41, 'y'));
}

// Fields that would break the listing (a line feed, a separator in a field
// that cannot hold one, bytes that are not UTF-8) are refused.
TEST(FilterStateTest, RefusesEntriesTheListingCouldNotGiveBack) {
  struct Case {
    const char* what;
    // The offsets add up the field widths: name 17, path 1025, hash 41 and addr 40 put path at 17,
    // hash at 1042, addr at 1083 and port at 1123.
    size_t offset;  // into kestrune_app
    // The addr case is written as two adjacent literals because a hex escape would otherwise take
    // in the "2" that follows it.
    const char* bytes;
  } cases[] = {
      {"line feed in name", 0, "a\nb"},
      {"slash in name", 0, "a/b"},
      {"slash in port", 1123, "1/2"},
      {"slash in hash", 1042, "ab/cd"},
      {"line feed in path", 17, "usr\nbin"},
      {"invalid UTF-8 in addr", 1083, "1\xFF" "2"},
  };
  FilterState s;
  for (const Case& c : cases) {
    kestrune_app app;
    memset(&app, 0, sizeof(app));
    memcpy(reinterpret_cast<char*>(&app) + c.offset, c.bytes, strlen(c.bytes));
    std::string payload(reinterpret_cast<const char*>(&app), sizeof(app));
    EXPECT_EQ(s.Set(KESTRUNER_ADDAPP, payload), EINVAL) << c.what;
    // A delete reads its fields through the same checks, so it fails with EINVAL before any lookup
    // could give ENOENT.
    EXPECT_EQ(s.Set(KESTRUNER_DELAPP, payload), EINVAL) << c.what;
  }
  EXPECT_EQ(s.Stats().appsCount, 0);
  // A "/" inside the path is the path's own.
  EXPECT_EQ(s.Set(KESTRUNER_ADDAPP, AppPayload("a/*/*//usr/bin/a", true)), 0);
}

TEST(FilterStateTest, ProcessList) {
  FilterState s;
  const std::string h1(40, '1'), h2(40, '2');
  ASSERT_EQ(s.Set(KESTRUNER_ADDPROC, ProcPayload(42, "curl", "/usr/bin/curl", h1.c_str())), 0);
  ASSERT_EQ(s.Set(KESTRUNER_ADDPROC, ProcPayload(7, "a\tb\nc", "/x y", "")), 0);
  // Pid 7 comes first though it was added second. Its tab and line feed are written as \x09 and
  // \x0a, so the real ones still separate fields and lines.
  EXPECT_EQ(Listing(s, KESTRUNER_GETPROCLIST),
            "7\ta\\x09b\\x0ac\t/x y\t\n42\tcurl\t/usr/bin/curl\t" + h1 + "\n");
  // Same pid replaces.
  ASSERT_EQ(s.Set(KESTRUNER_ADDPROC, ProcPayload(42, "wget", "/usr/bin/wget", h2.c_str())), 0);
  EXPECT_EQ(s.proc_count(), 2u);
  EXPECT_EQ(*s.ProcHash(42), h2);
  ASSERT_EQ(s.Set(KESTRUNER_DELPROC, Word(42)), 0);
  EXPECT_EQ(s.ProcHash(42), nullptr);
  // Removing a process that is not listed succeeds and changes nothing.
  EXPECT_EQ(s.Set(KESTRUNER_DELPROC, Word(42)), 0);
  // 2^40 does not fit a 32-bit pid. Without the range check the cast would cut it to 0 and name
  // another process.
  EXPECT_EQ(s.Set(KESTRUNER_DELPROC, Word(1L << 40)), EINVAL);
  EXPECT_EQ(s.proc_count(), 1u);
  ASSERT_EQ(s.Set(KESTRUNER_DELALLPROC, ""), 0);
  EXPECT_EQ(s.proc_count(), 0u);
  EXPECT_EQ(Listing(s, KESTRUNER_GETPROCLIST), "");
}

TEST(FilterStateTest, RangeListingIsReadable) {
  FilterState s;
  ASSERT_EQ(s.Set(KESTRUNER_ADDAPP, AppPayload("app/192.168.1.10-20/8000-8080", true)), 0);
  ASSERT_EQ(s.Set(KESTRUNER_ADDAPP, AppPayload("ssh/10.0.0.1/22", true)), 0);
  ASSERT_EQ(s.Set(KESTRUNER_ADDAPP, AppPayload("Safari", true)), 0);
  // Octets whose low and high are equal print as one number, so only the last one shows "10-20".
  EXPECT_EQ(Listing(s, KESTRUNER_GETAPP_RANGE),
            "app/192.168.1.10-20/8000-8080//\taddr=192.168.1.10-20\tport=8000-8080\n"
            "ssh/10.0.0.1/22//\taddr=exact\tport=exact\n"
            "Safari/*/*//\taddr=any\tport=any\n");
}

// The lists stop growing before a listing would exceed what one channel
// message can carry; a full list refuses with ENOSPC and stays readable.
TEST(FilterStateTest, FullListsRefuseMore) {
  FilterState s;
  std::string path(1000, 'p');
  int added = 0, err = 0;
  for (int i = 0; i < 5000 && err == 0; ++i) {
    // A line of the range listing takes about 1030 bytes here, so the 1 MiB limit is reached after
    // roughly a thousand rules, long before kMaxApps.
    err = s.Set(KESTRUNER_ADDAPP, AppPayload("n" + std::to_string(i) + "/*/*//" + path, true));
    if (err == 0) ++added;
  }
  EXPECT_EQ(err, ENOSPC);
  EXPECT_GT(added, 900);
  // The range listing is measured because its lines are the longer ones; the plain listing holds
  // the same rule texts without the suffixes.
  EXPECT_LE(s.Get(KESTRUNER_GETAPP_RANGE).value->size(), kMaxListingBytes);
  EXPECT_EQ(s.Stats().appsCount, added);
  // Re-adding a rule already held still works when the list is full.
  EXPECT_EQ(s.Set(KESTRUNER_ADDAPP, AppPayload("n0/*/*//" + path, true)), 0);

  // The first loop ended with ENOSPC in err, and the next one would not run at all without this
  // reset.
  err = 0;
  for (int pid = 1; pid < 5000 && err == 0; ++pid) {
    err = s.Set(KESTRUNER_ADDPROC, ProcPayload(pid, "c", path.c_str(), ""));
  }
  EXPECT_EQ(err, ENOSPC);
  // The process list has its own byte count, so it fills up independently of the application list,
  // which is still full.
  EXPECT_LE(s.Get(KESTRUNER_GETPROCLIST).value->size(), kMaxListingBytes);
}

}  // namespace
}  // namespace kestrune
