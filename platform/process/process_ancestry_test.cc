#include "platform/process/process_ancestry.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/process/process_ancestry_fake.h"

namespace kestrune {
namespace {

AncestorMark Mark(uint64_t start_time, uint64_t since, const std::string& name, uint32_t tag) {
  AncestorMark m;
  m.start_time = start_time;
  m.since = since;
  memcpy(m.exec_name, name.data(), std::min(name.size(), sizeof m.exec_name - 1));
  m.tag = tag;
  return m;
}

class AncestryRuleTest : public ::testing::Test {
 protected:
  int32_t Covering(int32_t pid, uint32_t* tag = nullptr) {
    AncestorMark found;
    int32_t by = FindCoveringAncestor(
        &tree_, pid,
        [this](int32_t p, AncestorMark* m) {
          auto it = marks_.find(p);
          if (it == marks_.end()) return false;
          *m = it->second;
          return true;
        },
        &found);
    if (tag != nullptr) *tag = found.tag;
    return by;
  }

  FakeProcessAncestry tree_;
  std::map<int32_t, AncestorMark> marks_;
};

TEST_F(AncestryRuleTest, CoversTheProcessAndWhatItStartsFromThenOn) {
  // The application 100 ("app", started at tick 1000) was answered at tick
  // 2000, under its parent shell 1.
  tree_.Add(1, 0, 10, "bash");
  tree_.Add(100, 1, 1000, "app");
  marks_[100] = Mark(1000, 2000, "app", 7);
  tree_.Add(101, 100, 2001, "app");    // a child started after
  tree_.Add(102, 100, 1500, "app");    // one started before
  tree_.Add(103, 100, 2000, "app");    // one started in the answer's tick
  tree_.Add(104, 101, 2500, "app");    // a grandchild
  tree_.Add(105, 102, 2600, "app");    // a child of the one started before
  tree_.Add(106, 100, 2100, "other");  // a child that exec'd another program
  tree_.Add(107, 106, 2200, "app");    // below it, back to the first name
  // 200 exec'd another program after its answer.
  tree_.Add(200, 1, 1000, "other");
  marks_[200] = Mark(1000, 2000, "app", 7);
  tree_.Add(201, 200, 2100, "other");
  // 300's pid went to a new process of the same name.
  tree_.Add(300, 1, 3000, "app");
  marks_[300] = Mark(1000, 2000, "app", 7);
  tree_.Add(301, 300, 3100, "app");
  // 401's parent has gone; 402's may not be read (another pid namespace);
  // 403 has no parent in this namespace.
  tree_.Add(401, 400, 2100, "app");
  tree_.Add(402, 410, 2100, "app");
  tree_.FailFor(410, EACCES);
  marks_[410] = Mark(1000, 2000, "app", 7);
  tree_.Add(403, 0, 2100, "app");
  // 501 started before the process that has 500's pid now: its parent has
  // gone and the pid was given again.
  tree_.Add(500, 1, 2200, "app");
  marks_[500] = Mark(2200, 2000, "app", 7);
  tree_.Add(501, 500, 2100, "app");

  struct Case {
    const char* what;
    int32_t pid;
    int32_t want;
  } cases[] = {
      {"the process itself", 100, 100},
      {"a child started after", 101, 100},
      {"a child started before", 102, 0},
      {"a child started in the answer's tick", 103, 0},
      {"a grandchild", 104, 100},
      {"a child of a child started before", 105, 0},
      {"a child that exec'd another program", 106, 0},
      {"below another program, the first name again", 107, 0},
      {"the process exec'd another program", 200, 0},
      {"its child", 201, 0},
      {"a reused pid", 300, 0},
      {"the reused pid's child", 301, 0},
      {"a parent that has gone", 401, 0},
      {"a parent that cannot be read", 402, 0},
      {"no parent in this namespace", 403, 0},
      {"a parent's pid given again", 501, 0},
      {"a process that is gone", 999, 0},
      {"the unmarked shell", 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Covering(c.pid), c.want) << c.what;
}

TEST_F(AncestryRuleTest, TheNearestMarkThatCoversWins) {
  tree_.Add(100, 1, 1000, "app");
  marks_[100] = Mark(1000, 2000, "app", 1);
  tree_.Add(110, 100, 2050, "app");
  marks_[110] = Mark(2050, 2300, "app", 2);
  tree_.Add(111, 110, 2200, "app");  // before 110's answer, after 100's
  tree_.Add(112, 110, 2400, "app");  // after both
  uint32_t tag = 0;
  EXPECT_EQ(Covering(112, &tag), 110);
  EXPECT_EQ(tag, 2u);
  // 110's own answer does not cover its earlier child; the copy it had of
  // 100's answer at its fork does.
  EXPECT_EQ(Covering(111, &tag), 100);
  EXPECT_EQ(tag, 1u);
  EXPECT_EQ(Covering(110, &tag), 110);
  EXPECT_EQ(tag, 2u);
}

TEST_F(AncestryRuleTest, LooksAtMostThirtyTwoGenerationsUp) {
  tree_.Add(1000, 1, 100, "deep");
  marks_[1000] = Mark(100, 200, "deep", 1);
  for (int32_t g = 1; g <= kMaxAncestrySteps + 1; ++g)
    tree_.Add(1000 + g, 1000 + g - 1, 200 + g, "deep");
  EXPECT_EQ(Covering(1000 + kMaxAncestrySteps), 1000);
  EXPECT_EQ(Covering(1000 + kMaxAncestrySteps + 1), 0);
}

TEST_F(AncestryRuleTest, StopsAtTheFirstParentOfAnotherName) {
  // A long chain of shells above: none of it is read.
  for (int32_t pid = 2; pid <= 20; ++pid) tree_.Add(pid, pid - 1, pid, "bash");
  tree_.Add(100, 20, 1000, "app");
  tree_.Add(101, 100, 1100, "app");
  marks_[20] = Mark(20, 10, "bash", 1);
  size_t before = tree_.describes();
  EXPECT_EQ(Covering(101), 0);
  EXPECT_EQ(tree_.describes() - before, 3u);
}

TEST(ParseAncestryStatTest, ReadsTheParentAndStartTimeAfterTheLastParenthesis) {
  // Fields 3 to 22, then more; the name holds ") (" and blanks.
  std::string text =
      "4242 (a) (b c) S 17 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 "
      "1000000 100 18446744073709551615\n";
  ProcessLink link;
  char comm[KS_EXEC_NAME_LEN];
  ASSERT_TRUE(ParseAncestryStat(text.data(), text.size(), &link, comm));
  EXPECT_EQ(link.ppid, 17);
  EXPECT_EQ(link.start_time, 987654u);
  EXPECT_STREQ(comm, "a) (b c");
  const std::string bad[] = {
      "",
      "4242 a S 1 2",
      "4242 (a) S 17 4242",
      "4242 (a) S x 4242 4242 0 -1 4 1 0 0 0 1 2 0 0 20 0 1 0 9 1",
      "4242 (a) S 17 4242 4242 0 -1 4 1 0 0 0 1 2 0 0 20 0 1 0 9z 1",
  };
  for (const std::string& b : bad)
    EXPECT_FALSE(ParseAncestryStat(b.data(), b.size(), &link, comm)) << b;
}

// The real /proc: this process's parent and name, a child's start in the
// clock NowTicks counts in, and a reaped child's absence.
TEST(LinuxProcessAncestryTest, DescribesRealProcesses) {
  ProcessAncestry* a = DefaultProcessAncestry();
  ProcessLink self;
  ASSERT_TRUE(a->Describe(getpid(), &self).ok());
  EXPECT_EQ(self.ppid, getppid());
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::string base = strrchr(exe, '/') + 1;
  EXPECT_EQ(std::string(self.exec_name), base.substr(0, KS_EXEC_NAME_LEN - 1));

  uint64_t before = a->NowTicks();
  EXPECT_GE(before, self.start_time);
  usleep(30 * 1000);  // a few ticks: the child starts in a later one
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    char c;
    (void)!read(go[0], &c, 1);
    _exit(0);
  }
  close(go[0]);
  ProcessLink link;
  EXPECT_TRUE(a->Describe(child, &link).ok());
  EXPECT_EQ(link.ppid, getpid());
  EXPECT_GT(link.start_time, before);
  EXPECT_LE(link.start_time, a->NowTicks());
  EXPECT_STREQ(link.exec_name, self.exec_name);
  close(go[1]);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(a->Describe(child, &link).ok());
  EXPECT_FALSE(a->Describe(0, &link).ok());
}

}  // namespace
}  // namespace kestrune
