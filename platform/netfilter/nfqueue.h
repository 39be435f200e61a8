// The netfilter packet queue (NFQUEUE): packets that an iptables rule sends
// to a numbered queue wait in the kernel until a program bound to that queue
// returns a verdict for each. The live filter binds one queue, reads the
// first bytes of each packet with its hook and the owning socket's uid, and
// accepts or drops it. Tests use the fake in nfqueue_fake.h.
#ifndef KESTRUNE_PLATFORM_NETFILTER_NFQUEUE_H_
#define KESTRUNE_PLATFORM_NETFILTER_NFQUEUE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/sys_result.h"

namespace kestrune {

// Netfilter hook numbers (linux/netfilter.h) that a queued packet reports.
inline constexpr uint8_t kHookLocalIn = 1;
inline constexpr uint8_t kHookLocalOut = 3;

// How many bytes of each packet are copied to user space: enough for an IPv6
// header, its usual extension headers and a TCP or UDP header.
inline constexpr size_t kQueueCopyRange = 256;

struct QueueConfig {
  uint16_t queue_num = 0;
  // Packets that may wait for a verdict at once; past that the kernel either
  // drops new ones or, with fail_open, accepts them undecided.
  uint32_t max_len = 1024;
  bool fail_open = true;  // NFQA_CFG_F_FAIL_OPEN
  bool uid_gid = true;    // NFQA_CFG_F_UID_GID: report the socket owner's ids
  // Packet-mark bits the verdicts set: `judged_mark` on every accepted packet
  // (a rule further on counts those that passed without it), `reject_mark`
  // on a packet sent back through its chain to be rejected (kReject). 0
  // leaves the mark alone.
  uint32_t judged_mark = 0;
  uint32_t reject_mark = 0;
  // When not 0, the same socket also takes the packet-log (NFLOG) group of
  // this number, whose packets are counted as passed unjudged (see
  // QueueCounters::unjudged).
  uint16_t unjudged_log_group = 0;
};

// What the kernel counted for the queue. Every field counts from Open.
struct QueueCounters {
  // Packets the log group reported: those a rule saw pass without a verdict
  // of ours (the queue was full, or nobody read it).
  uint64_t unjudged = 0;
  // Packets the kernel dropped undecided: the queue full without fail-open
  // (queue_dropped), or not deliverable to the socket (queue_user_dropped).
  uint64_t dropped = 0;
  // Packets waiting for a verdict now.
  uint32_t waiting = 0;
};

// One packet waiting for its verdict.
struct QueuedPacket {
  uint32_t id = 0;           // the kernel's packet id, echoed in the verdict
  uint16_t hw_protocol = 0;  // ETH_P_IP (0x0800) or ETH_P_IPV6 (0x86dd)
  uint8_t hook = 0;          // kHookLocalIn or kHookLocalOut
  bool has_uid = false;
  uint32_t uid = 0;  // owner of the sending socket (outgoing packets)
  bool has_gid = false;
  uint32_t gid = 0;
  uint32_t mark = 0;    // the packet's mark (NFQA_MARK) when it was queued
  uint16_t length = 0;  // bytes valid in data (at most kQueueCopyRange)
  uint8_t data[kQueueCopyRange];
  // When the packet was read from the queue (steady clock).
  std::chrono::steady_clock::time_point received;
};

// kReject sends the packet back through its chain (NF_REPEAT) with the
// reject mark added, where a rule rejects it; without a reject mark it is
// kDrop. kHold sends it back through its chain with its mark replaced by
// the verdict's `mark` (a rule then sends it to another queue, where it
// waits: Ask).
enum class QueueVerdict { kAccept, kDrop, kReject, kHold };

class PacketQueue {
 public:
  virtual ~PacketQueue() = default;

  // Opens the netlink socket in the calling thread's network namespace, binds
  // queue config.queue_num and sets its copy range, length and flags, and
  // binds the log group when one is given. Fails with EPERM without
  // CAP_NET_ADMIN, EBUSY when another program holds the queue or the group,
  // EINVAL when already open. Not thread-safe against other calls.
  virtual SysResult Open(const QueueConfig& config) = 0;

  // Waits up to timeout_ms (0: do not wait) for packets and appends every
  // packet of one read to *out. Returns the number appended; 0 on time-out.
  // Fails with ENOBUFS when the kernel could not deliver packets because the
  // socket's buffer was full (with fail_open those packets were accepted
  // undecided; the queue keeps working), EBADF when not open. One reader
  // thread at a time.
  virtual SysResult Receive(std::vector<QueuedPacket>* out, int timeout_ms) = 0;

  // Returns the verdict for packet `id`, whose mark was `mark` when it was
  // queued (the mark bits of the configuration are added to it; for kHold,
  // `mark` is the packet's new mark). Safe to
  // call from any thread, also while another thread waits in Receive. Fails
  // with the send's errno.
  virtual SysResult SetVerdict(uint32_t id, QueueVerdict verdict, uint32_t mark) = 0;

  // Fills *out with the counts so far: the log group's packets (as Receive
  // met them) and the kernel's own figures for the queue
  // (/proc/net/netfilter/nfnetlink_queue). Fails with EBADF when not open,
  // ENOENT when the kernel does not list the queue. Call from the thread
  // that calls Receive.
  virtual SysResult ReadCounters(QueueCounters* out) = 0;

  // A descriptor that polls readable when packets may wait (-1 while not
  // open), for a reader that waits in an event loop and calls Receive with
  // timeout 0. Packets Open met on its way are there without it: call
  // Receive once after Open.
  virtual int fd() const = 0;

  // Unbinds the queue and closes the socket; packets still waiting are then
  // accepted by the kernel (the rules carry --queue-bypass). Idempotent.
  virtual void Close() = 0;
};

// Returns a new, unopened queue on libnetfilter_queue and libmnl. The caller
// owns it.
std::unique_ptr<PacketQueue> NewPacketQueue();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_NETFILTER_NFQUEUE_H_
