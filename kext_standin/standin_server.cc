#include "kext_standin/standin_server.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <time.h>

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
// The read size of channels whose peer is not root (more than three of the
// largest requests).
constexpr size_t kUserReadChunk = 4096;
// The right that every set other than the process list's needs.
constexpr char kSetRight[] = "system.preferences.security";
// Descriptors kept free of other users' channels, for root's and our own.
constexpr size_t kRootReserve = 256;

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The effective uid of process `pid` from /proc/<pid>/status; false when it
// cannot be read.
bool ReadProcessEuid(pid_t pid, uid_t* euid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  while (fgets(line, sizeof(line), f) != nullptr) {
    unsigned real = 0, effective = 0;
    if (sscanf(line, "Uid: %u %u", &real, &effective) == 2) {
      *euid = effective;
      found = true;
      break;
    }
  }
  fclose(f);
  return found;
}

// SO_PEERCRED, then the start time from /proc. SO_PEERCRED gives the pid the
// peer had when it connected; by the accept that process may have ended and
// its pid gone to another. The process found at the pid must still run as
// the peer's uid (read between two equal readings of its start time), so
// that a channel never speaks for another user's process. A peer whose
// process cannot be read so (gone, changed its uid, or outside our pid
// namespace) keeps start time 0: it may still get and monitor, but the
// authority is never asked about it. Root's peers keep start time 0 too.
int KernelPeerSubject(int fd, AuthorizationSubject* subject) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
  if (len != sizeof(cred)) return EINVAL;
  subject->pid = cred.pid;
  subject->uid = cred.uid;
  subject->start_time = 0;
  // Root is never asked about: its channels (the daemon's, one per call)
  // skip the reads.
  if (cred.uid == 0) return 0;
  uint64_t first = 0, again = 0;
  uid_t euid = 0;
  if (cred.pid > 0 && ReadProcessStartTime(cred.pid, &first) && ReadProcessEuid(cred.pid, &euid) &&
      euid == cred.uid && ReadProcessStartTime(cred.pid, &again) && again == first) {
    subject->start_time = first;
  }
  return 0;
}

bool IsProcessListOption(uint32_t option) {
  return option == KESTRUNER_DELALLPROC || option == KESTRUNER_DELPROC || option == KESTRUNER_ADDPROC;
}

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
    : loop_(loop), options_(std::move(options)) {
  authority_ = options_.authority != nullptr ? options_.authority : DefaultRightsAuthority();
  if (!options_.peer_subject) options_.peer_subject = KernelPeerSubject;
  if (!options_.read_start_time) options_.read_start_time = ReadProcessStartTime;
  if (!options_.still_runs_as) {
    options_.still_runs_as = [](pid_t pid, uid_t uid) {
      uid_t euid = 0;
      return ReadProcessEuid(pid, &euid) && euid == uid;
    };
  }
}

StandinServer::Inbox::~Inbox() {
  if (fd >= 0) close(fd);
}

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
  if (inbox_ != nullptr) {
    loop_->Unwatch(inbox_->fd);
    // Answers still on their way find the inbox closed; its eventfd goes
    // with the last of them.
    std::lock_guard<std::mutex> lock(inbox_->mu);
    inbox_->open = false;
  }
  if (deadline_fd_ >= 0) {
    loop_->Unwatch(deadline_fd_);
    close(deadline_fd_);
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
  auto inbox = std::make_shared<Inbox>();
  inbox->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  deadline_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (inbox->fd < 0 || deadline_fd_ < 0 ||
      loop_->Watch(inbox->fd, EPOLLIN, [this](uint32_t) { OnInbox(); }) != 0 ||
      loop_->Watch(deadline_fd_, EPOLLIN, [this](uint32_t) { OnDeadlineTimer(); }) != 0) {
    *error = std::string("cannot set up the authority's answers: ") + strerror(errno);
    if (inbox->fd >= 0) loop_->Unwatch(inbox->fd);
    loop_->Unwatch(control_fd_);
    close(control_fd_);
    control_fd_ = -1;
    loop_->Unwatch(feed_fd_);
    close(feed_fd_);
    feed_fd_ = -1;
    unlink(path.c_str());
    unlink(options_.feed_path.c_str());
    return false;
  }
  inbox_ = std::move(inbox);
  non_root_limit_ = options_.non_root_channel_limit;
  if (non_root_limit_ == 0) {
    rlimit rl{};
    size_t fds = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                     ? static_cast<size_t>(rl.rlim_cur)
                     : 1024;
    non_root_limit_ = fds > 2 * kRootReserve ? fds - kRootReserve : fds / 2;
  }
  loop_->Watch(control_fd_, EPOLLIN, [this](uint32_t) { OnControlReadable(); });
  loop_->Watch(feed_fd_, EPOLLIN, [this](uint32_t) { OnFeedListenerReadable(); });
  loop_->SetIdleCallback([this] { FlushDirty(); });
  started_ = true;
  last_state_change_s_ = time(nullptr);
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
    // The peer is taken now, from the kernel, and never from anything the
    // channel sends later.
    if (options_.peer_subject(fd, &ch->peer) != 0 || !AdmitChannel(ch->peer)) {
      close(fd);
      continue;
    }
    if (loop_->Watch(fd, EPOLLIN, [this, fd](uint32_t ev) { OnChannel(fd, ev); }) != 0) {
      close(fd);
      continue;
    }
    if (ch->peer.uid != 0) {
      ++uid_channels_[ch->peer.uid];
      ++non_root_channels_;
    }
    channels_[fd] = std::move(ch);
  }
}

// Root is never turned away here (the descriptor reserve is kept for it);
// any other uid while it holds fewer channels than its share.
bool StandinServer::AdmitChannel(const AuthorizationSubject& peer) {
  if (peer.uid == 0) return true;
  auto it = uid_channels_.find(peer.uid);
  size_t held = it == uid_channels_.end() ? 0 : it->second;
  if (held < options_.per_uid_channel_limit && non_root_channels_ < non_root_limit_) return true;
  int64_t now = NowMs();
  if (now - shed_logged_ms_ >= 1000) {
    shed_logged_ms_ = now;
    NSLog("kestrunenke: refused a channel of uid %u pid %d: %zu open for that uid, %zu for all users but root",
          static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid), held, non_root_channels_);
  }
  return false;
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
  if (ch->waiting) {
    // Nothing is read while a set waits for the authority. A peer that has
    // gone takes its question with it: the set is never applied.
    if (events & EPOLLHUP) {
      CloseChannel(fd);
      return;
    }
  } else if ((events & (EPOLLIN | EPOLLHUP)) && !ch->input_closed) {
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
  // Other users' channels are read in small pieces: what follows a set that
  // waits for the authority is held until the answer, and stays small.
  size_t chunk = ch->peer.uid == 0 ? sizeof(buf) : kUserReadChunk;
  // A few reads at most, then other channels get their turn.
  for (int round = 0;
       round < 4 && ch->out_bytes < kPauseOutputBytes && !ch->input_closed && !ch->waiting; ++round) {
    ssize_t r = recv(ch->fd, buf, chunk, MSG_DONTWAIT);
    if (r > 0) {
      Consume(ch, buf, static_cast<size_t>(r));
      if (static_cast<size_t>(r) < chunk) break;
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
    if (ch->waiting) {
      // The channel's later requests wait behind the set: what was read of
      // them (at most one read's worth) is kept; the rest stays in the socket.
      ch->held.assign(data, n);
      return;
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
  int access = ch->refuse_error != 0 ? 0 : SetAccess(ch, req.option);
  if (access < 0) {
    AskAuthority(ch);
    return;
  }
  if (access != 0) {
    LogRefusal(ch, req.option,
               IsProcessListOption(req.option) ? "the process list is uid 0's" : "not authorized");
  }
  ApplySet(ch, access);
}

int StandinServer::SetAccess(const Channel* ch, uint32_t option) const {
  if (ch->peer.uid == 0) return 0;
  if (IsProcessListOption(option)) return EPERM;
  // Without a start time the process cannot be named to the authority
  // without the risk of naming another one.
  if (ch->peer.pid <= 0 || ch->peer.start_time == 0) return EPERM;
  return -1;
}

// Applies the channel's set (`refused` 0), or refuses it with `refused`;
// either way the reply is queued and the request is done.
void StandinServer::ApplySet(Channel* ch, int refused) {
  const RequestHeader& req = ch->req;
  int err = ch->refuse_error != 0 ? ch->refuse_error : refused;
  if (refused != 0) ++refused_requests_;
  if (err == 0) {
    std::lock_guard<std::mutex> lock(state_mu_);
    err = state_.Set(req.option, ch->payload);
  }
  if (err == 0) last_state_change_s_ = time(nullptr);
  if (err == 0 && state_listener_) state_listener_(req.option, ch->payload);
  ch->refuse_error = 0;
  ch->payload.clear();
  if (state_.switches().logLevel >= 2) {
    NSLog("kestrunenke: set option %u: %s", req.option, err ? strerror(err) : "ok");
  }
  QueueReply(ch, err, 0, nullptr, 0);
}

void StandinServer::AskAuthority(Channel* ch) {
  uint64_t id = next_wait_id_++;
  ch->waiting = true;
  ch->wait_id = id;
  int64_t deadline = NowMs() + options_.authority_timeout_ms;
  waits_[id] = Wait{ch->fd, deadline};
  bool soonest = deadlines_.empty() || deadline < deadlines_.begin()->first;
  deadlines_.emplace(deadline, id);
  if (soonest) ArmDeadlineTimer();
  std::weak_ptr<Inbox> weak = inbox_;
  // Asked with interaction allowed, as a system service asks for its
  // callers: within polkit's kept grant nobody is asked again.
  ch->ticket = authority_->AuthorizationCopyRightsAsync(
      ch->peer, kSetRight, kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights,
      [weak, id](OSStatus status) {
        std::shared_ptr<Inbox> inbox = weak.lock();
        if (inbox == nullptr) return;
        std::lock_guard<std::mutex> lock(inbox->mu);
        if (!inbox->open) return;
        inbox->answers.emplace_back(id, status);
        uint64_t one = 1;
        ssize_t r = write(inbox->fd, &one, sizeof(one));
        (void)r;
      });
}

void StandinServer::OnInbox() {
  uint64_t v;
  while (read(inbox_->fd, &v, sizeof(v)) > 0) {
  }
  std::vector<std::pair<uint64_t, OSStatus>> answers;
  {
    std::lock_guard<std::mutex> lock(inbox_->mu);
    answers.swap(inbox_->answers);
  }
  for (const auto& [id, status] : answers) {
    int fd = EndWait(id);
    if (fd < 0) continue;  // the channel closed, or its time ran out
    auto it = channels_.find(fd);
    if (it == channels_.end() || it->second->wait_id != id) continue;
    Channel* ch = it->second.get();
    if (!Resolve(ch, status, "not authorized")) continue;
    if (!Flush(ch)) continue;
    UpdateWatch(ch);
  }
}

bool StandinServer::Resolve(Channel* ch, OSStatus status, const char* why) {
  ch->waiting = false;
  ch->wait_id = 0;
  ch->ticket = 0;
  int refused = status == errAuthorizationSuccess ? 0 : EPERM;
  if (refused == 0) {
    // The grant is for the process that asked. If it has gone since (and
    // its pid perhaps went to another), the grant goes with it.
    uint64_t now_start = 0;
    if (!options_.read_start_time(ch->peer.pid, &now_start) || now_start != ch->peer.start_time) {
      refused = EPERM;
      why = "the process that asked has gone";
    } else {
      // The uid was read once at accept; a process may connect as one user
      // and take back another effective uid before it sends the set, while
      // the authority is asked about the first. Read it again now that the
      // answer is here, so the set is applied only for the user it asked for.
      if (!options_.still_runs_as(ch->peer.pid, ch->peer.uid)) {
        refused = EPERM;
        why = "the process that asked no longer runs as its user";
      }
    }
  }
  if (refused != 0) LogRefusal(ch, ch->req.option, why);
  ApplySet(ch, refused);
  // Then what the channel sent after the set, in order; it may wait again.
  int fd = ch->fd;
  // Moved, not swapped: a std::string::swap emitted here would make the
  // linker pull this object (and the filter's AppEntry, whose name config/
  // uses too) into every test program, for gtest's reference to it.
  std::string held = std::move(ch->held);
  ch->held.clear();
  if (!held.empty()) Consume(ch, held.data(), held.size());
  return channels_.find(fd) != channels_.end();
}

int StandinServer::EndWait(uint64_t id) {
  auto w = waits_.find(id);
  if (w == waits_.end()) return -1;
  int fd = w->second.fd;
  deadlines_.erase({w->second.deadline_ms, id});
  waits_.erase(w);
  return fd;
}

void StandinServer::ArmDeadlineTimer() {
  // With nothing waiting the timer stays as it is: it fires once, finds
  // nothing due, and is not armed again.
  if (deadlines_.empty()) return;
  int64_t left = std::max<int64_t>(1, deadlines_.begin()->first - NowMs());
  itimerspec t{};
  t.it_value.tv_sec = left / 1000;
  t.it_value.tv_nsec = (left % 1000) * 1000000L;
  timerfd_settime(deadline_fd_, 0, &t, nullptr);
}

void StandinServer::OnDeadlineTimer() {
  uint64_t v;
  while (read(deadline_fd_, &v, sizeof(v)) > 0) {
  }
  int64_t now = NowMs();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    int fd = EndWait(deadlines_.begin()->second);
    if (fd < 0) {
      deadlines_.erase(deadlines_.begin());  // never left behind, but never spun on either
      continue;
    }
    auto it = channels_.find(fd);
    if (it == channels_.end()) continue;
    Channel* ch = it->second.get();
    authority_->CancelAsync(ch->ticket);
    if (!Resolve(ch, errAuthorizationDenied, "no answer from the authority in time")) continue;
    if (!Flush(ch)) continue;
    UpdateWatch(ch);
  }
  ArmDeadlineTimer();
}

// At most one line a second per peer process, so that a refused client in a
// loop cannot fill the log.
void StandinServer::LogRefusal(const Channel* ch, uint32_t option, const char* why) {
  int64_t now = NowMs();
  if (refusal_logged_ms_.size() > 4096) {
    for (auto it = refusal_logged_ms_.begin(); it != refusal_logged_ms_.end();) {
      it = now - it->second >= 1000 ? refusal_logged_ms_.erase(it) : std::next(it);
    }
  }
  auto [it, fresh] = refusal_logged_ms_.try_emplace(ch->peer.pid, now);
  if (!fresh) {
    if (now - it->second < 1000) return;
    it->second = now;
  }
  NSLog("kestrunenke: refused set option %u from uid %u pid %d: %s", option, static_cast<unsigned>(ch->peer.uid),
        static_cast<int>(ch->peer.pid), why);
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
  if (!ch->input_closed && !ch->waiting && ch->out_bytes < kPauseOutputBytes) want |= EPOLLIN;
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
  Channel* ch = it->second.get();
  if (ch->waiting) {
    EndWait(ch->wait_id);
    authority_->CancelAsync(ch->ticket);
  }
  if (ch->peer.uid != 0) {
    auto u = uid_channels_.find(ch->peer.uid);
    if (u != uid_channels_.end() && --u->second == 0) uid_channels_.erase(u);
    --non_root_channels_;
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
  kestrune_info info = MakeEventRecord(conn, verdict.blocked, ProcHashOf(state_, conn));
  if (state_.switches().logLevel >= 1) {
    NSLog("kestrunenke: %s %s pid %d %s port %u: %s (%s)",
          conn.direction == Direction::kOutgoing ? "outgoing" : "incoming", conn.command.c_str(),
          conn.pid, conn.remote.AddressText().c_str(), conn.remote.port,
          verdict.blocked ? "blocked" : "allowed", VerdictReasonName(verdict.reason));
  }
  info.unused4 = conn.protocol;
  BroadcastJudged(&info, 1);
}

void StandinServer::BroadcastJudged(kestrune_info* records, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    int protocol = records[i].unused4;
    records[i].unused4 = 0;
    if (connection_listener_) connection_listener_(records[i], protocol);
  }
  BroadcastRecords(reinterpret_cast<const char*>(records), count);
}

}  // namespace kestrune
