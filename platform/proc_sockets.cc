/*
 * Answers questions about processes and their sockets from Linux's /proc. Callers can list pids,
 * list the socket descriptors of one pid, and look up a single descriptor, owner, name or
 * executable. Nothing is cached: each call reads /proc afresh, so a process may exit between two
 * calls and the later one then fails with the errno of that moment.
 */
#include "platform/proc_sockets.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {
namespace {

// Parses "socket:[12345]" into its inode; false for any other link.
bool ParseSocketLink(const char* link, size_t len, uint64_t* inode) {
  static const char kPrefix[] = "socket:[";
  const size_t plen = sizeof kPrefix - 1;
  // The shortest match is ten bytes, the eight of the prefix, one digit and the "]". The length is
  // passed in because readlink adds no terminator.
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
  // Requiring a first digit of 1 to 9 drops ".", "..", names such as "self", and "0".
  if (name[0] < '1' || name[0] > '9') return false;
  long v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // The cap is checked after each digit, so a long run of digits is refused early and what
    // passes fits in an int.
    if (v > 0x3fffffff) return false;
  }
  *pid = static_cast<int>(v);
  return true;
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
    out->clear();
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", pid);
    int dfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return SysResult::Fail(errno);
    DIR* d = fdopendir(dfd);
    // On success the stream owns dfd and closedir closes it, so only this path closes it by hand.
    // errno is saved first because close may change it.
    if (d == nullptr) {
      int err = errno;
      close(dfd);
      return SysResult::Fail(err);
    }
    // Room enough for the longest socket link: 8 bytes of prefix, up to 20 digits and the "]" make
    // 29.
    char link[64];
    while (struct dirent* e = readdir(d)) {
      int fd;
      // Descriptor 0 can be a socket, but ParsePid refuses "0", so it is taken here.
      if (e->d_name[0] == '0' && e->d_name[1] == '\0') {
        fd = 0;
      } else if (!ParsePid(e->d_name, &fd)) {
        continue;
      }
      // readlinkat on the folder's descriptor spares the path lookup of
      // /proc/<pid>/fd for every entry.
      ssize_t n = readlinkat(dfd, e->d_name, link, sizeof link);
      uint64_t inode;
      // A descriptor closed since readdir makes readlinkat fail; that entry is skipped and the
      // listing goes on.
      if (n > 0 && ParseSocketLink(link, static_cast<size_t>(n), &inode)) {
        out->push_back({fd, inode});
      }
    }
    closedir(d);
    return SysResult::Ok(static_cast<long>(out->size()));
  }

  SysResult SocketInodeAt(int pid, int fd, uint64_t* inode) override {
    char path[64], link[64];
    snprintf(path, sizeof path, "/proc/%d/fd/%d", pid, fd);
    ssize_t n = readlink(path, link, sizeof link);
    if (n < 0) return SysResult::Fail(errno);
    // ENOTSOCK tells a descriptor that is open on something else apart from one that cannot be
    // read.
    if (!ParseSocketLink(link, static_cast<size_t>(n), inode)) return SysResult::Fail(ENOTSOCK);
    return SysResult::Ok();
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
      // One byte is held back for the terminator that strrchr and strtoul need.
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
    // Six passes each step over one field, and the seventh stops at the start of flags. After the
    // last ")" in "7 (a) b) S 2 0 0 0 -1 2097152", p ends on 2097152, which is 0x00200000, so the
    // result is true.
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
    char path[32], buf[64];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysResult::Fail(errno);
    ssize_t n;
    do {
      n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    close(fd);
    if (n < 0) return SysResult::Fail(err);
    size_t len = static_cast<size_t>(n);
    // The kernel ends the name with a newline. Only that last one is dropped, since a name may
    // hold newlines itself.
    if (len > 0 && buf[len - 1] == '\n') --len;
    name->assign(buf, len);
    return SysResult::Ok();
  }

  SysResult ExecutablePath(int pid, std::string* path) override {
    char link[32];
    snprintf(link, sizeof link, "/proc/%d/exe", pid);
    char buf[4097];
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n < 0) return SysResult::Fail(errno);
    std::string p(buf, static_cast<size_t>(n));
    static const char kDeleted[] = " (deleted)";
    const size_t dlen = sizeof kDeleted - 1;
    // Linux adds this suffix once the running file has been unlinked. The path then no longer
    // leads to the program being run, so the call fails and *path is left as it was.
    if (p.size() >= dlen && p.compare(p.size() - dlen, dlen, kDeleted) == 0) {
      return SysResult::Fail(ENOENT);
    }
    *path = std::move(p);
    return SysResult::Ok();
  }
};

}  // namespace

// The one instance is built on first use and belongs to this function, so callers must not delete
// it. It has no data members, so callers share no state through it.
ProcessSockets* DefaultProcessSockets() {
  static ProcFsSockets sockets;
  return &sockets;
}

}  // namespace kestrune
