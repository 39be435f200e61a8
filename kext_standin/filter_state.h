// The stand-in filter's state: the seven switches and the log level, the
// application list and the process list, and the answers to the fifteen
// socket options. No I/O happens here; the channel server hands each request
// to Set or Get and writes the answer back.
#ifndef KESTRUNE_KEXT_STANDIN_FILTER_STATE_H_
#define KESTRUNE_KEXT_STANDIN_FILTER_STATE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kext_client/filter_options.h"
#include "kext_client/records.h"

namespace kestrune {

// One entry of the application list: the record's text fields as text (each
// taken up to its NUL or its width) and its ranges.
struct FilterAppEntry {
  // Given by the state when the entry is added, kept while it is listed
  // (also when the same rule is added again), never 0 and never that of
  // another listed entry: what a verdict names the entry by, since its
  // index moves when an earlier entry goes.
  uint32_t id = 0;
  std::string name;
  std::string path;
  std::string hash;
  std::string addr;
  std::string port;
  int32_t addrRange = 0;
  kestrune_octet octets[4] = {};
  int32_t portRange = 0;
  int32_t portLow = 0;
  int32_t portHigh = 0;

  // True when the text fields are the same (the identity of an entry).
  bool SameText(const FilterAppEntry& other) const;
  // The entry's rule text, "name/addr/port/hash/path".
  std::string RuleText() const;
};

// One entry of the process list.
struct ProcEntry {
  int32_t pid = 0;
  std::string command;
  std::string path;
  std::string hash;
};

// The switches as last set, in the status record's layout: a switch option
// changes the field its row names (kext_client/filter_options.h). Values are
// kept as given (truncated to 32 bits); any non-zero value means "on". The
// record's other words are not switches and stay 0 here.
using Switches = kestrune_stats;

// One set, decoded: what listeners of the state (the live engines) are told
// after it was applied. `option` is its row; the other members are those of
// its kind (OptionKind).
struct FilterChange {
  const FilterOption* option = nullptr;
  int32_t value = 0;   // kSwitch: the new value
  FilterAppEntry app;  // kAddApp (with its ranges), kDelApp (text fields only)
  std::vector<FilterAppEntry> apps;  // kAddApps: every rule of the set, in its order
  ProcEntry proc;      // kAddProc: the process; kDelProc: proc.pid only
  kestrune_answer answer{};  // kAnswer: checked (question not 0, verdict and duration known)
  std::string answer_name;   // kDelAnswer: the name, checked as an entry's name
  OptionKind kind() const { return option->kind; }
};

// Each list's text reply (including its NUL) stays within what one channel
// message may carry, so that a client can always read the whole list.
inline constexpr size_t kMaxListingBytes = 1 << 20;
inline constexpr size_t kMaxApps = 16384;
inline constexpr size_t kMaxProcs = 65536;

// Parses the text fields of a record as the stand-in stores them: up to the
// NUL (or the whole width), with an incomplete UTF-8 sequence at the end of a
// field dropped (a client cuts fields by bytes). Returns 0, or EINVAL when a
// field is not UTF-8, holds a line feed, or (name, addr, port, hash) holds a
// "/" so that its rule text would not give it back. Pure; thread-safe.
int AppEntryFromRecord(const kestrune_app& rec, bool with_ranges, FilterAppEntry* out);
int ProcEntryFromRecord(const kestrune_proc& rec, ProcEntry* out);

class FilterState {
 public:
  // A get's answer: 0 or an errno, and the option's whole value. The value
  // is shared and immutable; it stays valid after later changes.
  struct GetResult {
    int error = 0;
    std::shared_ptr<const std::string> value;
  };

  FilterState();

  // Applies a set of `option` with `payload`. Returns 0, ENOPROTOOPT for an
  // option that cannot be set, EINVAL for a payload of the wrong length or
  // content, ENOENT when KESTRUNER_DELAPP finds no entry, ENOSPC when a list
  // is full. A failed set changes nothing. On success, and when `change` is
  // not null, *change is the set as applied.
  int Set(uint32_t option, std::string_view payload, FilterChange* change = nullptr);

  // The two halves of Set. Decode reads a set's payload into *change
  // (ENOPROTOOPT, EINVAL as above; pure); Apply applies a decoded change
  // (ENOENT, ENOSPC as above).
  static int Decode(uint32_t option, std::string_view payload, FilterChange* change);
  int Apply(const FilterChange& change);

  // Answers a get of `option`: the status record or a list's text.
  // ENOPROTOOPT for an option that cannot be got.
  GetResult Get(uint32_t option) const;

  // The payload length a set of `option` must carry, or -1 when the option
  // cannot be set.
  static long SetPayloadLength(uint32_t option);
  // Whether a set of `option` may carry `length` bytes (SetPayloadError of
  // kext_client/filter_options.h on the option's row).
  static int SetPayloadError(uint32_t option, uint64_t length);

  const Switches& switches() const { return switches_; }
  const std::vector<FilterAppEntry>& apps() const { return apps_; }
  // The index in apps() of the entry with `id`, or -1 when none is listed
  // (0, or an entry removed since). Constant time after the first look
  // following a removal. It refreshes a cache: only the thread that changes
  // the state may call it (readers under the server's lock never do).
  int32_t AppIndex(uint32_t id) const;
  // The listed entry whose rule text is `entry`'s, or nullptr; as AppIndex,
  // for the thread that changes the state only.
  const FilterAppEntry* FindApp(const FilterAppEntry& entry) const;
  // The digest that the process list holds for `pid`, or nullptr.
  const std::string* ProcHash(int32_t pid) const;
  const ProcEntry* Proc(int32_t pid) const;
  size_t proc_count() const { return procs_.size(); }
  // The ids of every listed process, in increasing order.
  std::vector<int32_t> ProcIds() const;
  kestrune_stats Stats() const;

  // The three listings (options 10, 15 and 21), text without the NUL.
  std::string AppListing() const;
  std::string AppRangeListing() const;
  std::string ProcListing() const;

 private:
  int AddApp(FilterAppEntry entry);
  int AddApps(const std::vector<FilterAppEntry>& entries);
  int DelApp(const FilterAppEntry& entry);
  int AddProc(ProcEntry entry);
  void DelProc(int32_t pid);

  Switches switches_{};
  std::vector<FilterAppEntry> apps_;
  uint32_t last_app_id_ = 0;
  // apps_ indices by id; rebuilt on the first look after a removal.
  mutable std::unordered_map<uint32_t, int32_t> app_index_;
  mutable bool app_index_stale_ = false;
  // Ids of the listed entries by their rule text.
  std::unordered_map<std::string, uint32_t> app_ids_;
  std::map<int32_t, ProcEntry> procs_;
  // Bytes of the longest app listing (option 15) and of option 21, kept
  // current so that a full list refuses an add before it grows too large.
  size_t app_range_bytes_ = 0;
  size_t proc_bytes_ = 0;
  // Listings are built on the first get after a change and shared by every
  // reply until the next change.
  mutable std::shared_ptr<const std::string> cache_[3];
};

// One line of option 15 for `entry` (without its line feed).
std::string AppRangeLine(const FilterAppEntry& entry);
// One line of option 21 for `proc` (without its line feed): pid, command,
// path and digest separated by tabs, control characters escaped.
std::string ProcLine(const ProcEntry& proc);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_FILTER_STATE_H_
