#include "helper_tool/ks_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/darwin_errno.h"
#include "platform/base/root_prefix.h"

namespace kestrune {
namespace {

int LastError() { return DarwinErrnoFromHost(errno); }

int WriteAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

int ReplaceFileAtomically(const std::string& path, std::string_view bytes, mode_t new_mode) {
  int err = MakeParentDirs(path);
  if (err != 0) return DarwinErrnoFromHost(err);
  // An existing regular file keeps its mode and owner; a symbolic link in
  // its place is replaced, never followed.
  struct stat old;
  bool keep = lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return LastError();
  err = WriteAll(fd, bytes);
  if (err == 0 && fchmod(fd, keep ? (old.st_mode & 07777) : new_mode) != 0) err = LastError();
  if (err == 0 && keep && (old.st_uid != geteuid() || old.st_gid != getegid()) &&
      fchown(fd, old.st_uid, old.st_gid) != 0) {
    err = LastError();
  }
  if (err == 0 && fsync(fd) != 0) err = LastError();
  if (close(fd) != 0 && err == 0) err = LastError();
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = LastError();
  if (err != 0) {
    unlink(tmp.c_str());
    return err;
  }
  // The folder is not flushed as well: after a crash a reader finds the old
  // file or the new one, each whole, which is the promise; flushing the
  // folder would only make the new one certain, at a second disk flush.
  return 0;
}

int ReadWholeFile(const std::string& path, size_t limit, std::string* bytes, int* fd_out) {
  bytes->clear();
  if (fd_out != nullptr) *fd_out = -1;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return LastError();
  char buf[4096];
  int err = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = LastError();
      break;
    }
    if (n == 0) break;
    if (bytes->size() + static_cast<size_t>(n) > limit) {
      err = DarwinErrnoFromHost(EFBIG);
      break;
    }
    bytes->append(buf, static_cast<size_t>(n));
  }
  if (err != 0 || fd_out == nullptr) {
    close(fd);
  } else {
    *fd_out = fd;
  }
  if (err != 0) bytes->clear();
  return err;
}

pid_t LockHolder(int fd, int* err) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (fcntl(fd, F_GETLK, &fl) != 0) {
    *err = LastError();
    return -1;
  }
  *err = 0;
  return fl.l_type == F_UNLCK ? 0 : fl.l_pid;
}

}  // namespace kestrune
