// A small program whose connections the whole-system tests judge: for each
// line "PORT" on standard input it connects over TCP to 127.0.0.1:PORT (in
// whatever network namespace it runs) and answers "ok" or "fail <errno text>"
// on standard output. A connect that gets no answer within 1.5 seconds (a
// dropped SYN) fails with "Connection timed out". Ends at the end of input.
// Two more lines, for the tests of what a process is known by:
//   "name NAME"       renames the process (prctl and /proc/self/comm), "renamed"
//   "exec PATH PORT"  execs PATH, which connects to PORT at once and answers
//                     as above before it reads its own input
// and the argument "--connect PORT" connects once at start.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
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

void Answer(int port) {
  int err = port > 0 && port < 65536 ? ConnectLoopback(port) : EINVAL;
  if (err == 0) {
    printf("ok\n");
  } else {
    printf("fail %s\n", strerror(err));
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--connect") == 0) Answer(atoi(argv[2]));
  char line[4200];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    if (strncmp(line, "name ", 5) == 0) {
      prctl(PR_SET_NAME, line + 5);
      FILE* comm = fopen("/proc/self/comm", "w");
      if (comm != nullptr) {
        fputs(line + 5, comm);
        fclose(comm);
      }
      printf("renamed\n");
      fflush(stdout);
      continue;
    }
    if (strncmp(line, "exec ", 5) == 0) {
      char* path = line + 5;
      char* port = strchr(path, ' ');
      if (port == nullptr) continue;
      *port++ = '\0';
      execl(path, path, "--connect", port, static_cast<char*>(nullptr));
      printf("fail %s\n", strerror(errno));
      fflush(stdout);
      continue;
    }
    Answer(atoi(line));
  }
  return 0;
}
