#include "kext_standin/live/deferred_search.h"

namespace kestrune {
namespace {

OwnerCache::Options SearchOptions() {
  OwnerCache::Options o;
  // No limit of work but the deadline: this search is there to go through
  // every process where the packet path could not.
  o.max_scans = size_t{1} << 22;
  return o;
}

}  // namespace

DeferredSearches::DeferredSearches(SocketDiag* diag, ProcessSockets* procs)
    : owners_(diag, procs, SearchOptions(), [this] {
        // Stopping ends the search under way at its next step, as its
        // deadline would.
        return stopping_.load() ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now();
      }) {}

DeferredSearches::~DeferredSearches() { Stop(); }

void DeferredSearches::Start() {
  if (thread_.joinable()) return;
  stopping_.store(false);
  thread_ = std::thread([this] { Loop(); });
}

void DeferredSearches::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_.store(true);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (const Request& r : todo_) {
    Result unsearched;
    unsearched.id = r.id;
    unsearched.who.status = OwnerStatus::kNotFound;
    finished_.push_back(unsearched);
  }
  todo_.clear();
}

void DeferredSearches::Submit(const Request& request) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    todo_.push_back(request);
  }
  cv_.notify_one();
}

std::vector<DeferredSearches::Result> DeferredSearches::TakeFinished() {
  std::vector<Result> out;
  std::lock_guard<std::mutex> lock(mu_);
  out.swap(finished_);
  return out;
}

ProcessIdentity DeferredSearches::SearchNow(const Request& request) {
  return owners_.Find(request.tuple, request.uid, request.deadline);
}

void DeferredSearches::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_.load() || !todo_.empty(); });
    if (stopping_.load()) return;
    Request r = todo_.front();
    todo_.pop_front();
    lock.unlock();
    // The searches that wait behind this one often need a process it lists
    // anyway: its scans fill the index they look in first.
    Result done;
    done.id = r.id;
    done.who = owners_.Find(r.tuple, r.uid, r.deadline);
    lock.lock();
    finished_.push_back(std::move(done));
  }
}

}  // namespace kestrune
