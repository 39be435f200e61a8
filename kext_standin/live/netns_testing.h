// A private network namespace for a test: created with `ip netns add`, its
// loopback brought up, entered by the calling thread and removed again. Every
// test that adds packet-filter rules runs inside one, so nothing of the
// machine's own rules is touched.
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_NETNS_TESTING_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_NETNS_TESTING_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {

// Fills *ss with the loopback address of `family` (AF_INET, else AF_INET6)
// and `port` (0: any); returns its length.
socklen_t LoopbackAddress(int family, uint16_t port, sockaddr_storage* ss);

// Connects to the loopback of `family` (AF_INET or AF_INET6) at `port` from
// the calling thread's namespace; true when the connection was made within
// `timeout_ms`. *local_port gets the client's port; with `fd_out` the open
// connection is handed over (owned by the caller) instead of closed.
bool ConnectLoopback(int family, uint16_t port, int timeout_ms, uint16_t* local_port = nullptr,
                     int* fd_out = nullptr);

// A TCP listener on 127.0.0.1 at a port the kernel picks (in the calling
// thread's namespace): its descriptor (close-on-exec, owned by the caller)
// and the port in *port, or -1.
int LoopbackListener(uint16_t* port);

class TestNetns {
 public:
  // Creates the namespace (named after the process and a counter). On
  // failure ok() is false and skip_reason() says why (not root, no ip tool,
  // refused by the kernel).
  TestNetns();
  // Leaves (when entered) and deletes the namespace.
  ~TestNetns();
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  bool ok() const { return ok_; }
  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& name() const { return name_; }

  // Moves the calling thread into the namespace / back to where it was.
  // Sockets and child processes made meanwhile belong to the namespace.
  bool Enter();
  bool Leave();
  // Moves a further thread (one that will not leave again) into the
  // namespace; Enter and Leave keep track of one thread only.
  bool EnterThisThread();

  // True when the calling thread is in this namespace, which is not the one
  // the test started in (the machine's own): the guard every rule-changing
  // test checks first.
  bool Inside() const;

  // Runs `argv` (no shell) inside the namespace; returns its exit status, or
  // -1 when it could not run. *output gets its output when given.
  int Run(const std::vector<std::string>& argv, std::string* output = nullptr);

 private:
  bool ok_ = false;
  bool entered_ = false;
  int ns_fd_ = -1;
  int home_fd_ = -1;
  unsigned long ns_ino_ = 0, home_ino_ = 0;
  std::string name_;
  std::string skip_reason_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_NETNS_TESTING_H_
