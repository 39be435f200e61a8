/* The layout of the kernel filter's maps and events, shared by the BPF
 * programs (C, compiled with clang -target bpf) and the user side (C++).
 * Every field is in host byte order unless its comment says otherwise. */
#ifndef KESTRUNE_PLATFORM_BPF_FILTER_MAPS_H_
#define KESTRUNE_PLATFORM_BPF_FILTER_MAPS_H_

#include <linux/types.h>

#define KS_NAME_LEN 16        /* a command name with its NUL */
#define KS_DIGEST_LEN 48      /* a digest's text, zero padded */
#define KS_MAX_NAMES 16384
/* Keys of the rule map: each rule takes one or two per family (two with a
 * digest), twice over while a name's rules are replaced. */
#define KS_MAX_RULE_KEYS 262144
#define KS_RANGES_PER_CHUNK 64 /* scanned rules in one value of the range map */
#define KS_MAX_RANGE_CHUNKS 1024 /* chunks one name may have (65,536 rules) */
#define KS_MAX_DIGESTS 16384
#define KS_MAX_PROCS 65536
#define KS_MAX_FLOWS 65536
#define KS_RING_BYTES (8u << 20)
#define KS_FLOW_EXPIRY_NS (60ull * 1000000000ull)
/* IPv6 extension headers followed to the transport header; a packet with
 * more is unreadable (well above real traffic, which has a few at most). */
#define KS_MAX_EXT_HEADERS 32

/* A rule as the user side describes it to the loader (kernel_filter.h),
 * which files it in the maps below. Address and port matching of a rule. */
enum ks_match { KS_NEVER = 0, KS_ANY = 1, KS_RANGE = 2 };

struct ks_rule {
  __u8 addr6[16]; /* the exact IPv6 address when v6 is KS_RANGE */
  __u8 digest[KS_DIGEST_LEN];
  __u8 lo[4];     /* IPv4 octet ranges when v4 is KS_RANGE */
  __u8 hi[4];
  __u16 plo;      /* port range when port is KS_RANGE */
  __u16 phi;
  __u8 v4;        /* enum ks_match, against IPv4 remotes */
  __u8 v6;        /* KS_NEVER, KS_ANY or KS_RANGE meaning "exactly addr6" */
  __u8 port;      /* enum ks_match, against the remote port */
  __u8 has_digest; /* 1: with the digest check on, the process's digest must equal digest */
  __u32 id;        /* the stand-in's id of the entry, reported when the rule matches */
  __u32 order;     /* its place in the list: of the rules that match, the lowest order wins */
};

/* Switches. One element at index 0. */
struct ks_config {
  __u32 enabled;
  __u32 block_all_out;
  __u32 whitelist;
  __u32 block_incoming;
  __u32 check_hash;
  __u32 observe; /* allow everything, report the verdict it would have had */
  /* Ask: an outgoing TCP connect that no rule matches and no answer
   * decides is held (the socket marked, see KS_ASK_MARK) until the
   * stand-in answers it. Set only while the stand-in holds the queue that
   * the marked packets go to. */
  __u32 ask;
  /* ... and with it, IPv6 ones too: set only while the hold rules of
   * IPv6 are in place as well (else an IPv6 one gets the mode's verdict for
   * no match, rather than pass unheld). */
  __u32 ask_v6;
};

/* Ask. A held connect's socket carries the mark KS_ASK_MARK | its id (1 to
 * KS_ASK_ID_MASK, the programs' count of held connects) until it is
 * established; a packet-filter rule sends its SYNs to the stand-in's queue,
 * where they wait for the answer. */
#define KS_ASK_MARK 0x10000000u
#define KS_ASK_ID_MASK 0x00ffffffu
#define KS_MAX_ANSWERS 4096

/* Ask's held flows: UDP flows (either way) and incoming TCP connections,
 * which no mark can hold (a datagram leaves before the sendmsg hook's mark
 * takes effect; an incoming SYN reaches the programs after the packet
 * filter). The hook that asks files the flow here by its tuple; the
 * program ks_held_match (pinned beside the maps as KS_HELD_MATCH_PIN)
 * matches the packets of a waiting flow for the packet-filter rule that
 * sends them to the stand-in's queue; the stand-in writes the answer here
 * before it gives the waiting packets their verdict, and the flow's later
 * packets are decided by it (an answer for this flow: it expires with the
 * flow, KS_FLOW_EXPIRY_NS after its last packet). */
#define KS_MAX_HELD_FLOWS 65536
#define KS_HELD_MATCH_PIN "ks_held_match"
struct ks_held_key {
  __u8 addr[16];    /* remote; IPv4 in the first 4 bytes */
  __u16 port;       /* remote, host order */
  __u16 local_port; /* host order; 0: a connected UDP socket not bound at its connect */
  __u8 family;
  __u8 proto; /* IPPROTO_UDP or IPPROTO_TCP */
  __u8 pad[2];
};
enum ks_held_state { KS_HELD_WAITING = 0, KS_HELD_ALLOWED = 1, KS_HELD_BLOCKED = 2 };
struct ks_held {
  __u64 seen_ns; /* when it was asked, answered, or last decided by its answer */
  __u32 id;      /* the hold's id, as in KS_ASK_MARK | id */
  __u32 state;   /* enum ks_held_state */
};

/* An answer the programs apply where no rule matched: by command name
 * (until the filter restarts, or for good) or by process (until it quits;
 * a process's new children inherit it, its end removes it). */
struct ks_answer {
  __u32 blocked;
  __u32 pad;
};

/* How the programs find a name's rules without looking at each one.
 *
 * Rules whose address is any, an exact address or a prefix of whole octets
 * (10.*.*.*, 10.1.*.*) and whose port is any or exact are found by hash: the
 * rule map's key is the name, the address masked to the prefix, the port (0
 * for any) and the kind, which says the family, the prefix and whether the
 * port counts. A connection looks up each kind the name has (the names
 * map's bits), at most ten for IPv4 and four for IPv6, whatever the number
 * of rules. The value is the first rule (lowest order) of that key, and the
 * first without a digest; a key with a digest id holds the first rule with
 * that digest. With the digest check off the first of all counts; with it
 * on, the first without a digest or with the process's digest.
 * Every other rule (octet ranges inside an octet, port ranges) is in the
 * name's range chunks, by the first octet they allow and then by order,
 * scanned only up to the best order the keys gave.
 * A name's rules change by writing a new generation's keys and chunks first
 * and then the names map's element, so a program sees the old rules or the
 * new, never a mix; one rule added or removed changes its keys in place. */
enum ks_kind_len { /* the kind is len * 2 + (port exact ? 1 : 0) */
  KS_LEN_V4_0 = 0, KS_LEN_V4_8 = 1, KS_LEN_V4_16 = 2, KS_LEN_V4_24 = 3, KS_LEN_V4_32 = 4,
  KS_LEN_V6_ANY = 5, KS_LEN_V6_128 = 6,
};
#define KS_KINDS 14
#define KS_ORDER_NONE 0xffffffffu

struct ks_name_key {
  char name[KS_NAME_LEN];
};
struct ks_name_value {
  __u32 gen;          /* of the rule keys */
  __u32 kinds;        /* bit (1 << kind): the name has keys of that kind */
  __u32 digest_kinds; /* ... and keys with a digest id of that kind */
  __u32 range_gen;    /* of the range chunks */
  __u32 range_chunks; /* of every bucket; 0: the name has no scanned rules */
  __u32 digests;      /* 1: some rule of the name has a digest */
};
struct ks_rule_key {
  char name[KS_NAME_LEN];
  __u32 gen;
  __u32 digest;    /* the digest's id (digest map), 0 for the key of every rule */
  __u8 addr[16];   /* masked to the prefix; IPv4 in the first 4 bytes */
  __u16 port;      /* 0 when the port is any */
  __u8 kind;
  __u8 pad;
};
struct ks_rule_slot {
  __u32 first;    /* order of the first rule of the key, KS_ORDER_NONE: none */
  __u32 first_id;
  __u32 plain;    /* digest id 0 only: the first rule without a digest */
  __u32 plain_id;
};
/* A scanned rule. */
enum ks_range_mode { KS_RANGE_V4 = 1, KS_RANGE_V6_ANY = 2, KS_RANGE_V6_EXACT = 3 };
struct ks_range_rule {
  __u8 addr[16];  /* KS_RANGE_V4: lo[4] then hi[4]; KS_RANGE_V6_EXACT: the address */
  __u16 plo;
  __u16 phi;
  __u8 mode;      /* enum ks_range_mode */
  __u8 pad[3];
  __u32 digest;   /* the digest's id, 0: none */
  __u32 order;
  __u32 id;
};
/* The scanned rules of a name are filed by the first octet they allow
 * (0-255: IPv4 rules whose first octet is one value), in KS_RANGE_WIDE
 * (other IPv4 rules) and in KS_RANGE_V6; a connection scans its own first
 * octet's chunks and the wide ones, or the IPv6 ones. A bucket's chunks are
 * numbered from 0. */
#define KS_RANGE_WIDE 256
#define KS_RANGE_V6 257
struct ks_range_key {
  char name[KS_NAME_LEN];
  __u32 gen;
  __u32 bucket;
  __u32 chunk;
};
struct ks_range_chunk {
  __u32 count;
  /* What any rule of the chunk allows at most: each octet's and the port's
   * lowest and highest (IPv4 octets 0-255 in the IPv6 bucket); a
   * connection outside skips the chunk. */
  __u16 plo;
  __u16 phi;
  __u8 lo[4];
  __u8 hi[4];
  struct ks_range_rule rules[KS_RANGES_PER_CHUNK];
};
/* Digest map: a digest text (zero padded) -> its id in the keys above. */
struct ks_digest_key {
  __u8 digest[KS_DIGEST_LEN];
};

/* Hits map: a rule's id -> the connections and flows it decided and when
 * it last did (bpf_ktime_get_ns), per CPU. The loader makes each rule's
 * element with the rule, at zero (so the programs only look up), and
 * removes it with the rule. */
#define KS_MAX_HIT_RULES 65536
struct ks_hits {
  __u64 count;
  __u64 last_ns;
};

/* The pid of a process outside the filter's pid namespace, in events and
 * socket owners: no process has it, and the process list never holds it. */
#define KS_PID_OUTSIDE 0xffffffffu
/* Levels of pid namespaces the kernel nests at most. */
#define KS_PID_LEVELS 32

/* Process list: pid (in the filter's pid namespace) -> digest text. */
struct ks_proc {
  __u8 digest[KS_DIGEST_LEN];
};

/* Counters, one array element each. */
enum ks_stat {
  KS_STAT_LOST_EVENTS = 0,
  KS_STAT_JUDGED = 1,
  KS_STAT_BLOCKED = 2,
  KS_STAT_ASK_SEQ = 3, /* the last id given to a held connect */
  KS_STAT_COUNT = 4,
};

/* Owner of a socket, kept in socket storage from its creation, bind or
 * connect, for the packets that arrive at it or leave it later. */
struct ks_owner {
  __u32 pid;
  __u32 flags; /* KS_OWNER_* */
  char comm[KS_NAME_LEN];
};

/* ks_owner.flags. A socket with no storage at all was made before the
 * programs were attached (every later one gets it at creation, an accepted
 * one when it is established). */
#define KS_OWNER_CONNECTED 1u /* a connected datagram socket: each datagram judged at egress */
#define KS_OWNER_EARLIER 2u   /* made before the programs were attached: a TCP connection is
                                 judged at each packet until one is allowed */
#define KS_OWNER_INCOMING 4u  /* with EARLIER: a connection accepted by a listener */
#define KS_OWNER_OUTGOING 8u  /* with EARLIER: a connection it made; neither bit: not known */
#define KS_OWNER_ACCEPTED 16u /* accepted while the programs were attached: judged at its SYN */
#define KS_OWNER_HELD 32u     /* a held connect: its ask mark goes when it is established */

/* Datagram flows and incoming SYNs already reported. */
struct ks_flow_key {
  __u64 cookie;   /* the socket's */
  __u8 addr[16];  /* remote; IPv4 in the first 4 bytes */
  __u32 seq;      /* TCP: the SYN's sequence number; UDP: 0 */
  __u16 port;     /* remote */
  __u8 family;
  __u8 dir;       /* KS_DIR_OUT or KS_DIR_IN */
};
struct ks_flow {
  __u64 seen_ns;
  __u32 blocked;
  __u32 pad;
};

/* Why a connection got its verdict: the stand-in's VerdictReason, value for
 * value. */
enum ks_reason {
  KS_REASON_FILTER_OFF = 0,
  KS_REASON_BLOCK_ALL_OUT = 1,
  KS_REASON_BLOCK_INCOMING = 2,
  KS_REASON_WHITELIST_MATCH = 3,
  KS_REASON_WHITELIST_NO_MATCH = 4,
  KS_REASON_LIST_MATCH = 5,
  KS_REASON_LIST_NO_MATCH = 6,
  /* 7 is the stand-in's own (an owner it could not find) */
  KS_REASON_UNREADABLE = 8, /* the transport header could not be reached: refused */
  /* Ask: held for an answer (the event is the question; ks_event.rule is
   * the held connect's id), and decided by an answer kept in the kernel. */
  KS_REASON_ASKED = 9,
  KS_REASON_ANSWERED = 10,
};

/* Directions of a connection (ks_event.dir, ks_flow_key.dir): the filter's
 * record's kinds, and both bits for one whose direction is not known (an
 * event of it is reported as outgoing). */
#define KS_DIR_OUT 1
#define KS_DIR_IN 2
#define KS_DIR_UNKNOWN 3

/* One judged connection or flow, from the programs to the stand-in, which
 * makes the filter's 148-byte connection event record of it. */
struct ks_event {
  __u8 remote[16]; /* IPv4 in the first 4 bytes */
  __u8 local[16];
  char comm[KS_NAME_LEN];
  __u8 digest[KS_DIGEST_LEN]; /* the process list's digest for the pid, zero padded */
  __u32 pid;
  __u32 rule;       /* the id of the rule that matched (ks_rule.id), 0 when none did */
  __u16 port;       /* remote, host order */
  __u16 local_port;
  __u8 dir;         /* KS_DIR_OUT, KS_DIR_IN or KS_DIR_UNKNOWN */
  __u8 family;      /* AF_INET or AF_INET6 */
  __u8 proto;       /* IPPROTO_TCP or IPPROTO_UDP */
  __u8 blocked;     /* the verdict, also in observe mode */
  __u8 reason;      /* enum ks_reason */
  __u8 pad[3];
};

#endif /* KESTRUNE_PLATFORM_BPF_FILTER_MAPS_H_ */
