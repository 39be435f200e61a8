// The process that tests and benchmarks give a name: a filter goes by the
// name a process got at exec, so a test runs a copy of this program named as
// it needs (NamedProbe in named_probe_testing.h) instead of renaming a fork.
//   ks_named_probe connect PORT [COUNT [TIMEOUT_MS]]
//       COUNT (1) TCP connects to 127.0.0.1:PORT, each given TIMEOUT_MS
//       (1500); writes how many connected; exit status 0 when all did.
//   ks_named_probe udp PORT [COUNT [TIMEOUT_MS]]
//       COUNT (1) datagrams to 127.0.0.1:PORT from one socket, each waiting
//       TIMEOUT_MS (1500) for its echo; writes how many were echoed; exit
//       status 0 when all were.
//   ks_named_probe accept FD
//       accepts one connection on the inherited listening socket FD; exit
//       status 0 when one came.
//   ks_named_probe serve FD
//       accepts and closes connections on the inherited listening socket FD
//       until it is killed.
//   ks_named_probe row OP ADDR PORT LOCAL_PORT GO_FD RES_FD
//       acts out one row of the verdict table (ActOutRow in
//       row_actions_testing.h), talking through the inherited pipes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "kext_standin/live/netns_testing.h"
#include "kext_standin/live/row_actions_testing.h"

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "connect") == 0) {
    int port = atoi(argv[2]);
    long count = argc >= 4 ? atol(argv[3]) : 1;
    int timeout = argc >= 5 ? atoi(argv[4]) : 1500;
    long ok = 0;
    for (long i = 0; i < count; ++i) {
      ok += kestrune::ConnectLoopback(AF_INET, static_cast<uint16_t>(port), timeout) ? 1 : 0;
    }
    printf("%ld\n", ok);
    return ok == count ? 0 : 1;
  }
  if (argc >= 3 && strcmp(argv[1], "udp") == 0) {
    long count = argc >= 4 ? atol(argv[3]) : 1;
    int timeout = argc >= 5 ? atoi(argv[4]) : 1500;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{timeout / 1000, (timeout % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long ok = 0;
    for (long i = 0; i < count; ++i) {
      char buf[16];
      if (sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 4) continue;
      if (recv(fd, buf, sizeof buf, 0) > 0) ++ok;
    }
    printf("%ld\n", ok);
    return ok == count ? 0 : 1;
  }
  if (argc == 3 && strcmp(argv[1], "accept") == 0) {
    int c = accept(atoi(argv[2]), nullptr, nullptr);
    return c >= 0 ? 0 : 1;
  }
  if (argc == 3 && strcmp(argv[1], "serve") == 0) {
    for (;;) {
      int c = accept(atoi(argv[2]), nullptr, nullptr);
      if (c >= 0) close(c);
    }
  }
  if (argc == 8 && strcmp(argv[1], "row") == 0) {
    return kestrune::ActOutRow(static_cast<kestrune::RowOp>(atoi(argv[2])), argv[3],
                               static_cast<uint16_t>(atoi(argv[4])),
                               static_cast<uint16_t>(atoi(argv[5])), atoi(argv[6]), atoi(argv[7]));
  }
  fprintf(
      stderr,
      "usage: ks_named_probe connect PORT [COUNT [TIMEOUT_MS]] | udp PORT [COUNT [TIMEOUT_MS]] | "
      "accept FD | serve FD | row OP ADDR PORT "
      "LOCAL_PORT GO_FD RES_FD\n");
  return 2;
}
