#include "install_tool/darwin_errno.h"

#include "platform/base/darwin_errno.h"

namespace kestrune {

int DarwinErrno(int linux_errno) {
  // A "FailUrE n" line must never read as success, whatever the caller had.
  if (linux_errno <= 0) return darwin::kEIO;
  return DarwinErrnoFromHost(linux_errno);
}

}  // namespace kestrune
