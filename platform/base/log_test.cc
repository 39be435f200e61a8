#include "platform/base/log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestrune {
namespace {

TEST(LogTest, CapturesFormattedLines) {
  CapturingLogSink sink;
  NSLog("setsockopt %s: %s\n", "KESTRUNER_ADDAPP", "No such file or directory");
  std::string big(2000, 'x');
  NSLog("%s", big.c_str());
  auto m = sink.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "setsockopt KESTRUNER_ADDAPP: No such file or directory\n");
  EXPECT_EQ(m[1], big);
}

TEST(LogTest, SinkRestoredAndThreadSafe) {
  {
    CapturingLogSink outer;
    {
      CapturingLogSink inner;
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
          for (int i = 0; i < 100; ++i) NSLog("line %d", i);
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(inner.messages().size(), 400u);
    }
    NSLog("after");
    EXPECT_EQ(outer.Count("after"), 1u);
  }
}

}  // namespace
}  // namespace kestrune
