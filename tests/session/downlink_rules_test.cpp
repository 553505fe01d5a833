// Decoder thread type, host-clock ages, the per-stream sequence and fell-behind rules, and the
// QUIC path's host timestamps, decoder reuse and diagnostics queueing.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

#include "session/downlink.h"

namespace veltrane {
namespace {

// Auto never picks frame threading, which would show every picture a frame late; an explicit
// mode is taken as given, except frame threading for HEVC, whose decoder a corrupt stream can
// crash in that mode.
TEST(DecoderThreadType, AutoPicksSliceForEveryProfileAndExplicitModesStand) {
  struct Case {
    std::string mode;
    std::string profile;
    int slices;
    std::string expected;
  };
  // The slice count varies without changing the result, and the mode is matched without regard to
  // case. An unknown profile is no error here: an explicit "FRAME" is still taken.
  const Case cases[] = {
      {"auto", "h264-hq444", 2, "SLICE"},   {"AUTO", "h264-hq444", 1, "SLICE"},
      {"auto", "hevc-hq444", 4, "SLICE"},   {"frame", "h264-hq444", 4, "FRAME"},
      {"slice", "hevc-hq444", 1, "SLICE"},  {"Auto", "rgb-lossless", 8, "SLICE"},
      {"aUtO", "rgb-lossless", 1, "SLICE"}, {"FRAME", "hevc-hq444", 1, "SLICE"},
      {"frame", "hevc-hq444", 4, "SLICE"},  {"Frame", "rgb-lossless", 2, "FRAME"},
      {"FRAME", "no-such-profile", 2, "FRAME"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoder_thread_type(c.mode, c.profile, c.slices), c.expected) << c.mode << " " << c.profile << " " << c.slices;
  }
}

TEST(FallbackTcp, MillisecondsRoundHalfToEven) {
  // The ties go to the even neighbour: 12.5 ms gives 12 and 13.5 ms gives 14, where rounding half
  // up would give 13 for the first.
  const std::pair<double, long long> cases[] = {
      {0.0125, 12}, {0.0135, 14}, {0.0127, 13}, {0.0004, 0}, {1.5, 1500},
  };
  for (const auto& [elapsed, expected] : cases) {
    EXPECT_EQ(fallback_tcp_ms(0.0, elapsed), expected) << elapsed;
  }
}

TEST(HostClockAge, StaleBoundaries) {
  // now 1000 ms local, offset 5000: the host clock reads 6000.
  EXPECT_EQ(host_age_ms(5000.0, 1000.0, 5650.0), 350.0);
  // The video limit includes its boundary: 6000 - 5650 = 350 is stale, while 6000 - 5651 = 349 is
  // not.
  EXPECT_TRUE(video_frame_stale(host_age_ms(5000.0, 1000.0, 5650.0))) << "exactly 350 ms is stale";
  EXPECT_FALSE(video_frame_stale(host_age_ms(5000.0, 1000.0, 5651.0)));
  EXPECT_EQ(host_age_ms(std::nullopt, 1000.0, 0.0), 0.0) << "no offset yet: everything is fresh";
  // The audio limit leaves its boundary out: 6000 - 5800 = 200 is played and 201 is dropped.
  EXPECT_FALSE(audio_packet_stale(5000.0, 1000.0, 5800.0)) << "exactly 200 ms is played";
  EXPECT_TRUE(audio_packet_stale(5000.0, 1000.0, 5799.0));
  EXPECT_FALSE(audio_packet_stale(std::nullopt, 1000.0, 0.0));
}

TEST(VideoStreamTracker, AGapFailsBeforeThePacketIsUsed) {
  VideoStreamTracker tracker;
  // The first number sets the start and need not be 0; after that each must be one above the last
  // taken.
  tracker.accept(5);
  tracker.accept(6);
  try {
    tracker.accept(8);
    FAIL() << "a gap must fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), VIDEO_GAP);
  }
  EXPECT_EQ(tracker.reason, ReconnectReason::gap);
  EXPECT_EQ(tracker.last, 6u) << "the refused packet is not taken";
}

TEST(VideoStreamTracker, SequenceNumbersWrapAround) {
  VideoStreamTracker tracker;
  // Numbers are 32 bits wide, so the successor of 4294967295 is 0 and not a gap; reason keeps its
  // starting value.
  tracker.accept(4294967295u);
  EXPECT_NO_THROW(tracker.accept(0));
  EXPECT_EQ(tracker.reason, ReconnectReason::ended);
}

TEST(VideoStreamTracker, FallingBehind) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, int>> packets;  // (published, stale)
    bool behind;
  };
  // The running stale count fails at three. A packet that shows a frame resets it to that packet's
  // own stale count: {0, 2}, {1, 1}, {0, 1} counts 2, 1, 2 and passes, while {0, 2}, {0, 0}, {0,
  // 1} counts 2, 2, 3 and fails.
  const Case cases[] = {
      {"one shown and three stale in one packet", {{1, 3}}, true},
      {"three packets with one stale frame each", {{0, 1}, {0, 1}, {0, 1}}, true},
      {"a shown frame restarts the count", {{0, 1}, {0, 1}, {1, 0}, {0, 1}}, false},
      {"a shown frame restarts at its packet's stale count", {{0, 2}, {1, 1}, {0, 1}}, false},
      {"a packet without frames changes nothing", {{0, 2}, {0, 0}, {0, 0}}, false},
      {"then one more stale frame is too many", {{0, 2}, {0, 0}, {0, 1}}, true},
  };
  for (const auto& c : cases) {
    VideoStreamTracker tracker;
    bool failed = false;
    for (auto [published, stale] : c.packets) {
      tracker.count(published, stale);
      try {
        tracker.check_behind();
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), VIDEO_BEHIND);
        failed = true;
        break;
      }
    }
    EXPECT_EQ(failed, c.behind) << c.name;
    if (failed) {
      EXPECT_EQ(tracker.reason, ReconnectReason::behind) << c.name;
    }
  }
}

}  // namespace
}  // namespace veltrane

namespace veltrane {
namespace {

TEST(HostTimestamp, OnlySigned64BitMillisecondCountsAreTaken) {
  EXPECT_EQ(host_timestamp_ms(0), 0);
  EXPECT_EQ(host_timestamp_ms(123456789), 123456789);
  EXPECT_EQ(host_timestamp_ms(9223372036854775807ull), INT64_MAX);
  // The first is 2^63, one past the largest signed value; converted without the check it would
  // turn negative.
  for (std::uint64_t wire : {9223372036854775808ull, 18446744073709551615ull}) {
    EXPECT_THROW(host_timestamp_ms(wire), InvalidValue) << wire;
  }
}

TEST(QuicDecoder, KeptOrReplacedOnKeyframes) {
  struct Case {
    const char* what;
    bool have_decoder;
    std::optional<std::uint64_t> previous;
    std::uint64_t sequence;
    bool key;
    bool keeps;
  };
  // A decoder is replaced on a keyframe that does not directly follow the previous frame: 5 after
  // 4 keeps it, 9 after 4 does not. A missing previous number counts as a jump, and with no
  // decoder there is nothing to keep.
  const Case cases[] = {
      {"first frame", false, std::nullopt, 0, true, false},
      {"no decoder after a failure", false, 4, 5, false, false},
      {"frame after frame", true, 4, 5, false, true},
      {"keyframe directly after the previous frame", true, 4, 5, true, true},
      {"keyframe after a jump", true, 4, 9, true, false},
      {"keyframe with no previous frame", true, std::nullopt, 9, true, false},
      {"non-keyframe after a jump cannot come from the reassembler, but keeps", true, 4, 9, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keeps_decoder(c.have_decoder, c.previous, c.sequence, c.key), c.keeps) << c.what;
  }
}

TEST(QuicDiagnostics, RepairsStopAtSixteenQueuedRecords) {
  struct Case {
    const char* event;
    std::size_t queued;
    bool admitted;
  };
  // Only repairs are held back: 15 queued records admit one more, 16 do not. The other events
  // listed still get in behind longer queues, so a burst of repairs cannot shut them out.
  const Case cases[] = {
      {"repair", 0, true},     {"repair", 15, true},    {"repair", 16, false},  {"repair", 127, false},
      {"gap", 16, true},       {"fallback", 128, true}, {"recovered", 40, true}, {"recovery_request", 16, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admits_udp_event(c.event, c.queued), c.admitted) << c.event << " behind " << c.queued;
  }
}

TEST(PendingReconnects, ABreakCountsOnlyWhenALaterDocumentShowsTheMatchGoingOn) {
  struct Case {
    const char* what;
    long long documents;  // adopted when settling (the break came after 10)
    long long generation;
    std::string state;
    int reconnects;
    bool still_waiting;
  };
  // The break is noted at document 10. Document 11 may have been on its way already and proves
  // nothing, so 12 is the first that can settle it, and it counts only if the generation is the
  // same and the state is still playing.
  const Case cases[] = {
      {"no document since", 10, 4, "playing", 0, true},
      {"only the one in flight at the break", 11, 4, "playing", 0, true},
      {"a later one, same match", 12, 4, "playing", 1, false},
      {"a later one, next generation", 12, 5, "playing", 0, false},
      {"a later one, match over", 13, 4, "results", 0, false},
  };
  for (const auto& c : cases) {
    PendingReconnects pending;
    pending.note(4, 10, nlohmann::json::array({"tcp_reconnect", 7, 1, 1234}));
    const auto settled = pending.settle(c.documents, c.generation, c.state);
    EXPECT_EQ(settled.reconnects, c.reconnects) << c.what;
    // A record comes out only with a counted break; a break that settles without counting loses
    // its record.
    EXPECT_EQ(settled.records.size(), static_cast<std::size_t>(c.reconnects)) << c.what;
    EXPECT_EQ(pending.empty(), !c.still_waiting) << c.what;
  }
  PendingReconnects two;
  two.note(4, 10);
  two.note(4, 12);
  // The break noted at 10 settles at 12; the one noted at 12 has to wait for 14.
  EXPECT_EQ(two.settle(12, 4, "playing").reconnects, 1) << "each break waits for its own later document";
  EXPECT_EQ(two.settle(14, 4, "playing").reconnects, 1);
}

}  // namespace
}  // namespace veltrane
