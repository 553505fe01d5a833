#pragma once
// Waiting for what another thread or process does: a bounded poll, never a fixed sleep.
#include <chrono>
#include <functional>
#include <thread>

#include "platform/clock.h"

namespace veltrane::testing {

// Looks at `done` every few milliseconds until it holds or `seconds` pass; returns whether it held.
// One last look at the deadline, so a condition met just then still counts.
inline bool eventually(const std::function<bool()>& done, double seconds = 10.0) {
  const double until = monotonic() + seconds;
  while (monotonic() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace veltrane::testing
