#include "platform/process/event_lookups_fake.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

namespace kestrune {

int FakeEventLookups::getnameinfo(const sockaddr* sa, socklen_t salen, char* host,
                                  size_t hostlen) {
  ++name_lookups;
  last_family = sa->sa_family;
  last_salen = static_cast<int>(salen);
  char text[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET && salen >= sizeof(sockaddr_in)) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof(text));
  } else if (sa->sa_family == AF_INET6 && salen >= sizeof(sockaddr_in6)) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
              sizeof(text));
  } else {
    return EAI_FAMILY;
  }
  std::string answer;
  auto it = names.find(text);
  if (it != names.end()) {
    answer = it->second;
  } else if (numeric_fallback) {
    answer = text;
  } else {
    return EAI_NONAME;
  }
  if (answer.size() + 1 > hostlen) return EAI_OVERFLOW;
  memcpy(host, answer.c_str(), answer.size() + 1);
  return 0;
}

int FakeEventLookups::proc_pidpath(int pid, char* buf, uint32_t size) {
  ++path_lookups;
  auto it = paths.find(pid);
  if (it == paths.end() || it->second.size() + 1 > size) return 0;
  memcpy(buf, it->second.c_str(), it->second.size() + 1);
  return static_cast<int>(it->second.size());
}

}  // namespace kestrune
