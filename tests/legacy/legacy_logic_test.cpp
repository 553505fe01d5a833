// The legacy client's pure parts: the pad vector, the media age checks, statistics and placement.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "legacy/legacy_logic.h"

namespace veltrane::legacy {
namespace {

// In a PadVector index 0 holds the button bits, 1 to 4 the stick axes from -32767 to 32767, and 5
// and 6 the triggers from 0 to 255.
TEST(LegacyPad, FromKeysMouseAndJoystick) {
  Keys movement;
  movement.d = true;
  movement.w = true;
  movement.up = true;
  movement.left = true;
  Keys buttons;
  buttons.space = buttons.r = buttons.q = buttons.e = buttons.enter = buttons.tab = buttons.f = true;
  Keys triggers;
  triggers.left_ctrl = true;
  triggers.left_shift = true;
  // Space sets the same bit, 4096, as the first joystick button. Pressing both must OR to 4096;
  // adding them would give 8192, a different button.
  Keys jump;
  jump.space = true;
  Keys up_and_down;
  up_and_down.up = up_and_down.down = true;

  // Axis 0.5 becomes 0.5 * 32767 = 16383.5, rounded to 16384. Axis 1 is negated, so -1.0 gives
  // 32767. A trigger maps -1..1 onto 0..255, so 0.0 on axis 2 gives 127.5, rounded to 128.
  const Joystick three_axes{{0.5, -1.0, 0.0}, {}};
  // 1.2 is clamped to 1 before scaling, so it gives 32767. With six axes, axes 3 and 4 feed the
  // second stick, the latter negated, and axis 5 feeds the last trigger, where -1.0 means released
  // and gives 0.
  const Joystick full{{1.2, 0.5, 1.0, -0.5, -1.0, -1.0}, {true, false, false, false, true, true, true, true}};
  // A joystick without axes still counts as present: it zeroes the sticks and triggers that the
  // keys would have set.
  const Joystick no_axes{{}, {true}};
  const Joystick half{{0.5, 0.25, -1.0, 0.0, 0.0, 0.0}, {}};

  struct Case {
    const char* name;
    bool focused;
    Keys keys;
    // The third flag says whether the mouse is captured. Without it the two buttons do nothing, so
    // clicks meant for the window never pull a trigger.
    MouseButtons mouse;
    const Joystick* joystick;
    PadVector expected;
  };
  const Case cases[] = {
      {"nothing", true, {}, {}, nullptr, {0, 0, 0, 0, 0, 0, 0}},
      {"movement keys, Up is positive", true, movement, {}, nullptr, {0, 32767, 32767, -32767, 32767, 0, 0}},
      {"opposite keys cancel", true, up_and_down, {}, nullptr, {0, 0, 0, 0, 0, 0, 0}},
      {"button keys", true, buttons, {}, nullptr, {4096 | 8192 | 16384 | 32768 | 16 | 32 | 256, 0, 0, 0, 0, 0, 0}},
      {"ctrl and shift are the triggers", true, triggers, {}, nullptr, {0, 0, 0, 0, 0, 255, 255}},
      {"mouse buttons while captured", true, {}, {true, true, true}, nullptr, {0, 0, 0, 0, 0, 255, 255}},
      {"mouse buttons not captured", true, {}, {true, true, false}, nullptr, {0, 0, 0, 0, 0, 0, 0}},
      {"unfocused gives zeros", false, buttons, {true, true, true}, &full, {0, 0, 0, 0, 0, 0, 0}},
      {"joystick with three axes: lt from axis 2, rt 0", true, {}, {}, &three_axes, {0, 16384, 32767, 0, 0, 128, 0}},
      {"six axes clamped, buttons mapped", true, {}, {}, &full,
       {4096 | 256 | 512 | 32 | 16, 32767, -16384, -16384, 32767, 255, 0}},
      {"missing axes read 0, triggers 0", true, movement, {}, &no_axes, {4096, 0, 0, 0, 0, 0, 0}},
      {"joystick sticks replace the keys' values", true, movement, {}, &half, {0, 16384, -8192, 0, 0, 0, 128}},
      {"same button on both sources stays one bit", true, jump, {}, &no_axes, {4096, 0, 0, 0, 0, 0, 0}},
      {"joystick sticks replace the keyboard triggers too", true, triggers, {}, &three_axes, {0, 16384, 32767, 0, 0, 128, 0}},
  };
  // Focus outranks all input. After that, joystick sticks and triggers replace those of the keys,
  // while buttons from both sources are combined.
  for (const auto& c : cases) {
    EXPECT_EQ(legacy_pad(c.focused, c.keys, c.mouse, c.joystick), c.expected) << c.name;
  }
}

// Each axis is judged by itself, by magnitude and in place. Replacement needs a strictly larger
// magnitude: 9000 against -9000 is a tie, so the pad's value stays.
TEST(LegacyPad, MouseLookReplacesAStickAxisOnlyWhenLarger) {
  struct Case {
    PadVector pad;
    std::pair<int, int> deflection;
    int rx, ry;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0}, {9000, -9000}, 9000, -9000},
      {{0, 0, 0, 32767, -32767, 0, 0}, {9000, 9000}, 32767, -32767},
      {{0, 0, 0, 9000, 0, 0, 0}, {-9000, 0}, 9000, 0},  // equal magnitude keeps the key's value
  };
  for (const auto& c : cases) {
    PadVector pad = c.pad;
    merge_deflection(pad, c.deflection);
    EXPECT_EQ(pad[3], c.rx);
    EXPECT_EQ(pad[4], c.ry);
  }
}

// The offset is host time minus local time, so age is now + offset - stamp. A stamp of 1249 gives
// 1000 + 500 - 1249 = 251, over the limit of 250, while 1250 gives exactly 250 and is kept.
TEST(LegacyMedia, AgeChecksNeedTheHostClock) {
  struct Case {
    double now;
    std::optional<double> offset;
    double stamp;
    double limit;
    bool old;
  };
  const Case cases[] = {
      {1000, std::nullopt, 0, 250, false},  // no status reply yet: nothing is dropped
      {1000, 500, 1250, 250, false},       // exactly at the limit
      {1000, 500, 1249, 250, true},
      {1000, 500, 1400, 150, false},
      {1000, 500, 1349, 150, true},
  };
  for (const auto& c : cases) EXPECT_EQ(too_old(c.now, c.offset, c.stamp, c.limit), c.old) << c.stamp;
  EXPECT_EQ(frame_age_ms(1000, std::nullopt, 900), 0);
  // A zero stamp means no age, although the formula would give 1000 here.
  EXPECT_EQ(frame_age_ms(1000, 0, 0), 0);
  EXPECT_EQ(frame_age_ms(1000, 100, 1040), 60);
  EXPECT_EQ(frame_age_ms(1000, 100, 1200), 0);  // a stamp ahead of the estimate is no age
}

TEST(LegacyStats, LineOfRatesAndAge) {
  EXPECT_EQ(stats_text(1.0, 30, 29, 1250000, 42.4), "30 receive / 29 display FPS | 10.0 Mbps | ~42 ms frame age");
  EXPECT_EQ(stats_text(2.0, 61, 59, 500000, 0), "30 receive / 30 display FPS | 2.0 Mbps | ~0 ms frame age");
  EXPECT_EQ(stats_text(1.0, 0, 0, 0, 12.5), "0 receive / 0 display FPS | 0.0 Mbps | ~12 ms frame age");
}

// The tighter side sets the size and the rest is split evenly. 1600x720 is limited by its height:
// 720 * 16 / 9 = 1280 wide, leaving 320, so x is 160. Even a 1x1 window must give a picture of at
// least one pixel each way.
TEST(LegacyWindow, PictureFitsCentredAtSixteenByNine) {
  struct Case {
    int w, h;
    Placement place;
  };
  const Case cases[] = {
      {1280, 720, {0, 0, 1280, 720}},
      {1000, 700, {0, 69, 1000, 562}},
      {1600, 720, {160, 0, 1280, 720}},
      {1, 1, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_picture(c.w, c.h), c.place) << c.w << "x" << c.h;
  EXPECT_EQ(window_caption("recenter"), "Veltrane client 0.5 (recenter) \u2014 F1 releases mouse; F2 stats; M mute");
}

}  // namespace
}  // namespace veltrane::legacy
