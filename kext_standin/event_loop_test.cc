#include "kext_standin/event_loop.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrune {
namespace {

using std::chrono::milliseconds;

// A loop runs once: Run returns at once after a Stop.
class EventLoopTimerTest : public ::testing::Test {
 protected:
  // Runs the loop for about `ms` milliseconds of real time, or until a
  // callback stops it.
  void RunFor(int ms) {
    std::unique_ptr<EventLoop::Timer> end;
    ASSERT_TRUE(loop_.NewTimer([this] { loop_.Stop(); }, &end).ok());
    end->Arm(milliseconds(ms));
    ASSERT_EQ(loop_.Run(), 0);
  }
  std::unique_ptr<EventLoop::Timer> Make(int* fired) {
    std::unique_ptr<EventLoop::Timer> t;
    EXPECT_TRUE(loop_.NewTimer([fired] { ++*fired; }, &t).ok());
    return t;
  }

  EventLoop loop_;
};

TEST_F(EventLoopTimerTest, AOneShotFiresOnceAndARepeatingOneUntilCancelled) {
  int once = 0, repeating = 0;
  auto a = Make(&once);
  std::unique_ptr<EventLoop::Timer> b, end;
  ASSERT_TRUE(loop_.NewTimer([&] { loop_.Stop(); }, &end).ok());
  // At its third firing the repeating one is cancelled; the loop goes on
  // for a while to show that it fires no more.
  ASSERT_TRUE(loop_
                  .NewTimer(
                      [&] {
                        if (++repeating < 3) return;
                        b->Cancel();
                        end->Arm(milliseconds(30));
                      },
                      &b)
                  .ok());
  a->Arm(milliseconds(1));
  b->Arm(milliseconds(5), milliseconds(2));
  RunFor(10000);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(repeating, 3);
}

// A firing that fell due while the loop was busy elsewhere, but whose
// callback has not run, goes with the setting it belonged to: a cancelled
// deadline does not fire late, and arming again replaces it.
TEST_F(EventLoopTimerTest, CancelAndArmDropAFiringThatWasDueButNotRun) {
  int cancelled = 0, rearmed = 0;
  auto c = Make(&cancelled);
  auto r = Make(&rearmed);
  c->Arm(milliseconds(1));
  r->Arm(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(10));  // both due now, neither read
  c->Cancel();
  r->Arm(std::chrono::hours(1));
  RunFor(20);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(rearmed, 0);
}

TEST_F(EventLoopTimerTest, ACallbackMayArmItsOwnTimerAndAGoneTimerNeverFires) {
  int fired = 0;
  std::unique_ptr<EventLoop::Timer> t;
  ASSERT_TRUE(loop_
                  .NewTimer(
                      [&] {
                        if (++fired < 3) {
                          t->Arm(milliseconds(2));
                        } else {
                          loop_.Stop();
                        }
                      },
                      &t)
                  .ok());
  t->Arm(milliseconds(2));
  int gone_fired = 0;
  auto gone = Make(&gone_fired);
  gone->Arm(milliseconds(1));
  gone.reset();
  RunFor(10000);  // ends at the third firing, at least 6 ms from now
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(gone_fired, 0);
}

}  // namespace
}  // namespace kestrune
