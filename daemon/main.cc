// kestruned: tells the kernel filter about every running process and the
// digest of its executable, and keeps that list current. No arguments.
#include <stdlib.h>

#include "daemon/kestruned.h"

int main() {
  kestrune::KestrunedDaemon daemon(kestrune::DefaultDaemonServices());
  int status = daemon.Run();
  // The pid file's lock ends with the process; nothing else is cleaned up.
  exit(status);
}
