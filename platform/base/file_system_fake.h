// The fake of file_system.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_BASE_FILE_SYSTEM_FAKE_H_
#define KESTRUNE_PLATFORM_BASE_FILE_SYSTEM_FAKE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/file_system.h"

namespace kestrune {

// Forwards every call to the real file system, records it, and can make a
// chosen call fail instead of running it. Thread-safe.
class FakeFileSystem : public FileSystem {
 public:
  enum class Op { kOpen, kMkostemp, kRead, kWrite, kFstat, kStat, kFchmod, kFchown, kFsync,
                  kRename, kUnlink, kClose, kLstat, kOpenTmpfile, kLinkFd, kFlock,
                  kListDirectory };
  struct Call {
    Op op;
    // open, mkostemp (the name made), stat, lstat, rename (from), unlink,
    // open_tmpfile and list_directory (the folder), link_fd (the new name)
    std::string path;
    std::string path2;  // rename: to
    int fd = -1;
  };

  // Makes the next `times` calls of `op` (-1: all, until ClearFailures) fail
  // with `err` without running them. A failed write may first write
  // `partial_bytes` bytes for real, as a full disk would.
  void Fail(Op op, int err, int times = -1, size_t partial_bytes = 0);
  void ClearFailures();
  std::vector<Call> calls() const;
  size_t CountCalls(Op op) const;

  SysResult open(const std::string& path, int flags, mode_t mode) override;
  SysResult mkostemp(std::string* templ, int flags) override;
  SysResult read(int fd, void* buf, size_t len) override;
  SysResult write(int fd, const void* buf, size_t len) override;
  SysResult fstat(int fd, struct stat* st) override;
  SysResult stat(const std::string& path, struct stat* st) override;
  SysResult fchmod(int fd, mode_t mode) override;
  SysResult fchown(int fd, uid_t uid, gid_t gid) override;
  SysResult fsync(int fd) override;
  SysResult rename(const std::string& from, const std::string& to) override;
  SysResult unlink(const std::string& path) override;
  SysResult close(int fd) override;
  SysResult lstat(const std::string& path, struct stat* st) override;
  SysResult open_tmpfile(const std::string& dir, mode_t mode) override;
  SysResult link_fd(int fd, const std::string& to) override;
  SysResult flock(int fd, int operation) override;
  SysResult list_directory(const std::string& dir, std::vector<std::string>* names) override;

 private:
  struct Failure {
    Op op;
    int err;
    int times;
    size_t partial;
  };
  // Records the call; returns the matching injected failure's errno (using
  // it up), or 0 to run the call for real.
  int Take(Call call, size_t* partial = nullptr);

  mutable std::mutex mu_;
  std::vector<Failure> failures_;
  std::vector<Call> calls_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_FILE_SYSTEM_FAKE_H_
