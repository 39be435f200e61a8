/*
 * Tries the socket-activation check-in with real descriptors and variables, then the lookups of
 * launch_data and the fake. CheckInWith prepares the protocol, checks in and folds the outcome
 * into one number, which the child exits with and EXPECT_EXIT compares in the parent.
 */
#include "platform/service/launch_fake.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kestrune {
namespace {

// Each case runs in a child: the protocol's descriptors 3 and 4 and its
// variables must not disturb the test program.
int CheckInWith(const char* listen_pid, const char* listen_fds, int open_fds) {
  for (int i = 0; i < open_fds; ++i) {
    // dup2 puts each socket at the place the protocol expects, replacing whatever the child had
    // open there.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (dup2(s, 3 + i) != 3 + i) return 90;
  }
  // Null stands for our own id, which must be taken here in the child: the parent's id would not
  // match.
  std::string pid = listen_pid != nullptr ? listen_pid : std::to_string(getpid());
  if (listen_fds != nullptr) {
    setenv("LISTEN_PID", pid.c_str(), 1);
    setenv("LISTEN_FDS", listen_fds, 1);
  } else {
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
  }
  launch_data_t request = launch_data_new_string(kLAUNCH_KEY_CHECKIN);
  launch_data_t reply = DefaultLaunchService()->launch_msg(request);
  int code = 80;
  if (reply == nullptr) {
    code = 81;
  } else if (launch_data_get_type(reply) == LAUNCH_DATA_ERRNO) {
    // The errno itself is the exit code; EBADF (9) and EINVAL (22) stay clear of the codes 80 to
    // 90 and of those from 100 on.
    code = launch_data_get_errno(reply);  // EBADF 9
  } else {
    launch_data_t fds = launch_data_dict_lookup(launch_data_dict_lookup(reply, kLAUNCH_JOBKEY_SOCKETS),
                                                kLaunchMasterSocketKey);
    // The count gives the tens and the first descriptor the units: two sockets from 3 on make 100
    // + 20 + 3 = 123, one makes 113.
    code = 100 + static_cast<int>(launch_data_array_get_count(fds)) * 10 +
           launch_data_get_fd(launch_data_array_get_index(fds, 0));
    if (getenv("LISTEN_FDS") != nullptr) code = 82;  // must be cleared
  }
  launch_data_free(reply);
  launch_data_free(request);
  return code;
}

TEST(LaunchTest, SocketActivation) {
  EXPECT_EXIT(exit(CheckInWith(nullptr, "2", 2)), ::testing::ExitedWithCode(123), "");
  EXPECT_EXIT(exit(CheckInWith(nullptr, "1", 1)), ::testing::ExitedWithCode(113), "");
  EXPECT_EXIT(exit(CheckInWith("1", "1", 1)), ::testing::ExitedWithCode(EBADF), "");  // not for us
  // A count of 0 addressed to us is an error to sd_listen_fds, while absent variables simply mean
  // no descriptors and so EBADF.
  EXPECT_EXIT(exit(CheckInWith(nullptr, "0", 0)), ::testing::ExitedWithCode(EINVAL), "");
  EXPECT_EXIT(exit(CheckInWith(nullptr, nullptr, 0)), ::testing::ExitedWithCode(EBADF), "");  // no variables
}

TEST(LaunchTest, OtherRequestsHaveNoReply) {
  launch_data_t request = launch_data_new_string("GetJobs");
  errno = 0;
  EXPECT_EQ(DefaultLaunchService()->launch_msg(request), nullptr);
  EXPECT_EQ(errno, EINVAL);
  launch_data_free(request);
}

TEST(LaunchTest, LookupsOfMissingThingsSetEnoent) {
  launch_data_t d = launch_data_alloc(LAUNCH_DATA_DICTIONARY);
  // A successful call need not reset errno, so it is cleared before each lookup.
  errno = 0;
  EXPECT_EQ(launch_data_dict_lookup(d, "Sockets"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  launch_data_t a = launch_data_alloc(LAUNCH_DATA_ARRAY);
  launch_data_dict_insert(d, a, "A");
  errno = 0;
  EXPECT_EQ(launch_data_array_get_index(a, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // The array belongs to the dictionary since the insert, so this frees both.
  launch_data_free(d);
}

TEST(LaunchTest, FakeHandsOutCopies) {
  FakeLaunchService fake;
  fake.set_reply(launch_data_new_errno(EPERM));
  launch_data_t request = launch_data_new_string(kLAUNCH_KEY_CHECKIN);
  launch_data_t r1 = fake.launch_msg(request);
  launch_data_t r2 = fake.launch_msg(request);
  // The copies must be separate objects, since both are freed below while the fake keeps its own
  // reply.
  EXPECT_NE(r1, r2);
  EXPECT_EQ(launch_data_get_errno(r2), EPERM);
  launch_data_free(r1);
  launch_data_free(r2);
  fake.set_no_reply(ETIMEDOUT);
  EXPECT_EQ(fake.launch_msg(request), nullptr);
  EXPECT_EQ(errno, ETIMEDOUT);
  // Two answered calls and the one without a reply.
  EXPECT_EQ(fake.requests().size(), 3u);
  launch_data_free(request);
}

}  // namespace
}  // namespace kestrune
