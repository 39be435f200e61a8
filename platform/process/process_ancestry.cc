#include "platform/process/process_ancestry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process/process_table.h"

namespace kestrune {

namespace {

bool SameName(const char* a, const char* b) { return strncmp(a, b, KS_EXEC_NAME_LEN) == 0; }

class LinuxProcessAncestry : public ProcessAncestry {
 public:
  LinuxProcessAncestry() {
    long hz = sysconf(_SC_CLK_TCK);
    ns_per_tick_ = hz > 0 ? 1000000000ULL / static_cast<uint64_t>(hz) : 10000000ULL;
  }

  SysResult Describe(int32_t pid, ProcessLink* out) override {
    if (pid <= 0) return SysResult::Fail(ENOENT);
    char path[32];
    snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    // Both reads go through the folder of the process as it was when opened:
    // once it ends they fail (ESRCH), even when its pid names another
    // process by then.
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return SysResult::Fail(errno);
    SysResult r = DescribeIn(dir, out);
    close(dir);
    return r;
  }

  uint64_t NowTicks() override {
    // The kernel counts a process's start on the boot-time clock (suspend
    // included) and divides it down to clock ticks the same way.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    uint64_t ns =
        static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
    return ns / ns_per_tick_;
  }

 private:
  static SysResult DescribeIn(int dir, ProcessLink* out) {
    int fd = openat(dir, "stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysResult::Fail(errno);
    char buf[1024];
    ssize_t n;
    do {
      n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    close(fd);
    if (n < 0) return SysResult::Fail(err);
    char comm[KS_EXEC_NAME_LEN] = {};
    ProcessLink link;
    if (!ParseAncestryStat(buf, static_cast<size_t>(n), &link, comm)) return SysResult::Fail(EIO);
    // The executable's file name; none (a kernel thread, a zombie) leaves
    // the current name, as ks_exec_name says.
    char file[KS_EXEC_NAME_LEN] = {};
    char exe[4097];
    ssize_t m = readlinkat(dir, "exe", exe, sizeof exe - 1);
    if (m > 0) {
      exe[m] = '\0';
      const char* base = strrchr(exe, '/');
      base = base != nullptr ? base + 1 : exe;
      memcpy(file, base, std::min(strlen(base), sizeof file - 1));
    }
    ks_exec_name(comm, file, link.exec_name);
    *out = link;
    return SysResult::Ok();
  }

  uint64_t ns_per_tick_;
};

}  // namespace

ProcessAncestry* DefaultProcessAncestry() {
  static LinuxProcessAncestry* ancestry = new LinuxProcessAncestry();
  return ancestry;
}

bool ParseAncestryStat(const char* text, size_t len, ProcessLink* out, char* comm) {
  kinfo_proc kp;
  if (!ParseProcStat(text, len, &kp, nullptr)) return false;
  // Fields 4 (the parent) to 22 (the start time) follow the last ")", which
  // ParseProcStat found, one blank apart.
  const char* end = text + len;
  const char* p = static_cast<const char*>(memrchr(text, ')', len)) + 1;
  for (int field = 3; field < 22; ++field) {
    if (p >= end || *p != ' ') return false;
    ++p;
    while (p < end && *p != ' ' && *p != '\n') ++p;
  }
  if (p >= end || *p != ' ') return false;
  ++p;
  const char* digits = p;
  uint64_t start = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p)
    start = start * 10 + static_cast<uint64_t>(*p - '0');
  if (p == digits || (p < end && *p != ' ' && *p != '\n')) return false;
  memset(comm, 0, KS_EXEC_NAME_LEN);
  memcpy(comm, kp.kp_proc.p_comm, strnlen(kp.kp_proc.p_comm, KS_EXEC_NAME_LEN - 1));
  out->ppid = kp.kp_eproc.e_ppid;
  out->start_time = start;
  return true;
}

int32_t FindCoveringAncestor(ProcessAncestry* ancestry, int32_t pid,
                             const AncestorMarkLookup& lookup, AncestorMark* mark) {
  ProcessLink link;
  if (pid <= 0 || !ancestry->Describe(pid, &link).ok()) return 0;
  // Every process from `pid` up to the marked one must carry the name the
  // mark was set with, so the walk stops at the first parent of another
  // name: most walks read one or two processes.
  char name[KS_EXEC_NAME_LEN];
  memcpy(name, link.exec_name, sizeof name);
  int32_t cur = pid;
  uint64_t child_start = 0;  // of cur's child on the chain (cur != pid)
  for (int step = 0;; ++step) {
    AncestorMark m;
    if (lookup(cur, &m) && m.start_time == link.start_time && SameName(m.exec_name, name) &&
        (cur == pid || child_start > m.since)) {
      *mark = m;
      return cur;
    }
    // A mark that does not cover (a child started before it was set) does
    // not hide one farther up, which a copy at fork would have carried.
    if (step == kMaxAncestrySteps || link.ppid <= 0) return 0;
    ProcessLink parent;
    if (!ancestry->Describe(link.ppid, &parent).ok()) return 0;
    // A parent that started after its child is another process under a
    // reused pid: the real one has gone.
    if (parent.start_time > link.start_time || !SameName(parent.exec_name, name)) return 0;
    child_start = link.start_time;
    cur = link.ppid;
    link = parent;
  }
}

}  // namespace kestrune
