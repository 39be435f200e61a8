/*
 * Plays child processes in memory: Spawn logs the request, takes an id from the handler or the
 * counter and enters it as live, and Wait hands out the stored status once and drops the id. One
 * mutex guards the state, and the accessors return copies made under it.
 */
#include "platform/process/child_process_fake.h"

#include <errno.h>

namespace kestrune {

SysResult FakeChildProcesses::Spawn(const ChildSpec& launch) {
  SpawnHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    spawned_.push_back(launch);
    handler = handler_;
  }
  // The handler runs unlocked: it may call back into this object.
  SysResult r = handler ? handler(launch) : SysResult::Ok(0);
  // A launch that the handler refuses stays in spawned_ but never becomes live, so there is
  // nothing to wait for.
  if (!r.ok()) return r;
  std::lock_guard<std::mutex> lock(mu_);
  pid_t pid = handler ? static_cast<pid_t>(r.value) : next_pid_++;
  auto it = statuses_.find(pid);
  live_[pid] = it != statuses_.end() ? it->second : 0;
  return SysResult::Ok(pid);
}

SysResult FakeChildProcesses::Wait(pid_t pid, int* status) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = live_.find(pid);
  if (it == live_.end()) return SysResult::Fail(ECHILD);
  if (status != nullptr) *status = it->second;
  live_.erase(it);
  waited_.push_back(pid);
  return SysResult::Ok(pid);
}

void FakeChildProcesses::set_spawn_handler(SpawnHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

// Works before or after the launch: statuses_ serves later spawns of this id, and a child that is
// already live is updated too.
void FakeChildProcesses::SetStatus(pid_t pid, int raw_status) {
  std::lock_guard<std::mutex> lock(mu_);
  statuses_[pid] = raw_status;
  auto it = live_.find(pid);
  if (it != live_.end()) it->second = raw_status;
}

std::vector<ChildSpec> FakeChildProcesses::spawned() const {
  std::lock_guard<std::mutex> lock(mu_);
  return spawned_;
}

std::vector<pid_t> FakeChildProcesses::waited() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waited_;
}

}  // namespace kestrune
