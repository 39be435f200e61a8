#include "platform/netfilter/nfqueue.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// <netinet/in.h> must come before <linux/netfilter.h>, or the two disagree
// about the in_addr declarations.
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <linux/netfilter/nfnetlink_queue.h>

#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

#include <atomic>
#include <mutex>

namespace kestrune {
namespace {

// Large enough for any one netlink message of a queued packet (the copy range
// plus the attributes) and for an error acknowledgement.
constexpr size_t kRecvBufferSize = 8192;
// The socket's receive buffer holds the packets that wait for us; at least a
// full queue of them, so that overflow shows up at the queue length (where
// fail-open applies) rather than in the socket.
constexpr int kSocketBufferBytes = 8 << 20;
// Packets taken in one Receive call, so that one busy queue cannot starve the
// caller's other duties for long.
constexpr int kMaxPacketsPerReceive = 64;
// The log group hands its packets over in batches of this many, or after
// this long (hundredths of a second), whichever comes first.
constexpr uint32_t kLogBatch = 64;
constexpr uint32_t kLogFlushCentiseconds = 10;

// Starts a message of the packet-log subsystem for `group` in buf.
struct nlmsghdr* LogMessagePut(char* buf, uint16_t type, uint16_t group) {
  struct nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_ULOG << 8) | type);
  nlh->nlmsg_flags = NLM_F_REQUEST;
  auto* nfg = static_cast<struct nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(struct nfgenmsg)));
  nfg->nfgen_family = AF_UNSPEC;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = htons(group);
  return nlh;
}

class LinuxPacketQueue : public PacketQueue {
 public:
  ~LinuxPacketQueue() override { Close(); }

  SysResult Open(const QueueConfig& config) override {
    if (nl_ != nullptr) return SysResult::Fail(EINVAL);
    nl_ = mnl_socket_open(NETLINK_NETFILTER);
    if (nl_ == nullptr) return SysResult::Fail(errno);
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return FailOpen(errno);
    portid_ = mnl_socket_get_portid(nl_);
    queue_num_ = config.queue_num;
    int fd = mnl_socket_get_fd(nl_);
    int bytes = kSocketBufferBytes;
    // SO_RCVBUFFORCE passes the system's limit with CAP_NET_ADMIN, which
    // binding a queue needs anyway; SO_RCVBUF is the fallback.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }

    char buf[MNL_SOCKET_BUFFER_SIZE];
    struct nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue_num_);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
    if (int err = SendAndAck(nlh); err != 0) return FailOpen(err);

    nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue_num_);
    nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, static_cast<int>(kQueueCopyRange));
    nfq_nlmsg_cfg_put_qmaxlen(nlh, config.max_len);
    uint32_t flags = 0;
    if (config.fail_open) flags |= NFQA_CFG_F_FAIL_OPEN;
    if (config.uid_gid) flags |= NFQA_CFG_F_UID_GID;
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID));
    if (int err = SendAndAck(nlh); err != 0) return FailOpen(err);
    judged_mark_ = config.judged_mark;
    reject_mark_ = config.reject_mark;
    unjudged_ = 0;

    if (config.unjudged_log_group != 0) {
      // The log group's packets come to this socket as well: only their
      // number matters, so only their metadata is copied.
      log_group_ = config.unjudged_log_group;
      nlh = LogMessagePut(buf, NFULNL_MSG_CONFIG, log_group_);
      struct nfulnl_msg_config_cmd cmd = {NFULNL_CFG_CMD_BIND};
      mnl_attr_put(nlh, NFULA_CFG_CMD, sizeof cmd, &cmd);
      if (int err = SendAndAck(nlh); err != 0) return FailOpen(err);
      nlh = LogMessagePut(buf, NFULNL_MSG_CONFIG, log_group_);
      struct nfulnl_msg_config_mode mode = {};
      mode.copy_mode = NFULNL_COPY_META;
      mnl_attr_put(nlh, NFULA_CFG_MODE, sizeof mode, &mode);
      mnl_attr_put_u32(nlh, NFULA_CFG_QTHRESH, htonl(kLogBatch));
      mnl_attr_put_u32(nlh, NFULA_CFG_TIMEOUT, htonl(kLogFlushCentiseconds));
      if (int err = SendAndAck(nlh); err != 0) return FailOpen(err);
    }
    return SysResult::Ok();
  }

  int fd() const override { return nl_ != nullptr ? mnl_socket_get_fd(nl_) : -1; }

  SysResult Receive(std::vector<QueuedPacket>* out, int timeout_ms) override {
    if (nl_ == nullptr) return SysResult::Fail(EBADF);
    long appended = 0;
    // Packets that arrived while Open waited for its acknowledgements.
    for (auto& p : pending_) {
      out->push_back(p);
      ++appended;
    }
    pending_.clear();
    if (overflowed_) {
      overflowed_ = false;
      if (appended == 0) return SysResult::Fail(ENOBUFS);
    }
    if (appended > 0) timeout_ms = 0;
    int fd = mnl_socket_get_fd(nl_);
    struct pollfd pfd = {fd, POLLIN, 0};
    int rc;
    do {
      rc = poll(&pfd, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return SysResult::Fail(errno);
    if (rc == 0) return SysResult::Ok(appended);
    alignas(struct nlmsghdr) char buf[kRecvBufferSize];
    for (int i = 0; i < kMaxPacketsPerReceive; ++i) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == ENOBUFS) {
          // Reported once per overflow; the socket stays usable.
          if (appended == 0) return SysResult::Fail(ENOBUFS);
          overflowed_ = true;
          break;
        }
        if (appended == 0) return SysResult::Fail(errno);
        break;
      }
      appended += ParseMessages(buf, static_cast<size_t>(n), out, nullptr);
    }
    return SysResult::Ok(appended);
  }

  SysResult SetVerdict(uint32_t id, QueueVerdict verdict, uint32_t mark) override {
    if (nl_ == nullptr) return SysResult::Fail(EBADF);
    char buf[256];
    struct nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, queue_num_);
    int nf = NF_DROP;
    uint32_t new_mark = mark;
    if (verdict == QueueVerdict::kAccept) {
      nf = NF_ACCEPT;
      new_mark = (new_mark & ~reject_mark_) | judged_mark_;
    } else if (verdict == QueueVerdict::kReject && reject_mark_ != 0) {
      // Through the chain once more, where the rule for the mark rejects it.
      nf = NF_REPEAT;
      new_mark |= reject_mark_;
    } else if (verdict == QueueVerdict::kHold) {
      nf = NF_REPEAT;  // through the chain again, with the hold's mark
    }
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), nf);
    // A hold's mark is the verdict's own.
    if (verdict == QueueVerdict::kHold || new_mark != mark) nfq_nlmsg_verdict_put_mark(nlh, new_mark);
    // A plain send on the datagram socket: concurrent senders do not mix.
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return SysResult::Fail(errno);
    return SysResult::Ok();
  }

  SysResult ReadCounters(QueueCounters* out) override {
    if (nl_ == nullptr) return SysResult::Fail(EBADF);
    out->unjudged = unjudged_;
    // One line per queue of this network namespace: number, peer, waiting,
    // copy mode, copy range, dropped (full), user dropped (socket), last id.
    int fd = open("/proc/net/netfilter/nfnetlink_queue", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysResult::Fail(errno);
    char text[4096];
    ssize_t n;
    do {
      n = read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    close(fd);
    if (n < 0) return SysResult::Fail(err);
    text[n] = '\0';
    for (char* line = text; line != nullptr && *line != '\0';) {
      char* next = strchr(line, '\n');
      if (next != nullptr) *next++ = '\0';
      unsigned num, portid, total, mode, range, dropped, user_dropped;
      if (sscanf(line, "%u %u %u %u %u %u %u", &num, &portid, &total, &mode, &range, &dropped,
                 &user_dropped) == 7 &&
          num == queue_num_) {
        out->waiting = total;
        out->dropped = uint64_t{dropped} + user_dropped;
        return SysResult::Ok();
      }
      line = next;
    }
    return SysResult::Fail(ENOENT);
  }

  void Close() override {
    if (nl_ == nullptr) return;
    char buf[256];
    struct nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue_num_);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_UNBIND);
    // Closing the socket unbinds as well; the explicit command just makes it
    // happen before any later rule change.
    mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len);
    if (log_group_ != 0) {
      nlh = LogMessagePut(buf, NFULNL_MSG_CONFIG, log_group_);
      struct nfulnl_msg_config_cmd cmd = {NFULNL_CFG_CMD_UNBIND};
      mnl_attr_put(nlh, NFULA_CFG_CMD, sizeof cmd, &cmd);
      mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len);
      log_group_ = 0;
    }
    mnl_socket_close(nl_);
    nl_ = nullptr;
    pending_.clear();
  }

 private:
  SysResult FailOpen(int err) {
    mnl_socket_close(nl_);
    nl_ = nullptr;
    pending_.clear();
    log_group_ = 0;
    return SysResult::Fail(err);
  }

  // Sends a request with NLM_F_ACK and waits for its acknowledgement; packet
  // messages read meanwhile are kept for the next Receive. Returns 0 or the
  // positive errno of the kernel's answer or of the socket.
  int SendAndAck(struct nlmsghdr* nlh) {
    nlh->nlmsg_flags |= NLM_F_ACK;
    nlh->nlmsg_seq = ++seq_;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return errno;
    int fd = mnl_socket_get_fd(nl_);
    alignas(struct nlmsghdr) char buf[kRecvBufferSize];
    for (int tries = 0; tries < 1000; ++tries) {
      struct pollfd pfd = {fd, POLLIN, 0};
      int rc = poll(&pfd, 1, 2000);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return errno;
      if (rc == 0) return ETIMEDOUT;
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == ENOBUFS) {
          overflowed_ = true;
          continue;
        }
        return errno;
      }
      int ack = -1;
      ParseMessages(buf, static_cast<size_t>(n), &pending_, &ack);
      if (ack >= 0) return ack;
    }
    return ETIMEDOUT;
  }

  // Walks the netlink messages of one datagram. Packet messages are appended
  // to *out (the count is returned); an acknowledgement of our current
  // sequence number stores its errno (0 for success) in *ack when given.
  long ParseMessages(char* buf, size_t n, std::vector<QueuedPacket>* out, int* ack) {
    long appended = 0;
    int len = static_cast<int>(n);
    for (struct nlmsghdr* nlh = reinterpret_cast<struct nlmsghdr*>(buf); mnl_nlmsg_ok(nlh, len);
         nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        if (ack == nullptr || nlh->nlmsg_seq != seq_) continue;
        if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(struct nlmsgerr))) {
          *ack = EPROTO;
          continue;
        }
        auto* err = static_cast<const struct nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
        *ack = err->error < 0 ? -err->error : err->error;
        continue;
      }
      if (NFNL_SUBSYS_ID(nlh->nlmsg_type) == NFNL_SUBSYS_ULOG) {
        if (NFNL_MSG_TYPE(nlh->nlmsg_type) == NFULNL_MSG_PACKET) ++unjudged_;
        continue;
      }
      if (NFNL_SUBSYS_ID(nlh->nlmsg_type) != NFNL_SUBSYS_QUEUE ||
          NFNL_MSG_TYPE(nlh->nlmsg_type) != NFQNL_MSG_PACKET) {
        continue;
      }
      QueuedPacket p;
      if (ParsePacketMessage(nlh, &p)) {
        out->push_back(p);
        ++appended;
      }
    }
    return appended;
  }

  static bool ParsePacketMessage(const struct nlmsghdr* nlh, QueuedPacket* p) {
    struct nlattr* attr[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(nlh, attr) < 0) return false;
    if (attr[NFQA_PACKET_HDR] == nullptr ||
        mnl_attr_get_payload_len(attr[NFQA_PACKET_HDR]) < sizeof(struct nfqnl_msg_packet_hdr)) {
      return false;
    }
    auto* ph = static_cast<const struct nfqnl_msg_packet_hdr*>(
        mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
    p->id = ntohl(ph->packet_id);
    p->hw_protocol = ntohs(ph->hw_protocol);
    p->hook = ph->hook;
    if (attr[NFQA_UID] != nullptr && mnl_attr_get_payload_len(attr[NFQA_UID]) >= 4) {
      p->has_uid = true;
      p->uid = ntohl(mnl_attr_get_u32(attr[NFQA_UID]));
    }
    if (attr[NFQA_MARK] != nullptr && mnl_attr_get_payload_len(attr[NFQA_MARK]) >= 4) {
      p->mark = ntohl(mnl_attr_get_u32(attr[NFQA_MARK]));
    }
    if (attr[NFQA_GID] != nullptr && mnl_attr_get_payload_len(attr[NFQA_GID]) >= 4) {
      p->has_gid = true;
      p->gid = ntohl(mnl_attr_get_u32(attr[NFQA_GID]));
    }
    p->length = 0;
    if (attr[NFQA_PAYLOAD] != nullptr) {
      size_t len = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
      if (len > kQueueCopyRange) len = kQueueCopyRange;
      memcpy(p->data, mnl_attr_get_payload(attr[NFQA_PAYLOAD]), len);
      p->length = static_cast<uint16_t>(len);
    }
    p->received = std::chrono::steady_clock::now();
    return true;
  }

  struct mnl_socket* nl_ = nullptr;
  unsigned portid_ = 0;
  uint16_t queue_num_ = 0;
  uint32_t seq_ = 0;
  bool overflowed_ = false;
  std::vector<QueuedPacket> pending_;
  uint32_t judged_mark_ = 0;
  uint32_t reject_mark_ = 0;
  uint16_t log_group_ = 0;
  uint64_t unjudged_ = 0;  // the log group's packets read so far
};

}  // namespace

std::unique_ptr<PacketQueue> NewPacketQueue() { return std::make_unique<LinuxPacketQueue>(); }

}  // namespace kestrune
