// What the process of one row of the verdict table does (kext_standin/live/
// bpf_verdict_test.cc): a connect, a send, a ping, a server that waits for
// what the test sends, a socket made before the engine started. It runs in
// a copy of ks_named_probe named as the row's application (`ks_named_probe
// row ...`), so that both engines know it by the name it got at exec, and
// talks to the test through two pipes. Also the small socket helpers both
// sides use.
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_ROW_ACTIONS_TESTING_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_ROW_ACTIONS_TESTING_H_

#include <sys/socket.h>

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kestrune {

enum class RowOp {
  // Outgoing, from the row's process to the row's address and port.
  kTcp,
  kUdpConnect,  // connect, then send
  kUdpSend,
  kUdpSendClosed,  // twenty datagrams, each from a socket closed right after its send
  kPing,  // an echo request from a ping socket; through when the reply comes
  kPingConnect,
  kMptcp,  // an MPTCP connect (its subflows are the kernel's sockets) and a byte
  // Incoming, from this test process to the row's process.
  kTcpIn,
  kTcpInData,  // an accepted connection echoes a byte: judged at its SYN only
  kUdpIn,
  kPingIn,     // an echo reply nobody asked for, to the row's ping socket
  kUdpInExt,   // a datagram behind `ext` destination options headers (IPv6)
  kTcpInExt,   // a SYN behind `ext` destination options headers (IPv6)
  kUdpReply,   // the row's process sends; the other end answers from there
  // Made before the engine started: a connected UDP socket sends, a TCP
  // connection the row's process made, or one it accepted, carries a byte.
  kUdpEarlier,
  kTcpEarlier,
  kTcpEarlierIn,
};

// Which kinds of row they are.
bool RowIncoming(RowOp op);
bool RowEarlier(RowOp op);
bool RowPing(RowOp op);
bool RowTcp(RowOp op);
// A few words for test messages.
const char* RowOpName(RowOp op);

// How long a packet that passes takes at most to arrive (loopback, plus the
// queue's owner search); past it, it was dropped.
inline constexpr int kRowArriveMs = 400;

// *ss and *len for the address `text` (IPv4 or IPv6) and `port`; false when
// it is neither.
bool ToSockaddr(const char* text, uint16_t port, sockaddr_storage* ss, socklen_t* len);
// The address a connect or send to `text` reaches: the unspecified ones go
// to loopback (the kernel routes them there), an IPv4 one carried in IPv6 is
// IPv4.
std::string ReachedAddress(const char* text);
bool IsIpv6Text(const char* text);
// IPPROTO_ICMPV6 or IPPROTO_ICMP.
int PingProtocol(bool v6);
// Whether `fd` becomes readable within `ms`.
bool WaitReadable(int fd, int ms);
// One byte from `fd` within `ms`; false on timeout or end.
bool ReadByteWithin(int fd, int ms, char* out);
// One whole value from `fd` within `ms`.
template <typename T>
bool ReadValueWithin(int fd, int ms, T* out);

// Acts out row `op` to or from `addr` port `port`, serving (for incoming
// rows) at `local_port`. It writes to `res_fd`: first a uint16_t when ready
// (the port or ping identifier it serves on; 0 for outgoing rows), then,
// once a byte came on `go_fd`, the int errno of its act (0 when none), then
// for the rows that wait for something a byte, 1 when it came. Then it
// keeps its sockets open until killed. Returns only on failure, with an exit
// status for the probe.
int ActOutRow(RowOp op, const char* addr, uint16_t port, uint16_t local_port, int go_fd,
              int res_fd);

// Becomes user and group nobody (65534), without supplementary groups; for
// a child before its exec. False when the kernel refused.
bool BecomeNobody();

// A process acting out one row: a copy of ks_named_probe named `name` (the
// name both engines know it by, from its exec) running ActOutRow, forked at
// construction. `before_exec`, when given, runs in the child first (to join
// a cgroup, to become nobody); the child keeps no descriptor of this process
// but its two pipes. Killed at destruction. For one test thread.
class RowProcess {
 public:
  RowProcess(const std::string& name, RowOp op, const char* addr, uint16_t port,
             uint16_t local_port, std::function<bool()> before_exec = nullptr);
  ~RowProcess();
  RowProcess(const RowProcess&) = delete;
  RowProcess& operator=(const RowProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits (5 s at most) until it is ready: the port or ping identifier it
  // serves on, 0 for outgoing rows. False when it failed.
  bool Ready(uint16_t* port);
  // Tells it to act.
  bool Go();
  // Its act's errno (0 when none), within 5 s.
  bool Errno(int* err);
  // Whether what it waited for came, within 5 s.
  bool Got(bool* got);

 private:
  pid_t pid_ = -1;
  int go_[2] = {-1, -1}, res_[2] = {-1, -1};
};

template <typename T>
bool ReadValueWithin(int fd, int ms, T* out) {
  char* p = reinterpret_cast<char*>(out);
  size_t got = 0;
  while (got < sizeof *out) {
    if (!WaitReadable(fd, ms)) return false;
    ssize_t n = read(fd, p + got, sizeof *out - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_ROW_ACTIONS_TESTING_H_
