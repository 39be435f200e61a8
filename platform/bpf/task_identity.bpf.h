/* The kernel's view of a task that the BPF programs read: the kernel types,
 * only the fields used, relocated against the running kernel's BTF when the
 * programs load (CO-RE), and a task's pid in a given pid namespace. Shared by
 * the filter's programs and the daemon's process events. BPF C only. */
#ifndef KESTRUNE_PLATFORM_BPF_TASK_IDENTITY_BPF_H_
#define KESTRUNE_PLATFORM_BPF_TASK_IDENTITY_BPF_H_

#include <linux/types.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "platform/bpf/filter_maps.h"

struct task_struct {
  int pid;
  int tgid;
  int exit_code;
  struct task_struct *group_leader;
  struct pid *thread_pid;
  struct mm_struct *mm;
  char comm[16];
} __attribute__((preserve_access_index));
struct inode {
  unsigned long i_ino;
} __attribute__((preserve_access_index));
struct qstr {
  const unsigned char *name;
} __attribute__((preserve_access_index));
struct dentry {
  struct qstr d_name;
} __attribute__((preserve_access_index));
struct path {
  struct dentry *dentry;
} __attribute__((preserve_access_index));
struct file {
  struct path f_path;
  struct inode *f_inode;
} __attribute__((preserve_access_index));
struct mm_struct {
  struct file *exe_file;
} __attribute__((preserve_access_index));
struct ns_common {
  unsigned int inum;
} __attribute__((preserve_access_index));
struct pid_namespace {
  struct ns_common ns;
} __attribute__((preserve_access_index));
struct upid {
  int nr;
  struct pid_namespace *ns;
} __attribute__((preserve_access_index));
struct pid {
  unsigned int level;
  struct upid numbers[1];
} __attribute__((preserve_access_index));
struct linux_binprm;

/* The pid of the process `task` belongs to in the pid namespace whose inode
 * is `ns_ino` (0: the initial namespace): the row of the kernel's table of
 * its pids (one per namespace, from the initial one down to its own) whose
 * namespace that is; KS_PID_OUTSIDE when it has none there, for a process
 * in a namespace that one cannot see. */
static __always_inline __u32 ks_task_ns_tgid(struct task_struct *task, __u32 ns_ino) {
  if (ns_ino == 0) return BPF_CORE_READ(task, tgid);
  struct pid *pid = BPF_CORE_READ(task, group_leader, thread_pid);
  if (!pid) return KS_PID_OUTSIDE;
  unsigned int level = BPF_CORE_READ(pid, level);
  for (int i = 0; i < KS_PID_LEVELS; i++) {
    if (i > level) break;
    struct upid row = {};
    if (bpf_core_read(&row, sizeof row, &pid->numbers[i]) != 0) break;
    if (BPF_CORE_READ(row.ns, ns.inum) == ns_ino) return (__u32)row.nr;
  }
  return KS_PID_OUTSIDE;
}

#endif /* KESTRUNE_PLATFORM_BPF_TASK_IDENTITY_BPF_H_ */
