#include "kext_standin/demo_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace kestrune {
namespace {

bool ToEndpoint(const sockaddr_storage& ss, Endpoint* ep) {
  *ep = Endpoint{};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ep->family = AF_INET;
    memcpy(ep->addr, &in->sin_addr, 4);
    ep->port = ntohs(in->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ep->family = AF_INET6;
    memcpy(ep->addr, &in6->sin6_addr, 16);
    ep->port = ntohs(in6->sin6_port);
    return true;
  }
  return false;
}

// Closes its descriptors on every way out.
struct Fds {
  int fd[3] = {-1, -1, -1};
  ~Fds() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
};

}  // namespace

DemoSource::DemoSource(EventLoop* loop, ConnectionReporter* reporter)
    : loop_(loop), reporter_(reporter) {
  // The connections are this process's own, reported under its command name.
  // The name may hold a line feed of its own: only the last one ends it.
  std::ifstream comm("/proc/self/comm", std::ios::binary);
  command_.assign(std::istreambuf_iterator<char>(comm), std::istreambuf_iterator<char>());
  if (!command_.empty() && command_.back() == '\n') command_.pop_back();
  if (command_.empty()) command_ = "kestrunenke";
}

SysResult DemoSource::Start(int first_ms, int interval_ms) {
  return loop_->AddTimer(first_ms, interval_ms, [this] { RunOnce(); });
}

int DemoSource::RunOnce() { return Connect(AF_INET) + Connect(AF_INET6); }

int DemoSource::Connect(int family) {
  Fds fds;
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof(*in6);
  }
  // Loopback connects and accepts complete at once, so blocking calls are
  // brief; the listener takes one connection and goes away.
  fds.fd[0] = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fds.fd[0] < 0 || bind(fds.fd[0], reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(fds.fd[0], 1) != 0 ||
      getsockname(fds.fd[0], reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  fds.fd[1] = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fds.fd[1] < 0 || connect(fds.fd[1], reinterpret_cast<sockaddr*>(&addr), len) != 0) return 0;
  fds.fd[2] = accept4(fds.fd[0], nullptr, nullptr, SOCK_CLOEXEC);
  sockaddr_storage client{};
  socklen_t client_len = sizeof(client);
  if (fds.fd[2] < 0 ||
      getsockname(fds.fd[1], reinterpret_cast<sockaddr*>(&client), &client_len) != 0) {
    return 0;
  }
  Endpoint server_ep, client_ep;
  if (!ToEndpoint(addr, &server_ep) || !ToEndpoint(client, &client_ep)) return 0;
  // Live interception has seen this connection and reports it.
  if (intercepted_[family == AF_INET ? 0 : 1]) return 0;

  Connection out;
  out.direction = Direction::kOutgoing;
  out.pid = static_cast<int32_t>(getpid());
  out.command = command_;
  out.remote = server_ep;
  out.local = client_ep;
  out.protocol = IPPROTO_TCP;
  reporter_->Report(out, reporter_->Judge(out));

  Connection in = out;
  in.direction = Direction::kIncoming;
  in.remote = client_ep;
  in.local = server_ep;
  reporter_->Report(in, reporter_->Judge(in));
  return 2;
}

}  // namespace kestrune
