#include "platform/kernctl/kernctl_fake.h"

#include <string.h>
#include <sys/socket.h>

namespace kestrune {

FakeKernelControl::FakeKernelControl() {
  set_handler_ = [](int, const std::string&) { return 0; };
  get_handler_ = [](int, int* err) {
    *err = ENOPROTOOPT;
    return std::string();
  };
}

int FakeKernelControl::TakeFailure(Op op, int option) {
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op != op || (it->option != -1 && it->option != option)) continue;
    int err = it->err;
    if (it->times > 0 && --it->times == 0) failures_.erase(it);
    return err;
  }
  return 0;
}

FakeKernelControl::Call FakeKernelControl::Simple(Op op, int fd) {
  Call c;
  c.op = op;
  c.fd = fd;
  return c;
}

void FakeKernelControl::Record(Call call) { calls_.push_back(std::move(call)); }

SysResult FakeKernelControl::socket(int domain, int type, int protocol) {
  std::lock_guard<std::mutex> lock(mu_);
  Record(Simple(Op::kSocket, -1));
  if (int err = TakeFailure(Op::kSocket, -1)) return SysResult::Fail(err);
  if (domain != kPF_SYSTEM || type != SOCK_STREAM || protocol != kSYSPROTO_CONTROL) {
    return SysResult::Fail(EPROTONOSUPPORT);
  }
  int fd = next_fd_++;
  open_.insert(fd);
  return SysResult::Ok(fd);
}

SysResult FakeKernelControl::ioctl(int fd, ctl_info* info) {
  std::lock_guard<std::mutex> lock(mu_);
  Record(Simple(Op::kIoctl, fd));
  if (!open_.count(fd)) return SysResult::Fail(EBADF);
  if (int err = TakeFailure(Op::kIoctl, -1)) return SysResult::Fail(err);
  if (!registered_ || strncmp(info->ctl_name, "com.corvitan.kext.kestrunenke", 30) != 0) {
    return SysResult::Fail(ENOENT);
  }
  info->ctl_id = 7;
  return SysResult::Ok();
}

SysResult FakeKernelControl::connect(int fd, const sockaddr_ctl* addr, size_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  Record(Simple(Op::kConnect, fd));
  if (!open_.count(fd)) return SysResult::Fail(EBADF);
  if (int err = TakeFailure(Op::kConnect, -1)) return SysResult::Fail(err);
  if (len != sizeof(sockaddr_ctl) || addr->sc_id != 7 || addr->sc_family != kAF_SYSTEM) {
    return SysResult::Fail(EINVAL);
  }
  if (!registered_) return SysResult::Fail(ECONNREFUSED);
  return SysResult::Ok();
}

SysResult FakeKernelControl::setsockopt(int fd, int level, int option, const void* data,
                                        size_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string payload = data != nullptr ? std::string(static_cast<const char*>(data), len) : "";
  Record({Op::kSetsockopt, fd, option, payload, len, data != nullptr});
  if (!open_.count(fd)) return SysResult::Fail(EBADF);
  if (level != kSYSPROTO_CONTROL) return SysResult::Fail(ENOPROTOOPT);
  if (int err = TakeFailure(Op::kSetsockopt, option)) return SysResult::Fail(err);
  int err = set_handler_(option, payload);
  return err != 0 ? SysResult::Fail(err) : SysResult::Ok();
}

SysResult FakeKernelControl::getsockopt(int fd, int level, int option, void* buf, size_t* len) {
  std::lock_guard<std::mutex> lock(mu_);
  Record({Op::kGetsockopt, fd, option, "", buf != nullptr ? *len : 0, buf != nullptr});
  if (!open_.count(fd)) return SysResult::Fail(EBADF);
  if (level != kSYSPROTO_CONTROL) return SysResult::Fail(ENOPROTOOPT);
  if (int err = TakeFailure(Op::kGetsockopt, option)) return SysResult::Fail(err);
  std::string value;
  auto it = get_replies_.find(option);
  if (it != get_replies_.end()) {
    value = it->second;
  } else {
    int err = 0;
    value = get_handler_(option, &err);
    if (err != 0) return SysResult::Fail(err);
  }
  if (buf == nullptr) {
    *len = value.size();
  } else {
    size_t n = value.size() < *len ? value.size() : *len;
    memcpy(buf, value.data(), n);
    *len = n;
  }
  return SysResult::Ok();
}

SysResult FakeKernelControl::recv(int fd, void* buf, size_t len, int flags) {
  (void)flags;
  std::unique_lock<std::mutex> lock(mu_);
  Record({Op::kRecv, fd, -1, "", len});
  if (!open_.count(fd)) return SysResult::Fail(EBADF);
  if (int err = TakeFailure(Op::kRecv, -1)) return SysResult::Fail(err);
  events_cv_.wait(lock, [&] { return !hold_open_ || !events_.empty() || !open_.count(fd); });
  if (events_.empty() || !open_.count(fd)) return SysResult::Ok(0);
  std::string ev = std::move(events_.front());
  events_.pop_front();
  size_t n = ev.size() < len ? ev.size() : len;
  memcpy(buf, ev.data(), n);
  return SysResult::Ok(static_cast<long>(n));
}

SysResult FakeKernelControl::close(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  Record(Simple(Op::kClose, fd));
  if (open_.erase(fd) == 0) return SysResult::Fail(EBADF);
  events_cv_.notify_all();
  if (int err = TakeFailure(Op::kClose, -1)) return SysResult::Fail(err);
  return SysResult::Ok();
}

void FakeKernelControl::HoldChannelsOpen(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    hold_open_ = hold;
  }
  events_cv_.notify_all();
}

void FakeKernelControl::set_registered(bool registered) {
  std::lock_guard<std::mutex> lock(mu_);
  registered_ = registered;
}

void FakeKernelControl::Fail(Op op, int err, int option, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.push_back({op, err, option, times});
}

void FakeKernelControl::ClearFailures() {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.clear();
}

void FakeKernelControl::set_set_handler(SetHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  set_handler_ = std::move(h);
}

void FakeKernelControl::set_get_handler(GetHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  get_handler_ = std::move(h);
}

void FakeKernelControl::SetGetReply(int option, std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  get_replies_[option] = std::move(value);
}

void FakeKernelControl::QueueEvent(std::string bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(bytes));
  }
  events_cv_.notify_all();
}

std::vector<FakeKernelControl::Call> FakeKernelControl::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

size_t FakeKernelControl::CountCalls(Op op, int option) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& c : calls_) n += c.op == op && (option == -1 || c.option == option);
  return n;
}

void FakeKernelControl::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

std::set<int> FakeKernelControl::open_fds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

}  // namespace kestrune
