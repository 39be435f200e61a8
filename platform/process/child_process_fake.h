// ChildProcesses for tests: records every launch and answers with what the test
// sets, without starting anything.
#ifndef KESTRUNE_PLATFORM_PROCESS_CHILD_PROCESS_FAKE_H_
#define KESTRUNE_PLATFORM_PROCESS_CHILD_PROCESS_FAKE_H_

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/process/child_process.h"

namespace kestrune {

class FakeChildProcesses : public ChildProcesses {
 public:
  // Answers one Spawn: a child id as the value, or a failure. Without one,
  // every Spawn succeeds with the ids 1000, 1001, ...
  using SpawnHandler = std::function<SysResult(const ChildSpec& launch)>;

  SysResult Spawn(const ChildSpec& launch) override;
  // The status set for `pid` (default: exited with 0); ECHILD for an id
  // that Spawn did not give or that was waited for already.
  SysResult Wait(pid_t pid, int* status) override;

  void set_spawn_handler(SpawnHandler handler);
  // The raw wait status Wait gives for `pid`.
  void SetStatus(pid_t pid, int raw_status);
  std::vector<ChildSpec> spawned() const;
  std::vector<pid_t> waited() const;

 private:
  mutable std::mutex mu_;
  SpawnHandler handler_;
  pid_t next_pid_ = 1000;
  std::vector<ChildSpec> spawned_;
  std::map<pid_t, int> live_;  // id -> status to give
  std::map<pid_t, int> statuses_;
  std::vector<pid_t> waited_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_CHILD_PROCESS_FAKE_H_
