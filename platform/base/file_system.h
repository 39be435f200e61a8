// The POSIX file calls behind reading and replacing whole files, as a small
// interface so that tests can fail any step (a full disk at write, an I/O
// error at fsync, a rename refused) while working on real files. On top of it
// sit the two operations the programs use: ReadWholeFile and
// WriteFileAtomically.
// The fake is in file_system_fake.h (library platform_base_testing, for tests only).
#ifndef KESTRUNE_PLATFORM_BASE_FILE_SYSTEM_H_
#define KESTRUNE_PLATFORM_BASE_FILE_SYSTEM_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/sys_result.h"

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
  // lstat(path, st): as stat, but a symbolic link is described, not followed.
  virtual SysResult lstat(const std::string& path, struct stat* st) = 0;
  // open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, mode): an unnamed regular file
  // in the folder `dir`; the descriptor as the value. Fails with EOPNOTSUPP
  // (or EISDIR, EINVAL on older kernels) where the file system lacks it.
  virtual SysResult open_tmpfile(const std::string& dir, mode_t mode) = 0;
  // linkat(AT_FDCWD, "/proc/self/fd/<fd>", AT_FDCWD, to, AT_SYMLINK_FOLLOW):
  // gives the open file `fd` the name `to` (which must not exist). Fails
  // with ENOENT also where /proc is not mounted.
  virtual SysResult link_fd(int fd, const std::string& to) = 0;
  // flock(fd, operation).
  virtual SysResult flock(int fd, int operation) = 0;
  // The names in the folder `dir` other than "." and "..", in no order,
  // into *names (replaced).
  virtual SysResult list_directory(const std::string& dir, std::vector<std::string>* names) = 0;
};

// The real file system. Lives for the life of the process; thread-safe.
FileSystem* DefaultFileSystem();

// Reads the whole regular file at `path` into *contents (replaced). Succeeds
// with the byte count as the value. Fails with the errno of the failing call,
// with EISDIR/EINVAL for something that is not a regular file (it is never
// opened for long, so a FIFO does not block), and with EFBIG when the file
// holds more than `max_bytes`; *contents is then unspecified. Thread-safe.
SysResult ReadWholeFile(FileSystem* fs, const std::string& path, size_t max_bytes,
                        std::string* contents);

// Replaces the file at `path` by `contents` so that a crash, a full disk or a
// killed process at any point leaves either the old file whole or the new one
// whole, and a killed writer leaves nothing that the next write does not
// remove. The bytes go to a new file in the same folder: an unnamed one
// (O_TMPFILE) where the file system has it, else one named
// ".<name>.XXXXXX" (XXXXXX: six letters or digits). It is flushed to disk
// with fsync, named ".<name>.XXXXXX" (O_TMPFILE: by linkat through
// /proc/self/fd) and renamed over `path`; then the folder is flushed.
// While it is written the writer holds an flock on it; each write first
// removes the files of that pattern beside `path` that nobody holds, which
// writers killed before their rename left.
//
// The new file takes the old one's mode and owner; when there was none, or
// a symbolic link stands at `path` (replaced, never followed), it gets
// `new_mode` and, when the caller is root, owner and group 0. Missing parent
// folders are not created (see MakeParentDirs).
//
// Succeeds with value 0. On failure the old file is untouched, the temporary
// file is removed, the result carries the errno, and *detail (when not null)
// names the step and the path, e.g. "cannot write /etc/.kestrune.conf.a1B2c3:
// No space left on device". Thread-safe for different paths; two writers of
// one path each leave one whole file, the last rename winning.
SysResult WriteFileAtomically(FileSystem* fs, const std::string& path, std::string_view contents,
                              mode_t new_mode, std::string* detail);

// Opens the folder at the absolute path `dir` one component at a time from
// "/", following no symbolic link on the way (O_NOFOLLOW on each), so that
// whoever may write to a folder on the path cannot send the caller elsewhere
// by putting a link in place of the next one; with `make_missing` a missing
// component is made (mode 0755) as it is met. Succeeds with an O_PATH
// descriptor of the folder as the value (owned by the caller), through
// which "/proc/self/fd/<fd>/<name>" names a file in it without the path
// being walked again. Fails with ELOOP when a component is a symbolic link,
// ENOTDIR when one is something else, EINVAL for a relative path or one with
// "..", else the errno of the open or the mkdir; *detail (when not null)
// then names the component. Real file system; thread-safe.
SysResult OpenFolderWithoutLinks(const std::string& dir, bool make_missing, std::string* detail);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_FILE_SYSTEM_H_
