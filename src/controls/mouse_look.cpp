/*
 * Gathers pointer motion into running counts and turns them into a stick deflection or scaled raw
 * counts. motion_event and add only collect while capture is on; both consume forms and
 * consume_native drain the same dx and dy, so each count is delivered once, through whichever is
 * called first.
 */
#include "controls/mouse_look.h"

#include <algorithm>
#include <cmath>

#include "controls/client_controls.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace veltrane {

namespace {
constexpr double NOMINAL_INTERVAL = 1.0 / 30.0;
constexpr double MIN_INTERVAL = 0.005;
constexpr double MAX_INTERVAL = 0.25;
constexpr double SPEED_SCALE = 0.035;
constexpr double NATIVE_SCALE = 100.0;
}  // namespace

MouseLook::MouseLook(double sensitivity_) : sensitivity(sensitivity_) {
  // NaN passes both range comparisons, so the finite test is what refuses it.
  if (!std::isfinite(sensitivity_) || sensitivity_ < 0.05 || sensitivity_ > 10.0) {
    throw InvalidValue("Mouse sensitivity must be between 0.05 and 10");
  }
}

void MouseLook::capture(bool on) {
  enabled = on;
  dx = 0;
  dy = 0;
  // With no remembered position, the first absolute event after a capture counts as no movement
  // instead of a jump.
  last_sample.reset();
  last_position.reset();
}

void MouseLook::motion_event(std::pair<int, int> relative, std::pair<int, int> position, bool absolute) {
  if (!enabled) return;
  long long mx = relative.first;
  long long my = relative.second;
  if (absolute || (mx == 0 && my == 0)) {
    if (last_position) {
      mx = static_cast<long long>(position.first) - last_position->first;
      my = static_cast<long long>(position.second) - last_position->second;
    } else {
      mx = 0;
      my = 0;
    }
  }
  last_position = position;
  add(static_cast<int>(mx), static_cast<int>(my));
}

void MouseLook::add(int mx, int my) {
  if (!enabled) return;
  dx += mx;
  dy += my;
}

std::pair<int, int> MouseLook::consume() { return consume(monotonic()); }

std::pair<int, int> MouseLook::consume(double now) {
  // The clamp keeps a tiny or very long gap between samples from distorting the speed; the first
  // sample has no gap to measure and assumes 1/30 s.
  double elapsed = last_sample ? std::clamp(now - *last_sample, MIN_INTERVAL, MAX_INTERVAL) : NOMINAL_INTERVAL;
  last_sample = now;
  const double x = static_cast<double>(dx);
  const double y = static_cast<double>(dy);
  dx = 0;
  dy = 0;
  if (!enabled) return {0, 0};
  const double distance = std::sqrt(x * x + y * y);
  if (distance == 0) return {0, 0};
  const double divisor = elapsed * 30.0;
  const double rate = std::min(1.0, distance * sensitivity * SPEED_SCALE / divisor);
  // Any movement starts at the dead-zone edge. At sensitivity 1 and 1/30 s, counts (6, 8) give
  // distance 10, rate 0.35 and magnitude 17116.3, hence (10270, -13693).
  const double magnitude = DEADZONE + (STICK_MAX - DEADZONE) * rate;
  auto clamp_axis = [](long long v) { return static_cast<int>(std::clamp<long long>(v, -STICK_MAX, STICK_MAX)); };
  return {clamp_axis(round_half_even(magnitude * x / distance)), clamp_axis(round_half_even(-magnitude * y / distance))};
}

std::pair<int, int> MouseLook::consume_native() {
  const double x = static_cast<double>(dx);
  const double y = static_cast<double>(dy);
  dx = 0;
  dy = 0;
  if (!enabled) return {0, 0};
  auto scaled = [this](double v) {
    // Counts are later wrapped to 32 bits by the caller; keep the value itself in int range here.
    const double raw = std::nearbyint(v * sensitivity * NATIVE_SCALE);
    return static_cast<int>(std::clamp(raw, -2147483647.0, 2147483647.0));
  };
  return {scaled(x), scaled(y)};
}

}  // namespace veltrane
