#include "kext_standin/conf_reader.h"

namespace kestrune {

size_t ApplyConfLines(const std::vector<ConfigLineRecord>& lines, KestruneClient* client,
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
  for (size_t i = 0; i < lines.size(); ++i) {
    const ConfigLineRecord& line = lines[i];
    if (line.is_comment()) continue;
    std::string where = "line " + std::to_string(i + 1) + ": ";
    bool known = false;
    bool ok = false;
    if (line.ksConfigKeyword == "ksAddApp:") {
      known = true;
      ok = client->addApp(line.ksConfigValue);
    } else {
      for (const Switch& s : kSwitches) {
        if (line.ksConfigKeyword == s.keyword) {
          known = true;
          ok = (client->*s.set)(KsValue(line.ksConfigValue).intValue());
          break;
        }
      }
    }
    if (!known) {
      // A line without a colon is kept by the model as a keyword of the whole
      // line with no value.
      const std::string& kw = line.ksConfigKeyword;
      bool has_colon = !kw.empty() && kw.back() == ':';
      messages->push_back(where + (has_colon ? "unknown keyword " + kw + ", skipped"
                                             : "no keyword, skipped: " + kw));
      ++failed;
    } else if (!ok) {
      messages->push_back(where + "the filter refused " + line.ksConfigKeyword + line.ksConfigValue);
      ++failed;
    }
  }
  return failed;
}

}  // namespace kestrune
