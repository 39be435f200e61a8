#include "platform/base/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>

namespace kestrune {
namespace {

// The Linux implementation: each call is the libc call, errno turned into a
// SysResult here and nowhere else.
class LinuxFileSystem : public FileSystem {
 public:
  SysResult open(const std::string& path, int flags, mode_t mode) override {
    return SysResult::FromCall(::open(path.c_str(), flags, mode));
  }
  SysResult mkostemp(std::string* templ, int flags) override {
    // mkostemp edits the template in place; std::string's buffer is writable.
    return SysResult::FromCall(::mkostemp(templ->data(), flags));
  }
  SysResult read(int fd, void* buf, size_t len) override {
    return SysResult::FromCall(::read(fd, buf, len));
  }
  SysResult write(int fd, const void* buf, size_t len) override {
    return SysResult::FromCall(::write(fd, buf, len));
  }
  SysResult fstat(int fd, struct stat* st) override {
    return SysResult::FromCall(::fstat(fd, st));
  }
  SysResult stat(const std::string& path, struct stat* st) override {
    return SysResult::FromCall(::stat(path.c_str(), st));
  }
  SysResult fchmod(int fd, mode_t mode) override {
    return SysResult::FromCall(::fchmod(fd, mode));
  }
  SysResult fchown(int fd, uid_t uid, gid_t gid) override {
    return SysResult::FromCall(::fchown(fd, uid, gid));
  }
  SysResult fsync(int fd) override { return SysResult::FromCall(::fsync(fd)); }
  SysResult rename(const std::string& from, const std::string& to) override {
    return SysResult::FromCall(::rename(from.c_str(), to.c_str()));
  }
  SysResult unlink(const std::string& path) override {
    return SysResult::FromCall(::unlink(path.c_str()));
  }
  SysResult close(int fd) override { return SysResult::FromCall(::close(fd)); }
  SysResult lstat(const std::string& path, struct stat* st) override {
    return SysResult::FromCall(::lstat(path.c_str(), st));
  }
  SysResult open_tmpfile(const std::string& dir, mode_t mode) override {
    return SysResult::FromCall(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  }
  SysResult link_fd(int fd, const std::string& to) override {
    // Linking an unnamed file by its descriptor (AT_EMPTY_PATH) needs
    // CAP_DAC_READ_SEARCH; through its /proc link any owner may do it.
    std::string from = "/proc/self/fd/" + std::to_string(fd);
    return SysResult::FromCall(
        ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW));
  }
  SysResult flock(int fd, int operation) override {
    return SysResult::FromCall(::flock(fd, operation));
  }
  SysResult list_directory(const std::string& dir, std::vector<std::string>* names) override {
    names->clear();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return SysResult::Fail(errno);
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names->push_back(std::move(n));
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    return err != 0 ? SysResult::Fail(err) : SysResult::Ok(static_cast<long>(names->size()));
  }
};

std::string Describe(const char* step, const std::string& path, int err) {
  return std::string(step) + " " + path + ": " + strerror(err);
}

}  // namespace

FileSystem* DefaultFileSystem() {
  static LinuxFileSystem* fs = new LinuxFileSystem();
  return fs;
}

// ---- Whole-file operations ----

SysResult ReadWholeFile(FileSystem* fs, const std::string& path, size_t max_bytes,
                        std::string* contents) {
  // O_NONBLOCK keeps open from waiting on a FIFO; it has no effect on the
  // regular file that is then the only thing read.
  SysResult fd = fs->open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd.ok()) return fd;
  int d = static_cast<int>(fd.value);
  auto fail = [&](int err) {
    fs->close(d);
    return SysResult::Fail(err);
  };
  struct stat st {};
  SysResult r = fs->fstat(d, &st);
  if (!r.ok()) return fail(r.error);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) return fail(EFBIG);

  // The size is a hint only: the file may grow or shrink while it is read, so
  // read to the end, and stop one byte past the limit.
  contents->clear();
  contents->resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == contents->size()) {
      if (have > max_bytes) return fail(EFBIG);
      contents->resize(std::min(max_bytes + 1, have * 2 + 4096));
    }
    r = fs->read(d, contents->data() + have, contents->size() - have);
    if (!r.ok()) {
      if (r.error == EINTR) continue;
      return fail(r.error);
    }
    if (r.value == 0) break;
    have += static_cast<size_t>(r.value);
  }
  contents->resize(have);
  fs->close(d);
  return SysResult::Ok(static_cast<long>(have));
}

namespace {

constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLength = 6;

// True when `entry` is a temporary of this writer for the file `name`:
// ".<name>." and six letters or digits, as mkostemp and TemporaryName make.
bool IsTemporaryOf(const std::string& entry, const std::string& name) {
  std::string prefix = "." + name + ".";
  if (entry.size() != prefix.size() + kSuffixLength || entry.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  for (size_t i = prefix.size(); i < entry.size(); ++i) {
    if (strchr(kNameChars, entry[i]) == nullptr || entry[i] == '\0') return false;
  }
  return true;
}

// `templ` with its last six characters replaced by random letters or digits.
std::string TemporaryName(std::string templ) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  std::uniform_int_distribution<size_t> pick(0, sizeof(kNameChars) - 2);
  for (size_t i = templ.size() - kSuffixLength; i < templ.size(); ++i) templ[i] = kNameChars[pick(rng)];
  return templ;
}

// Removes the temporaries beside the file `name` in `dir` that no writer
// holds: a writer holds an flock on its temporary until it has closed it,
// and the lock goes with the process, so an unlocked one belongs to a writer
// that was killed (or to one that is between its close and its rename, whose
// rename then fails and leaves the old file whole). Best effort: what cannot
// be examined or removed stays.
void RemoveStaleTemporaries(FileSystem* fs, const std::string& dir, const std::string& name) {
  std::vector<std::string> names;
  if (!fs->list_directory(dir, &names).ok()) return;
  for (const std::string& entry : names) {
    if (!IsTemporaryOf(entry, name)) continue;
    std::string path = (dir == "/" ? "" : dir) + "/" + entry;
    SysResult fd = fs->open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (!fd.ok()) continue;
    int d = static_cast<int>(fd.value);
    struct stat st {};
    if (fs->fstat(d, &st).ok() && S_ISREG(st.st_mode) && fs->flock(d, LOCK_EX | LOCK_NB).ok()) {
      fs->unlink(path);
    }
    fs->close(d);
  }
}

}  // namespace

SysResult WriteFileAtomically(FileSystem* fs, const std::string& path, std::string_view contents,
                              mode_t new_mode, std::string* detail) {
  std::string scratch;
  if (detail == nullptr) detail = &scratch;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    *detail = Describe("cannot write", path, EISDIR);
    return SysResult::Fail(EISDIR);
  }

  // Mode and owner of the file being replaced; a new file gets the caller's
  // mode and, written by root, root's ownership (as files in /etc have). A
  // symbolic link in the file's place is replaced, never followed, so that
  // nobody can point the writer's mode and owner at another file.
  struct stat old {};
  SysResult r = fs->lstat(path, &old);
  bool exists = r.ok();
  if (!exists && r.error != ENOENT) {
    *detail = Describe("cannot examine", path, r.error);
    return r;
  }
  if (exists && S_ISDIR(old.st_mode)) {
    *detail = Describe("cannot replace", path, EISDIR);
    return SysResult::Fail(EISDIR);
  }
  if (exists && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
    *detail = Describe("cannot replace", path, EINVAL);
    return SysResult::Fail(EINVAL);
  }
  bool replacing = exists && S_ISREG(old.st_mode);
  mode_t mode = replacing ? (old.st_mode & 07777) : new_mode;

  RemoveStaleTemporaries(fs, dir, name);

  // The new file lives beside the old one so that the rename stays within one
  // file system and is atomic. An unnamed file vanishes with a killed writer;
  // where the file system has none, the name starts with "." to keep it out
  // of listings for the moment it exists.
  std::string templ = (dir == "/" ? "" : dir) + "/." + name + ".XXXXXX";
  std::string temp;  // the temporary's name, once it has one
  // The unnamed file is named through /proc; without /proc the named one is
  // used from the start.
  struct stat proc {};
  bool unnamed = fs->lstat("/proc/self/fd", &proc).ok();
  r = unnamed ? fs->open_tmpfile(dir, 0600) : SysResult::Fail(EOPNOTSUPP);
  if (!r.ok() && (r.error == EOPNOTSUPP || r.error == EISDIR || r.error == EINVAL)) {
    unnamed = false;
    temp = templ;
    r = fs->mkostemp(&temp, O_CLOEXEC);
    if (!r.ok()) temp.clear();
  }
  if (!r.ok()) {
    *detail = Describe("cannot create a temporary file in", dir, r.error);
    return r;
  }
  int fd = static_cast<int>(r.value);
  auto fail = [&](const char* step, int err) {
    if (fd >= 0) fs->close(fd);
    if (!temp.empty()) fs->unlink(temp);
    *detail = Describe(step, temp.empty() ? dir : temp, err);
    return SysResult::Fail(err);
  };
  // Held until the close below, so that a writer that runs meanwhile does not
  // take this file for a killed writer's.
  r = fs->flock(fd, LOCK_EX);
  if (!r.ok()) return fail("cannot lock", r.error);

  size_t done = 0;
  while (done < contents.size()) {
    r = fs->write(fd, contents.data() + done, contents.size() - done);
    if (!r.ok()) {
      if (r.error == EINTR) continue;
      return fail("cannot write", r.error);
    }
    if (r.value == 0) return fail("cannot write", EIO);
    done += static_cast<size_t>(r.value);
  }

  r = fs->fchmod(fd, mode);
  if (!r.ok()) return fail("cannot set the mode of", r.error);

  struct stat mine {};
  r = fs->fstat(fd, &mine);
  if (!r.ok()) return fail("cannot examine", r.error);
  bool want_owner = replacing || geteuid() == 0;
  uid_t uid = replacing ? old.st_uid : 0;
  gid_t gid = replacing ? old.st_gid : 0;
  if (want_owner && (mine.st_uid != uid || mine.st_gid != gid)) {
    // Giving the file away fails for a caller that is not root; then the old
    // file stays rather than being replaced by one with another owner.
    r = fs->fchown(fd, uid, gid);
    if (!r.ok()) return fail("cannot set the owner of", r.error);
    // fchown by root keeps the mode, but a non-root chown clears set-id bits.
    if ((mode & 06000) != 0) {
      r = fs->fchmod(fd, mode);
      if (!r.ok()) return fail("cannot set the mode of", r.error);
    }
  }

  // Only data that is on disk before the rename can survive a crash right
  // after it; without this flush the new name may point at an empty file.
  r = fs->fsync(fd);
  if (!r.ok()) return fail("cannot flush", r.error);

  // The unnamed file gets its name only now, whole and on disk. A name that
  // another writer took meanwhile is tried again with other letters.
  for (int attempt = 0; unnamed && temp.empty(); ++attempt) {
    std::string candidate = TemporaryName(templ);
    r = fs->link_fd(fd, candidate);
    if (r.ok()) {
      temp = candidate;
    } else if (r.error != EEXIST || attempt >= 100) {
      return fail("cannot link", r.error);
    }
  }

  r = fs->close(fd);
  fd = -1;
  if (!r.ok()) return fail("cannot close", r.error);

  r = fs->rename(temp, path);
  if (!r.ok()) {
    fs->unlink(temp);
    *detail = "cannot rename " + temp + " to " + path + ": " + strerror(r.error);
    return r;
  }

  // Flush the folder so that the rename itself is on disk. The new file is in
  // place by now and the old one gone, so a failure here cannot be undone; it
  // only weakens durability, and is not reported as a failed write.
  SysResult dfd = fs->open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd.ok()) {
    fs->fsync(static_cast<int>(dfd.value));
    fs->close(static_cast<int>(dfd.value));
  }
  return SysResult::Ok(0);
}

SysResult OpenFolderWithoutLinks(const std::string& dir, bool make_missing, std::string* detail) {
  std::string scratch;
  if (detail == nullptr) detail = &scratch;
  if (dir.empty() || dir[0] != '/') {
    *detail = Describe("cannot open", dir, EINVAL);
    return SysResult::Fail(EINVAL);
  }
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    *detail = Describe("cannot open", "/", err);
    return SysResult::Fail(err);
  }
  std::string walked;
  size_t at = 1;
  while (at <= dir.size()) {
    size_t end = dir.find('/', at);
    if (end == std::string::npos) end = dir.size();
    std::string part = dir.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    walked += "/" + part;
    if (part == "..") {
      ::close(fd);
      *detail = Describe("cannot open", walked, EINVAL);
      return SysResult::Fail(EINVAL);
    }
    int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make_missing) {
      if (::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
        int err = errno;
        ::close(fd);
        *detail = Describe("cannot make", walked, err);
        return SysResult::Fail(err);
      }
      next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int err = errno;
      // O_NOFOLLOW with O_PATH opens a link itself rather than fail, and
      // O_DIRECTORY then refuses it as ENOTDIR: tell the two apart.
      struct stat st {};
      if (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
      ::close(fd);
      *detail = err == ELOOP ? walked + " is a symbolic link, which is not followed"
                             : Describe("cannot open", walked, err);
      return SysResult::Fail(err);
    }
    ::close(fd);
    fd = next;
  }
  return SysResult::Ok(fd);
}

}  // namespace kestrune
