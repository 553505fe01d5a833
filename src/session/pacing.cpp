#include "session/pacing.h"

#include <algorithm>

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

}  // namespace veltrane
