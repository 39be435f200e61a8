// SPDX-License-Identifier: GPL-2.0
/* The daemon's process events: every fork of a new process, exec and end of
 * a process on the machine, from the scheduler's tracepoints, through a ring
 * buffer. They work in any network namespace (the process connector answers
 * only in the initial one). Pids are those of the reader's pid namespace;
 * processes it cannot see are left out. An exec carries the name the kernel
 * gave the process, which no later rename changes. */
#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "platform/bpf/proc_event_record.h"
#include "platform/bpf/task_identity.bpf.h"

char LICENSE[] SEC("license") = "GPL";

/* The inode of the reader's pid namespace, set before the programs load. */
const volatile __u32 ks_reader_pid_ns = 0;

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, KS_PROC_RING_BYTES);
} ks_proc_events SEC(".maps");

/* Records that found the ring full; the reader resynchronises. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} ks_proc_lost SEC(".maps");

static __always_inline struct ks_proc_record *reserve(void) {
  struct ks_proc_record *r = bpf_ringbuf_reserve(&ks_proc_events, sizeof(*r), 0);
  if (!r) {
    __u32 zero = 0;
    __u64 *lost = bpf_map_lookup_elem(&ks_proc_lost, &zero);
    if (lost) __sync_fetch_and_add(lost, 1);
    return 0;
  }
  __builtin_memset(r, 0, sizeof(*r));
  return r;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(ks_proc_fork, struct task_struct *parent, struct task_struct *child) {
  /* A new thread is no new process. */
  if (child->tgid == parent->tgid) return 0;
  __u32 pid = ks_task_ns_tgid(child, ks_reader_pid_ns);
  if (pid == KS_PID_OUTSIDE) return 0;
  struct ks_proc_record *r = reserve();
  if (!r) return 0;
  r->kind = KS_PROC_FORK;
  r->tgid = pid;
  r->parent_tgid = ks_task_ns_tgid(parent, ks_reader_pid_ns);
  bpf_ringbuf_submit(r, 0);
  return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(ks_proc_exec, struct task_struct *p, int old_pid, struct linux_binprm *bprm) {
  __u32 pid = ks_task_ns_tgid(p, ks_reader_pid_ns);
  if (pid == KS_PID_OUTSIDE) return 0;
  struct ks_proc_record *r = reserve();
  if (!r) return 0;
  r->kind = KS_PROC_EXEC;
  r->tgid = pid;
  bpf_probe_read_kernel_str(r->comm, sizeof r->comm, p->comm);
  bpf_ringbuf_submit(r, 0);
  return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(ks_proc_exit, struct task_struct *p, _Bool group_dead) {
  /* Only the end of the last thread ends the process. */
  if (!group_dead) return 0;
  __u32 pid = ks_task_ns_tgid(p, ks_reader_pid_ns);
  if (pid == KS_PID_OUTSIDE) return 0;
  struct ks_proc_record *r = reserve();
  if (!r) return 0;
  r->kind = KS_PROC_EXIT;
  r->tgid = pid;
  r->exit_code = BPF_CORE_READ(p, exit_code);
  bpf_ringbuf_submit(r, 0);
  return 0;
}
