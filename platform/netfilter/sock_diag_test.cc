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
  close(client);
  close(server);
  close(udp);
}

}  // namespace
}  // namespace kestrune
