// Starting a program as a child process: fork, set the child up, exec, and
// tell a program that could not be started from one that started and failed.
// The child reports a failed exec through a close-on-exec pipe, so Spawn
// either gives a running child or the exec's own errno (ENOENT, EACCES,
// ENOEXEC, ...). Every program of the system that starts another one goes
// through this service.
// The fake is in child_process_fake.h (library platform_process_testing, for
// tests only).
#ifndef KESTRUNE_PLATFORM_PROCESS_CHILD_PROCESS_H_
#define KESTRUNE_PLATFORM_PROCESS_CHILD_PROCESS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/sys_result.h"

namespace kestrune {

// What a child's standard descriptor is, besides a descriptor of the caller's
// to duplicate.
inline constexpr int kChildInherit = -1;  // the caller's own descriptor
inline constexpr int kChildDevNull = -2;  // /dev/null

struct ChildSpec {
  // The program's path, used as it stands (no PATH search); empty: argv[0].
  std::string path;
  // The program's arguments, argv[0] (its name) first.
  std::vector<std::string> argv;
  // The child's whole environment; nothing: the caller's.
  std::optional<std::vector<std::string>> env;
  // Descriptors 0, 1 and 2 of the child: kChildInherit, kChildDevNull or a
  // descriptor of the caller's (which may be another of 0, 1, 2).
  int stdin_fd = kChildDevNull;
  int stdout_fd = kChildInherit;
  int stderr_fd = kChildInherit;
  // Descriptors of the caller's that the child gets as 3, 4, ... in order
  // (at most 16).
  std::vector<int> pass_fds;
  // Adds "LISTEN_PID=<the child's own id>" to the environment, as a service
  // manager does for a socket-activated program.
  bool set_listen_pid = false;
};

class ChildProcesses {
 public:
  virtual ~ChildProcesses() = default;

  // Starts `launch`. The child has default signal dispositions and an empty
  // signal mask; every other descriptor of the caller's that is not
  // close-on-exec stays open in it. Succeeds with the child's id as the
  // value (the caller waits for it). Fails with EINVAL for an empty argv,
  // the errno of pipe or fork, or the errno of a failed exec; then no child
  // is left (it has been waited for). Thread-safe.
  virtual SysResult Spawn(const ChildSpec& launch) = 0;

  // waitpid(pid, status, 0), again after EINTR: the raw status in *status
  // and the id as the value, or the errno. Thread-safe.
  virtual SysResult Wait(pid_t pid, int* status) = 0;
};

// The exit status of a raw wait status as a shell gives it: the exit code, or
// 128 plus the signal number when a signal ended the process.
int ExitStatusOf(int raw_status);

// The real service. Lives for the life of the process; thread-safe.
ChildProcesses* DefaultChildProcesses();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_CHILD_PROCESS_H_
