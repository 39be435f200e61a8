// The line-level parts of loading /etc/kestrune.conf (see conf_target.h):
// reading the file into line records, and applying the records to a filter.
#ifndef KESTRUNE_CONFIG_CONF_READER_H_
#define KESTRUNE_CONFIG_CONF_READER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/kestrune_conf.h"
#include "config/conf_target.h"

namespace kestrune {

// One line of the file: its record as the configuration model parses it, or
// nothing when the line's bytes are not UTF-8.
using ConfFileLine = std::optional<ConfigLineRecord>;

// Splits file bytes into lines as the configuration model does (only LF ends
// a line; a final LF gives a last, empty line). Text the model decodes as a
// whole (UTF-8 with or without a byte-order mark, UTF-16 with one) gives its
// records; other bytes are taken line by line as UTF-8, and each line that is
// not UTF-8 gives nothing. Returns false (undecodable as a whole) only for
// UTF-16 text that does not decode. Pure.
bool SplitConfBytes(std::string_view bytes, std::vector<ConfFileLine>* lines);

// Why the normalized value of a "ksAddApp:" line cannot be given to the
// filter ("holds a NUL byte", "empty rule"), or nothing. Pure.
std::optional<std::string> RefusedRuleValue(std::string_view value);

// Applies `lines` to `target` as LoadConfFile describes: first, unless a line
// could not be decoded, the rules the filter holds and the file does not are
// removed; then each keyword line in order. Messages name the line (record i
// is line i + 1). Fills result->failed, result->removed, result->messages.
void ApplyConfLines(const std::vector<ConfFileLine>& lines, ConfTarget* target,
                    ConfLoadResult* result);

}  // namespace kestrune

#endif  // KESTRUNE_CONFIG_CONF_READER_H_
