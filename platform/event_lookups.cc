/*
 * Turns a socket address into a host name and a pid into its executable's path, behind one
 * interface with two implementations. The Linux one asks the system resolver and reads the
 * process's exe link in /proc; the fake answers from its names and paths tables and counts the
 * calls.
 */
#include "platform/event_lookups.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

namespace kestrune {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

class LinuxEventLookups : public EventLookups {
 public:
  int getnameinfo(const sockaddr* sa, socklen_t salen, char* host, size_t hostlen) override {
    return ::getnameinfo(sa, salen, host, static_cast<socklen_t>(hostlen), nullptr, 0, 0);
  }

  int proc_pidpath(int pid, char* buf, uint32_t size) override {
    if (pid <= 0 || buf == nullptr || size < 2) return 0;
    char link[64];
    snprintf(link, sizeof(link), "/proc/%d/exe", pid);
    // readlink adds no terminator, so one byte is held back for it. With size 16 it may fill 15
    // bytes, and since 15 could mean a cut link, the longest path accepted is 14.
    ssize_t n = readlink(link, buf, size - 1);
    // A link that fills the buffer may have been cut: no path rather than a
    // wrong one.
    if (n <= 0 || static_cast<size_t>(n) >= size - 1) {
      buf[0] = '\0';
      return 0;
    }
    buf[n] = '\0';
    std::string_view path(buf, n);
    // Linux keeps the link of an executable that was removed and marks it;
    // such a path names no file (or another one).
    if (path.ends_with(kDeletedMark) || path.front() != '/') {
      buf[0] = '\0';
      return 0;
    }
    return static_cast<int>(n);
  }
};

}  // namespace

EventLookups* DefaultEventLookups() {
  static LinuxEventLookups lookups;
  return &lookups;
}

int FakeEventLookups::getnameinfo(const sockaddr* sa, socklen_t salen, char* host,
                                  size_t hostlen) {
  // Counted before any check, so failed lookups count too.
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
  // Keys must be spelled as inet_ntop prints them, for example ::1 for the IPv6 loopback.
  auto it = names.find(text);
  if (it != names.end()) {
    answer = it->second;
  } else if (numeric_fallback) {
    answer = text;
  } else {
    return EAI_NONAME;
  }
  // The terminator needs room too: a four-letter answer takes a hostlen of 5.
  if (answer.size() + 1 > hostlen) return EAI_OVERFLOW;
  memcpy(host, answer.c_str(), answer.size() + 1);
  return 0;
}

int FakeEventLookups::proc_pidpath(int pid, char* buf, uint32_t size) {
  ++path_lookups;
  auto it = paths.find(pid);
  // Here buf is left untouched, so callers must go by the 0.
  if (it == paths.end() || it->second.size() + 1 > size) return 0;
  memcpy(buf, it->second.c_str(), it->second.size() + 1);
  return static_cast<int>(it->second.size());
}

}  // namespace kestrune
