// An in-memory KernelControl for unit tests: records every call, can fail any
// operation with a chosen errno, and answers option calls through handlers
// that a test (or a model of the filter built on top) installs.
#ifndef KESTRUNE_PLATFORM_KERNCTL_KERNCTL_FAKE_H_
#define KESTRUNE_PLATFORM_KERNCTL_KERNCTL_FAKE_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/kernctl/kernctl.h"

namespace kestrune {

class FakeKernelControl : public KernelControl {
 public:
  enum class Op { kSocket, kIoctl, kConnect, kSetsockopt, kGetsockopt, kRecv, kClose };

  struct Call {
    Op op;
    int fd = -1;
    int option = -1;      // options only
    std::string payload;  // setsockopt: the bytes sent
    size_t length = 0;    // set: payload length; get: the in-length (0 with no buffer)
    bool has_buffer = false;
  };

  // Answers a set: 0 for success or a positive errno.
  using SetHandler = std::function<int(int option, const std::string& payload)>;
  // Answers a get: the full value, or a positive errno in *err.
  using GetHandler = std::function<std::string(int option, int* err)>;

  FakeKernelControl();

  SysResult socket(int domain, int type, int protocol) override;
  SysResult ioctl(int fd, ctl_info* info) override;
  SysResult connect(int fd, const sockaddr_ctl* addr, size_t len) override;
  SysResult setsockopt(int fd, int level, int option, const void* data, size_t len) override;
  SysResult getsockopt(int fd, int level, int option, void* buf, size_t* len) override;
  SysResult recv(int fd, void* buf, size_t len, int flags) override;
  SysResult close(int fd) override;

  // Whether the control is registered; when false, ioctl fails with ENOENT.
  void set_registered(bool registered);

  // Makes `op` fail with `err` (for an option call only for `option`, -1 for
  // any), `times` times (-1: until ClearFailures).
  void Fail(Op op, int err, int option = -1, int times = -1);
  void ClearFailures();

  void set_set_handler(SetHandler h);
  void set_get_handler(GetHandler h);
  // Overrides the get handler's answer for one option.
  void SetGetReply(int option, std::string value);

  // Queues an event for recv; recv returns 0 (channel closed) when none is left.
  void QueueEvent(std::string bytes);
  // While held, a recv with no event queued waits for one (or for its
  // descriptor's close, or the release) instead of returning 0: a monitoring
  // channel that stays open. Release before waiting for a receive loop.
  void HoldChannelsOpen(bool hold);

  std::vector<Call> calls() const;
  size_t CountCalls(Op op, int option = -1) const;
  void ClearCalls();
  // Descriptors handed out by socket and not closed yet.
  std::set<int> open_fds() const;

 private:
  struct Failure {
    Op op;
    int err;
    int option;
    int times;
  };
  // Returns the errno of a matching injected failure (and uses it up), or 0.
  int TakeFailure(Op op, int option);
  void Record(Call call);
  static Call Simple(Op op, int fd);

  mutable std::mutex mu_;
  std::condition_variable events_cv_;
  bool hold_open_ = false;
  bool registered_ = true;
  int next_fd_ = 1000;
  std::set<int> open_;
  std::vector<Failure> failures_;
  std::vector<Call> calls_;
  SetHandler set_handler_;
  GetHandler get_handler_;
  std::map<int, std::string> get_replies_;
  std::deque<std::string> events_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_KERNCTL_KERNCTL_FAKE_H_
