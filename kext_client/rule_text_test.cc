/*
 * Tests the rule translation in both directions. Fill builds a zeroed record from a rule and F
 * reads a field back as text; the tests of whole rules go through these two, while the range and
 * number parsers are also called directly. Two parameterized suites hold the tables of field
 * splits and address patterns, and the remaining tests cover removal, cutting at field limits and
 * the round trip.
 */
#include "kext_client/rule_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kext_client/utf8.h"

namespace kestrune {
namespace {

// Zeroes the record first, as FillAppRecord requires: it does not write the fields a rule leaves
// out, and the comparisons with memcmp would otherwise see stray bytes.
kestrune_app Fill(std::string_view rule, bool ranges = true) {
  kestrune_app app;
  memset(&app, 0, sizeof(app));
  FillAppRecord(rule, ranges, &app);
  return app;
}

std::string F(const char* field, size_t w) { return std::string(FieldText(field, w)); }

// One rule and the five text fields it must yield.
struct FieldCase {
  const char* rule;
  const char* name;
  const char* addr;
  const char* port;
  const char* hash;
  const char* path;
};

class RuleFieldsTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(RuleFieldsTest, FillsTextFields) {
  const FieldCase& c = GetParam();
  kestrune_app app = Fill(c.rule);
  EXPECT_EQ(F(app.name, sizeof(app.name)), c.name);
  EXPECT_EQ(F(app.addr, sizeof(app.addr)), c.addr);
  EXPECT_EQ(F(app.port, sizeof(app.port)), c.port);
  EXPECT_EQ(F(app.hash, sizeof(app.hash)), c.hash);
  EXPECT_EQ(F(app.path, sizeof(app.path)), c.path);
}

const char kDigest[] = "0123456789abcdef0123456789abcdef01234567";

// The first three rules lack parts, which become "*", while "name//" has them empty. "h/a//b"
// shows that slashes after the fourth belong to the path, and the last case that colons in an
// address do not split it. Tests are named by index because gtest names may not hold characters
// such as "/".
INSTANTIATE_TEST_SUITE_P(
    Rules, RuleFieldsTest,
    ::testing::Values(
        FieldCase{"Safari", "Safari", "*", "*", "", ""},
        FieldCase{"Safari/*", "Safari", "*", "*", "", ""},
        FieldCase{"", "", "*", "*", "", ""},
        FieldCase{"name//", "name", "", "", "", ""},
        FieldCase{"curl/10.1.2.3/443//", "curl", "10.1.2.3", "443", "", ""},
        FieldCase{"name/*/*/0123456789abcdef0123456789abcdef01234567/Applications/App.app/"
                  "Contents/MacOS/App",
                  "name", "*", "*", kDigest, "Applications/App.app/Contents/MacOS/App"},
        FieldCase{"n/*/*/h/a//b", "n", "*", "*", "h", "a//b"},
        FieldCase{"n/*/*/h", "n", "*", "*", "h", ""},
        FieldCase{"fe/fe80::1/53", "fe", "fe80::1", "53", "", ""}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(RuleTextTest, RangesForAdding) {
  kestrune_app app = Fill("ssh/10.0.0.*/22");
  EXPECT_EQ(app.addrRange, 1);
  // A plain octet becomes a range of one value, so 10 gives {10, 10}; "*" gives {0, 255}.
  int expect[4][2] = {{10, 10}, {0, 0}, {0, 0}, {0, 255}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(app.octets[i].low, expect[i][0]) << i;
    EXPECT_EQ(app.octets[i].high, expect[i][1]) << i;
  }
  EXPECT_EQ(app.portRange, 0);

  app = Fill("app/192.168.1.10-20/8000-8080");
  EXPECT_EQ(app.addrRange, 1);
  EXPECT_EQ(app.octets[0].low, 192);
  EXPECT_EQ(app.octets[3].low, 10);
  EXPECT_EQ(app.octets[3].high, 20);
  EXPECT_EQ(app.portRange, 1);
  EXPECT_EQ(app.portLow, 8000);
  EXPECT_EQ(app.portHigh, 8080);
}

TEST(RuleTextTest, RemovalFillsNoRanges) {
  kestrune_app add = Fill("ssh/10.0.0.*/22", true);
  kestrune_app del = Fill("ssh/10.0.0.*/22", false);
  EXPECT_EQ(F(del.addr, sizeof(del.addr)), "10.0.0.*");
  EXPECT_EQ(del.addrRange, 0);
  // The OR is 0 only when both ends are 0, so one check covers the pair.
  for (auto o : del.octets) EXPECT_EQ(o.low | o.high, 0);
  // The length is an offset from the start of the record, so this covers the fields ahead of pad0
  // provided that `name` is the first member.
  EXPECT_EQ(memcmp(add.name, del.name, offsetof(kestrune_app, pad0)), 0);
}

// last_low and last_high describe the fourth octet and are ignored when range is 0.
struct AddrCase {
  const char* addr;
  int range;
  int last_low;
  int last_high;
};

class AddrRangeTest : public ::testing::TestWithParam<AddrCase> {};

TEST_P(AddrRangeTest, Parses) {
  kestrune_app app;
  memset(&app, 0, sizeof(app));
  ParseAddrRange(GetParam().addr, &app);
  EXPECT_EQ(app.addrRange, GetParam().range);
  if (GetParam().range) {
    EXPECT_EQ(app.octets[3].low, GetParam().last_low);
    EXPECT_EQ(app.octets[3].high, GetParam().last_high);
  }
}

// "1.2.3.*-" is not a lone star, so it is split at the dash and both halves read as 0. Spaces
// around a star are trimmed, the two-byte no-break space included, but "*5" is neither a star nor
// a dash range, so "10.*5.0.1" is no pattern.
INSTANTIATE_TEST_SUITE_P(Addrs, AddrRangeTest,
                         ::testing::Values(AddrCase{"10.0.0.300-400", 1, 300, 400},
                                           AddrCase{"1.2.3", 0, 0, 0},
                                           AddrCase{"1.2.3.4.5", 0, 0, 0},
                                           AddrCase{"1.2.3.*-", 1, 0, 0},
                                           AddrCase{"10.1.2.3", 0, 0, 0},
                                           AddrCase{"fe80::1", 0, 0, 0},
                                           AddrCase{"*", 0, 0, 0},
                                           AddrCase{"", 0, 0, 0},
                                           AddrCase{"1.2.3. * ", 1, 0, 255},
                                           AddrCase{"1.2.3.\xC2\xA0*\t", 1, 0, 255},
                                           AddrCase{"10.*5.0.1", 0, 0, 0},
                                           AddrCase{"1.2.3.1-2-3", 1, 1, 2}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(RuleTextTest, PortRanges) {
  kestrune_app app;
  memset(&app, 0, sizeof(app));
  // The empty text after the dash reads as 0, so the high end may lie below the low one.
  ParsePortRange("10-", &app);
  EXPECT_EQ(app.portRange, 1);
  EXPECT_EQ(app.portLow, 10);
  EXPECT_EQ(app.portHigh, 0);
  ParsePortRange("1-2-3", &app);
  EXPECT_EQ(app.portLow, 1);
  EXPECT_EQ(app.portHigh, 2);
  // Only the flag is cleared here: portLow and portHigh still hold 1 and 2 from the call before.
  ParsePortRange("443", &app);
  EXPECT_EQ(app.portRange, 0);
}

TEST(RuleTextTest, FieldsAreCutByBytesAndEndInNul) {
  // The limits seen here are one less than the field widths, as the last byte is kept for the NUL:
  // 16 bytes of name and 39 of address.
  kestrune_app app = Fill(std::string(20, 'n') + "/" + std::string(50, '1'));
  EXPECT_EQ(F(app.name, sizeof(app.name)), std::string(16, 'n'));
  EXPECT_EQ(F(app.addr, sizeof(app.addr)), std::string(39, '1'));
  // A multi-byte character across the limit is cut inside it.
  app = Fill(std::string(15, 'a') + "\xC3\xA9");
  // Fifteen letters and the first byte of the two-byte character fill the 16 bytes; the second
  // byte is dropped, so a field may hold malformed UTF-8.
  EXPECT_EQ(F(app.name, sizeof(app.name)), std::string(15, 'a') + "\xC3");
  std::string long_path = "n/*/*/h/" + std::string(3000, 'p');
  app = Fill(long_path);
  EXPECT_EQ(app.path[1024], '\0');
  EXPECT_EQ(F(app.path, sizeof(app.path)).size(), 1024u);
}

TEST(RuleTextTest, AtoiSemantics) {
  EXPECT_EQ(ParseAtoi(""), 0);
  EXPECT_EQ(ParseAtoi("  42x"), 42);
  EXPECT_EQ(ParseAtoi("-7"), -7);
  EXPECT_EQ(ParseAtoi("abc"), 0);
  // Eleven digits pass the 32-bit range, so the result is the nearest limit, not a wrapped number.
  EXPECT_EQ(ParseAtoi("99999999999"), INT32_MAX);
  EXPECT_EQ(ParseAtoi("-99999999999"), INT32_MIN);
}

TEST(RuleTextTest, ListingTextRoundTrips) {
  // These rules are written with all four slashes, as the listing writes them; a bare "Safari"
  // would come back longer and fail the first comparison.
  const char* rules[] = {"Safari/*/*//", "curl/1.2.3.4/443/abc/usr/bin/curl",
                         "ssh/10.0.0.*/22//", "x/1.2.3.4-9/1-2/h/a//b"};
  for (const char* r : rules) {
    kestrune_app a = Fill(r);
    EXPECT_EQ(AppRecordToRuleText(a), r);
    kestrune_app b = Fill(AppRecordToRuleText(a));
    // Compares whole records, so the ranges must be recovered from the text too.
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0) << r;
  }
  // The notifier's rule text occurs in the listing of the entry it adds.
  std::string notifier_rule = std::string("curl/1.2.3.4/*/") + kDigest + "/usr/bin/curl";
  // Holds only if the 40-character digest fits its field uncut.
  EXPECT_EQ(AppRecordToRuleText(Fill(notifier_rule)), notifier_rule);
}

}  // namespace
}  // namespace kestrune
