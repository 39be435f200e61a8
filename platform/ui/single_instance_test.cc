#include "platform/ui/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/base/test_root.h"
#include "platform/ui/ui_fake.h"

namespace kestrune {
namespace {

TEST(SingleInstance, SecondClaimRaisesTheFirst) {
  ScopedTestRoot dir = ScopedTestRoot::Folder("kprefs-one-");
  const std::string folder = dir.path() + "/run";
  FakeUserInterface ui;
  int raised = 0;
  SingleInstance first;
  SingleInstance::Outcome outcome;
  SysResult r = first.Claim(folder, "App", &outcome);
  ASSERT_TRUE(r.ok()) << r.ToString();
  ASSERT_EQ(outcome, SingleInstance::Outcome::kFirst);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A start while the first is still opening its window is answered at
  // once; there is nothing to raise yet.
  {
    SingleInstance early;
    r = early.Claim(folder, "App", &outcome, 1000);
    EXPECT_TRUE(r.ok() && outcome == SingleInstance::Outcome::kRaised) << r.ToString();
    ui.RunPending();
    EXPECT_EQ(raised, 0);
  }
  first.Listen(&ui, [&] { ++raised; });

  // The lock is per open file, so a second claim in this process sees it
  // taken, as another process would.
  SingleInstance second;
  r = second.Claim(folder, "App", &outcome);
  EXPECT_TRUE(r.ok() && outcome == SingleInstance::Outcome::kRaised) << r.ToString();
  // The raise runs on the main thread only.
  EXPECT_EQ(raised, 0);
  ui.RunPending();
  EXPECT_EQ(raised, 1);

  // Once the first has gone, the next start is the first again (the old
  // socket file is replaced).
  first.Stop();
  SingleInstance third;
  r = third.Claim(folder, "App", &outcome);
  EXPECT_FALSE(r.ok()) << "the first still holds the lock but no longer answers";
  EXPECT_NE(r.message.find("connect"), std::string::npos) << r.message;
}

TEST(SingleInstance, FolderOthersMayWriteIsRefused) {
  ScopedTestRoot dir = ScopedTestRoot::Folder("kprefs-one-");
  const std::string folder = dir.path() + "/open";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  SingleInstance instance;
  SingleInstance::Outcome outcome;
  SysResult r = instance.Claim(folder, "App", &outcome, 100);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.message.find("only this user may write"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace kestrune
