// In-memory KernelFilter for tests: keeps what was written (switches, rules
// by name, digests by pid), hands out events a test queues, and can fail
// Attach or every write with a chosen errno. Attach calls the options' fill
// once attached, as the real one does before its programs judge.
#ifndef KESTRUNE_PLATFORM_BPF_KERNEL_FILTER_FAKE_H_
#define KESTRUNE_PLATFORM_BPF_KERNEL_FILTER_FAKE_H_

#include <deque>
#include <map>

#include "platform/bpf/kernel_filter.h"

namespace kestrune {

// The overrides keep the interface's errno contract where a caller depends on it (EBADF, EINVAL,
// ENOENT, EALREADY), and the test controls below set what they return. The controls work before
// Attach as well, and their settings last until changed, so a test can prepare hits, counters and
// failures first. There is no locking: one thread at a time.
class FakeKernelFilter : public KernelFilter {
 public:
  SysResult Attach(const KernelFilterOptions& options, AttachOutcome* outcome) override;
  SysResult SetConfig(const ks_config& config) override;
  SysResult SetNameRules(const std::string& name, const std::vector<ks_rule>& rules) override;
  SysResult AddNameRule(const std::string& name, const ks_rule& rule) override;
  SysResult DeleteNameRule(const std::string& name, uint32_t id) override;
  SysResult ListNames(std::vector<std::string>* names) override;
  SysResult SetProc(int32_t pid, const ks_proc& proc) override;
  SysResult DeleteProc(int32_t pid) override;
  SysResult ListProcs(std::vector<int32_t>* pids) override;
  // Replaces whatever the caller's map held with the hits set by SetHits, attached or not.
  SysResult ReadHits(std::map<uint32_t, ks_hits>* hits) override {
    *hits = hits_;
    return SysResult::Ok(static_cast<long>(hits_.size()));
  }
  SysResult SetNameAnswer(const std::string& name, bool blocked) override;
  SysResult DeleteNameAnswer(const std::string& name) override;
  SysResult SetProcAnswer(int32_t pid, bool blocked) override;
  SysResult ClearAnswers() override;
  SysResult FindHeldFlow(const ks_held_key& key, ks_held* out) override;
  SysResult SetHeldFlow(const ks_held_key& key, const ks_held& held) override;
  int EventFd() const override { return event_fd_; }
  SysResult ReadEvents(const std::function<void(const ks_event&)>& fn) override;
  // `which` indexes the array directly, so it must be below KS_STAT_COUNT.
  uint64_t Stat(ks_stat which) override { return stats_[which]; }
  SysResult Detach() override;
  // Leaves rules and digests in place, as released programs go on judging with their maps, whereas
  // Detach empties both. A second call in a row adds nothing to releases().
  void Release() override {
    if (attached_) ++releases_;
    attached_ = false;
  }
  SysResult Unload(const KernelFilterOptions& options) override;

  // Test controls.
  void FailAttach(int err, std::string message) {
    // Stays in force for later calls of Attach too; 0 lets them succeed again.
    attach_error_ = err;
    attach_message_ = std::move(message);
  }
  // 0 ends the failures. An unattached filter still answers EBADF first.
  void FailWrites(int err) { write_error_ = err; }
  // What the next Attach reports having found.
  void SetOutcome(AttachOutcome v) { outcome_ = v; }
  void QueueEvent(const ks_event& e) { events_.push_back(e); }
  void SetStat(ks_stat which, uint64_t v) { stats_[which] = v; }
  void SetEventFd(int fd) { event_fd_ = fd; }
  // Sets the total for the rule rather than adding to it.
  void SetHits(uint32_t id, ks_hits h) { hits_[id] = h; }

  bool attached() const { return attached_; }
  int detaches() const { return detaches_; }
  int releases() const { return releases_; }
  int unloads() const { return unloads_; }
  // What the last successful Attach (without its fill) or Unload was given.
  const KernelFilterOptions& options() const { return options_; }
  const ks_config& config() const { return config_; }
  const std::map<std::string, std::vector<ks_rule>>& rules() const { return rules_; }
  const std::map<int32_t, ks_proc>& procs() const { return procs_; }
  const std::map<std::string, bool>& name_answers() const { return name_answers_; }
  const std::map<int32_t, bool>& proc_answers() const { return proc_answers_; }
  // Calls of SetNameRules, AddNameRule and DeleteNameRule so far.
  int rule_writes() const { return rule_writes_; }

 private:
  KernelFilterOptions options_;
  bool attached_ = false;
  AttachOutcome outcome_ = AttachOutcome::kFresh;
  // 0 means that Attach succeeds.
  int attach_error_ = 0;
  std::string attach_message_;
  int write_error_ = 0;
  int detaches_ = 0;
  int releases_ = 0;
  int unloads_ = 0;
  int rule_writes_ = 0;
  int event_fd_ = -1;
  ks_config config_{};
  // No name maps to an empty list: removing the last rule removes the name. Each list stays in the
  // order written, not sorted by `order`.
  std::map<std::string, std::vector<ks_rule>> rules_;
  std::map<int32_t, ks_proc> procs_;
  std::map<std::string, bool> name_answers_;
  std::map<int32_t, bool> proc_answers_;
  std::map<std::string, ks_held> held_flows_;  // by the key's bytes
  // Filled at the back and read from the front, so events arrive in the order they were queued.
  std::deque<ks_event> events_;
  std::map<uint32_t, ks_hits> hits_;
  // Indexed by ks_stat and zero until a test sets it; neither Attach nor Detach resets it.
  uint64_t stats_[KS_STAT_COUNT] = {};
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BPF_KERNEL_FILTER_FAKE_H_
