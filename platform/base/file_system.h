// The POSIX file calls behind reading and replacing whole files, as a small
// interface so that tests can fail any step (a full disk at write, an I/O
// error at fsync, a rename refused) while working on real files. On top of it
// sit the two operations the programs use: ReadWholeFile and
// WriteFileAtomically.
#ifndef KESTRUNE_PLATFORM_FILE_SYSTEM_H_
#define KESTRUNE_PLATFORM_FILE_SYSTEM_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys_result.h"

namespace kestrune {

// Each call is the libc call of the same name. Paths are used as given (the
// caller resolves them under the root prefix). Descriptors returned belong to
// the caller. Implementations are thread-safe.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // open(path, flags, mode): the descriptor as the value.
  virtual SysResult open(const std::string& path, int flags, mode_t mode) = 0;
  // mkostemp(templ, flags): *templ ends in "XXXXXX", which is replaced by the
  // name of the new file (mode 0600); the descriptor as the value.
  virtual SysResult mkostemp(std::string* templ, int flags) = 0;
  virtual SysResult read(int fd, void* buf, size_t len) = 0;
  virtual SysResult write(int fd, const void* buf, size_t len) = 0;
  virtual SysResult fstat(int fd, struct stat* st) = 0;
  virtual SysResult stat(const std::string& path, struct stat* st) = 0;
  virtual SysResult fchmod(int fd, mode_t mode) = 0;
  virtual SysResult fchown(int fd, uid_t uid, gid_t gid) = 0;
  virtual SysResult fsync(int fd) = 0;
  virtual SysResult rename(const std::string& from, const std::string& to) = 0;
  virtual SysResult unlink(const std::string& path) = 0;
  virtual SysResult close(int fd) = 0;
};

// The real file system. Lives for the life of the process; thread-safe.
FileSystem* DefaultFileSystem();

// Forwards every call to the real file system, records it, and can make a
// chosen call fail instead of running it. Thread-safe.
class FakeFileSystem : public FileSystem {
 public:
  enum class Op { kOpen, kMkostemp, kRead, kWrite, kFstat, kStat, kFchmod, kFchown, kFsync,
                  kRename, kUnlink, kClose };
  struct Call {
    Op op;
    std::string path;  // open, mkostemp (the name made), stat, rename (from), unlink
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

// Reads the whole regular file at `path` into *contents (replaced). Succeeds
// with the byte count as the value. Fails with the errno of the failing call,
// with EISDIR/EINVAL for something that is not a regular file (it is never
// opened for long, so a FIFO does not block), and with EFBIG when the file
// holds more than `max_bytes`; *contents is then unspecified. Thread-safe.
SysResult ReadWholeFile(FileSystem* fs, const std::string& path, size_t max_bytes,
                        std::string* contents);

// Replaces the file at `path` by `contents` so that a crash, a full disk or a
// killed process at any point leaves either the old file whole or the new one
// whole: the bytes go to a new file beside it (".<name>.XXXXXX" in the same
// folder), which is flushed to disk with fsync and then renamed over `path`.
// The new file takes the old one's mode and owner; when there was no file it
// gets `new_mode` and, when the caller is root, owner and group 0. Missing
// parent folders are not created (see MakeParentDirs).
//
// Succeeds with value 0. On failure the old file is untouched, the temporary
// file is removed, the result carries the errno, and *detail (when not null)
// names the step and the path, e.g. "cannot write /etc/.kestrune.conf.a1B2c3:
// No space left on device". Thread-safe for different paths; two writers of
// one path each leave one whole file, the last rename winning.
SysResult WriteFileAtomically(FileSystem* fs, const std::string& path, std::string_view contents,
                              mode_t new_mode, std::string* detail);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_FILE_SYSTEM_H_
