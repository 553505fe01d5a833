#include "session/clock_filter.h"

#include "session/status_document.h"

namespace veltrane {

double ClockFilter::add(double server_time_ms, double sent_ms, double answered_ms) {
  // After a long silence the old samples say nothing about the host now (it may have restarted).
  while (!samples_.empty() && answered_ms - samples_.front().answered_ms > CLOCK_SAMPLE_AGE_MS) samples_.pop_front();
  if (samples_.size() == CLOCK_SAMPLES) samples_.pop_front();
  samples_.push_back({clock_offset(server_time_ms, sent_ms, answered_ms), answered_ms - sent_ms, answered_ms});
  return *offset();
}

const ClockFilter::Sample* ClockFilter::trusted() const {
  const Sample* best = nullptr;
  // On a tie the newer sample wins.
  for (const Sample& sample : samples_) {
    if (!best || sample.round_trip_ms <= best->round_trip_ms) best = &sample;
  }
  return best;
}

std::optional<double> ClockFilter::offset() const {
  const Sample* best = trusted();
  if (!best) return std::nullopt;
  return best->offset_ms;
}

std::optional<double> ClockFilter::round_trip() const {
  const Sample* best = trusted();
  if (!best) return std::nullopt;
  return best->round_trip_ms;
}

}  // namespace veltrane
