// The calls on the daemon's pid file: open, an fcntl record lock (F_SETLK,
// F_GETLK), ftruncate, write, close. The Linux implementation is the plain
// system calls, so the lock is a POSIX record lock that another process sees
// with F_GETLK; the fake keeps one file in memory and can fail any call.
// The fake is in pid_lock_fake.h (library platform_process_testing, for tests only).
#ifndef KESTRUNE_PLATFORM_PROCESS_PID_LOCK_H_
#define KESTRUNE_PLATFORM_PROCESS_PID_LOCK_H_

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/sys_result.h"

namespace kestrune {

class PidFiles {
 public:
  virtual ~PidFiles() = default;
  // open(path, flags, mode): the descriptor as the value; the caller closes it.
  virtual SysResult open(const std::string& path, int flags, mode_t mode) = 0;
  // fcntl(fd, F_SETLK, lock): takes or releases the lock without waiting;
  // fails with EAGAIN or EACCES when another process holds a conflicting one.
  virtual SysResult SetLock(int fd, const struct flock& lock) = 0;
  // fcntl(fd, F_GETLK, lock): on return lock->l_type is F_UNLCK when the lock
  // could be taken, else the holder's lock with its l_pid.
  virtual SysResult GetLock(int fd, struct flock* lock) = 0;
  virtual SysResult ftruncate(int fd, off_t length) = 0;
  virtual SysResult write(int fd, const void* data, size_t len) = 0;
  virtual SysResult close(int fd) = 0;
};

// The real calls. Lives for the life of the process; thread-safe.
PidFiles* DefaultPidFiles();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_PID_LOCK_H_
