#include "session/pacing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/clock.h"

namespace veltrane {
namespace {

TEST(SampleClock, DeadlinesAdvanceByPeriodNotBySendTime) {
  // (time the previous sample finished, expected wait before the next one)
  struct Step {
    double now;
    double wait;
  };
  const double period = 0.1;
  SampleClock clock(10.0, period);
  const std::vector<Step> steps = {
      {10.02, 0.08},  // a 20 ms send does not stretch the period
      {10.20, 0.00},  // 0.1 s late (not more than a period): next sample at once
      {10.31, 0.00},  // deadline 10.3 passed by 10 ms: at once, the average rate holds
      {10.35, 0.05},  // back on the schedule at 10.4
  };
  for (const auto& step : steps) EXPECT_NEAR(clock.next_wait(step.now), step.wait, 1e-9) << step.now;
  EXPECT_NEAR(clock.deadline(), 10.4, 1e-9);
}

TEST(SampleClock, FallingMoreThanAPeriodBehindRestartsFromNow) {
  // A request that took 200 ms at 30 Hz: the next sample goes at once, then one per period from then.
  const double period = 1.0 / 30;
  SampleClock clock(5.0, period);
  EXPECT_EQ(clock.next_wait(5.2), 0.0);
  EXPECT_DOUBLE_EQ(clock.deadline(), 5.2);
  EXPECT_NEAR(clock.next_wait(5.2), period, 1e-12);
  EXPECT_NEAR(clock.next_wait(5.2 + period + 0.001), period - 0.001, 1e-9);
}

TEST(PreciseWait, KindByLength) {
  const std::pair<double, WaitKind> cases[] = {
      {-1.0, WaitKind::none}, {0.0, WaitKind::none},   {0.001, WaitKind::sleep},
      {0.05, WaitKind::sleep}, {0.0501, WaitKind::event}, {2.0, WaitKind::event},
  };
  for (auto [seconds, kind] : cases) EXPECT_EQ(wait_kind(seconds), kind) << seconds;
}

TEST(PreciseWait, ReportsTheStopEvent) {
  Event stopped;
  EXPECT_FALSE(precise_wait(stopped, 0.0));
  EXPECT_FALSE(precise_wait(stopped, 0.002));
  stopped.set();
  EXPECT_TRUE(precise_wait(stopped, 0.0));
  EXPECT_TRUE(precise_wait(stopped, 10.0));  // returns at once: nothing to wait for
}

TEST(PreciseWait, AStopCutsALongWaitShort) {
  Event stopped;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stopped.set();
  });
  double began = monotonic();
  EXPECT_TRUE(precise_wait(stopped, 30.0));
  stopper.join();
  EXPECT_LT(monotonic() - began, 25.0);  // not a timing assertion: only that it did not run 30 s
}

}  // namespace
}  // namespace veltrane
