// Finding the process that owns a packet's socket: the socket's inode comes
// from sock_diag, and the process that holds that inode from the /proc
// descriptor links. Scanning every process for each packet would be far too
// slow, so the cache remembers which descriptor of which process held each
// inode seen, tries first the processes that owned recent connections, then
// processes new since the last listing, the daemon's process list and the
// rest, in each group those whose uid is the socket's (the uid the queue or
// sock_diag reports) and the newest first, skipping kernel threads, and gives
// up at a deadline or after a fixed number of processes, so that no process
// list, however long (the daemon's list is what clients sent), makes one
// search cost more than that. Not thread-safe: one cache per packet-handling
// thread.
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

// How a search for a socket's owner ended.
enum class OwnerStatus {
  kFound,      // pid names the process that holds the socket
  kNoSocket,   // sock_diag knows no socket for the packet (a raw socket's,
               // one closed already, or sock_diag failed)
  kNotFound,   // the socket exists, and the search ended at its deadline or
               // its limit of work before finding a holder
  kUnheld,     // the socket exists and every process was searched: none
               // holds it (a socket of the kernel's own, or one in flight
               // between processes)
};

// The owner of a connection; pid 0 with an empty name and path when it could
// not be found.
struct ProcessIdentity {
  int pid = 0;
  std::string name;
  std::string path;
  OwnerStatus status = OwnerStatus::kNoSocket;
  uint32_t socket_uid = 0;  // the socket's owner as sock_diag reports it
  uint64_t inode = 0;       // the socket's inode, when sock_diag knows it
  int fd = -1;              // found: the descriptor at which pid holds it
};

class OwnerCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The process ids the daemon has reported; called on a cache miss.
  using PidSource = std::function<std::vector<int>()>;
  // Of `pids` (a /proc listing), those the daemon has reported. Called on a
  // cache miss in place of a PidSource when set: its work follows the
  // number of processes running, not the length of the daemon's list, which
  // holds whatever its clients sent.
  using PidFilter = std::function<std::vector<int>(const std::vector<int>& pids)>;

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
    // Processes whose descriptors one search may list (those that turn out
    // to be gone count too): the bound on a search's work however long the
    // process list, whatever the deadline.
    size_t max_scans = 1024;
    // Processes one search may list even past its deadline (within
    // max_scans): a listing of /proc that took the time does not leave the
    // likeliest owners untried.
    size_t min_scans = 16;
  };

  // `diag` and `procs` are borrowed and must outlive the cache; `diag` must be
  // open. `clock` defaults to the steady clock.
  OwnerCache(SocketDiag* diag, ProcessSockets* procs, Options options, Clock clock = nullptr);
  OwnerCache(SocketDiag* diag, ProcessSockets* procs);

  void set_pid_source(PidSource source) { pid_source_ = std::move(source); }
  void set_pid_filter(PidFilter filter) { pid_filter_ = std::move(filter); }

  // Finds the owner of the socket for `tuple`. `uid` is the socket owner's
  // uid when the queue reported it. The search stops at `deadline` or after
  // Options::max_scans processes; whatever is not found by then is reported
  // as pid 0 with status kNotFound. Never fails otherwise.
  ProcessIdentity Find(const SocketTuple& tuple, std::optional<uint32_t> uid,
                       std::chrono::steady_clock::time_point deadline);

  // The pid holding socket `inode`, or 0. When 0, *complete (if given) tells
  // whether every process was searched (false: the deadline or the limit of
  // work ended it first). Exposed for tests.
  int FindPidOfInode(uint64_t inode, std::optional<uint32_t> uid,
                     std::chrono::steady_clock::time_point deadline, bool* complete = nullptr);

  // Takes a first listing and learns each process's uid and whether it is a
  // kernel thread, so that the first lookups do not pay for it, and
  // processes started later are newcomers of the next listing. Call before
  // the first Find.
  void Prime();

  // Forgets what is known about `pid` (the daemon reported its exit).
  void ForgetProcess(int pid);

  // Takes what another search found: `pid` holds socket `inode` at
  // descriptor `fd`, so that the next look-up of that socket (a listener's,
  // say) costs one check of that descriptor.
  void Learn(uint64_t inode, int pid, int fd);

  size_t indexed_inodes() const { return index_.size(); }

 private:
  struct Holder {
    int pid;
    int fd;
  };
  // FindPidOfInode's search; *complete as there (set for every return).
  int Search(uint64_t inode, std::optional<uint32_t> uid,
             std::chrono::steady_clock::time_point deadline, bool* complete);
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
  PidFilter pid_filter_;

  std::unordered_map<uint64_t, Holder> index_;
  std::deque<int> recent_;  // most recent owner first
  // Descriptor numbers at which each recent owner's new sockets were found:
  // a process reuses its lowest free descriptors, so its next socket is
  // likely at one of them, and one readlink finds it without a scan.
  std::unordered_map<int, std::deque<int>> hot_fds_;
  std::vector<int> listing_;
  std::unordered_set<int> listed_set_;  // the pids of listing_
  std::vector<int> newcomers_;  // in listing_ but not in the one before
  std::chrono::steady_clock::time_point listed_at_{};
  bool listed_ = false;
  std::unordered_map<int, uint32_t> uids_;
  std::unordered_map<int, bool> kthreads_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_OWNER_CACHE_H_
