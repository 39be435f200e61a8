// The daemon's process events from the first kernel queue that works: BPF
// tracepoints where they load (any network namespace, pids of the daemon's
// own pid namespace), else the process connector (the initial namespaces
// only). One line says which is used and why the first is not.
#ifndef KESTRUNE_DAEMON_KERNEL_QUEUE_CHOICE_H_
#define KESTRUNE_DAEMON_KERNEL_QUEUE_CHOICE_H_

#include <string>
#include <vector>

#include "platform/process/proc_events.h"

namespace kestrune {

class KernelQueueChoice : public KernelQueue {
 public:
  struct Option {
    KernelQueue* queue;  // borrowed
    std::string name;    // "BPF tracepoints", "the process connector"
  };
  explicit KernelQueueChoice(std::vector<Option> options) : options_(std::move(options)) {}

  // Tries each queue in order and keeps the first that opens; logs "process
  // events from <name>", with the reasons of those before it. When none
  // opens, fails with the last one's errno, and ErrorText names each
  // failure. A queue chosen stays the one for every later call.
  SysResult kqueue() override;
  SysResult kevent(int kq, const KEvent* changes, int nchanges, KEvent* events, int nevents,
                   const timespec* timeout) override;
  SysResult close(int kq) override;
  bool ExecName(int kq, int pid, std::string* name) override;
  std::string ErrorText(int err) override;

 private:
  std::vector<Option> options_;
  KernelQueue* chosen_ = nullptr;
  std::string failures_;  // of the last kqueue()
};

}  // namespace kestrune

#endif  // KESTRUNE_DAEMON_KERNEL_QUEUE_CHOICE_H_
