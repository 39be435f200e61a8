/*
 * Holds the option table and the lookups over it. Rows are built at namespace scope by small
 * constexpr helpers, one for each shape of row, and handed out as pointers and spans into the
 * table, so they stay valid for the life of the program and nothing is copied. The three switch
 * orders are pointer lists sorted from the table on first use, and the lookups by keyword and by
 * name go through the first of them. The table has to stay in number order, because the switch
 * order used for pushing a configuration is simply the table's.
 */
#include "kext_client/filter_options.h"

#include <errno.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace kestrune {
namespace {

// Signed, like the row's length column, so that real lengths and the -1 of a get fit in one field.
constexpr long kWord = sizeof(KextWord);
constexpr long kGet = -1;

// A get, or a set that is not a switch.
constexpr FilterOption Plain(KextOption number, const char* name, OptionKind kind, long length,
                             SetAccess access) {
  // The values are matched to the struct's members by position, so a member added or moved in
  // FilterOption must be added or moved here and in Switch() too. The trailing 0 means that a set
  // carries exactly one payload of the given length.
  return FilterOption{number,  name,  kind,    length, access,  nullptr, 0,
                      nullptr, false, nullptr, 0,      nullptr, nullptr, SwitchValues::kOffOn,
                      0};
}

// A set of several records of `length` bytes each.
constexpr FilterOption Records(KextOption number, const char* name, OptionKind kind, long length,
                               SetAccess access, size_t max_records) {
  // Starts from a plain row and changes only the record limit, which turns the length from an
  // exact size into the size of one record.
  FilterOption o = Plain(number, name, kind, length, access);
  o.max_set_records = max_records;
  return o;
}

// Fixes what the switches have in common: a set is one word, needs the right, and is never a
// batch. The arguments supply the rest, including the status field as a member pointer.
constexpr FilterOption Switch(KextOption number, const char* name, int32_t kestrune_stats::*field,
                              int file_line, const char* keyword, bool may_be_missing,
                              const char* short_name, int pane_position, const char* title,
                              const char* description, SwitchValues values) {
  return FilterOption{number,
                      name,
                      OptionKind::kSwitch,
                      kWord,
                      SetAccess::kRight,
                      field,
                      file_line,
                      keyword,
                      may_be_missing,
                      short_name,
                      pane_position,
                      title,
                      description,
                      values,
                      0};
}

const FilterOption kOptions[] = {
    Plain(KESTRUNER_STATS, "KESTRUNER_STATS", OptionKind::kStats, kGet, SetAccess::kNotSettable),
    Switch(KESTRUNER_ENABLED, "KESTRUNER_ENABLED", &kestrune_stats::kextEnabled, 1,
           "ksEnabled:", false, "enabled", 1, "Filtering on",
           "When on, the filter judges every connection by the switches and rules below; when "
           "off, every connection passes.",
           SwitchValues::kOffOn),
    Switch(KESTRUNER_LOG, "KESTRUNER_LOG", &kestrune_stats::logLevel, 4, "ksLogLevel:", false,
           "loglevel", 6, "Log level",
           "How much the filter writes to its log: 0 nothing, 1 every verdict, 2 also every "
           "change of its settings.",
           SwitchValues::kLogLevel),
    Plain(KESTRUNER_GETAPP, "KESTRUNER_GETAPP", OptionKind::kListing, kGet,
          SetAccess::kNotSettable),
    Switch(KESTRUNER_BLOCKALLOUT, "KESTRUNER_BLOCKALLOUT", &kestrune_stats::blockAllOut, 2,
           "ksBlockAllOut:", false, "blockallout", 3, "Block all outgoing connections",
           "Refuses every connection that a program on this computer opens, whatever the rules "
           "say.",
           SwitchValues::kOffOn),
    Switch(KESTRUNER_WHITELIST, "KESTRUNER_WHITELIST", &kestrune_stats::whiteList, 3,
           "ksWhiteList:", false, "whitelist", 2, "Whitelist mode",
           "Only the applications in the list may connect; when off, the applications in the "
           "list are the ones blocked.",
           SwitchValues::kOffOn),
    Plain(KESTRUNER_ADDAPP, "KESTRUNER_ADDAPP", OptionKind::kAddApp, sizeof(kestrune_app),
          SetAccess::kRight),
    Plain(KESTRUNER_DELAPP, "KESTRUNER_DELAPP", OptionKind::kDelApp, sizeof(kestrune_app),
          SetAccess::kRight),
    Plain(KESTRUNER_GETAPP_RANGE, "KESTRUNER_GETAPP_RANGE", OptionKind::kListing, kGet,
          SetAccess::kNotSettable),
    Switch(KESTRUNER_BLOCKINCON, "KESTRUNER_BLOCKINCON", &kestrune_stats::blockIncon, 5,
           "ksBlockIncon:", true, "blockincon", 4, "Block incoming connections",
           "Refuses every connection that another computer opens to this one, whatever the "
           "rules say.",
           SwitchValues::kOffOn),
    Plain(KESTRUNER_DELALLPROC, "KESTRUNER_DELALLPROC", OptionKind::kDelAllProc, 0,
          SetAccess::kRootOnly),
    Plain(KESTRUNER_DELPROC, "KESTRUNER_DELPROC", OptionKind::kDelProc, kWord,
          SetAccess::kRootOnly),
    Plain(KESTRUNER_ADDPROC, "KESTRUNER_ADDPROC", OptionKind::kAddProc, sizeof(kestrune_proc),
          SetAccess::kRootOnly),
    Switch(KESTRUNER_CHECKHASH, "KESTRUNER_CHECKHASH", &kestrune_stats::checkHash, 6,
           "ksCheckHash:", true, "checkhash", 5, "Check executable digests",
           "A rule that names a digest matches only a program whose executable has exactly that "
           "content.",
           SwitchValues::kOffOn),
    Plain(KESTRUNER_GETPROCLIST, "KESTRUNER_GETPROCLIST", OptionKind::kListing, kGet,
          SetAccess::kNotSettable),
    Plain(KESTRUNER_GETRULEHITS, "KESTRUNER_GETRULEHITS", OptionKind::kListing, kGet,
          SetAccess::kNotSettable),
    Switch(KESTRUNER_ASK, "KESTRUNER_ASK", &kestrune_stats::askUnknown, 7, "ksAsk:", true, "ask", 7,
           "Ask about unknown connections",
           "A connection that no rule decides waits until you allow or deny it (or until the "
           "question times out, when it gets what the mode gives it).",
           SwitchValues::kOffOn),
    Plain(KESTRUNER_GETQUESTIONS, "KESTRUNER_GETQUESTIONS", OptionKind::kQuestions, kGet,
          SetAccess::kNotSettable),
    Plain(KESTRUNER_ANSWER, "KESTRUNER_ANSWER", OptionKind::kAnswer, sizeof(kestrune_answer),
          SetAccess::kQuestionUser),
    Plain(KESTRUNER_GETANSWERS, "KESTRUNER_GETANSWERS", OptionKind::kAnswers, kGet,
          SetAccess::kNotSettable),
    Plain(KESTRUNER_DELANSWER, "KESTRUNER_DELANSWER", OptionKind::kDelAnswer,
          sizeof(kestrune_answer_name), SetAccess::kRight),
    Records(KESTRUNER_ADDAPPS, "KESTRUNER_ADDAPPS", OptionKind::kAddApps, sizeof(kestrune_app),
            SetAccess::kRight, kMaxRulesPerSet),
};

using SwitchList = std::array<const FilterOption*, kSwitchCount>;

// The switch rows ordered by `key` (a column of the row).
template <typename Key>
SwitchList SortedSwitches(Key key) {
  // The size is fixed at kSwitchCount, so the table must hold exactly that many switch rows: one
  // more would be written past the end, one fewer would leave a null pointer for the sort to
  // follow.
  SwitchList list{};
  size_t n = 0;
  for (const FilterOption& o : kOptions) {
    if (o.kind == OptionKind::kSwitch) list[n++] = &o;
  }
  // Stable, so rows with equal keys keep the table's order; SwitchOptions() relies on this.
  std::stable_sort(list.begin(), list.end(),
                   [&](const FilterOption* a, const FilterOption* b) { return key(*a) < key(*b); });
  return list;
}

}  // namespace

std::span<const FilterOption> FilterOptions() { return kOptions; }

// Tells two failures apart: ENOPROTOOPT when the option is unknown or is a get, EINVAL when it can
// be set but the length is wrong.
int SetPayloadError(const FilterOption* option, uint64_t length) {
  if (option == nullptr || option->set_length < 0) return ENOPROTOOPT;
  // The conversion to unsigned comes after the test for a negative length; a -1 would otherwise
  // turn into a huge record size.
  uint64_t record = static_cast<uint64_t>(option->set_length);
  // Options with a single payload end here, including the one whose length is 0, so the modulo and
  // division below are not reached with a zero divisor.
  if (option->max_set_records == 0) return length == record ? 0 : EINVAL;
  // Zero bytes divide evenly too, hence the separate test for an empty set. With a limit of 256, a
  // payload of 256 whole records passes, while 257 records, or 256 and one extra byte, give
  // EINVAL.
  bool whole = length > 0 && length % record == 0 && length / record <= option->max_set_records;
  return whole ? 0 : EINVAL;
}

// A plain scan by number. The null result for an unknown number can be passed straight to
// SetPayloadError(), which turns it into ENOPROTOOPT.
const FilterOption* FindFilterOption(uint32_t number) {
  for (const FilterOption& o : kOptions) {
    if (static_cast<uint32_t>(o.number) == number) return &o;
  }
  return nullptr;
}

const FilterOption& FilterOptionOf(KextOption number) {
  const FilterOption* o = FindFilterOption(static_cast<uint32_t>(number));
  // Ends the process rather than return a reference to nothing, so numbers that come from outside
  // belong in FindFilterOption().
  if (o == nullptr) abort();  // every KextOption has its row
  return *o;
}

std::span<const FilterOption* const> SwitchOptions() {
  // With the same key for every row, the stable sort changes nothing and the list keeps the
  // table's order. The static is built once, on the first call, and C++ makes that initialization
  // thread-safe.
  static const SwitchList list = SortedSwitches([](const FilterOption&) { return 0; });
  return list;
}

std::span<const FilterOption* const> SwitchesInFileOrder() {
  // Gives enabled, blockallout, whitelist, loglevel, blockincon, checkhash, ask.
  static const SwitchList list = SortedSwitches([](const FilterOption& o) { return o.file_line; });
  return list;
}

std::span<const FilterOption* const> SwitchesInPaneOrder() {
  // Gives enabled, whitelist, blockallout, blockincon, checkhash, loglevel, ask.
  static const SwitchList list =
      SortedSwitches([](const FilterOption& o) { return o.pane_position; });
  return list;
}

const FilterOption* FindSwitchByKeyword(std::string_view keyword) {
  // Searches the switches rather than the whole table because the keyword is null in other rows,
  // and comparing a string_view with a null pointer is undefined.
  for (const FilterOption* o : SwitchOptions()) {
    // An exact match, case and colon included: "ksEnabled" without its colon finds nothing.
    if (keyword == o->keyword) return o;
  }
  return nullptr;
}

const FilterOption* FindSwitchByName(std::string_view short_name) {
  for (const FilterOption* o : SwitchOptions()) {
    if (short_name == o->short_name) return o;
  }
  return nullptr;
}

// For switch rows only; any other row carries kOffOn as a filler and would report 2.
size_t SwitchValueCount(const FilterOption& sw) {
  return sw.values == SwitchValues::kLogLevel ? 3 : 2;
}

const char* SwitchValueText(const FilterOption& sw, size_t i) {
  static const char* const kOffOn[] = {"off", "on"};
  static const char* const kLevels[] = {"0", "1", "2"};
  // An index past the last value gives an empty text instead of reading beyond the array: index 2
  // is "2" for the log level but "" for an off/on switch.
  if (i >= SwitchValueCount(sw)) return "";
  return sw.values == SwitchValues::kLogLevel ? kLevels[i] : kOffOn[i];
}

}  // namespace kestrune
