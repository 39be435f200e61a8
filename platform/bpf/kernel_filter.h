// The filter's programs in the kernel: BPF programs attached to one cgroup v2
// folder (connect, sendmsg, socket creation and bind, packet ingress and
// egress) that judge every connection of the processes in it from maps, and
// report each new connection or flow through a ring buffer. This interface
// loads and attaches them, takes over those a previous stand-in left pinned,
// writes the maps and reads the events. Tests use FakeKernelFilter
// (kernel_filter_fake.h).
//
// Threading: one caller at a time (the stand-in's loop thread).
#ifndef KESTRUNE_PLATFORM_BPF_KERNEL_FILTER_H_
#define KESTRUNE_PLATFORM_BPF_KERNEL_FILTER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/bpf/filter_maps.h"
#include "platform/base/sys_result.h"

namespace kestrune {

struct KernelFilterOptions {
  // The cgroup v2 folder the programs attach to; every process in it and in
  // the folders below it is judged.
  std::string cgroup_path;
  // Where the attachments and maps are pinned, so that they outlive the
  // process (created when missing; bpffs is mounted at /sys/fs/bpf first
  // when it is not).
  std::string pin_dir;
  // The inode of the pid namespace whose pids the programs report and key
  // the process list by; 0: the caller's own (/proc/self/ns/pid).
  uint32_t pid_ns_ino = 0;
  // Writes the current state into the maps through this filter's SetConfig,
  // SetNameRules and SetProc; Attach calls it once, after the process hooks
  // are in force and before the connection programs are (unset: nothing is
  // written). Into fresh maps it is the state the programs start judging
  // with; a replaced set (AttachOutcome::kReplaced) is let go only after it.
  std::function<void()> fill = {};
  // For tests only: a replacement (AttachOutcome::kReplaced) stops after
  // this step, leaving what it made as a crash there would, and Attach fails
  // with EINTR.
  enum class Step { kNone, kNewPinned, kNewInForce, kOldRemoved };
  Step interrupt_after = Step::kNone;
};

// What Attach found pinned for the folder and did with it.
enum class AttachOutcome {
  kFresh,     // nothing in force: the programs attached anew
  kTookOver,  // an earlier filter's programs of the same layout: its maps
              // kept, the new programs swapped into its attachments
  kReplaced,  // an earlier filter's programs whose maps' layout differs:
              // new programs with fresh maps attached beside them, then the
              // earlier ones detached and unpinned
};

class KernelFilter {
 public:
  virtual ~KernelFilter() = default;

  // Takes the cgroup folder (one filter per folder: EBUSY while another
  // process holds it), loads the programs and puts them in force, calling
  // `options.fill` on the way. What an earlier filter of the folder left
  // pinned in `pin_dir` is taken over with no moment in which nothing
  // judges: pins of the same layout (their maps' definitions and the
  // programs they attach, stamped beside them) keep their maps and get the
  // new programs swapped into their attachments in place; pins of another
  // layout (an upgrade that changed a map) are replaced by new programs with
  // fresh maps, attached beside the old ones before those are detached. A
  // replacement that an earlier start left half done is finished first.
  // *outcome says which. On failure returns the errno with what failed as
  // its message ("not root", "no cgroup v2 folder ...", "the BPF syscall is
  // not available", the loader's message) and leaves what was in force
  // before in force.
  virtual SysResult Attach(const KernelFilterOptions& options, AttachOutcome* outcome) = 0;

  // Writes the switches. Attached only.
  virtual SysResult SetConfig(const ks_config& config) = 0;

  // Replaces every rule of command name `name` with `rules` (none: the name
  // has no rules). Of the rules that match a connection, the one with the
  // lowest `order` decides (the caller gives them in the list's order). A
  // program sees the old rules or the new, never a mix. EINVAL for a name
  // longer than 15 bytes (no command can have it: the caller leaves such
  // rules out); ENOSPC when a map would be full, the name's rules as they
  // were (nothing of the set is written); another errno when a write
  // failed, what it had written taken back.
  virtual SysResult SetNameRules(const std::string& name, const std::vector<ks_rule>& rules) = 0;
  // Adds one rule to the rules of `name`, or replaces the one with its id;
  // its cost does not grow with the number of rules. Errors as
  // SetNameRules'.
  virtual SysResult AddNameRule(const std::string& name, const ks_rule& rule) = 0;
  // Removes the rule with `id` from `name`: ENOENT when there is none.
  virtual SysResult DeleteNameRule(const std::string& name, uint32_t id) = 0;
  // The names that have rules in the kernel now.
  virtual SysResult ListNames(std::vector<std::string>* names) = 0;

  // The digest of process `pid` for the digest check; DeleteProc removes it
  // (ENOENT when it is not there).
  virtual SysResult SetProc(int32_t pid, const ks_proc& proc) = 0;
  virtual SysResult DeleteProc(int32_t pid) = 0;
  virtual SysResult ListProcs(std::vector<int32_t>* pids) = 0;

  // The rules' hit counters by rule id: the connections and flows each
  // decided since it was written (a rule replaced with its id keeps its
  // count), and when it last did (bpf_ktime_get_ns, CLOCK_MONOTONIC; 0:
  // never). Counters of an earlier filter's rules are dropped at Attach:
  // they start again with each filter. Attached only.
  virtual SysResult ReadHits(std::map<uint32_t, ks_hits>* hits) = 0;
  // Ask's answers where no rule matches (see ks_answer): for command name
  // `name` (EINVAL past 15 bytes), or for process `pid` and the processes it
  // starts; blocked or allowed. DeleteNameAnswer removes one (ENOENT when it
  // is not there); ClearAnswers removes every one of both kinds. ENOSPC
  // when KS_MAX_ANSWERS are kept already.
  virtual SysResult SetNameAnswer(const std::string& name, bool blocked) = 0;
  virtual SysResult DeleteNameAnswer(const std::string& name) = 0;
  virtual SysResult SetProcAnswer(int32_t pid, bool blocked) = 0;
  virtual SysResult ClearAnswers() = 0;
  // Ask's held flows (ks_held_flows, see ks_held_key). FindHeldFlow fills
  // *out with the flow filed under `key` (ENOENT: none); SetHeldFlow files
  // it (the state an answer gives it). Attached only (EBADF).
  virtual SysResult FindHeldFlow(const ks_held_key& key, ks_held* out) = 0;
  virtual SysResult SetHeldFlow(const ks_held_key& key, const ks_held& held) = 0;

  // A descriptor that polls readable when events wait (-1 before Attach).
  virtual int EventFd() const = 0;
  // Calls `fn` for every event waiting, in order; returns how many.
  virtual SysResult ReadEvents(const std::function<void(const ks_event&)>& fn) = 0;
  // A counter of the programs (events lost to a full ring buffer,
  // connections judged, connections blocked) since the maps were made.
  virtual uint64_t Stat(ks_stat which) = 0;

  // Detaches every program and removes every pinned object and the pin
  // folder: the filter stops judging. Idempotent. The explicit unload of a
  // running filter.
  virtual SysResult Detach() = 0;
  // Lets go of the programs without detaching them: they stay attached and
  // pinned and go on judging with the maps as they are, as after a crash,
  // until the next filter of the folder takes them over (Attach) or they are
  // unloaded. The normal end of a filter: a restart leaves no moment without
  // a program. Idempotent.
  virtual void Release() = 0;

  // The explicit unload of what an earlier filter of `options.cgroup_path`
  // left pinned in `options.pin_dir` (and in its ReplacementPinDir, when a
  // replacement stopped half done): detaches every pinned attachment and
  // removes the pins and the folders. Not while attached (EALREADY). Returns
  // the number of attachments detached (0 when nothing was pinned); EPERM
  // "not root"; EBUSY while a filter runs for the folder (it holds the
  // folder's lock; nothing is changed); another errno with a message naming
  // an attachment that could not be detached (the pins are removed all the
  // same).
  virtual SysResult Unload(const KernelFilterOptions& options) = 0;
};

// A new filter on the real kernel. The caller owns it; destroying it
// releases it (Release): the programs stay attached and pinned.
std::unique_ptr<KernelFilter> NewKernelFilter();

// The mount point of the cgroup v2 hierarchy, read from `mountinfo`; "" when
// none is mounted.
std::string FindCgroup2Root(const std::string& mountinfo = "/proc/self/mountinfo");

// The cgroup v2 folder of a process, from its cgroup file (the "0::<path>"
// line of /proc/<pid>/cgroup) joined to `cgroup_root`, the mount point of
// the hierarchy; "" when the file cannot be read or has no such line.
std::string ProcessCgroupFolder(const std::string& cgroup_root,
                                const std::string& proc_cgroup = "/proc/self/cgroup");

// Where a replacement pins the new programs and maps of the filter pinned in
// `pin_dir` until they take its place: `pin_dir` with "%next" added (a name
// PinDirFor never gives, since it writes every "%" as "%25").
std::string ReplacementPinDir(const std::string& pin_dir);

// The pin folder of the filter of cgroup folder `cgroup_path`:
// /sys/fs/bpf/kestrune/<its path below `cgroup_root`>, "/" and "%" in it
// written as %2F and %25; the root itself is "%". "" when `cgroup_path` is
// not below `cgroup_root`.
std::string PinDirFor(const std::string& cgroup_root, const std::string& cgroup_path);

// What this machine lacks for the filter ("not root", "no cgroup v2
// hierarchy", "the BPF syscall is not available" ...), "" when nothing: for
// tests that skip, and the start-up line of a stand-in that falls back.
std::string KernelFilterMissing();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BPF_KERNEL_FILTER_H_
