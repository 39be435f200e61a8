// The filter's socket options, one row each: the number, the name the log's
// messages use, what a set carries and who may send it and, for the six
// switches (seven with Ask), the field of the status record the switch changes, its keyword
// in the configuration file and what the preference pane and the `kestrune`
// command call it. Every part that handles an option reads its row here:
// the client's setters and readers, the filter's state, server and engines,
// the configuration model and its editor, the pane and the administrator's
// command. platform/kernctl/PROTOCOL.md gives the same table for the wire.
//
// Everything here is constant and may be read from any thread.
#ifndef KESTRUNE_KEXT_CLIENT_FILTER_OPTIONS_H_
#define KESTRUNE_KEXT_CLIENT_FILTER_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kext_client/records.h"

namespace kestrune {

// What an option does.
enum class OptionKind {
  kStats,       // get: the status record
  kListing,     // get, two-step: a text
  kSwitch,      // set: one word, a switch's new value
  kAddApp,      // set: a kestrune_app to add
  kDelApp,      // set: a kestrune_app to remove
  kDelAllProc,  // set: no payload, the process list cleared
  kDelProc,     // set: a pid as one word
  kAddProc,     // set: a kestrune_proc to add or replace
  kQuestions,   // get, two-step: the questions waiting for an answer, a text
  kAnswer,      // set: a kestrune_answer
  kAnswers,     // get, two-step: the answers kept, a text
  kDelAnswer,   // set: a kestrune_answer_name whose kept answer goes
  kAddApps,     // set: 1 to max_set_records kestrune_app records, added all or none
};

// Who may set an option on the filter's control. Gets are open to every
// local user.
enum class SetAccess {
  kNotSettable,  // a get
  kRight,        // uid 0, or a peer the authority grants "system.preferences.security"
  kRootOnly,     // uid 0 only (the process list, kestruned's)
  // An answer: the user the question's process runs as, for this
  // connection or until the application quits; everything else needs the
  // right (kRight).
  kQuestionUser,
};

// The values a switch takes in the pane and the command line.
enum class SwitchValues {
  kOffOn,     // "off" 0, "on" 1 (any other non-zero value is on)
  kLogLevel,  // "0", "1", "2"
};

struct FilterOption {
  KextOption number;
  const char* name;  // "KESTRUNER_ENABLED", as "setsockopt KESTRUNER_ENABLED: ..." says it
  OptionKind kind;
  // Bytes a set's payload must have; -1 for a get.
  long set_length;
  SetAccess access;

  // The switches only (kind kSwitch); zero or null in every other row.
  int32_t kestrune_stats::*field;  // the status record's field the switch changes
  int file_line;                   // its line among the file's switch lines, 1 to 7
  const char* keyword;             // "ksEnabled:"
  // Whether the configuration model can load without it: the three newer
  // switches may read as -1 from a filter that lacks them.
  bool may_be_missing;
  const char* short_name;   // "enabled": `kestrune set enabled on`, the pane's identifier
  int pane_position;        // its row in the pane, 1 to 7
  const char* title;        // the pane's label
  const char* description;  // the pane's explanation
  SwitchValues values;

  // 0: a set's payload is exactly set_length bytes. N > 0: it is 1 to N
  // records of set_length bytes each.
  size_t max_set_records;
};

// The most rules one KESTRUNER_ADDAPPS set carries (about 300 KB).
inline constexpr size_t kMaxRulesPerSet = 256;

// Whether `length` bytes are a valid payload for a set of `option`: 0, or
// EINVAL, or ENOPROTOOPT when `option` is no option that can be set.
int SetPayloadError(const FilterOption* option, uint64_t length);

// How many switches the table holds (rows of kind kSwitch).
inline constexpr size_t kSwitchCount = 7;

// Every option, in the order of their numbers.
std::span<const FilterOption> FilterOptions();

// The row of option `number`, or null when the filter has no such option.
const FilterOption* FindFilterOption(uint32_t number);
// The row of an option the table holds (a programming error otherwise).
const FilterOption& FilterOptionOf(KextOption number);

// The switches in the order of their numbers, which is also the order
// in which a whole configuration is pushed into the filter.
std::span<const FilterOption* const> SwitchOptions();
// The switches in the file's order, and in the pane's.
std::span<const FilterOption* const> SwitchesInFileOrder();
std::span<const FilterOption* const> SwitchesInPaneOrder();
// The switch of a configuration-file keyword ("ksEnabled:") or of a short
// name ("enabled"), or null.
const FilterOption* FindSwitchByKeyword(std::string_view keyword);
const FilterOption* FindSwitchByName(std::string_view short_name);

// The number of values the switch's pane control offers (2 or 3), and the
// text of value `i`.
size_t SwitchValueCount(const FilterOption& sw);
const char* SwitchValueText(const FilterOption& sw, size_t i);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_CLIENT_FILTER_OPTIONS_H_
