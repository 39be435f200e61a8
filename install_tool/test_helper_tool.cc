// Stands in for a helper tool in the install tool's end-to-end tests. It
// checks in as a socket-activated service (sd_listen_fds), records its start
// in /var/tmp/install-tool-test-helper.log under the root prefix, accepts one
// connection on the passed listening socket, answers with one line
//   "hello pid=<pid> fds=<n> names=<LISTEN_FDNAMES> root=<KESTRUNE_ROOT>"
// and exits once the client has closed its end (or after 20 s without one).
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <string>

#include "platform/base/root_prefix.h"

int main() {
  // sd_listen_fds(1) clears the LISTEN_ variables: keep the names first.
  const char* names_env = getenv("LISTEN_FDNAMES");
  std::string names = names_env ? names_env : "";
  int fds = sd_listen_fds(1);
  std::string log_path = kestrune::RootPath("/var/tmp/install-tool-test-helper.log");
  kestrune::MakeParentDirs(log_path).IgnoreError();
  if (FILE* log = fopen(log_path.c_str(), "a")) {
    fprintf(log, "start %ld fds=%d\n", static_cast<long>(getpid()), fds);
    fclose(log);
  }
  if (fds != 1) return 2;
  int listening = 0;
  socklen_t len = sizeof(listening);
  if (sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0 ||
      getsockopt(SD_LISTEN_FDS_START, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
      !listening) {
    return 3;
  }
  pollfd ready = {SD_LISTEN_FDS_START, POLLIN, 0};
  if (poll(&ready, 1, 20000) != 1) return 4;
  int conn = accept(SD_LISTEN_FDS_START, nullptr, nullptr);
  if (conn < 0) return 5;
  const char* root = getenv("KESTRUNE_ROOT");
  char line[512];
  int n = snprintf(line, sizeof(line), "hello pid=%ld fds=%d names=%s root=%s\n",
                   static_cast<long>(getpid()), fds, names.c_str(), root ? root : "");
  if (send(conn, line, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return 6;
  // Stay until the client is done, so that a test can hold the tool running.
  pollfd peer = {conn, POLLIN, 0};
  if (poll(&peer, 1, 20000) == 1) {
    char buf[64];
    while (read(conn, buf, sizeof(buf)) > 0) {
    }
  }
  close(conn);
  return 0;
}
