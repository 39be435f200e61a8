// The process table from /proc. Every errno of the Linux side becomes a
// SysResult where it happens; nothing here logs.

#include "platform/process/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "platform/base/file_system.h"

namespace kestrune {
namespace {

// Parses a decimal process id that is the whole of `s`; -1 otherwise.
int ParsePid(const char* s) {
  if (*s < '1' || *s > '9') return -1;
  long v = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return -1;
    v = v * 10 + (*s - '0');
    if (v > 0x7fffffff) return -1;
  }
  return static_cast<int>(v);
}

// Reading /proc/<pid>/stat costs mostly the path lookup and open: on these
// machines about 15 microseconds per process to open and read, against 5 to
// read again an already open file from its start. A rescan reads every
// process's record, so the table keeps, per process, a descriptor of its
// /proc directory and one of its stat file. Both stay bound to the process
// they were opened for: once it ends they fail (ESRCH, ENOENT), also when
// its id is reused, and are then replaced. Descriptors of processes missing
// from a listing are closed at its end. The cache stays within half of the
// descriptor limit, less a reserve for the rest of the program.
class LinuxProcessTable : public ProcessTable {
 public:
  LinuxProcessTable() { proc_fd_ = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

  SysResult sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp) override {
    if (!IsProcessTableName(name, namelen) || oldlenp == nullptr) return SysResult::Fail(EINVAL);
    if (proc_fd_ < 0) return SysResult::Fail(ENOENT);
    if (oldp == nullptr) {
      size_t count = 0;
      SysResult r = ForEachPid([&](int) {
        ++count;
        return true;
      });
      if (!r.ok()) return r;
      // Like the BSD estimate, leave room for processes started between the
      // size query and the fetch: the fetch fails when the table outgrew it,
      // and its caller retries with the same size.
      *oldlenp = (count + count / 4 + 64) * sizeof(kinfo_proc);
      return SysResult::Ok();
    }
    size_t capacity = *oldlenp / sizeof(kinfo_proc);
    auto* out = static_cast<kinfo_proc*>(oldp);
    size_t filled = 0;
    bool overflow = false;
    ++generation_;
    budget_ = CacheBudget();
    SysResult r = ForEachPid([&](int pid) {
      kinfo_proc rec;
      char state;
      if (!ReadStat(pid, &rec, &state)) return true;  // ended since the directory was read
      if (filled == capacity) {
        overflow = true;
        return false;
      }
      out[filled++] = rec;
      return true;
    });
    if (r.ok() && !overflow) Prune();
    if (!r.ok()) return r;
    if (overflow) return SysResult::Fail(ENOMEM);
    *oldlenp = filled * sizeof(kinfo_proc);
    return SysResult::Ok();
  }

  SysResult GetProcess(int pid, kinfo_proc* out) override {
    char state = 0;
    if (pid <= 0 || !ReadStat(pid, out, &state)) return SysResult::Fail(ENOENT);
    return SysResult::Ok();
  }

  SysResult proc_pidpath(int pid, char* buf, size_t size) override {
    if (buf == nullptr || size == 0 || pid <= 0) return SysResult::Fail(EINVAL);
    auto it = cache_.find(pid);
    if (it != cache_.end()) {
      SysResult r = ReadExecutableLink(it->second.dir_fd, "exe", buf, size);
      if (r.ok() || r.error != EBADF) return r;
    }
    char rel[32];
    snprintf(rel, sizeof(rel), "%d/exe", pid);
    return ReadExecutableLink(proc_fd_, rel, buf, size);
  }

  SysResult ExecutableIdentity(int pid, ExecutableId* id) override {
    if (pid <= 0) return SysResult::Fail(EINVAL);
    char rel[32];
    snprintf(rel, sizeof(rel), "%d/exe", pid);
    struct stat st;
    if (fstatat(proc_fd_, rel, &st, 0) != 0) return SysResult::Fail(errno);
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    id->ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return SysResult::Ok();
  }

  std::string ExecutableFile(int pid) override { return "/proc/" + std::to_string(pid) + "/exe"; }

  SysResult ProcessUid(int pid, uid_t* uid) override {
    if (pid <= 0) return SysResult::Fail(ESRCH);
    std::string text;
    SysResult r = ReadWholeFile(DefaultFileSystem(), "/proc/" + std::to_string(pid) + "/status",
                                64 * 1024, &text);
    if (!r.ok()) return r;
    size_t at = text.find("\nUid:");
    if (at == std::string::npos) return SysResult::Fail(EINVAL, "no Uid line");
    unsigned long v = strtoul(text.c_str() + at + 5, nullptr, 10);
    *uid = static_cast<uid_t>(v);
    return SysResult::Ok();
  }

  bool IsProcessRunning(int pid) override {
    if (pid <= 0) return false;
    kinfo_proc rec;
    char state = 0;
    if (!ReadStat(pid, &rec, &state)) return false;
    return state != 'Z' && state != 'X' && state != 'x';
  }

 private:
  struct Entry {
    int dir_fd = -1;
    int stat_fd = -1;
    uint64_t generation = 0;
  };

  static size_t CacheBudget() {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
    return rl.rlim_cur > 512 ? (rl.rlim_cur - 256) / 2 : 0;
  }

  static void CloseEntry(const Entry& e) {
    close(e.stat_fd);
    close(e.dir_fd);
  }

  static ssize_t ReadFrom(int fd, char* buf, size_t len) {
    ssize_t n;
    do {
      n = pread(fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // Reads the beginning of the process's stat file. The fields we need come
  // first; the command name is at most 64 bytes even for kernel threads, so
  // 512 bytes always reach past the parent id.
  bool ReadStat(int pid, kinfo_proc* rec, char* state) {
    char buf[512];
    auto it = cache_.find(pid);
    if (it != cache_.end()) {
      ssize_t n = ReadFrom(it->second.stat_fd, buf, sizeof(buf));
      if (n > 0) {
        it->second.generation = generation_;
        return ParseProcStat(buf, static_cast<size_t>(n), rec, state);
      }
      CloseEntry(it->second);  // its process ended; the id may be another's now
      cache_.erase(it);
    }
    char rel[32];
    snprintf(rel, sizeof(rel), "%d", pid);
    Entry e;
    e.dir_fd = openat(proc_fd_, rel, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (e.dir_fd < 0) return false;
    e.stat_fd = openat(e.dir_fd, "stat", O_RDONLY | O_CLOEXEC);
    if (e.stat_fd < 0) {
      close(e.dir_fd);
      return false;
    }
    ssize_t n = ReadFrom(e.stat_fd, buf, sizeof(buf));
    bool ok = n > 0 && ParseProcStat(buf, static_cast<size_t>(n), rec, state);
    if (ok && cache_.size() < budget_) {
      e.generation = generation_;
      cache_[pid] = e;
    } else {
      CloseEntry(e);
    }
    return ok;
  }

  // Closes the descriptors of processes that the last listing did not see.
  void Prune() {
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (it->second.generation != generation_) {
        CloseEntry(it->second);
        it = cache_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Calls fn(pid) for each process directory of /proc until fn gives false.
  template <typename Fn>
  SysResult ForEachPid(Fn fn) {
    int dfd = openat(proc_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return SysResult::Fail(errno);
    DIR* dir = fdopendir(dfd);
    if (dir == nullptr) {
      int err = errno;
      close(dfd);
      return SysResult::Fail(err);
    }
    errno = 0;
    while (dirent* e = readdir(dir)) {
      int pid = ParsePid(e->d_name);
      if (pid > 0 && !fn(pid)) break;
      errno = 0;
    }
    int err = errno;
    closedir(dir);
    return err != 0 ? SysResult::Fail(err) : SysResult::Ok();
  }

  int proc_fd_ = -1;
  std::unordered_map<int, Entry> cache_;
  uint64_t generation_ = 0;
  size_t budget_ = 0;
};

}  // namespace

bool ParseProcStat(const char* text, size_t len, kinfo_proc* out, char* state) {
  const char* end = text + len;
  const char* open = static_cast<const char*>(memchr(text, '(', len));
  if (open == nullptr) return false;
  const char* close = nullptr;
  for (const char* p = end; p > open + 1;) {
    --p;
    if (*p == ')') {
      close = p;
      break;
    }
  }
  if (close == nullptr) return false;
  long pid = 0;
  const char* p = text;
  for (; p < open && *p >= '0' && *p <= '9'; ++p) pid = pid * 10 + (*p - '0');
  if (p == text || p + 1 != open || *p != ' ' || pid > 0x7fffffff) return false;
  // After ")": " S ppid ".
  p = close + 1;
  if (end - p < 4 || p[0] != ' ' || p[2] != ' ') return false;
  char st = p[1];
  p += 3;
  bool neg = false;
  if (p < end && *p == '-') {
    neg = true;
    ++p;
  }
  const char* digits = p;
  long ppid = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    ppid = ppid * 10 + (*p - '0');
    if (ppid > 0x7fffffff) return false;
  }
  if (p == digits) return false;
  memset(out, 0, sizeof(*out));
  out->kp_proc.p_pid = static_cast<int32_t>(pid);
  out->kp_eproc.e_ppid = static_cast<int32_t>(neg ? -ppid : ppid);
  size_t comm_len = static_cast<size_t>(close - (open + 1));
  if (comm_len > kMAXCOMLEN) comm_len = kMAXCOMLEN;
  memcpy(out->kp_proc.p_comm, open + 1, comm_len);
  if (state != nullptr) *state = st;
  return true;
}

bool IsProcessTableName(const int* name, unsigned namelen) {
  return name != nullptr && namelen == 4 && name[0] == kCTL_KERN && name[1] == kKERN_PROC &&
         name[2] == kKERN_PROC_ALL && name[3] == 0;
}

ProcessTable* DefaultProcessTable() {
  static LinuxProcessTable table;
  return &table;
}

SysResult ReadExecutableLink(int dirfd, const char* rel, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return SysResult::Fail(EINVAL);
  ssize_t n = readlinkat(dirfd, rel, buf, size);
  if (n < 0) return SysResult::Fail(errno);  // ENOENT for kernel threads and the gone
  if (static_cast<size_t>(n) >= size) {       // cut: no path rather than a wrong one
    buf[0] = '\0';
    return SysResult::Fail(ENAMETOOLONG);
  }
  buf[n] = '\0';
  // An executable that was deleted (or a memfd program) has no path that
  // names it; digesting what now sits at that name would be wrong.
  static constexpr char kDeleted[] = " (deleted)";
  constexpr size_t kDeletedLen = sizeof(kDeleted) - 1;
  if ((static_cast<size_t>(n) >= kDeletedLen &&
       memcmp(buf + n - kDeletedLen, kDeleted, kDeletedLen) == 0) ||
      buf[0] != '/') {
    buf[0] = '\0';
    return SysResult::Fail(ENOENT);
  }
  return SysResult::Ok(n);
}

}  // namespace kestrune
