/*
 * Turns sampled input into the seven-slot pad vector and does the timing, text and layout
 * arithmetic around it. Slot 0 holds button bits, 1 to 4 the two sticks, 5 and 6 the triggers.
 * Nothing here keeps state or takes a lock, so callers pass in values they have already read. The
 * age functions expect the clock offset that the session's status poll measures.
 */
#include "legacy/legacy_logic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/clock.h"

namespace veltrane::legacy {

namespace {

// These match entries of JOYSTICK_BUTTON_BITS, so space and joystick button 0 both set 4096;
// change them together.
constexpr int SPACE_BIT = 4096, R_BIT = 8192, Q_BIT = 16384, E_BIT = 32768;
constexpr int RETURN_BIT = 16, TAB_BIT = 32, F_BIT = 256;
constexpr double PICTURE_WIDTH = 1280.0, PICTURE_HEIGHT = 720.0;

int held(bool key) { return key ? 1 : 0; }

// A missing axis reads 0.
double axis(const Joystick& joystick, std::size_t index) {
  return index < joystick.axes.size() ? joystick.axes[index] : 0.0;
}

// Clamping first keeps the result within -32767..32767. An axis at 0.5 gives 16383.5, which rounds
// to the even 16384.
int stick(double value) { return static_cast<int>(round_half_even(std::clamp(value, -1.0, 1.0) * STICK)); }

// Maps -1 (released) to 0 and 1 to 255. There is no clamp, so the axis must already lie in -1..1.
int trigger(double value) { return static_cast<int>(round_half_even((value + 1.0) * 127.5)); }

}  // namespace

PadVector legacy_pad(bool focused, const Keys& keys, const MouseButtons& mouse, const Joystick* joystick) {
  PadVector pad{};
  if (!focused) return pad;
  int buttons = 0;
  if (keys.space) buttons |= SPACE_BIT;
  if (keys.r) buttons |= R_BIT;
  if (keys.q) buttons |= Q_BIT;
  if (keys.e) buttons |= E_BIT;
  if (keys.enter) buttons |= RETURN_BIT;
  if (keys.tab) buttons |= TAB_BIT;
  if (keys.f) buttons |= F_BIT;
  pad[1] = (held(keys.d) - held(keys.a)) * STICK;
  pad[2] = (held(keys.w) - held(keys.s)) * STICK;
  pad[3] = (held(keys.right) - held(keys.left)) * STICK;
  // Up must come out positive, hence the negative factor: up alone gives (0 - 1) * -32767 = 32767.
  pad[4] = (held(keys.down) - held(keys.up)) * -STICK;
  pad[5] = (mouse.counts && mouse.right) || keys.left_shift ? TRIGGER : 0;
  pad[6] = (mouse.counts && mouse.left) || keys.left_ctrl ? TRIGGER : 0;
  if (joystick) {
    // A connected joystick overrides the keyboard even at rest: a held D key is lost when axis 0
    // reads 0.
    pad[1] = stick(axis(*joystick, 0));
    pad[2] = stick(-axis(*joystick, 1));
    pad[3] = stick(axis(*joystick, 3));
    pad[4] = stick(-axis(*joystick, 4));
    // The size check matters because a missing axis reads 0, which trigger() would turn into 128,
    // a half-pulled trigger.
    pad[5] = joystick->axes.size() > 2 ? trigger(axis(*joystick, 2)) : 0;
    pad[6] = joystick->axes.size() > 5 ? trigger(axis(*joystick, 5)) : 0;
    // A bit pressed on both sources stays that bit: adding would carry into the next button.
    for (std::size_t i = 0; i < std::size(JOYSTICK_BUTTON_BITS) && i < joystick->buttons.size(); ++i) {
      if (joystick->buttons[i]) buttons |= JOYSTICK_BUTTON_BITS[i];
    }
  }
  pad[0] = buttons;
  return pad;
}

void merge_deflection(PadVector& pad, std::pair<int, int> deflection) {
  if (std::abs(deflection.first) > std::abs(pad[3])) pad[3] = deflection.first;
  if (std::abs(deflection.second) > std::abs(pad[4])) pad[4] = deflection.second;
}

bool too_old(double now_ms, std::optional<double> offset_ms, double stamp_ms, double limit_ms) {
  // Adding the offset turns local time into host time. With now 1000, offset 500 and stamp 1200
  // the age is 300, over a limit of 250; an age equal to the limit still passes.
  return offset_ms && now_ms + *offset_ms - stamp_ms > limit_ms;
}

double frame_age_ms(double now_ms, std::optional<double> offset_ms, double frame_timestamp) {
  if (!offset_ms || frame_timestamp == 0) return 0;
  // The offset is an estimate, so a fresh stamp can seem to lie in the future; that counts as age
  // 0.
  return std::max(0.0, now_ms + *offset_ms - frame_timestamp);
}

std::string stats_text(double elapsed, long long received, long long displayed, long long bytes, double age_ms) {
  const double seconds = elapsed > 0 ? elapsed : 1.0;
  // 1,250,000 bytes over 2 seconds make 5.0 Mbps.
  const double mbps = static_cast<double>(bytes) * 8.0 / seconds / 1000000.0;
  char text[160];
  std::snprintf(text, sizeof text, "%lld receive / %lld display FPS | %.1f Mbps | ~%lld ms frame age",
                round_half_even(static_cast<double>(received) / seconds),
                round_half_even(static_cast<double>(displayed) / seconds), mbps, round_half_even(age_ms));
  return text;
}

Placement fit_picture(int window_width, int window_height) {
  // The tighter side decides: a 1000x1000 window gives scale 0.78125, so a 1000x562 picture at y =
  // 219.
  const double scale = std::min(window_width / PICTURE_WIDTH, window_height / PICTURE_HEIGHT);
  Placement place;
  place.w = std::max(1, static_cast<int>(PICTURE_WIDTH * scale));
  place.h = std::max(1, static_cast<int>(PICTURE_HEIGHT * scale));
  place.x = (window_width - place.w) / 2;
  place.y = (window_height - place.h) / 2;
  return place;
}

std::string window_caption(std::string_view mouse_mode) {
  return "Veltrane client 0.5 (" + std::string(mouse_mode) + ") \u2014 F1 releases mouse; F2 stats; M mute";
}

}  // namespace veltrane::legacy
