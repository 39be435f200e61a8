#include "platform/ui/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

namespace kestrune {

namespace {

constexpr char kRaiseRequest[] = "raise\n";
constexpr char kRaiseAnswer[] = "ok\n";
// How long the first instance waits for a request's bytes.
constexpr int kRequestTimeoutMs = 1000;

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Reads up to `len` bytes until a line end or the deadline; the bytes read.
std::string ReadLine(int fd, size_t len, int timeout_ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.size() < len && got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[16];
    ssize_t n = read(fd, buf, std::min(sizeof(buf), len - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, n);
  }
  return got;
}

}  // namespace

SingleInstance::~SingleInstance() {
  Stop();
  if (lock_fd_ >= 0) close(lock_fd_);
}

std::string SingleInstance::DefaultFolder() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/kestrune";
  return "/tmp/kestrune-" + std::to_string(getuid());
}

SysResult SingleInstance::Claim(const std::string& folder, const std::string& name,
                                Outcome* outcome, int timeout_ms) {
  if (name.empty() || name.find('/') != std::string::npos) {
    return SysResult::Fail(EINVAL, "bad application name: " + name);
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return SysResult::FromErrno(errno, "mkdir " + folder);
  }
  // Another user could have made the folder first (in /tmp): use it only
  // when it is ours and closed to others.
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) {
    return SysResult::FromErrno(errno, "lstat " + folder);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 022) != 0) {
    return SysResult::Fail(
        EPERM, folder + ": not a folder of this user's own that only this user may write");
  }
  socket_path_ = folder + "/" + name + ".socket";
  sockaddr_un addr;
  if (!FillAddress(socket_path_, &addr)) {
    return SysResult::Fail(ENAMETOOLONG, socket_path_ + ": path too long for a socket");
  }
  std::string lock_path = folder + "/" + name + ".lock";
  lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    return SysResult::FromErrno(errno, "open " + lock_path);
  }
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    // Ours: a socket left by an instance that crashed is replaced.
    unlink(socket_path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 4) != 0) {
      SysResult failed = SysResult::FromErrno(errno, "listen " + socket_path_);
      if (listen_fd_ >= 0) close(listen_fd_);
      listen_fd_ = -1;
      return failed;
    }
    // Answer from now on: a second start may come while this one is still
    // opening its display, and must not wait for it.
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
      SysResult failed = SysResult::FromErrno(errno, "pipe");
      close(listen_fd_);
      listen_fd_ = -1;
      return failed;
    }
    thread_ = std::thread([this] { Serve(); });
    *outcome = Outcome::kFirst;
    return SysResult::Ok();
  }
  if (errno != EWOULDBLOCK) {
    return SysResult::FromErrno(errno, "flock " + lock_path);
  }
  close(lock_fd_);
  lock_fd_ = -1;
  // The first instance may still be starting: try until it listens.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return SysResult::FromErrno(errno, "socket");
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      bool sent = send(fd, kRaiseRequest, strlen(kRaiseRequest), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(strlen(kRaiseRequest));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::string answer = sent ? ReadLine(fd, 8, std::max<int>(100, static_cast<int>(left.count()))) : "";
      close(fd);
      if (answer == kRaiseAnswer) {
        *outcome = Outcome::kRaised;
        return SysResult::Ok();
      }
      return SysResult::Fail(ETIMEDOUT, "the running instance did not answer");
    }
    close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      return SysResult::FromErrno(errno, "connect " + socket_path_);
    }
    usleep(50 * 1000);
  }
}

void SingleInstance::Listen(Application* app, std::function<void()> raise) {
  std::lock_guard<std::mutex> l(mu_);
  app_ = app;
  raise_ = std::make_shared<std::function<void()>>(std::move(raise));
}

void SingleInstance::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof(cred);
    // Only the same user may raise the window (the folder is closed to
    // others already; the peer's credentials are what the kernel says).
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid() &&
        ReadLine(fd, 8, kRequestTimeoutMs) == kRaiseRequest) {
      // Before Listen there is no window to raise yet: it is about to show.
      std::lock_guard<std::mutex> l(mu_);
      if (app_ != nullptr && !raise_queued_.exchange(true)) {
        std::shared_ptr<std::function<void()>> raise = raise_;
        app_->performOnMainThread([this, raise] {
          raise_queued_ = false;
          (*raise)();
        });
      }
      ssize_t ignored = send(fd, kRaiseAnswer, strlen(kRaiseAnswer), MSG_NOSIGNAL);
      (void)ignored;
    }
    close(fd);
  }
}

void SingleInstance::Stop() {
  if (thread_.joinable()) {
    char c = 0;
    ssize_t ignored = write(stop_pipe_[1], &c, 1);
    (void)ignored;
    thread_.join();
  }
  for (int& fd : stop_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(socket_path_.c_str());
  }
}

}  // namespace kestrune
