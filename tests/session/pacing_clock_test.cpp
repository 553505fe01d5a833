#include "session/pacing.h"

#include <gtest/gtest.h>

#include <cmath>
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

TEST(InputPhase, AimsEachSampleToLandJustBeforeACapture) {
  constexpr double MS = 0.001;
  constexpr double P60 = 1.0 / 60, P30 = 1.0 / 30, P50 = 1.0 / 50;
  constexpr double TRANSIT = 0.5 * MS, LEAD = 1.5 * MS, STEP = 1.0 * MS;
  struct Case {
    double send_at, input_period, capture_period, reference;
    std::optional<double> shift;
    const char* why;
  };
  const double aimed = P60 - LEAD - TRANSIT;  // sent then, it lands LEAD before the capture at P60
  const Case cases[] = {
      {aimed, P60, P60, 0.0, 0.0, "on target: left alone"},
      {aimed - 1 * MS, P60, P60, 0.0, 0.5 * MS, "1 ms early: half of it corrected"},
      {aimed + 2.5 * MS, P60, P60, 0.0, -STEP, "landing just after the capture: moved earlier, one step"},
      {aimed - 8 * MS, P60, P60, 0.0, STEP, "half a period off: one step the nearer way"},
      {aimed + 7 * P60, P60, P60, 0.0, 0.0, "any capture will do"},
      {aimed + 1000.0 * P60, P60, P60, 1000.0 * P60, 0.0, "an hour-scale clock reading changes nothing"},
      {aimed + P60, P60, P30, 0.0, 0.0, "60 Hz input, 30 fps: every other sample lands before a capture"},
      {aimed, P30, P60, 0.0, 0.0, "30 Hz input, 60 fps: each sample lands before a capture"},
      {aimed - 1 * MS, P30, P60, 0.0, 0.5 * MS, "30 Hz input, 60 fps, 1 ms early"},
      {aimed, P60, P50, 0.0, std::nullopt, "60 Hz against 50 fps: the phase drifts by itself"},
      {aimed, P60, 0.0, 0.0, std::nullopt, "no capture rate"},
  };
  for (const Case& c : cases) {
    std::optional<double> shift =
        input_phase_shift(c.send_at, TRANSIT, c.input_period, CaptureGrid{c.reference, c.capture_period}, LEAD, STEP);
    ASSERT_EQ(shift.has_value(), c.shift.has_value()) << c.why;
    if (shift) EXPECT_NEAR(*shift, *c.shift, 1e-9) << c.why;
  }
}

TEST(InputPhase, TheScheduleSettlesBeforeTheCaptureAndKeepsItsRate) {
  // The host captures at 60 fps from 3 ms on, stamping whole milliseconds; the input tick starts at
  // the worst phase, landing just after each capture.
  constexpr double P = 1.0 / 60, TRANSIT = 0.0004, LEAD = 0.0015, STEP = 0.001;
  const double capture0 = 0.003;
  SampleClock clock(capture0 + 0.0001, P);
  double send_at = clock.deadline();
  int samples = 0;
  for (; samples < 120; ++samples) {
    const int k = static_cast<int>(std::floor((send_at - capture0) / P));
    const double stamp = std::round((capture0 + k * P) * 1000.0) / 1000.0;  // the newest picture's stamp
    std::optional<double> shift = input_phase_shift(send_at, TRANSIT, P, CaptureGrid{stamp, P}, LEAD, STEP);
    ASSERT_TRUE(shift);
    clock.shift(*shift);
    send_at += clock.next_wait(send_at);
  }
  // Where the last sample lands before the next capture.
  const double arrival = send_at + TRANSIT;
  const double before_capture = P - std::fmod(arrival - capture0, P);
  EXPECT_GT(before_capture, 0.0005) << "lands too close to (or after) the capture";
  EXPECT_LT(before_capture, 0.0030) << "waits longer than it needs for the capture";
  // The schedule moved by less than one period in all: the rate is the input rate.
  const double moved = send_at - (capture0 + 0.0001) - samples * P;
  EXPECT_LT(std::abs(moved), P);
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
