#include "platform/netfilter/sock_diag_fake.h"

#include <string.h>

namespace kestrune {

std::string FakeSocketDiag::Key(const SocketTuple& t) {
  std::string k;
  k.append(reinterpret_cast<const char*>(&t.family), sizeof t.family);
  k.append(reinterpret_cast<const char*>(&t.protocol), sizeof t.protocol);
  k.append(reinterpret_cast<const char*>(t.local_addr), 16);
  k.append(reinterpret_cast<const char*>(&t.local_port), 2);
  k.append(reinterpret_cast<const char*>(t.remote_addr), 16);
  k.append(reinterpret_cast<const char*>(&t.remote_port), 2);
  return k;
}

SysResult FakeSocketDiag::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  open_ = true;
  return SysResult::Ok();
}

SysResult FakeSocketDiag::Lookup(const SocketTuple& tuple, SocketInfo* out) {
  std::lock_guard<std::mutex> lock(mu_);
  ++lookups_;
  if (!open_) return SysResult::Fail(EBADF);
  if (fail_ != 0) return SysResult::Fail(fail_);
  auto it = sockets_.find(Key(tuple));
  if (it == sockets_.end()) return SysResult::Fail(ENOENT);
  *out = it->second;
  return SysResult::Ok();
}

void FakeSocketDiag::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  open_ = false;
}

void FakeSocketDiag::AddSocket(const SocketTuple& tuple, SocketInfo info) {
  std::lock_guard<std::mutex> lock(mu_);
  sockets_[Key(tuple)] = info;
}

void FakeSocketDiag::RemoveSocket(const SocketTuple& tuple) {
  std::lock_guard<std::mutex> lock(mu_);
  sockets_.erase(Key(tuple));
}

int FakeSocketDiag::lookups() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lookups_;
}

}  // namespace kestrune
