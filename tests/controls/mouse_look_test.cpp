/*
 * Checks how MouseLook turns mouse motion into right-stick deflection or native counts. Motion
 * gathers through add() or motion_event() while capture is on, and a consume call converts it.
 * consume() also needs the time since the last sample, which capture(true) clears, so the tests
 * capture first, then seed a time, then add motion.
 */
#include "controls/mouse_look.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/error.h"

namespace veltrane {
namespace {

struct DeflectionCase {
  const char* what;
  double sensitivity;
  std::pair<int, int> motion;
  std::optional<double> previous;  // time of an earlier sample, none for the first
  double now;
  std::pair<int, int> expected;
};

// The length is 8689 + 24078 * min(1, pixels * sensitivity * 0.035 / (seconds * 30)), shared out
// along the motion's direction. For (3, 4) in 1/30 s that is 8689 + 24078 * 0.175 = 12902.65, so x
// is 7742 and y, flipped, is -10322.
TEST(MouseLook, WorkedDeflections) {
  const DeflectionCase cases[] = {
      {"first sample uses 1/30 s", 1.0, {3, 4}, std::nullopt, 10.0, {7742, -10322}},
      {"20 ms after the previous sample", 2.0, {3, 4}, 9.98, 10.0, {13641, -18188}},
      {"one pixel right", 1.0, {1, 0}, std::nullopt, 10.0, {9532, 0}},
      {"fast motion saturates", 1.0, {100, 0}, std::nullopt, 10.0, {32767, 0}},
      {"1 ms apart counts as 5 ms", 1.0, {1, 0}, 9.999, 10.0,
       {static_cast<int>(std::nearbyint(8689 + 24078 * std::min(1.0, 0.035 / (0.005 * 30)))), 0}},
      {"1 s apart counts as 0.25 s", 1.0, {10, 0}, 9.0, 10.0,
       {static_cast<int>(std::nearbyint(8689 + 24078 * (10 * 0.035 / (0.25 * 30)))), 0}},
  };
  for (const auto& c : cases) {
    MouseLook look(c.sensitivity);
    look.capture(true);
    // An empty consume records the earlier time. It must follow capture(true), which would erase
    // it.
    if (c.previous) look.consume(*c.previous);
    look.add(c.motion.first, c.motion.second);
    EXPECT_EQ(look.consume(c.now), c.expected) << c.what;
  }
}

TEST(MouseLook, AnyMotionReachesTheDeadzoneAndNeverExceedsFullDeflection) {
  for (int dx = -40; dx <= 40; dx += 7) {
    for (int dy = -40; dy <= 40; dy += 9) {
      if (dx == 0 && dy == 0) continue;
      MouseLook look(10.0);
      look.capture(true);
      look.add(dx, dy);
      auto [x, y] = look.consume(1.0);
      const double magnitude = std::hypot(x, y);
      // Rounding x and y can shorten the vector by up to about 0.71, hence the slack of 1.
      EXPECT_GE(magnitude, MouseLook::DEADZONE - 1) << dx << "," << dy;
      EXPECT_LE(magnitude, 32767.0 * 1.0001) << dx << "," << dy;
      EXPECT_LE(std::abs(x), 32767);
      EXPECT_LE(std::abs(y), 32767);
      EXPECT_EQ(x > 0, dx > 0);
      EXPECT_EQ(y > 0, dy < 0) << "stick y points up";
    }
  }
}

TEST(MouseLook, DisabledMotionNeverShowsUpLater) {
  MouseLook look;
  look.add(50, 50);
  look.motion_event({5, 5}, {100, 100});
  EXPECT_EQ(look.consume(1.0), std::make_pair(0, 0));
  EXPECT_EQ(look.last_sample, 1.0) << "a disabled consume still records the sample time";
  look.add(3, 3);
  look.capture(true);
  // Capturing forgets the old time, so the next sample counts as a first one.
  EXPECT_FALSE(look.last_sample.has_value());
  EXPECT_EQ(look.consume(2.0), std::make_pair(0, 0));
}

TEST(MouseLook, AbsoluteModeUsesPositionDifferences) {
  MouseLook look;
  look.capture(true);
  // The first position has nothing to be compared with, so it just sets the reference.
  look.motion_event({9, 9}, {100, 100}, true);
  EXPECT_EQ(look.dx, 0);
  look.motion_event({9, 9}, {103, 96}, true);
  EXPECT_EQ(look.dx, 3);
  EXPECT_EQ(look.dy, -4);
  // Relative mode with a zero relative motion falls back to the position difference.
  look.motion_event({0, 0}, {105, 96});
  // 105 - 103 adds 2 to the 3 already gathered.
  EXPECT_EQ(look.dx, 5);
  look.motion_event({1, 1}, {300, 300});
  // A non-zero relative motion is used as it is, despite the jump in position: 5 + 1 = 6.
  EXPECT_EQ(look.dx, 6);
  EXPECT_EQ(look.dy, -3);
}

TEST(MouseLook, NativeCountsKeepScreenSignAndRoundHalfToEven) {
  MouseLook look(0.125);
  look.capture(true);
  look.add(1, 3);
  // Counts are pixels * sensitivity * 100. The ties are exact because 0.125 is exact in binary:
  // 12.5 goes to 12 and 37.5 to 38. Downward motion stays positive.
  EXPECT_EQ(look.consume_native(), std::make_pair(12, 38));
  EXPECT_FALSE(look.last_sample.has_value());
  look.capture(false);
  look.add(1, 1);
  EXPECT_EQ(look.consume_native(), std::make_pair(0, 0));
}

TEST(MouseLook, SensitivityOutsideItsRangeIsRefused) {
  // NaN fails every ordered comparison, so a plain test for too low or too high would let it
  // through.
  for (double bad : {0.04, 10.01, std::nan(""), static_cast<double>(INFINITY)}) {
    try {
      MouseLook look(bad);
      ADD_FAILURE() << bad;
    } catch (const InvalidValue& error) {
      EXPECT_STREQ(error.what(), "Mouse sensitivity must be between 0.05 and 10");
    }
  }
  EXPECT_NO_THROW(MouseLook(0.05));
  EXPECT_NO_THROW(MouseLook(10));
}

}  // namespace
}  // namespace veltrane
