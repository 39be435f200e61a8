#include "platform/base/repeating_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kestrune {
namespace {

using std::chrono::milliseconds;

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(milliseconds(1));
  return cond();
}

TEST(RepeatingTimer, TicksUntilStoppedAndNeverAfter) {
  std::atomic<int> ticks{0};
  RepeatingTimer timer(milliseconds(1), [&] { ++ticks; });
  ASSERT_TRUE(WaitFor([&] { return ticks.load() >= 3; }));
  timer.Stop();
  int at_stop = ticks.load();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(ticks.load(), at_stop);
  timer.Stop();  // idempotent
}

// A stop during a long period does not wait for it to run out.
TEST(RepeatingTimer, StopEndsAWaitAtOnce) {
  std::atomic<int> ticks{0};
  auto timer = std::make_unique<RepeatingTimer>(std::chrono::hours(1), [&] { ++ticks; });
  auto stopped = std::async(std::launch::async, [&] { timer.reset(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(ticks.load(), 0);
}

// Stop returns only once a running tick has returned: what the tick uses may
// go right after.
TEST(RepeatingTimer, StopWaitsForTheRunningTick) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  std::atomic<bool> first{true};
  RepeatingTimer timer(milliseconds(1), [&] {
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
    returned = true;
  });
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { timer.Stop(); });
  EXPECT_EQ(stopped.wait_for(milliseconds(50)), std::future_status::timeout);
  release.set_value();
  stopped.wait();
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace kestrune
