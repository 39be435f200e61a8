// Process events from the netlink process connector, and caught signals from
// a signalfd, behind the kqueue/kevent shape. The connector reports every
// fork, exec and exit of the machine; this file keeps the set of watched
// processes and hands out only their events, the way EVFILT_PROC does.

#include "platform/process/proc_events.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>
#include <unordered_map>
#include <unordered_set>

#include "platform/process/process_table.h"

namespace kestrune {
namespace {

// Bytes asked for as the connector socket's receive buffer. A fork storm
// produces some 50,000 events a second; each queued datagram costs about
// 1 KiB of buffer, so this holds several seconds of events while the daemon
// is busy in a rescan. Root may exceed rmem_max with SO_RCVBUFFORCE.
constexpr int kReceiveBuffer = 32 << 20;

struct Queue {
  int fd = -1;         // netlink socket
  int signal_fd = -1;  // signalfd of the registered signals, -1 before
  sigset_t signals;
  std::unordered_set<int> watched;
  std::vector<int> read_fds;  // EVFILT_READ registrations
  bool lost = false;  // ENOBUFS seen while events were being handed out
};

int SendMcastOp(int fd, proc_cn_mcast_op op) {
  // cn_msg ends in a flexible array: build the request in a raw buffer.
  alignas(nlmsghdr) char buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))];
  memset(buf, 0, sizeof(buf));
  auto* nh = reinterpret_cast<nlmsghdr*>(buf);
  nh->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
  nh->nlmsg_type = NLMSG_DONE;
  nh->nlmsg_pid = 0;
  auto* cn = reinterpret_cast<cn_msg*>(NLMSG_DATA(nh));
  cn->id.idx = CN_IDX_PROC;
  cn->id.val = CN_VAL_PROC;
  cn->len = sizeof(proc_cn_mcast_op);
  memcpy(cn->data, &op, sizeof(op));
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  ssize_t n = sendto(fd, buf, nh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  return n < 0 ? errno : 0;
}

class LinuxKernelQueue : public KernelQueue {
 public:
  SysResult kqueue() override {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (fd < 0) return SysResult::Fail(errno);
    int size = kReceiveBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));  // best effort
    }
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = CN_IDX_PROC;
    addr.nl_pid = 0;  // the kernel picks a unique port
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      int err = errno;
      ::close(fd);
      return SysResult::Fail(err);
    }
    if (int err = SendMcastOp(fd, PROC_CN_MCAST_LISTEN)) {
      ::close(fd);
      return SysResult::Fail(err);
    }
    Queue q;
    q.fd = fd;
    sigemptyset(&q.signals);
    queues_[fd] = q;
    return SysResult::Ok(fd);
  }

  SysResult kevent(int kq, const KEvent* changes, int nchanges, KEvent* events, int nevents,
                   const timespec* timeout) override {
    auto it = queues_.find(kq);
    if (it == queues_.end()) return SysResult::Fail(EBADF);
    Queue& q = it->second;
    int out = 0;
    for (int i = 0; i < nchanges; ++i) {
      int err = ApplyChange(q, changes[i]);
      if (err == 0) continue;
      if (nevents == 0) return SysResult::Fail(err);
      if (out < nevents) {
        // As BSD does with an event list: the failed change comes back as an
        // EV_ERROR event.
        events[out] = changes[i];
        events[out].flags = kEV_ERROR;
        events[out].data = err;
        ++out;
      }
    }
    if (out > 0 || nevents <= 0) return SysResult::Ok(out);
    if (q.lost) {
      q.lost = false;
      DropGoneWatches(q);
      return SysResult::Fail(ENOBUFS);
    }
    timespec deadline{};
    if (timeout != nullptr) {
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += timeout->tv_sec;
      deadline.tv_nsec += timeout->tv_nsec;
      if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
      }
    }
    for (;;) {
      Batch batch(events, nevents);
      if (int err = Drain(q, &batch)) {
        if (batch.count() == 0) {
          DropGoneWatches(q);
          return SysResult::Fail(err);
        }
        q.lost = true;  // reported by the next call, after these events
      }
      if (batch.count() > 0) return SysResult::Ok(batch.count());
      int wait_ms = -1;
      if (timeout != nullptr) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long ms = (deadline.tv_sec - now.tv_sec) * 1000LL +
                       (deadline.tv_nsec - now.tv_nsec) / 1000000;
        if (ms <= 0) return SysResult::Ok(0);
        wait_ms = static_cast<int>(ms > 0x7fffffff ? 0x7fffffff : ms);
      }
      std::vector<pollfd> fds;
      fds.reserve(2 + q.read_fds.size());
      fds.push_back({q.fd, POLLIN, 0});
      if (q.signal_fd >= 0) fds.push_back({q.signal_fd, POLLIN, 0});
      const size_t first_read = fds.size();
      for (int fd : q.read_fds) fds.push_back({fd, POLLIN | POLLRDHUP, 0});
      int rc = poll(fds.data(), fds.size(), wait_ms);
      if (rc < 0) return SysResult::Fail(errno);  // EINTR included
      if (rc == 0) return SysResult::Ok(0);
      for (size_t i = first_read; i < fds.size() && !batch.full(); ++i) {
        if (fds[i].revents == 0) continue;
        bool eof = (fds[i].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
        batch.Add(static_cast<uintptr_t>(fds[i].fd), kEVFILT_READ, 0, 0, eof ? kEV_EOF : 0);
      }
      if (batch.count() > 0) return SysResult::Ok(batch.count());
    }
  }

  SysResult close(int kq) override {
    auto it = queues_.find(kq);
    if (it == queues_.end()) return SysResult::Fail(EBADF);
    SendMcastOp(it->second.fd, PROC_CN_MCAST_IGNORE);
    if (it->second.signal_fd >= 0) ::close(it->second.signal_fd);
    int rc = ::close(it->second.fd);
    queues_.erase(it);
    return SysResult::FromCall(rc);
  }

 private:
  // The events of one call, one per process, flags or-ed in arrival order.
  class Batch {
   public:
    Batch(KEvent* events, int capacity) : events_(events), capacity_(capacity) {}
    int count() const { return count_; }
    bool full() const { return count_ == capacity_; }
    void Add(uintptr_t ident, int16_t filter, uint32_t fflags, intptr_t data,
             uint16_t flags = 0) {
      auto key = std::make_pair(filter, ident);
      auto it = index_.find(key);
      if (it != index_.end()) {
        events_[it->second].fflags |= fflags;
        events_[it->second].flags |= flags;
        events_[it->second].data = data;
        return;
      }
      KEvent ev;
      ev.ident = ident;
      ev.filter = filter;
      ev.flags = static_cast<uint16_t>((filter == kEVFILT_PROC ? kEV_CLEAR : 0) | flags);
      ev.fflags = fflags;
      ev.data = data;
      index_[key] = count_;
      events_[count_++] = ev;
    }

   private:
    KEvent* events_;
    int capacity_;
    int count_ = 0;
    std::map<std::pair<int16_t, uintptr_t>, int> index_;
  };

  int ApplyChange(Queue& q, const KEvent& c) {
    if (c.filter == kEVFILT_PROC) {
      int pid = static_cast<int>(c.ident);
      if (c.flags & kEV_DELETE) return q.watched.erase(pid) ? 0 : ENOENT;
      if (!(c.flags & kEV_ADD)) return EINVAL;
      if (q.watched.count(pid)) return 0;  // replaces the watch it has
      if (!DefaultProcessTable()->IsProcessRunning(pid)) return ESRCH;
      q.watched.insert(pid);
      return 0;
    }
    if (c.filter == kEVFILT_READ) {
      int fd = static_cast<int>(c.ident);
      auto at = std::find(q.read_fds.begin(), q.read_fds.end(), fd);
      if (c.flags & kEV_DELETE) {
        if (at == q.read_fds.end()) return ENOENT;
        q.read_fds.erase(at);
        return 0;
      }
      if (!(c.flags & kEV_ADD)) return EINVAL;
      if (fcntl(fd, F_GETFD) < 0) return EBADF;
      if (at == q.read_fds.end()) q.read_fds.push_back(fd);
      return 0;
    }
    if (c.filter == kEVFILT_SIGNAL) {
      int signo = static_cast<int>(c.ident);
      if (!(c.flags & kEV_ADD)) return EINVAL;
      if (signo <= 0 || signo >= NSIG || signo == SIGKILL || signo == SIGSTOP) return EINVAL;
      sigaddset(&q.signals, signo);
      int fd = signalfd(q.signal_fd, &q.signals, SFD_NONBLOCK | SFD_CLOEXEC);
      if (fd < 0) return errno;
      q.signal_fd = fd;
      return 0;
    }
    return EINVAL;
  }

  // Takes every signal and connector message that is ready, without
  // waiting, until the batch is full. Returns 0 or the errno that ended it
  // (ENOBUFS when the connector dropped events).
  int Drain(Queue& q, Batch* batch) {
    if (q.signal_fd >= 0) {
      signalfd_siginfo si;
      while (!batch->full() && read(q.signal_fd, &si, sizeof(si)) == sizeof(si)) {
        batch->Add(si.ssi_signo, kEVFILT_SIGNAL, 0, 1);
      }
    }
    alignas(nlmsghdr) char buf[8192];
    while (!batch->full()) {
      sockaddr_nl from{};
      socklen_t from_len = sizeof(from);
      ssize_t n = recvfrom(q.fd, buf, sizeof(buf), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return errno;
      }
      // Only the kernel speaks for the connector.
      if (from.nl_pid != 0) continue;
      Parse(q, buf, static_cast<size_t>(n), batch);
    }
    return 0;
  }

  void Parse(Queue& q, char* buf, size_t len, Batch* batch) {
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, len);
         nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_type == NLMSG_NOOP || nh->nlmsg_type == NLMSG_ERROR) continue;
      size_t payload = NLMSG_PAYLOAD(nh, 0);
      if (payload < sizeof(cn_msg)) continue;
      cn_msg cn;
      memcpy(&cn, NLMSG_DATA(nh), sizeof(cn));
      if (cn.id.idx != CN_IDX_PROC || cn.id.val != CN_VAL_PROC) continue;
      if (cn.len < sizeof(proc_event) || payload - sizeof(cn_msg) < sizeof(proc_event)) continue;
      // The event sits 4-aligned after the headers; copy it out before use.
      proc_event ev;
      memcpy(&ev, static_cast<char*>(NLMSG_DATA(nh)) + sizeof(cn_msg), sizeof(ev));
      Handle(q, ev, batch);
    }
  }

  void Handle(Queue& q, const proc_event& ev, Batch* batch) {
    switch (ev.what) {
      case proc_event::PROC_EVENT_FORK: {
        const auto& f = ev.event_data.fork;
        if (f.child_pid != f.child_tgid) return;  // a new thread, not a process
        if (q.watched.count(f.parent_tgid)) {
          batch->Add(f.parent_tgid, kEVFILT_PROC, kNOTE_FORK, 0);
        }
        return;
      }
      case proc_event::PROC_EVENT_EXEC: {
        int tgid = ev.event_data.exec.process_tgid;
        if (q.watched.count(tgid)) batch->Add(tgid, kEVFILT_PROC, kNOTE_EXEC, 0);
        return;
      }
      case proc_event::PROC_EVENT_EXIT: {
        const auto& e = ev.event_data.exit;
        if (e.process_pid != e.process_tgid) return;  // a thread other than the leader
        int tgid = e.process_tgid;
        if (!q.watched.count(tgid)) return;
        // When another thread execs, the old leader exits and the process goes
        // on under the same id: only a process that no longer runs has ended.
        if (DefaultProcessTable()->IsProcessRunning(tgid)) return;
        q.watched.erase(tgid);
        batch->Add(tgid, kEVFILT_PROC, kNOTE_EXIT, static_cast<intptr_t>(e.exit_code));
        return;
      }
      default:
        return;
    }
  }

  // After lost events, watches of processes whose exit went missing would
  // stay for ever; drop those that no longer run.
  void DropGoneWatches(Queue& q) {
    for (auto it = q.watched.begin(); it != q.watched.end();) {
      if (DefaultProcessTable()->IsProcessRunning(*it)) {
        ++it;
      } else {
        it = q.watched.erase(it);
      }
    }
  }

  std::unordered_map<int, Queue> queues_;
};

}  // namespace

KernelQueue* DefaultKernelQueue() {
  static LinuxKernelQueue queue;
  return &queue;
}

}  // namespace kestrune
