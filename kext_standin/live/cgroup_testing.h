// A cgroup v2 folder of a test's own: made below the root of the hierarchy,
// named after the test process, for the BPF engine to attach to, so that
// only the processes a test moves in are judged. Removed again with
// everything a filter pinned for it; folders (and pins) that a crashed test
// run left are removed first.
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_CGROUP_TESTING_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_CGROUP_TESTING_H_

#include <sys/types.h>

#include <cstdint>

#include <string>

namespace kestrune {

class TestCgroup {
 public:
  // On failure ok() is false and skip_reason() says what is missing (root,
  // cgroup v2, the BPF syscall, kernel BTF).
  TestCgroup();
  // Kills what still runs inside, removes the pin folder and the folder.
  ~TestCgroup();
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  bool ok() const { return ok_; }
  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& path() const { return path_; }
  // Where a filter of this folder pins its objects.
  const std::string& pin_dir() const { return pin_dir_; }

  // The programs attached to the folder, of every kind the BPF engine
  // attaches (10 while a filter is attached to it, 0 when none is).
  uint32_t AttachedPrograms() const;

  // Moves process `pid` (0: the caller) into the folder. Async-signal-safe
  // apart from the path, which is built beforehand: callable in a child
  // between fork and exec.
  bool Join(pid_t pid = 0) const;

 private:
  bool ok_ = false;
  std::string path_;
  std::string procs_path_;
  std::string pin_dir_;
  std::string skip_reason_;
};

// Gives process `pid` the name `name` in the exec-name storage of the filter
// whose objects are pinned in `pin_dir`, as an exec of a file of that name
// would have: the programs ignore a rename, so this is how a test's forked
// child gets a name of its own. Threads the process starts and processes it
// forks afterwards inherit it. Root only (the map is root's); false when no
// filter pinned its storage there or the process has gone.
bool SetExecName(const std::string& pin_dir, pid_t pid, const std::string& name);

// Removes every object pinned below `dir` and the folder, and the same of
// the folder a replacement pins into beside it (as a crashed filter's
// cleanup would).
void RemovePins(const std::string& dir);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_CGROUP_TESTING_H_
