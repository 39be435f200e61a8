// In-memory ProcessSockets for tests: a test declares processes (with their
// descriptors) and can count the calls made, to check what a cache spares.
#ifndef KESTRUNE_PLATFORM_PROCESS_PROC_SOCKETS_FAKE_H_
#define KESTRUNE_PLATFORM_PROCESS_PROC_SOCKETS_FAKE_H_

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process/proc_sockets.h"

namespace kestrune {

class FakeProcessSockets : public ProcessSockets {
 public:
  SysResult ListPids(std::vector<int>* pids) override;
  SysResult ListSocketFds(int pid, std::vector<SocketFd>* out) override;
  SysResult SocketInodeAt(int pid, int fd, uint64_t* inode) override;
  SysResult OwnerUid(int pid, uint32_t* uid) override;
  SysResult IsKernelThread(int pid, bool* kthread) override;
  SysResult CommandName(int pid, std::string* name) override;
  SysResult ExecutablePath(int pid, std::string* path) override;

  // Declares a process; an empty path makes ExecutablePath fail with ENOENT.
  void AddProcess(int pid, uint32_t uid, std::string command, std::string path);
  void RemoveProcess(int pid);
  void SetKernelThread(int pid, bool kthread);
  void AddSocketFd(int pid, int fd, uint64_t inode);
  void CloseFd(int pid, int fd);
  // Called on every ListSocketFds (for instance to advance a fake clock).
  void set_on_scan(std::function<void(int pid)> f);

  int list_pids_calls() const;
  int scans() const;           // ListSocketFds calls
  int scans_of(int pid) const;
  int inode_checks() const;    // SocketInodeAt calls

 private:
  struct Proc {
    uint32_t uid;
    bool kthread = false;
    std::string command, path;
    std::map<int, uint64_t> fds;
  };
  mutable std::mutex mu_;
  std::map<int, Proc> procs_;
  std::map<int, int> scans_of_;
  std::function<void(int)> on_scan_;
  int list_pids_calls_ = 0, scans_ = 0, inode_checks_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_PROC_SOCKETS_FAKE_H_
