#include "platform/netfilter/sock_diag.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <libmnl/libmnl.h>

#include <vector>

namespace kestrune {
namespace {

// One address of /proc/net/icmp{,6}: the 32-bit words of the address each
// written as 8 hex digits of the word as it lies in memory (so 127.0.0.1
// reads 0100007F on this machine).
bool ParseProcAddress(const std::string& hex, size_t words, uint8_t* out) {
  if (hex.size() != words * 8) return false;
  for (size_t w = 0; w < words; ++w) {
    char* end = nullptr;
    std::string part = hex.substr(w * 8, 8);
    unsigned long v = strtoul(part.c_str(), &end, 16);
    if (end == nullptr || *end != '\0') return false;
    uint32_t word = static_cast<uint32_t>(v);
    memcpy(out + w * 4, &word, 4);
  }
  return true;
}

// Reads the whole of an open /proc file from its start; "" on failure.
std::string ReadFromStart(int fd) {
  std::string text;
  if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (16u << 20)) break;
  }
  return text;
}

class NetlinkSocketDiag : public SocketDiag {
 public:
  ~NetlinkSocketDiag() override { Close(); }

  SysResult Open() override {
    if (nl_ != nullptr) return SysResult::Fail(EINVAL);
    // Opened now: the files stay bound to this thread's namespace.
    ping4_fd_ = open("/proc/thread-self/net/icmp", O_RDONLY | O_CLOEXEC);
    ping6_fd_ = open("/proc/thread-self/net/icmp6", O_RDONLY | O_CLOEXEC);
    nl_ = mnl_socket_open(NETLINK_SOCK_DIAG);
    if (nl_ == nullptr) return SysResult::Fail(errno);
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
      int err = errno;
      Close();
      return SysResult::Fail(err);
    }
    // The kernel answers at once; the time-out only guards against a reply
    // that never comes, which must not hold a packet for long.
    struct timeval tv = {0, 200 * 1000};
    setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return SysResult::Ok();
  }

  SysResult Lookup(const SocketTuple& tuple, SocketInfo* out) override {
    if (nl_ == nullptr) return SysResult::Fail(EBADF);
    if (tuple.protocol == IPPROTO_ICMP || tuple.protocol == IPPROTO_ICMPV6) {
      std::string listing = ReadFromStart(tuple.family == AF_INET6 ? ping6_fd_ : ping4_fd_);
      return FindPingSocket(listing, tuple, out) ? SysResult::Ok() : SysResult::Fail(ENOENT);
    }
    if (tuple.protocol == IPPROTO_UDP) {
      // The UDP lookup takes the source as the remote end and the
      // destination as the local one (the reverse of TCP's, an old quirk of
      // the kernel); the other order is tried too in case a kernel fixes it.
      SysResult r = Query(tuple, /*local_is_src=*/false, out);
      if (r.ok() || r.error != ENOENT) return r;
      return Query(tuple, /*local_is_src=*/true, out);
    }
    SysResult r = Query(tuple, /*local_is_src=*/true, out);
    if (r.ok() && out->inode == 0) {
      // A connection in TIME_WAIT with the same addresses answers first and
      // has no inode; an incoming SYN belongs to the listener, which a lookup
      // with no remote end finds.
      SocketTuple listener = tuple;
      memset(listener.remote_addr, 0, sizeof listener.remote_addr);
      listener.remote_port = 0;
      r = Query(listener, /*local_is_src=*/true, out);
    }
    return r;
  }

  void Close() override {
    if (nl_ != nullptr) mnl_socket_close(nl_);
    nl_ = nullptr;
    for (int* fd : {&ping4_fd_, &ping6_fd_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

 private:
  SysResult Query(const SocketTuple& tuple, bool local_is_src, SocketInfo* out) {
    alignas(struct nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
    struct nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = ++seq_;
    auto* req = static_cast<struct inet_diag_req_v2*>(
        mnl_nlmsg_put_extra_header(nlh, sizeof(struct inet_diag_req_v2)));
    req->sdiag_family = static_cast<uint8_t>(tuple.family);
    req->sdiag_protocol = static_cast<uint8_t>(tuple.protocol);
    req->idiag_states = ~0u;
    size_t alen = tuple.family == AF_INET6 ? 16 : 4;
    const uint8_t* src = local_is_src ? tuple.local_addr : tuple.remote_addr;
    const uint8_t* dst = local_is_src ? tuple.remote_addr : tuple.local_addr;
    uint16_t sport = local_is_src ? tuple.local_port : tuple.remote_port;
    uint16_t dport = local_is_src ? tuple.remote_port : tuple.local_port;
    memcpy(req->id.idiag_src, src, alen);
    memcpy(req->id.idiag_dst, dst, alen);
    req->id.idiag_sport = htons(sport);
    req->id.idiag_dport = htons(dport);
    req->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return SysResult::Fail(errno);

    for (int tries = 0; tries < 16; ++tries) {
      ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysResult::Fail(errno == EAGAIN ? ETIMEDOUT : errno);
      }
      int len = static_cast<int>(n);
      for (struct nlmsghdr* m = reinterpret_cast<struct nlmsghdr*>(buf); mnl_nlmsg_ok(m, len);
           m = mnl_nlmsg_next(m, &len)) {
        // A late answer to an earlier, timed-out request is skipped.
        if (m->nlmsg_seq != seq_) continue;
        if (m->nlmsg_type == NLMSG_ERROR) {
          if (m->nlmsg_len < mnl_nlmsg_size(sizeof(struct nlmsgerr))) {
            return SysResult::Fail(EPROTO);
          }
          auto* err = static_cast<const struct nlmsgerr*>(mnl_nlmsg_get_payload(m));
          return SysResult::Fail(err->error == 0 ? ENOENT : -err->error);
        }
        if (m->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            m->nlmsg_len >= mnl_nlmsg_size(sizeof(struct inet_diag_msg))) {
          auto* msg = static_cast<const struct inet_diag_msg*>(mnl_nlmsg_get_payload(m));
          // The answer describes a socket from its own side. One whose port
          // is not the packet's local port is the other end's (on loopback
          // the order tried second finds the receiver once the sender's
          // socket is gone): it is not the packet's socket.
          if (ntohs(msg->id.idiag_sport) != tuple.local_port) return SysResult::Fail(ENOENT);
          out->inode = msg->idiag_inode;
          out->uid = msg->idiag_uid;
          return SysResult::Ok();
        }
      }
    }
    return SysResult::Fail(EPROTO);
  }

  struct mnl_socket* nl_ = nullptr;
  uint32_t seq_ = 0;
  int ping4_fd_ = -1, ping6_fd_ = -1;
};

}  // namespace

std::unique_ptr<SocketDiag> NewSocketDiag() { return std::make_unique<NetlinkSocketDiag>(); }

bool FindPingSocket(const std::string& listing, const SocketTuple& tuple, SocketInfo* out) {
  const size_t words = tuple.family == AF_INET6 ? 4 : 1;
  const uint8_t kAny[16] = {};
  size_t pos = listing.find('\n');  // the heading
  while (pos != std::string::npos && pos + 1 < listing.size()) {
    size_t end = listing.find('\n', pos + 1);
    std::string line = listing.substr(pos + 1, end == std::string::npos ? std::string::npos
                                                                        : end - pos - 1);
    pos = end;
    // sl local:port remote:port st tx:rx tr:when retrnsmt uid timeout inode ...
    std::vector<std::string> f;
    size_t i = 0;
    while (i < line.size() && f.size() < 10) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = line.find(' ', i);
      if (j == std::string::npos) j = line.size();
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    if (f.size() < 10) continue;
    size_t colon = f[1].find(':');
    if (colon == std::string::npos) continue;
    uint8_t addr[16] = {};
    if (!ParseProcAddress(f[1].substr(0, colon), words, addr)) continue;
    unsigned long ident = strtoul(f[1].c_str() + colon + 1, nullptr, 16);
    if (ident != tuple.local_port) continue;
    if (memcmp(addr, tuple.local_addr, words * 4) != 0 && memcmp(addr, kAny, words * 4) != 0) {
      continue;
    }
    out->uid = static_cast<uint32_t>(strtoul(f[7].c_str(), nullptr, 10));
    out->inode = strtoull(f[9].c_str(), nullptr, 10);
    return true;
  }
  return false;
}

}  // namespace kestrune
