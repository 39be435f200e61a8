// How often each rule decided, as the filter's option 30 gives it: a line
// per rule, "rule text<TAB>connections<TAB>last", last the Unix time in
// milliseconds of the latest (0: never).
#ifndef KESTRUNE_KEXT_CLIENT_RULE_HITS_H_
#define KESTRUNE_KEXT_CLIENT_RULE_HITS_H_

#include <cstdint>
#include <map>
#include <string>

namespace kestrune {

struct RuleHitCount {
  uint64_t count = 0;
  int64_t last_ms = 0;  // Unix time in milliseconds; 0: never
};

// The counts of `text` by rule text. A line without its two numbers is
// skipped (a rule text may hold tabs only in its path: the last two fields
// are the numbers). Pure.
std::map<std::string, RuleHitCount> ParseRuleHits(const std::string& text);

// `last_ms` for people: "never", or the local time "2026-12-31 17:06:28";
// with `iso`, UTC as "2026-12-31T17:06:28Z" ("" for never). Thread-safe.
std::string HitTimeText(int64_t last_ms, bool iso);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_CLIENT_RULE_HITS_H_
