#pragma once
#include "platform/event.h"

namespace veltrane {

// Waits shorter than this use the high-resolution sleep; longer ones wait on the stop event, so a
// stop is still noticed within this bound.
inline constexpr double SHORT_WAIT = 0.05;

// How `precise_wait` spends a wait of a given length.
enum class WaitKind { none, sleep, event };
WaitKind wait_kind(double seconds);

// Waits `seconds` unless `stopped` is set first (a short wait may run to its end). Returns whether
// `stopped` is set when it returns.
bool precise_wait(Event& stopped, double seconds);

// The input uplink's sample clock: the deadline moves by exactly one period per sample, so the time a
// send takes does not stretch the period. Pure: the caller passes the time in.
class SampleClock {
 public:
  SampleClock(double start, double period);

  // Called after each sample with the current monotonic time; returns how long to wait before the
  // next one (never negative). A sample late by less than a period is followed at once; one more
  // than a period behind restarts the schedule from `now` rather than sending a catch-up burst.
  double next_wait(double now);

  double deadline() const { return deadline_; }
  double period() const { return period_; }

 private:
  double deadline_;
  double period_;
};

}  // namespace veltrane
