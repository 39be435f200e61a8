// The fake of process_table.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_PROCESS_PROCESS_TABLE_FAKE_H_
#define KESTRUNE_PLATFORM_PROCESS_PROCESS_TABLE_FAKE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process_table.h"

namespace kestrune {

// A table in memory for tests.
class FakeProcessTable : public ProcessTable {
 public:
  struct Proc {
    int32_t pid = 0;
    int32_t ppid = 0;
    std::string comm;               // cut to 16 bytes in the record
    std::optional<std::string> path;  // nothing: proc_pidpath fails
    bool running = true;  // false: listed, but a zombie: no path, not running
    uid_t uid = 0;
  };

  void Add(Proc p);
  void Remove(int32_t pid);
  void SetPath(int32_t pid, std::optional<std::string> path, std::string comm);
  // Makes process `pid` run the file with inode `inode` (by default each
  // path has an inode of its own), whose bytes are those of `exe_file` in
  // the test's FakeFileStreams (none: those of its path): another file at
  // the same path, as a mount namespace of its own can show it.
  void SetExecutable(int32_t pid, uint64_t inode, std::optional<std::string> exe_file);
  void Clear();

  // The size query fails with `err` (0: succeeds).
  int size_error = 0;
  // The next `fetch_failures` fetches fail with `fetch_error` (-1: all).
  int fetch_failures = 0;
  int fetch_error = EIO;
  // Extra records allowed by the size query.
  size_t slack = 4;

  size_t size_queries() const { return size_queries_; }
  size_t fetches() const { return fetches_; }
  size_t path_lookups() const { return path_lookups_; }

  SysResult sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp) override;
  SysResult GetProcess(int pid, kinfo_proc* out) override;
  SysResult proc_pidpath(int pid, char* buf, size_t size) override;
  bool IsProcessRunning(int pid) override;
  SysResult ExecutableIdentity(int pid, ExecutableId* id) override;
  SysResult ProcessUid(int pid, uid_t* uid) override;
  std::string ExecutableFile(int pid) override;
  size_t identity_lookups() const { return identity_lookups_; }

 private:
  std::map<int32_t, Proc> procs_;
  size_t size_queries_ = 0;
  size_t fetches_ = 0;
  size_t path_lookups_ = 0;
  size_t identity_lookups_ = 0;
  struct Exe {
    uint64_t inode = 0;
    std::optional<std::string> file;
  };
  std::map<int32_t, Exe> exes_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_PROCESS_TABLE_FAKE_H_
