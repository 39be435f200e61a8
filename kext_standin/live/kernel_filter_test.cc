// The kernel side's lifecycle on the real kernel: what a failed attach
// leaves, what a release keeps and what a detach removes.

#include <bpf/bpf.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "kext_standin/live/cgroup_testing.h"
#include "platform/bpf/kernel_filter.h"

namespace kestrune {
namespace {

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.insert(e->d_name);
    }
    closedir(d);
  }
  return names;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(KernelFilterTest, AFailedAttachLeavesOnlyWhatWasThereBefore) {
  TestCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
  KernelFilterOptions options{cg.path(), cg.pin_dir()};
  // Where the last program's attachment would be pinned, something that is
  // no attachment: every program before it is attached and pinned anew, the
  // maps pinned, and then the takeover of that one fails.
  mkdir("/sys/fs/bpf/kestrune", 0700);
  ASSERT_EQ(mkdir(cg.pin_dir().c_str(), 0700), 0);
  int map = bpf_map_create(BPF_MAP_TYPE_ARRAY, "ks_foreign", 4, 4, 1, nullptr);
  ASSERT_GE(map, 0);
  std::string foreign = cg.pin_dir() + "/link_ks_egress";
  ASSERT_EQ(bpf_obj_pin(map, foreign.c_str()), 0);
  close(map);

  std::unique_ptr<KernelFilter> filter = NewKernelFilter();
  bool took_over = true;
  std::string error;
  SysResult r = filter->Attach(options, &took_over, &error);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(error.find("cannot take over " + foreign), std::string::npos) << error;
  EXPECT_EQ(cg.AttachedPrograms(), 0u);
  EXPECT_EQ(Entries(cg.pin_dir()), std::set<std::string>{"link_ks_egress"});
  // The folder is free again: the lock went with the failed attach.
  ASSERT_EQ(unlink(foreign.c_str()), 0);
  ASSERT_TRUE(filter->Attach(options, &took_over, &error).ok()) << error;
  EXPECT_FALSE(took_over);
  EXPECT_EQ(cg.AttachedPrograms(), 10u);

  // Released, the programs stay; the next filter takes them over and its
  // Detach removes everything, the folder included.
  filter->Release();
  EXPECT_EQ(cg.AttachedPrograms(), 10u);
  std::unique_ptr<KernelFilter> next = NewKernelFilter();
  ASSERT_TRUE(next->Attach(options, &took_over, &error).ok()) << error;
  EXPECT_TRUE(took_over);
  EXPECT_EQ(cg.AttachedPrograms(), 10u);
  EXPECT_EQ(filter->Unload(options, &error).error, EBUSY);
  EXPECT_EQ(cg.AttachedPrograms(), 10u);
  EXPECT_TRUE(next->Detach().ok());
  EXPECT_EQ(cg.AttachedPrograms(), 0u);
  EXPECT_FALSE(Exists(cg.pin_dir()));
  EXPECT_TRUE(next->Detach().ok());
}

}  // namespace
}  // namespace kestrune
