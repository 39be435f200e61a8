#include "platform/event_lookups.h"

#include <fcntl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/process_table.h"

#include <string_view>

namespace kestrune {
namespace {

class LinuxEventLookups : public EventLookups {
 public:
  int getnameinfo(const sockaddr* sa, socklen_t salen, char* host, size_t hostlen) override {
    return ::getnameinfo(sa, salen, host, static_cast<socklen_t>(hostlen), nullptr, 0, 0);
  }

  int proc_pidpath(int pid, char* buf, uint32_t size) override {
    if (pid <= 0 || buf == nullptr || size < 2) return 0;
    char link[64];
    snprintf(link, sizeof(link), "/proc/%d/exe", pid);
    SysResult r = ReadExecutableLink(AT_FDCWD, link, buf, size);
    if (!r.ok()) {
      buf[0] = '\0';
      return 0;
    }
    return static_cast<int>(r.value);
  }
};

}  // namespace

EventLookups* DefaultEventLookups() {
  static LinuxEventLookups lookups;
  return &lookups;
}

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
