#include "kext_standin/conf_reader.h"

#include "kext_client/rule_text.h"

namespace kestrune {

std::string NormalizeConfString(std::string_view text) {
  text = TrimSpaces(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

std::vector<ConfLine> ParseConfText(std::string_view text) {
  std::vector<ConfLine> lines;
  size_t number = 0;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    ConfLine line;
    line.number = ++number;
    line.text = std::string(piece);
    if (piece.empty() || piece.front() == '#') {
      line.comment = true;
    } else {
      size_t colon = piece.find(':');
      if (colon == std::string_view::npos) {
        line.value = NormalizeConfString(piece);
      } else {
        line.keyword = NormalizeConfString(piece.substr(0, colon + 1));
        line.value = NormalizeConfString(piece.substr(colon + 1));
      }
    }
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

size_t ApplyConfLines(const std::vector<ConfLine>& lines, KestruneClient* client,
                      std::vector<std::string>* messages) {
  // The ks operations drop their result; the tool has to report whether each
  // line was applied, so it converts the value the same way (KsValue) and
  // calls the setter behind each ks operation itself.
  using Setter = bool (KestruneClient::*)(KextWord);
  struct Switch {
    const char* keyword;
    Setter set;
  };
  static const Switch kSwitches[] = {
      {"ksEnabled:", &KestruneClient::cfgKextEnabled},
      {"ksBlockAllOut:", &KestruneClient::cfgBlockAllOut},
      {"ksWhiteList:", &KestruneClient::cfgWhiteList},
      {"ksLogLevel:", &KestruneClient::cfgKextLog},
      {"ksBlockIncon:", &KestruneClient::cfgBlockIncon},
      {"ksCheckHash:", &KestruneClient::cfgCheckHash},
  };
  size_t failed = 0;
  for (const ConfLine& line : lines) {
    if (line.comment) continue;
    std::string where = "line " + std::to_string(line.number) + ": ";
    bool known = false;
    bool ok = false;
    if (line.keyword == "ksAddApp:") {
      known = true;
      ok = client->addApp(line.value);
    } else {
      for (const Switch& s : kSwitches) {
        if (line.keyword == s.keyword) {
          known = true;
          ok = (client->*s.set)(KsValue(line.value).intValue());
          break;
        }
      }
    }
    if (!known) {
      messages->push_back(where + (line.keyword.empty()
                                       ? "no keyword, skipped: " + line.text
                                       : "unknown keyword " + line.keyword + ", skipped"));
      ++failed;
    } else if (!ok) {
      messages->push_back(where + "the filter refused " + line.keyword + line.value);
      ++failed;
    }
  }
  return failed;
}

}  // namespace kestrune
