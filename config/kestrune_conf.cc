/*
 * Turns the filter's live settings into the text of the configuration file, and the file's bytes
 * back into line records. Reading goes bytes, DecodeText, ParseConfigText, records; writing goes
 * filter, model fields, transformConfToString, EncodeText, atomic replace. The two paths meet only
 * in the process-wide encoding: a successful read sets it and the next write uses it, while the
 * parsed records never feed the written text. Rendering uses what readKestruneConfiguration
 * stored, but asks the filter once more for its rule count, so a list that no longer matches stops
 * the write before the disk is touched.
 */
#include "config/kestrune_conf.h"

#include <string.h>

#include <atomic>

#include "kext_client/kestrune_client.h"
#include "kext_client/rule_text.h"
#include "kext_client/utf8.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"

namespace kestrune {
namespace {

// Shared by every model of the process. Atomic because the notifier's
// threads may create models while another reads the value.
std::atomic<TextEncoding> g_config_file_encoding{TextEncoding::kUTF8};

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Picks the length by the size of the code point and puts six bits in each trailing byte: 0x20AC
// becomes E2 82 AC. Surrogates are not checked here; DecodeUtf16 has already joined or rejected
// them.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes UTF-16 code units (after the byte-order mark); false for an odd
// byte count or a surrogate that is not part of a pair.
bool DecodeUtf16(std::string_view bytes, bool big_endian, std::string* text) {
  // An even count is what lets `unit` read bytes[i + 1] without a check of its own.
  if (bytes.size() % 2 != 0) return false;
  auto unit = [&](size_t i) -> uint32_t {
    auto b0 = static_cast<uint8_t>(bytes[i]);
    auto b1 = static_cast<uint8_t>(bytes[i + 1]);
    return big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
  };
  text->clear();
  text->reserve(bytes.size() / 2);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    // A low surrogate here has no high one before it, since the branch below consumes the low half
    // of each proper pair.
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return false;
      uint32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    AppendUtf8(u, text);
  }
  return true;
}

void AppendUtf16Unit(uint32_t u, bool big_endian, std::string* out) {
  char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
  if (big_endian) {
    out->push_back(hi);
    out->push_back(lo);
  } else {
    out->push_back(lo);
    out->push_back(hi);
  }
}

// `text` must be valid UTF-8 (checked by the caller).
void EncodeUtf16(std::string_view text, bool big_endian, std::string* out) {
  // The mark goes through the same byte-order path as the text, so it comes out as FF FE for
  // little endian and FE FF for big endian, which is what DecodeText looks for.
  AppendUtf16Unit(0xFEFF, big_endian, out);
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<uint8_t>(text[i]);
    uint32_t cp;
    int len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F, len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F, len = 3;
    } else {
      cp = c & 0x07, len = 4;
    }
    // There is no bounds check: only valid UTF-8 guarantees that the lead byte's len - 1
    // continuation bytes are there.
    for (int k = 1; k < len; ++k) cp = cp << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      // The reverse of the joining in DecodeUtf16: 0x1F600 leaves 0xF600, whose upper ten bits
      // give D83D and lower ten DE00.
      cp -= 0x10000;
      AppendUtf16Unit(0xD800 + (cp >> 10), big_endian, out);
      AppendUtf16Unit(0xDC00 + (cp & 0x3FF), big_endian, out);
    } else {
      AppendUtf16Unit(cp, big_endian, out);
    }
  }
}

void AppendLine(std::string* out, std::string_view keyword, int64_t value) {
  out->append(keyword);
  out->append(std::to_string(value));
  out->push_back('\n');
}

}  // namespace

bool DecodeText(std::string_view bytes, std::string* text, TextEncoding* encoding) {
  // Once this mark is seen the result is settled: bad UTF-8 after it fails the whole decode, and
  // no other encoding is tried.
  if (bytes.substr(0, 3) == kUtf8Bom) {
    std::string_view rest = bytes.substr(3);
    if (!IsValidUtf8(rest)) return false;
    text->assign(rest);
    *encoding = TextEncoding::kUTF8WithBOM;
    return true;
  }
  if (bytes.size() >= 2) {
    auto b0 = static_cast<uint8_t>(bytes[0]), b1 = static_cast<uint8_t>(bytes[1]);
    // Neither FF nor FE can occur in valid UTF-8, so testing for these marks first cannot misread
    // a UTF-8 file.
    bool le = b0 == 0xFF && b1 == 0xFE, be = b0 == 0xFE && b1 == 0xFF;
    if (le || be) {
      if (!DecodeUtf16(bytes.substr(2), be, text)) return false;
      *encoding = be ? TextEncoding::kUTF16BE : TextEncoding::kUTF16LE;
      return true;
    }
  }
  if (!IsValidUtf8(bytes)) return false;
  text->assign(bytes);
  *encoding = TextEncoding::kUTF8;
  return true;
}

bool EncodeText(std::string_view text, TextEncoding encoding, std::string* bytes) {
  // Must come before the switch, because EncodeUtf16 trusts its input.
  if (!IsValidUtf8(text)) return false;
  bytes->clear();
  switch (encoding) {
    case TextEncoding::kUTF8:
      bytes->assign(text);
      break;
    case TextEncoding::kUTF8WithBOM:
      bytes->reserve(text.size() + 3);
      bytes->assign(kUtf8Bom);
      bytes->append(text);
      break;
    case TextEncoding::kUTF16LE:
    case TextEncoding::kUTF16BE:
      // An upper bound: no UTF-8 byte yields more than one 16-bit unit (one byte gives one unit,
      // four bytes give two), plus two bytes for the mark.
      bytes->reserve(text.size() * 2 + 2);
      EncodeUtf16(text, encoding == TextEncoding::kUTF16BE, bytes);
      break;
  }
  return true;
}

KestruneConf::KestruneConf(KernelControl* control, FileSystem* fs) : control_(control), fs_(fs) {
  // Must precede the read, which changes the encoding only on success; after a failed read the
  // next write is thus UTF-8. Creating a model resets the value for every other model too.
  setConfigFileEncoding(TextEncoding::kUTF8);
  readConfigFile();
}

KestruneConf::~KestruneConf() = default;

TextEncoding KestruneConf::configFileEncoding() { return g_config_file_encoding.load(); }

void KestruneConf::setConfigFileEncoding(TextEncoding encoding) {
  g_config_file_encoding.store(encoding);
}

std::string KestruneConf::normalizeString(std::string_view text) {
  // Spaces go before quotes, so spaces inside the quotes survive: `  " a b "` gives ` a b `. The
  // quotes need not be balanced.
  std::string_view s = TrimSpaces(text);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::vector<ConfigLineRecord> KestruneConf::ParseConfigText(std::string_view text) {
  std::vector<ConfigLineRecord> records;
  // Only LF separates lines; a CR stays with its line (and so with the value
  // of a CR LF file). A final LF gives a last, empty piece.
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only the very first character counts, so a line with a space before its # is parsed as a
    // keyword line.
    if (piece.empty() || piece.front() == '#') {
      records.push_back(ConfigLineRecord::Comment(std::string(piece)));
    } else {
      // The first colon splits, so later colons stay in the value. Each half is normalized alone,
      // which also handles quotes around the whole line: `"ksAddApp:a b"` gives `ksAddApp:` and `a
      // b`.
      size_t colon = piece.find(':');
      if (colon == std::string_view::npos) {
        // No split is defined for a line without a colon; keep it, whole, as
        // a keyword with no value rather than failing the read.
        records.push_back(ConfigLineRecord::Keyword(normalizeString(piece), ""));
      } else {
        records.push_back(ConfigLineRecord::Keyword(normalizeString(piece.substr(0, colon + 1)),
                                                    normalizeString(piece.substr(colon + 1))));
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return records;
}

void KestruneConf::readConfigFile() {
  std::string bytes;
  if (!ReadWholeFile(fs_, RootPath(kConfigFilePath), kMaxConfigFileBytes, &bytes).ok()) return;
  std::string text;
  TextEncoding encoding;
  if (!DecodeText(bytes, &text, &encoding)) return;
  // Reached only when the whole text decoded, so encoding and records change together or not at
  // all.
  setConfigFileEncoding(encoding);
  configFileArray_ = ParseConfigText(text);
}

bool KestruneConf::readKestruneConfiguration() {
  KestruneClient client(control_);
  bool loaded = true;
  for (const FilterOption* sw : SwitchesInFileOrder()) {
    KextWord v = client.ReadSwitch(*sw);
    setSwitchValue(*sw, v);
    // The newer switches may be missing: a filter that lacks them still
    // loads, and the file then carries -1 for them.
    if (v == -1 && !sw->may_be_missing) loaded = false;
  }
  // Tested after the loop so that every switch is stored even when one of them fails; the old
  // appList is still in place here.
  if (!loaded) return false;
  std::vector<AppEntry> list;
  // An unreadable list leaves `list` empty and still counts as loaded. The count check in
  // transformConfToString then refuses to render it if the filter reports any rules.
  if (std::optional<std::string> text = client.readApps()) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view piece = rest.substr(0, nl);
      if (!piece.empty()) list.push_back(AppEntry{std::string(piece)});
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  appList_ = std::move(list);
  return true;
}

std::optional<std::string> KestruneConf::transformConfToString() {
  std::string out;
  out.append(
      "#\n"
      "# This file is overwritten if you configure the kestrune kernel extension\n"
      "# with its preference pane or the kestrune tool.\n"
      "# If you edit this file then execute kestrune -c to load the contents into the kext.\n"
      "#\n");
  for (const FilterOption* sw : SwitchesInFileOrder()) {
    AppendLine(&out, sw->keyword, switchValue(*sw));
  }

  static const std::vector<AppEntry> kEmpty;
  const std::vector<AppEntry>& list = appList_ ? *appList_ : kEmpty;
  int64_t counted = 0;
  size_t bytes = 0;
  for (const AppEntry& e : list) {
    if (e.name == kNewItemPlaceholder) continue;
    // Empty entries are counted here although the loop below writes no line for them.
    ++counted;
    // A line feed inside a rule would start lines of its own in the file
    // (say "ksEnabled:0"), which the loader would then apply.
    if (e.name.find('\n') != std::string::npos) {
      appList_.reset();
      return std::nullopt;
    }
    // 12 is the most a line adds to its name: 9 for "ksAddApp:", 2 for the quotes and 1 for the
    // line feed.
    bytes += e.name.size() + 12;
  }
  // Asks the filter afresh, so a rule added or removed since the list was loaded shows up. An
  // unreadable count is -1, which `counted` can never equal.
  if (counted != readAppsCount()) {
    appList_.reset();
    return std::nullopt;
  }
  out.reserve(out.size() + bytes);
  for (const AppEntry& e : list) {
    if (e.name.empty() || e.name == kNewItemPlaceholder) continue;
    out.append("ksAddApp:");
    // The quotes are not part of the rule; normalizeString strips them when the line is read back.
    if (e.name.find(' ') != std::string::npos) {
      out.push_back('"');
      out.append(e.name);
      out.push_back('"');
    } else {
      out.append(e.name);
    }
    out.push_back('\n');
  }
  return out;
}

int32_t KestruneConf::writeConfigurationToFile() {
  if (!readKestruneConfiguration()) return -19;
  std::optional<std::string> text = transformConfToString();
  if (!text) {
    NSLog("error while reading application list, will not overwrite config file");
    return -1;
  }
  std::string bytes;
  if (!EncodeText(*text, configFileEncoding(), &bytes)) {
    NSLog("error while writing config file: %s", "the text is not valid UTF-8");
    return -20;
  }
  std::string path = RootPath(kConfigFilePath);
  SysResult r = MakeParentDirs(path);
  // Runs only if the directories exist or were made, so `r` keeps the first error for the log.
  if (r.ok()) r = WriteFileAtomically(fs_, path, bytes, 0644);
  if (!r.ok()) {
    NSLog("error while writing config file: %s", r.ToString().c_str());
    return -20;
  }
  return 0;
}

// The call is virtual, so a subclass that replaces only writeConfigurationToFile changes this
// result as well.
bool KestruneConf::writeKestruneConfiguration() { return writeConfigurationToFile() == 0; }

int64_t KestruneConf::readAppsCount() {
  KestruneClient client(control_);
  return client.readAppsCount();
}

bool KestruneConf::isKextReachable() {
  KestruneClient client(control_);
  return client.isKextReachable();
}

}  // namespace kestrune
