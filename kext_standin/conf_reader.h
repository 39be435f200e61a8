// A small reader of /etc/kestrune.conf for the command-line tool `kestrune`:
// it splits the file into comment and keyword lines as the configuration
// file format lays them out, and applies the keyword lines to the filter.
// It stands in until the configuration model offers the same reading.
#ifndef KESTRUNE_KEXT_STANDIN_CONF_READER_H_
#define KESTRUNE_KEXT_STANDIN_CONF_READER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kext_client/kestrune_client.h"

namespace kestrune {

struct ConfLine {
  size_t number = 0;  // 1-based line number
  bool comment = false;
  std::string text;     // the whole line (comments)
  std::string keyword;  // with its colon, normalized; empty when the line has no colon
  std::string value;    // normalized
};

// Trims the space separators and the tab at both ends, then every double
// quote at either end. Pure.
std::string NormalizeConfString(std::string_view text);

// Splits `text` at every LF (a CR stays in its line; a text ending in LF
// gives a last, empty line). Empty lines and lines whose first character is
// "#" are comments; any other line splits at its first ":" into keyword and
// value. Pure; never fails.
std::vector<ConfLine> ParseConfText(std::string_view text);

// Applies each keyword line to the filter through `client`: "ksEnabled:"
// and the other switches with the value converted as the ks family does,
// "ksAddApp:" with the rule as it stands. Unknown keywords are skipped with
// one message each in *messages, as are lines the filter refused. Returns
// the number of keyword lines that were not applied.
size_t ApplyConfLines(const std::vector<ConfLine>& lines, KestruneClient* client,
                      std::vector<std::string>* messages);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_CONF_READER_H_
