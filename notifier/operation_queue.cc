/*
 * Hands operations to one worker thread through a deque and two flags guarded by mu_, with cv_
 * signalling both new work and completion.
 */
#include "notifier/operation_queue.h"

namespace kestrune {

OperationQueue::~OperationQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    ops_.clear();
  }
  cv_.notify_all();
  // Joined with mu_ released: the worker must retake it to see stopping_.
  if (thread_.joinable()) thread_.join();
}

void OperationQueue::addOperation(std::function<void()> op) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ops_.push_back(std::move(op));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  cv_.notify_all();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock<std::mutex> lock(mu_);
  // A running operation has already left ops_; only busy_ still accounts for it.
  cv_.wait(lock, [this] { return ops_.empty() && !busy_; });
}

void OperationQueue::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !ops_.empty(); });
    if (stopping_) return;
    std::function<void()> op = std::move(ops_.front());
    ops_.pop_front();
    busy_ = true;
    // Released so that op can itself call addOperation without deadlock.
    lock.unlock();
    op();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace kestrune
