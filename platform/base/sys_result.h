// The result of an operation that can fail with a reason: a system call
// behind a platform interface, or a step made of several (attaching the
// filter's programs, taking the control socket, starting an engine). No
// exceptions and no global errno cross an interface; each implementation
// turns errno into a SysResult in one place, with a message when the errno
// alone would not tell a person what failed.
//
// Results are [[nodiscard]]: a caller that does not act on a failure says so
// with IgnoreError(), and a comment why.
#ifndef KESTRUNE_PLATFORM_BASE_SYS_RESULT_H_
#define KESTRUNE_PLATFORM_BASE_SYS_RESULT_H_

#include <errno.h>

#include <string>
#include <string_view>

namespace kestrune {

struct [[nodiscard]] SysResult {
  // The call's result on success (a descriptor, a byte count, 0); -1 on failure.
  long value = 0;
  // 0 on success, else the positive errno the call failed with (Linux numbers).
  int error = 0;
  // On failure, the reason as one line a person reads ("another filter
  // judges /sys/fs/cgroup/x"), complete in itself; empty when the errno says
  // all there is to say. Empty on success.
  std::string message;

  bool ok() const { return error == 0; }
  static SysResult Ok(long v = 0) { return SysResult{v, 0, {}}; }
  static SysResult Fail(int err) { return SysResult{-1, err, {}}; }
  // A failure with errno `err` and the whole reason `message`.
  static SysResult Fail(int err, std::string message) {
    return SysResult{-1, err, std::move(message)};
  }
  // A failure with errno `err` whose message is "<what>: <strerror(err)>".
  static SysResult FromErrno(int err, std::string_view what);
  // Captures the result of a libc call that returns -1 and sets errno.
  static SysResult FromCall(long rc) { return rc < 0 ? Fail(errno) : Ok(rc); }
  // As FromCall; a failure's message is "<what>: <strerror(errno)>".
  static SysResult FromCall(long rc, std::string_view what) {
    return rc < 0 ? FromErrno(errno, what) : Ok(rc);
  }

  // The reason as one line: the message, or strerror(error) when there is
  // none; "" on success.
  std::string ToString() const;
  // This failure with `what` in front: "<what>: <ToString()>", the errno
  // kept. A success is returned as it is.
  SysResult WithContext(std::string_view what) const;
  // Marks a result that the caller has no use for (a best-effort clean-up).
  void IgnoreError() const {}
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_SYS_RESULT_H_
