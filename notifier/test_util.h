// Helpers shared by the notifier's tests: connection-event records.
#ifndef KESTRUNE_NOTIFIER_TEST_UTIL_H_
#define KESTRUNE_NOTIFIER_TEST_UTIL_H_

#include <arpa/inet.h>
#include <string.h>

#include <string>

#include "kext_client/records.h"

namespace kestrune {

struct EventSpec {
  uint32_t kind = 1;
  uint32_t blocked = 0;
  int32_t family = 2;
  std::string addr = "192.0.2.7";  // IPv4 or IPv6 text, by family
  uint16_t port = 443;
  int32_t pid = 4242;
  std::string name = "curl";  // up to 17 bytes copied as they stand
  uint16_t local_port = 0;     // 0: no local endpoint
  int32_t protocol = 0;        // the record's protocol word
  uint32_t matched_rule = 0;   // the record's word: 1 + the place, 0 none
};

inline kestrune_info MakeInfo(const EventSpec& s) {
  kestrune_info info;
  memset(&info, 0, sizeof(info));
  info.kind = s.kind;
  info.blocked = s.blocked;
  info.family = s.family;
  info.pid = s.pid;
  info.remoteAddr.port = s.port;
  if (s.family == 2) {
    info.remoteAddr.len = 16;
    info.remoteAddr.family = 2;
    inet_pton(AF_INET, s.addr.c_str(), info.remoteAddr.data);
  } else {
    info.remoteAddr.len = 28;
    info.remoteAddr.family = 30;
    inet_pton(AF_INET6, s.addr.c_str(), info.remoteAddr.data + 4);
  }
  if (s.local_port != 0) {
    info.localAddr.len = info.remoteAddr.len;
    info.localAddr.family = info.remoteAddr.family;
    info.localAddr.port = s.local_port;
  }
  info.protocol = s.protocol;
  memcpy(info.procName, s.name.data(), s.name.size() < kAppNameSize ? s.name.size() : kAppNameSize);
  info.matchedRule = s.matched_rule;
  return info;
}

inline std::string InfoBytes(const kestrune_info& info) {
  return std::string(reinterpret_cast<const char*>(&info), sizeof(info));
}

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_TEST_UTIL_H_
