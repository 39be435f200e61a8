/*
 * Gives a live test a cgroup of its own and undoes everything attached to it. The constructor
 * first clears folders whose owning process is gone, then makes a new one; the destructor repeats
 * the same two steps, RemovePins and then Empty, for that folder alone. Names carry the pid and a
 * counter, which is how a later run recognises leftovers. Join and AttachedPrograms work on the
 * path built at construction, while SetExecName reaches the filter through its pinned map and
 * needs no TestCgroup.
 */
#include "kext_standin/live/cgroup_testing.h"

#include <bpf/bpf.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bpf/bpf.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <vector>

#include "platform/bpf/kernel_filter.h"

namespace kestrune {
namespace {

std::atomic<int> g_counter{0};
constexpr char kPrefix[] = "kst-bpf-";

// Kills every process inside `dir` and removes it; false while some remain.
bool Empty(const std::string& dir) {
  // Killed processes leave cgroup.procs only once they exit, and a fork may add new ones, so the
  // list is read again every 10 ms, for about a second at most.
  for (int round = 0; round < 100; ++round) {
    std::ifstream in(dir + "/cgroup.procs");
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;) pids.push_back(p);
    if (pids.empty()) break;
    for (pid_t p : pids) kill(p, SIGKILL);
    usleep(10000);
  }
  // A folder that does not exist counts as removed, so this can be called for a path that was
  // never made.
  return rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

bool SetExecName(const std::string& pin_dir, pid_t pid, const std::string& name) {
  int map = bpf_obj_get((pin_dir + "/ks_exec_names").c_str());
  if (map < 0) return false;
  // Task storage is keyed by a pidfd of the task from user space.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ok = false;
  if (pidfd >= 0) {
    char value[KS_NAME_LEN] = {};
    // Longer names are cut to KS_NAME_LEN - 1 bytes; the zeroed buffer keeps the terminating NUL.
    memcpy(value, name.data(), std::min(name.size(), sizeof value - 1));
    ok = bpf_map_update_elem(map, &pidfd, value, BPF_ANY) == 0;
    close(pidfd);
  }
  close(map);
  return ok;
}

namespace {

void RemoveFolder(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    // Unlinking a pin drops its reference: an attachment with no other
    // holder is detached.
    for (const std::string& n : names) unlink((dir + "/" + n).c_str());
  }
  rmdir(dir.c_str());
}

}  // namespace

void RemovePins(const std::string& dir) {
  RemoveFolder(ReplacementPinDir(dir));
  RemoveFolder(dir);
  // The folder of every filter's pins, once no other is in it.
  size_t slash = dir.rfind('/');
  // Only a direct child of this folder matches: for "/sys/fs/bpf/kestrune/x" slash is 20, the
  // length of the literal. rmdir fails harmlessly while other filters' folders remain.
  if (slash != std::string::npos && dir.compare(0, slash, "/sys/fs/bpf/kestrune") == 0) {
    rmdir(dir.substr(0, slash).c_str());
  }
}

TestCgroup::TestCgroup() {
  skip_reason_ = KernelFilterMissing();
  if (!skip_reason_.empty()) {
    skip_reason_ = "the bpf engine cannot run here: " + skip_reason_;
    return;
  }
  std::string root = FindCgroup2Root();
  // Folders of test processes that no longer run, and their pins.
  if (DIR* d = opendir(root.c_str())) {
    std::vector<std::string> abandoned;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind(kPrefix, 0) != 0) continue;
      // strtol stops at the second dash: "kst-bpf-1234-0" gives 1234.
      long pid = strtol(name.c_str() + strlen(kPrefix), nullptr, 10);
      // Signal 0 only probes. EPERM would mean the process exists, so ESRCH alone marks a folder
      // as abandoned.
      if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        abandoned.push_back(name);
      }
    }
    closedir(d);
    for (const std::string& name : abandoned) {
      RemovePins(PinDirFor(root, root + "/" + name));
      Empty(root + "/" + name);
    }
  }
  std::string name = kPrefix + std::to_string(getpid()) + "-" + std::to_string(g_counter++);
  path_ = root + "/" + name;
  procs_path_ = path_ + "/cgroup.procs";
  pin_dir_ = PinDirFor(root, path_);
  // A reused pid can produce a name left by an earlier run, so leftovers are cleared before mkdir,
  // which would fail on an existing folder.
  RemovePins(pin_dir_);
  Empty(path_);
  if (mkdir(path_.c_str(), 0755) != 0) {
    skip_reason_ = "cannot make a cgroup at " + path_ + ": " + strerror(errno);
    return;
  }
  ok_ = true;
}

TestCgroup::~TestCgroup() {
  if (!ok_) return;
  RemovePins(pin_dir_);
  Empty(path_);
}

uint32_t TestCgroup::AttachedPrograms() const {
  int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint32_t total = 0;
  for (bpf_attach_type t : {BPF_CGROUP_INET4_CONNECT, BPF_CGROUP_INET6_CONNECT,
                            BPF_CGROUP_UDP4_SENDMSG, BPF_CGROUP_UDP6_SENDMSG,
                            BPF_CGROUP_INET_INGRESS, BPF_CGROUP_INET_EGRESS,
                            BPF_CGROUP_INET_SOCK_CREATE, BPF_CGROUP_INET4_POST_BIND,
                            BPF_CGROUP_INET6_POST_BIND, BPF_CGROUP_SOCK_OPS}) {
    // n goes in as the capacity of ids and comes back as the number of programs attached for this
    // type.
    uint32_t ids[8], n = 8, flags = 0;
    if (bpf_prog_query(fd, t, 0, &flags, ids, &n) == 0) total += n;
  }
  close(fd);
  return total;
}

bool TestCgroup::Join(pid_t pid) const {
  int fd = open(procs_path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[24];
  int n = 0;
  // Decimal digits without stdio, for use between fork and exec.
  char rev[24];
  unsigned v = pid > 0 ? static_cast<unsigned>(pid) : 0;
  // Runs at least once, so 0 yields the digit "0", which the kernel takes as the writing process.
  // For 123, rev holds 3, 2, 1 and the loop below turns it round.
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) buf[i] = rev[n - 1 - i];
  bool ok = write(fd, buf, n) == n;
  close(fd);
  return ok;
}

}  // namespace kestrune
