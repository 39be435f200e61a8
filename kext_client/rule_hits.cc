/*
 * Turns the filter's per-rule counter text into a map, and a stored time into display text.
 * ParseRuleHits looks for the numbers from the right end of a line, so tabs inside the rule stay
 * in the key; HitTimeText formats the last_ms of such an entry.
 */
#include "kext_client/rule_hits.h"

#include <stdlib.h>
#include <time.h>

namespace kestrune {

std::map<std::string, RuleHitCount> ParseRuleHits(const std::string& text) {
  std::map<std::string, RuleHitCount> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t b = line.rfind('\t');
    size_t a = b == std::string::npos || b == 0 ? std::string::npos : line.rfind('\t', b - 1);
    if (a == std::string::npos || a == 0) continue;
    char* stop = nullptr;
    RuleHitCount h;
    h.count = strtoull(line.c_str() + a + 1, &stop, 10);
    // The count must end right at the second tab: a count of "x" stops strtoull at once, so the
    // line is dropped.
    if (stop != line.c_str() + b) continue;
    h.last_ms = strtoll(line.c_str() + b + 1, &stop, 10);
    if (*stop != '\0') continue;
    // A rule text that comes twice keeps the numbers of its later line.
    out[line.substr(0, a)] = h;
  }
  return out;
}

std::string HitTimeText(int64_t last_ms, bool iso) {
  if (last_ms <= 0) return iso ? "" : "never";
  time_t t = static_cast<time_t>(last_ms / 1000);
  struct tm tm;
  char buf[40];
  if (iso) {
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  } else {
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  }
  return buf;
}

}  // namespace kestrune
