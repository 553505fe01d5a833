#include "session/pacing.h"

#include <algorithm>
#include <cmath>

#include "platform/clock.h"

namespace veltrane {

WaitKind wait_kind(double seconds) {
  if (seconds > SHORT_WAIT) return WaitKind::event;
  if (seconds > 0) return WaitKind::sleep;
  return WaitKind::none;
}

bool precise_wait(Event& stopped, double seconds) {
  if (stopped.is_set()) return true;
  switch (wait_kind(seconds)) {
    case WaitKind::event:
      // Event waits are coarse on some systems; fine for anything this long, and a stop cuts it short.
      return stopped.wait(seconds);
    case WaitKind::sleep:
      precise_sleep(seconds);
      break;
    case WaitKind::none:
      break;
  }
  return stopped.is_set();
}

SampleClock::SampleClock(double start, double period) : deadline_(start), period_(period) {}

double SampleClock::next_wait(double now) {
  deadline_ += period_;
  if (deadline_ < now - period_) deadline_ = now;
  return std::max(0.0, deadline_ - now);
}

std::optional<double> input_phase_shift(double send_at, double transit, double input_period, const CaptureGrid& grid,
                                        double lead, double max_step) {
  if (!(input_period > 0.0) || !(grid.period > 0.0) || !std::isfinite(grid.reference)) return std::nullopt;
  const double shorter = std::min(input_period, grid.period);
  const double ratio = std::max(input_period, grid.period) / shorter;
  if (std::abs(ratio - std::round(ratio)) > 0.01 * ratio) return std::nullopt;
  // Every sample has the same place in the shorter cycle, so that cycle is the one to aim in.
  auto wrap = [shorter](double t) {
    double r = std::fmod(t, shorter);
    return r < 0.0 ? r + shorter : r;
  };
  const double phase = wrap(send_at + transit - grid.reference);
  const double target = wrap(-lead);
  double error = wrap(target - phase + shorter / 2.0) - shorter / 2.0;  // the nearer way round
  return std::clamp(error / 2.0, -max_step, max_step);
}

}  // namespace veltrane
