#include "platform/auth/peer_identity.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/base/test_root.h"

namespace kestrune {
namespace {

AuthorizationSubject Self() {
  AuthorizationSubject s;
  s.pid = getpid();
  s.uid = geteuid();
  EXPECT_TRUE(ReadProcessStartTime(s.pid, &s.start_time));
  return s;
}

// A listening socket in a folder of the test's own, and the channels that
// children open on it.
class PeerIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/peer.sock";
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listen_fd_, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    ASSERT_LT(path_.size(), sizeof(sun.sun_path));
    memcpy(sun.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)), 0);
    ASSERT_EQ(listen(listen_fd_, 4), 0);
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (accepted_ >= 0) close(accepted_);
    close(listen_fd_);
  }

  // Forks a child that connects, runs `after_connect` (as the child), writes
  // one byte and then waits to be killed, or exits when `exit_after` holds.
  // Returns the accepted end once the byte is in.
  int ChildPeer(void (*after_connect)(), bool exit_after) {
    child_ = fork();
    if (child_ == 0) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sun{};
      sun.sun_family = AF_UNIX;
      memcpy(sun.sun_path, path_.c_str(), path_.size() + 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0) _exit(1);
      if (after_connect != nullptr) after_connect();
      char one = 1;
      if (write(fd, &one, 1) != 1) _exit(1);
      if (exit_after) _exit(0);
      pause();
      _exit(0);
    }
    accepted_ = accept(listen_fd_, nullptr, nullptr);
    char byte = 0;
    EXPECT_EQ(read(accepted_, &byte, 1), 1);
    if (exit_after) {
      waitpid(child_, nullptr, 0);  // gone from /proc
      peer_pid_ = child_;
      child_ = 0;
    } else {
      peer_pid_ = child_;
    }
    return accepted_;
  }

  ScopedTestRoot dir_ = ScopedTestRoot::Folder("kspeer");
  std::string path_;
  int listen_fd_ = -1;
  int accepted_ = -1;
  pid_t child_ = 0;
  pid_t peer_pid_ = 0;
};

TEST_F(PeerIdentityTest, OwnProcessIsNamedWholly) {
  uint64_t start = 0;
  EXPECT_TRUE(ReadProcessStartTime(getpid(), &start));
  EXPECT_GT(start, 0u);
  EXPECT_FALSE(ReadProcessStartTime(0, &start));
  EXPECT_FALSE(ReadProcessStartTime(0x3fffffff, &start));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  AuthorizationSubject peer;
  ASSERT_EQ(PeerSubject(sv[0], &peer), 0);
  AuthorizationSubject self = Self();
  EXPECT_EQ(peer.pid, self.pid);
  EXPECT_EQ(peer.uid, self.uid);
  EXPECT_EQ(peer.start_time, self.start_time);
  // A server that names every peer but root's leaves root without a start
  // time and reads nothing for it.
  AuthorizationSubject quick;
  ASSERT_EQ(PeerSubject(sv[0], &quick, PeerNaming::kAllButRoot), 0);
  EXPECT_EQ(quick.pid, self.pid);
  EXPECT_EQ(quick.start_time, self.uid == 0 ? 0u : self.start_time);
  close(sv[0]);
  close(sv[1]);
  // No socket at all.
  EXPECT_EQ(PeerSubject(-1, &peer), EBADF);
}

TEST_F(PeerIdentityTest, CheckSubjectTellsGoneFromAnotherUser) {
  AuthorizationSubject self = Self();
  AuthorizationSubject later = self, other_user = self, nobody_there = self;
  later.start_time += 1;  // a process that took our pid after us
  other_user.uid += 1;
  nobody_there.pid = 0x3fffffff;
  EXPECT_EQ(CheckSubject(self), SubjectCheck::kSame);
  EXPECT_EQ(CheckSubject(later), SubjectCheck::kGone);
  EXPECT_EQ(CheckSubject(other_user), SubjectCheck::kOtherUser);
  EXPECT_EQ(CheckSubject(nobody_there), SubjectCheck::kGone);
}

TEST_F(PeerIdentityTest, APeerThatHasGoneIsNotNamed) {
  int fd = ChildPeer(nullptr, /*exit_after=*/true);
  AuthorizationSubject peer;
  EXPECT_EQ(PeerSubject(fd, &peer), ESRCH);
  // What the kernel said is kept; the process is not named.
  EXPECT_EQ(peer.pid, peer_pid_);
  EXPECT_EQ(peer.uid, geteuid());
  EXPECT_EQ(peer.start_time, 0u);
}

TEST_F(PeerIdentityTest, APeerThatTookAnotherUidIsNotNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the child's uid";
  int fd = ChildPeer(+[] {
    if (seteuid(65534) != 0) _exit(1);
  }, /*exit_after=*/false);
  AuthorizationSubject peer;
  EXPECT_EQ(PeerSubject(fd, &peer), ESRCH);
  EXPECT_EQ(peer.pid, peer_pid_);
  EXPECT_EQ(peer.uid, 0u);
  EXPECT_EQ(peer.start_time, 0u);
  // The subject it connected as now names another user's process.
  AuthorizationSubject as_root{peer_pid_, 0, 0};
  ASSERT_TRUE(ReadProcessStartTime(peer_pid_, &as_root.start_time));
  EXPECT_EQ(CheckSubject(as_root), SubjectCheck::kOtherUser);
}

}  // namespace
}  // namespace kestrune
