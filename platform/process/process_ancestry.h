// A process's ancestry: its parent, its start time and the name it got at
// exec, one process at a time, and the walk up the parents that decides
// whether a mark set on a process (an answer "until the application quits")
// covers one of its descendants. On Linux each step reads /proc/<pid>/stat
// and the /proc/<pid>/exe link; the fake (process_ancestry_fake.h, library
// platform_process_testing, for tests only) serves a tree from memory.
#ifndef KESTRUNE_PLATFORM_PROCESS_PROCESS_ANCESTRY_H_
#define KESTRUNE_PLATFORM_PROCESS_PROCESS_ANCESTRY_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/base/sys_result.h"
#include "platform/process/exec_name.h"

namespace kestrune {

// One process as the walk sees it.
struct ProcessLink {
  int32_t ppid = 0;  // 0: no parent in this pid namespace
  // Clock ticks after boot when the process started (field 22 of
  // /proc/<pid>/stat): with the pid, it names one process for good.
  uint64_t start_time = 0;
  // The name from its last exec (ks_exec_name of its current name and its
  // executable's file name), NUL-terminated and zero padded.
  char exec_name[KS_EXEC_NAME_LEN] = {};
};

class ProcessAncestry {
 public:
  virtual ~ProcessAncestry() = default;

  // Fills *out for process `pid`. Fails with ENOENT (or ESRCH) for a process
  // that has gone or is not in the reader's pid namespace, EACCES when it
  // may not be read. Both facts come from the same process even when its
  // pid is given to another one meanwhile. Thread-safe.
  virtual SysResult Describe(int32_t pid, ProcessLink* out) = 0;

  // The time now, in the ticks of ProcessLink::start_time: a process started
  // in a later tick than this value started after this call. Thread-safe.
  virtual uint64_t NowTicks() = 0;
};

// The real /proc. Lives for the life of the process.
ProcessAncestry* DefaultProcessAncestry();

// Parses the text of a /proc/<pid>/stat file: the command name between the
// first "(" and the last ")" (cut to 15 bytes, into `comm`, which has
// KS_EXEC_NAME_LEN bytes), the parent id after the state and the start time
// (field 22) into *out; its exec_name is left alone. False when the text
// does not have that shape. Pure.
bool ParseAncestryStat(const char* text, size_t len, ProcessLink* out, char* comm);

// A mark set on a process that the processes it starts from then on share.
struct AncestorMark {
  uint64_t start_time = 0;                // of the marked process
  uint64_t since = 0;                     // NowTicks() when it was set
  char exec_name[KS_EXEC_NAME_LEN] = {};  // the marked process's name then
  uint32_t tag = 0;                       // the caller's, given back
};

// Generations above a process that the walk looks at, at most.
inline constexpr int kMaxAncestrySteps = 32;

// Looks up the mark of `pid` into *mark; false: none. Called from the
// thread that walks; it may take a lock of its own (the walk holds none).
using AncestorMarkLookup = std::function<bool(int32_t pid, AncestorMark* mark)>;

// Whether a mark covers process `pid`: the pid of the marked process A
// (*mark its mark), or 0 when none does. A covers `pid` when A is `pid` or
// an ancestor at most kMaxAncestrySteps generations up, A is still the
// process that was marked (same start time, same exec name: an exec of
// another program ends the mark, one of the same name keeps it), every
// process on the chain below A has that name too, and A's child on the
// chain started in a later tick than the mark was set (a child started
// before shares nothing, as a copy made at fork would have it). The nearest
// such A wins. Fails safe: a process that cannot be described (gone,
// another pid namespace, a parent whose pid was reused) ends the walk with
// no cover. Reads one ProcessLink per generation, and stops at the first
// parent of another name. Thread-safe when `ancestry` and `lookup` are.
int32_t FindCoveringAncestor(ProcessAncestry* ancestry, int32_t pid,
                             const AncestorMarkLookup& lookup, AncestorMark* mark);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_PROCESS_ANCESTRY_H_
