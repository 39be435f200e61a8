#include "helper_tool/ks_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helper_channel/ph_test_support.h"
#include "helper_tool/ks_files.h"
#include "platform/base/asl_fake.h"
#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"

namespace kestrune {
namespace {

int Entries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

class KSCommandsTest : public ::testing::Test {
 protected:
  OSStatus Run(PHCommandHandler proc, PlistRef request = Plist::NewDictionary()) {
    return proc(&auth_, nullptr, request, Plist::NewDictionary(), &log_, &msg_);
  }
  static PlistRef Contents(PlistRef value) {
    PlistRef r = Plist::NewDictionary();
    if (value != nullptr) r->Set(kKSConfigFileContentsKey, value);
    return r;
  }
  bool Logged(const std::string& text, int level = ASL_LEVEL_DEBUG) { return log_.Count(text, level) == 1; }

  ScopedTestRoot root_{"kscmd"};
  AuthorizationOpaqueRef auth_;
  FakeASLClient log_;
  ASLMessage msg_;
};

TEST_F(KSCommandsTest, TableMatchesProceduresAndRight) {
  EXPECT_EQ(PHCommandCount(kKSCommandSet), 3u);
  EXPECT_STREQ(kKSCommandSet[0].commandName, "WriteConfigFile");
  EXPECT_STREQ(kKSCommandSet[1].commandName, "StartKestruned");
  EXPECT_STREQ(kKSCommandSet[2].commandName, "StopKestruned");
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(kKSCommandSet[i].rightName, "system.preferences.security");
    EXPECT_STREQ(kKSCommandSet[i].rightDefaultRule, "default");
    EXPECT_EQ(kKSCommandSet[i].rightDescriptionKey, nullptr);
  }
  EXPECT_EQ(kKSCommandProcs[0], &DoWriteConfigFile);
  EXPECT_EQ(kKSCommandProcs[3], nullptr);
}

TEST_F(KSCommandsTest, WriteConfigFileWritesUtf8BytesExactly) {
  const std::string text = "# Kestrune\nksAddApp:caf\xC3\xA9/*/*\n\xF0\x9F\x98\x80";
  EXPECT_EQ(Run(DoWriteConfigFile, Contents(Plist::NewString(text))), 0);
  EXPECT_EQ(root_.Read(kConfigFilePath), text);
  struct stat st;
  ASSERT_EQ(stat(RootPath(kConfigFilePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(Logged("config file successfully written"));
  EXPECT_EQ(Run(DoWriteConfigFile, Contents(Plist::NewString(""))), 0);
  EXPECT_EQ(root_.Read(kConfigFilePath), "");
}

TEST_F(KSCommandsTest, WriteConfigFileWithoutTextLeavesTheFile) {
  root_.Write(kConfigFilePath, "old");
  EXPECT_EQ(Run(DoWriteConfigFile, Contents(nullptr)), readErr);
  EXPECT_EQ(Run(DoWriteConfigFile, Contents(Plist::NewInteger(5))), readErr);
  EXPECT_EQ(root_.Read(kConfigFilePath), "old");
  EXPECT_EQ(log_.Count("failed to get config file contents", ASL_LEVEL_DEBUG), 2u);
}

TEST_F(KSCommandsTest, ReplacingKeepsModeAndFailureKeepsOldFile) {
  root_.Write(kConfigFilePath, "old");
  chmod(RootPath(kConfigFilePath).c_str(), 0600);
  EXPECT_EQ(Run(DoWriteConfigFile, Contents(Plist::NewString("new"))), 0);
  struct stat st;
  ASSERT_EQ(stat(RootPath(kConfigFilePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A directory where the file should be: the new file is written and
  // flushed, and the rename over it fails.
  std::string etc = RootPath("/etc");
  std::string moved = etc + ".real";
  ASSERT_EQ(rename(etc.c_str(), moved.c_str()), 0);
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(RootPath(kConfigFilePath).c_str(), 0755), 0);
  EXPECT_EQ(Run(DoWriteConfigFile, Contents(Plist::NewString("newer"))), writErr);
  EXPECT_TRUE(Logged("config file write failed: 21"));  // EISDIR
  // No temporary file is left beside it.
  EXPECT_EQ(Entries(etc), 1);
  rmdir(RootPath(kConfigFilePath).c_str());
  rmdir(etc.c_str());
  ASSERT_EQ(rename(moved.c_str(), etc.c_str()), 0);
  EXPECT_EQ(root_.Read(kConfigFilePath), "new");
}

TEST_F(KSCommandsTest, StartTwiceWritesRunOnce) {
  EXPECT_EQ(Run(DoStartKestruned), 0);
  EXPECT_EQ(Run(DoStartKestruned), 0);
  EXPECT_EQ(root_.Read(kDaemonRunFilePath), "run");
  EXPECT_EQ(log_.Count("kestruned run file successfully written", ASL_LEVEL_DEBUG), 2u);
}

// A stand-in for the daemon: a child that holds the lock on the pid file
// (or, with lock false, only writes it) and waits to be signalled.
class Daemon {
 public:
  Daemon(const std::string& pid_path, bool lock, const std::string& content = "") {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      MakeParentDirs(pid_path).IgnoreError();
      int fd = open(pid_path.c_str(), O_RDWR | O_CREAT, 0644);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      if (lock && fcntl(fd, F_SETLK, &fl) != 0) _exit(2);
      std::string text = content.empty() ? std::to_string(getpid()) + std::string(1, '\0') : content;
      if (ftruncate(fd, 0) != 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
      if (write(ready[1], "r", 1) != 1) _exit(4);
      for (;;) pause();
    }
    close(ready[1]);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
  }
  ~Daemon() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      Reap();
    }
  }
  // The signal that ended it, 0 if it still runs after `ms`.
  int EndedBy(int ms) {
    for (int i = 0; i < ms / 5; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      usleep(5000);
    }
    return 0;
  }
  pid_t pid() const { return pid_; }

 private:
  void Reap() {
    int status;
    waitpid(pid_, &status, 0);
    reaped_ = true;
  }
  pid_t pid_;
  bool reaped_ = false;
};

TEST_F(KSCommandsTest, StopSignalsTheDaemonHoldingTheLock) {
  Daemon daemon(RootPath(kDaemonPidFilePath), true);
  root_.Write(kDaemonRunFilePath, "run");
  EXPECT_EQ(Run(DoStopKestruned), 0);
  EXPECT_EQ(daemon.EndedBy(2000), SIGTERM);
  EXPECT_FALSE(root_.Read(kDaemonRunFilePath).has_value());
  EXPECT_TRUE(Logged("send kill -TERM to " + std::to_string(daemon.pid()), ASL_LEVEL_WARNING));
}

TEST_F(KSCommandsTest, StopWithLineEndAfterThePid) {
  // Written by hand with a line end instead of the NUL: still that id.
  Daemon daemon(RootPath(kDaemonPidFilePath), true, "");
  root_.Write(kDaemonPidFilePath, std::to_string(daemon.pid()) + "\n");
  root_.Write(kDaemonRunFilePath, "run");
  EXPECT_EQ(Run(DoStopKestruned), 0);
  EXPECT_EQ(daemon.EndedBy(2000), SIGTERM);
}

TEST_F(KSCommandsTest, StopWithoutRunFileDoesNothingElse) {
  Daemon daemon(RootPath(kDaemonPidFilePath), true);
  EXPECT_EQ(Run(DoStopKestruned), writErr);
  EXPECT_TRUE(Logged("kestruned run file delete failed: 2"));
  EXPECT_EQ(daemon.EndedBy(100), 0);
}

TEST_F(KSCommandsTest, StopWithoutPidFileDeletesRunFile) {
  root_.Write(kDaemonRunFilePath, "run");
  EXPECT_EQ(Run(DoStopKestruned), readErr);
  EXPECT_FALSE(root_.Read(kDaemonRunFilePath).has_value());
  EXPECT_TRUE(Logged("read kestruned pid file failed: 2"));
}

TEST_F(KSCommandsTest, StalePidFileNeverGetsAProcessKilled) {
  // The pid file names a live process that does not hold the lock, as when
  // the daemon has ended and its id was reused.
  Daemon unrelated(RootPath("/var/run/other.pid"), false);
  struct Case {
    std::string content;
    const char* warning;
  } cases[] = {
      {std::to_string(unrelated.pid()) + std::string(1, '\0'),
       "no process holds the pid file lock, kestruned is not running"},
      {"0", "the pid file holds no positive process id"},
      {"-1", "the pid file holds no positive process id"},
      {"-" + std::to_string(unrelated.pid()), "the pid file holds no positive process id"},
      {"abc", "the pid file holds no positive process id"},
      {"99999999999999999999", "the pid file holds no positive process id"},
      {"", "the pid file holds no positive process id"},
  };
  for (const Case& c : cases) {
    log_.Clear();
    root_.Write(kDaemonRunFilePath, "run");
    root_.Write(kDaemonPidFilePath, c.content);
    EXPECT_EQ(Run(DoStopKestruned), 0) << c.content;
    bool warned = false;
    for (const auto& line : log_.lines()) {
      warned |= line.level == ASL_LEVEL_WARNING && line.text.find(c.warning) != std::string::npos;
      EXPECT_EQ(line.text.find("send kill"), std::string::npos) << c.content;
    }
    EXPECT_TRUE(warned) << c.content;
  }
  EXPECT_EQ(unrelated.EndedBy(100), 0);
}

TEST_F(KSCommandsTest, LockHeldByAnotherProcessThanNamed) {
  Daemon holder(RootPath(kDaemonPidFilePath), true);
  Daemon named(RootPath("/var/run/other.pid"), false);
  root_.Write(kDaemonPidFilePath, std::to_string(named.pid()));  // the holder keeps its lock
  root_.Write(kDaemonRunFilePath, "run");
  EXPECT_EQ(Run(DoStopKestruned), 0);
  EXPECT_EQ(named.EndedBy(100), 0);
  EXPECT_EQ(holder.EndedBy(1), 0);
  EXPECT_EQ(log_.Count("not sending kill -TERM to " + std::to_string(named.pid()) +
                           ": the pid file lock is held by process " + std::to_string(holder.pid()),
                       ASL_LEVEL_WARNING),
            1u);
}

TEST_F(KSCommandsTest, NonAsciiPidFileSendsNothing) {
  Daemon daemon(RootPath(kDaemonPidFilePath), true);
  root_.Write(kDaemonPidFilePath, std::to_string(daemon.pid()) + "\xC3\xA9");
  root_.Write(kDaemonRunFilePath, "run");
  EXPECT_EQ(Run(DoStopKestruned), 0);
  EXPECT_EQ(daemon.EndedBy(100), 0);
}

TEST(KSCommandsDeathTest, ContractsNameTheTool) {
  FakeASLClient log;
  ASLMessage msg;
  EXPECT_DEATH(DoWriteConfigFile(nullptr, nullptr, Plist::NewDictionary(), Plist::NewDictionary(), &log, &msg),
               "auth != nullptr.*function DoWriteConfigFile, file KSHelperTool");
}

}  // namespace
}  // namespace kestrune
