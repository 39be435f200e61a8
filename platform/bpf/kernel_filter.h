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
};

class KernelFilter {
 public:
  virtual ~KernelFilter() = default;

  // Takes the cgroup folder (one filter per folder: EBUSY while another
  // process holds it), loads the programs and attaches them. When `pin_dir`
  // holds the pinned attachments and maps of an earlier filter for this
  // folder, keeps its maps (and so its state) and swaps the new programs into
  // its attachments in place, so no connection passes unjudged in between;
  // *took_over then says so. On failure returns the errno with what failed
  // in *error ("not root", "no cgroup v2 folder ...", "the BPF syscall is
  // not available", the loader's message), and leaves behind only what was
  // there before.
  virtual SysResult Attach(const KernelFilterOptions& options, bool* took_over,
                           std::string* error) = 0;

  // Writes the switches. Attached only.
  virtual SysResult SetConfig(const ks_config& config) = 0;

  // Replaces every rule of command name `name` with `rules` (none: the name
  // has no rules). A program sees the old rules or the new, never a mix.
  // EINVAL for a name longer than 15 bytes (no command can have it: the
  // caller leaves such rules out), E2BIG for more than KS_MAX_CHUNKS chunks,
  // ENOSPC when the map is full.
  virtual SysResult SetNameRules(const std::string& name, const std::vector<ks_rule>& rules) = 0;
  // The names that have rules in the kernel now.
  virtual SysResult ListNames(std::vector<std::string>* names) = 0;

  // The digest of process `pid` for the digest check; DeleteProc removes it
  // (ENOENT when it is not there).
  virtual SysResult SetProc(int32_t pid, const ks_proc& proc) = 0;
  virtual SysResult DeleteProc(int32_t pid) = 0;
  virtual SysResult ListProcs(std::vector<int32_t>* pids) = 0;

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
  // left pinned in `options.pin_dir`: detaches every pinned attachment and
  // removes the pins and the folder. Not while attached (EALREADY). Returns
  // the number of attachments detached (0 when nothing was pinned); EPERM
  // "not root"; EBUSY while a filter runs for the folder (it holds the
  // folder's lock; nothing is changed); another errno with *error naming an
  // attachment that could not be detached (the pins are removed all the
  // same).
  virtual SysResult Unload(const KernelFilterOptions& options, std::string* error) = 0;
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
