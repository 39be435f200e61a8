/*
 * Stands in for the kernel's maps with ordinary containers, so that code driving a filter can run
 * without root or BPF. Attach opens the gate: the setters and deleters answer EBADF before it and
 * again after Detach or Release, while the listing calls and ReadEvents work at any time. A chosen
 * write errno is returned before anything is stored or counted, so a failed write leaves the state
 * as it was. No connection is judged here; tests look at what was kept through the accessors.
 */
#include "platform/bpf/kernel_filter_fake.h"

namespace kestrune {

SysResult FakeKernelFilter::Attach(const KernelFilterOptions& options, AttachOutcome* outcome) {
  *outcome = AttachOutcome::kFresh;
  // A refused Attach returns before touching options_ or attached_, and its outcome reads kFresh.
  if (attach_error_ != 0) return SysResult::Fail(attach_error_, attach_message_);
  options_ = options;
  // The kept copy drops fill, which may capture objects that do not outlive the caller's Attach;
  // the call below goes through the argument instead.
  options_.fill = nullptr;
  // Set before fill runs, since fill writes through SetConfig and its siblings, which would answer
  // EBADF otherwise.
  attached_ = true;
  if (options.fill) options.fill();
  *outcome = outcome_;
  return SysResult::Ok();
}

SysResult FakeKernelFilter::SetConfig(const ks_config& config) {
  if (!attached_) return SysResult::Fail(EBADF);
  if (write_error_) return SysResult::Fail(write_error_);
  config_ = config;
  return SysResult::Ok();
}

SysResult FakeKernelFilter::SetNameRules(const std::string& name,
                                         const std::vector<ks_rule>& rules) {
  if (!attached_) return SysResult::Fail(EBADF);
  if (name.size() >= KS_NAME_LEN) return SysResult::Fail(EINVAL);
  if (write_error_) return SysResult::Fail(write_error_);
  // Counted only past the checks, so a refused call does not show in rule_writes().
  ++rule_writes_;
  if (rules.empty()) {
    // An empty set removes the name rather than storing an empty list, so ListNames reports just
    // the names that have rules.
    rules_.erase(name);
  } else {
    rules_[name] = rules;
  }
  return SysResult::Ok();
}

SysResult FakeKernelFilter::AddNameRule(const std::string& name, const ks_rule& rule) {
  if (!attached_) return SysResult::Fail(EBADF);
  if (name.size() >= KS_NAME_LEN) return SysResult::Fail(EINVAL);
  if (write_error_) return SysResult::Fail(write_error_);
  ++rule_writes_;
  std::vector<ks_rule>& list = rules_[name];
  for (ks_rule& r : list) {
    if (r.id == rule.id) {
      // A replaced rule keeps its place and a new one goes last, whatever its `order`: with ids 4
      // and 9 kept, adding 4 again leaves 4, 9, and adding 2 gives 4, 9, 2.
      r = rule;
      return SysResult::Ok();
    }
  }
  list.push_back(rule);
  return SysResult::Ok();
}

SysResult FakeKernelFilter::DeleteNameRule(const std::string& name, uint32_t id) {
  if (!attached_) return SysResult::Fail(EBADF);
  if (write_error_) return SysResult::Fail(write_error_);
  // Counted even when the name or the id then turns out to be missing.
  ++rule_writes_;
  auto it = rules_.find(name);
  if (it == rules_.end()) return SysResult::Fail(ENOENT);
  std::vector<ks_rule>& list = it->second;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == id) {
      list.erase(list.begin() + static_cast<long>(i));
      // `list` refers into the entry erased here, so nothing may use it afterwards.
      if (list.empty()) rules_.erase(it);
      return SysResult::Ok();
    }
  }
  return SysResult::Fail(ENOENT);
}

SysResult FakeKernelFilter::ListNames(std::vector<std::string>* names) {
  names->clear();
  for (const auto& [name, rules] : rules_) names->push_back(name);
  return SysResult::Ok(static_cast<long>(names->size()));
}

SysResult FakeKernelFilter::SetProc(int32_t pid, const ks_proc& proc) {
  if (!attached_) return SysResult::Fail(EBADF);
  if (write_error_) return SysResult::Fail(write_error_);
  procs_[pid] = proc;
  return SysResult::Ok();
}

SysResult FakeKernelFilter::DeleteProc(int32_t pid) {
  if (!attached_) return SysResult::Fail(EBADF);
  if (write_error_) return SysResult::Fail(write_error_);
  return procs_.erase(pid) ? SysResult::Ok() : SysResult::Fail(ENOENT);
}

SysResult FakeKernelFilter::SetNameAnswer(const std::string& name, bool blocked) {
  if (!attached_) return SysResult::Fail(EBADF);
  if (write_error_) return SysResult::Fail(write_error_);
  // Checked after the write error, so while writes fail a name that is too long gets the chosen
  // errno, not EINVAL.
  if (name.size() >= KS_NAME_LEN) return SysResult::Fail(EINVAL);
  name_answers_[name] = blocked;
  return SysResult::Ok();
}

SysResult FakeKernelFilter::DeleteNameAnswer(const std::string& name) {
  if (!attached_) return SysResult::Fail(EBADF);
  if (write_error_) return SysResult::Fail(write_error_);
  return name_answers_.erase(name) ? SysResult::Ok() : SysResult::Fail(ENOENT);
}

SysResult FakeKernelFilter::SetProcAnswer(int32_t pid, bool blocked) {
  if (!attached_) return SysResult::Fail(EBADF);
  if (write_error_) return SysResult::Fail(write_error_);
  proc_answers_[pid] = blocked;
  return SysResult::Ok();
}

SysResult FakeKernelFilter::ClearAnswers() {
  if (!attached_) return SysResult::Fail(EBADF);
  name_answers_.clear();
  proc_answers_.clear();
  return SysResult::Ok();
}

// Turns the key into a string that std::map can order. The explicit length keeps zero bytes inside
// it, and two keys match only when all their bytes do, any padding included, so callers should
// zero a key before filling it.
static std::string HeldKeyBytes(const ks_held_key& key) {
  return std::string(reinterpret_cast<const char*>(&key), sizeof key);
}

SysResult FakeKernelFilter::FindHeldFlow(const ks_held_key& key, ks_held* out) {
  if (!attached_) return SysResult::Fail(EBADF);
  auto it = held_flows_.find(HeldKeyBytes(key));
  if (it == held_flows_.end()) return SysResult::Fail(ENOENT);
  *out = it->second;
  return SysResult::Ok();
}

SysResult FakeKernelFilter::SetHeldFlow(const ks_held_key& key, const ks_held& held) {
  if (!attached_) return SysResult::Fail(EBADF);
  if (write_error_) return SysResult::Fail(write_error_);
  held_flows_[HeldKeyBytes(key)] = held;
  return SysResult::Ok();
}

SysResult FakeKernelFilter::ListProcs(std::vector<int32_t>* pids) {
  pids->clear();
  for (const auto& [pid, proc] : procs_) pids->push_back(pid);
  return SysResult::Ok(static_cast<long>(pids->size()));
}

SysResult FakeKernelFilter::ReadEvents(const std::function<void(const ks_event&)>& fn) {
  long n = 0;
  while (!events_.empty()) {
    // Copied and removed before the call, so `fn` may queue further events; this same loop
    // delivers them and counts them.
    ks_event e = events_.front();
    events_.pop_front();
    fn(e);
    ++n;
  }
  return SysResult::Ok(n);
}

SysResult FakeKernelFilter::Detach() {
  // Counts each call, attached or not, whereas Release counts only those that end an attachment.
  ++detaches_;
  attached_ = false;
  rules_.clear();
  procs_.clear();
  return SysResult::Ok();
}

SysResult FakeKernelFilter::Unload(const KernelFilterOptions& options) {
  if (attached_) return SysResult::Fail(EALREADY, "this filter is attached");
  // A refused Unload is not counted and leaves the kept options alone.
  ++unloads_;
  options_ = options;
  rules_.clear();
  procs_.clear();
  return SysResult::Ok();
}

}  // namespace kestrune
