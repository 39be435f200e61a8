/*
 * Opens the given kernel queues in order until one succeeds, then forwards later calls to that
 * one, so kqueue() has to succeed before waiting, closing or looking up a name can work; until
 * then those calls give EBADF or false.
 */
#include "daemon/kernel_queue_choice.h"

#include <string.h>

#include "platform/base/log.h"

namespace kestrune {

SysResult KernelQueueChoice::kqueue() {
  if (chosen_ != nullptr) return chosen_->kqueue();
  // A retry after every queue failed collects its reasons afresh; otherwise each would be listed
  // twice.
  failures_.clear();
  // The result when there are no options and the loop never runs.
  SysResult last = SysResult::Fail(ENOSYS);
  for (const Option& o : options_) {
    last = o.queue->kqueue();
    if (last.ok()) {
      chosen_ = o.queue;
      if (failures_.empty()) {
        NSLog("process events from %s", o.name.c_str());
      } else {
        NSLog("process events from %s (%s)", o.name.c_str(), failures_.c_str());
      }
      return last;
    }
    if (!failures_.empty()) failures_ += "; ";
    failures_ += o.name + ": " + o.queue->ErrorText(last.error);
  }
  return last;
}

SysResult KernelQueueChoice::kevent(int kq, const KEvent* changes, int nchanges, KEvent* events,
                                    int nevents, const timespec* timeout) {
  if (chosen_ == nullptr) return SysResult::Fail(EBADF);
  return chosen_->kevent(kq, changes, nchanges, events, nevents, timeout);
}

SysResult KernelQueueChoice::close(int kq) {
  if (chosen_ == nullptr) return SysResult::Fail(EBADF);
  return chosen_->close(kq);
}

bool KernelQueueChoice::ExecName(int kq, int pid, std::string* name) {
  return chosen_ != nullptr && chosen_->ExecName(kq, pid, name);
}

std::string KernelQueueChoice::ErrorText(int err) {
  if (failures_.empty()) return strerror(err);
  return "no process events: " + failures_;
}

}  // namespace kestrune
