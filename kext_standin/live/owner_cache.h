// Finding the process that owns a packet's socket: the socket's inode comes
// from sock_diag, and the process that holds that inode from the /proc
// descriptor links. Scanning every process for each packet would be far too
// slow, so the cache remembers which descriptor of which process held each
// inode seen, tries first the processes that owned recent connections, then
// processes new since the last listing, the daemon's process list and the
// rest, in each group those whose uid is the socket's (the uid the queue or
// sock_diag reports) and the newest first, skipping kernel threads, and gives
// up at a deadline. Not thread-safe: one cache per packet-handling thread.
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_OWNER_CACHE_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_OWNER_CACHE_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/netfilter/sock_diag.h"
#include "platform/process/proc_sockets.h"

namespace kestrune {

// The owner of a connection; pid 0 with an empty name and path when it could
// not be found.
struct ProcessIdentity {
  int pid = 0;
  std::string name;
  std::string path;
};

class OwnerCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The process ids the daemon has reported; called on a cache miss.
  using PidSource = std::function<std::vector<int>()>;

  struct Options {
    // How long a /proc listing is used before a miss takes it again. By
    // default every miss lists afresh (about a tenth of what scanning the
    // machine costs): the owner of a new connection is often a process only
    // just started, and then it is a newcomer of the new listing, scanned
    // first.
    std::chrono::milliseconds listing_ttl{0};
    // Processes that owned recent connections, tried first.
    size_t recent_owners = 8;
    // Inodes remembered; past that the index starts afresh.
    size_t max_inodes = 1 << 18;
  };

  // `diag` and `procs` are borrowed and must outlive the cache; `diag` must be
  // open. `clock` defaults to the steady clock.
  OwnerCache(SocketDiag* diag, ProcessSockets* procs, Options options, Clock clock = nullptr);
  OwnerCache(SocketDiag* diag, ProcessSockets* procs);

  void set_pid_source(PidSource source) { pid_source_ = std::move(source); }

  // Finds the owner of the socket for `tuple`. `uid` is the socket owner's
  // uid when the queue reported it. The search stops at `deadline`; whatever
  // is not found by then is reported as pid 0. Never fails otherwise.
  ProcessIdentity Find(const SocketTuple& tuple, std::optional<uint32_t> uid,
                       std::chrono::steady_clock::time_point deadline);

  // The pid holding socket `inode`, or 0. Exposed for tests.
  int FindPidOfInode(uint64_t inode, std::optional<uint32_t> uid,
                     std::chrono::steady_clock::time_point deadline);

  // Takes a first listing and learns each process's uid and whether it is a
  // kernel thread, so that the first lookups do not pay for it, and
  // processes started later are newcomers of the next listing. Call before
  // the first Find.
  void Prime();

  // Forgets what is known about `pid` (the daemon reported its exit).
  void ForgetProcess(int pid);

  size_t indexed_inodes() const { return index_.size(); }

 private:
  struct Holder {
    int pid;
    int fd;
  };
  // Scans `pid`'s descriptors into the index; true when `inode` is among them.
  bool Scan(int pid, uint64_t inode);
  void RefreshListing();
  void NoteOwner(int pid);
  void NoteFd(int pid, int fd);
  std::optional<uint32_t> UidOf(int pid);
  // Kernel threads hold no descriptors; known once, they are never scanned.
  bool IsKernelThread(int pid);

  SocketDiag* diag_;
  ProcessSockets* procs_;
  Options options_;
  Clock clock_;
  PidSource pid_source_;

  std::unordered_map<uint64_t, Holder> index_;
  std::deque<int> recent_;  // most recent owner first
  // Descriptor numbers at which each recent owner's new sockets were found:
  // a process reuses its lowest free descriptors, so its next socket is
  // likely at one of them, and one readlink finds it without a scan.
  std::unordered_map<int, std::deque<int>> hot_fds_;
  std::vector<int> listing_;
  std::vector<int> newcomers_;  // in listing_ but not in the one before
  std::chrono::steady_clock::time_point listed_at_{};
  bool listed_ = false;
  std::unordered_map<int, uint32_t> uids_;
  std::unordered_map<int, bool> kthreads_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_OWNER_CACHE_H_
