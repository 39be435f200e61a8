// kestruned: tells the kernel filter about every running process and the
// digest of its executable, and keeps that list current. No arguments.
#include <stdlib.h>
#include <sys/resource.h>

#include "daemon/kestruned.h"

int main() {
  // The process table keeps descriptors of the processes it lists so that a
  // rescan stays cheap; give it the room the hard limit allows.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  kestrune::KestrunedDaemon daemon(kestrune::DefaultDaemonServices());
  int status = daemon.Run();
  // The pid file's lock ends with the process; nothing else is cleaned up.
  exit(status);
}
