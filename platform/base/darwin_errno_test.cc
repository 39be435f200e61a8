/*
 * Checks the Darwin number table in both directions and the texts read from it.
 */
#include "platform/base/darwin_errno.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace kestrune {
namespace {

// ECHRNG and EKEYEXPIRED exist only on Linux and so become 5 (EIO); the negative status passes
// through unchanged.
TEST(DarwinErrnoTest, HostToDarwinTable) {
  struct {
    int host;
    int darwin;
  } cases[] = {
      {0, 0},           {EPERM, 1},      {EINVAL, 22},     {EPIPE, 32},      {EAGAIN, 35},
      {EINPROGRESS, 36}, {ENOTSUP, 45},   {ECONNRESET, 54}, {ECONNREFUSED, 61}, {EDEADLK, 11},
      {ECANCELED, 89},  {ENOMSG, 91},    {EBADMSG, 94},    {ENODATA, 96},    {ETIME, 101},
      {EOWNERDEAD, 105}, {ECHRNG, 5},    {EKEYEXPIRED, 5}, {-4960, -4960},
  };
  for (auto c : cases) EXPECT_EQ(DarwinErrnoFromHost(c.host), c.darwin) << c.host;
}

TEST(DarwinErrnoTest, EverySharedNumberRoundTrips) {
  for (int d = 1; d <= darwin::kELAST; ++d) {
    int host = HostErrnoFromDarwin(d);
    if (host < 0) continue;  // Darwin-only
    // Fails if two rows name the same host errno, because the search would then return the lower
    // row for both.
    EXPECT_EQ(DarwinErrnoFromHost(host), d) << d;
  }
  EXPECT_EQ(HostErrnoFromDarwin(61), ECONNREFUSED);
  EXPECT_EQ(HostErrnoFromDarwin(67), -1);
  // Numbers beyond the table come back as they are, not as -1.
  EXPECT_EQ(HostErrnoFromDarwin(100002), 100002);
}

TEST(DarwinErrnoTest, Texts) {
  EXPECT_EQ(DarwinStrerror(61), "Connection refused");
  EXPECT_EQ(DarwinStrerror(35), "Resource temporarily unavailable");
  EXPECT_EQ(DarwinStrerror(106), "Interface output queue is full");
  EXPECT_EQ(DarwinStrerror(-4960), "Unknown error: -4960");
}

}  // namespace
}  // namespace kestrune
