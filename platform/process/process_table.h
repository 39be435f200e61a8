// The process table and executable paths, under the BSD names the daemon
// uses: sysctl({CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0}) lists every process as
// a kinfo_proc record, proc_pidpath gives a process's executable. On Linux the
// records come from /proc/<pid>/stat and the path from /proc/<pid>/exe; the
// fake serves a table from memory and can fail either step.
// The fake is in process_table_fake.h (library platform_process_testing, for tests only).
#ifndef KESTRUNE_PLATFORM_PROCESS_PROCESS_TABLE_H_
#define KESTRUNE_PLATFORM_PROCESS_PROCESS_TABLE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/sys_result.h"

namespace kestrune {

inline constexpr int kCTL_KERN = 1;
inline constexpr int kKERN_PROC = 14;
inline constexpr int kKERN_PROC_ALL = 0;
inline constexpr size_t kMAXCOMLEN = 16;
inline constexpr size_t kPROC_PIDPATHINFO_MAXSIZE = 4096;

// One process of the table: the three facts the daemon reads, in the fields
// that carry them on BSD. Only these fields exist on Linux, so the record is
// smaller than Darwin's 648 bytes; readers divide by sizeof(kinfo_proc).
struct kinfo_proc {
  struct {
    int32_t p_pid;                // process id
    char p_comm[kMAXCOMLEN + 1];  // command name, NUL-terminated
  } kp_proc;
  struct {
    int32_t e_ppid;  // parent's process id
  } kp_eproc;
};

// The file a process runs, as the kernel holds it: its device and inode,
// and its change time (a file rewritten in place keeps its inode, not its
// change time).
struct ExecutableId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t ctime_ns = 0;
  bool operator==(const ExecutableId&) const = default;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // sysctl(name, namelen, oldp, oldlenp, NULL, 0) for the process table only
  // (name {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0}, namelen 4; anything else
  // fails with EINVAL). With oldp null, *oldlenp receives a size in bytes
  // large enough for the table now and a little growth. With a buffer of
  // *oldlenp bytes, fills whole records, sets *oldlenp to the bytes filled
  // and returns 0; fails with ENOMEM when the table no longer fits. Processes
  // that end while the table is read are left out. Single-threaded use.
  virtual SysResult sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp) = 0;

  // The record of one process, as the listing would give it: ENOENT for a
  // process that has gone. Single-threaded use.
  virtual SysResult GetProcess(int pid, kinfo_proc* out) = 0;

  // proc_pidpath(pid, buf, size): writes the absolute path of the process's
  // executable, NUL-terminated, and returns its length (> 0). Fails (value -1)
  // for a process that has gone, a kernel thread, an unreadable link, an
  // executable that was deleted (" (deleted)" target) or a path that does not
  // fit `size` with its NUL.
  virtual SysResult proc_pidpath(int pid, char* buf, size_t size) = 0;

  // Whether `pid` names a process that still runs (a zombie does not).
  virtual bool IsProcessRunning(int pid) = 0;

  // The identity of the file process `pid` runs now: on Linux a stat of
  // /proc/<pid>/exe, which the kernel resolves to the executable it mapped,
  // never to whatever the reader's mount namespace shows at its path. Fails
  // for a process that has gone, a kernel thread, or one that may not be
  // read.
  virtual SysResult ExecutableIdentity(int pid, ExecutableId* id) = 0;

  // The real user id the process runs as (on Linux the "Uid:" line of
  // /proc/<pid>/status). Fails for a process that has gone.
  virtual SysResult ProcessUid(int pid, uid_t* uid) = 0;

  // A path that opens that same file for reading ("/proc/<pid>/exe" on
  // Linux), for the digest. Pure.
  virtual std::string ExecutableFile(int pid) = 0;
};

// The real /proc. Lives for the life of the process.
ProcessTable* DefaultProcessTable();

// True when `name` is the MIB of the whole process table: {kCTL_KERN,
// kKERN_PROC, kKERN_PROC_ALL, 0}. Pure.
bool IsProcessTableName(const int* name, unsigned namelen);

// Reads the executable link `rel` (relative to the folder `dirfd`, or an
// absolute path with AT_FDCWD) as proc_pidpath does: the NUL-terminated
// absolute path and its length, or a failure for a missing or unreadable
// link, a path that does not fit `size` with its NUL, or an executable that
// Linux marks " (deleted)". Thread-safe.
SysResult ReadExecutableLink(int dirfd, const char* rel, char* buf, size_t size);

// Parses the text of a /proc/<pid>/stat file into *out: the id before the
// first "(", the command name between the first "(" and the last ")" (cut to
// 16 bytes) and the parent id after the state. Also gives the state letter.
// False when the text does not have that shape.
bool ParseProcStat(const char* text, size_t len, kinfo_proc* out, char* state);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_PROCESS_TABLE_H_
