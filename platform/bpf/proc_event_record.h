/* The record of the daemon's process events (proc_events.bpf.c), shared by
 * the BPF programs (C) and their reader (C++). Host byte order. */
#ifndef KESTRUNE_PLATFORM_BPF_PROC_EVENT_RECORD_H_
#define KESTRUNE_PLATFORM_BPF_PROC_EVENT_RECORD_H_

#include <linux/types.h>

/* Bytes of the ring: some 16,000 records, several seconds of a fork storm
 * while the daemon rescans. */
#define KS_PROC_RING_BYTES (1u << 20)

enum ks_proc_kind { KS_PROC_FORK = 1, KS_PROC_EXEC = 2, KS_PROC_EXIT = 3 };

struct ks_proc_record {
  __u32 kind;        /* enum ks_proc_kind */
  __s32 tgid;        /* the process (a fork: the new one) */
  __s32 parent_tgid; /* a fork: the process that forked */
  __s32 exit_code;   /* an exit */
  char comm[16];     /* an exec: the name the kernel gave, NUL-terminated */
};

#endif /* KESTRUNE_PLATFORM_BPF_PROC_EVENT_RECORD_H_ */
