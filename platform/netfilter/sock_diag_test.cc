// The sock_diag service on this process's own sockets, in the namespace the
// test runs in; nothing is changed outside the process.
#include "platform/netfilter/sock_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {
namespace {

uint64_t InodeOf(int fd) {
  struct stat st;
  fstat(fd, &st);
  return st.st_ino;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int LoopbackSocket(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

TEST(SocketDiagTest, FindsConnectedListeningAndUdpSockets) {
  auto diag = NewSocketDiag();
  SysResult r = diag->Open();
  if (!r.ok()) GTEST_SKIP() << "sock_diag unavailable: " << strerror(r.error);
  int server = LoopbackSocket(SOCK_STREAM);
  ASSERT_EQ(listen(server, 4), 0);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(PortOf(server));
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  SocketTuple t;
  t.family = AF_INET;
  t.protocol = IPPROTO_TCP;
  inet_pton(AF_INET, "127.0.0.1", t.local_addr);
  inet_pton(AF_INET, "127.0.0.1", t.remote_addr);
  t.local_port = PortOf(client);
  t.remote_port = PortOf(server);
  SocketInfo info;
  ASSERT_TRUE(diag->Lookup(t, &info).ok());
  EXPECT_EQ(info.inode, InodeOf(client));
  EXPECT_EQ(info.uid, geteuid());

  // An incoming SYN's addresses, from an unknown client port: the listener.
  SocketTuple in;
  in.family = AF_INET;
  in.protocol = IPPROTO_TCP;
  inet_pton(AF_INET, "127.0.0.1", in.local_addr);
  inet_pton(AF_INET, "127.0.0.1", in.remote_addr);
  in.local_port = PortOf(server);
  in.remote_port = 1;
  ASSERT_TRUE(diag->Lookup(in, &info).ok());
  EXPECT_EQ(info.inode, InodeOf(server));

  int udp = LoopbackSocket(SOCK_DGRAM);
  SocketTuple u;
  u.family = AF_INET;
  u.protocol = IPPROTO_UDP;
  inet_pton(AF_INET, "127.0.0.1", u.local_addr);
  inet_pton(AF_INET, "127.0.0.1", u.remote_addr);
  u.local_port = PortOf(udp);
  u.remote_port = 53;
  ASSERT_TRUE(diag->Lookup(u, &info).ok());
  EXPECT_EQ(info.inode, InodeOf(udp));

  // Nobody on this port.
  u.local_port = 1;
  EXPECT_EQ(diag->Lookup(u, &info).error, ENOENT);
  // A datagram from a socket closed since, to a local peer: the peer is not
  // its socket.
  u.remote_port = PortOf(udp);
  u.local_port = 2;
  EXPECT_EQ(diag->Lookup(u, &info).error, ENOENT);
  close(client);
  close(server);
  close(udp);
}

// /proc/net/icmp and icmp6 as this kernel writes them: addresses in the
// words' memory order, the identifier in hex, uid and inode in decimal.
TEST(FindPingSocketTest, MatchesIdentifierAndAddressOrAny) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode ref pointer drops\n"
      "   28: 0100007F:BC05 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        "
      "0 3641144 2 000000003865fccd 0\n"
      "   30: 00000000:BC07 00000000:0000 07 00000000:00000340 00:00000000 00000000 65534        "
      "0 3641146 2 0000000085ff8064 0\n";
  const std::string v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "   29: 00000000000000000000000001000000:BC06 00000000000000000000000000000000:0000 07 "
      "00000000:00000000 00:00000000 00000000     0        0 3641145 2 0000000090184003 0\n";
  struct Case {
    const char* what;
    int family;
    const char* local;
    uint16_t ident;
    uint64_t inode;  // 0: not found
    uint32_t uid;
  } cases[] = {
      {"bound to 127.0.0.1", AF_INET, "127.0.0.1", 0xBC05, 3641144, 0},
      {"bound elsewhere", AF_INET, "127.0.0.2", 0xBC05, 0, 0},
      {"bound to any", AF_INET, "10.1.2.3", 0xBC07, 3641146, 65534},
      {"no such identifier", AF_INET, "127.0.0.1", 0xBC06, 0, 0},
      {"IPv6 bound to ::1", AF_INET6, "::1", 0xBC06, 3641145, 0},
      {"IPv6 from another address", AF_INET6, "::2", 0xBC06, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketTuple t;
    t.family = c.family;
    t.protocol = c.family == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
    inet_pton(c.family, c.local, t.local_addr);
    t.local_port = c.ident;
    SocketInfo info;
    bool found = FindPingSocket(c.family == AF_INET ? v4 : v6, t, &info);
    EXPECT_EQ(found, c.inode != 0);
    if (found) {
      EXPECT_EQ(info.inode, c.inode);
      EXPECT_EQ(info.uid, c.uid);
    }
  }
  SocketTuple t;
  t.family = AF_INET;
  t.local_port = 0xBC05;
  SocketInfo info;
  EXPECT_FALSE(FindPingSocket("", t, &info));
  EXPECT_FALSE(FindPingSocket("heading only\n   1: garbage\n", t, &info));
}

}  // namespace
}  // namespace kestrune
