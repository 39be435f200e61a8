/*
 * Answers a walk up the parents from a map of processes the test fills in, with a clock the test
 * sets and errors it can plant per pid. One mutex guards all of this, so a test may change the
 * tree while another thread describes it.
 */
#include "platform/process/process_ancestry_fake.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

namespace kestrune {

void FakeProcessAncestry::Add(int32_t pid, int32_t ppid, uint64_t start_time,
                              const std::string& exec_name) {
  ProcessLink link;
  link.ppid = ppid;
  link.start_time = start_time;
  // The link starts zeroed and the copy stops a byte short, so the name stays NUL-terminated and
  // zero padded.
  memcpy(link.exec_name, exec_name.data(), std::min(exec_name.size(), sizeof link.exec_name - 1));
  std::lock_guard<std::mutex> lock(mu_);
  procs_[pid] = link;
}

void FakeProcessAncestry::Remove(int32_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  procs_.erase(pid);
}

void FakeProcessAncestry::FailFor(int32_t pid, int error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (error == 0) {
    failures_.erase(pid);
  } else {
    failures_[pid] = error;
  }
}

void FakeProcessAncestry::set_now(uint64_t ticks) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = ticks;
}

size_t FakeProcessAncestry::describes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return describes_;
}

SysResult FakeProcessAncestry::Describe(int32_t pid, ProcessLink* out) {
  std::lock_guard<std::mutex> lock(mu_);
  ++describes_;
  // Looked up before the tree, so a planted error wins over an added process.
  if (auto f = failures_.find(pid); f != failures_.end()) return SysResult::Fail(f->second);
  auto it = procs_.find(pid);
  if (it == procs_.end()) return SysResult::Fail(ENOENT);
  *out = it->second;
  return SysResult::Ok();
}

uint64_t FakeProcessAncestry::NowTicks() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

}  // namespace kestrune
