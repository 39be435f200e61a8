// The fake of process_ancestry.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_PROCESS_PROCESS_ANCESTRY_FAKE_H_
#define KESTRUNE_PLATFORM_PROCESS_PROCESS_ANCESTRY_FAKE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/process/process_ancestry.h"

namespace kestrune {

// A process tree in memory. Thread-safe.
class FakeProcessAncestry : public ProcessAncestry {
 public:
  // Adds or replaces process `pid` (`exec_name` cut to 15 bytes).
  void Add(int32_t pid, int32_t ppid, uint64_t start_time, const std::string& exec_name);
  void Remove(int32_t pid);
  // Describe fails with `error` for `pid` (0: serves it again), as for a
  // process in another pid namespace or one that may not be read.
  void FailFor(int32_t pid, int error);
  void set_now(uint64_t ticks);

  // Describe calls so far.
  size_t describes() const;

  SysResult Describe(int32_t pid, ProcessLink* out) override;
  uint64_t NowTicks() override;

 private:
  mutable std::mutex mu_;
  std::map<int32_t, ProcessLink> procs_;
  std::map<int32_t, int> failures_;
  uint64_t now_ = 0;
  size_t describes_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_PROCESS_ANCESTRY_FAKE_H_
