#include "platform/base/file_system_fake.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kestrune {
namespace {

using Op = FakeFileSystem::Op;

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kfsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/kestrune.conf";
  }
  void TearDown() override {
    for (const auto& n : Entries()) ::unlink((dir_ + "/" + n).c_str());
    ::rmdir(dir_.c_str());
  }
  void Put(const std::string& path, const std::string& bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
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

  std::string dir_;
  std::string path_;
  FakeFileSystem fs_;
};

TEST_F(FileSystemTest, ReplacesContentKeepingMode) {
  Put(path_, "old\n", 0600);
  std::string detail;
  ASSERT_TRUE(WriteFileAtomically(&fs_, path_, "new text\n", 0644, &detail).ok()) << detail;
  EXPECT_EQ(Get(path_), "new text\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"kestrune.conf"});
  // The data was flushed before the rename made it visible.
  auto calls = fs_.calls();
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
  ASSERT_TRUE(WriteFileAtomically(&fs_, path_, "x", 0644, nullptr).ok());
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
  ASSERT_EQ(::chown(path_.c_str(), 4321, 8765), 0);
  ASSERT_TRUE(WriteFileAtomically(&fs_, path_, "new", 0644, nullptr).ok());
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileSystemTest, FailureAtAnyStepLeavesOldFileWhole) {
  struct {
    Op op;
    int err;
    size_t partial;
    const char* step;
  } cases[] = {
      {Op::kStat, EACCES, 0, "cannot examine"},
      {Op::kMkostemp, EROFS, 0, "cannot create a temporary file in"},
      {Op::kWrite, ENOSPC, 3, "cannot write"},
      {Op::kFchmod, EPERM, 0, "cannot set the mode of"},
      {Op::kFstat, EIO, 0, "cannot examine"},
      {Op::kFsync, EIO, 0, "cannot flush"},
      {Op::kClose, EIO, 0, "cannot close"},
      {Op::kRename, EXDEV, 0, "cannot rename"},
  };
  for (const auto& c : cases) {
    Put(path_, "the old configuration\n", 0644);
    fs_.ClearFailures();
    fs_.Fail(c.op, c.err, 1, c.partial);
    std::string detail;
    SysResult r = WriteFileAtomically(&fs_, path_, "a much longer new configuration\n", 0644,
                                      &detail);
    EXPECT_EQ(r.error, c.err) << c.step;
    EXPECT_EQ(detail.rfind(c.step, 0), 0u) << detail;
    EXPECT_NE(detail.find(strerror(c.err)), std::string::npos) << detail;
    EXPECT_EQ(Get(path_), "the old configuration\n") << c.step;
    EXPECT_EQ(Entries(), std::vector<std::string>{"kestrune.conf"}) << c.step;
  }
}

TEST_F(FileSystemTest, RefusesToReplaceAFolder) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
  std::string detail;
  EXPECT_EQ(WriteFileAtomically(&fs_, path_, "x", 0644, &detail).error, EISDIR);
  ::rmdir(path_.c_str());
}

TEST_F(FileSystemTest, ReadWholeFile) {
  std::string out;
  EXPECT_EQ(ReadWholeFile(&fs_, path_, 100, &out).error, ENOENT);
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
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(ReadWholeFile(&fs_, fifo, 100, &out).error, EINVAL);
}

}  // namespace
}  // namespace kestrune
