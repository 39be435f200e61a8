// The filter's decision: whether one connection is allowed or blocked, as a
// pure function of the filter's state and the connection. Every event source
// (the demo generator and the live interception of kext_standin/live/, through
// StandinServer::Judge) asks Decide and reports the connection with the
// verdict it got.
#ifndef KESTRUNE_KEXT_STANDIN_VERDICT_H_
#define KESTRUNE_KEXT_STANDIN_VERDICT_H_

#include <cstdint>
#include <string>

#include "kext_client/records.h"
#include "kext_standin/filter_state.h"

namespace kestrune {

struct Connection {
  Direction direction = Direction::kOutgoing;
  int32_t pid = 0;
  std::string command;  // the process's command name
  Endpoint remote;
  Endpoint local;  // its port is the one an incoming connection is judged by
  int protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP, 0 unknown; for records only
  // The executable the process runs now, as /proc/<pid>/exe names it; empty
  // when unknown. When known, the process list's digest counts only while
  // its entry names this same path: a process that exec'd since the daemon
  // hashed it has no digest until the daemon reports the new program.
  std::string exe;
};

// Why a verdict was reached: for the log, the journal and tests. The
// values are those the BPF programs report (KS_REASON_* in
// platform/bpf/filter_maps.h).
enum class VerdictReason : uint8_t {
  kFilterOff = 0,         // filtering is switched off: allowed
  kBlockAllOut = 1,       // outgoing and all outgoing blocked
  kBlockIncoming = 2,     // incoming and incoming blocked
  kWhitelistMatch = 3,    // whitelist mode, an entry matches: allowed
  kWhitelistNoMatch = 4,  // whitelist mode, no entry matches: blocked
  kListMatch = 5,         // list mode, an entry matches: blocked
  kListNoMatch = 6,       // list mode, no entry matches: allowed
  // Live mode: the connection's owner was not found, and it would have been
  // allowed: blocked, since it may be any application's (fail closed).
  kOwnerUnknown = 7,
  // Live mode, the BPF programs: a packet whose transport header could not
  // be reached, refused while filtering is on.
  kUnreadable = 8,
  // Ask: held for an answer (a question, not a verdict: never reported as
  // a connection), decided by an answer, or, unanswered, given the mode's
  // verdict for no match when the question timed out, when too many were
  // waiting, or when the filter stopped while it waited.
  kAsked = 9,
  kAnswered = 10,
  kAskTimedOut = 11,
  kAskFull = 12,
  kAskStopped = 13,
};

struct Verdict {
  bool blocked = false;
  VerdictReason reason = VerdictReason::kFilterOff;
  // The entry that matched, by its id (FilterAppEntry::id), when the reason
  // is a match; 0 otherwise.
  uint32_t rule = 0;
};

// True when `entry` matches `conn`: on the name, on the address ("*", the
// exact text, or the octet ranges when addrRange is 1 and the remote is
// IPv4), on the port ("*", the exact decimal text, or the range when
// portRange is 1; the remote port, or for an incoming connection the local
// one it came to) and, when `check_hash` is set, on the digest `proc_hash`
// that the process list holds for the connection's process (an entry with an
// empty digest matches any; a non-empty one never matches a process that is
// not listed, `proc_hash` null). Pure; thread-safe.
bool EntryMatches(const FilterAppEntry& entry, const Connection& conn, bool check_hash,
                  const std::string* proc_hash);

// The digest the process list holds for the connection's process, when it
// is for the program the process runs now (see Connection::exe); nullptr
// otherwise. Pure.
const std::string* ProcHashOf(const FilterState& state, const Connection& conn);

// Decides `conn` against `state` (rules in docs/kext-standin.md). Pure; the
// caller serializes it with changes to `state`.
Verdict Decide(const FilterState& state, const Connection& conn);

// The 148-byte event record of `conn` with its verdict: kind, blocked,
// family, both endpoints (length byte, family, port in host byte order,
// address), pid, procName and, when known, the process's digest.
kestrune_info MakeEventRecord(const Connection& conn, bool blocked, const std::string* hash);

// The reason in words for the log ("not whitelisted"), and as the journal's
// KESTRUNE_REASON gives it ("whitelist-no-match"). Pure.
const char* VerdictReasonName(VerdictReason reason);
const char* VerdictReasonToken(VerdictReason reason);
// The reason of a value a BPF program reported; false for a value that
// names none.
bool VerdictReasonOf(uint32_t value, VerdictReason* reason);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_VERDICT_H_
