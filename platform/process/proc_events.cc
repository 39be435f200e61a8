// Process events from a source (the netlink process connector here, BPF
// tracepoints in platform/bpf), and caught signals from a signalfd, behind
// the kqueue/kevent shape. A source reports every fork, exec and exit of the
// machine; this file keeps the set of watched processes and hands out only
// their events, the way EVFILT_PROC does.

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
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <unordered_map>
#include <unordered_set>

#include "platform/process/proc_event_source.h"
#include "platform/process/process_table.h"

namespace kestrune {
namespace {

// Bytes asked for as the connector socket's receive buffer. A fork storm
// produces some 50,000 events a second; each queued datagram costs about
// 1 KiB of buffer, so this holds several seconds of events while the daemon
// is busy in a rescan. Root may exceed rmem_max with SO_RCVBUFFORCE.
constexpr int kReceiveBuffer = 32 << 20;

// Records taken from a source and not handed out yet, at most: beyond it
// the rest waits in the kernel.
constexpr size_t kPendingMax = 4096;
// Exec names kept at most (one per running process that exec'd since).
constexpr size_t kNamesMax = 1 << 16;
// Ends of unwatched processes remembered, at most.
constexpr size_t kEndedMax = 4096;

struct Queue {
  std::unique_ptr<ProcEventSource> source;
  std::deque<ProcEventRecord> pending;
  int fd = -1;         // the source's descriptor
  int signal_fd = -1;  // signalfd of the registered signals, -1 before
  sigset_t signals;
  std::unordered_set<int> watched;
  std::vector<int> read_fds;  // EVFILT_READ registrations
  bool lost = false;  // ENOBUFS seen while events were being handed out
  std::unordered_map<int, std::string> names;  // exec names the source told
  // Processes whose end was reported before anyone watched them, newest
  // last: a watch asked for later is refused (ESRCH) even while /proc
  // still shows the process on its way out.
  std::unordered_set<int> ended;
  std::deque<int> ended_order;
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

// The netlink process connector: every fork, exec and exit of the machine,
// in the initial namespaces only.
class ConnectorSource : public ProcEventSource {
 public:
  explicit ConnectorSource(int fd) : fd_(fd) {}
  ~ConnectorSource() override {
    SendMcastOp(fd_, PROC_CN_MCAST_IGNORE);
    ::close(fd_);
  }
  int fd() const override { return fd_; }

  int Drain(size_t max, const std::function<void(const ProcEventRecord&)>& fn) override {
    alignas(nlmsghdr) char buf[8192];
    size_t given = 0;
    while (given < max) {
      sockaddr_nl from{};
      socklen_t from_len = sizeof(from);
      ssize_t n = recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return errno;
      }
      // Only the kernel speaks for the connector.
      if (from.nl_pid != 0) continue;
      given += Parse(buf, static_cast<size_t>(n), fn);
    }
    return 0;
  }

 private:
  static size_t Parse(char* buf, size_t len,
                      const std::function<void(const ProcEventRecord&)>& fn) {
    size_t given = 0;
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
      ProcEventRecord r;
      switch (ev.what) {
        case proc_event::PROC_EVENT_FORK:
          r.kind = ProcEventRecord::kFork;
          r.tgid = ev.event_data.fork.child_tgid;
          r.parent_tgid = ev.event_data.fork.parent_tgid;
          r.thread = ev.event_data.fork.child_pid != ev.event_data.fork.child_tgid;
          break;
        case proc_event::PROC_EVENT_EXEC:
          r.kind = ProcEventRecord::kExec;
          r.tgid = ev.event_data.exec.process_tgid;
          break;
        case proc_event::PROC_EVENT_EXIT:
          r.kind = ProcEventRecord::kExit;
          r.tgid = ev.event_data.exit.process_tgid;
          r.exit_code = static_cast<int32_t>(ev.event_data.exit.exit_code);
          r.thread = ev.event_data.exit.process_pid != ev.event_data.exit.process_tgid;
          break;
        default:
          continue;
      }
      fn(r);
      ++given;
    }
    return given;
  }

  int fd_;
};

class SourcedKernelQueue : public KernelQueue {
 public:
  explicit SourcedKernelQueue(ProcEventSourceOpener open) : open_(std::move(open)) {}

  SysResult kqueue() override {
    int err = 0;
    std::unique_ptr<ProcEventSource> source = open_(&err, &why_);
    if (!source) return SysResult::Fail(err != 0 ? err : EINVAL);
    Queue q;
    q.fd = source->fd();
    q.source = std::move(source);
    sigemptyset(&q.signals);
    int fd = q.fd;
    queues_[fd] = std::move(q);
    return SysResult::Ok(fd);
  }

  bool ExecName(int kq, int pid, std::string* name) override {
    auto it = queues_.find(kq);
    if (it == queues_.end()) return false;
    auto n = it->second.names.find(pid);
    if (n == it->second.names.end()) return false;
    *name = n->second;
    return true;
  }

  std::string ErrorText(int err) override {
    return why_.empty() ? std::string(strerror(err)) : why_;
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
    if (it->second.signal_fd >= 0) ::close(it->second.signal_fd);
    queues_.erase(it);  // the source closes its descriptor
    return SysResult::Ok();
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
      if (q.ended.count(pid) || !DefaultProcessTable()->IsProcessRunning(pid)) return ESRCH;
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

  // Takes every signal and source record that is ready, without waiting,
  // until the batch is full. Returns 0 or the errno that ended it (ENOBUFS
  // when the source dropped records).
  int Drain(Queue& q, Batch* batch) {
    if (q.signal_fd >= 0) {
      signalfd_siginfo si;
      while (!batch->full() && read(q.signal_fd, &si, sizeof(si)) == sizeof(si)) {
        batch->Add(si.ssi_signo, kEVFILT_SIGNAL, 0, 1);
      }
    }
    int err = 0;
    while (!batch->full()) {
      if (q.pending.empty()) {
        if (err != 0) break;
        err = q.source->Drain(kPendingMax,
                              [&](const ProcEventRecord& r) { q.pending.push_back(r); });
        if (q.pending.empty()) break;
      }
      Handle(q, q.pending.front(), batch);
      q.pending.pop_front();
    }
    // A loss behind records still to hand out is told after them.
    if (err != 0 && !q.pending.empty()) {
      q.lost = true;
      return 0;
    }
    return err;
  }

  void Handle(Queue& q, const ProcEventRecord& r, Batch* batch) {
    switch (r.kind) {
      case ProcEventRecord::kFork: {
        if (r.thread) return;  // a new thread, not a process
        q.ended.erase(r.tgid);  // its pid is another process's now
        auto name = q.names.find(r.parent_tgid);
        if (name != q.names.end() && q.names.size() < kNamesMax) q.names[r.tgid] = name->second;
        if (q.watched.count(r.parent_tgid)) {
          batch->Add(r.parent_tgid, kEVFILT_PROC, kNOTE_FORK, 0);
        }
        return;
      }
      case ProcEventRecord::kExec: {
        if (r.comm[0] != '\0') {
          if (q.names.size() < kNamesMax || q.names.count(r.tgid)) {
            q.names[r.tgid] = std::string(r.comm, strnlen(r.comm, sizeof r.comm));
          }
        } else {
          q.names.erase(r.tgid);
        }
        if (q.watched.count(r.tgid)) batch->Add(r.tgid, kEVFILT_PROC, kNOTE_EXEC, 0);
        return;
      }
      case ProcEventRecord::kExit: {
        if (r.thread) return;  // a thread other than the last
        int tgid = r.tgid;
        // When another thread execs, the old leader exits and the process
        // goes on under the same id: only a process that no longer runs has
        // ended (a source that knows the thread group died says so).
        if (!r.group_known && DefaultProcessTable()->IsProcessRunning(tgid)) return;
        q.names.erase(tgid);
        if (!q.watched.count(tgid)) {
          // Its end comes before the watch that a listing may still ask for.
          if (q.ended.insert(tgid).second) q.ended_order.push_back(tgid);
          while (q.ended_order.size() > kEndedMax) {
            q.ended.erase(q.ended_order.front());
            q.ended_order.pop_front();
          }
          return;
        }
        q.watched.erase(tgid);
        batch->Add(tgid, kEVFILT_PROC, kNOTE_EXIT, static_cast<intptr_t>(r.exit_code));
        return;
      }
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

  ProcEventSourceOpener open_;
  std::string why_;  // what failed in the last kqueue()
  std::unordered_map<int, Queue> queues_;
};

}  // namespace

std::unique_ptr<ProcEventSource> OpenConnectorSource(int* err, std::string* why) {
  why->clear();  // its errno says it all
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  int size = kReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));  // best effort
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  addr.nl_pid = 0;  // the kernel picks a unique port
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    *err = errno;
    ::close(fd);
    return nullptr;
  }
  if (int e = SendMcastOp(fd, PROC_CN_MCAST_LISTEN)) {
    *err = e;
    ::close(fd);
    return nullptr;
  }
  why->clear();
  return std::make_unique<ConnectorSource>(fd);
}

std::unique_ptr<KernelQueue> NewSourcedKernelQueue(ProcEventSourceOpener open) {
  return std::make_unique<SourcedKernelQueue>(std::move(open));
}

KernelQueue* DefaultKernelQueue() {
  static std::unique_ptr<KernelQueue> queue = NewSourcedKernelQueue(OpenConnectorSource);
  return queue.get();
}

}  // namespace kestrune
