// A small program whose connections the whole-system tests judge: for each
// line "PORT" on standard input it connects over TCP to 127.0.0.1:PORT (in
// whatever network namespace it runs) and answers "ok" or "fail <errno text>"
// on standard output. A connect that gets no answer within 1.5 seconds (a
// dropped SYN) fails with "Connection timed out". Ends at the end of input.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p = {fd, POLLOUT, 0};
      int n = poll(&p, 1, 1500);
      if (n == 1) {
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      } else {
        err = ETIMEDOUT;
      }
    }
  }
  close(fd);
  return err;
}

}  // namespace

int main() {
  char line[64];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    int port = atoi(line);
    int err = port > 0 && port < 65536 ? ConnectLoopback(port) : EINVAL;
    if (err == 0) {
      printf("ok\n");
    } else {
      printf("fail %s\n", strerror(err));
    }
    fflush(stdout);
  }
  return 0;
}
