#include "helper_tool/ks_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/darwin_errno.h"
#include "platform/base/file_system.h"
#include "platform/base/root_prefix.h"

namespace kestrune {
namespace {

int LastError() { return DarwinErrnoFromHost(errno); }

}  // namespace

int ReplaceFileAtomically(const std::string& path, std::string_view bytes, mode_t new_mode) {
  SysResult r = MakeParentDirs(path);
  if (r.ok()) r = WriteFileAtomically(DefaultFileSystem(), path, bytes, new_mode);
  return r.ok() ? 0 : DarwinErrnoFromHost(r.error);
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
