// The result of one system call behind a platform interface: no exceptions and
// no global errno cross an interface; each implementation turns errno into a
// SysResult in one place.
#ifndef KESTRUNE_PLATFORM_BASE_SYS_RESULT_H_
#define KESTRUNE_PLATFORM_BASE_SYS_RESULT_H_

#include <errno.h>

namespace kestrune {

struct SysResult {
  // The call's result on success (a descriptor, a byte count, 0); -1 on failure.
  long value = 0;
  // 0 on success, else the positive errno the call failed with (Linux numbers).
  int error = 0;

  bool ok() const { return error == 0; }
  static SysResult Ok(long v = 0) { return SysResult{v, 0}; }
  static SysResult Fail(int err) { return SysResult{-1, err}; }
  // Captures the result of a libc call that returns -1 and sets errno.
  static SysResult FromCall(long rc) { return rc < 0 ? Fail(errno) : Ok(rc); }
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_SYS_RESULT_H_
