#include "config/conf_reader.h"

#include <errno.h>
#include <string.h>

#include <set>

#include "kext_client/rule_text.h"
#include "kext_client/utf8.h"

namespace kestrune {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The rule text the filter lists for a rule as the file gives it: the text
// fields of the record the client sends for it.
std::string ListedRuleText(std::string_view rule) {
  kestrune_app app;
  memset(&app, 0, sizeof(app));
  FillAppRecord(rule, false, &app);
  return AppRecordToRuleText(app);
}

// Why a keyword line cannot be applied as it stands, or nothing.
std::optional<std::string> RefusedLine(const ConfigLineRecord& line) {
  if (line.ksConfigKeyword.find('\0') != std::string::npos) return "holds a NUL byte, skipped";
  if (line.ksConfigKeyword == "ksAddApp:") {
    if (std::optional<std::string> why = RefusedRuleValue(line.ksConfigValue)) {
      return *why + ", skipped";
    }
  } else if (line.ksConfigValue.find('\0') != std::string::npos) {
    return "holds a NUL byte, skipped";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RefusedRuleValue(std::string_view value) {
  // The client copies texts up to their first NUL, so a rule "nul\0app/..."
  // would arrive as the broader rule "nul/..."; an empty rule would match
  // every connection whose owner was not found.
  if (value.find('\0') != std::string_view::npos) return "holds a NUL byte";
  if (value.empty()) return "empty rule";
  return std::nullopt;
}

bool ClientConfTarget::SetSwitch(const FilterOption& sw, KextWord value) {
  return client_->SetSwitch(sw, value);
}

// A whole file is thousands of sets in a row: one channel for all of them.
ClientConfTarget::ClientConfTarget(KestruneClient* client) : client_(client) {
  client_->keepSetChannel(true);
}

ClientConfTarget::~ClientConfTarget() { client_->keepSetChannel(false); }

void ConfTarget::AddApps(const std::vector<std::string_view>& rules, std::vector<bool>* taken) {
  taken->clear();
  for (std::string_view rule : rules) taken->push_back(AddApp(rule));
}

void ClientConfTarget::AddApps(const std::vector<std::string_view>& rules,
                               std::vector<bool>* taken) {
  client_->addApps(rules, taken);
}

bool ClientConfTarget::Reachable() { return client_->isKextReachable(); }
bool ClientConfTarget::AddApp(std::string_view rule) { return client_->addApp(rule); }
bool ClientConfTarget::RemoveApp(std::string_view rule) { return client_->removeApp(rule); }
std::optional<std::string> ClientConfTarget::ReadApps() { return client_->readApps(); }

bool SplitConfBytes(std::string_view bytes, std::vector<ConfFileLine>* lines) {
  lines->clear();
  std::string text;
  TextEncoding encoding;
  if (DecodeText(bytes, &text, &encoding)) {
    for (ConfigLineRecord& r : KestruneConf::ParseConfigText(text)) lines->push_back(std::move(r));
    return true;
  }
  // UTF-16 that does not decode has no lines to speak of.
  if (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF") return false;
  if (bytes.substr(0, 3) == kUtf8Bom) bytes.remove_prefix(3);
  // UTF-8 with a bad line: one bad byte costs that line only.
  for (size_t start = 0;;) {
    size_t lf = bytes.find('\n', start);
    std::string_view piece =
        bytes.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (IsValidUtf8(piece)) {
      // A piece without LF is exactly one record.
      lines->push_back(std::move(KestruneConf::ParseConfigText(piece).front()));
    } else {
      lines->push_back(std::nullopt);
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return true;
}

void ApplyConfLines(const std::vector<ConfFileLine>& lines, ConfTarget* target,
                    ConfLoadResult* result) {
  auto where = [](size_t i) { return "line " + std::to_string(i + 1) + ": "; };

  // The rules the file gives, as the filter lists them.
  bool all_decoded = true;
  std::set<std::string> wanted;
  for (const ConfFileLine& line : lines) {
    if (!line) {
      all_decoded = false;
    } else if (!line->is_comment() && line->ksConfigKeyword == "ksAddApp:" && !RefusedLine(*line)) {
      wanted.insert(ListedRuleText(line->ksConfigValue));
    }
  }

  // Removing first means that a rule the file keeps is never out of the
  // filter, not even for a moment.
  if (!all_decoded) {
    result->messages.push_back(
        "some lines could not be read; rules the file does not hold were not removed");
  } else if (std::optional<std::string> apps = target->ReadApps(); !apps) {
    result->messages.push_back(
        "the filter's rules could not be read; rules the file does not hold were not removed");
    ++result->failed;
  } else {
    std::string_view rest = *apps;
    while (!rest.empty()) {
      size_t lf = rest.find('\n');
      std::string_view rule = rest.substr(0, lf);
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
      if (rule.empty() || wanted.count(std::string(rule)) != 0) continue;
      if (target->RemoveApp(rule)) {
        ++result->removed;
      } else {
        result->messages.push_back("the filter refused to remove the rule " + std::string(rule));
        ++result->failed;
      }
    }
  }

  // Rule lines in a row go to the filter together, in their order; any
  // other line that is applied or reported sends them first, so that the
  // file's order of changes and of messages holds.
  std::vector<size_t> pending;  // indices of rule lines not sent yet
  std::vector<std::string_view> rules;
  std::vector<bool> taken;
  auto send_pending = [&] {
    if (pending.empty()) return;
    rules.clear();
    for (size_t i : pending) rules.push_back(lines[i]->ksConfigValue);
    target->AddApps(rules, &taken);
    for (size_t k = 0; k < pending.size(); ++k) {
      if (k < taken.size() && taken[k]) continue;
      const ConfigLineRecord& line = *lines[pending[k]];
      result->messages.push_back(where(pending[k]) + "the filter refused " + line.ksConfigKeyword +
                                 line.ksConfigValue);
      ++result->failed;
    }
    pending.clear();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] && !lines[i]->is_comment() && lines[i]->ksConfigKeyword == "ksAddApp:" &&
        !RefusedLine(*lines[i])) {
      pending.push_back(i);
      continue;
    }
    if (lines[i] && lines[i]->is_comment()) continue;
    send_pending();
    if (!lines[i]) {
      result->messages.push_back(where(i) + "not UTF-8 text, skipped");
      ++result->failed;
      continue;
    }
    const ConfigLineRecord& line = *lines[i];
    if (line.is_comment()) continue;
    if (std::optional<std::string> why = RefusedLine(line)) {
      result->messages.push_back(where(i) + *why);
      ++result->failed;
      continue;
    }
    // Rule lines went to `pending` above.
    bool known = false;
    bool ok = false;
    if (const FilterOption* sw = FindSwitchByKeyword(line.ksConfigKeyword)) {
      known = true;
      // Converted as the ks operations convert a file's value.
      ok = target->SetSwitch(*sw, KsValue(line.ksConfigValue).intValue());
    }
    if (!known) {
      // A line without a colon is kept by the model as a keyword of the whole
      // line with no value.
      const std::string& kw = line.ksConfigKeyword;
      bool has_colon = !kw.empty() && kw.back() == ':';
      result->messages.push_back(where(i) + (has_colon ? "unknown keyword " + kw + ", skipped"
                                                       : "no keyword, skipped: " + kw));
      ++result->failed;
    } else if (!ok) {
      result->messages.push_back(where(i) + "the filter refused " + line.ksConfigKeyword +
                                 line.ksConfigValue);
      ++result->failed;
    }
  }
  send_pending();
}

ConfLoadResult LoadConfFile(const std::string& path, ConfTarget* target, FileSystem* fs) {
  ConfLoadResult result;
  std::string bytes;
  SysResult r = ReadWholeFile(fs, path, kMaxConfigFileBytes, &bytes);
  if (!r.ok()) {
    result.status =
        r.error == ENOENT ? ConfLoadResult::Status::kMissing : ConfLoadResult::Status::kUnreadable;
    result.messages.push_back(strerror(r.error));
    return result;
  }
  std::vector<ConfFileLine> lines;
  if (!SplitConfBytes(bytes, &lines)) {
    result.status = ConfLoadResult::Status::kUnreadable;
    result.messages.push_back("not decodable text");
    return result;
  }
  if (!target->Reachable()) {
    result.status = ConfLoadResult::Status::kUnreachable;
    return result;
  }
  ApplyConfLines(lines, target, &result);
  return result;
}

}  // namespace kestrune
