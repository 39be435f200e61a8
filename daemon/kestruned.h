// The kestruned program: root check, single instance through a record lock
// on the pid file, the wait for the filter, the start-up scan, the event loop
// and the shutdown on SIGINT or SIGTERM.
#ifndef KESTRUNE_DAEMON_KESTRUNED_H_
#define KESTRUNE_DAEMON_KESTRUNED_H_

#include <memory>

#include "daemon/process_scanner.h"
#include "daemon/shutdown_latch.h"
#include "kext_client/kestrune_client.h"
#include "platform/base/file_stream.h"
#include "platform/kernctl/kernctl.h"
#include "platform/process/daemon_host.h"
#include "platform/process/pid_lock.h"
#include "platform/process/proc_events.h"
#include "platform/process/process_table.h"

namespace kestrune {

inline constexpr char kKestrunedVersion[] = "1.0";

// The platform services the daemon runs on; all borrowed.
struct DaemonServices {
  DaemonHost* host;
  PidFiles* pid_files;
  KernelControl* control;
  KernelQueue* queue;
  ProcessTable* table;
  FileStreams* streams;
};

// The real services of this machine.
DaemonServices DefaultDaemonServices();

class KestrunedDaemon {
 public:
  explicit KestrunedDaemon(const DaemonServices& services);
  ~KestrunedDaemon();
  KestrunedDaemon(const KestrunedDaemon&) = delete;
  KestrunedDaemon& operator=(const KestrunedDaemon&) = delete;

  // Runs the daemon's whole life and returns its exit status: 1 after a
  // start-up failure (not root, pid file not opened or locked, no kernel
  // queue), 0 after the shutdown that a SIGINT or SIGTERM starts wherever
  // the daemon is. The pid file's descriptor stays open, and so locked, until
  // the process ends; the caller ends the process with the status at once.
  // Call from the process's only thread.
  int Run();

  // For tests: the registry (null before it exists and after the shutdown).
  const ProcessScanner* scanner() const { return scanner_.get(); }

 private:
  int StartUp();
  void EventLoop();
  int Shutdown();
  // The filter's return: a channel held open to the filter (its end says
  // the filter has gone), and while it is gone a quiet attempt at each wake
  // (at least once a second) to open a new one, after which every tracked
  // process is sent again.
  void WatchFilter(int fd);
  void FilterGone();
  void LookForFilter();
  void ReadWatch(const KEvent& event);

  DaemonServices s_;
  ShutdownLatch latch_;
  int pid_fd_ = -1;
  std::unique_ptr<KestruneClient> client_;
  std::unique_ptr<ProcessScanner> scanner_;
  int kq_ = -1;
  int watch_fd_ = -1;  // the held channel, -1 while there is none
  bool filter_gone_ = false;
};

}  // namespace kestrune

#endif  // KESTRUNE_DAEMON_KESTRUNED_H_
