// Where the process events of a kernel queue come from. The queue of
// proc_events.h keeps the watches, the signals and the read watches, and
// turns the records of one source into EVFILT_PROC events of the watched
// processes; a source only reads the kernel. Two sources exist on Linux: the
// netlink process connector (here, in platform_process) and BPF tracepoints
// through a ring buffer (platform/bpf, library platform_bpf_proc_events).
#ifndef KESTRUNE_PLATFORM_PROCESS_PROC_EVENT_SOURCE_H_
#define KESTRUNE_PLATFORM_PROCESS_PROC_EVENT_SOURCE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/process/proc_events.h"

namespace kestrune {

// One fork, exec or exit, with the pids as the reader's pid namespace sees
// them.
struct ProcEventRecord {
  enum Kind : uint8_t { kFork, kExec, kExit };
  Kind kind = kFork;
  int32_t tgid = 0;         // the process (fork: the new one)
  int32_t parent_tgid = 0;  // fork: the process that forked
  int32_t exit_code = 0;    // exit
  // Fork: the new task is a thread of parent_tgid. Exit: a thread that was
  // not the process's last ended.
  bool thread = false;
  // Exit: `thread` is certain (the source knows whether the thread group
  // died); otherwise the queue asks the process table.
  bool group_known = false;
  // Exec: the name the kernel gave the process, "" when the source does not
  // know it.
  char comm[16] = {};
};

class ProcEventSource {
 public:
  virtual ~ProcEventSource() = default;
  // A descriptor that polls readable while records wait.
  virtual int fd() const = 0;
  // Hands the records that wait to `fn`, in order, without waiting, until
  // none is left or `fn` has had about `max` of them (a ring buffer is taken
  // whole, at most what it holds). Returns 0, or ENOBUFS when
  // the kernel dropped records (those before the loss are handed out
  // first), or another errno.
  virtual int Drain(size_t max, const std::function<void(const ProcEventRecord&)>& fn) = 0;
};

// Opens a source: the source, or nothing with the errno in *err and, when
// the errno alone does not say it, what failed in *why (the queue's
// ErrorText).
using ProcEventSourceOpener =
    std::function<std::unique_ptr<ProcEventSource>(int* err, std::string* why)>;

// A kernel queue (proc_events.h) whose process events come from the sources
// `open` makes, one per kqueue(). When a source names the kernel's exec-time
// name of a process, ExecName gives it. The caller owns the queue.
std::unique_ptr<KernelQueue> NewSourcedKernelQueue(ProcEventSourceOpener open);

// The netlink process connector as a source (root in the initial
// namespaces only: EPERM otherwise, ECONNREFUSED in another network
// namespace).
std::unique_ptr<ProcEventSource> OpenConnectorSource(int* err, std::string* why);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_PROC_EVENT_SOURCE_H_
