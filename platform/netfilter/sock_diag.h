// Socket lookup by address through netlink sock_diag: which socket of this
// network namespace sends or receives a packet, given its addresses and ports.
// Ping sockets, which sock_diag does not know, come from /proc/net/icmp and
// /proc/net/icmp6. Tests use FakeSocketDiag (sock_diag_fake.h).
#ifndef KESTRUNE_PLATFORM_NETFILTER_SOCK_DIAG_H_
#define KESTRUNE_PLATFORM_NETFILTER_SOCK_DIAG_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/sys_result.h"

namespace kestrune {

// The addresses of one packet, seen from this machine's side.
struct SocketTuple {
  int family = 0;    // AF_INET or AF_INET6
  // IPPROTO_TCP, IPPROTO_UDP, or IPPROTO_ICMP / IPPROTO_ICMPV6 for a ping
  // socket, whose echo identifier is its local port
  int protocol = 0;
  uint8_t local_addr[16] = {};   // IPv4 in the first 4 bytes, network order
  uint16_t local_port = 0;       // host order
  uint8_t remote_addr[16] = {};
  uint16_t remote_port = 0;
};

struct SocketInfo {
  uint64_t inode = 0;  // the socket's inode, as /proc/<pid>/fd links name it
  uint32_t uid = 0;    // the socket's owner
};

class SocketDiag {
 public:
  virtual ~SocketDiag() = default;

  // Opens the netlink socket and the ping-socket lists, in the calling
  // thread's network namespace (the one whose sockets are looked up). Fails
  // with the socket's errno; lists that cannot be opened only leave ping
  // sockets unfound.
  virtual SysResult Open() = 0;

  // Finds the socket for `tuple`: for TCP the connected socket or, failing
  // that, the listener of the local address and port; for UDP the socket that
  // the local address and port belong to; for ICMP the ping socket of the
  // identifier (local port) bound to the local address or to any. Fails with
  // ENOENT when there is none, EBADF when not open, or the netlink errno. One
  // caller at a time.
  virtual SysResult Lookup(const SocketTuple& tuple, SocketInfo* out) = 0;

  virtual void Close() = 0;
};

// Returns a new, unopened lookup on NETLINK_SOCK_DIAG. The caller owns it.
std::unique_ptr<SocketDiag> NewSocketDiag();

// Finds the ping socket for `tuple` (its family, local address and
// identifier) in `listing`, the text of /proc/net/icmp (IPv4) or
// /proc/net/icmp6 (IPv6). True when found, with *out filled. Pure.
bool FindPingSocket(const std::string& listing, const SocketTuple& tuple, SocketInfo* out);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_NETFILTER_SOCK_DIAG_H_
