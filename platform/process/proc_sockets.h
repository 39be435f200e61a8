// The process side of finding a socket's owner: which processes exist, which
// socket inodes each one holds (its /proc/<pid>/fd links), and each one's
// owner, command name and executable. Tests use FakeProcessSockets
// (proc_sockets_fake.h).
#ifndef KESTRUNE_PLATFORM_PROCESS_PROC_SOCKETS_H_
#define KESTRUNE_PLATFORM_PROCESS_PROC_SOCKETS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/sys_result.h"

namespace kestrune {

struct SocketFd {
  int fd = -1;
  uint64_t inode = 0;
};

class ProcessSockets {
 public:
  virtual ~ProcessSockets() = default;

  // Replaces *pids with the ids of every running process (not its threads).
  virtual SysResult ListPids(std::vector<int>* pids) = 0;

  // Replaces *out with the descriptors of `pid` that are sockets. Fails with
  // ENOENT when the process is gone, EACCES when it may not be read.
  virtual SysResult ListSocketFds(int pid, std::vector<SocketFd>* out) = 0;

  // The inode of the socket that descriptor `fd` of `pid` holds. Fails with
  // ENOENT when the descriptor or process is gone, ENOTSOCK when it is not a
  // socket.
  virtual SysResult SocketInodeAt(int pid, int fd, uint64_t* inode) = 0;

  // The process's effective uid (the owner of its /proc folder).
  virtual SysResult OwnerUid(int pid, uint32_t* uid) = 0;

  // Whether `pid` is a kernel thread (PF_KTHREAD in /proc/<pid>/stat), which
  // holds no descriptors. ENOENT when the process is gone.
  virtual SysResult IsKernelThread(int pid, bool* kthread) = 0;

  // The name the process got at exec (at most 15 bytes): /proc/<pid>/comm
  // while the executable's file name (/proc/<pid>/exe) begins with it, else
  // that file name, cut to 15 bytes, so that a rename changes nothing
  // (ks_exec_name).
  virtual SysResult CommandName(int pid, std::string* name) = 0;

  // The executable's path from /proc/<pid>/exe; ENOENT when the process is
  // gone or the file was deleted (Linux appends " (deleted)").
  virtual SysResult ExecutablePath(int pid, std::string* path) = 0;
};

// The process's /proc service. Thread-safe: each thread keeps open the /proc
// folders of the last 32 processes it asked about for names, executables or
// single descriptors (a few descriptors each), and closes them when it ends.
ProcessSockets* DefaultProcessSockets();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_PROC_SOCKETS_H_
