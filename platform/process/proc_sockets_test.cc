// The /proc service on this process's own sockets and on a child's, in the
// namespace the test runs in; nothing is changed outside the process.
#include "platform/process/proc_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace kestrune {
namespace {

uint64_t InodeOf(int fd) {
  struct stat st;
  fstat(fd, &st);
  return st.st_ino;
}

TEST(ProcessSocketsTest, FindsOwnSocketsNameAndExecutable) {
  ProcessSockets* p = DefaultProcessSockets();
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  std::vector<SocketFd> fds;
  ASSERT_TRUE(p->ListSocketFds(getpid(), &fds).ok());
  auto it = std::find_if(fds.begin(), fds.end(), [&](const SocketFd& s) { return s.fd == fd; });
  ASSERT_NE(it, fds.end());
  EXPECT_EQ(it->inode, InodeOf(fd));
  uint64_t inode = 0;
  ASSERT_TRUE(p->SocketInodeAt(getpid(), fd, &inode).ok());
  EXPECT_EQ(inode, InodeOf(fd));
  EXPECT_EQ(p->SocketInodeAt(getpid(), STDIN_FILENO, &inode).ok() ? 0 : 1, 1);  // not a socket
  close(fd);
  EXPECT_EQ(p->SocketInodeAt(getpid(), fd, &inode).error, ENOENT);

  std::string name, path;
  ASSERT_TRUE(p->CommandName(getpid(), &name).ok());
  std::ifstream comm("/proc/self/comm");
  std::string want;
  std::getline(comm, want);
  EXPECT_EQ(name, want);
  ASSERT_TRUE(p->ExecutablePath(getpid(), &path).ok());
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  EXPECT_EQ(path, std::string(buf, static_cast<size_t>(n)));
  uint32_t uid = 12345;
  ASSERT_TRUE(p->OwnerUid(getpid(), &uid).ok());
  EXPECT_EQ(uid, geteuid());

  std::vector<int> pids;
  ASSERT_TRUE(p->ListPids(&pids).ok());
  EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
  bool kthread = true;
  ASSERT_TRUE(p->IsKernelThread(getpid(), &kthread).ok());
  EXPECT_FALSE(kthread);
  // kthreadd, where this machine shows it.
  for (int pid : pids) {
    std::string comm;
    if (p->CommandName(pid, &comm).ok() && comm == "kthreadd") {
      ASSERT_TRUE(p->IsKernelThread(pid, &kthread).ok());
      EXPECT_TRUE(kthread);
    }
  }
  // A pid that cannot exist.
  EXPECT_FALSE(p->CommandName(0x3fffffff, &name).ok());
  EXPECT_FALSE(p->ListSocketFds(0x3fffffff, &fds).ok());
}

// The service keeps /proc folders of processes asked about open; what it
// answers must still be what /proc says now: a new name, a socket opened
// after the first question, and nothing for a process that is gone.
TEST(ProcessSocketsTest, AnswersStayCurrentWhileFoldersAreKeptOpen) {
  ProcessSockets* p = DefaultProcessSockets();
  char old_name[17] = {};
  prctl(PR_GET_NAME, old_name);
  std::string name;
  ASSERT_TRUE(p->CommandName(getpid(), &name).ok());
  // A rename counts only as far as the executable's file name
  // (platform_process_tests) begins with the new name; else that file name
  // is the name, as it was at exec.
  ASSERT_EQ(prctl(PR_SET_NAME, "platform_pro"), 0);
  ASSERT_TRUE(p->CommandName(getpid(), &name).ok());
  EXPECT_EQ(name, "platform_pro");
  ASSERT_EQ(prctl(PR_SET_NAME, "renamed-proc"), 0);
  ASSERT_TRUE(p->CommandName(getpid(), &name).ok());
  EXPECT_EQ(name, "platform_proces");
  prctl(PR_SET_NAME, old_name);

  // A child that sleeps until killed, asked about while it lives and again
  // once it is gone and reaped.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    prctl(PR_SET_NAME, "proc-child");
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(s >= 0 ? 0 : 1);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_TRUE(p->CommandName(child, &name).ok());
  EXPECT_EQ(name, "platform_proces");  // renamed "proc-child": not its exec name
  std::string path;
  EXPECT_TRUE(p->ExecutablePath(child, &path).ok());
  std::vector<SocketFd> fds;
  ASSERT_TRUE(p->ListSocketFds(child, &fds).ok());
  ASSERT_FALSE(fds.empty());
  uint64_t inode = 0;
  EXPECT_TRUE(p->SocketInodeAt(child, fds.back().fd, &inode).ok());
  EXPECT_EQ(inode, fds.back().inode);
  kill(child, SIGKILL);
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(p->CommandName(child, &name).error, ENOENT);
  EXPECT_EQ(p->ExecutablePath(child, &path).error, ENOENT);
  EXPECT_EQ(p->SocketInodeAt(child, fds.back().fd, &inode).error, ENOENT);
  EXPECT_FALSE(p->ListSocketFds(child, &fds).ok());

  // A socket opened after this process's descriptors were listed through
  // the kept folder is in the next listing.
  ASSERT_TRUE(p->ListSocketFds(getpid(), &fds).ok());
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(p->ListSocketFds(getpid(), &fds).ok());
  EXPECT_NE(std::find_if(fds.begin(), fds.end(), [&](const SocketFd& s) { return s.fd == fd; }),
            fds.end());
  close(fd);
}

}  // namespace
}  // namespace kestrune
