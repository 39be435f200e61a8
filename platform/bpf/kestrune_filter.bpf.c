// SPDX-License-Identifier: GPL-2.0
/* The filter in the kernel: programs attached to one cgroup v2 folder that
 * judge every new connection and datagram flow of the processes in it, in the
 * calling process's own context, from maps that the stand-in keeps equal to
 * its state. The decision is the stand-in's verdict function, step for step:
 *   filtering off                        -> allow
 *   outgoing and all outgoing blocked    -> block
 *   incoming and incoming blocked        -> block
 *   some rule of the command name matches -> whitelist: allow, list: block
 *   none matches                          -> whitelist: block, list: allow
 * A rule matches on the address (octet ranges or an exact address, or any),
 * the port (range, exact or any: the remote port, or for an incoming
 * connection the local one it came to) and, with the digest check on, the digest
 * the process list holds for the process. Each new connection or flow is
 * reported once through a ring buffer; a full ring buffer only counts the
 * lost event, the verdict never waits for user space; the event says why
 * (the reason and the id of the rule that matched), so the stand-in never
 * decides a connection again.
 * Every packet of a judged socket (TCP, UDP, ping) that reaches the packet
 * hooks is judged or let through for a reason: a packet whose transport
 * header cannot be reached is refused while filtering is on. */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/socket.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "platform/bpf/filter_maps.h"
#include "platform/bpf/task_identity.bpf.h"
#include "platform/process/exec_name.h"

#ifndef AF_INET
#define AF_INET 2
#endif
#ifndef AF_INET6
#define AF_INET6 10
#endif
#ifndef SOCK_DGRAM
#define SOCK_DGRAM 2
#endif
#ifndef IPPROTO_ICMPV6
#define IPPROTO_ICMPV6 58
#endif
#define KS_SOL_SOCKET 1
#define KS_SO_MARK 36
#define KS_TCP_ESTABLISHED 1
#define KS_TCP_LISTEN 10
#define KS_ICMP_ECHO_REPLY 0
#define KS_ICMPV6_ECHO_REPLY 129

char LICENSE[] SEC("license") = "GPL";

/* The kernel types read here, only the fields used, relocated against the
 * running kernel's BTF when the programs load (CO-RE), so no kernel headers
 * are needed. */
struct sock_common {
  unsigned short skc_family;
  unsigned char skc_state;
  unsigned short skc_num;
} __attribute__((preserve_access_index));
struct socket {
  struct file *file;
} __attribute__((preserve_access_index));
struct sock {
  struct sock_common __sk_common;
  struct socket *sk_socket;
} __attribute__((preserve_access_index));
struct tcp_sock;
struct udp_sock;
struct bpf_iter_meta;
struct bpf_iter__task_file {
  struct bpf_iter_meta *meta;
  struct task_struct *task;
  __u32 fd;
  struct file *file;
} __attribute__((preserve_access_index));
struct bpf_iter__tcp {
  struct bpf_iter_meta *meta;
  struct sock_common *sk_common;
} __attribute__((preserve_access_index));
struct bpf_iter__udp {
  struct bpf_iter_meta *meta;
  struct udp_sock *udp_sk;
} __attribute__((preserve_access_index));

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct ks_config);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} ks_config SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_MAX_NAMES);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct ks_name_key);
  __type(value, struct ks_name_value);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} ks_names SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_MAX_RULE_KEYS);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct ks_rule_key);
  __type(value, struct ks_rule_slot);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} ks_rules SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  /* A chunk for each scanned rule at most (a rule of each family), twice
   * over while a name changes. */
  __uint(max_entries, 4 * KS_MAX_NAMES + 2 * KS_MAX_RANGE_CHUNKS);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct ks_range_key);
  __type(value, struct ks_range_chunk);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} ks_ranges SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_MAX_DIGESTS);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct ks_digest_key);
  __type(value, __u32);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} ks_digests SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_MAX_PROCS);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, __u32);
  __type(value, struct ks_proc);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} ks_procs SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, KS_STAT_COUNT);
  __type(key, __u32);
  __type(value, __u64);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} ks_stats SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct ks_owner);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} ks_owners SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, KS_MAX_FLOWS);
  __type(key, struct ks_flow_key);
  __type(value, struct ks_flow);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} ks_flows SEC(".maps");

/* Ask's answers (see ks_answer). */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_MAX_ANSWERS);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct ks_name_key);
  __type(value, struct ks_answer);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} ks_answers SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_MAX_ANSWERS);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, __u32);
  __type(value, struct ks_answer);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} ks_proc_answers SEC(".maps");

/* Ask's held flows (see ks_held_key). */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, KS_MAX_HELD_FLOWS);
  __type(key, struct ks_held_key);
  __type(value, struct ks_held);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} ks_held_flows SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, KS_RING_BYTES);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} ks_events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
  __uint(max_entries, KS_MAX_HIT_RULES);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, __u32);
  __type(value, struct ks_hits);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} ks_hits SEC(".maps");

/* ks_conn.can_hold. A hook before the packet filter lets a held flow's
 * packets on to the hold rule that queues them (the connect hook's TCP
 * connects are marked instead); the ingress hook, after it, drops the
 * first packet of a flow it asks about, and the hold rule queues the ones
 * that come after it. */
#define KS_HOLD_BEFORE_FILTER 1
#define KS_HOLD_AFTER_FILTER 2

/* One connection as the verdict sees it. */
struct ks_conn {
  __u8 addr[16];       /* remote; IPv4 in the first 4 bytes */
  __u8 local_addr[16]; /* for the event only */
  char comm[KS_NAME_LEN];
  __u32 dir; /* KS_DIR_OUT or KS_DIR_IN */
  __u32 pid;
  __u32 family;
  __u16 port;
  __u16 local_port;
  __u32 proto; /* IPPROTO_TCP, UDP, ICMP or ICMPV6, for the event only */
  /* The packet's transport header could not be reached (cut short, a later
   * fragment, too many extension headers): refused while filtering is on. */
  __u32 unreadable;
  /* Ask: how the hook can hold the connection (KS_HOLD_*); set by
   * decide() to the held connect's id when it is to be held. */
  __u32 can_hold;
  __u32 hold_id;
};

static __always_inline void count(__u32 which) {
  __u64 *v = bpf_map_lookup_elem(&ks_stats, &which);
  if (v) __sync_fetch_and_add(v, 1);
}

/* Process identity. A process is judged by the name the kernel gave it at
 * its last exec, kept in task storage from then on (a later prctl or write
 * to /proc/self/comm changes nothing), and by the pid it has in the filter's
 * own pid namespace, the one the daemon's process list and every reader
 * use. An exec or the end of a process clears its digest here at once: a
 * new program has none until the daemon has hashed it. */

/* The inode of the filter's pid namespace (/proc/self/ns/pid), set before
 * the programs load; 0 judges with the pids of the initial namespace. */
const volatile __u32 ks_pid_ns_ino = 0;

struct ks_exec_name {
  char comm[KS_NAME_LEN];
};

struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct ks_exec_name);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} ks_exec_names SEC(".maps");

/* The process's pid in the filter's pid namespace (KS_PID_OUTSIDE when it
 * has none there). */
static __always_inline __u32 ns_tgid(struct task_struct *task) {
  return ks_task_ns_tgid(task, ks_pid_ns_ino);
}

/* The name of a process the exec hook never saw (it exec'd before the
 * programs were attached): see ks_exec_name. */
static __always_inline void name_from_exe(struct task_struct *task, char *out) {
  char comm[KS_NAME_LEN] = {};
  char file[KS_NAME_LEN] = {};
  struct task_struct *leader = BPF_CORE_READ(task, group_leader);
  bpf_probe_read_kernel_str(comm, sizeof comm, &leader->comm);
  const unsigned char *name = BPF_CORE_READ(leader, mm, exe_file, f_path.dentry, d_name.name);
  if (name) bpf_probe_read_kernel_str(file, sizeof file, name);
  ks_exec_name(comm, file, out);
}

/* The name of the process `task` (any of its threads) belongs to. Every
 * thread carries a copy, from the exec or from the fork that made it, so
 * that the task itself, a pointer the verifier trusts, is the key. */
static __always_inline void exec_name_of(struct task_struct *task, char *out) {
  struct ks_exec_name *n = bpf_task_storage_get(&ks_exec_names, task, 0, 0);
  if (n) {
    __builtin_memcpy(out, n->comm, KS_NAME_LEN);
    return;
  }
  name_from_exe(task, out);
}

/* The calling process's name and pid. */
static __always_inline void current_owner(__u32 *pid, char *comm) {
  struct task_struct *task = bpf_get_current_task_btf();
  *pid = ns_tgid(task);
  exec_name_of(task, comm);
}

/* An answer until the application quits belongs to the program the process
 * ran at its last exec: an exec of another program (another name) ends it;
 * one of the same program keeps it. */
static __always_inline void forget_answer_of_other_program(__u32 pid, const char *before,
                                                           const char *after) {
  if (pid == KS_PID_OUTSIDE) return;
  int same = 1;
#pragma unroll
  for (int i = 0; i < KS_NAME_LEN; i++) {
    if (before[i] != after[i]) same = 0;
  }
  if (!same) bpf_map_delete_elem(&ks_proc_answers, &pid);
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(ks_exec, struct task_struct *p, int old_pid, struct linux_binprm *bprm) {
  /* The exec is done: p leads its thread group, and its name is the one the
   * kernel derived from the executable's file name; no other thread is
   * left that could have renamed it. */
  char name[KS_NAME_LEN] = {};
  bpf_probe_read_kernel_str(name, KS_NAME_LEN, p->comm);
  /* Zero padded: the whole field is the key of the rules. */
  struct ks_exec_name *n =
      bpf_task_storage_get(&ks_exec_names, p, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
  __u32 pid = ns_tgid(p);
  if (n) {
    forget_answer_of_other_program(pid, n->comm, name);
    __builtin_memcpy(n->comm, name, KS_NAME_LEN);
  }
  if (pid != KS_PID_OUTSIDE) bpf_map_delete_elem(&ks_procs, &pid);
  return 0;
}

/* An answer until the application quits covers the process and the
 * processes it starts from then on: a new process (not a thread) takes its
 * parent's. */
static __always_inline void inherit_answer(struct task_struct *parent, struct task_struct *child) {
  __u32 ppid = ns_tgid(parent);
  __u32 cpid = ns_tgid(child);
  if (ppid == KS_PID_OUTSIDE || cpid == KS_PID_OUTSIDE || ppid == cpid) return;
  struct ks_answer *a = bpf_map_lookup_elem(&ks_proc_answers, &ppid);
  if (!a) return;
  struct ks_answer copy = *a;
  bpf_map_update_elem(&ks_proc_answers, &cpid, &copy, BPF_ANY);
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(ks_fork, struct task_struct *parent, struct task_struct *child) {
  /* A new thread or process goes by the name of the one that made it,
   * whatever that one calls itself now. */
  char name[KS_NAME_LEN] = {};
  exec_name_of(parent, name);
  struct ks_exec_name *n =
      bpf_task_storage_get(&ks_exec_names, child, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
  if (n) __builtin_memcpy(n->comm, name, KS_NAME_LEN);
  inherit_answer(parent, child);
  return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(ks_exit, struct task_struct *p, _Bool group_dead) {
  /* Its pid may be given to another process before the daemon removes it. */
  if (!group_dead) return 0;
  __u32 pid = ns_tgid(p);
  if (pid != KS_PID_OUTSIDE) bpf_map_delete_elem(&ks_procs, &pid);
  if (pid != KS_PID_OUTSIDE) bpf_map_delete_elem(&ks_proc_answers, &pid);
  return 0;
}

/* The search for the first rule of a name that matches. */
struct match_ctx {
  struct ks_conn *conn;
  struct ks_range_key key;
  __u32 check_hash;
  __u32 digest; /* the id of the process's digest, 0: none (or not listed) */
  __u32 port;   /* the port rules are matched against (see decide) */
  __u32 best;   /* order of the best rule so far, KS_ORDER_NONE: none */
  __u32 rule;   /* its id */
};

static __always_inline void consider(struct match_ctx *m, __u32 order, __u32 id) {
  if (order < m->best) {
    m->best = order;
    m->rule = id;
  }
}

/* The keyed rules: one look-up per kind the name has (and one more with the
 * process's digest id), of the address masked to the kind's prefix. */
static __always_inline void match_keys(struct match_ctx *m, const struct ks_name_value *nv) {
  const struct ks_conn *c = m->conn;
  struct ks_rule_key k = {};
  __builtin_memcpy(k.name, c->comm, KS_NAME_LEN);
  k.gen = nv->gen;
  __u32 first = c->family == AF_INET ? KS_LEN_V4_0 : KS_LEN_V6_ANY;
  __u32 last = c->family == AF_INET ? KS_LEN_V4_32 : KS_LEN_V6_128;
  for (__u32 len = first; len <= last && len <= KS_LEN_V6_128; len++) {
    __u32 bytes = len == KS_LEN_V6_128 ? 16 : len == KS_LEN_V6_ANY ? 0 : len;
    for (__u32 exact = 0; exact < 2; exact++) {
      __u32 kind = len * 2 + exact;
      __u32 bit = 1u << kind;
      if (!(nv->kinds & bit)) continue;
      k.kind = kind;
      k.port = exact ? m->port : 0;
      k.digest = 0;
      for (int i = 0; i < 16; i++) k.addr[i] = (__u32)i < bytes ? c->addr[i] : 0;
      struct ks_rule_slot *s = bpf_map_lookup_elem(&ks_rules, &k);
      if (s) {
        if (m->check_hash) {
          consider(m, s->plain, s->plain_id);
        } else {
          consider(m, s->first, s->first_id);
        }
      }
      if (m->check_hash && m->digest && (nv->digest_kinds & bit)) {
        k.digest = m->digest;
        s = bpf_map_lookup_elem(&ks_rules, &k);
        if (s) consider(m, s->first, s->first_id);
      }
    }
  }
}

static __always_inline int range_matches(const struct ks_range_rule *r, const struct match_ctx *m) {
  const struct ks_conn *c = m->conn;
  if (c->family == AF_INET) {
    if (r->mode != KS_RANGE_V4) return 0;
    for (int i = 0; i < 4; i++) {
      if (c->addr[i] < r->addr[i] || c->addr[i] > r->addr[4 + i]) return 0;
    }
  } else {
    if (r->mode == KS_RANGE_V4) return 0;
    if (r->mode == KS_RANGE_V6_EXACT) {
      const __u64 *a = (const __u64 *)c->addr;
      const __u64 *b = (const __u64 *)r->addr;
      if (a[0] != b[0] || a[1] != b[1]) return 0;
    }
  }
  if (m->port < r->plo || m->port > r->phi) return 0;
  if (m->check_hash && r->digest && r->digest != m->digest) return 0;
  return 1;
}

/* One chunk of the scanned rules, in order: stops at the first that
 * matches, or at the first whose order is past the best found. */
static long match_chunk(__u32 index, void *data) {
  struct match_ctx *m = data;
  m->key.chunk = index;
  struct ks_range_chunk *ch = bpf_map_lookup_elem(&ks_ranges, &m->key);
  if (!ch) return 1; /* the bucket's last chunk was the one before */
  if (m->port < ch->plo || m->port > ch->phi) return 0;
  if (m->conn->family == AF_INET) {
    for (int i = 0; i < 4; i++) {
      if (m->conn->addr[i] < ch->lo[i] || m->conn->addr[i] > ch->hi[i]) return 0;
    }
  }
  for (int i = 0; i < KS_RANGES_PER_CHUNK; i++) {
    if (i >= ch->count) break;
    const struct ks_range_rule *r = &ch->rules[i];
    if (r->order >= m->best) return 1; /* stop: none later can win */
    if (range_matches(r, m)) {
      consider(m, r->order, r->id);
      return 1;
    }
  }
  return 0;
}

/* A verdict, with its reason (enum ks_reason) and the rule that matched. */
struct ks_verdict {
  __u32 blocked;
  __u32 reason;
  __u32 rule;
  /* Decided by a held flow's answer: the stand-in reported the flow when
   * it was answered, so no event. */
  __u32 quiet;
};

static __always_inline int verdict(struct ks_verdict *v, __u32 reason, __u32 blocked) {
  v->reason = reason;
  v->blocked = blocked;
  return blocked;
}

/* The flows whose packets Ask holds by their tuple (ks_held_key): UDP,
 * and incoming TCP connections. */
static __always_inline int held_by_tuple(const struct ks_conn* c) {
  return c->proto == IPPROTO_UDP || (c->proto == IPPROTO_TCP && c->dir == KS_DIR_IN);
}

static __always_inline void held_key(struct ks_held_key* k, const struct ks_conn* c) {
  __builtin_memcpy(k->addr, c->addr, 16);
  k->port = c->port;
  k->local_port = c->local_port;
  k->family = c->family;
  k->proto = c->proto;
}

/* The held flow `c` belongs to: waiting for its answer, or answered (for
 * KS_FLOW_EXPIRY_NS after its last packet; older, it is a new flow). A
 * connected UDP socket's flow may be filed with local port 0 (not bound
 * yet at its connect). */
static __always_inline struct ks_held* find_held(const struct ks_conn* c) {
  struct ks_held_key k = {};
  held_key(&k, c);
  struct ks_held* h = bpf_map_lookup_elem(&ks_held_flows, &k);
  if (!h && c->proto == IPPROTO_UDP && c->local_port != 0) {
    k.local_port = 0;
    h = bpf_map_lookup_elem(&ks_held_flows, &k);
  }
  if (h && h->state != KS_HELD_WAITING && bpf_ktime_get_ns() - h->seen_ns >= KS_FLOW_EXPIRY_NS) {
    return 0;
  }
  return h;
}

/* Ask, where no rule matched: an answer kept for the process (until it
 * quits) or for its name (until the filter restarts, or for good) decides;
 * else, with Ask on, a connect that can be held is held: c->hold_id gets
 * its id and it passes the hook (the mark holds it, see hold()). Returns
 * 1 or 0 (blocked or not) when decided so, -1 for the mode's verdict. */
static __always_inline int unmatched(struct ks_conn *c, const struct ks_config *cfg,
                                     struct ks_verdict *v) {
  struct ks_answer *a = bpf_map_lookup_elem(&ks_proc_answers, &c->pid);
  if (!a) {
    struct ks_name_key nk;
    __builtin_memcpy(nk.name, c->comm, KS_NAME_LEN);
    a = bpf_map_lookup_elem(&ks_answers, &nk);
  }
  if (a) return verdict(v, KS_REASON_ANSWERED, a->blocked ? 1 : 0);
  if (held_by_tuple(c)) {
    /* A flow already asked about is never asked about again. */
    struct ks_held* h = find_held(c);
    if (h) {
      v->quiet = 1;
      if (h->state != KS_HELD_WAITING) {
        h->seen_ns = bpf_ktime_get_ns();
        return verdict(v, KS_REASON_ANSWERED, h->state == KS_HELD_BLOCKED ? 1 : 0);
      }
      /* Waiting: before the packet filter, on to the rule that queues it;
       * after it, the packet went by the queue (nobody reads it, or the
       * rule is gone): the mode's verdict. */
      if (c->can_hold == KS_HOLD_BEFORE_FILTER && cfg->ask) return verdict(v, KS_REASON_ASKED, 0);
      return -1;
    }
  }
  if (!cfg->ask || cfg->observe || !c->can_hold) return -1;
  if (c->family == AF_INET6 && !cfg->ask_v6) return -1;
  __u32 key = KS_STAT_ASK_SEQ;
  __u64 *seq = bpf_map_lookup_elem(&ks_stats, &key);
  if (!seq) return -1;
  __u64 n = __sync_fetch_and_add(seq, 1);
  c->hold_id = (__u32)(n % KS_ASK_ID_MASK) + 1;
  v->rule = c->hold_id;
  return verdict(v, KS_REASON_ASKED, 0);
}

/* Fills *v; 1 when blocked. `dir` KS_DIR_UNKNOWN is a connection whose
 * direction is not known (one made before the programs were attached, in a
 * namespace the start-up walk did not see): either switch blocks it. */
static __noinline int decide(struct ks_conn *c, const struct ks_config *cfg,
                             struct ks_verdict *v) {
  v->rule = 0;
  if (!cfg || !cfg->enabled) return verdict(v, KS_REASON_FILTER_OFF, 0);
  if (c->unreadable) return verdict(v, KS_REASON_UNREADABLE, 1);
  if ((c->dir & KS_DIR_OUT) && cfg->block_all_out) return verdict(v, KS_REASON_BLOCK_ALL_OUT, 1);
  if ((c->dir & KS_DIR_IN) && cfg->block_incoming) return verdict(v, KS_REASON_BLOCK_INCOMING, 1);
  struct match_ctx m = {};
  m.conn = c;
  m.check_hash = cfg->check_hash;
  m.best = KS_ORDER_NONE;
  /* An incoming connection is judged by the port it came to (the listening
   * one), not by the client's temporary port; any other by the remote's. */
  m.port = c->dir == KS_DIR_IN ? c->local_port : c->port;
  struct ks_name_key nk;
  __builtin_memcpy(nk.name, c->comm, KS_NAME_LEN);
  struct ks_name_value *nv = bpf_map_lookup_elem(&ks_names, &nk);
  if (nv) {
    if (m.check_hash && nv->digests) {
      struct ks_proc *proc = bpf_map_lookup_elem(&ks_procs, &c->pid);
      if (proc) {
        __u32 *id = bpf_map_lookup_elem(&ks_digests, proc->digest);
        if (id) m.digest = *id;
      }
    }
    match_keys(&m, nv);
    __u32 chunks = nv->range_chunks;
    if (chunks > KS_MAX_RANGE_CHUNKS) chunks = KS_MAX_RANGE_CHUNKS;
    if (chunks > 0) {
      __builtin_memcpy(m.key.name, c->comm, KS_NAME_LEN);
      m.key.gen = nv->range_gen;
      if (c->family == AF_INET) {
        m.key.bucket = c->addr[0];
        bpf_loop(chunks, match_chunk, &m, 0);
        m.key.bucket = KS_RANGE_WIDE;
      } else {
        m.key.bucket = KS_RANGE_V6;
      }
      bpf_loop(chunks, match_chunk, &m, 0);
    }
  }
  int matched = m.best != KS_ORDER_NONE;
  /* The one place that knows whether a rule matched, and which. */
  if (matched) {
    v->rule = m.rule;
  } else {
    int answered = unmatched(c, cfg, v);
    if (answered >= 0) return answered;
  }
  if (cfg->whitelist) {
    return matched ? verdict(v, KS_REASON_WHITELIST_MATCH, 0)
                     : verdict(v, KS_REASON_WHITELIST_NO_MATCH, 1);
  }
  return matched ? verdict(v, KS_REASON_LIST_MATCH, 1) : verdict(v, KS_REASON_LIST_NO_MATCH, 0);
}

/* Reports `c` with its verdict `v` to the stand-in, which makes the
 * filter's connection event of it. */
static __always_inline void report(const struct ks_conn *c, const struct ks_verdict *v) {
  struct ks_event *e = bpf_ringbuf_reserve(&ks_events, sizeof(*e), 0);
  if (!e) {
    count(KS_STAT_LOST_EVENTS);
    return;
  }
  __builtin_memset(e, 0, sizeof(*e));
  __builtin_memcpy(e->remote, c->addr, 16);
  __builtin_memcpy(e->local, c->local_addr, 16);
  __builtin_memcpy(e->comm, c->comm, KS_NAME_LEN);
  /* The digest the process list holds now: the process may be gone from the
   * list by the time the stand-in reads the event. */
  struct ks_proc *proc = bpf_map_lookup_elem(&ks_procs, &c->pid);
  if (proc) __builtin_memcpy(e->digest, proc->digest, KS_DIGEST_LEN);
  e->pid = c->pid;
  e->rule = v->rule;
  e->port = c->port;
  e->local_port = c->local_port;
  e->dir = c->dir;
  e->family = c->family;
  e->proto = c->proto;
  e->blocked = v->blocked;
  e->reason = v->reason;
  /* The kernel's own choice: the reader is woken when this event is the
   * first it has not read (it waits, having read everything before), and
   * not while it is behind, reading a batch, or holding off under load
   * (BpfEngine caps how often it reads). A question is woken for at once:
   * a connect waits for its answer. */
  bpf_ringbuf_submit(e, v->reason == KS_REASON_ASKED ? BPF_RB_FORCE_WAKEUP : 0);
}

/* Judges `c`; reports it when `flow` is null (a connection: always new) or
 * when the flow is new, expired or its verdict changed. Returns 1 to let it
 * through; *was_blocked (when given) gets the verdict, also in observe
 * mode. */
static __always_inline int judge_verdict(struct ks_conn *c, struct ks_flow_key *flow,
                                         int *was_blocked) {
  __u32 zero = 0;
  struct ks_config *cfg = bpf_map_lookup_elem(&ks_config, &zero);
  struct ks_verdict v = {};
  int blocked = decide(c, cfg, &v);
  if (c->hold_id) return 1; /* reported by hold() once the socket is marked */
  if (was_blocked) *was_blocked = blocked;
  count(KS_STAT_JUDGED);
  if (blocked) count(KS_STAT_BLOCKED);
  int fresh = 1;
  if (flow) {
    __u64 now = bpf_ktime_get_ns();
    struct ks_flow *f = bpf_map_lookup_elem(&ks_flows, flow);
    if (f && f->blocked == (__u32)blocked && now - f->seen_ns < KS_FLOW_EXPIRY_NS) {
      fresh = 0;
      f->seen_ns = now;
    } else {
      struct ks_flow nf = {.seen_ns = now, .blocked = blocked};
      bpf_map_update_elem(&ks_flows, flow, &nf, BPF_ANY);
    }
  }
  if (fresh && !v.quiet) {
    report(c, &v);
    /* A new connection or flow that a rule decided: the rule's hit. */
    if (v.rule) {
      struct ks_hits *h = bpf_map_lookup_elem(&ks_hits, &v.rule);
      if (!h) {
        /* A rule's counter is made at its first hit, here: one made by user
         * space for every rule written (a per-CPU element each) cost more
         * than writing the rule itself. */
        struct ks_hits first = {};
        bpf_map_update_elem(&ks_hits, &v.rule, &first, BPF_NOEXIST);
        h = bpf_map_lookup_elem(&ks_hits, &v.rule);
      }
      if (h) {
        h->count++;
        h->last_ns = bpf_ktime_get_ns();
      }
    }
  }
  if (cfg && cfg->observe) return 1;
  return blocked ? 0 : 1;
}

static __always_inline int judge(struct ks_conn *c, struct ks_flow_key *flow) {
  return judge_verdict(c, flow, 0);
}

/* An IPv6 address that carries an IPv4 one (::ffff:a.b.c.d) is judged as
 * IPv4. */
static __always_inline void set_ip6(struct ks_conn *c, const __u32 *ip6, __u8 *out) {
  if (ip6[0] == 0 && ip6[1] == 0 && ip6[2] == bpf_htonl(0xffff)) {
    __u32 v4 = ip6[3];
    __builtin_memset(out, 0, 16);
    __builtin_memcpy(out, &v4, 4);
    c->family = AF_INET;
  } else {
    __builtin_memcpy(out, ip6, 16);
    c->family = AF_INET6;
  }
}

/* The sockets whose traffic the programs judge: TCP, UDP and ping sockets
 * (ICMP echo on datagram sockets). Raw and packet sockets need CAP_NET_RAW
 * and are not judged. */
static __always_inline int judged_socket(__u32 type, __u32 protocol) {
  if (protocol == IPPROTO_TCP || protocol == IPPROTO_UDP) return 1;
  return type == SOCK_DGRAM && (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6);
}

static __always_inline void remember_owner(struct bpf_sock *sk, const struct ks_conn *c) {
  struct ks_owner *o = bpf_sk_storage_get(&ks_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (!o) return;
  o->pid = c->pid;
  o->flags |= KS_OWNER_CONNECTED;
  __builtin_memcpy(o->comm, c->comm, KS_NAME_LEN);
}

static __always_inline void note_connector(struct bpf_sock *sk, const struct ks_conn *c) {
  struct ks_owner *o = bpf_sk_storage_get(&ks_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (!o || o->pid != 0) return;
  o->pid = c->pid;
  __builtin_memcpy(o->comm, c->comm, KS_NAME_LEN);
}

/* A connect or send to the unspecified address goes to this machine: to
 * the address the socket (or, for a send, its IP_PKTINFO) is bound to, else
 * to loopback; the kernel rewrites it after these hooks. It is judged as
 * the address it reaches. */
static __always_inline __u32 reached4(__u32 addr, __u32 bound) {
  if (addr != 0) return addr;
  return bound ? bound : bpf_htonl(0x7f000001);
}

static __always_inline int not_held(struct ks_conn* c);

/* Holds the connect `c` that decide() asked about: its socket gets the mark
 * that sends its SYNs to the stand-in's queue, where they wait for the
 * answer, and the question goes to the stand-in as an event (reason
 * KS_REASON_ASKED, rule: the id in the mark). A socket that cannot be marked
 * gets the mode's verdict for no match at once. */
static __always_inline int hold(struct bpf_sock_addr *ctx, struct bpf_sock *sk,
                                struct ks_conn *c) {
  struct ks_verdict v = {.reason = KS_REASON_ASKED, .rule = c->hold_id};
  int mark = (int)(KS_ASK_MARK | (c->hold_id & KS_ASK_ID_MASK));
  struct ks_owner *o = bpf_sk_storage_get(&ks_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (o && bpf_setsockopt(ctx, KS_SOL_SOCKET, KS_SO_MARK, &mark, sizeof mark) == 0) {
    o->flags |= KS_OWNER_HELD;
    count(KS_STAT_JUDGED);
    report(c, &v);
    return 1;
  }
  return not_held(c);
}

/* Holds the flow `c` (UDP, or an incoming TCP connection) that decide()
 * asked about: filed in ks_held_flows as waiting, so that the hold rule's
 * match (ks_held_match) sends its packets to the stand-in's queue, and the
 * question goes to the stand-in. Before the packet filter the packet goes
 * on to that rule; after it (ingress) it is dropped: a SYN is sent again a
 * second later, a datagram when its sender tries again, and those wait in
 * the queue. A flow that cannot be filed (the map refuses it) gets the
 * mode's verdict for no match at once. */
static __always_inline int hold_flow(struct ks_conn* c) {
  struct ks_verdict v = {.reason = KS_REASON_ASKED, .rule = c->hold_id};
  struct ks_held_key k = {};
  held_key(&k, c);
  struct ks_held h = {.seen_ns = bpf_ktime_get_ns(), .id = c->hold_id, .state = KS_HELD_WAITING};
  if (bpf_map_update_elem(&ks_held_flows, &k, &h, BPF_ANY) == 0) {
    count(KS_STAT_JUDGED);
    report(c, &v);
    return c->can_hold == KS_HOLD_BEFORE_FILTER ? 1 : 0;
  }
  return not_held(c);
}

/* A connection or flow that was to be held and cannot be: the mode's
 * verdict for no match, at once, with its event. */
static __always_inline int not_held(struct ks_conn* c) {
  struct ks_verdict v = {};
  __u32 zero = 0;
  struct ks_config *cfg = bpf_map_lookup_elem(&ks_config, &zero);
  int blocked = cfg && cfg->whitelist;
  verdict(&v, blocked ? KS_REASON_WHITELIST_NO_MATCH : KS_REASON_LIST_NO_MATCH, blocked);
  v.rule = 0;
  count(KS_STAT_JUDGED);
  if (blocked) count(KS_STAT_BLOCKED);
  report(c, &v);
  return blocked ? 0 : 1;
}

static __always_inline int judge_sock_addr(struct bpf_sock_addr *ctx, int v6, int is_send) {
  if (!judged_socket(ctx->type, ctx->protocol)) return 1;
  int tcp = ctx->protocol == IPPROTO_TCP;
  int icmp = ctx->protocol == IPPROTO_ICMP || ctx->protocol == IPPROTO_ICMPV6;
  struct ks_conn c = {};
  c.dir = 1;
  c.proto = ctx->protocol;
  current_owner(&c.pid, c.comm);
  /* An echo request has no port (the one a ping socket is given is ignored). */
  c.port = icmp ? 0 : bpf_ntohs((__u16)ctx->user_port);
  struct bpf_sock *sk = ctx->sk;
  if (v6) {
    __u32 ip6[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
    __u32 l6[4] = {};
    if (sk) {
      l6[0] = sk->src_ip6[0];
      l6[1] = sk->src_ip6[1];
      l6[2] = sk->src_ip6[2];
      l6[3] = sk->src_ip6[3];
    }
    int bound_mapped = l6[0] == 0 && l6[1] == 0 && l6[2] == bpf_htonl(0xffff);
    if ((ip6[0] | ip6[1] | ip6[2] | ip6[3]) == 0) {
      /* "::": loopback, of IPv4 on a socket bound to an IPv4 address. */
      if (bound_mapped) {
        ip6[2] = bpf_htonl(0xffff);
        ip6[3] = bpf_htonl(0x7f000001);
      } else {
        ip6[3] = bpf_htonl(1);
      }
    } else if (ip6[0] == 0 && ip6[1] == 0 && ip6[2] == bpf_htonl(0xffff)) {
      ip6[3] = reached4(ip6[3], bound_mapped ? l6[3] : 0);
    }
    set_ip6(&c, ip6, c.addr);
    if (c.family == AF_INET) {
      __u32 l4 = l6[3];
      __builtin_memcpy(c.local_addr, &l4, 4);
    } else {
      __builtin_memcpy(c.local_addr, l6, 16);
    }
  } else {
    __u32 bound = sk ? sk->src_ip4 : 0;
    if (is_send && ctx->msg_src_ip4) bound = ctx->msg_src_ip4;
    __u32 ip4 = reached4(ctx->user_ip4, bound);
    c.family = AF_INET;
    __builtin_memcpy(c.addr, &ip4, 4);
    if (sk) {
      __u32 l4 = sk->src_ip4;
      __builtin_memcpy(c.local_addr, &l4, 4);
    }
  }
  if (sk) c.local_port = sk->src_port;
  if (tcp) {
    /* A socket the kernel made for itself (an NFS mount's, an MPTCP
     * subflow) passed no creation hook: its storage, made here, tells its
     * packets from those of a connection made before the programs. */
    if (sk) note_connector(sk, &c);
    c.can_hold = !is_send && sk != 0 ? KS_HOLD_BEFORE_FILTER : 0;
    int pass = judge(&c, 0);
    if (c.hold_id) return hold(ctx, sk, &c);
    return pass;
  }
  struct ks_flow_key k = {};
  k.cookie = bpf_get_socket_cookie(ctx);
  __builtin_memcpy(k.addr, c.addr, 16);
  k.port = c.port;
  k.family = c.family;
  k.dir = 1;
  if (sk && !is_send) remember_owner(sk, &c);
  /* A UDP flow is held by its tuple (ks_held_key); a ping is never held. */
  if (!icmp) c.can_hold = KS_HOLD_BEFORE_FILTER;
  int pass = judge(&c, &k);
  if (c.hold_id) return hold_flow(&c);
  return pass;
}

SEC("cgroup/connect4")
int ks_connect4(struct bpf_sock_addr *ctx) { return judge_sock_addr(ctx, 0, 0); }

SEC("cgroup/connect6")
int ks_connect6(struct bpf_sock_addr *ctx) { return judge_sock_addr(ctx, 1, 0); }

SEC("cgroup/sendmsg4")
int ks_sendmsg4(struct bpf_sock_addr *ctx) { return judge_sock_addr(ctx, 0, 1); }

SEC("cgroup/sendmsg6")
int ks_sendmsg6(struct bpf_sock_addr *ctx) { return judge_sock_addr(ctx, 1, 1); }

/* The owner of a socket that may receive: its creator, then whoever binds
 * it. Incoming packets are judged for this owner. */
static __always_inline int note_owner(struct bpf_sock *sk) {
  if (!judged_socket(sk->type, sk->protocol)) return 1;
  struct ks_conn c = {};
  current_owner(&c.pid, c.comm);
  struct ks_owner *o = bpf_sk_storage_get(&ks_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (!o) return 1;
  o->pid = c.pid;
  __builtin_memcpy(o->comm, c.comm, KS_NAME_LEN);
  return 1;
}

SEC("cgroup/sock_create")
int ks_sock_create(struct bpf_sock *sk) { return note_owner(sk); }

SEC("cgroup/post_bind4")
int ks_post_bind4(struct bpf_sock *sk) { return note_owner(sk); }

SEC("cgroup/post_bind6")
int ks_post_bind6(struct bpf_sock *sk) { return note_owner(sk); }

/* A held connect that was let through is established: its ask mark goes,
 * so that its later packets (and its reconnects) are no longer queued. */
static __always_inline int release_held(struct bpf_sock_ops *skops) {
  struct bpf_sock *sk = skops->sk;
  if (!sk) return 1;
  struct ks_owner *o = bpf_sk_storage_get(&ks_owners, sk, 0, 0);
  if (!o || !(o->flags & KS_OWNER_HELD)) return 1;
  int zero = 0;
  bpf_setsockopt(skops, KS_SOL_SOCKET, KS_SO_MARK, &zero, sizeof zero);
  o->flags &= ~KS_OWNER_HELD;
  return 1;
}

/* A connection accepted by a listener gets socket storage when it is
 * established, so that its packets are told apart from those of the
 * connections made before the programs were attached (which have none). It
 * was judged at its SYN. */
SEC("sockops")
int ks_sockops(struct bpf_sock_ops *skops) {
  if (skops->op == BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB) return release_held(skops);
  if (skops->op != BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB) return 1;
  struct bpf_sock *sk = skops->sk;
  if (!sk) return 1;
  struct ks_owner *o = bpf_sk_storage_get(&ks_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (o) o->flags |= KS_OWNER_ACCEPTED;
  return 1;
}

/* What parse() reads of a packet: `remote` is its source at ingress and its
 * destination at egress; for an echo request or reply the local port is the
 * ping socket's identifier and the remote port 0. */
struct pkt {
  __u32 family;
  __u8 remote[16];
  __u8 local[16];
  __u16 rport;
  __u16 lport;
  __u8 tcp_flags;
  __u8 icmp_type;
  __u32 seq;
};

/* What parse() returns besides a transport protocol number. */
#define KS_NOT_IP (-2)     /* neither IPv4 nor IPv6 */
#define KS_UNREADABLE (-1) /* the transport header cannot be reached */

/* IPv6 extension headers that may come before the transport header. */
static __always_inline int ext_header(__u8 proto) {
  return proto == 0 || proto == 43 || proto == 44 || proto == 51 || proto == 60 || proto == 135 ||
         proto == 139 || proto == 140;
}

/* Reads the network and transport headers. Returns the transport protocol,
 * KS_UNREADABLE when its header cannot be reached (the packet ends first, a
 * fragment after the first, or more than KS_MAX_EXT_HEADERS IPv6 extension
 * headers), or KS_NOT_IP. */
static __always_inline int parse(struct __sk_buff *skb, int ingress, struct pkt *p) {
  __u32 off;
  __u8 proto;
  if (skb->protocol == bpf_htons(ETH_P_IP)) {
    __u8 ip[20];
    if (bpf_skb_load_bytes(skb, 0, ip, sizeof ip) < 0) return KS_UNREADABLE;
    p->family = AF_INET;
    __builtin_memcpy(ingress ? p->remote : p->local, ip + 12, 4);
    __builtin_memcpy(ingress ? p->local : p->remote, ip + 16, 4);
    __u8 ihl = (ip[0] & 0x0f) * 4;
    if (ihl < 20) return KS_UNREADABLE;
    /* A fragment after the first carries no transport header. */
    if (((ip[6] & 0x1f) | ip[7]) != 0) return KS_UNREADABLE;
    proto = ip[9];
    off = ihl;
  } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
    __u8 ip6[40];
    if (bpf_skb_load_bytes(skb, 0, ip6, sizeof ip6) < 0) return KS_UNREADABLE;
    p->family = AF_INET6;
    __builtin_memcpy(ingress ? p->remote : p->local, ip6 + 8, 16);
    __builtin_memcpy(ingress ? p->local : p->remote, ip6 + 24, 16);
    if (ingress) {
      struct ks_conn tmp = {};
      __u32 a[4];
      __builtin_memcpy(a, p->remote, 16);
      set_ip6(&tmp, a, p->remote);
      if (tmp.family == AF_INET) {
        __builtin_memcpy(a, p->local, 16);
        __u32 l4 = a[3];
        __builtin_memset(p->local, 0, 16);
        __builtin_memcpy(p->local, &l4, 4);
        p->family = AF_INET;
      }
    }
    proto = ip6[6];
    off = 40;
    /* Every extension header, as far as the packet goes, up to the bound:
     * the kernel delivers a packet past any number of them. */
    for (int i = 0; i < KS_MAX_EXT_HEADERS; i++) {
      if (!ext_header(proto)) break;
      __u8 ext[4];
      if (bpf_skb_load_bytes(skb, off, ext, sizeof ext) < 0) return KS_UNREADABLE;
      if (proto == 44) {
        /* Fragment: a later one has no transport header; the first (or an
         * atomic one, which the kernel delivers as it is) goes on. */
        if ((((__u16)ext[2] << 8) | ext[3]) & 0xfff8) return KS_UNREADABLE;
        off += 8;
      } else if (proto == 51) {
        off += ((__u32)ext[1] + 2) * 4; /* authentication: in 4-byte units */
      } else {
        off += ((__u32)ext[1] + 1) * 8;
      }
      proto = ext[0];
    }
    if (ext_header(proto)) return KS_UNREADABLE;
  } else {
    return KS_NOT_IP;
  }
  if (proto == IPPROTO_TCP) {
    __u8 th[14];
    if (bpf_skb_load_bytes(skb, off, th, sizeof th) < 0) return KS_UNREADABLE;
    __u16 sport = (th[0] << 8) | th[1], dport = (th[2] << 8) | th[3];
    p->rport = ingress ? sport : dport;
    p->lport = ingress ? dport : sport;
    p->seq = ((__u32)th[4] << 24) | ((__u32)th[5] << 16) | ((__u32)th[6] << 8) | th[7];
    p->tcp_flags = th[13];
    return IPPROTO_TCP;
  }
  if (proto == IPPROTO_UDP) {
    __u8 uh[4];
    if (bpf_skb_load_bytes(skb, off, uh, sizeof uh) < 0) return KS_UNREADABLE;
    __u16 sport = (uh[0] << 8) | uh[1], dport = (uh[2] << 8) | uh[3];
    p->rport = ingress ? sport : dport;
    p->lport = ingress ? dport : sport;
    return IPPROTO_UDP;
  }
  if (proto == IPPROTO_ICMP || proto == IPPROTO_ICMPV6) {
    __u8 ih[6];
    if (bpf_skb_load_bytes(skb, off, ih, sizeof ih) < 0) return KS_UNREADABLE;
    p->icmp_type = ih[0];
    p->lport = (ih[4] << 8) | ih[5];
    p->rport = 0;
    return proto;
  }
  return proto;
}

#define TCP_SYN 0x02
#define TCP_ACK 0x10

static __always_inline void fill_conn(struct ks_conn *c, const struct pkt *p, __u32 dir,
                                      __u32 proto) {
  c->dir = dir;
  c->proto = proto;
  c->family = p->family;
  __builtin_memcpy(c->addr, p->remote, 16);
  __builtin_memcpy(c->local_addr, p->local, 16);
  c->port = p->rport;
  c->local_port = p->lport;
}

static __always_inline void owner_of(struct ks_conn *c, const struct ks_owner *o) {
  if (!o) return;
  c->pid = o->pid;
  __builtin_memcpy(c->comm, o->comm, KS_NAME_LEN);
}

static __always_inline void fill_key(struct ks_flow_key *k, __u64 cookie, const struct ks_conn *c) {
  k->cookie = cookie;
  __builtin_memcpy(k->addr, c->addr, 16);
  k->port = c->port;
  k->family = c->family;
  k->dir = c->dir;
}

/* The storage of a socket that has none: one made before the programs were
 * attached (in a namespace the start-up walk did not see). Its owner is not
 * known; for a connected datagram socket, the sending process is (a send
 * runs in its context). */
static __always_inline struct ks_owner *earlier_socket(struct bpf_sock *sk, int egress) {
  struct ks_owner *o = bpf_sk_storage_get(&ks_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (!o) return 0;
  o->flags = KS_OWNER_EARLIER;
  if (sk->protocol != IPPROTO_TCP && sk->state == KS_TCP_ESTABLISHED) {
    o->flags |= KS_OWNER_CONNECTED;
    if (egress) {
      struct ks_conn c = {};
      current_owner(&c.pid, c.comm);
      o->pid = c.pid;
      __builtin_memcpy(o->comm, c.comm, KS_NAME_LEN);
    }
  }
  return o;
}

/* A packet of a TCP connection made before the programs were attached:
 * judged as its connection, for its owner, until one is allowed; from then
 * on it is like any connection judged at its start. */
static __always_inline int judge_earlier_tcp(struct __sk_buff *skb, struct ks_owner *o,
                                             const struct pkt *p, int unreadable) {
  struct ks_conn c = {};
  __u32 dir = (o->flags & KS_OWNER_INCOMING) ? 2 : (o->flags & KS_OWNER_OUTGOING) ? 1 : 3;
  fill_conn(&c, p, dir, IPPROTO_TCP);
  c.unreadable = unreadable;
  owner_of(&c, o);
  struct ks_flow_key k = {};
  fill_key(&k, bpf_get_socket_cookie(skb), &c);
  int blocked = 1;
  int pass = judge_verdict(&c, &k, &blocked);
  if (!blocked) o->flags &= ~KS_OWNER_EARLIER;
  return pass;
}

/* A packet whose transport header could not be reached, to or from a judged
 * socket: refused while filtering is on. */
static __always_inline int judge_unreadable(struct __sk_buff *skb, struct bpf_sock *sk,
                                            struct ks_owner *o, const struct pkt *p,
                                            __u32 dir) {
  struct ks_conn c = {};
  fill_conn(&c, p, dir, sk->protocol);
  c.port = 0;
  c.local_port = 0;
  c.unreadable = 1;
  owner_of(&c, o);
  struct ks_flow_key k = {};
  fill_key(&k, bpf_get_socket_cookie(skb), &c);
  return judge(&c, &k);
}

/* Incoming, at the socket the kernel delivers the packet to: a SYN to a
 * listener (a new connection), every datagram and echo reply that is not a
 * reply to a flow this socket started and that is allowed now, and every
 * packet of a connection made before the programs were attached (until one
 * is allowed); for the socket's owner. */
SEC("cgroup_skb/ingress")
int ks_ingress(struct __sk_buff *skb) {
  struct bpf_sock *sk = skb->sk;
  if (!sk) return 1;
  sk = bpf_sk_fullsock(sk);
  if (!sk || !judged_socket(sk->type, sk->protocol)) return 1;
  struct pkt p = {};
  int proto = parse(skb, 1, &p);
  if (proto == KS_NOT_IP) return 1;
  struct ks_owner *o = bpf_sk_storage_get(&ks_owners, sk, 0, 0);
  if (proto != (int)sk->protocol) return judge_unreadable(skb, sk, o, &p, 2);
  if (proto == IPPROTO_TCP) {
    if ((p.tcp_flags & (TCP_SYN | TCP_ACK)) != TCP_SYN) {
      /* The handshake's last ACK and whatever else comes to a listener
       * belong to connections judged at their SYN. */
      if (sk->state == KS_TCP_LISTEN) return 1;
      if (!o) o = earlier_socket(sk, 0);
      if (!o || !(o->flags & KS_OWNER_EARLIER)) return 1;
      return judge_earlier_tcp(skb, o, &p, 0);
    }
    struct ks_conn c = {};
    fill_conn(&c, &p, 2, IPPROTO_TCP);
    owner_of(&c, o);
    struct ks_flow_key k = {};
    fill_key(&k, bpf_get_socket_cookie(skb), &c);
    k.seq = p.seq;
    if (sk->state == KS_TCP_LISTEN) c.can_hold = KS_HOLD_AFTER_FILTER;
    int pass = judge(&c, &k);
    if (c.hold_id) return hold_flow(&c);
    return pass;
  }
  if (proto != IPPROTO_UDP && p.icmp_type != KS_ICMP_ECHO_REPLY &&
      p.icmp_type != KS_ICMPV6_ECHO_REPLY) {
    return judge_unreadable(skb, sk, o, &p, 2);  /* a ping socket gets echo replies only */
  }
  /* A reply to a flow this socket started, and that was allowed, is judged
   * as part of that flow, with the rules of now; any other datagram
   * (a reply to a refused send too) is judged as incoming. */
  struct ks_conn c = {};
  fill_conn(&c, &p, 1, proto);
  owner_of(&c, o);
  struct ks_flow_key k = {};
  fill_key(&k, bpf_get_socket_cookie(skb), &c);
  struct ks_flow *out = bpf_map_lookup_elem(&ks_flows, &k);
  if (out && !out->blocked && bpf_ktime_get_ns() - out->seen_ns < KS_FLOW_EXPIRY_NS) {
    return judge(&c, &k);
  }
  c.dir = 2;
  k.dir = 2;
  if (proto == IPPROTO_UDP) c.can_hold = KS_HOLD_AFTER_FILTER;
  int pass = judge(&c, &k);
  if (c.hold_id) return hold_flow(&c);
  return pass;
}

/* Outgoing: each datagram and echo request of a connected socket, for the
 * process that connected it, so that a rule change reaches a flow that
 * already exists (unconnected datagrams were judged at sendmsg); each echo
 * request of an unconnected ping socket, which no sendmsg hook sees, for the
 * process sending it; and each packet of a connection made before the
 * programs were attached, until one is allowed. */
SEC("cgroup_skb/egress")
int ks_egress(struct __sk_buff *skb) {
  struct bpf_sock *sk = skb->sk;
  if (!sk) return 1;
  sk = bpf_sk_fullsock(sk);
  if (!sk || !judged_socket(sk->type, sk->protocol)) return 1;
  struct ks_owner *o = bpf_sk_storage_get(&ks_owners, sk, 0, 0);
  int tcp = sk->protocol == IPPROTO_TCP;
  int udp = sk->protocol == IPPROTO_UDP;
  if (!o) {
    if (tcp && sk->state == KS_TCP_LISTEN) return 1;
    if (udp && sk->state != KS_TCP_ESTABLISHED) return 1;
    o = earlier_socket(sk, 1);
    if (!o) return 1;
  }
  if (tcp && !(o->flags & KS_OWNER_EARLIER)) return 1;
  if (udp && !(o->flags & KS_OWNER_CONNECTED)) return 1;
  struct pkt p = {};
  int proto = parse(skb, 0, &p);
  if (proto == KS_NOT_IP) return 1;
  if (proto != (int)sk->protocol) return judge_unreadable(skb, sk, o, &p, 1);
  if (tcp) return judge_earlier_tcp(skb, o, &p, 0);
  struct ks_conn c = {};
  fill_conn(&c, &p, 1, proto);
  if (p.family == AF_INET6) {
    struct ks_conn tmp = {};
    __u32 a[4];
    __builtin_memcpy(a, p.remote, 16);
    set_ip6(&tmp, a, c.addr);
    if (tmp.family == AF_INET) c.family = AF_INET;
  }
  if (o->flags & KS_OWNER_CONNECTED) {
    owner_of(&c, o);
  } else {
    current_owner(&c.pid, c.comm);
  }
  struct ks_flow_key k = {};
  fill_key(&k, bpf_get_socket_cookie(skb), &c);
  return judge(&c, &k);
}


/* Run once when the filter starts, so that sockets made before the programs
 * were attached have an owner too: first every socket file that a process
 * holds is noted by inode with that process (the first holder found), then
 * every TCP and UDP socket of this namespace without a recorded owner gets
 * the one noted for its inode. A socket the programs never saw is marked as
 * made before them: a TCP connection is judged at its next packets (as
 * incoming when a listener holds its local port, the listeners coming
 * first in the walk), a connected UDP socket at each datagram it sends. Not
 * pinned: they live for the walk only. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, __u64);
  __type(value, struct ks_owner);
} ks_holders SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, __u16);
  __type(value, __u8);
} ks_listening SEC(".maps");

SEC("iter/task_file")
int ks_note_holders(struct bpf_iter__task_file *ctx) {
  struct task_struct *task = ctx->task;
  struct file *file = ctx->file;
  if (!task || !file) return 0;
  if (!bpf_sock_from_file(file)) return 0;
  __u64 ino = file->f_inode->i_ino;
  struct ks_owner o = {};
  o.pid = ns_tgid(task);
  exec_name_of(task, o.comm);
  bpf_map_update_elem(&ks_holders, &ino, &o, BPF_NOEXIST);
  return 0;
}

static __always_inline void own(struct sock *sk, void *storage_sk, __u32 flags) {
  struct ks_owner *o = bpf_sk_storage_get(&ks_owners, storage_sk, 0, 0);
  if (!o) {
    o = bpf_sk_storage_get(&ks_owners, storage_sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!o) return;
    o->flags = flags;
  } else {
    o->flags |= flags & KS_OWNER_CONNECTED;
  }
  if (o->pid != 0) return;
  struct socket *so = sk->sk_socket;
  if (!so) return;
  __u64 ino = so->file->f_inode->i_ino;
  struct ks_owner *h = bpf_map_lookup_elem(&ks_holders, &ino);
  if (!h) return;
  o->pid = h->pid;
  __builtin_memcpy(o->comm, h->comm, KS_NAME_LEN);
}

SEC("iter/tcp")
int ks_own_tcp(struct bpf_iter__tcp *ctx) {
  struct sock_common *skc = ctx->sk_common;
  if (!skc) return 0;
  struct tcp_sock *tp = bpf_skc_to_tcp_sock(skc);
  if (!tp) return 0;
  struct sock *sk = (struct sock *)tp;
  __u16 port = sk->__sk_common.skc_num;
  if (sk->__sk_common.skc_state == KS_TCP_LISTEN) {
    __u8 one = 1;
    bpf_map_update_elem(&ks_listening, &port, &one, BPF_ANY);
    own(sk, tp, 0);
    return 0;
  }
  __u32 dir = bpf_map_lookup_elem(&ks_listening, &port) ? KS_OWNER_INCOMING : KS_OWNER_OUTGOING;
  own(sk, tp, KS_OWNER_EARLIER | dir);
  return 0;
}

SEC("iter/udp")
int ks_own_udp(struct bpf_iter__udp *ctx) {
  struct udp_sock *up = ctx->udp_sk;
  if (!up) return 0;
  struct sock *sk = (struct sock *)up;
  __u32 flags = KS_OWNER_EARLIER;
  if (sk->__sk_common.skc_state == KS_TCP_ESTABLISHED) flags |= KS_OWNER_CONNECTED;
  own(sk, up, flags);
  return 0;
}

/* The match of the hold rule (platform/netfilter/iptables.h) for Ask's held
 * flows: a socket filter the packet filter runs (xt_bpf, from its pin
 * KS_HELD_MATCH_PIN) on each UDP datagram and TCP SYN, in OUTPUT and INPUT,
 * from the IP header on. It matches a packet of a flow waiting for its
 * answer, either way (which hook runs it is not known here): the packet's
 * destination as the remote (a flow's own packets going out, and an
 * incoming one's), then its source (a reply, or a loopback connection's
 * SYN on its way out). It also matches the SYNs of a refused incoming
 * connection: the stand-in resets them (the ingress hook could only drop
 * them, and the client would try until it gives up). 1: send it to the
 * queue. */
static __always_inline int queued_flow(struct ks_held_key* k) {
  struct ks_held* h = bpf_map_lookup_elem(&ks_held_flows, k);
  if (!h) return 0;
  if (h->state == KS_HELD_WAITING) return 1;
  return k->proto == IPPROTO_TCP && h->state == KS_HELD_BLOCKED &&
         bpf_ktime_get_ns() - h->seen_ns < KS_FLOW_EXPIRY_NS;
}

SEC("socket")
int ks_held_match(struct __sk_buff* skb) {
  /* With Ask off (or filtering), nothing waits to be queued: the hooks give
   * a waiting flow the mode's verdict themselves. */
  __u32 zero = 0;
  struct ks_config* cfg = bpf_map_lookup_elem(&ks_config, &zero);
  if (!cfg || !cfg->ask || !cfg->enabled) return 0;
  struct pkt p = {};
  int proto = parse(skb, 0, &p);
  if (proto != IPPROTO_UDP && proto != IPPROTO_TCP) return 0;
  if (proto == IPPROTO_TCP && (p.tcp_flags & (TCP_SYN | TCP_ACK)) != TCP_SYN) return 0;
  struct ks_held_key k = {};
  k.family = p.family;
  k.proto = proto;
  __builtin_memcpy(k.addr, p.remote, 16);
  k.port = p.rport;
  k.local_port = p.lport;
  if (queued_flow(&k)) return 1;
  if (proto == IPPROTO_UDP) {
    k.local_port = 0;
    if (queued_flow(&k)) return 1;
  }
  __builtin_memcpy(k.addr, p.local, 16);
  k.port = p.lport;
  k.local_port = p.rport;
  return queued_flow(&k);
}
