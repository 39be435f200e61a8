/*
 * Exercises WriteFileAtomically and ReadWholeFile on a real scratch folder, with a FakeFileSystem
 * in between that records the calls and injects errors. A test puts files in place, makes the call
 * under test through the fake, then checks the folder with plain system calls, so the checks stay
 * out of the record. Failing kOpenTmpfile with EOPNOTSUPP moves the writer from an unnamed
 * temporary to a named one, so several tests run twice. The kill tests fork a child whose fake
 * stalls inside write, and a pipe tells the parent when to kill it.
 */
#include "platform/base/file_system_fake.h"
#include "platform/base/test_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kestrune {
namespace {

using Op = FakeFileSystem::Op;

class FileSystemTest : public ::testing::Test {
 protected:
  // Sets the target's name without creating the file, so a test that skips Put starts with no
  // target.
  void SetUp() override {
    path_ = dir_ + "/kestrune.conf";
  }
  // The stream is a temporary, destroyed at the end of its statement, so the bytes are flushed and
  // the file closed before chmod. The chmod makes the mode exact whatever the umask is.
  void Put(const std::string& path, const std::string& bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // A file that cannot be opened reads as an empty string, so compare with non-empty text to prove
  // that a file exists.
  std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Includes dot files, because named temporaries start with a dot. The order is that of readdir:
  // sort before comparing more than one name.
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
  }

  // Must stay above dir_, whose initializer reads it: members are initialized in the order of
  // declaration.
  ScopedTestRoot test_root_ = ScopedTestRoot::Folder("kfs");
  std::string dir_ = test_root_.path();
  std::string path_;
  FakeFileSystem fs_;
};

TEST_F(FileSystemTest, ReplacesContentKeepingMode) {
  // The old mode 0600 differs from the 0644 passed below, so the check shows which of the two was
  // used.
  Put(path_, "old\n", 0600);
  SysResult written = WriteFileAtomically(&fs_, path_, "new text\n", 0644);
  ASSERT_TRUE(written.ok()) << written.ToString();
  EXPECT_EQ(Get(path_), "new text\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"kestrune.conf"});
  // The data was flushed before the rename made it visible.
  auto calls = fs_.calls();
  // Index 0 doubles as "not found". The loop keeps the first fsync and the last rename; a missing
  // fsync fails the first check below, and a missing rename leaves rename_at at 0 and fails the
  // second.
  size_t fsync_at = 0, rename_at = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == Op::kFsync && fsync_at == 0) fsync_at = i;
    if (calls[i].op == Op::kRename) rename_at = i;
  }
  EXPECT_GT(fsync_at, 0u);
  EXPECT_LT(fsync_at, rename_at);
}

TEST_F(FileSystemTest, NewFileGetsModeAndRootOwnerWhenRoot) {
  ::umask(077);
  // Under umask 077 a file created with mode 0644 comes out as 0600 (0644 & ~077). Finding 0644
  // below therefore takes a step that the umask does not touch, such as fchmod.
  ASSERT_TRUE(WriteFileAtomically(&fs_, path_, "x", 0644).ok());
  ::umask(022);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid() == 0 ? 0u : geteuid());
  EXPECT_EQ(Get(path_), "x");
}

TEST_F(FileSystemTest, KeepsOwnerOfReplacedFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  Put(path_, "old", 0640);
  // chown takes plain numbers, so no account with these ids has to exist.
  ASSERT_EQ(::chown(path_.c_str(), 4321, 8765), 0);
  ASSERT_TRUE(WriteFileAtomically(&fs_, path_, "new", 0644).ok());
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileSystemTest, FailureAtAnyStepLeavesOldFileWhole) {
  enum Path { kBoth, kUnnamed, kNamed };
  // One row per step that can fail: the call, its errno, the bytes a failed write still writes,
  // the start of the expected message, and which kind of temporary reaches the step.
  struct {
    Op op;
    int err;
    size_t partial;
    const char* step;
    Path path;
  } cases[] = {
      {Op::kLstat, EACCES, 0, "cannot examine", kBoth},
      {Op::kOpenTmpfile, EROFS, 0, "cannot create a temporary file in", kUnnamed},
      {Op::kMkostemp, EROFS, 0, "cannot create a temporary file in", kNamed},
      {Op::kFlock, ENOLCK, 0, "cannot lock", kBoth},
      {Op::kWrite, ENOSPC, 3, "cannot write", kBoth},
      {Op::kFchmod, EPERM, 0, "cannot set the mode of", kBoth},
      {Op::kFstat, EIO, 0, "cannot examine", kBoth},
      {Op::kFsync, EIO, 0, "cannot flush", kBoth},
      {Op::kLinkFd, ENOSPC, 0, "cannot link", kUnnamed},
      {Op::kClose, EIO, 0, "cannot close", kBoth},
      {Op::kRename, EXDEV, 0, "cannot rename", kBoth},
  };
  for (Path path : {kUnnamed, kNamed}) {
    for (const auto& c : cases) {
      // A call that belongs to the other kind of temporary would not be made in this pass, so its
      // failure would stay unused and the write would succeed.
      if (c.path != kBoth && c.path != path) continue;
      std::string what = std::string(c.step) + (path == kUnnamed ? " (unnamed)" : " (named)");
      Put(path_, "the old configuration\n", 0644);
      // Drops the open-ended kOpenTmpfile failure of the round before, which would otherwise pile
      // up or leak into the next case.
      fs_.ClearFailures();
      // A file system without O_TMPFILE.
      if (path == kNamed) fs_.Fail(Op::kOpenTmpfile, EOPNOTSUPP);
      // Fails once, so the same call made again while cleaning up runs for real. For kWrite, 3
      // bytes ("a m") reach the temporary before ENOSPC, and the target must still hold the old
      // text.
      fs_.Fail(c.op, c.err, 1, c.partial);
      SysResult r = WriteFileAtomically(&fs_, path_, "a much longer new configuration\n", 0644);
      const std::string& detail = r.message;
      EXPECT_EQ(r.error, c.err) << what;
      // rfind with position 0 can match only at the start, so this is a "starts with" check.
      EXPECT_EQ(detail.rfind(c.step, 0), 0u) << detail;
      EXPECT_NE(detail.find(strerror(c.err)), std::string::npos) << detail;
      EXPECT_EQ(Get(path_), "the old configuration\n") << what;
      // The exact list also proves that the failed attempt left no temporary behind.
      EXPECT_EQ(Entries(), std::vector<std::string>{"kestrune.conf"}) << what;
    }
  }
  // Both ways write the file when nothing fails.
  for (Path path : {kUnnamed, kNamed}) {
    // A fresh fake, because fs_ still holds the calls of the rounds above and would spoil the
    // count of kMkostemp.
    FakeFileSystem fs;
    if (path == kNamed) fs.Fail(Op::kOpenTmpfile, EOPNOTSUPP);
    ASSERT_TRUE(WriteFileAtomically(&fs, path_, "new\n", 0644).ok());
    EXPECT_EQ(Get(path_), "new\n");
    EXPECT_EQ(fs.CountCalls(Op::kMkostemp), path == kNamed ? 1u : 0u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"kestrune.conf"});
  }
}

// A FakeFileSystem whose writer stops for good after its first bytes, and
// says so on `ready`: a writer to kill in the middle of its write.
class StallingFileSystem : public FakeFileSystem {
 public:
  explicit StallingFileSystem(int ready) : ready_(ready) {}
  // Writes at most 4096 bytes for real before it signals, so the temporary already has content
  // when the parent reacts. The loop is needed because pause returns after a signal handler has
  // run; SIGKILL is what ends the process.
  SysResult write(int fd, const void* buf, size_t len) override {
    SysResult r = FakeFileSystem::write(fd, buf, std::min<size_t>(len, 4096));
    char c = 'w';
    (void)!::write(ready_, &c, 1);
    for (;;) pause();
    return r;
  }

 private:
  int ready_;
};

// Runs a writer of `path` in a child and kills it (SIGKILL) in the middle of
// its write; `named` makes it use a named temporary, as on a file system
// without O_TMPFILE.
void KillWriterMidWrite(const std::string& path, bool named) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    StallingFileSystem fs(ready[1]);
    if (named) fs.Fail(Op::kOpenTmpfile, EOPNOTSUPP);
    // 1 MiB is far more than the 4096 bytes the fake lets through, so the kill lands with most of
    // the content unwritten.
    WriteFileAtomically(&fs, path, std::string(1 << 20, 'k'), 0644).IgnoreError();
    ::_exit(1);
  }
  ::close(ready[1]);
  // Waits up to 10 seconds for the child's byte. A child that exits early closes the last write
  // end, which also wakes poll; the WIFSIGNALED check below tells that case from a real kill.
  struct pollfd p = {ready[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the writer did not start writing";
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(FileSystemTest, KilledWritersLeaveNoGrowthAfterTheNextWrite) {
  for (bool named : {false, true}) {
    Put(path_, "old\n", 0644);
    // Three kills tell a bounded leftover from a growing one: if named temporaries piled up, the
    // folder would hold 4 entries, not 2.
    for (int i = 0; i < 3; ++i) KillWriterMidWrite(path_, named);
    // An unnamed temporary went with its writer. A named one waits for the
    // next writer, which removes it first: only the last killed one is left.
    EXPECT_EQ(Entries().size(), named ? 2u : 1u);
    EXPECT_EQ(Get(path_), "old\n");
    FakeFileSystem fs;
    if (named) fs.Fail(Op::kOpenTmpfile, EOPNOTSUPP);
    ASSERT_TRUE(WriteFileAtomically(&fs, path_, "new\n", 0644).ok());
    EXPECT_EQ(Get(path_), "new\n");
    EXPECT_EQ(Entries(), std::vector<std::string>{"kestrune.conf"}) << (named ? "named" : "");
  }
}

TEST_F(FileSystemTest, KeepsTemporariesOfLiveWritersAndOtherFiles) {
  Put(path_, "old\n", 0644);
  // A writer that is still at work holds its temporary locked.
  std::string live = dir_ + "/.kestrune.conf.Ab12Cd";
  Put(live, "being written", 0600);
  // A flock lock belongs to the open file description, not to the process. The writer's own open
  // of this name therefore meets the lock as if another process held it.
  int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Same name pattern but unlocked: this is the one file that must be missing from the list at the
  // end.
  Put(dir_ + "/.kestrune.conf.Zz99Yy", "left by a killed writer", 0600);
  // Names that are not this writer's temporaries.
  for (const char* other : {"kestrune.conf.backup", ".kestrune.conf.backup1", ".other.conf.Zz99Yy",
                            ".kestrune.conf.Zz-9Yy"}) {
    // Each name misses the pattern ".kestrune.conf." plus six letters or digits in one way: no
    // leading dot, seven characters, another file's name, a hyphen.
    Put(dir_ + "/" + other, "keep", 0644);
  }
  ASSERT_TRUE(WriteFileAtomically(&fs_, path_, "new\n", 0644).ok());
  ::close(held);
  std::vector<std::string> left = Entries();
  // Sorts by byte value: the dot names come first, and capitals come before small letters.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".kestrune.conf.Ab12Cd", ".kestrune.conf.Zz-9Yy",
                                            ".kestrune.conf.backup1", ".other.conf.Zz99Yy",
                                            "kestrune.conf", "kestrune.conf.backup"}));
}

TEST_F(FileSystemTest, ReplacesASymbolicLinkWithoutFollowingIt) {
  std::string other = dir_ + "/other";
  Put(other, "not to be touched", 0600);
  ASSERT_EQ(::symlink(other.c_str(), path_.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomically(&fs_, path_, "new\n", 0644).ok());
  struct stat st;
  // lstat looks at the name itself; stat would follow a surviving link and report a regular file
  // all the same.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // 0644 is the mode passed in; the 0600 of the link's target must not be taken over.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Get(path_), "new\n");
  EXPECT_EQ(Get(other), "not to be touched");
}

TEST_F(FileSystemTest, RefusesToReplaceAFolder) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
  EXPECT_EQ(WriteFileAtomically(&fs_, path_, "x", 0644).error, EISDIR);
  ::rmdir(path_.c_str());
}

TEST_F(FileSystemTest, ReadWholeFile) {
  std::string out;
  EXPECT_EQ(ReadWholeFile(&fs_, path_, 100, &out).error, ENOENT);
  // Exactly as long as the limit: 100 bytes pass with a limit of 100 and give EFBIG with 99, so
  // the limit is inclusive.
  Put(path_, std::string(100, 'a'), 0644);
  ASSERT_TRUE(ReadWholeFile(&fs_, path_, 100, &out).ok());
  EXPECT_EQ(out, std::string(100, 'a'));
  EXPECT_EQ(ReadWholeFile(&fs_, path_, 99, &out).error, EFBIG);
  EXPECT_EQ(ReadWholeFile(&fs_, dir_, 100, &out).error, EISDIR);
  fs_.Fail(Op::kRead, EIO, 1);
  EXPECT_EQ(ReadWholeFile(&fs_, path_, 100, &out).error, EIO);
  // Every descriptor opened was closed again, on success and failure alike
  // (the first open, of the missing file, gave none).
  EXPECT_EQ(fs_.CountCalls(Op::kOpen), fs_.CountCalls(Op::kClose) + 1);

  // A FIFO in the file's place is refused at once rather than read from.
  std::string fifo = dir_ + "/fifo";
  // Nothing opens the FIFO for writing, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(ReadWholeFile(&fs_, fifo, 100, &out).error, EINVAL);
}

}  // namespace
}  // namespace kestrune
