// The fixed-layout records exchanged with the kernel filter: raw memory in
// host byte order, text fields NUL-terminated UTF-8 of fixed width. The sizes
// and offsets are part of the filter's contract and are checked below.
#ifndef KESTRUNE_KEXT_CLIENT_RECORDS_H_
#define KESTRUNE_KEXT_CLIENT_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

inline constexpr char kKextControlName[] = "com.corvitan.kext.kestrunenke";
static_assert(sizeof(kKextControlName) == 30);

// Socket options of the filter's control, all at level SYSPROTO_CONTROL.
enum KextOption : int {
  KESTRUNER_STATS = 1,
  KESTRUNER_ENABLED = 3,
  KESTRUNER_LOG = 7,
  KESTRUNER_GETAPP = 10,
  KESTRUNER_BLOCKALLOUT = 11,
  KESTRUNER_WHITELIST = 12,
  KESTRUNER_ADDAPP = 13,
  KESTRUNER_DELAPP = 14,
  KESTRUNER_GETAPP_RANGE = 15,
  KESTRUNER_BLOCKINCON = 16,
  KESTRUNER_DELALLPROC = 17,
  KESTRUNER_DELPROC = 18,
  KESTRUNER_ADDPROC = 19,
  KESTRUNER_CHECKHASH = 20,
  KESTRUNER_GETPROCLIST = 21,
  // Not the macOS filter's: how often each rule decided (a listing).
  KESTRUNER_GETRULEHITS = 30,
  // Ask: the switch, the questions waiting, an answer.
  KESTRUNER_ASK = 31,
  KESTRUNER_GETQUESTIONS = 32,
  KESTRUNER_ANSWER = 33,
  // The answers kept beyond their connection, and the removal of one.
  KESTRUNER_GETANSWERS = 34,
  KESTRUNER_DELANSWER = 35,
  // Not the macOS filter's: several rules added in one set, all or none.
  KESTRUNER_ADDAPPS = 36,
};

// A flag or process id sent to the filter: a signed integer of the word width.
using KextWord = long;

// Status record, option 1 (60 bytes).
struct kestrune_stats {
  int32_t unused0[6];
  int32_t logLevel;     // 24
  int32_t kextEnabled;  // 28
  int32_t blockAllOut;  // 32
  int32_t whiteList;    // 36
  uint32_t unused10;    // 40
  int32_t appsCount;    // 44
  int32_t askUnknown;   // 48: Ask (a connection no rule decides waits for an answer)
  int32_t checkHash;    // 52
  int32_t blockIncon;   // 56
};

inline constexpr size_t kAppNameSize = 17;
inline constexpr size_t kPathSize = 1025;
inline constexpr size_t kHashSize = 41;
inline constexpr size_t kAddrSize = 40;
inline constexpr size_t kPortSize = 12;

// One octet of an address pattern: low and high bounds.
struct kestrune_octet {
  int32_t low;
  int32_t high;
};

// Application-list entry, options 13 and 14 (1184 bytes).
struct kestrune_app {
  char name[kAppNameSize];  // 0
  char path[kPathSize];     // 17
  char hash[kHashSize];     // 1042
  char addr[kAddrSize];     // 1083
  char port[kPortSize];     // 1123
  uint8_t pad0;             // 1135
  int32_t addrRange;        // 1136
  kestrune_octet octets[4];  // 1140
  int32_t portRange;        // 1172
  int32_t portLow;          // 1176
  int32_t portHigh;         // 1180
};

// Running process, option 19 (1088 bytes).
struct kestrune_proc {
  int32_t pid;                  // 0
  char command[kAppNameSize];   // 4
  char path[kPathSize];         // 21
  char hash[kHashSize];         // 1046
  uint8_t pad0;                 // 1087
};

// An answer to a question, option 33 (16 bytes).
struct kestrune_answer {
  uint32_t question;  // the question's number, as its event and the listing give it
  uint32_t verdict;   // AnswerVerdict
  uint32_t duration;  // AnswerDuration
  uint32_t unused12;
};

// The name of an answer kept by name, option 35 (20 bytes).
struct kestrune_answer_name {
  char name[kAppNameSize];  // the command name, NUL-terminated
  uint8_t pad[3];
};

enum class AnswerVerdict : uint32_t { kAllow = 0, kDeny = 1 };
// How long an answer lasts: this connection only, until the application
// quits (the process and the processes it starts), until the filter
// restarts, or for good.
enum class AnswerDuration : uint32_t { kOnce = 0, kUntilQuit = 1, kUntilRestart = 2, kAlways = 3 };

// The words of an answer ("allow", "deny"; "once", "quit", "restart",
// "always") and back; false for another word. Pure.
const char* AnswerVerdictWord(AnswerVerdict v);
const char* AnswerDurationWord(AnswerDuration d);
bool ParseAnswerVerdict(std::string_view word, AnswerVerdict* out);
bool ParseAnswerDuration(std::string_view word, AnswerDuration* out);

// An endpoint as the filter carries it (28 bytes): BSD sockaddr_in overlaid
// with sockaddr_in6, a length byte before the family byte.
struct kestrune_sockaddr {
  uint8_t len;     // 16 for IPv4, 28 for IPv6
  uint8_t family;  // address family
  uint16_t port;   // host byte order as stored by the filter
  uint8_t data[24];  // IPv4: address at 0, zero after; IPv6: flow 0-3, address 4-19, scope 20-23
};

// The pid a connection event carries for a process outside the filter's own
// pid namespace, which has no pid that the filter's readers could use: no
// process has it. PidText names it so.
inline constexpr int32_t kPidOutsideNamespace = -1;

// An event's pid as text: its number, or "outside the filter's pid
// namespace". Pure.
inline std::string PidText(int32_t pid) {
  return pid == kPidOutsideNamespace ? std::string("outside the filter's pid namespace")
                                     : std::to_string(pid);
}

// Connection event (148 bytes).
struct kestrune_info {
  uint32_t kind;  // 1 outgoing, 2 incoming
  int32_t unused4;
  kestrune_sockaddr localAddr;   // 8
  kestrune_sockaddr remoteAddr;  // 36
  int32_t pid;                   // 64
  int32_t unused68;
  int32_t family;  // 72: 2 is IPv4, anything else IPv6
  // 76: the IP protocol (6 TCP, 17 UDP) where the filter knows it, else 0;
  // a word the record's readers may leave unread.
  int32_t protocol;
  uint32_t blocked;              // 80
  char procName[kAppNameSize];   // 84
  char hash[kHashSize];          // 101
  uint8_t pad142[2];             // 142
  // 144: which entry of the application list decided the connection, as
  // the filter sent the event: 1 + its place in the list (GETAPP's line
  // order), 0 when none did (a switch decided, or no entry matched). A
  // question's record (kind 3, below) carries its seconds here instead.
  uint32_t matchedRule;
};

static_assert(sizeof(kestrune_stats) == 60);
static_assert(offsetof(kestrune_stats, logLevel) == 24);
static_assert(offsetof(kestrune_stats, kextEnabled) == 28);
static_assert(offsetof(kestrune_stats, blockAllOut) == 32);
static_assert(offsetof(kestrune_stats, whiteList) == 36);
static_assert(offsetof(kestrune_stats, appsCount) == 44);
static_assert(offsetof(kestrune_stats, checkHash) == 52);
static_assert(offsetof(kestrune_stats, blockIncon) == 56);

static_assert(offsetof(kestrune_stats, askUnknown) == 48);
static_assert(sizeof(kestrune_answer) == 16);
static_assert(sizeof(kestrune_answer_name) == 20);

static_assert(sizeof(kestrune_app) == 1184);
static_assert(offsetof(kestrune_app, path) == 17);
static_assert(offsetof(kestrune_app, hash) == 1042);
static_assert(offsetof(kestrune_app, addr) == 1083);
static_assert(offsetof(kestrune_app, port) == 1123);
static_assert(offsetof(kestrune_app, addrRange) == 1136);
static_assert(offsetof(kestrune_app, octets) == 1140);
static_assert(offsetof(kestrune_app, portRange) == 1172);
static_assert(offsetof(kestrune_app, portLow) == 1176);
static_assert(offsetof(kestrune_app, portHigh) == 1180);

static_assert(sizeof(kestrune_proc) == 1088);
static_assert(offsetof(kestrune_proc, command) == 4);
static_assert(offsetof(kestrune_proc, path) == 21);
static_assert(offsetof(kestrune_proc, hash) == 1046);

static_assert(sizeof(kestrune_sockaddr) == 28);
static_assert(offsetof(kestrune_sockaddr, port) == 2);
static_assert(offsetof(kestrune_sockaddr, data) == 4);

static_assert(sizeof(kestrune_info) == 148);
static_assert(offsetof(kestrune_info, localAddr) == 8);
static_assert(offsetof(kestrune_info, remoteAddr) == 36);
static_assert(offsetof(kestrune_info, pid) == 64);
static_assert(offsetof(kestrune_info, family) == 72);
static_assert(offsetof(kestrune_info, protocol) == 76);
static_assert(offsetof(kestrune_info, blocked) == 80);
static_assert(offsetof(kestrune_info, procName) == 84);
static_assert(offsetof(kestrune_info, hash) == 101);
static_assert(offsetof(kestrune_info, matchedRule) == 144);

// The offsets the filter's contract gives for the remote endpoint's parts
// (the port, the IPv4 and the IPv6 address), for tests that check the bytes
// there; code reads a record through DecodeConnectionInfo.
inline constexpr size_t kInfoRemotePortOffset = 38;
inline constexpr size_t kInfoRemoteIPv4Offset = 40;
inline constexpr size_t kInfoRemoteIPv6Offset = 44;
static_assert(offsetof(kestrune_info, remoteAddr) + offsetof(kestrune_sockaddr, port) ==
              kInfoRemotePortOffset);
static_assert(offsetof(kestrune_info, remoteAddr) + offsetof(kestrune_sockaddr, data) ==
              kInfoRemoteIPv4Offset);
static_assert(offsetof(kestrune_info, remoteAddr) + offsetof(kestrune_sockaddr, data) + 4 ==
              kInfoRemoteIPv6Offset);

// The direction of a connection: the record's kind.
enum class Direction : uint32_t { kOutgoing = 1, kIncoming = 2 };

// An IP endpoint: family AF_INET (4 address bytes used) or AF_INET6 (16),
// the port as a number.
struct Endpoint {
  int family = 0;
  uint8_t addr[16] = {};
  uint16_t port = 0;

  // Builds an endpoint from text ("127.0.0.1", "::1"); false when `text` is
  // neither form.
  static bool FromText(const std::string& text, uint16_t port, Endpoint* out);
  // The address as inet_ntop writes it; "" for an unknown family.
  std::string AddressText() const;
};

// What one connection event record says. The one reading of a record is
// DecodeConnectionInfo, and the one way to make one EncodeConnectionInfo.
struct ConnectionInfo {
  Direction direction = Direction::kOutgoing;
  bool blocked = false;  // the record's blocked word is not 0
  int32_t pid = 0;
  // Both endpoints in the record's family: AF_INET when its family word is
  // 2, AF_INET6 for every other value.
  Endpoint remote;
  Endpoint local;
  // The remote socket address's own length byte, and for IPv6 its flow
  // information and scope id, for a host-name look-up of it.
  uint8_t remote_length = 0;
  uint32_t remote_flow = 0;
  uint32_t remote_scope = 0;
  // The process's name and digest: each field up to its NUL, never beyond
  // its width. Decoded, they point into the record.
  std::string_view name;
  std::string_view hash;
  // The record's protocol word: IPPROTO_TCP, IPPROTO_UDP, or 0 unknown.
  int32_t protocol = 0;
  // The record's matchedRule less one: the place in the application list of
  // the entry that decided, -1 for none.
  int32_t rule = -1;
};

// Reads `record`. Returns false, with *out unspecified, when its kind is
// neither outgoing nor incoming: it is no connection event. Pure; the texts
// of *out point into `record`, which must outlive them.
bool DecodeConnectionInfo(const kestrune_info& record, ConnectionInfo* out);

// The record of `info`: kind, blocked (1 or 0), family (AF_INET or
// AF_INET6, the remote endpoint's), pid, both endpoints (length byte 16 or
// 28, family, port in host byte order, address), procName and hash cut to
// their widths less their NUL, the protocol, matchedRule (rule + 1, 0 for
// a negative rule). Every other byte is 0, the unused words included.
// Remote length, flow and scope are not taken from `info`. Pure.
kestrune_info EncodeConnectionInfo(const ConnectionInfo& info);

// Ask's events, in the same 148-byte record with kinds that no connection
// event has (readers of connection events skip them): a question (kind 3)
// and its end (kind 4). A question's record is its connection's record with
// the kind 3, the direction in unused68, the question's number in unused4,
// the seconds until the verdict it gets unanswered in the word at 144 (a
// connection event's matchedRule), that
// verdict in blocked, and the protocol in its word. An end's record has
// the number in unused4 and the verdict given in blocked, nothing else.
inline constexpr uint32_t kQuestionKind = 3;
inline constexpr uint32_t kQuestionEndKind = 4;
struct QuestionEvent {
  bool end = false;  // the question was answered, timed out or withdrawn
  uint32_t id = 0;
  ConnectionInfo conn;  // a question's connection; conn.blocked is the default verdict
  int32_t seconds = 0;  // until the default verdict
  int protocol = 0;     // IPPROTO_TCP or IPPROTO_UDP
};
// Reads a question or end record; false for any other kind (or a question
// whose direction is neither). The texts point into `record`. Pure.
bool DecodeQuestionEvent(const kestrune_info& record, QuestionEvent* out);
// The record of a question (`q.end` false) or of its end. Pure.
kestrune_info EncodeQuestionEvent(const QuestionEvent& q);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_CLIENT_RECORDS_H_
