// In-memory SocketDiag for tests: a test declares sockets (by their
// addresses) and can count the look-ups made, to check what a cache spares.
// The process side is FakeProcessSockets (platform/process/proc_sockets_fake.h).
#ifndef KESTRUNE_PLATFORM_NETFILTER_SOCK_DIAG_FAKE_H_
#define KESTRUNE_PLATFORM_NETFILTER_SOCK_DIAG_FAKE_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netfilter/sock_diag.h"

namespace kestrune {

class FakeSocketDiag : public SocketDiag {
 public:
  SysResult Open() override;
  SysResult Lookup(const SocketTuple& tuple, SocketInfo* out) override;
  void Close() override;

  // Declares the socket found for these addresses (family and protocol
  // included). Later declarations of the same tuple replace earlier ones.
  void AddSocket(const SocketTuple& tuple, SocketInfo info);
  void RemoveSocket(const SocketTuple& tuple);
  void FailLookups(int err) { fail_ = err; }
  int lookups() const;

 private:
  static std::string Key(const SocketTuple& t);
  mutable std::mutex mu_;
  bool open_ = false;
  int fail_ = 0;
  int lookups_ = 0;
  std::map<std::string, SocketInfo> sockets_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_NETFILTER_SOCK_DIAG_FAKE_H_
