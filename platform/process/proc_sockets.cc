#include "platform/process/proc_sockets.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process/exec_name.h"

namespace kestrune {
namespace {

// Parses "socket:[12345]" into its inode; false for any other link.
bool ParseSocketLink(const char* link, size_t len, uint64_t* inode) {
  static const char kPrefix[] = "socket:[";
  const size_t plen = sizeof kPrefix - 1;
  if (len < plen + 2 || memcmp(link, kPrefix, plen) != 0 || link[len - 1] != ']') return false;
  uint64_t v = 0;
  for (size_t i = plen; i + 1 < len; ++i) {
    if (link[i] < '0' || link[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(link[i] - '0');
  }
  *inode = v;
  return true;
}

bool ParsePid(const char* name, int* pid) {
  if (name[0] < '1' || name[0] > '9') return false;
  long v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > 0x3fffffff) return false;
  }
  *pid = static_cast<int>(v);
  return true;
}

// Open /proc folders of the processes asked about lately, per thread. A
// packet's owner is usually one of a few processes, and a lookup relative to
// an open folder spares the walk of /proc/<pid>/... (and its checks) that
// each path lookup repeats; comm is kept open and read again from its start.
// An open /proc/<pid> folder stays bound to the process it was opened for:
// once that process is gone, everything in it fails, and the folder is opened
// anew by pid (which may then name a newer process, as a path lookup would).
class ProcHandles {
 public:
  struct Entry {
    int pid = 0;
    int dir = -1;           // /proc/<pid>, O_PATH
    DIR* fd_dir = nullptr;  // /proc/<pid>/fd, opened on first use
    int comm = -1;          // /proc/<pid>/comm, opened on first use
    uint64_t used = 0;
  };

  ~ProcHandles() {
    for (Entry& e : entries_) Release(&e);
  }

  // The entry of `pid`, opening /proc/<pid> when needed; null with errno when
  // the process does not exist. `cached_only` returns only an entry held
  // already (for scans of processes that are rarely owners).
  Entry* Get(int pid, bool cached_only) {
    for (Entry& e : entries_) {
      if (e.pid == pid) {
        e.used = ++clock_;
        return &e;
      }
    }
    if (cached_only) return nullptr;
    char path[32];
    snprintf(path, sizeof path, "/proc/%d", pid);
    int dir = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return nullptr;
    Entry* slot = nullptr;
    if (entries_.size() < kMaxEntries) {
      entries_.emplace_back();
      slot = &entries_.back();
    } else {
      slot = &entries_[0];
      for (Entry& e : entries_) {
        if (e.used < slot->used) slot = &e;
      }
      Release(slot);
    }
    slot->pid = pid;
    slot->dir = dir;
    slot->used = ++clock_;
    return slot;
  }

  // After a failure through `e`: true when its process is gone (the entry is
  // then dropped, and the caller may try again by pid), false when the
  // process lives and the failure stands.
  bool DropIfGone(Entry* e) {
    if (faccessat(e->dir, "fd", F_OK, 0) == 0) return false;
    Release(e);
    return true;
  }

 private:
  static constexpr size_t kMaxEntries = 32;
  static void Release(Entry* e) {
    if (e->fd_dir != nullptr) closedir(e->fd_dir);
    if (e->comm >= 0) close(e->comm);
    if (e->dir >= 0) close(e->dir);
    *e = Entry();
  }
  std::vector<Entry> entries_;
  uint64_t clock_ = 0;
};

ProcHandles& ThreadHandles() {
  static thread_local ProcHandles handles;
  return handles;
}

// Runs `op` on the entry of `pid`, and once more on a fresh entry when the
// first failed because the process it was opened for is gone. Returns the
// result of the last try, or the errno of opening /proc/<pid>.
template <typename Op>
SysResult WithHandles(int pid, bool cached_only, Op op) {
  ProcHandles& handles = ThreadHandles();
  for (int attempt = 0; attempt < 2; ++attempt) {
    ProcHandles::Entry* e = handles.Get(pid, cached_only);
    if (e == nullptr) {
      if (cached_only) return SysResult::Fail(EAGAIN);
      return SysResult::Fail(errno == ENOENT || errno == ESRCH ? ENOENT : errno);
    }
    SysResult r = op(e);
    if (r.ok() || r.error == ENOTSOCK || !handles.DropIfGone(e)) return r;
  }
  return SysResult::Fail(ENOENT);
}

class ProcFsSockets : public ProcessSockets {
 public:
  SysResult ListPids(std::vector<int>* pids) override {
    pids->clear();
    DIR* d = opendir("/proc");
    if (d == nullptr) return SysResult::Fail(errno);
    while (struct dirent* e = readdir(d)) {
      int pid;
      if (ParsePid(e->d_name, &pid)) pids->push_back(pid);
    }
    closedir(d);
    return SysResult::Ok(static_cast<long>(pids->size()));
  }

  SysResult ListSocketFds(int pid, std::vector<SocketFd>* out) override {
    // A process whose folder is held (an owner found lately) is listed
    // through it; any other is opened by path, so that a search through many
    // processes does not push the likely owners out.
    SysResult r = WithHandles(pid, /*cached_only=*/true, [&](ProcHandles::Entry* e) {
      if (e->fd_dir == nullptr) {
        int dfd = openat(e->dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) return SysResult::Fail(errno);
        e->fd_dir = fdopendir(dfd);
        if (e->fd_dir == nullptr) {
          int err = errno;
          close(dfd);
          return SysResult::Fail(err);
        }
      } else {
        // The listing is made afresh from the start.
        rewinddir(e->fd_dir);
      }
      errno = 0;
      return ReadSocketFds(e->fd_dir, out);
    });
    if (r.ok() || r.error != EAGAIN) return r;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", pid);
    int dfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return SysResult::Fail(errno);
    DIR* d = fdopendir(dfd);
    if (d == nullptr) {
      int err = errno;
      close(dfd);
      return SysResult::Fail(err);
    }
    r = ReadSocketFds(d, out);
    closedir(d);
    return r;
  }

  SysResult SocketInodeAt(int pid, int fd, uint64_t* inode) override {
    return WithHandles(pid, /*cached_only=*/false, [&](ProcHandles::Entry* e) {
      char name[32], link[64];
      snprintf(name, sizeof name, "fd/%d", fd);
      ssize_t n = readlinkat(e->dir, name, link, sizeof link);
      if (n < 0) return SysResult::Fail(errno);
      if (!ParseSocketLink(link, static_cast<size_t>(n), inode)) return SysResult::Fail(ENOTSOCK);
      return SysResult::Ok();
    });
  }

  SysResult OwnerUid(int pid, uint32_t* uid) override {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d", pid);
    struct stat st;
    if (stat(path, &st) < 0) return SysResult::Fail(errno);
    *uid = st.st_uid;
    return SysResult::Ok();
  }

  SysResult IsKernelThread(int pid, bool* kthread) override {
    char path[32], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysResult::Fail(errno);
    ssize_t n;
    do {
      n = read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    close(fd);
    if (n < 0) return SysResult::Fail(err);
    buf[n] = '\0';
    // The command name may hold spaces and ")": the fields start after the
    // last ")". Then: state, ppid, pgrp, session, tty_nr, tpgid, flags.
    const char* p = strrchr(buf, ')');
    if (p == nullptr) return SysResult::Fail(EINVAL);
    ++p;
    for (int field = 0; field < 7; ++field) {
      while (*p == ' ') ++p;
      if (field < 6) {
        while (*p != ' ' && *p != '\0') ++p;
      }
    }
    unsigned long flags = strtoul(p, nullptr, 10);
    *kthread = (flags & 0x00200000UL) != 0;  // PF_KTHREAD
    return SysResult::Ok();
  }

  SysResult CommandName(int pid, std::string* name) override {
    return WithHandles(pid, /*cached_only=*/false, [&](ProcHandles::Entry* e) {
      if (e->comm < 0) {
        e->comm = openat(e->dir, "comm", O_RDONLY | O_CLOEXEC);
        if (e->comm < 0) return SysResult::Fail(errno);
      }
      // Read from offset 0, /proc makes the text afresh: a renamed process
      // shows its new name.
      char buf[64];
      ssize_t n;
      do {
        n = pread(e->comm, buf, sizeof buf, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return SysResult::Fail(errno);
      size_t len = static_cast<size_t>(n);
      if (len > 0 && buf[len - 1] == '\n') --len;
      // The name from exec: the current one only while the executable's
      // file name begins with it (a process may rename itself at will).
      char comm[KS_EXEC_NAME_LEN] = {};
      memcpy(comm, buf, std::min(len, sizeof comm - 1));
      char file[KS_EXEC_NAME_LEN] = {};
      char exe[4097];
      ssize_t m = readlinkat(e->dir, "exe", exe, sizeof exe - 1);
      if (m > 0) {
        exe[m] = '\0';
        const char* base = strrchr(exe, '/');
        base = base != nullptr ? base + 1 : exe;
        memcpy(file, base, std::min(strlen(base), sizeof file - 1));
      }
      char out[KS_EXEC_NAME_LEN];
      ks_exec_name(comm, file, out);
      name->assign(out, strnlen(out, sizeof out));
      return SysResult::Ok();
    });
  }

  SysResult ExecutablePath(int pid, std::string* path) override {
    return WithHandles(pid, /*cached_only=*/false, [&](ProcHandles::Entry* e) {
      char buf[4097];
      ssize_t n = readlinkat(e->dir, "exe", buf, sizeof buf - 1);
      if (n < 0) return SysResult::Fail(errno);
      std::string p(buf, static_cast<size_t>(n));
      static const char kDeleted[] = " (deleted)";
      const size_t dlen = sizeof kDeleted - 1;
      if (p.size() >= dlen && p.compare(p.size() - dlen, dlen, kDeleted) == 0) {
        return SysResult::Fail(ENOENT);
      }
      *path = std::move(p);
      return SysResult::Ok();
    });
  }

 private:
  // The socket descriptors of an open /proc/<pid>/fd listing.
  static SysResult ReadSocketFds(DIR* d, std::vector<SocketFd>* out) {
    out->clear();
    int dfd = dirfd(d);
    char link[64];
    errno = 0;
    while (struct dirent* e = readdir(d)) {
      int fd;
      if (e->d_name[0] == '0' && e->d_name[1] == '\0') {
        fd = 0;
      } else if (!ParsePid(e->d_name, &fd)) {
        continue;
      }
      // readlinkat on the folder's descriptor spares the path lookup of
      // /proc/<pid>/fd for every entry.
      ssize_t n = readlinkat(dfd, e->d_name, link, sizeof link);
      uint64_t inode;
      if (n > 0 && ParseSocketLink(link, static_cast<size_t>(n), &inode)) {
        out->push_back({fd, inode});
      }
      errno = 0;
    }
    if (errno != 0) return SysResult::Fail(errno);
    return SysResult::Ok(static_cast<long>(out->size()));
  }
};

}  // namespace

ProcessSockets* DefaultProcessSockets() {
  static ProcFsSockets sockets;
  return &sockets;
}

}  // namespace kestrune
