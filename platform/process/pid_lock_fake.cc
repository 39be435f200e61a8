#include "platform/process/pid_lock_fake.h"

#include <errno.h>

namespace kestrune {

SysResult FakePidFiles::open(const std::string& path, int flags, mode_t mode) {
  ops.push_back(Op::kOpen);
  opened_path = path;
  opened_flags = flags;
  opened_mode = mode;
  if (open_error != 0) return SysResult::Fail(open_error);
  if (!exists && !(flags & O_CREAT)) return SysResult::Fail(ENOENT);
  exists = true;
  is_open = true;
  return SysResult::Ok(42);
}

SysResult FakePidFiles::SetLock(int fd, const struct flock& lock) {
  ops.push_back(Op::kSetLock);
  last_lock = lock;
  if (!is_open || fd != 42) return SysResult::Fail(EBADF);
  if (lock_error != 0) return SysResult::Fail(lock_error);
  if (held_by_other != 0 && lock.l_type != F_UNLCK) return SysResult::Fail(EAGAIN);
  locked = lock.l_type != F_UNLCK;
  return SysResult::Ok();
}

SysResult FakePidFiles::GetLock(int fd, struct flock* lock) {
  ops.push_back(Op::kGetLock);
  if (!is_open || fd != 42) return SysResult::Fail(EBADF);
  if (held_by_other != 0) {
    lock->l_type = F_WRLCK;
    lock->l_pid = held_by_other;
  } else {
    lock->l_type = F_UNLCK;
  }
  return SysResult::Ok();
}

SysResult FakePidFiles::ftruncate(int fd, off_t length) {
  ops.push_back(Op::kTruncate);
  if (!is_open || fd != 42) return SysResult::Fail(EBADF);
  contents.resize(static_cast<size_t>(length));
  return SysResult::Ok();
}

SysResult FakePidFiles::write(int fd, const void* data, size_t len) {
  ops.push_back(Op::kWrite);
  if (!is_open || fd != 42) return SysResult::Fail(EBADF);
  contents.append(static_cast<const char*>(data), len);
  return SysResult::Ok(static_cast<long>(len));
}

SysResult FakePidFiles::close(int fd) {
  ops.push_back(Op::kClose);
  if (!is_open || fd != 42) return SysResult::Fail(EBADF);
  is_open = false;
  locked = false;
  return SysResult::Ok();
}

}  // namespace kestrune
