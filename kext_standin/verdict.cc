/*
 * Decides whether a connection is blocked and turns the outcome into an event record and into
 * words. Decide applies the global switches first, then looks for a matching entry, and the
 * whitelist switch sets what a match means. The digest compared there comes from ProcHashOf as a
 * pointer into the state's process list, so use it before the state changes. The reason lookups,
 * by reason or by number, all read one table.
 */
#include "kext_standin/verdict.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

namespace kestrune {
namespace {

bool AddressMatches(const FilterAppEntry& e, const Endpoint& remote) {
  if (e.addr == "*") return true;
  if (e.addrRange == 1) {
    // Octet ranges describe IPv4 addresses only; an IPv6 remote is matched
    // by its text below.
    if (remote.family == AF_INET) {
      // Both bounds are inclusive and one octet outside its range is enough to refuse: with 10-20
      // in the last place, 20 passes and 21 fails.
      for (int i = 0; i < 4; ++i) {
        int v = remote.addr[i];
        if (v < e.octets[i].low || v > e.octets[i].high) return false;
      }
      return true;
    }
  }
  // Spelling counts here: an entry fe80:0::1 does not match a remote rendered as fe80::1. The
  // emptiness test keeps an entry with an empty address from matching a remote that has no text.
  std::string text = remote.AddressText();
  return !text.empty() && e.addr == text;
}

bool PortMatches(const FilterAppEntry& e, uint16_t port) {
  if (e.port == "*") return true;
  if (e.portRange == 1) return port >= e.portLow && port <= e.portHigh;
  // Compares decimal text without leading zeros, so an entry "080" does not match port 80.
  return e.port == std::to_string(port);
}

}  // namespace

bool EntryMatches(const FilterAppEntry& entry, const Connection& conn, bool check_hash,
                  const std::string* proc_hash) {
  if (entry.name != conn.command) return false;
  if (!AddressMatches(entry, conn.remote)) return false;
  // An incoming connection is judged by the port it came to (the listening
  // one): the client's is a temporary one that no rule can name.
  uint16_t port = conn.direction == Direction::kIncoming ? conn.local.port : conn.remote.port;
  if (!PortMatches(entry, port)) return false;
  if (check_hash && !entry.hash.empty()) {
    if (proc_hash == nullptr || *proc_hash != entry.hash) return false;
  }
  return true;
}

const std::string* ProcHashOf(const FilterState& state, const Connection& conn) {
  const ProcEntry* p = state.Proc(conn.pid);
  if (p == nullptr || p->hash.empty()) return nullptr;
  // The paths are compared only when both are known; if either is empty, the listed digest stands.
  if (!conn.exe.empty() && !p->path.empty() && conn.exe != p->path) return nullptr;
  return &p->hash;
}

Verdict Decide(const FilterState& state, const Connection& conn) {
  const Switches& sw = state.switches();
  if (sw.kextEnabled == 0) return {false, VerdictReason::kFilterOff};
  // The blocking switches return before the list is read, so no whitelist entry can override them.
  if (conn.direction == Direction::kOutgoing && sw.blockAllOut != 0) {
    return {true, VerdictReason::kBlockAllOut};
  }
  if (conn.direction == Direction::kIncoming && sw.blockIncon != 0) {
    return {true, VerdictReason::kBlockIncoming};
  }
  bool check_hash = sw.checkHash != 0;
  const std::string* hash = ProcHashOf(state, conn);
  uint32_t matched = 0;
  // The first match ends the search. Order does not change the verdict, only which entry's id is
  // reported.
  for (const FilterAppEntry& e : state.apps()) {
    if (EntryMatches(e, conn, check_hash, hash)) {
      matched = e.id;
      break;
    }
  }
  // Zero stands for "no match", so this relies on entry ids being nonzero.
  if (sw.whiteList != 0) {
    return matched != 0 ? Verdict{false, VerdictReason::kWhitelistMatch, matched}
                        : Verdict{true, VerdictReason::kWhitelistNoMatch, 0};
  }
  return matched != 0 ? Verdict{true, VerdictReason::kListMatch, matched}
                      : Verdict{false, VerdictReason::kListNoMatch, 0};
}

kestrune_info MakeEventRecord(const Connection& conn, bool blocked, const std::string* hash) {
  ConnectionInfo info;
  info.direction = conn.direction;
  info.blocked = blocked;
  info.pid = conn.pid;
  info.remote = conn.remote;
  info.local = conn.local;
  info.name = conn.command;
  info.protocol = conn.protocol;
  if (hash != nullptr) info.hash = *hash;
  return EncodeConnectionInfo(info);
}

namespace {

struct ReasonNames {
  VerdictReason reason;
  const char* name;
  const char* token;
};

// A reason without a row here is named "?" and "unknown", and VerdictReasonOf refuses its number.
constexpr ReasonNames kReasons[] = {
    {VerdictReason::kFilterOff, "filter off", "filter-off"},
    {VerdictReason::kBlockAllOut, "all outgoing blocked", "block-all-out"},
    {VerdictReason::kBlockIncoming, "incoming blocked", "block-incoming"},
    {VerdictReason::kWhitelistMatch, "whitelisted", "whitelist-match"},
    {VerdictReason::kWhitelistNoMatch, "not whitelisted", "whitelist-no-match"},
    {VerdictReason::kListMatch, "listed", "list-match"},
    {VerdictReason::kListNoMatch, "not listed", "list-no-match"},
    {VerdictReason::kOwnerUnknown, "owner unknown", "owner-unknown"},
    {VerdictReason::kUnreadable, "packet unreadable", "unreadable"},
    {VerdictReason::kAsked, "asked", "asked"},
    {VerdictReason::kAnswered, "answered", "answered"},
    {VerdictReason::kAskTimedOut, "question timed out", "ask-timed-out"},
    {VerdictReason::kAskFull, "too many questions waiting", "ask-full"},
    {VerdictReason::kAskStopped, "filter stopped while asking", "ask-stopped"},
};

const ReasonNames* NamesOf(VerdictReason reason) {
  for (const ReasonNames& r : kReasons) {
    if (r.reason == reason) return &r;
  }
  return nullptr;
}

}  // namespace

const char* VerdictReasonName(VerdictReason reason) {
  const ReasonNames* r = NamesOf(reason);
  return r != nullptr ? r->name : "?";
}

const char* VerdictReasonToken(VerdictReason reason) {
  const ReasonNames* r = NamesOf(reason);
  return r != nullptr ? r->token : "unknown";
}

bool VerdictReasonOf(uint32_t value, VerdictReason* reason) {
  for (const ReasonNames& r : kReasons) {
    // Searching the table instead of casting keeps a number such as 14 from becoming a reason;
    // *reason is then left untouched.
    if (static_cast<uint32_t>(r.reason) == value) {
      *reason = r.reason;
      return true;
    }
  }
  return false;
}

}  // namespace kestrune
