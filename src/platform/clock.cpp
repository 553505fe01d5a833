/*
 * Reads the steady clock as fractional seconds or milliseconds, and sleeps for fractional seconds,
 * returning at once for zero or less.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace veltrane {

double monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double monotonic_ms() { return monotonic() * 1000.0; }

void precise_sleep(double seconds) {
  if (seconds <= 0) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace veltrane
