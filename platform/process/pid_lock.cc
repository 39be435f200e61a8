#include "platform/process/pid_lock.h"

#include <unistd.h>

namespace kestrune {
namespace {

class LinuxPidFiles : public PidFiles {
 public:
  SysResult open(const std::string& path, int flags, mode_t mode) override {
    // O_CLOEXEC: the lock must not leak into anything the daemon might run.
    return SysResult::FromCall(::open(path.c_str(), flags | O_CLOEXEC, mode));
  }
  SysResult SetLock(int fd, const struct flock& lock) override {
    struct flock l = lock;
    return SysResult::FromCall(::fcntl(fd, F_SETLK, &l));
  }
  SysResult GetLock(int fd, struct flock* lock) override {
    return SysResult::FromCall(::fcntl(fd, F_GETLK, lock));
  }
  SysResult ftruncate(int fd, off_t length) override {
    return SysResult::FromCall(::ftruncate(fd, length));
  }
  SysResult write(int fd, const void* data, size_t len) override {
    return SysResult::FromCall(::write(fd, data, len));
  }
  SysResult close(int fd) override { return SysResult::FromCall(::close(fd)); }
};

}  // namespace

PidFiles* DefaultPidFiles() {
  static LinuxPidFiles files;
  return &files;
}

}  // namespace kestrune
