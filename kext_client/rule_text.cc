/*
 * Translates between a one-line rule and the fixed-width record kestrune_app. FillAppRecord cuts
 * the rule at its first four slashes, copies the pieces into the text fields and, on request,
 * hands the address and port to the range parsers, which read their numbers through ParseAtoi.
 * AppRecordToRuleText goes the other way, from the text fields alone. Fields that a rule does not
 * mention are left as they were, so the caller must zero the record first.
 */
#include "kext_client/rule_text.h"

#include "kext_client/utf8.h"

#include <climits>
#include <cstring>

namespace kestrune {
namespace {

// Copies the first bytes of `text` into a field of `width` bytes; the last
// byte is always NUL, so at most width - 1 bytes of text are kept. The record
// is zeroed beforehand, so a shorter text is followed by zero bytes.
void CopyField(std::string_view text, char* field, size_t width) {
  size_t n = text.size() < width - 1 ? text.size() : width - 1;
  memcpy(field, text.data(), n);
  field[width - 1] = '\0';
}

// Calls fn(part) for each piece of `text` between `sep`s; returns the count.
template <typename Fn>
size_t Split(std::string_view text, char sep, Fn fn) {
  // An empty text still gives one call with an empty part, so the count is at least 1.
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      fn(count++, text.substr(start));
      return count;
    }
    fn(count++, text.substr(start, end - start));
    start = end + 1;
  }
}

// Tells whether a space separator starts at s[i] and stores its byte length; `len` is untouched
// when there is none. The multi-byte branches check the remaining size first, so a character cut
// off at the end does not match.
bool IsSpaceSeparatorAt(std::string_view s, size_t i, size_t* len) {
  unsigned char c = s[i];
  if (c == ' ' || c == '\t') {
    *len = 1;
    return true;
  }
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
    *len = 2;
    return true;
  }
  if (c == 0xE1 && i + 2 < s.size() && s.substr(i, 3) == "\xE1\x9A\x80") {
    *len = 3;
    return true;
  }
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char c1 = s[i + 1], c2 = s[i + 2];
    // Third bytes 0x80 to 0x8A after E2 80 are U+2000 to U+200A, E2 80 AF is U+202F and E2 81 9F
    // is U+205F.
    if ((c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xAF)) || (c1 == 0x81 && c2 == 0x9F)) {
      *len = 3;
      return true;
    }
  }
  if (c == 0xE3 && i + 2 < s.size() && s.substr(i, 3) == "\xE3\x80\x80") {
    *len = 3;
    return true;
  }
  return false;
}

// Length of the space separator that ends at s[end - 1], or 0.
size_t TrailingSeparator(std::string_view s) {
  for (size_t len : {1, 2, 3}) {
    if (s.size() < len) break;
    size_t n = 0;
    // The match must fill the last `len` bytes exactly; a shorter separator that merely starts
    // there does not end the text.
    if (IsSpaceSeparatorAt(s, s.size() - len, &n) && n == len) return len;
  }
  return 0;
}

}  // namespace

int ParseAtoi(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Held at INT_MAX + 1, so a long run of digits cannot overflow the product, yet "-2147483648"
    // still comes out exactly. A positive value at this cap is lowered to INT_MAX below.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Only narrows the view: the result points into the caller's bytes and must not outlive them.
std::string_view TrimSpaces(std::string_view text) {
  size_t n = 0;
  while (!text.empty() && IsSpaceSeparatorAt(text, 0, &n)) text.remove_prefix(n);
  while (!text.empty() && (n = TrailingSeparator(text)) != 0) text.remove_suffix(n);
  return text;
}

// Works in two passes: first it looks for a "*" or a "-" in the four parts, and only if one is
// found does it write the octets. On the other exits app->octets keeps its old contents, so
// addrRange must be checked before they are read.
void ParseAddrRange(std::string_view addr, kestrune_app* app) {
  std::string_view parts[4];
  // The count goes on past four while the array does not, so "1.2.3.4.5" gives 5 and is turned
  // down.
  size_t count = Split(addr, '.', [&](size_t i, std::string_view p) {
    if (i < 4) parts[i] = p;
  });
  if (count != 4) {
    app->addrRange = 0;
    return;
  }
  bool pattern = false;
  for (auto p : parts) {
    if (TrimSpaces(p) == "*" || p.find('-') != std::string_view::npos) pattern = true;
  }
  if (!pattern) {
    app->addrRange = 0;
    return;
  }
  for (int i = 0; i < 4; ++i) {
    std::string_view p = parts[i];
    if (TrimSpaces(p) == "*") {
      app->octets[i] = {0, 255};
    } else if (p.find('-') == std::string_view::npos) {
      int v = ParseAtoi(p);
      app->octets[i] = {v, v};
    } else {
      size_t dash = p.find('-');
      std::string_view rest = p.substr(dash + 1);
      // The high end stops at a second dash, so "1-2-3" gives {1, 2}. Numbers are not held to 255:
      // "300-400" gives {300, 400}.
      app->octets[i] = {ParseAtoi(p.substr(0, dash)), ParseAtoi(rest.substr(0, rest.find('-')))};
    }
  }
  app->addrRange = 1;
}

void ParsePortRange(std::string_view port, kestrune_app* app) {
  size_t dash = port.find('-');
  if (dash == std::string_view::npos) {
    app->portRange = 0;
    return;
  }
  std::string_view rest = port.substr(dash + 1);
  app->portLow = ParseAtoi(port.substr(0, dash));
  app->portHigh = ParseAtoi(rest.substr(0, rest.find('-')));
  app->portRange = 1;
}

void FillAppRecord(std::string_view rule, bool with_ranges, kestrune_app* app) {
  // Components from the fifth on belong to the path, separators included, so
  // the path is everything after the fourth "/".
  std::string_view comp[4];
  std::string_view path;
  size_t count = 0;
  size_t start = 0;
  while (count < 4) {
    size_t end = rule.find('/', start);
    if (end == std::string_view::npos) {
      comp[count++] = rule.substr(start);
      start = std::string_view::npos;
      break;
    }
    comp[count++] = rule.substr(start, end - start);
    start = end + 1;
  }
  bool has_path = start != std::string_view::npos;
  if (has_path) path = rule.substr(start);

  CopyField(comp[0], app->name, sizeof(app->name));
  // A missing address or port becomes "*", whereas one that is present but empty stays empty:
  // "name" gives "*" twice, "name//" gives two empty fields.
  if (count == 1) {
    CopyField("*", app->addr, sizeof(app->addr));
    CopyField("*", app->port, sizeof(app->port));
    return;
  }
  CopyField(comp[1], app->addr, sizeof(app->addr));
  if (count == 2) {
    CopyField("*", app->port, sizeof(app->port));
    if (with_ranges) ParseAddrRange(comp[1], app);
    return;
  }
  CopyField(comp[2], app->port, sizeof(app->port));
  if (with_ranges) {
    ParseAddrRange(comp[1], app);
    ParsePortRange(comp[2], app);
  }
  if (count >= 4) CopyField(comp[3], app->hash, sizeof(app->hash));
  if (has_path) CopyField(path, app->path, sizeof(app->path));
}

std::string AppRecordToRuleText(const kestrune_app& app) {
  auto field = FieldText;
  std::string text;
  text.reserve(64);
  text.append(field(app.name, sizeof(app.name))).push_back('/');
  text.append(field(app.addr, sizeof(app.addr))).push_back('/');
  text.append(field(app.port, sizeof(app.port))).push_back('/');
  text.append(field(app.hash, sizeof(app.hash))).push_back('/');
  text.append(field(app.path, sizeof(app.path)));
  return text;
}

}  // namespace kestrune
