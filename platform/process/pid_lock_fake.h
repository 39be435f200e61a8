// The fake of pid_lock.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_PROCESS_PID_LOCK_FAKE_H_
#define KESTRUNE_PLATFORM_PROCESS_PID_LOCK_FAKE_H_

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/process/pid_lock.h"

namespace kestrune {

// One file in memory. Locks held by "another process" are simulated with
// `held_by_other`.
class FakePidFiles : public PidFiles {
 public:
  enum class Op { kOpen, kSetLock, kGetLock, kTruncate, kWrite, kClose };
  SysResult open(const std::string& path, int flags, mode_t mode) override;
  SysResult SetLock(int fd, const struct flock& lock) override;
  SysResult GetLock(int fd, struct flock* lock) override;
  SysResult ftruncate(int fd, off_t length) override;
  SysResult write(int fd, const void* data, size_t len) override;
  SysResult close(int fd) override;

  std::string contents;       // the file's bytes
  bool exists = false;
  pid_t held_by_other = 0;    // non-zero: another process holds a write lock
  int open_error = 0;
  int lock_error = 0;         // fails F_SETLK with this errno (0: as the lock state says)
  std::string opened_path;
  int opened_flags = 0;
  mode_t opened_mode = 0;
  bool locked = false;        // we hold the lock
  struct flock last_lock {};
  std::vector<Op> ops;
  bool is_open = false;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_PID_LOCK_FAKE_H_
