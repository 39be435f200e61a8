// A monitoring channel of the stand-in filter that only counts what it
// reads, for the live benchmarks (bench/live_engines.cc, bench/live_busy.cc).
#ifndef KESTRUNE_BENCH_EVENT_COUNTER_H_
#define KESTRUNE_BENCH_EVENT_COUNTER_H_

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kext_client/kestrune_client.h"
#include "kext_standin/event_log_testing.h"
#include "platform/kernctl/kernctl_wire.h"

namespace kestrune {

// Counts every record, and of those about `port` (outgoing to it, incoming
// at it): the outgoing ones with and without this process's pid, and the
// blocked ones and those without an owner (pid 0), either way.
class Counter {
 public:
  explicit Counter(uint16_t port) : port_(port) {
    KestruneClient client;
    fd_ = static_cast<int>(client.startKextMonitoring());
    if (fd_ < 0) return;
    int big = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Counter() {
    stop_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  size_t total() const { return total_; }
  size_t mine() const { return mine_; }
  size_t wrong_pid() const { return wrong_; }
  size_t blocked() const { return blocked_; }
  size_t without_owner() const { return no_owner_; }

 private:
  void Loop() {
    // The channel carries the messages as the server frames them: a header
    // and whole records; records are found by their size after the header.
    std::vector<char> buf(1 << 20);
    std::string pending;
    pid_t me = getpid();
    while (!stop_) {
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n <= 0) break;
      pending.append(buf.data(), n);
      size_t off = 0;
      while (pending.size() - off >= sizeof(kernctl_wire::MessageHeader)) {
        kernctl_wire::MessageHeader h;
        memcpy(&h, pending.data() + off, sizeof h);
        if (pending.size() - off < sizeof h + h.length) break;
        if (h.type == kernctl_wire::kTypeEvent) {
          for (size_t r = 0; r + sizeof(kestrune_info) <= h.length; r += sizeof(kestrune_info)) {
            kestrune_info info;
            memcpy(&info, pending.data() + off + sizeof h + r, sizeof info);
            Count(info, me);
          }
        }
        off += sizeof h + h.length;
      }
      pending.erase(0, off);
    }
  }
  void Count(const kestrune_info& info, pid_t me) {
    ++total_;
    bool out = info.kind == 1 && EventRemotePort(info) == port_;
    bool in = info.kind == 2 && info.localAddr.port == port_;
    if (out) {
      ++mine_;
      if (info.pid != me) ++wrong_;
    }
    if (out || in) {
      if (info.blocked != 0) ++blocked_;
      if (info.pid == 0) ++no_owner_;
    }
  }
  uint16_t port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> total_{0}, mine_{0}, wrong_{0}, blocked_{0}, no_owner_{0};
  std::thread thread_;
};

}  // namespace kestrune

#endif  // KESTRUNE_BENCH_EVENT_COUNTER_H_
