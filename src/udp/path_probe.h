#pragma once

// When a QUIC sender of DATAGRAM frames probes a silent path on its own.
//
// The library's probe timeout doubles on every expiry while nothing is acknowledged, so after an
// outage of a few hundred milliseconds the first packet that could reach the peer may leave only
// a whole outage-length later. A sender that keeps a little of its congestion window free can send
// a small retransmittable packet of its own on a short, fixed interval while the peer is silent:
// the first one to arrive after the path comes back gets acknowledged at once (it opens a gap in
// the peer's packet numbers), which declares the packets lost in the outage and frees the window.
//
// Pure: times are nanoseconds on one monotonic clock, passed in.

#include <algorithm>
#include <cstdint>

namespace veltrane {

struct PathProbeTiming {
  std::uint64_t packet_size = 1200;
  // Window room kept free for probes while datagrams are written: at most this many packets, and
  // never more than a quarter of the window, so that a collapsed window still carries video.
  std::uint64_t reserve_packets = 4;
  // How long the peer must be silent, with data in flight, before probing starts: at least this,
  // and at least the library's own first probe timeout (round trip, its variation and the peer's
  // acknowledgement delay), so that a peer that merely delays its acknowledgement is left alone.
  std::uint64_t quiet_min_ns = 15'000'000;
  std::uint64_t interval_ns = 5'000'000;
};

// Bytes of the window that datagrams must leave free.
inline std::uint64_t probe_reserve(std::uint64_t cwnd, const PathProbeTiming& timing = {}) {
  return std::min(timing.reserve_packets * timing.packet_size, cwnd / 4);
}

// Whether one more full packet of datagrams fits without eating into the reserve.
inline bool datagram_fits(std::uint64_t bytes_in_flight, std::uint64_t cwnd, const PathProbeTiming& timing = {}) {
  return bytes_in_flight + timing.packet_size + probe_reserve(cwnd, timing) <= cwnd;
}

// How long the peer must have been silent before the path counts as down.
inline std::uint64_t probe_quiet_after(std::uint64_t probe_timeout_ns, const PathProbeTiming& timing = {}) {
  return std::max(timing.quiet_min_ns, probe_timeout_ns);
}

// The time at which the next probe is due, or UINT64_MAX when none is: nothing in flight (an idle
// path is not a lost one), or the peer heard from recently enough. `last_probe` is 0 before any.
inline std::uint64_t next_probe_at(std::uint64_t bytes_in_flight, std::uint64_t last_received,
                                   std::uint64_t last_probe, std::uint64_t probe_timeout_ns,
                                   const PathProbeTiming& timing = {}) {
  if (bytes_in_flight == 0) return UINT64_MAX;
  std::uint64_t silent_from = last_received + probe_quiet_after(probe_timeout_ns, timing);
  if (last_probe < last_received) return silent_from;
  return std::max(silent_from, last_probe + timing.interval_ns);
}

}  // namespace veltrane
