// The daemon's process scanning: lists the process table, watches every
// process in the kernel queue, tracks the processes whose executable matches
// their command name in procRegistry, and keeps the filter's process list
// equal to the registry through addProc/removeProc.
#ifndef KESTRUNE_DAEMON_PROCESS_SCANNER_H_
#define KESTRUNE_DAEMON_PROCESS_SCANNER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "daemon/ks_proc_info.h"
#include "daemon/shutdown_latch.h"
#include "kext_client/kestrune_client.h"
#include "kext_client/records.h"
#include "platform/base/file_stream.h"
#include "platform/process/proc_events.h"
#include "platform/process/process_table.h"

namespace kestrune {

// Map from the decimal text of a process id ("%d") to its entry; at most one
// entry per id.
using ProcRegistry = std::unordered_map<std::string, std::unique_ptr<KSProcInfo>>;

// Fills *record from `info` as the filter expects it: zeroed first; pid the
// low 32 bits; command, path and hash copied up to their end but never past
// one byte less than their field, so each ends in NUL; an absent hash leaves
// its field zero.
void FillProcRecord(const KSProcInfo& info, kestrune_proc* record);

class ProcessScanner {
 public:
  // Everything is borrowed and must outlive the scanner. One thread only.
  ProcessScanner(KestruneClient* client, ProcessTable* table, KernelQueue* queue,
                 FileStreams* streams, ShutdownLatch* latch);

  // The kernel queue that watches go to; -1 (the start) registers none.
  void set_queue(int kq) { kq_ = kq; }

  // Lists the process table into *buffer (which it owns from then on, also
  // after a failed fetch once the size was learned). Returns the number of
  // records, 0 when the listing failed: a failed size query or a fetch that
  // failed 1001 times, one second apart, writes "Failure calling sysctl:
  // <error>" to standard error. A shutdown signal during the retries ends
  // them early (0 records, no message).
  size_t listAllProcesses(std::unique_ptr<kinfo_proc[]>* buffer);

  // Registers a watch (exit, fork, exec) for every listed process, pid 0 and
  // untracked ones included. A registration that fails because the process
  // has gone puts its pid in *gone when given; other failures are ignored.
  void watchProcesses(const kinfo_proc* list, size_t count,
                      std::unordered_set<int32_t>* gone = nullptr);

  // Lists, watches and brings procRegistry and the filter up to date. Each
  // process goes by the name the kernel gave it at exec: as the kernel queue
  // tells it (KernelQueue::ExecName), else ks_exec_name (its current name
  // only when its executable's file name begins with it). A
  // rescan digests new processes and those whose path changed; a file
  // already digested (same device, inode and change time) is not read
  // again. The start-up scan looks at every process; a rescan only at new
  // ones (a tracked process changes its executable only by an exec, which
  // handleProcessEvents sees). Kernel threads are skipped. A failed listing
  // changes nothing. Stops between records when a shutdown signal is taken.
  void scanProcesses(bool startup);

  // One event: an exit (whatever other flags it has) drops the entry and
  // sends removeProc for the id, tracked or not; a fork or exec rescans. The
  // filter drops a process's digest at its exec, so a tracked process that
  // exec'd is digested and sent again even when its path is unchanged.
  void handleProcessEvent(const KEvent& event);

  // Several events that were waiting together: every exit among them first,
  // then one rescan for all forks and execs. The end state equals handling
  // them one by one, since a rescan does not depend on its event.
  void handleProcessEvents(const KEvent* events, size_t count);

  // After lost events: drops (with removeProc) every entry whose process no
  // longer runs, then rescans.
  void Resynchronise();

  // After the filter came back (it starts with an empty process list): in one
  // pass drops the entries whose process no longer runs and sends every
  // other entry again, unchanged, without reading any executable. Returns
  // the number of entries sent.
  size_t ResendAll();

  // Sends `info` to the filter with addProc; the client logs a failure.
  void sendProcInfo(const KSProcInfo& info);

  const ProcRegistry& procRegistry() const { return registry_; }
  ProcRegistry& mutable_registry() { return registry_; }

  // Digests kept by the file they were taken of, at most this many.
  static constexpr size_t kDigestCacheSize = 4096;

 private:
  struct IdHash {
    size_t operator()(const ExecutableId& id) const {
      return std::hash<uint64_t>{}(id.ino * 31 + id.dev) ^ std::hash<int64_t>{}(id.ctime_ns);
    }
  };

  void RemoveProcess(int32_t pid);
  // `full`: every listed process's path is looked at, not only those of new
  // processes and of those in `execs`.
  void Scan(bool full, const std::unordered_set<int32_t>& execs);
  void FullRescan();
  // Brings the registry and the filter up to date for one listed process;
  // `exec`: it exec'd, so it is sent again even when its path is the same;
  // `full`: a tracked process is looked at even without an exec. False when
  // a shutdown signal was taken.
  bool Track(const kinfo_proc& rec, bool exec, bool full);
  // The digest of the file process `pid` runs now, read through the
  // kernel's own reference to it (never a path in this mount namespace),
  // or from the cache when that file (device, inode, change time) was read
  // before. Nothing when the process has gone, the file cannot be read, or
  // the process exec'd while it was read: the digest then belongs to no
  // exec of it (its exec event brings it back here).
  std::optional<std::string> DigestOfRunning(int32_t pid);

  KestruneClient* client_;
  ProcessTable* table_;
  KernelQueue* queue_;
  FileStreams* streams_;
  ShutdownLatch* latch_;
  int kq_ = -1;
  ProcRegistry registry_;
  std::unordered_map<ExecutableId, std::string, IdHash> digests_;
};

}  // namespace kestrune

#endif  // KESTRUNE_DAEMON_PROCESS_SCANNER_H_
