// When a sender of DATAGRAM frames probes a silent path on its own, and how much of its window
// datagrams leave free for it.
#include <gtest/gtest.h>

#include <cstdint>

#include "udp/path_probe.h"

namespace veltrane {
namespace {

constexpr std::uint64_t MS = 1'000'000;
constexpr std::uint64_t PACKET = 1200;

TEST(PathProbe, DatagramsLeaveRoomForProbesButNeverStarveASmallWindow) {
  struct Case {
    std::uint64_t in_flight, cwnd;
    bool fits;
    const char* why;
  };
  const Case cases[] = {
      {0, 100'000, true, "empty window"},
      {100'000 - 5 * PACKET, 100'000, true, "one packet and the reserve of four left"},
      {100'000 - 5 * PACKET + 1, 100'000, false, "the packet would eat into the reserve"},
      {99'000, 100'000, false, "the reserve is for probes only"},
      // After a collapse to the minimum window the reserve shrinks to a quarter of it, so video
      // still moves a packet at a time.
      {0, 2 * PACKET, true, "collapsed window, nothing in flight"},
      {PACKET / 2, 2 * PACKET, true, "collapsed window, a quarter still free after the packet"},
      {PACKET, 2 * PACKET, false, "collapsed window, the packet would leave no room"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(datagram_fits(c.in_flight, c.cwnd), c.fits) << c.why;
  }
  EXPECT_EQ(probe_reserve(100'000), 4 * PACKET);
  EXPECT_EQ(probe_reserve(2 * PACKET), PACKET / 2);
}

TEST(PathProbe, ProbesOnAFixedIntervalOnceThePeerIsSilentLongerThanItsProbeTimeout) {
  const std::uint64_t received = 1000 * MS;
  const std::uint64_t pto = 28 * MS;  // loopback: round trip plus the peer's acknowledgement delay
  struct Case {
    std::uint64_t in_flight, last_probe, pto;
    std::uint64_t due;
    const char* why;
  };
  const Case cases[] = {
      {0, 0, pto, UINT64_MAX, "nothing in flight: an idle path is not probed"},
      {5000, 0, pto, received + 28 * MS, "first probe once silent for the probe timeout"},
      {5000, 0, 2 * MS, received + 15 * MS, "never sooner than the floor, however short the round trip"},
      {5000, received + 28 * MS, pto, received + 33 * MS, "then one every interval, not doubling"},
      {5000, received + 200 * MS, pto, received + 205 * MS, "still every interval deep into an outage"},
      {5000, received - 1 * MS, pto, received + 28 * MS, "a probe before the last arrival starts nothing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_probe_at(c.in_flight, received, c.last_probe, c.pto), c.due) << c.why;
  }
}

}  // namespace
}  // namespace veltrane
