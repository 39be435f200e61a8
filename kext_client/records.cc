/*
 * Converts between the filter's event records and the structs used elsewhere, and between answer
 * enums and their words. Connection events are the base: a question is encoded as a connection
 * record with some words then replaced, and decoded by running the connection decoder on an
 * adjusted copy. Encoders start from a zeroed record, which supplies the text terminators and the
 * value of each word left unset.
 */
#include "kext_client/records.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "kext_client/utf8.h"

namespace kestrune {
namespace {

constexpr int kRecordIPv4 = 2;  // the record's family word for IPv4 (AF_INET)

void FillSockaddr(const Endpoint& ep, int family, kestrune_sockaddr* sa) {
  memset(sa, 0, sizeof(*sa));
  if (family == AF_INET) {
    sa->len = 16;
    sa->family = AF_INET;
    memcpy(sa->data, ep.addr, 4);
  } else {
    sa->len = 28;
    sa->family = AF_INET6;
    // The first four data bytes are the IPv6 flow word, so the address starts at 4; flow and scope
    // stay 0 here.
    memcpy(sa->data + 4, ep.addr, 16);
  }
  // The notifier shows the stored 16 bits as a number without converting
  // them, so the port is stored in host byte order.
  sa->port = ep.port;
}

void ReadSockaddr(const kestrune_sockaddr& sa, bool ipv4, Endpoint* ep) {
  *ep = Endpoint{};
  ep->port = sa.port;
  if (ipv4) {
    ep->family = AF_INET;
    memcpy(ep->addr, sa.data, 4);
  } else {
    ep->family = AF_INET6;
    memcpy(ep->addr, sa.data + 4, 16);
  }
}

void CopyText(std::string_view text, char* field, size_t width) {
  // The field's last byte is left for the NUL, so the 17-byte procName takes at most 16 bytes of
  // text. The caller must have zeroed the field.
  size_t n = std::min(text.size(), width - 1);
  if (n > 0) memcpy(field, text.data(), n);  // an empty view may have no data at all
}

}  // namespace

bool Endpoint::FromText(const std::string& text, uint16_t port, Endpoint* out) {
  Endpoint ep;
  ep.port = port;
  // The result is built in a local, so *out keeps its old value when neither form parses.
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

bool DecodeConnectionInfo(const kestrune_info& record, ConnectionInfo* out) {
  if (record.kind == static_cast<uint32_t>(Direction::kOutgoing)) {
    out->direction = Direction::kOutgoing;
  } else if (record.kind == static_cast<uint32_t>(Direction::kIncoming)) {
    out->direction = Direction::kIncoming;
  } else {
    return false;
  }
  out->blocked = record.blocked != 0;
  out->pid = record.pid;
  bool ipv4 = record.family == kRecordIPv4;
  ReadSockaddr(record.remoteAddr, ipv4, &out->remote);
  ReadSockaddr(record.localAddr, ipv4, &out->local);
  out->remote_length = record.remoteAddr.len;
  memcpy(&out->remote_flow, record.remoteAddr.data, 4);
  memcpy(&out->remote_scope, record.remoteAddr.data + 20, 4);
  // For IPv4 the four bytes just copied as flow are the address itself, so both values are
  // cleared.
  if (ipv4) {
    out->remote_flow = 0;
    out->remote_scope = 0;
  }
  out->name = FieldText(record.procName, sizeof(record.procName));
  out->hash = FieldText(record.hash, sizeof(record.hash));
  out->protocol = record.protocol;
  // A place beyond what an int holds names no entry.
  out->rule = record.matchedRule == 0 || record.matchedRule > 0x7fffffffu
                  ? -1
                  : static_cast<int32_t>(record.matchedRule - 1);
  return true;
}

kestrune_info EncodeConnectionInfo(const ConnectionInfo& info) {
  kestrune_info record;
  memset(&record, 0, sizeof(record));
  record.kind = static_cast<uint32_t>(info.direction);
  // A record has one family word, so the remote endpoint's family sets the layout of both
  // addresses; an unset family (0) is written as IPv4.
  int family = info.remote.family == AF_INET6 ? AF_INET6 : AF_INET;
  record.family = family;
  FillSockaddr(info.local, family, &record.localAddr);
  FillSockaddr(info.remote, family, &record.remoteAddr);
  record.pid = info.pid;
  record.blocked = info.blocked ? 1 : 0;
  record.protocol = info.protocol;
  CopyText(info.name, record.procName, sizeof(record.procName));
  CopyText(info.hash, record.hash, sizeof(record.hash));
  // The shift by one keeps the first entry apart from none: rule 0 is stored as 1 and rule -1 as
  // 0.
  record.matchedRule = info.rule >= 0 ? static_cast<uint32_t>(info.rule) + 1 : 0;
  return record;
}

bool DecodeQuestionEvent(const kestrune_info& record, QuestionEvent* out) {
  if (record.kind == kQuestionEndKind) {
    out->end = true;
    out->id = static_cast<uint32_t>(record.unused4);
    // An end carries no connection, so conn is reset lest a reused *out keep an earlier question's
    // details.
    out->conn = ConnectionInfo();
    out->conn.blocked = record.blocked != 0;
    out->seconds = 0;
    out->protocol = 0;
    return true;
  }
  if (record.kind != kQuestionKind) return false;
  kestrune_info conn = record;
  // The kind word holds 3 here, which the connection decoder would refuse, so the direction is
  // moved into the copy's kind; a direction other than 1 or 2 still fails.
  conn.kind = static_cast<uint32_t>(record.unused68);
  if (!DecodeConnectionInfo(conn, &out->conn)) return false;
  // The texts must point into `record`, not into the copy.
  out->conn.name = FieldText(record.procName, sizeof(record.procName));
  out->conn.hash = FieldText(record.hash, sizeof(record.hash));
  out->end = false;
  out->id = static_cast<uint32_t>(record.unused4);
  // A question's word at 144 is its seconds (a connection's matchedRule).
  out->seconds = static_cast<int32_t>(record.matchedRule);
  out->protocol = record.protocol;
  return true;
}

kestrune_info EncodeQuestionEvent(const QuestionEvent& q) {
  kestrune_info record;
  if (q.end) {
    memset(&record, 0, sizeof(record));
    record.kind = kQuestionEndKind;
  } else {
    // This has to come first: it fills the whole record, and the lines below overwrite the kind,
    // matchedRule and protocol it set.
    record = EncodeConnectionInfo(q.conn);
    record.unused68 = static_cast<int32_t>(q.conn.direction);
    record.kind = kQuestionKind;
    record.matchedRule = static_cast<uint32_t>(q.seconds);
    record.protocol = q.protocol;
  }
  record.unused4 = static_cast<int32_t>(q.id);
  record.blocked = q.conn.blocked ? 1 : 0;
  return record;
}

const char* AnswerVerdictWord(AnswerVerdict v) { return v == AnswerVerdict::kDeny ? "deny" : "allow"; }

const char* AnswerDurationWord(AnswerDuration d) {
  switch (d) {
    case AnswerDuration::kOnce:
      return "once";
    case AnswerDuration::kUntilQuit:
      return "quit";
    case AnswerDuration::kUntilRestart:
      return "restart";
    case AnswerDuration::kAlways:
      return "always";
  }
  // Reached only by a value outside the enumerators, such as another number cast to the type.
  return "once";
}

bool ParseAnswerVerdict(std::string_view word, AnswerVerdict* out) {
  // Comparing with the words AnswerVerdictWord gives keeps both directions in step. The match is
  // exact, so "Allow" fails and leaves *out alone.
  for (AnswerVerdict v : {AnswerVerdict::kAllow, AnswerVerdict::kDeny}) {
    if (word == AnswerVerdictWord(v)) {
      *out = v;
      return true;
    }
  }
  return false;
}

bool ParseAnswerDuration(std::string_view word, AnswerDuration* out) {
  for (AnswerDuration d : {AnswerDuration::kOnce, AnswerDuration::kUntilQuit,
                           AnswerDuration::kUntilRestart, AnswerDuration::kAlways}) {
    if (word == AnswerDurationWord(d)) {
      *out = d;
      return true;
    }
  }
  return false;
}

}  // namespace kestrune
