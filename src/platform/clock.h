#pragma once
#include <cmath>
#include <cstdint>

namespace veltrane {

// Monotonic time in seconds (steady clock); all program-internal times use it.
double monotonic();
// Monotonic time in whole milliseconds as a double (for host-clock arithmetic).
double monotonic_ms();
// Sleeps on the high-resolution clock; only for the input clock's short waits.
void precise_sleep(double seconds);

// Round to the nearest integer, halves to even (the program's one rounding rule).
inline long long round_half_even(double value) { return static_cast<long long>(std::nearbyint(value)); }

}  // namespace veltrane
