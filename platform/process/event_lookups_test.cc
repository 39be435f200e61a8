/*
 * Checks the real look-ups against the running system: executable paths of live processes, a path
 * that vanishes when its file is deleted, and the name of the loopback address.
 */
#include "platform/process/event_lookups.h"
#include "platform/base/test_root.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrune {
namespace {

TEST(LinuxEventLookupsTest, ExecutablePaths) {
  EventLookups* l = DefaultEventLookups();
  char buf[1025];
  char expected[PATH_MAX];
  // readlink writes no terminator, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", expected, sizeof(expected) - 1);
  ASSERT_GT(n, 0);
  expected[n] = '\0';
  EXPECT_EQ(l->proc_pidpath(getpid(), buf, sizeof(buf)), n);
  EXPECT_STREQ(buf, expected);
  EXPECT_LE(l->proc_pidpath(0, buf, sizeof(buf)), 0);
  EXPECT_LE(l->proc_pidpath(2, buf, sizeof(buf)), 0);  // kthreadd: no executable
  EXPECT_LE(l->proc_pidpath(getpid(), buf, 4), 0);    // does not fit
}

TEST(LinuxEventLookupsTest, DeletedExecutableHasNoPath) {
  ScopedTestRoot dir_root = ScopedTestRoot::Folder("kn-exe-");
  const std::string dir = dir_root.path();
  std::string copy = std::string(dir) + "/sleeper";
  ASSERT_EQ(system(("cp /bin/sleep " + copy).c_str()), 0);
  pid_t pid = fork();
  if (pid == 0) {
    execl(copy.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  char buf[1025];
  // Wait until the child runs the copy, then remove it.
  for (int i = 0; i < 200; ++i) {
    // Until its exec the child still shows the test's own executable, so a positive length is not
    // enough and the path must match. The wait ends after 200 tries of 10 ms, about 2 seconds.
    if (DefaultEventLookups()->proc_pidpath(pid, buf, sizeof(buf)) > 0 && copy == buf) break;
    usleep(10000);
  }
  ASSERT_EQ(std::string(buf), copy);
  // The running program outlives its file name, so the process still exists and only its path is
  // gone.
  unlink(copy.c_str());
  EXPECT_LE(DefaultEventLookups()->proc_pidpath(pid, buf, sizeof(buf)), 0);
  kill(pid, SIGKILL);
  // Collects the killed child, which would otherwise stay as a zombie.
  waitpid(pid, nullptr, 0);
}

TEST(LinuxEventLookupsTest, LoopbackHasAName) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char host[1025];
  ASSERT_EQ(DefaultEventLookups()->getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof(sin),
                                               host, sizeof(host)),
            0);
  // The exact name depends on the machine's resolver setup, so only a non-empty answer is
  // required.
  EXPECT_GT(strlen(host), 0u);
  // A length that is too short for the family fails.
  EXPECT_NE(DefaultEventLookups()->getnameinfo(reinterpret_cast<sockaddr*>(&sin), 8, host,
                                               sizeof(host)),
            0);
}

}  // namespace
}  // namespace kestrune
