/*
 * Plays the kernel side of a kqueue from a script: the Queue methods append events and failures to
 * one deque, and kevent hands them out in that order. A kevent call first records its changes and
 * then, if it has room for events, acts as a wait. Nothing blocks, since an empty deque yields a
 * signal or EINTR at once. kevent and close fail with EBADF until kqueue has succeeded.
 */
#include "platform/process/proc_events_fake.h"

#include <string.h>

#include <errno.h>

namespace kestrune {

SysResult FakeKernelQueue::kqueue() {
  if (create_error != 0) return SysResult::Fail(create_error);
  open_ = true;
  return SysResult::Ok(77);
}

SysResult FakeKernelQueue::kevent(int kq, const KEvent* changes, int nchanges, KEvent* events,
                                  int nevents, const timespec* /*timeout*/) {
  if (!open_ || kq != 77) return SysResult::Fail(EBADF);
  for (int i = 0; i < nchanges; ++i) {
    changes_.push_back(changes[i]);
    if (changes[i].filter == kEVFILT_PROC) {
      // Counts refused watches too, and does not look at the change's flags.
      ++registrations_;
      if (gone.count(changes[i].ident)) {
        // Without room for events the refusal ends the call, so later changes of the batch go
        // unrecorded.
        if (nevents == 0) return SysResult::Fail(ESRCH);
        continue;
      }
      watched_.insert(changes[i].ident);
    }
  }
  if (nevents == 0) return SysResult::Ok(0);
  // Runs before the deque is examined, so events the hook queues are returned by this same wait.
  if (before_wait) before_wait(waits_);
  ++waits_;
  if (queue_.empty()) {
    if (signal_when_idle == 0) return SysResult::Fail(EINTR);
    KEvent s;
    s.ident = static_cast<uintptr_t>(signal_when_idle);
    s.filter = kEVFILT_SIGNAL;
    events[0] = s;
    return SysResult::Ok(1);
  }
  if (queue_.front().err != 0) {
    int err = queue_.front().err;
    queue_.pop_front();
    return SysResult::Fail(err);
  }
  int n = 0;
  // Stops short of a failure: two events and then a failure give 2 now and the error on the next
  // wait.
  while (n < nevents && !queue_.empty() && queue_.front().err == 0) {
    const KEvent& ev = queue_.front().ev;
    if (ev.filter == kEVFILT_PROC && (ev.fflags & kNOTE_EXIT)) watched_.erase(ev.ident);
    // Copied before the pop, because ev refers into the front item.
    events[n++] = ev;
    queue_.pop_front();
  }
  return SysResult::Ok(n);
}

SysResult FakeKernelQueue::close(int kq) {
  if (!open_ || kq != 77) return SysResult::Fail(EBADF);
  open_ = false;
  ++closed_;
  return SysResult::Ok();
}

void FakeKernelQueue::QueueEvent(KEvent ev) { queue_.push_back(Item{ev, 0}); }

void FakeKernelQueue::QueueProcEvent(uintptr_t pid, uint32_t fflags) {
  KEvent ev;
  ev.ident = pid;
  ev.filter = kEVFILT_PROC;
  ev.flags = kEV_CLEAR;
  ev.fflags = fflags;
  QueueEvent(ev);
}

void FakeKernelQueue::QueueSignal(int signo) {
  KEvent ev;
  ev.ident = static_cast<uintptr_t>(signo);
  ev.filter = kEVFILT_SIGNAL;
  QueueEvent(ev);
}

void FakeKernelQueue::QueueFailure(int err) { queue_.push_back(Item{KEvent{}, err}); }

bool FakeKernelQueue::ExecName(int, int pid, std::string* name) {
  auto it = exec_names.find(pid);
  if (it == exec_names.end()) return false;
  *name = it->second;
  return true;
}

std::string FakeKernelQueue::ErrorText(int err) { return strerror(err); }

}  // namespace kestrune
