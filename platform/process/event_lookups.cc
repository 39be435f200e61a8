#include "platform/process/event_lookups.h"

#include <fcntl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/process/process_table.h"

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
  // Never destroyed: a host-name lookup may still be under way on a thread
  // of its own while the process exits.
  static LinuxEventLookups* lookups = new LinuxEventLookups;
  return lookups;
}

}  // namespace kestrune
