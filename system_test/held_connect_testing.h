// For the end-to-end tests of Ask: a TCP listener on the loopback address of
// the test's network namespace (LoopbackListener), and a connect to it from a forked child in a
// test cgroup (the connect the filter holds), whose exit status is the
// connect's errno (0: it connected).
//
// Threading: the test's thread.
#ifndef KESTRUNE_SYSTEM_TEST_HELD_CONNECT_TESTING_H_
#define KESTRUNE_SYSTEM_TEST_HELD_CONNECT_TESTING_H_

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/live/netns_testing.h"

namespace kestrune {

class HeldConnectTarget {
 public:
  // Listens on 127.0.0.1 at a port the kernel picks; ok() false when not.
  HeldConnectTarget() {
    uint16_t port = 0;
    fd_ = LoopbackListener(&port);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr_.sin_port = htons(port);
  }
  ~HeldConnectTarget() {
    if (fd_ >= 0) close(fd_);
  }
  HeldConnectTarget(const HeldConnectTarget&) = delete;
  HeldConnectTarget& operator=(const HeldConnectTarget&) = delete;

  bool ok() const { return fd_ >= 0; }
  const sockaddr_in& address() const { return addr_; }
  uint16_t port() const { return ntohs(addr_.sin_port); }

  // Forks a child that joins `cg` and connects here; its pid, or -1. The
  // child exits with the connect's errno (0: connected; 99: it could not
  // join the cgroup).
  pid_t ConnectFrom(const TestCgroup& cg) const {
    pid_t child = fork();
    if (child == 0) {
      if (!cg.Join()) _exit(99);
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      _exit(connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) == 0 ? 0 : errno);
    }
    return child;
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

// Waits for `pid` and returns its exit status, or -1 when it did not exit.
inline int WaitForExitStatus(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kestrune

#endif  // KESTRUNE_SYSTEM_TEST_HELD_CONNECT_TESTING_H_
