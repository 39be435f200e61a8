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
      for (int i = 0; i < 4; ++i) {
        int v = remote.addr[i];
        if (v < e.octets[i].low || v > e.octets[i].high) return false;
      }
      return true;
    }
  }
  std::string text = remote.AddressText();
  return !text.empty() && e.addr == text;
}

bool PortMatches(const FilterAppEntry& e, uint16_t port) {
  if (e.port == "*") return true;
  if (e.portRange == 1) return port >= e.portLow && port <= e.portHigh;
  return e.port == std::to_string(port);
}

void FillSockaddr(const Endpoint& ep, kestrune_sockaddr* sa) {
  memset(sa, 0, sizeof(*sa));
  if (ep.family == AF_INET) {
    sa->len = 16;
    sa->family = AF_INET;
    memcpy(sa->data, ep.addr, 4);
  } else if (ep.family == AF_INET6) {
    sa->len = 28;
    sa->family = AF_INET6;
    memcpy(sa->data + 4, ep.addr, 16);
  } else {
    return;
  }
  // The notifier shows the stored 16 bits as a number without converting
  // them, so the port is stored in host byte order.
  sa->port = ep.port;
}

}  // namespace

bool Endpoint::FromText(const std::string& text, uint16_t port, Endpoint* out) {
  Endpoint ep;
  ep.port = port;
  if (inet_pton(AF_INET, text.c_str(), ep.addr) == 1) {
    ep.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), ep.addr) == 1) {
    ep.family = AF_INET6;
  } else {
    return false;
  }
  *out = ep;
  return true;
}

std::string Endpoint::AddressText() const {
  char buf[INET6_ADDRSTRLEN];
  if (family != AF_INET && family != AF_INET6) return "";
  if (inet_ntop(family, addr, buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

bool EntryMatches(const FilterAppEntry& entry, const Connection& conn, bool check_hash,
                  const std::string* proc_hash) {
  if (entry.name != conn.command) return false;
  if (!AddressMatches(entry, conn.remote)) return false;
  if (!PortMatches(entry, conn.remote.port)) return false;
  if (check_hash && !entry.hash.empty()) {
    if (proc_hash == nullptr || *proc_hash != entry.hash) return false;
  }
  return true;
}

const std::string* ProcHashOf(const FilterState& state, const Connection& conn) {
  const ProcEntry* p = state.Proc(conn.pid);
  if (p == nullptr || p->hash.empty()) return nullptr;
  if (!conn.exe.empty() && !p->path.empty() && conn.exe != p->path) return nullptr;
  return &p->hash;
}

Verdict Decide(const FilterState& state, const Connection& conn) {
  const Switches& sw = state.switches();
  if (sw.kextEnabled == 0) return {false, VerdictReason::kFilterOff};
  if (conn.direction == Direction::kOutgoing && sw.blockAllOut != 0) {
    return {true, VerdictReason::kBlockAllOut};
  }
  if (conn.direction == Direction::kIncoming && sw.blockIncon != 0) {
    return {true, VerdictReason::kBlockIncoming};
  }
  bool check_hash = sw.checkHash != 0;
  const std::string* hash = ProcHashOf(state, conn);
  bool matched = false;
  for (const FilterAppEntry& e : state.apps()) {
    if (EntryMatches(e, conn, check_hash, hash)) {
      matched = true;
      break;
    }
  }
  if (sw.whiteList != 0) {
    return matched ? Verdict{false, VerdictReason::kWhitelistMatch}
                   : Verdict{true, VerdictReason::kWhitelistNoMatch};
  }
  return matched ? Verdict{true, VerdictReason::kListMatch}
                 : Verdict{false, VerdictReason::kListNoMatch};
}

kestrune_info MakeEventRecord(const Connection& conn, bool blocked, const std::string* hash) {
  kestrune_info info;
  memset(&info, 0, sizeof(info));
  info.kind = static_cast<uint32_t>(conn.direction);
  FillSockaddr(conn.local, &info.localAddr);
  FillSockaddr(conn.remote, &info.remoteAddr);
  info.pid = conn.pid;
  info.family = conn.remote.family;
  info.blocked = blocked ? 1 : 0;
  size_t n = conn.command.size() < sizeof(info.procName) - 1 ? conn.command.size()
                                                             : sizeof(info.procName) - 1;
  memcpy(info.procName, conn.command.data(), n);
  if (hash != nullptr) {
    size_t h = hash->size() < sizeof(info.hash) - 1 ? hash->size() : sizeof(info.hash) - 1;
    memcpy(info.hash, hash->data(), h);
  }
  return info;
}

const char* VerdictReasonName(VerdictReason reason) {
  switch (reason) {
    case VerdictReason::kFilterOff:
      return "filter off";
    case VerdictReason::kBlockAllOut:
      return "all outgoing blocked";
    case VerdictReason::kBlockIncoming:
      return "incoming blocked";
    case VerdictReason::kWhitelistMatch:
      return "whitelisted";
    case VerdictReason::kWhitelistNoMatch:
      return "not whitelisted";
    case VerdictReason::kListMatch:
      return "listed";
    case VerdictReason::kListNoMatch:
      return "not listed";
  }
  return "?";
}

}  // namespace kestrune
