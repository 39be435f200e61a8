// Process events for the daemon from BPF tracepoints (sched_process_fork,
// sched_process_exec, sched_process_exit) through a ring buffer: the same
// kernel queue as proc_events.h, but independent of the network namespace
// (the process connector answers only in the initial one) and with the pids
// of the caller's own pid namespace. Each exec also names the process as the
// kernel did (KernelQueue::ExecName). Needs root (CAP_BPF and CAP_PERFMON)
// and a kernel with BTF; kqueue() fails otherwise, with the reason in
// ErrorText. Library platform_bpf_proc_events (libbpf).
#ifndef KESTRUNE_PLATFORM_BPF_PROC_EVENTS_BPF_H_
#define KESTRUNE_PLATFORM_BPF_PROC_EVENTS_BPF_H_

#include <memory>
#include <string>

#include "platform/process/proc_event_source.h"
#include "platform/process/proc_events.h"

namespace kestrune {

// Loads and attaches the programs: a source, or nothing with the errno in
// *err and what failed in *why. The programs are detached when the source
// is destroyed. One thread at a time.
std::unique_ptr<ProcEventSource> OpenBpfProcSource(int* err, std::string* why);

// The queue on that source. Lives for the life of the process.
KernelQueue* BpfKernelQueue();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BPF_PROC_EVENTS_BPF_H_
