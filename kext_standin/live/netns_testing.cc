/*
 * Builds a throwaway network namespace with the ip tool and moves threads in and out of it with
 * setns, alongside small loopback socket helpers. The constructor first clears namespaces of dead
 * processes, then creates its own, opens descriptors for it and for the starting one, and notes
 * both inodes. Enter, Leave and Inside work from those descriptors and inodes, and refuse or do
 * nothing when setup did not finish. The socket helpers use whichever namespace the calling thread
 * is in at that moment.
 */
#include "kext_standin/live/netns_testing.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/netfilter/iptables.h"

namespace kestrune {
namespace {

std::atomic<int> g_counter{0};

// Gives the tool's exit status, or -1 when the runner reports an error, so callers can tell a
// failing tool from one that did not run.
int RunTool(const std::vector<std::string>& argv, std::string* output) {
  std::string out;
  SysResult r = DefaultToolRunner()->Run(argv, &out, 20000);
  if (output != nullptr) *output = out;
  return r.ok() ? static_cast<int>(r.value) : -1;
}

// Removes the namespaces that a test process which died without cleaning up
// left behind: ours are named after the creating pid, so one whose pid no
// longer runs is nobody's.
void RemoveAbandonedNamespaces() {
  DIR* dir = opendir("/run/netns");
  if (dir == nullptr) return;
  std::vector<std::string> abandoned;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.rfind("kst-live-", 0) != 0) continue;
    // The prefix is 9 characters and strtol stops at the next dash, so kst-live-4321-0 gives 4321.
    long pid = strtol(name.c_str() + 9, nullptr, 10);
    // Signal 0 only probes for the process. ESRCH alone means it is gone; EPERM would mean it runs
    // under another user, and its namespace must stay.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      abandoned.push_back(name);
    }
  }
  closedir(dir);
  for (const std::string& name : abandoned) RunTool({"ip", "netns", "del", name}, nullptr);
}

}  // namespace

TestNetns::TestNetns() {
  if (geteuid() != 0) {
    skip_reason_ = "needs root to make a network namespace";
    return;
  }
  RemoveAbandonedNamespaces();
  name_ = "kst-live-" + std::to_string(getpid()) + "-" + std::to_string(g_counter++);
  std::string out;
  int rc = RunTool({"ip", "netns", "add", name_}, &out);
  if (rc != 0) {
    skip_reason_ = "ip netns add failed: " + (rc < 0 ? std::string("ip not found") : out);
    return;
  }
  ns_fd_ = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  // A network namespace belongs to a thread, hence thread-self and not self. It must be opened
  // before any Enter, since Leave returns to whatever this refers to.
  home_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (ns_fd_ < 0 || home_fd_ < 0) {
    skip_reason_ = std::string("cannot open the namespace: ") + strerror(errno);
    return;
  }
  struct stat st;
  // The comma expression saves the first inode before the second fstat overwrites st.
  if (fstat(ns_fd_, &st) != 0 || (ns_ino_ = st.st_ino, fstat(home_fd_, &st) != 0)) {
    skip_reason_ = std::string("cannot read the namespaces: ") + strerror(errno);
    return;
  }
  home_ino_ = st.st_ino;
  if (RunTool({"ip", "-n", name_, "link", "set", "lo", "up"}, &out) != 0) {
    skip_reason_ = "cannot bring up loopback in the namespace: " + out;
    return;
  }
  // Set last, so each early return above leaves Enter and Run refusing to work.
  ok_ = true;
}

TestNetns::~TestNetns() {
  // Must come before home_fd_ is closed, because Leave needs it to return.
  Leave();
  if (ns_fd_ >= 0) close(ns_fd_);
  if (home_fd_ >= 0) close(home_fd_);
  if (!name_.empty()) RunTool({"ip", "netns", "del", name_}, nullptr);
}

bool TestNetns::Enter() {
  if (!ok_) return false;
  if (entered_) return true;
  if (setns(ns_fd_, CLONE_NEWNET) != 0) return false;
  entered_ = true;
  return true;
}

// Leaves entered_ alone, so neither Leave nor the destructor moves this thread back.
bool TestNetns::EnterThisThread() { return ok_ && setns(ns_fd_, CLONE_NEWNET) == 0; }

bool TestNetns::Leave() {
  if (!entered_) return true;
  if (setns(home_fd_, CLONE_NEWNET) != 0) return false;
  entered_ = false;
  return true;
}

bool TestNetns::Inside() const {
  struct stat mine;
  if (!ok_ || stat("/proc/thread-self/ns/net", &mine) != 0) return false;
  return mine.st_ino == ns_ino_ && mine.st_ino != home_ino_;
}

int TestNetns::Run(const std::vector<std::string>& argv, std::string* output) {
  if (!ok_) return -1;
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunTool(full, output);
}

socklen_t LoopbackAddress(int family, uint16_t port, sockaddr_storage* ss) {
  *ss = sockaddr_storage{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  a->sin6_addr = in6addr_loopback;
  return sizeof *a;
}

int LoopbackListener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The zeroed port asks the kernel to choose one; getsockname then reads back which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

bool ConnectLoopback(int family, uint16_t port, int timeout_ms, uint16_t* local_port,
                     int* fd_out) {
  // Non-blocking, so that connect returns at once and poll can enforce timeout_ms.
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = LoopbackAddress(family, port, &ss);
  bool ok = false;
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, timeout_ms) == 1) {
      // poll also reports a refused connection as ready, so SO_ERROR decides: 0 means connected,
      // ECONNREFUSED means nobody listened. On a timeout ok stays false.
      int err = 0;
      socklen_t elen = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
      ok = err == 0;
    }
  }
  // Read before the socket may be closed below, and filled in for failed attempts too, so a test
  // can match a blocked connection by its port.
  if (local_port != nullptr) {
    sockaddr_storage me{};
    socklen_t mlen = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &mlen);
    *local_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&me)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&me)->sin6_port);
  }
  if (fd_out != nullptr && ok) {
    *fd_out = fd;
  } else {
    close(fd);
  }
  return ok;
}

}  // namespace kestrune
