#include "kext_standin/channel_listener.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/base/log.h"
#include "platform/base/root_prefix.h"

namespace kestrune {
namespace {

// Descriptors kept free of other users' channels, for root's and our own.
constexpr size_t kRootReserve = 256;

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool FillSun(const std::string& path, sockaddr_un* sun) {
  memset(sun, 0, sizeof(*sun));
  sun->sun_family = AF_UNIX;
  if (path.size() >= sizeof(sun->sun_path)) return false;
  memcpy(sun->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Accepts one waiting connection on `listen_fd`, or gives -1 when none is
// left. When the process is out of descriptors, the spare one is given up to
// accept and drop a connection, so the listener does not stay readable and
// spin the loop.
int AcceptOne(int listen_fd, int* spare_fd) {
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

}  // namespace

ChannelListener::ChannelListener(EventLoop* loop, Options options)
    : loop_(loop), options_(std::move(options)) {
  if (!options_.peer_subject) {
    // Root's channels (the daemon's, one per call) skip the /proc reads:
    // nothing is decided from a root peer's process.
    options_.peer_subject = [](int fd, AuthorizationSubject* subject) {
      return PeerSubject(fd, subject, PeerNaming::kAllButRoot);
    };
  }
}

ChannelListener::~ChannelListener() {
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

bool ChannelListener::Listen(const std::string& path, int mode, int* out_fd, std::string* error) {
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

bool ChannelListener::Start(std::string* error, OnChannel on_channel, OnFeed on_feed) {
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
  // The feed first: whoever waits for the control socket to answer takes
  // the stand-in as started, feed included.
  if (!Listen(options_.feed_path, 0600, &feed_fd_, error)) return false;
  if (!Listen(path, 0666, &control_fd_, error)) {
    close(feed_fd_);
    feed_fd_ = -1;
    unlink(options_.feed_path.c_str());
    return false;
  }
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  non_root_limit_ = options_.non_root_channel_limit;
  if (non_root_limit_ == 0) {
    rlimit rl{};
    size_t fds = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                     ? static_cast<size_t>(rl.rlim_cur)
                     : 1024;
    non_root_limit_ = fds > 2 * kRootReserve ? fds - kRootReserve : fds / 2;
  }
  on_channel_ = std::move(on_channel);
  on_feed_ = std::move(on_feed);
  loop_->Watch(control_fd_, EPOLLIN, [this](uint32_t) { OnControlReadable(); });
  loop_->Watch(feed_fd_, EPOLLIN, [this](uint32_t) { OnFeedListenerReadable(); });
  started_ = true;
  return true;
}

void ChannelListener::OnControlReadable() {
  for (;;) {
    int fd = AcceptOne(control_fd_, &spare_fd_);
    if (fd < 0) return;
    // The peer is taken now, from the kernel, and never from anything the
    // channel sends later. A peer whose process cannot be named (ESRCH) may
    // still get and monitor; its sets are refused.
    AuthorizationSubject peer;
    int err = options_.peer_subject(fd, &peer);
    if ((err != 0 && err != ESRCH) || !Admit(peer)) {
      close(fd);
      continue;
    }
    if (peer.uid != 0) {
      ++uid_channels_[peer.uid];
      ++non_root_channels_;
    }
    if (!on_channel_(fd, peer)) {
      Release(peer);
      close(fd);
    }
  }
}

// Root is never turned away here (the descriptor reserve is kept for it);
// any other uid while it holds fewer channels than its share.
bool ChannelListener::Admit(const AuthorizationSubject& peer) {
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

void ChannelListener::Release(const AuthorizationSubject& peer) {
  if (peer.uid == 0) return;
  auto u = uid_channels_.find(peer.uid);
  if (u != uid_channels_.end() && --u->second == 0) uid_channels_.erase(u);
  --non_root_channels_;
}

void ChannelListener::OnFeedListenerReadable() {
  for (;;) {
    int fd = AcceptOne(feed_fd_, &spare_fd_);
    if (fd < 0) return;
    on_feed_(fd);
  }
}

}  // namespace kestrune
