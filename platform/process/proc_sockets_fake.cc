/*
 * Answers questions about processes and their sockets from a map of declared processes keyed by
 * pid. One mutex guards the map, the hook and the call counters, so a test may change processes
 * while other threads ask. Lookups of an undeclared pid fail with ENOENT.
 */
#include "platform/process/proc_sockets_fake.h"

#include <errno.h>

namespace kestrune {

SysResult FakeProcessSockets::ListPids(std::vector<int>* pids) {
  std::lock_guard<std::mutex> lock(mu_);
  ++list_pids_calls_;
  pids->clear();
  // The map is ordered, so pids come out ascending.
  for (const auto& [pid, p] : procs_) pids->push_back(pid);
  return SysResult::Ok(static_cast<long>(pids->size()));
}

SysResult FakeProcessSockets::ListSocketFds(int pid, std::vector<SocketFd>* out) {
  // The hook is copied under the lock but called without it: mu_ is not recursive, so a hook
  // calling RemoveProcess or AddSocketFd would otherwise deadlock. What it changes is already
  // visible to this scan.
  std::function<void(int)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = on_scan_;
  }
  if (hook) hook(pid);
  std::lock_guard<std::mutex> lock(mu_);
  // Counted before the lookup, so scans of missing processes count as well.
  ++scans_;
  ++scans_of_[pid];
  out->clear();
  auto it = procs_.find(pid);
  if (it == procs_.end()) return SysResult::Fail(ENOENT);
  for (const auto& [fd, inode] : it->second.fds) out->push_back({fd, inode});
  return SysResult::Ok(static_cast<long>(out->size()));
}

SysResult FakeProcessSockets::SocketInodeAt(int pid, int fd, uint64_t* inode) {
  std::lock_guard<std::mutex> lock(mu_);
  ++inode_checks_;
  auto it = procs_.find(pid);
  if (it == procs_.end()) return SysResult::Fail(ENOENT);
  auto f = it->second.fds.find(fd);
  // A missing descriptor and a missing process give the same error; ENOTSOCK does not arise, as
  // the map holds only sockets.
  if (f == it->second.fds.end()) return SysResult::Fail(ENOENT);
  *inode = f->second;
  return SysResult::Ok();
}

SysResult FakeProcessSockets::OwnerUid(int pid, uint32_t* uid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) return SysResult::Fail(ENOENT);
  *uid = it->second.uid;
  return SysResult::Ok();
}

SysResult FakeProcessSockets::IsKernelThread(int pid, bool* kthread) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) return SysResult::Fail(ENOENT);
  *kthread = it->second.kthread;
  return SysResult::Ok();
}

void FakeProcessSockets::SetKernelThread(int pid, bool kthread) {
  std::lock_guard<std::mutex> lock(mu_);
  // Creates the process if it is undeclared, with uid 0 and an empty command and path.
  procs_[pid].kthread = kthread;
}

SysResult FakeProcessSockets::CommandName(int pid, std::string* name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) return SysResult::Fail(ENOENT);
  *name = it->second.command;
  return SysResult::Ok();
}

SysResult FakeProcessSockets::ExecutablePath(int pid, std::string* path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end() || it->second.path.empty()) return SysResult::Fail(ENOENT);
  *path = it->second.path;
  return SysResult::Ok();
}

void FakeProcessSockets::AddProcess(int pid, uint32_t uid, std::string command,
                                    std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  // Declaring a known pid again keeps its descriptors and kernel thread flag; call RemoveProcess
  // first to model a pid taken over by a new process.
  Proc& p = procs_[pid];
  p.uid = uid;
  p.command = std::move(command);
  p.path = std::move(path);
}

void FakeProcessSockets::RemoveProcess(int pid) {
  std::lock_guard<std::mutex> lock(mu_);
  // Descriptors go with the entry, while the pid's scan count stays.
  procs_.erase(pid);
}

void FakeProcessSockets::AddSocketFd(int pid, int fd, uint64_t inode) {
  std::lock_guard<std::mutex> lock(mu_);
  // Also declares an unknown pid, and replaces the inode when fd is already present.
  procs_[pid].fds[fd] = inode;
}

void FakeProcessSockets::CloseFd(int pid, int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = procs_.find(pid);
  // Uses find rather than operator[], so closing a descriptor of an undeclared pid does not create
  // a process.
  if (it != procs_.end()) it->second.fds.erase(fd);
}

void FakeProcessSockets::set_on_scan(std::function<void(int)> f) {
  std::lock_guard<std::mutex> lock(mu_);
  on_scan_ = std::move(f);
}

int FakeProcessSockets::list_pids_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return list_pids_calls_;
}

int FakeProcessSockets::scans() const {
  std::lock_guard<std::mutex> lock(mu_);
  return scans_;
}

int FakeProcessSockets::scans_of(int pid) const {
  std::lock_guard<std::mutex> lock(mu_);
  // A pid never scanned has no entry and reads as 0.
  auto it = scans_of_.find(pid);
  return it == scans_of_.end() ? 0 : it->second;
}

int FakeProcessSockets::inode_checks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inode_checks_;
}

}  // namespace kestrune
