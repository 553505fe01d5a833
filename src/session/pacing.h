#pragma once
#include <optional>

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

  // Moves the schedule by `seconds` (either way) from the next sample on.
  void shift(double seconds) { deadline_ += seconds; }

  double deadline() const { return deadline_; }
  double period() const { return period_; }

 private:
  double deadline_;
  double period_;
};

// Where the host's captures fall on our clock: one capture instant, and the capture period (s).
struct CaptureGrid {
  double reference = 0.0;
  double period = 0.0;
};

// How far to move the input schedule so that the sample sent at `send_at` reaches the host `lead`
// seconds before one of its captures, `transit` seconds after it leaves. A sample that lands just
// before a capture is drawn at once; one that lands just after waits a whole capture period, and
// with the input and capture ticks at one rate that wait would otherwise stay fixed for the whole
// session at whatever the start made it. Half the error is corrected per sample, at most
// `max_step`, so jitter in the host's stamps does not shake the schedule. None when the two periods
// are not whole multiples of one another, as their phase then drifts by itself.
std::optional<double> input_phase_shift(double send_at, double transit, double input_period, const CaptureGrid& grid,
                                        double lead, double max_step);

}  // namespace veltrane
