// kestrune-launchd: the on-demand socket job of one label where systemd is
// not the service manager. It listens on the job's socket and, whenever a
// connection waits while the job's program is not running, starts the
// program with the listening socket passed by the socket-activation protocol
// (descriptor 3, LISTEN_FDS=1, LISTEN_PID set to the program's pid,
// LISTEN_FDNAMES=MasterSocket). The program serves connections and exits
// when idle; the supervisor starts it again at the next connection.
//
// One supervisor per label: it holds a write lock (fcntl) on its pid file
// /var/run/kestrune-launchd/<label>.pid (under the root prefix), which holds
// its process id while it runs and is emptied when it ends. SIGTERM, SIGINT
// or SIGHUP stop it: it stops a running program (SIGTERM, SIGKILL after 5 s),
// removes its socket and exits 0.
#ifndef KESTRUNE_INSTALL_TOOL_SUPERVISOR_H_
#define KESTRUNE_INSTALL_TOOL_SUPERVISOR_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/sys_result.h"

namespace kestrune {

// The supervisor's program name (its argv[0] and the name it logs under).
constexpr char kSupervisorName[] = "kestrune-launchd";

// Runs the supervisor: argv = [name, label] or [name, label, ready-fd]. It
// reads the installed job file of `label`, takes the pid-file lock, binds the
// socket and then, when a ready descriptor was given, writes "0\n" to it, or
// "<errno> <reason>\n" if start-up failed, and closes it. Returns the process
// exit status: 0 after a stop signal, 1 when start-up failed. Runs in the
// foreground; starting it detached is StartSupervisor's business. Installs
// its own signal handling; call it from main only.
// A label that begins with "-" is taken for an unknown option: the usage
// goes to standard error and the status is 2, as for a wrong count.
int SupervisorMain(int argc, char** argv);

// The supervisor's usage text (--help): synopsis, options, environment.
const char* SupervisorUsage();

// Returns the process id of the running supervisor of `label` (the holder of
// its pid-file lock), or 0 when none runs.
pid_t RunningSupervisorPid(std::string_view label);

// Stops the running supervisor of `label`, if any, and waits until it has
// let go of its lock (SIGTERM, then SIGKILL after 10 s). Sets
// `*was_running`. Fails with a Linux error number and the reason (EBUSY when
// it would not stop).
SysResult StopSupervisor(std::string_view label, bool* was_running);

// Starts a supervisor of `label` detached from the caller (its own session,
// not the caller's child, standard streams on /dev/null, no descriptor of the
// caller's but its ready pipe) by running `program` with argv[0] `argv0`, and
// waits up to 10 s until it listens. The environment it gets is PATH and, when
// set, KESTRUNE_ROOT. Succeeds once the socket accepts connections; fails
// with a Linux error number and the supervisor's reason (nothing left
// running then). Forks: call from a single-threaded process.
SysResult StartSupervisor(const std::string& program, const std::string& argv0,
                          std::string_view label);

}  // namespace kestrune

#endif  // KESTRUNE_INSTALL_TOOL_SUPERVISOR_H_
