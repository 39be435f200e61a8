// The rule text: one application-list entry as one line,
// "name/address/port/digest/path", and its translation into a kestrune_app.
#ifndef KESTRUNE_KEXT_CLIENT_RULE_TEXT_H_
#define KESTRUNE_KEXT_CLIENT_RULE_TEXT_H_

#include <string>
#include <string_view>

#include "kext_client/records.h"

namespace kestrune {

// Fills the zeroed record `app` from `rule`: the text fields always, and with
// `with_ranges` (as for adding) also the address and port ranges. Never fails:
// every text yields a record, each field cut at its limit by bytes and ended
// by NUL. Pure; thread-safe.
void FillAppRecord(std::string_view rule, bool with_ranges, kestrune_app* app);

// Sets app->addrRange and, for an octet pattern ("10.0.0.*",
// "192.168.1.10-20"), app->octets. Anything else sets addrRange to 0.
void ParseAddrRange(std::string_view addr, kestrune_app* app);

// Sets app->portRange and, for a text holding "-", portLow and portHigh.
void ParsePortRange(std::string_view port, kestrune_app* app);

// Reads a decimal number as atoi does: leading white space, an optional sign,
// digits up to the first other character; 0 without digits. Values beyond the
// signed 32-bit range give the nearest limit.
int ParseAtoi(std::string_view text);

// Trims the tab and the Unicode space separators (U+0020, U+00A0, U+1680,
// U+2000-U+200A, U+202F, U+205F, U+3000) from both ends; line ends stay.
std::string_view TrimSpaces(std::string_view text);

// The rule text of an entry: "name/addr/port/hash/path" from its text fields.
// Filling a record from this text for adding gives the same text fields and,
// when `app` was filled from a rule, the same ranges.
std::string AppRecordToRuleText(const kestrune_app& app);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_CLIENT_RULE_TEXT_H_
