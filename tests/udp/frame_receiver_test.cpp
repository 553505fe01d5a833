#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "udp/frame_receiver.h"
#include "udp/frame_test_support.h"
#include "udp/protocol.h"

namespace veltrane {
namespace {

using testing::all_parts;
using testing::make_payload;
using Datagram = std::vector<std::uint8_t>;
using Logged = std::tuple<std::string, std::uint64_t, std::int64_t>;

// A receiver with its diagnostics recorded.
struct Fixture {
  FrameReceiver receiver;
  std::vector<Logged> events;
  Fixture() {
    receiver.log = [this](std::string_view event, std::uint64_t sequence, std::int64_t value) {
      events.emplace_back(std::string(event), sequence, value);
    };
  }
  void feed(const std::vector<Datagram>& datagrams, double now) {
    for (const auto& d : datagrams) receiver.receive(d, now);
  }
  // Sends a whole frame, optionally leaving out some datagram positions.
  void frame(std::uint32_t sequence, std::size_t size, bool key, double now, std::vector<std::size_t> skip = {}) {
    const auto payload = make_payload(size, sequence);
    const auto parts = all_parts(sequence, 1000 + sequence, payload, key);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (std::find(skip.begin(), skip.end(), i) == skip.end()) receiver.receive(parts[i], now);
    }
  }
  std::optional<std::uint64_t> next(double now) {
    auto out = receiver.next_frame(now);
    if (!out) return std::nullopt;
    return out->sequence;
  }
};

Datagram header_only(FragmentHeader header, std::size_t body) {
  Datagram d(FRAME_HEADER_SIZE + body, 0);
  encode_fragment_header(header, d.data());
  return d;
}

// Datagrams that must be refused, each offered to a fresh receiver: none may create a record.
TEST(FrameReceiver, DropsMalformedDatagrams) {
  auto parity_with_tail = [](std::uint16_t tail) {
    Datagram d = header_only({1, 0, 2, 2, 1}, TAIL_SIZE + CHUNK);
    d[17] = static_cast<std::uint8_t>(tail >> 8);
    d[18] = static_cast<std::uint8_t>(tail);
    return d;
  };
  const std::vector<std::pair<const char*, Datagram>> cases = {
      {"empty", {}},
      {"header only", header_only({1, 0, 0, 1, 1}, 0)},
      {"too long", header_only({1, 0, 0, 1, 1}, CHUNK + TAIL_SIZE + 1)},
      {"count 0", header_only({1, 0, 0, 0, 1}, 10)},
      {"count 2049", header_only({1, 0, 0, 2049, 1}, CHUNK)},
      {"key 2", header_only({1, 0, 0, 1, 2}, 10)},
      {"parity of a single-fragment frame", header_only({1, 0, 1, 1, 1}, CHUNK + TAIL_SIZE)},
      {"parity index past the groups", header_only({1, 0, 3, 2, 1}, CHUNK + TAIL_SIZE)},
      {"parity of 1118 bytes", header_only({1, 0, 2, 2, 1}, CHUNK + 1)},
      {"parity tail 0", parity_with_tail(0)},
      {"parity tail 1101", parity_with_tail(1101)},
      {"data of 1101 bytes", header_only({1, 0, 1, 2, 1}, CHUNK + 1)},
      {"short data that is not last", header_only({1, 0, 0, 2, 1}, CHUNK - 1)},
  };
  for (const auto& [what, datagram] : cases) {
    SCOPED_TRACE(what);
    FrameReceiver receiver;
    receiver.receive(datagram, 0.0);
    EXPECT_EQ(receiver.partial_count(), 0u);
    EXPECT_EQ(receiver.complete_count(), 0u);
  }
  // The accepted neighbours of those limits.
  FrameReceiver receiver;
  receiver.receive(parity_with_tail(1100), 0.0);
  receiver.receive(header_only({2, 0, 1, 2, 1}, 1), 0.0);
  receiver.receive(header_only({3, 0, 2047, 2048, 0}, CHUNK), 0.0);
  EXPECT_EQ(receiver.partial_count(), 3u);
}

TEST(FrameReceiver, SingleFragmentFrameCompletesAtOnce) {
  Fixture f;
  const auto payload = make_payload(1100);
  const auto parts = all_parts(4, 77, payload, true);
  ASSERT_EQ(parts.size(), 1u);
  f.receiver.receive(parts[0], 0.0);
  EXPECT_EQ(f.receiver.complete_count(), 1u);
  const auto frame = f.receiver.next_frame(0.0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->sequence, 4u);
  EXPECT_EQ(frame->timestamp, 77u);
  EXPECT_TRUE(frame->key);
  EXPECT_TRUE(std::equal(frame->payload.begin(), frame->payload.end(), payload.begin(), payload.end()));
  EXPECT_EQ(f.receiver.resyncs, 0u);
  EXPECT_TRUE(f.events.empty());  // out of sequence to keyframe: no resync, no gap
}

// Which single lost datagram, for frames with a short and a full last slice.
TEST(FrameReceiver, RepairsOneLossPerGroupToTheExactFrame) {
  for (std::size_t size : {1101u, 3000u, 14000u, 25u * 1100u, 25u * 1100u - 7u}) {
    const auto payload = make_payload(size);
    const auto parts = all_parts(1, 5, payload, true);
    const std::size_t n = (size + CHUNK - 1) / CHUNK;
    for (std::size_t lost = 0; lost < n; ++lost) {
      SCOPED_TRACE(std::to_string(size) + " lost " + std::to_string(lost));
      Fixture f;
      // Parity first for odd positions, so both an early and a late parity get exercised.
      std::vector<std::size_t> order;
      if (lost % 2) {
        for (std::size_t i = n; i < parts.size(); ++i) order.push_back(i);
        for (std::size_t i = 0; i < n; ++i) order.push_back(i);
      } else {
        for (std::size_t i = 0; i < parts.size(); ++i) order.push_back(i);
      }
      for (std::size_t i : order) {
        if (i != lost) f.receiver.receive(parts[i], 0.0);
      }
      const auto frame = f.receiver.next_frame(0.0);
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->payload.size(), size);
      EXPECT_TRUE(std::equal(frame->payload.begin(), frame->payload.end(), payload.begin()));
      // An early parity may also repair members that were merely late; the lost one must be among them.
      const Logged repaired{"repair", 1, static_cast<std::int64_t>(lost)};
      if (lost % 2) {
        EXPECT_NE(std::find(f.events.begin(), f.events.end(), repaired), f.events.end());
      } else {
        EXPECT_EQ(f.events, std::vector<Logged>{repaired});
      }
    }
  }
}

TEST(FrameReceiver, TwoLossesInOneGroupNeverCompleteAndExpire) {
  Fixture f;
  // 14,000 bytes: group 0 holds 0, 2, 4, ...; lose 0 and 2.
  f.frame(1, 14000, true, 0.0, {0, 2});
  EXPECT_EQ(f.receiver.complete_count(), 0u);
  EXPECT_FALSE(f.next(0.28));
  EXPECT_TRUE(f.receiver.has_partial(1));
  EXPECT_FALSE(f.next(0.2801));
  EXPECT_FALSE(f.receiver.has_partial(1));
  EXPECT_TRUE(f.events.empty());
}

TEST(FrameReceiver, ContradictingDatagramIsDropped) {
  Fixture f;
  const auto payload = make_payload(3000);
  const auto parts = all_parts(1, 5, payload, true);
  f.receiver.receive(parts[0], 0.0);
  for (auto other : {all_parts(1, 6, payload, true), all_parts(1, 5, payload, false),
                     all_parts(1, 5, make_payload(4000), true)}) {
    f.receiver.receive(other[1], 0.0);
  }
  f.receiver.receive(parts[2], 0.0);
  EXPECT_EQ(f.receiver.complete_count(), 0u);  // fragment 1 still missing
  f.receiver.receive(parts[1], 0.0);
  const auto frame = f.receiver.next_frame(0.0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->timestamp, 5u);
  EXPECT_TRUE(std::equal(frame->payload.begin(), frame->payload.end(), payload.begin(), payload.end()));
}

TEST(FrameReceiver, SeventhPartialEvictsTheFirstInserted) {
  Fixture f;
  for (std::uint32_t s : {9, 3, 8, 2, 7, 1}) f.frame(s, 3000, false, 0.0, {2, 3});
  EXPECT_EQ(f.receiver.partial_count(), 6u);
  f.frame(5, 3000, false, 0.0, {2, 3});
  EXPECT_EQ(f.receiver.partial_count(), 6u);
  EXPECT_FALSE(f.receiver.has_partial(9));
  EXPECT_TRUE(f.receiver.has_partial(1));
  EXPECT_TRUE(f.receiver.has_partial(5));
}

TEST(FrameReceiver, NinthCompleteDiscardsTheLowestEvenWhenNewIsLower) {
  Fixture f;
  for (std::uint32_t s = 10; s < 18; ++s) f.frame(s, 500, false, 0.0);
  EXPECT_EQ(f.receiver.complete_count(), 8u);
  f.frame(3, 500, false, 0.0);
  EXPECT_EQ(f.receiver.complete_count(), 8u);
  EXPECT_FALSE(f.receiver.has_complete(10));
  EXPECT_TRUE(f.receiver.has_complete(3));
}

TEST(FrameReceiver, InSequenceFramesFollowInOrder) {
  Fixture f;
  f.frame(5, 3000, true, 0.0);
  f.frame(7, 3000, false, 0.0);
  f.frame(6, 3000, false, 0.0);
  EXPECT_EQ(f.next(0.0), 5u);
  EXPECT_EQ(f.next(0.0), 6u);
  EXPECT_EQ(f.next(0.0), 7u);
  EXPECT_FALSE(f.next(0.0));
  EXPECT_EQ(f.receiver.resyncs, 0u);
}

TEST(FrameReceiver, MissingFrameGivesGraceThenGapAndOnlyAKeyframeRestarts) {
  Fixture f;
  f.frame(10, 3000, true, 0.0);
  EXPECT_EQ(f.next(0.0), 10u);
  f.frame(11, 3000, false, 0.0, {0, 1});  // two losses in one group: never completes
  f.frame(12, 3000, false, 0.0);
  EXPECT_FALSE(f.next(0.0));
  EXPECT_EQ(f.receiver.gap_since(), 0.0);
  EXPECT_FALSE(f.next(0.024));
  EXPECT_EQ(f.receiver.sequence, 10u);
  EXPECT_EQ(f.receiver.resyncs, 0u);
  EXPECT_FALSE(f.next(0.025));
  EXPECT_FALSE(f.receiver.sequence);
  EXPECT_EQ(f.receiver.resyncs, 1u);
  EXPECT_EQ(f.receiver.missing_sequence, 11u);
  EXPECT_EQ(f.events, (std::vector<Logged>{{"gap", 11, 2}}));
  EXPECT_FALSE(f.next(0.030));  // 12 is not a keyframe
  f.frame(13, 3000, false, 0.030);
  EXPECT_FALSE(f.next(0.040));
  EXPECT_EQ(f.receiver.resyncs, 1u);  // out of sequence, the grace passing again changes nothing
  f.frame(14, 3000, true, 0.050);
  EXPECT_EQ(f.next(0.0605), 14u);
  EXPECT_EQ(f.events.back(), (Logged{"recovered", 14, 35}));
  EXPECT_EQ(f.receiver.complete_count(), 0u);  // 12 and 13 went with it
  EXPECT_EQ(f.receiver.resyncs, 1u);
}

TEST(FrameReceiver, NewerKeyframeJumpsAtOnceWithResync) {
  Fixture f;
  f.frame(1, 3000, true, 0.0);
  EXPECT_EQ(f.next(0.0), 1u);
  f.frame(3, 3000, false, 0.0);
  f.frame(4, 3000, true, 0.0);
  f.frame(6, 3000, true, 0.0);
  EXPECT_EQ(f.next(0.01), 6u);
  EXPECT_EQ(f.receiver.resyncs, 1u);
  EXPECT_EQ(f.receiver.missing_sequence, 2u);
  EXPECT_EQ(f.events, (std::vector<Logged>{{"gap", 2, -1}, {"recovered", 6, 0}}));
  EXPECT_EQ(f.receiver.complete_count(), 0u);
  // Everything up to the handed-out frame is dropped on arrival.
  f.frame(5, 3000, true, 0.02);
  f.frame(6, 3000, true, 0.02);
  EXPECT_EQ(f.receiver.partial_count() + f.receiver.complete_count(), 0u);
}

// The receive loop skips its pause while this holds, so it must hold exactly when a frame would
// be handed out.
TEST(FrameReceiver, TellsWhetherAFrameWaitsToBeHandedOut) {
  Fixture f;
  EXPECT_FALSE(f.receiver.frame_ready());
  f.frame(5, 3000, false, 0.0);
  EXPECT_FALSE(f.receiver.frame_ready()) << "an interframe cannot start the stream";
  f.frame(6, 3000, true, 0.0);
  EXPECT_TRUE(f.receiver.frame_ready());
  EXPECT_EQ(f.next(0.0), 6u);
  f.frame(7, 3000, false, 0.0);
  f.frame(8, 3000, false, 0.0);  // both completed while 6 was decoding
  EXPECT_TRUE(f.receiver.frame_ready());
  EXPECT_EQ(f.next(0.0), 7u);
  EXPECT_TRUE(f.receiver.frame_ready()) << "8 is next in line and whole";
  EXPECT_EQ(f.next(0.0), 8u);
  EXPECT_FALSE(f.receiver.frame_ready());
  f.frame(10, 3000, false, 0.0);
  EXPECT_FALSE(f.receiver.frame_ready()) << "9 is missing";
  EXPECT_FALSE(f.next(0.0));
  f.frame(11, 3000, true, 0.0);
  EXPECT_TRUE(f.receiver.frame_ready()) << "a newer keyframe may jump the gap";
  EXPECT_EQ(f.next(0.0), 11u);
  EXPECT_FALSE(f.receiver.frame_ready());
}

// Leaving sequence must not let a late, older keyframe through: it would show an older picture.
TEST(FrameReceiver, OutOfSequenceNeverGoesBackBelowAFrameHandedOut) {
  Fixture f;
  f.frame(10, 3000, true, 0.0);
  EXPECT_EQ(f.next(0.0), 10u);
  f.receiver.resync(0.0);
  f.receiver.sequence.reset();  // as the owner does after a rejected frame
  f.frame(8, 3000, true, 0.01);
  f.frame(10, 3000, true, 0.01);
  EXPECT_EQ(f.receiver.partial_count() + f.receiver.complete_count(), 0u);
  EXPECT_FALSE(f.next(0.02));
  f.frame(12, 3000, true, 0.03);
  EXPECT_EQ(f.next(0.03), 12u);
}

TEST(FrameReceiver, GapForAnExpiredOrEvictedFrameCarriesMinusOne) {
  Fixture f;
  f.frame(1, 3000, true, 0.0);
  EXPECT_EQ(f.next(0.0), 1u);
  f.frame(2, 3000, false, 0.0, {1, 2});  // partial, 2 missing of 3
  f.receiver.resync(0.1);
  EXPECT_EQ(f.events.back(), (Logged{"gap", 2, 2}));
  EXPECT_FALSE(f.next(0.5));  // frame 2 expired
  f.receiver.resync(0.5);
  EXPECT_EQ(f.events.back(), (Logged{"gap", 2, -1}));
  EXPECT_EQ(f.receiver.resyncs, 2u);
  EXPECT_EQ(f.receiver.sequence, 1u);  // resync alone leaves it
}

TEST(FrameReceiver, ResyncOutOfSequenceOnlyCounts) {
  Fixture f;
  f.receiver.resync(1.0);
  EXPECT_EQ(f.receiver.resyncs, 1u);
  EXPECT_FALSE(f.receiver.missing_sequence);
  EXPECT_FALSE(f.receiver.recovering_since());
  EXPECT_TRUE(f.events.empty());
}

TEST(FrameReceiver, CompleteFramesExpire) {
  Fixture f;
  f.frame(2, 3000, false, 1.0);  // out of sequence, not a keyframe: waits
  EXPECT_FALSE(f.next(1.0));
  EXPECT_TRUE(f.receiver.has_complete(2));
  EXPECT_FALSE(f.next(1.28));
  EXPECT_TRUE(f.receiver.has_complete(2));
  EXPECT_FALSE(f.next(1.2801));
  EXPECT_EQ(f.receiver.complete_count(), 0u);
}

TEST(FrameReceiver, DuplicatesAndReorderingAreHarmless) {
  Fixture f;
  const auto payload = make_payload(14000);
  auto parts = all_parts(1, 5, payload, true);
  std::reverse(parts.begin(), parts.end());
  for (const auto& d : parts) {
    f.receiver.receive(d, 0.0);
    f.receiver.receive(d, 0.0);
  }
  const auto frame = f.receiver.next_frame(0.0);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(std::equal(frame->payload.begin(), frame->payload.end(), payload.begin(), payload.end()));
  f.feed(parts, 0.0);  // a whole late copy
  EXPECT_EQ(f.receiver.partial_count() + f.receiver.complete_count(), 0u);
}


// When a frame is known not to complete from what was sent once. A 14,000-byte frame has 13 data
// datagrams (0-12) in two groups, even and odd indices, and the parities 13 (even) and 14 (odd).
TEST(FrameReceiver, TellsWhenAFrameIsBeyondRepair) {
  constexpr std::size_t BIG = 14000;
  struct Case {
    const char* what;
    std::function<void(Fixture&)> script;  // frame 1 is the one asked about
    std::optional<double> since;
  };
  const std::vector<Case> cases = {
      {"whole", [](Fixture& f) { f.frame(1, BIG, false, 0.1); }, std::nullopt},
      {"one loss per group, repaired", [](Fixture& f) { f.frame(1, BIG, false, 0.1, {0, 1}); }, std::nullopt},
      {"two of one group missing once its parity came", [](Fixture& f) { f.frame(1, BIG, false, 0.1, {0, 2}); }, 0.1},
      {"two of one group missing, its parity still to come",
       [](Fixture& f) { f.frame(1, BIG, false, 0.1, {0, 2, 13, 14}); }, std::nullopt},
      {"one missing and its parity lost: open until a later frame begins",
       [](Fixture& f) { f.frame(1, BIG, false, 0.1, {0, 13}); }, std::nullopt},
      {"one missing and its parity lost, then a later frame begins",
       [](Fixture& f) {
         f.frame(1, BIG, false, 0.1, {0, 13});
         f.frame(2, BIG, false, 0.15, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
       },
       0.15},
      {"nothing of it held and nothing later", [](Fixture&) {}, std::nullopt},
      {"nothing of it held, the earliest later frame dates the loss",
       [](Fixture& f) {
         f.frame(3, 3000, false, 0.2);
         f.frame(2, 3000, false, 0.3);
       },
       0.2},
      {"beyond repair, then completed by re-sent fragments",
       [](Fixture& f) {
         f.frame(1, BIG, false, 0.1, {0, 2});
         f.frame(2, 3000, false, 0.12);
         auto parts = all_parts(1, 1001, make_payload(BIG, 1), false);
         f.feed({parts[0], parts[2]}, 0.13);
       },
       std::nullopt},
      {"handed out", [](Fixture& f) {
         f.frame(1, 3000, true, 0.1);
         f.next(0.1);
         f.frame(2, 3000, false, 0.2);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    c.script(f);
    EXPECT_EQ(f.receiver.beyond_repair_since(1), c.since);
  }
}

TEST(FrameReceiver, KnowsTheNewestKeyframeAndCountsCompletions) {
  Fixture f;
  EXPECT_EQ(f.receiver.newest_keyframe(), std::nullopt);
  f.frame(4, 3000, true, 0.0, {1});   // repaired: complete
  f.frame(7, 3000, true, 0.01, {0, 1});  // never completes, still the newest keyframe
  f.frame(8, 3000, false, 0.02);
  f.frame(5, 3000, true, 0.03);          // late and older
  EXPECT_EQ(f.receiver.newest_keyframe(), std::optional<std::uint64_t>(7));
  EXPECT_EQ(f.receiver.completions(), 3u);
  EXPECT_EQ(f.next(0.03), std::optional<std::uint64_t>(5));
  EXPECT_EQ(f.receiver.handed_out(), std::optional<std::uint64_t>(5));
}

TEST(FrameReceiver, ALongerGraceWaitsLongerForTheMissingFrame) {
  for (double grace : {FrameReceiver::GAP_GRACE, 0.05}) {
    SCOPED_TRACE(grace);
    Fixture f;
    f.receiver.gap_grace = grace;
    f.frame(1, 3000, true, 0.0);
    f.next(0.0);
    f.frame(3, 3000, false, 0.1);
    f.next(0.1);
    f.next(0.1 + grace - 0.001);
    EXPECT_TRUE(f.receiver.sequence) << "still waiting";
    f.next(0.1 + grace + 0.001);
    EXPECT_FALSE(f.receiver.sequence) << "given up";
  }
}

void PrintTo(const FrameReceiver::Tally& t, std::ostream* out) {
  *out << "{arrived " << t.arrived << ", repaired " << t.repaired << ", resent " << t.resent << ", unfilled "
       << t.unfilled << ", frames_lost " << t.frames_lost << ", overrun " << t.overrun << "}";
}

// The counts behind the statistics panel's datagram line, one loss kind at a time: 11000 bytes make
// ten data fragments in one parity group.
TEST(FrameReceiver, TalliesArrivalsRepairsResendsGiveUpsAndLostFrames) {
  Fixture f;
  using Tally = FrameReceiver::Tally;
  f.frame(1, 11000, true, 0.0);
  EXPECT_EQ(f.next(0.0), std::optional<std::uint64_t>(1));
  EXPECT_EQ(f.receiver.tally(), (Tally{10, 0, 0, 0, 0}));

  f.frame(2, 11000, false, 0.01, {3});  // one loss: parity rebuilds it
  EXPECT_EQ(f.receiver.tally(), (Tally{19, 1, 0, 0, 0}));

  // Two losses in the group: beyond parity once it arrived. One re-sent copy lets the held parity
  // rebuild the other; the second copy then comes too late to count.
  const auto parts = all_parts(3, 1003, make_payload(11000, 3), false);
  f.frame(3, 11000, false, 0.02, {0, 1});
  f.receiver.receive(parts[0], 0.03);
  f.receiver.receive(parts[0], 0.03);  // a duplicate counts once
  EXPECT_EQ(f.receiver.tally(), (Tally{27, 2, 1, 0, 0}));
  f.receiver.receive(parts[1], 0.03);
  EXPECT_EQ(f.receiver.tally(), (Tally{27, 2, 1, 0, 0}));
  EXPECT_EQ(f.next(0.03), std::optional<std::uint64_t>(2));
  EXPECT_EQ(f.next(0.03), std::optional<std::uint64_t>(3));

  // Frame 4 never completes; the keyframe 5 jumps over it, and frame 4 is given up when it
  // expires with eight of its fragments missing.
  f.frame(4, 11000, false, 0.04, {0, 1, 2, 3, 4, 5, 6, 7});
  f.frame(5, 3000, true, 0.05);
  EXPECT_EQ(f.next(0.05), std::optional<std::uint64_t>(5));
  EXPECT_EQ(f.receiver.tally(), (Tally{32, 2, 1, 0, 1}));
  f.next(0.04 + FrameReceiver::FRAME_LIFETIME + 0.01);
  EXPECT_EQ(f.receiver.tally(), (Tally{32, 2, 1, 8, 1}));
  EXPECT_EQ(f.receiver.tally().lost(), 11u);
}

// Whole frames the owner did not take in time count as overrun when they were next in line: one
// pushed out of a full set of complete frames, and one that outlived FRAME_LIFETIME. Frames that
// waited behind a missing one, or that a keyframe jump passed over, do not: they were the gap's loss.
TEST(FrameReceiver, CountsCompleteFramesDroppedUnusedAsOverrun) {
  Fixture f;
  f.frame(1, 3000, true, 0.0);
  ASSERT_EQ(f.next(0.0), std::optional<std::uint64_t>(1));
  for (std::uint32_t frame = 2; frame <= 2 + FrameReceiver::MAX_COMPLETE; ++frame) f.frame(frame, 3000, false, 0.01);
  EXPECT_EQ(f.receiver.tally().overrun, 1u) << "frame 2 made room for the ninth";
  EXPECT_EQ(f.receiver.complete_count(), FrameReceiver::MAX_COMPLETE);

  Fixture expiring;
  expiring.frame(1, 3000, true, 0.0);
  ASSERT_EQ(expiring.next(0.0), std::optional<std::uint64_t>(1));
  expiring.frame(2, 3000, false, 0.01);
  expiring.frame(3, 3000, false, 0.02);
  EXPECT_EQ(expiring.next(0.01 + FrameReceiver::FRAME_LIFETIME), std::optional<std::uint64_t>(2)) << "still in time";
  EXPECT_EQ(expiring.next(0.02 + FrameReceiver::FRAME_LIFETIME + 0.001), std::nullopt);
  EXPECT_EQ(expiring.receiver.tally().overrun, 1u);

  Fixture gap;
  gap.frame(1, 3000, true, 0.0);
  ASSERT_EQ(gap.next(0.0), std::optional<std::uint64_t>(1));
  for (std::uint32_t frame = 3; frame <= 3 + FrameReceiver::MAX_COMPLETE; ++frame) gap.frame(frame, 3000, false, 0.01);
  gap.next(0.01 + FrameReceiver::FRAME_LIFETIME + 0.001);
  EXPECT_EQ(gap.receiver.complete_count(), 0u);
  EXPECT_EQ(gap.receiver.tally().overrun, 0u) << "they waited for frame 2, which never came";

  Fixture jump;
  jump.frame(1, 3000, true, 0.0);
  ASSERT_EQ(jump.next(0.0), std::optional<std::uint64_t>(1));
  jump.frame(2, 3000, false, 0.01, {0, 1});  // never completes
  jump.frame(3, 3000, false, 0.02);
  jump.frame(4, 3000, true, 0.03);
  EXPECT_EQ(jump.next(0.03), std::optional<std::uint64_t>(4));
  EXPECT_EQ(jump.receiver.tally().overrun, 0u);
  EXPECT_EQ(jump.receiver.tally().frames_lost, 2u);
}

}  // namespace
}  // namespace veltrane
