#pragma once
#include <cstddef>
#include <deque>
#include <optional>

namespace veltrane {

// How many recent status exchanges the clock estimate picks from, and how old (local ms) one may be.
inline constexpr std::size_t CLOCK_SAMPLES = 8;
inline constexpr double CLOCK_SAMPLE_AGE_MS = 30000.0;

// The host clock estimate. Each exchange gives an offset by the midpoint rule (the host is taken to
// have answered in the middle of the round trip), wrong by at most half that round trip. Of the
// recent exchanges the one with the shortest round trip is trusted, as network time clients do: a
// reply held up on its way moves its midpoint by half the hold-up, but cannot displace a quick
// sample still in the window. A real step of the host's clock is followed once the samples from
// before it have left the window, or at once by a quicker sample.
class ClockFilter {
 public:
  // Adds one exchange: the host's stamp, and the local times in ms when the request went out and the
  // reply began to arrive. Returns the offset to use from now on (ms to add to the local clock).
  double add(double server_time_ms, double sent_ms, double answered_ms);
  // The current estimate; none before the first exchange.
  std::optional<double> offset() const;
  // The round trip (ms) of the exchange the estimate comes from; none before the first.
  std::optional<double> round_trip() const;

 private:
  struct Sample;
  const Sample* trusted() const;

  struct Sample {
    double offset_ms;
    double round_trip_ms;
    double answered_ms;
  };
  std::deque<Sample> samples_;  // oldest first
};

}  // namespace veltrane
