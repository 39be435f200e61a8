// OperationQueue: runs operations one after another on a background thread
// of its own (NSOperationQueue with one operation at a time).
#ifndef KESTRUNE_NOTIFIER_OPERATION_QUEUE_H_
#define KESTRUNE_NOTIFIER_OPERATION_QUEUE_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrune {

class OperationQueue {
 public:
  OperationQueue() = default;
  // Waits for the running operation to finish and drops those not started.
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // addOperation: queues `op`; the queue's thread starts with the first one.
  // Any thread.
  void addOperation(std::function<void()> op);
  // waitUntilAllOperationsAreFinished. Not from an operation.
  void waitUntilAllOperationsAreFinished();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> ops_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_OPERATION_QUEUE_H_
