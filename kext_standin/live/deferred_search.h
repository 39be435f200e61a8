// Owner searches that ran out of time on the packet path, carried on by a
// thread of their own while their packets wait in the queue (the kernel takes
// verdicts in any order). On a machine whose cores are all busy, or that runs
// a thousand processes, a search can need far more than the packet path's few
// milliseconds; failing such a connection closed would refuse a connection
// that is allowed. Here the search goes on, through every process if need
// be, until it finds the holder, finds that nobody holds the socket, or the
// time its first packet may wait has passed.
//
// The searches have a cache of their own (an OwnerCache is not
// thread-safe), on a sock_diag socket of their own, with no limit of work
// but their deadline. Threading: Submit, TakeFinished, Start and Stop from
// the packet thread; the search thread only searches.
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_DEFERRED_SEARCH_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_DEFERRED_SEARCH_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kext_standin/live/owner_cache.h"

namespace kestrune {

class DeferredSearches {
 public:
  struct Request {
    uint64_t id = 0;  // the caller's name for it, handed back with the result
    SocketTuple tuple;
    std::optional<uint32_t> uid;
    // The search gives up by then (status kNotFound).
    std::chrono::steady_clock::time_point deadline;
  };
  struct Result {
    uint64_t id = 0;
    ProcessIdentity who;
  };

  // `diag` (open) and `procs` are borrowed and must outlive this object.
  DeferredSearches(SocketDiag* diag, ProcessSockets* procs);
  // Stop().
  ~DeferredSearches();
  DeferredSearches(const DeferredSearches&) = delete;
  DeferredSearches& operator=(const DeferredSearches&) = delete;

  // The search thread's cache, to set its pid source or filter and prime it
  // before Start.
  OwnerCache* owners() { return &owners_; }

  // Starts the search thread. Idempotent.
  void Start();
  // Ends the search under way at once (as if its deadline had passed), and
  // the thread; requests not searched yet come back from TakeFinished as
  // not found. Idempotent.
  void Stop();
  bool running() const { return thread_.joinable(); }

  // Queues a search (the thread must run). Never waits.
  void Submit(const Request& request);
  // The searches finished since the last call, oldest first.
  std::vector<Result> TakeFinished();

  // Searches at once on the calling thread, for a caller without the thread
  // (one packet at a time); not while the thread runs.
  ProcessIdentity SearchNow(const Request& request);

 private:
  void Loop();

  OwnerCache owners_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> todo_;
  std::vector<Result> finished_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_DEFERRED_SEARCH_H_
