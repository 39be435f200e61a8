#include "kext_standin/standin_server.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/log.h"
#include "platform/base/root_prefix.h"

namespace kestrune {
namespace {

using kernctl_wire::MessageHeader;
using kernctl_wire::RequestHeader;

constexpr size_t kEventMessageSize = sizeof(MessageHeader) + sizeof(kestrune_info);
// A channel whose unsent output reaches this size is not read until it has
// taken some of it: a client that sends requests and never reads the replies
// stalls itself only, and costs a bounded amount of memory.
constexpr size_t kPauseOutputBytes = 64 * 1024;
// Replies at most this long are copied into the channel's small buffer; longer
// ones (the lists) are queued as references to the shared listing.
constexpr size_t kInlineReply = 256;
constexpr size_t kReadChunk = 64 * 1024;

bool FillSun(const std::string& path, sockaddr_un* sun) {
  memset(sun, 0, sizeof(*sun));
  sun->sun_family = AF_UNIX;
  if (path.size() >= sizeof(sun->sun_path)) return false;
  memcpy(sun->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

StandinServer::Options StandinServer::DefaultOptions() {
  Options o;
  o.control_path = RootPath(std::string(kernctl_wire::kControlDir) + "/" + kKextControlName);
  o.feed_path = o.control_path + ".feed";
  return o;
}

StandinServer::StandinServer(EventLoop* loop, Options options)
    : loop_(loop), options_(std::move(options)) {}

StandinServer::~StandinServer() {
  std::vector<int> fds;
  for (auto& [fd, ch] : channels_) fds.push_back(fd);
  for (int fd : fds) CloseChannel(fd);
  fds.clear();
  for (auto& [fd, f] : feeds_) fds.push_back(fd);
  for (int fd : fds) CloseFeed(fd);
  for (int* fd : {&control_fd_, &feed_fd_}) {
    if (*fd >= 0) {
      loop_->Unwatch(*fd);
      close(*fd);
    }
  }
  if (started_) {
    // The lock is still held, so no other stand-in can have replaced them.
    unlink(options_.control_path.c_str());
    unlink(options_.feed_path.c_str());
    // Removed while still held: a stand-in starting now either got the lock
    // refused already (it tries without waiting) or makes a new file.
    unlink((options_.control_path + ".lock").c_str());
  }
  if (spare_fd_ >= 0) close(spare_fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

bool StandinServer::Listen(const std::string& path, int mode, int* out_fd, std::string* error) {
  sockaddr_un sun;
  if (!FillSun(path, &sun)) {
    *error = "socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
             std::to_string(sizeof(sun.sun_path) - 1) + "): " + path;
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket; not replacing it";
      return false;
    }
    // A socket nobody answers on: left behind by a stand-in that died.
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return false;
  }
  // The socket file gets its final mode from the start, so that no writer
  // slips in through a wider default.
  mode_t old = umask(~mode & 0777);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun));
  int bind_errno = errno;
  umask(old);
  if (rc != 0) {
    *error = "bind " + path + ": " + strerror(bind_errno);
    close(fd);
    return false;
  }
  if (chmod(path.c_str(), mode) != 0 || listen(fd, 4096) != 0) {
    *error = "listen " + path + ": " + strerror(errno);
    close(fd);
    unlink(path.c_str());
    return false;
  }
  *out_fd = fd;
  return true;
}

bool StandinServer::Start(std::string* error) {
  const std::string& path = options_.control_path;
  sockaddr_un sun;
  if (!FillSun(options_.feed_path, &sun) || !FillSun(path, &sun)) {
    *error = "socket path too long (at most " + std::to_string(sizeof(sun.sun_path) - 1) +
             " bytes): " + options_.feed_path;
    return false;
  }
  if (int err = MakeParentDirs(path); err != 0) {
    *error = "cannot create the folder of " + path + ": " + strerror(err);
    return false;
  }
  std::string lock_path = path + ".lock";
  lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) {
    *error = "cannot open " + lock_path + ": " + strerror(errno);
    return false;
  }
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = "another kestrunenke is already running on " + path;
    return false;
  }
  // A stand-in that ends removes the lock file; if it did so between our
  // open and our lock, we hold the lock of a file nobody else will find.
  struct stat held, named;
  if (fstat(lock_fd_, &held) != 0 || stat(lock_path.c_str(), &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    *error = "another kestrunenke was just stopping on " + path + "; start again";
    return false;
  }
  // A control that answers without holding the lock (another program) is
  // not taken over either.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    FillSun(path, &sun);
    bool answers = connect(probe, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) == 0;
    close(probe);
    if (answers) {
      *error = "another kestrunenke already answers on " + path;
      return false;
    }
  }
  if (!Listen(path, 0666, &control_fd_, error)) return false;
  if (!Listen(options_.feed_path, 0600, &feed_fd_, error)) {
    close(control_fd_);
    control_fd_ = -1;
    unlink(path.c_str());
    return false;
  }
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  loop_->Watch(control_fd_, EPOLLIN, [this](uint32_t) { OnControlReadable(); });
  loop_->Watch(feed_fd_, EPOLLIN, [this](uint32_t) { OnFeedListenerReadable(); });
  loop_->SetIdleCallback([this] { FlushDirty(); });
  started_ = true;
  return true;
}

// Accepts every waiting connection on `listen_fd`. When the process is out
// of descriptors, the spare one is given up to accept and drop a connection,
// so the listener does not stay readable and spin the loop.
static int AcceptOne(int listen_fd, int* spare_fd) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if ((errno == EMFILE || errno == ENFILE) && *spare_fd >= 0) {
      close(*spare_fd);
      int shed = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (shed >= 0) close(shed);
      *spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      NSLog("kestrunenke: out of descriptors, refused a connection");
    }
    return -1;
  }
}

void StandinServer::OnControlReadable() {
  for (;;) {
    int fd = AcceptOne(control_fd_, &spare_fd_);
    if (fd < 0) return;
    auto ch = std::make_unique<Channel>();
    ch->fd = fd;
    ch->watched = EPOLLIN;
    if (loop_->Watch(fd, EPOLLIN, [this, fd](uint32_t ev) { OnChannel(fd, ev); }) != 0) {
      close(fd);
      continue;
    }
    channels_[fd] = std::move(ch);
  }
}

void StandinServer::OnFeedListenerReadable() {
  for (;;) {
    int fd = AcceptOne(feed_fd_, &spare_fd_);
    if (fd < 0) return;
    auto f = std::make_unique<FeedConn>();
    f->fd = fd;
    if (loop_->Watch(fd, EPOLLIN, [this, fd](uint32_t ev) { OnFeed(fd, ev); }) != 0) {
      close(fd);
      continue;
    }
    feeds_[fd] = std::move(f);
  }
}

void StandinServer::OnChannel(int fd, uint32_t events) {
  auto it = channels_.find(fd);
  if (it == channels_.end()) return;
  Channel* ch = it->second.get();
  if (events & EPOLLERR) {
    CloseChannel(fd);
    return;
  }
  if (events & EPOLLOUT) {
    if (!Flush(ch)) return;
  }
  if ((events & (EPOLLIN | EPOLLHUP)) && !ch->input_closed) {
    ReadChannel(ch);
    if (channels_.find(fd) == channels_.end()) return;
    // Replies go out at once: one send per batch of requests, and the
    // watched events change only when the socket is really full.
    if (!Flush(ch)) return;
  } else if ((events & EPOLLHUP) && ch->input_closed) {
    // The peer is gone for good; nothing queued can reach it.
    CloseChannel(fd);
    return;
  }
  UpdateWatch(ch);
}

void StandinServer::ReadChannel(Channel* ch) {
  char buf[kReadChunk];
  // A few reads at most, then other channels get their turn.
  for (int round = 0; round < 4 && ch->out_bytes < kPauseOutputBytes && !ch->input_closed;
       ++round) {
    ssize_t r = recv(ch->fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (r > 0) {
      Consume(ch, buf, static_cast<size_t>(r));
      if (static_cast<size_t>(r) < sizeof(buf)) break;
    } else if (r == 0) {
      ch->input_closed = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      CloseChannel(ch->fd);
      return;
    }
  }
}

void StandinServer::Consume(Channel* ch, const char* data, size_t n) {
  while (n > 0 && !ch->input_closed) {
    if (!ch->in_body) {
      size_t take = std::min(n, sizeof(ch->header) - ch->header_got);
      memcpy(ch->header + ch->header_got, data, take);
      ch->header_got += take;
      data += take;
      n -= take;
      if (ch->header_got < sizeof(ch->header)) return;
      ch->header_got = 0;
      memcpy(&ch->req, ch->header, sizeof(ch->req));
      const RequestHeader& req = ch->req;
      if (req.verb == kernctl_wire::kVerbGet) {
        FinishRequest(ch);
        continue;
      }
      if (req.verb != kernctl_wire::kVerbSet) {
        // Without a known verb the framing of what follows is unknown: the
        // request is refused and the channel closed once the reply is out.
        QueueReply(ch, EINVAL, 0, nullptr, 0);
        ch->input_closed = true;
        return;
      }
      long want = FilterState::SetPayloadLength(req.option);
      ch->payload.clear();
      ch->skip_left = 0;
      ch->refuse_error = 0;
      if (want < 0 || req.length != static_cast<uint64_t>(want)) {
        // The payload is read and dropped, never stored: a length is not
        // trusted to size anything.
        ch->refuse_error = want < 0 ? ENOPROTOOPT : EINVAL;
        ch->skip_left = req.length;
      } else {
        ch->payload.reserve(static_cast<size_t>(want));
      }
      ch->in_body = true;
    }
    if (ch->refuse_error != 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, ch->skip_left));
      ch->skip_left -= take;
      data += take;
      n -= take;
      if (ch->skip_left == 0) FinishRequest(ch);
    } else {
      size_t take = std::min(n, static_cast<size_t>(ch->req.length) - ch->payload.size());
      ch->payload.append(data, take);
      data += take;
      n -= take;
      if (ch->payload.size() == ch->req.length) FinishRequest(ch);
    }
  }
  // A set whose whole payload has arrived with its header (length 0).
  if (ch->in_body && ch->refuse_error == 0 && ch->payload.size() == ch->req.length) {
    FinishRequest(ch);
  } else if (ch->in_body && ch->refuse_error != 0 && ch->skip_left == 0) {
    FinishRequest(ch);
  }
}

void StandinServer::FinishRequest(Channel* ch) {
  const RequestHeader& req = ch->req;
  ch->in_body = false;
  if (req.verb == kernctl_wire::kVerbGet) {
    FilterState::GetResult r = state_.Get(req.option);
    if (r.error != 0) {
      QueueReply(ch, r.error, 0, nullptr, 0);
      return;
    }
    size_t full = r.value->size();
    size_t n = std::min<size_t>(full, req.length);
    QueueReply(ch, 0, static_cast<uint32_t>(full), std::move(r.value), n);
    return;
  }
  int err = ch->refuse_error;
  if (err == 0) {
    std::lock_guard<std::mutex> lock(state_mu_);
    err = state_.Set(req.option, ch->payload);
  }
  ch->refuse_error = 0;
  ch->payload.clear();
  if (state_.switches().logLevel >= 2) {
    NSLog("kestrunenke: set option %u: %s", req.option, err ? strerror(err) : "ok");
  }
  QueueReply(ch, err, 0, nullptr, 0);
}

void StandinServer::QueueReply(Channel* ch, int error, uint32_t full_size,
                               std::shared_ptr<const std::string> value, size_t n) {
  MessageHeader h{kernctl_wire::kTypeReply, error, full_size, static_cast<uint32_t>(n)};
  ch->pending.append(reinterpret_cast<const char*>(&h), sizeof(h));
  ch->out_bytes += sizeof(h);
  if (n == 0) return;
  if (n <= kInlineReply) {
    ch->pending.append(value->data(), n);
    ch->out_bytes += n;
  } else {
    QueueShared(ch, std::move(value), 0, n);
  }
}

void StandinServer::SealPending(Channel* ch) {
  if (ch->pending.empty()) return;
  auto buf = std::make_shared<const std::string>(std::move(ch->pending));
  ch->pending.clear();
  ch->out.push_back(Chunk{buf, 0, buf->size()});
}

void StandinServer::QueueShared(Channel* ch, std::shared_ptr<const std::string> buf, size_t off,
                                size_t end) {
  SealPending(ch);
  ch->out_bytes += end - off;
  ch->out.push_back(Chunk{std::move(buf), off, end});
}

bool StandinServer::Flush(Channel* ch) {
  SealPending(ch);
  while (!ch->out.empty()) {
    iovec iov[64];
    int count = 0;
    for (auto it = ch->out.begin(); it != ch->out.end() && count < 64; ++it, ++count) {
      iov[count].iov_base = const_cast<char*>(it->buf->data() + it->off);
      iov[count].iov_len = it->end - it->off;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL: a client that went away gives EPIPE, never SIGPIPE.
    ssize_t w = sendmsg(ch->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      CloseChannel(ch->fd);
      return false;
    }
    size_t left = static_cast<size_t>(w);
    ch->out_bytes -= left;
    while (left > 0) {
      Chunk& c = ch->out.front();
      size_t take = std::min(left, c.end - c.off);
      c.off += take;
      left -= take;
      if (c.off == c.end) ch->out.pop_front();
    }
  }
  return true;
}

void StandinServer::UpdateWatch(Channel* ch) {
  if (ch->input_closed && ch->out_bytes == 0) {
    CloseChannel(ch->fd);
    return;
  }
  uint32_t want = 0;
  if (!ch->input_closed && ch->out_bytes < kPauseOutputBytes) want |= EPOLLIN;
  if (ch->out_bytes > 0) want |= EPOLLOUT;
  if (want != ch->watched) {
    if (loop_->Modify(ch->fd, want) == 0) ch->watched = want;
  }
}

void StandinServer::CloseChannel(int fd) {
  auto it = channels_.find(fd);
  if (it == channels_.end()) return;
  if (it->second->dropped > 0) {
    NSLog("kestrunenke: channel closed after %llu events were dropped for it",
          static_cast<unsigned long long>(it->second->dropped));
  }
  loop_->Unwatch(fd);
  close(fd);
  channels_.erase(it);
}

void StandinServer::CloseFeed(int fd) {
  loop_->Unwatch(fd);
  close(fd);
  feeds_.erase(fd);
}

void StandinServer::FlushDirty() {
  std::vector<int> dirty;
  dirty.swap(dirty_);
  for (int fd : dirty) {
    auto it = channels_.find(fd);
    if (it == channels_.end()) continue;
    Channel* ch = it->second.get();
    ch->dirty = false;
    if (!Flush(ch)) continue;
    UpdateWatch(ch);
  }
}

void StandinServer::OnFeed(int fd, uint32_t events) {
  auto it = feeds_.find(fd);
  if (it == feeds_.end()) return;
  FeedConn* f = it->second.get();
  if (events & EPOLLERR) {
    CloseFeed(fd);
    return;
  }
  char buf[kReadChunk];
  ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  if (r == 0) {
    // Bytes short of a whole record at the end are not an event.
    CloseFeed(fd);
    return;
  }
  if (r < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) CloseFeed(fd);
    return;
  }
  const char* p = buf;
  size_t n = static_cast<size_t>(r);
  constexpr size_t kRec = sizeof(kestrune_info);
  if (!f->partial.empty()) {
    size_t take = std::min(n, kRec - f->partial.size());
    f->partial.append(p, take);
    p += take;
    n -= take;
    if (f->partial.size() < kRec) return;
    BroadcastRecords(f->partial.data(), 1);
    f->partial.clear();
  }
  size_t whole = n / kRec;
  if (whole > 0) BroadcastRecords(p, whole);
  f->partial.assign(p + whole * kRec, n - whole * kRec);
}

void StandinServer::BroadcastRecords(const char* records, size_t count) {
  if (count == 0 || channels_.empty()) return;
  std::string messages;
  messages.resize(count * kEventMessageSize);
  MessageHeader h{kernctl_wire::kTypeEvent, 0, sizeof(kestrune_info), sizeof(kestrune_info)};
  char* out = messages.data();
  for (size_t i = 0; i < count; ++i) {
    memcpy(out, &h, sizeof(h));
    memcpy(out + sizeof(h), records + i * sizeof(kestrune_info), sizeof(kestrune_info));
    out += kEventMessageSize;
  }
  Broadcast(std::make_shared<const std::string>(std::move(messages)), kEventMessageSize);
}

void StandinServer::Broadcast(std::shared_ptr<const std::string> messages, size_t message_size) {
  size_t total = messages->size() / message_size;
  for (auto& [fd, chp] : channels_) {
    Channel* ch = chp.get();
    size_t room = ch->out_bytes < options_.event_queue_limit
                      ? options_.event_queue_limit - ch->out_bytes
                      : 0;
    size_t fit = std::min(total, room / message_size);
    if (fit > 0) QueueShared(ch, messages, 0, fit * message_size);
    if (fit < total) {
      // A monitor that does not keep up loses whole events, never parts of
      // one, and never holds up the other channels or the control.
      if (!ch->dropping) NSLog("kestrunenke: a monitoring channel is not reading; dropping events");
      ch->dropping = true;
      ch->dropped += total - fit;
      dropped_events_ += total - fit;
    } else if (ch->dropping) {
      NSLog("kestrunenke: monitoring channel reads again after %llu dropped events",
            static_cast<unsigned long long>(ch->dropped));
      ch->dropping = false;
    }
    if (!ch->dirty && fit > 0) {
      ch->dirty = true;
      dirty_.push_back(fd);
    }
  }
}

Verdict StandinServer::Judge(const Connection& conn) const { return Decide(state_, conn); }

Verdict StandinServer::JudgeFromAnyThread(const Connection& conn) const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return Decide(state_, conn);
}

std::vector<int32_t> StandinServer::ProcIdsFromAnyThread() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return state_.ProcIds();
}

std::vector<int> StandinServer::ListedOfFromAnyThread(const std::vector<int>& pids) const {
  std::vector<int> listed;
  std::lock_guard<std::mutex> lock(state_mu_);
  for (int pid : pids) {
    if (state_.ProcHash(pid) != nullptr) listed.push_back(pid);
  }
  return listed;
}

void StandinServer::Report(const Connection& conn, const Verdict& verdict) {
  kestrune_info info = MakeEventRecord(conn, verdict.blocked, state_.ProcHash(conn.pid));
  if (state_.switches().logLevel >= 1) {
    NSLog("kestrunenke: %s %s pid %d %s port %u: %s (%s)",
          conn.direction == Direction::kOutgoing ? "outgoing" : "incoming", conn.command.c_str(),
          conn.pid, conn.remote.AddressText().c_str(), conn.remote.port,
          verdict.blocked ? "blocked" : "allowed", VerdictReasonName(verdict.reason));
  }
  BroadcastRecords(reinterpret_cast<const char*>(&info), 1);
}

}  // namespace kestrune
