// Connection records for the systemd journal: one entry for each blocked
// connection the filter reports, and allowed ones summed per application,
// direction, protocol and remote endpoint, written once an interval with
// their count, so that a busy machine writes a bounded number of entries.
// Also the connection counters that the metrics file shows.
//
// A reported connection is one whose event record the filter hands to its
// monitoring channels after judging it: both sides of each demo connection,
// and each record of a live engine (a new TCP connection; a UDP flow when
// new, when its verdict changed or after it was idle). Records that arrive
// through the feed socket were judged elsewhere and are not recorded.
//
// Threading: loop thread only.
#ifndef KESTRUNE_KEXT_STANDIN_CONNECTION_RECORDS_H_
#define KESTRUNE_KEXT_STANDIN_CONNECTION_RECORDS_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kext_client/records.h"
#include "kext_standin/connection_event.h"
#include "kext_standin/filter_state.h"
#include "kext_standin/verdict.h"
#include "platform/base/clock.h"
#include "platform/base/sys_result.h"
#include "platform/service/journal.h"

namespace kestrune {

// The MESSAGE_ID of every connection record (docs/fleet.md).
inline constexpr char kConnectionMessageId[] = "213470b394d74eedb01ee1b8851564de";

// Which connections go to the journal: none, the blocked ones, or the
// blocked ones and the allowed ones summed.
enum class JournalMode { kOff, kBlocked, kAll };

// KESTRUNE_JOURNAL: unset or empty is all; "off", "blocked", "all" set
// *out. Anything else fails with EINVAL and a message naming the variable,
// *out untouched. Pure.
SysResult ParseJournalMode(const char* value, JournalMode* out);
// KESTRUNE_JOURNAL_INTERVAL_S and the like: unset or empty leaves *seconds
// as it is; a whole number from 1 to 86400 sets it; anything else fails with
// EINVAL and a message naming `variable`, *seconds untouched. Pure.
SysResult ParseIntervalSeconds(const char* variable, const char* value, int* seconds);

// One reported connection with what the journal entry says of it.
struct ConnectionRecord {
  Direction direction = Direction::kOutgoing;
  bool blocked = false;
  std::string reason;  // the verdict's reason, as VerdictReasonToken gives it
  std::string rule;    // the matching entry's rule text; empty when none matched (or it has gone)
  int32_t pid = 0;     // 0 when the owner is unknown
  std::string comm;    // the command name, raw bytes
  std::string exe;     // the executable's path; empty when unknown
  std::string sha1;    // the digest the process list holds; empty when none
  int protocol = 0;    // IPPROTO_TCP or IPPROTO_UDP; 0 when unknown
  std::string remote_addr;
  uint16_t remote_port = 0;
  uint16_t local_port = 0;
  int64_t uid = -1;  // -1 when unknown
};


// The journal fields of `record`; `count` > 0 adds KESTRUNE_COUNT and makes
// the message a sum over `interval_s`; `observe` marks an entry of observe
// mode. Fields without a value (no rule, no executable, no digest, no uid,
// no protocol) are left out. Pure.
std::vector<JournalField> ConnectionFields(const ConnectionRecord& record, uint64_t count,
                                           int interval_s, bool observe = false);

class ConnectionJournal {
 public:
  struct Options {
    JournalMode mode = JournalMode::kAll;
    int interval_s = 60;
    // Different sums kept per interval. A connection that would need one
    // more is added to one further sum per verdict without its endpoint
    // ("... connections to other destinations").
    size_t max_sums = 4096;
    // Blocked connections written one by one per second; those past it are
    // summed like allowed ones until the next second.
    size_t blocked_per_second = 250;
    // Live mode only observes: "blocked" is what it would have done, and
    // the entries say so (KESTRUNE_OBSERVE=1, "observed: " before the
    // message).
    bool observe = false;
  };

  // `writer` and `clock` are borrowed and must outlive this object;
  // `clock` (null: SystemClock()) paces the blocked connections written
  // one by one.
  ConnectionJournal(JournalWriter* writer, Options options, Clock* clock = nullptr);

  // Counts `record` and writes or sums it as the mode says, now. Never
  // waits for the journal. When given, `complete` fills in the rest of the
  // record (reason, rule, executable, uid) once it is known to be written
  // or to start a sum: a connection added to an existing sum costs no more
  // than its key.
  void Add(ConnectionRecord record,
           const std::function<void(ConnectionRecord*)>& complete = nullptr);
  // Writes every sum (the interval ended) and starts new ones.
  void Flush();

  // Reported connections by direction and verdict, whatever the mode.
  uint64_t connections(Direction direction, bool blocked) const {
    return counts_[direction == Direction::kIncoming ? 1 : 0][blocked ? 1 : 0];
  }
  uint64_t entries_written() const { return written_; }
  // Entries the journal did not take (no journal, its queue full).
  uint64_t write_failures() const { return failures_; }
  size_t sums() const { return sums_.size(); }
  const Options& options() const { return options_; }

 private:
  struct SumOf {
    ConnectionRecord first;
    uint64_t count = 0;
  };
  using Key = std::tuple<bool, std::string, Direction, int, std::string, uint16_t>;
  void Write(const ConnectionRecord& record, uint64_t count);
  void AddToSum(ConnectionRecord& record, const std::function<void(ConnectionRecord*)>& complete);
  void WriteOthers(bool blocked, uint64_t count);

  JournalWriter* writer_;
  Options options_;
  Clock* clock_;
  uint64_t counts_[2][2] = {};
  uint64_t written_ = 0;
  uint64_t failures_ = 0;
  std::map<Key, SumOf> sums_;
  uint64_t others_[2] = {};  // past max_sums: allowed, blocked
  // The start of the second whose blocked connections are being written;
  // none before the first.
  std::optional<Clock::time_point> second_start_;
  size_t blocked_this_second_ = 0;
  bool failure_logged_ = false;
};

// Turns the filter's connection events into ConnectionRecords: the reason
// and the matched entry as the judge gave them (the entry's rule text from
// the state), the executable and uid from /proc (kept a second per pid, for
// a bounded number of pids). Loop thread.
class ConnectionRecorder {
 public:
  // All borrowed; they must outlive the recorder. `clock` (null:
  // SystemClock()) measures how long a pid's executable and uid are kept.
  ConnectionRecorder(const FilterState* state, ConnectionJournal* journal, Clock* clock = nullptr);

  // Records the reported connection `event`, delivered now (its `rule` is
  // an index into the state as it stands).
  void OnReported(const ConnectionEvent& event);

  // The whole record of `event` as it would be written now (for tests).
  ConnectionRecord Build(const ConnectionEvent& event);

 private:
  struct ProcessDetails {
    std::string exe;
    int64_t uid = -1;
    Clock::time_point read_at{};
  };
  const ProcessDetails& Details(pid_t pid, Clock::time_point now);
  // The fields every record needs: those of the summing key, the digest.
  static ConnectionRecord Basic(const ConnectionEvent& event);
  void Complete(const ConnectionEvent& event, Clock::time_point now, ConnectionRecord* r);

  const FilterState* state_;
  ConnectionJournal* journal_;
  Clock* clock_;
  std::unordered_map<pid_t, ProcessDetails> details_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_CONNECTION_RECORDS_H_
