#include "platform/kernctl/kernctl_test_server.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"

namespace kestrune {

using kernctl_wire::MessageHeader;
using kernctl_wire::RequestHeader;

KernctlTestServer::KernctlTestServer(const std::string& root, const std::string& name,
                                     Handler handler, bool serve_inline)
    : handler_(std::move(handler)), serve_inline_(serve_inline) {
  path_ = root + LinuxSystemPath(kKernelControlDir) + "/" + name;
  MakeParentDirs(path_).IgnoreError();
  unlink(path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  strncpy(sun.sun_path, path_.c_str(), sizeof(sun.sun_path) - 1);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0 ||
      listen(listen_fd_, 128) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

KernctlTestServer::~KernctlTestServer() { Stop(); }

void KernctlTestServer::Stop() {
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : channels_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  unlink(path_.c_str());
}

std::string KernctlTestServer::Reply(int32_t error, uint32_t full_size,
                                     const std::string& payload) {
  MessageHeader h{kernctl_wire::kTypeReply, error, full_size,
                  static_cast<uint32_t>(payload.size())};
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + payload;
}

std::string KernctlTestServer::Event(const std::string& payload) {
  MessageHeader h{kernctl_wire::kTypeEvent, 0, static_cast<uint32_t>(payload.size()),
                  static_cast<uint32_t>(payload.size())};
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + payload;
}

void KernctlTestServer::Broadcast(const std::string& payload) {
  std::string msg = Event(payload);
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : channels_) send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
}

void KernctlTestServer::AcceptLoop() {
  while (!stopping_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    channels_.push_back(fd);
    if (serve_inline_) {
      mu_.unlock();
      Serve(fd);
      mu_.lock();
      continue;
    }
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

static bool ReadAll(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= r;
  }
  return true;
}

void KernctlTestServer::Serve(int fd) {
  for (;;) {
    RequestHeader req;
    if (!ReadAll(fd, &req, sizeof(req))) break;
    std::string payload;
    if (req.verb == kernctl_wire::kVerbSet && req.length > 0) {
      payload.resize(std::min<size_t>(req.length, kernctl_wire::kMaxMessage));
      if (!ReadAll(fd, payload.data(), payload.size())) break;
    }
    Answer a = handler_(req, payload);
    if (!a.bytes.empty()) send(fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
    if (a.close) break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  channels_.erase(std::remove(channels_.begin(), channels_.end(), fd), channels_.end());
  close(fd);
}

}  // namespace kestrune
