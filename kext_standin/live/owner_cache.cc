#include "kext_standin/live/owner_cache.h"

#include <algorithm>
#include <functional>

namespace kestrune {

OwnerCache::OwnerCache(SocketDiag* diag, ProcessSockets* procs, Options options, Clock clock)
    : diag_(diag), procs_(procs), options_(options), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

OwnerCache::OwnerCache(SocketDiag* diag, ProcessSockets* procs)
    : OwnerCache(diag, procs, Options()) {}

ProcessIdentity OwnerCache::Find(const SocketTuple& tuple, std::optional<uint32_t> uid,
                                 std::chrono::steady_clock::time_point deadline) {
  ProcessIdentity who;
  SocketInfo info;
  if (!diag_->Lookup(tuple, &info).ok() || info.inode == 0) return who;
  who.socket_uid = info.uid;
  who.inode = info.inode;
  // sock_diag knows the owner even where the queue did not say (incoming
  // packets carry no socket yet).
  if (!uid) uid = info.uid;
  bool complete = false;
  int pid = FindPidOfInode(info.inode, uid, deadline, &complete);
  if (pid == 0) {
    who.status = complete ? OwnerStatus::kUnheld : OwnerStatus::kNotFound;
    return who;
  }
  who.status = OwnerStatus::kFound;
  who.pid = pid;
  if (auto held = index_.find(info.inode); held != index_.end() && held->second.pid == pid) {
    who.fd = held->second.fd;
  }
  // A process that exits right now leaves its pid with an empty name; the
  // connection is still its.
  procs_->CommandName(pid, &who.name);
  procs_->ExecutablePath(pid, &who.path);
  return who;
}

int OwnerCache::FindPidOfInode(uint64_t inode, std::optional<uint32_t> uid,
                               std::chrono::steady_clock::time_point deadline, bool* complete) {
  bool done_all = false;
  int pid = Search(inode, uid, deadline, &done_all);
  if (complete != nullptr) *complete = pid == 0 && done_all;
  return pid;
}

int OwnerCache::Search(uint64_t inode, std::optional<uint32_t> uid,
                       std::chrono::steady_clock::time_point deadline, bool* complete) {
  *complete = false;
  // 1. A holder seen before: one readlink tells whether it still holds it.
  auto it = index_.find(inode);
  if (it != index_.end()) {
    uint64_t now_inode = 0;
    Holder h = it->second;
    if (procs_->SocketInodeAt(h.pid, h.fd, &now_inode).ok() && now_inode == inode) {
      NoteOwner(h.pid);
      return h.pid;
    }
    index_.erase(it);
  }

  std::unordered_set<int> scanned;
  size_t scans = 0;
  auto try_pid = [&](int pid) {
    if (!scanned.insert(pid).second || IsKernelThread(pid)) return false;
    ++scans;
    return Scan(pid, inode);
  };

  // 2. Whoever opened the last connections is likely to open the next, at
  // a descriptor it used for one before.
  std::vector<int> recent(recent_.begin(), recent_.end());
  for (int pid : recent) {
    auto hot = hot_fds_.find(pid);
    if (hot == hot_fds_.end()) continue;
    std::vector<int> fds(hot->second.begin(), hot->second.end());
    for (int fd : fds) {
      uint64_t at = 0;
      if (procs_->SocketInodeAt(pid, fd, &at).ok() && at == inode) {
        index_[inode] = Holder{pid, fd};
        NoteOwner(pid);
        NoteFd(pid, fd);
        return pid;
      }
    }
  }
  for (int pid : recent) {
    if (try_pid(pid)) {
      NoteOwner(pid);
      return pid;
    }
  }

  // 3. Everyone else: processes that appeared since the last listing (a new
  // connection often comes from a process only just started), then the
  // daemon's processes, then the rest; within each group those of the
  // socket's uid first, newest (highest pid) first.
  bool fresh_listing = false;
  bool truncated = false;
  if (!listed_ || clock_() - listed_at_ >= options_.listing_ttl) {
    RefreshListing();
    fresh_listing = true;
  }
  for (int round = 0; round < 2; ++round) {
    auto by_preference = [&](std::vector<int> group) {
      // Each group is cut to what one search may scan before it is sorted:
      // sorting a long list for every packet would itself use up the time.
      if (group.size() > options_.max_scans) {
        std::nth_element(group.begin(), group.begin() + static_cast<long>(options_.max_scans),
                         group.end(), std::greater<int>());
        group.resize(options_.max_scans);
      }
      std::sort(group.rbegin(), group.rend());
      if (uid) {
        std::stable_partition(group.begin(), group.end(), [&](int pid) {
          if (scanned.count(pid)) return false;
          std::optional<uint32_t> u = UidOf(pid);
          return u && *u == *uid;
        });
      }
      return group;
    };
    std::vector<int> candidates = by_preference(newcomers_);
    if (pid_filter_) {
      // Against the listing itself: a pid the daemon holds that the
      // listing lacks is tried when the listing is taken anew.
      std::vector<int> daemon = by_preference(pid_filter_(listing_));
      candidates.insert(candidates.end(), daemon.begin(), daemon.end());
    } else if (pid_source_) {
      std::vector<int> daemon = pid_source_();
      // The daemon's list holds what its clients reported. Against a listing
      // taken just now, a pid it does not hold is no process at all, and is
      // not tried; an older listing may miss a young process, so then each
      // one is tried, within the limit of work.
      if (fresh_listing) {
        daemon.erase(std::remove_if(daemon.begin(), daemon.end(),
                                    [&](int pid) { return !listed_set_.count(pid); }),
                     daemon.end());
      }
      daemon = by_preference(std::move(daemon));
      candidates.insert(candidates.end(), daemon.begin(), daemon.end());
    }
    // The listing, newest first, the socket uid's processes before the
    // others; no more of each than one search may scan.
    std::vector<int> mine, others;
    for (auto it = listing_.rbegin(); it != listing_.rend(); ++it) {
      int pid = *it;
      std::optional<uint32_t> u;
      if (uid) u = UidOf(pid);
      std::vector<int>& group = u && *u == *uid ? mine : others;
      if (group.size() < options_.max_scans) {
        group.push_back(pid);
      } else {
        truncated = true;
        if (&group == &mine) break;  // the others would never be reached
      }
    }
    candidates.insert(candidates.end(), mine.begin(), mine.end());
    candidates.insert(candidates.end(), others.begin(), others.end());
    for (int pid : candidates) {
      // The first few are tried even past the deadline: the listing itself
      // may have used the time up on a machine of many processes, and the
      // owner is most often among the first (a newcomer, the socket's uid).
      if (scans >= options_.max_scans || (scans >= options_.min_scans && clock_() >= deadline)) {
        return 0;
      }
      if (try_pid(pid)) {
        NoteOwner(pid);
        return pid;
      }
    }
    // A process younger than the listing may own it: list once more, and
    // its newcomers go first.
    if (fresh_listing) break;
    RefreshListing();
    fresh_listing = true;
  }
  // Every process of a listing taken during this search was tried.
  *complete = !truncated;
  return 0;
}

bool OwnerCache::Scan(int pid, uint64_t inode) {
  std::vector<SocketFd> fds;
  if (!procs_->ListSocketFds(pid, &fds).ok()) return false;
  if (index_.size() + fds.size() > options_.max_inodes) index_.clear();
  bool found = false;
  for (const SocketFd& s : fds) {
    index_[s.inode] = Holder{pid, s.fd};
    if (s.inode == inode) {
      found = true;
      NoteFd(pid, s.fd);
    }
  }
  return found;
}

void OwnerCache::RefreshListing() {
  std::vector<int> pids;
  if (procs_->ListPids(&pids).ok()) {
    newcomers_.clear();
    if (listed_) {
      std::unordered_set<int> before(listing_.begin(), listing_.end());
      for (int pid : pids) {
        if (!before.count(pid)) newcomers_.push_back(pid);
      }
    }
    listing_ = std::move(pids);
    // Oldest first (as /proc lists them already), so a search walks it
    // backwards for the newest.
    if (!std::is_sorted(listing_.begin(), listing_.end())) std::sort(listing_.begin(), listing_.end());
    listed_set_ = std::unordered_set<int>(listing_.begin(), listing_.end());
    // Uids of processes that are gone would only mislead a reused pid.
    const std::unordered_set<int>& alive = listed_set_;
    for (auto u = uids_.begin(); u != uids_.end();) {
      u = alive.count(u->first) ? std::next(u) : uids_.erase(u);
    }
    for (auto k = kthreads_.begin(); k != kthreads_.end();) {
      k = alive.count(k->first) ? std::next(k) : kthreads_.erase(k);
    }
  }
  listed_at_ = clock_();
  listed_ = true;
}

void OwnerCache::NoteOwner(int pid) {
  auto it = std::find(recent_.begin(), recent_.end(), pid);
  if (it != recent_.end()) recent_.erase(it);
  recent_.push_front(pid);
  while (recent_.size() > options_.recent_owners) {
    hot_fds_.erase(recent_.back());
    recent_.pop_back();
  }
}

void OwnerCache::NoteFd(int pid, int fd) {
  std::deque<int>& fds = hot_fds_[pid];
  auto it = std::find(fds.begin(), fds.end(), fd);
  if (it != fds.end()) fds.erase(it);
  fds.push_front(fd);
  if (fds.size() > 8) fds.pop_back();
}

std::optional<uint32_t> OwnerCache::UidOf(int pid) {
  auto it = uids_.find(pid);
  if (it != uids_.end()) return it->second;
  uint32_t uid;
  if (!procs_->OwnerUid(pid, &uid).ok()) return std::nullopt;
  uids_[pid] = uid;
  return uid;
}

void OwnerCache::Prime() {
  RefreshListing();
  for (int pid : listing_) {
    UidOf(pid);
    IsKernelThread(pid);
  }
}

bool OwnerCache::IsKernelThread(int pid) {
  auto it = kthreads_.find(pid);
  if (it != kthreads_.end()) return it->second;
  bool kthread = false;
  if (!procs_->IsKernelThread(pid, &kthread).ok()) return false;
  kthreads_[pid] = kthread;
  return kthread;
}

void OwnerCache::Learn(uint64_t inode, int pid, int fd) {
  if (inode == 0 || pid <= 0 || fd < 0) return;
  if (index_.size() >= options_.max_inodes) index_.clear();
  index_[inode] = Holder{pid, fd};
  NoteOwner(pid);
  NoteFd(pid, fd);
}

void OwnerCache::ForgetProcess(int pid) {
  hot_fds_.erase(pid);
  uids_.erase(pid);
  kthreads_.erase(pid);
  auto it = std::find(recent_.begin(), recent_.end(), pid);
  if (it != recent_.end()) recent_.erase(it);
  // Index entries of the process are checked before use and dropped then.
}

}  // namespace kestrune
