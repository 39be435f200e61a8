#include "install_tool/darwin_errno.h"

#include <errno.h>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(DarwinErrnoTest, TranslatesHostNumbersIntoTheChannelsNumbering) {
  struct Case {
    int host;
    int darwin;
  } cases[] = {
      {ENOENT, 2},        {EACCES, 13},       {EEXIST, 17},     {EINVAL, 22},
      {EAGAIN, 35},       {EDEADLK, 11},      {ENAMETOOLONG, 63}, {ECONNREFUSED, 61},
      {ETIMEDOUT, 60},    {ENOTSUP, 45},      {EADDRINUSE, 48}, {ECANCELED, 89},
      {ENOTEMPTY, 66},    {ELOOP, 62},        {EBUSY, 16},      {EFBIG, 27},
      // No counterpart, zero and negative: still a real failure.
      {EHWPOISON, 5},     {0, 5},             {-3, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(DarwinErrno(c.host), c.darwin) << c.host;
}

}  // namespace
}  // namespace kestrune
