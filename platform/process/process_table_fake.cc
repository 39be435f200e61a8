/*
 * Answers process table queries from memory, so a test decides what exists and which step fails.
 * Setters fill procs_, keyed by pid, and exes_, which overrides the file a pid runs; the queries
 * then read both. Listings come out in ascending pid order because procs_ is a sorted map. Call
 * counters go up before a call can fail, so failed attempts are counted too. Nothing here locks,
 * so one thread at a time may use a table.
 */
#include "platform/process/process_table_fake.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <functional>

namespace kestrune {

// Adding a pid again replaces its record. Add, Remove and Clear leave exes_ alone, so an override
// set earlier applies again when the pid returns.
void FakeProcessTable::Add(Proc p) { procs_[p.pid] = std::move(p); }
void FakeProcessTable::Remove(int32_t pid) { procs_.erase(pid); }
void FakeProcessTable::Clear() { procs_.clear(); }

void FakeProcessTable::SetPath(int32_t pid, std::optional<std::string> path, std::string comm) {
  auto it = procs_.find(pid);
  // An unknown pid is ignored rather than created.
  if (it == procs_.end()) return;
  it->second.path = std::move(path);
  it->second.comm = std::move(comm);
}

SysResult FakeProcessTable::sysctl(const int* name, unsigned namelen, void* oldp,
                                   size_t* oldlenp) {
  if (!IsProcessTableName(name, namelen) || oldlenp == nullptr) return SysResult::Fail(EINVAL);
  if (oldp == nullptr) {
    ++size_queries_;
    if (size_error != 0) return SysResult::Fail(size_error);
    *oldlenp = (procs_.size() + slack) * sizeof(kinfo_proc);
    return SysResult::Ok();
  }
  ++fetches_;
  if (fetch_failures != 0) {
    // A positive count runs down, so 2 fails two fetches and the third succeeds; a negative one
    // stays and fails them all.
    if (fetch_failures > 0) --fetch_failures;
    return SysResult::Fail(fetch_error);
  }
  size_t capacity = *oldlenp / sizeof(kinfo_proc);
  // Checked before any record is written, so on ENOMEM the buffer and *oldlenp are untouched. With
  // 3 processes and a slack of 4 the size query allows 7 records; growth to 8 before the fetch
  // fails here.
  if (procs_.size() > capacity) return SysResult::Fail(ENOMEM);
  auto* out = static_cast<kinfo_proc*>(oldp);
  size_t i = 0;
  for (const auto& [pid, p] : procs_) {
    kinfo_proc rec;
    memset(&rec, 0, sizeof(rec));
    rec.kp_proc.p_pid = p.pid;
    rec.kp_eproc.e_ppid = p.ppid;
    // The cleared record has 17 bytes for the name and at most 16 are copied, so it stays
    // NUL-terminated.
    memcpy(rec.kp_proc.p_comm, p.comm.data(), std::min(p.comm.size(), kMAXCOMLEN));
    out[i++] = rec;
  }
  *oldlenp = i * sizeof(kinfo_proc);
  return SysResult::Ok();
}

SysResult FakeProcessTable::GetProcess(int pid, kinfo_proc* out) {
  auto it = procs_.find(pid);
  if (it == procs_.end()) return SysResult::Fail(ENOENT);
  memset(out, 0, sizeof(*out));
  out->kp_proc.p_pid = it->second.pid;
  out->kp_eproc.e_ppid = it->second.ppid;
  memcpy(out->kp_proc.p_comm, it->second.comm.data(), std::min(it->second.comm.size(), kMAXCOMLEN));
  return SysResult::Ok();
}

SysResult FakeProcessTable::proc_pidpath(int pid, char* buf, size_t size) {
  ++path_lookups_;
  auto it = procs_.find(pid);
  // A process that no longer runs (a zombie) has no executable.
  if (it == procs_.end() || !it->second.path || !it->second.running) {
    return SysResult::Fail(ENOENT);
  }
  const std::string& path = *it->second.path;
  // The NUL counts: a path of 10 characters needs a size of 11.
  if (path.size() + 1 > size) return SysResult::Fail(ENAMETOOLONG);
  memcpy(buf, path.c_str(), path.size() + 1);
  return SysResult::Ok(static_cast<long>(path.size()));
}

void FakeProcessTable::SetExecutable(int32_t pid, uint64_t inode,
                                     std::optional<std::string> exe_file) {
  exes_[pid] = Exe{inode, std::move(exe_file)};
}

SysResult FakeProcessTable::ExecutableIdentity(int pid, ExecutableId* id) {
  ++identity_lookups_;
  auto it = procs_.find(pid);
  if (it == procs_.end() || !it->second.path || !it->second.running) {
    return SysResult::Fail(ENOENT);
  }
  id->dev = 1;
  auto exe = exes_.find(pid);
  // An inode of 0 counts as unset. The hash of the path then stands in, so processes with equal
  // paths share an identity; dev and ctime_ns are constant, which leaves the inode alone to tell
  // files apart.
  id->ino = exe != exes_.end() && exe->second.inode != 0 ? exe->second.inode
                                                          : std::hash<std::string>{}(*it->second.path);
  id->ctime_ns = 0;
  return SysResult::Ok();
}

std::string FakeProcessTable::ExecutableFile(int pid) {
  auto it = procs_.find(pid);
  if (it == procs_.end() || !it->second.path) return "/nonexistent";
  auto exe = exes_.find(pid);
  if (exe != exes_.end() && exe->second.file) return *exe->second.file;
  return *it->second.path;
}

SysResult FakeProcessTable::ProcessUid(int pid, uid_t* uid) {
  auto it = procs_.find(pid);
  if (it == procs_.end()) return SysResult::Fail(ESRCH);
  *uid = it->second.uid;
  return SysResult::Ok();
}

bool FakeProcessTable::IsProcessRunning(int pid) {
  auto it = procs_.find(pid);
  return it != procs_.end() && it->second.running;
}

}  // namespace kestrune
