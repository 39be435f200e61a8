// The Linux asynchronous authority where polkit does not answer (a system
// bus address that nobody listens on): the local authority grants uid 0
// only, and every answer comes once, on the authority's own thread. Its
// answers from the real polkitd are tested end to end (system_test/).
#include "platform/auth/rights_authority.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

TEST(DefaultRightsAuthorityTest, WithoutPolkitOnlyRootIsGranted) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kestrune-test-bus", 1);
  RightsAuthority* authority = DefaultRightsAuthority();
  AuthorizationSubject self;
  self.pid = getpid();
  ASSERT_TRUE(ReadProcessStartTime(self.pid, &self.start_time));
  std::mutex mu;
  std::condition_variable cv;
  struct Answer {
    uid_t uid;
    OSStatus status;
    std::thread::id thread;
  };
  std::vector<Answer> answers;
  RightsAuthority::Ticket first = 0;
  for (uid_t uid : {0u, 65534u, 0u, 1000u}) {
    AuthorizationSubject s = self;
    s.uid = uid;
    RightsAuthority::Ticket t = authority->AuthorizationCopyRightsAsync(
        s, "system.preferences.security", kAuthorizationFlagInteractionAllowed,
        [&, uid](OSStatus status) {
          std::lock_guard<std::mutex> lock(mu);
          answers.push_back({uid, status, std::this_thread::get_id()});
          cv.notify_all();
        });
    EXPECT_NE(t, 0u);
    if (first == 0) first = t;
  }
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == 4; }));
  for (const Answer& a : answers) {
    EXPECT_EQ(a.status, a.uid == 0 ? errAuthorizationSuccess : errAuthorizationDenied) << a.uid;
    EXPECT_NE(a.thread, std::this_thread::get_id());
  }
  lock.unlock();
  // Cancelling an answered question does nothing; no second answer comes.
  authority->CancelAsync(first);
  usleep(100000);
  lock.lock();
  EXPECT_EQ(answers.size(), 4u);
}

}  // namespace
}  // namespace kestrune
