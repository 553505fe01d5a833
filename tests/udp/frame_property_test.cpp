// Seeded random streams through frame_parts and FrameReceiver: loss, duplication and reordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "udp/frame_receiver.h"
#include "udp/frame_test_support.h"
#include "udp/protocol.h"

namespace veltrane {
namespace {

using Datagram = std::vector<std::uint8_t>;

struct SentFrame {
  std::vector<std::uint8_t> payload;
  std::uint64_t timestamp;
  bool key;
  bool repairable = true;  // every group lost at most one data member
};

// Frame sizes with the boundaries weighted in: one fragment, a fragment and a byte, one and two
// groups, the largest frame.
std::size_t random_size(std::mt19937& rng, bool allow_largest) {
  static const std::vector<std::size_t> boundaries = {
      1,           2,           CHUNK - 1,       CHUNK,          CHUNK + 1,      2 * CHUNK,
      2 * CHUNK + 1, 12 * CHUNK,  12 * CHUNK + 1, 13 * CHUNK - 300, 24 * CHUNK,  24 * CHUNK + 1,
      25 * CHUNK,  30000,       200000,          MAX_FRAME_BYTES - 1,             MAX_FRAME_BYTES};
  std::uniform_int_distribution<int> pick(0, 9);
  const int choice = pick(rng);
  if (choice < 5) {
    std::size_t size = boundaries[rng() % boundaries.size()];
    if (size > 300000 && !allow_largest) size = 25 * CHUNK;
    return size;
  }
  return 1 + rng() % 40000;
}

// Which datagram positions of a frame of `n` data fragments to lose. `at_most_one` keeps every
// group repairable; otherwise some group loses two data members.
std::set<std::size_t> choose_losses(std::mt19937& rng, std::size_t n, bool at_most_one) {
  const std::size_t groups = parity_groups(n);
  std::set<std::size_t> lost;
  if (groups == 0) return lost;  // a lone fragment has no parity: its loss is the frame's loss
  for (std::size_t g = 0; g < groups; ++g) {
    if (rng() % 3 != 0) continue;
    std::vector<std::size_t> members;
    for (std::size_t i = g; i < n; i += groups) members.push_back(i);
    // Lose one data member or the group's parity.
    const std::size_t which = rng() % (members.size() + 1);
    lost.insert(which < members.size() ? members[which] : n + g);
  }
  if (!at_most_one) {
    const std::size_t g = rng() % groups;
    std::vector<std::size_t> members;
    for (std::size_t i = g; i < n; i += groups) members.push_back(i);
    std::shuffle(members.begin(), members.end(), rng);
    for (std::size_t i = g; i < n + groups; i += groups) lost.erase(i);
    lost.insert(members[0]);
    lost.insert(members[1]);
  }
  return lost;
}

// What the receiver handed out, checked against what was sent as it comes.
struct Checker {
  const std::map<std::uint64_t, SentFrame>& sent;
  std::vector<std::uint64_t> handed_out;
  bool cleared = false;  // `sequence` was cleared: only a keyframe may come next


  void take(const std::optional<ReceivedFrame>& frame) {
    if (!frame) return;
    const auto it = sent.find(frame->sequence);
    ASSERT_NE(it, sent.end()) << frame->sequence;
    const SentFrame& expected = it->second;
    EXPECT_TRUE(expected.repairable) << "frame " << frame->sequence << " could not have been rebuilt";
    ASSERT_EQ(frame->payload.size(), expected.payload.size()) << frame->sequence;
    EXPECT_TRUE(std::equal(frame->payload.begin(), frame->payload.end(), expected.payload.begin()))
        << frame->sequence;
    EXPECT_EQ(frame->timestamp, expected.timestamp);
    EXPECT_EQ(frame->key, expected.key);
    const bool follows = !cleared && !handed_out.empty() && frame->sequence == handed_out.back() + 1;
    if (!handed_out.empty()) {
      EXPECT_GT(frame->sequence, handed_out.back());
    }
    cleared = false;
    if (!follows) {
      EXPECT_TRUE(frame->key) << "jump to non-keyframe " << frame->sequence;
    }
    handed_out.push_back(frame->sequence);
  }
};

// With at most one loss per group, reordering inside a frame and duplicates (also arriving late,
// in later frames), every frame comes out exactly and in order.
TEST(FrameProperty, OneLossPerGroupDeliversEveryFrameExactly) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::map<std::uint64_t, SentFrame> sent;
    Checker checker{sent, {}};
    FrameReceiver receiver;
    std::vector<Datagram> late;  // duplicates held back for later frames
    double now = 0;
    const std::uint32_t first = 100 + rng() % 1000;
    const std::uint32_t frames = 12;
    for (std::uint32_t s = first; s < first + frames; ++s) {
      const bool key = s == first || rng() % 5 == 0;
      SentFrame frame{testing::make_payload(random_size(rng, seed % 10 == 0), s), 5000 + s * 16, key};
      const auto parts = testing::all_parts(s, frame.timestamp, frame.payload, key);
      const std::size_t n = (frame.payload.size() + CHUNK - 1) / CHUNK;
      const auto lost = choose_losses(rng, n, true);
      std::vector<Datagram> batch;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (lost.count(i)) continue;
        batch.push_back(parts[i]);
        if (rng() % 8 == 0) batch.push_back(parts[i]);
        if (rng() % 16 == 0) late.push_back(parts[i]);
      }
      std::shuffle(batch.begin(), batch.end(), rng);
      // Some late duplicates of earlier frames arrive in the middle of this one.
      for (auto& d : late) batch.insert(batch.begin() + rng() % (batch.size() + 1), std::move(d));
      late.clear();
      sent.emplace(s, std::move(frame));
      for (const auto& d : batch) {
        receiver.receive(d, now);
        now += 1e-5;
      }
      checker.take(receiver.next_frame(now));
      if (::testing::Test::HasFatalFailure()) return;
    }
    std::vector<std::uint64_t> all(frames);
    for (std::uint32_t i = 0; i < frames; ++i) all[i] = first + i;
    EXPECT_EQ(checker.handed_out, all);
    EXPECT_EQ(receiver.resyncs, 0u);
  }
}

// Any loss, duplication and reordering across frames, with time passing, the owner's resyncs and
// some frames losing two members of a group: what comes out is always a frame exactly as sent,
// sequences only grow, and a jump lands on a keyframe.
TEST(FrameProperty, NothingWrongEverComesOut) {
  std::size_t delivered = 0;
  std::size_t unrepairable = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::map<std::uint64_t, SentFrame> sent;
    Checker checker{sent, {}};
    FrameReceiver receiver;
    std::vector<Datagram> in_flight;
    double now = 0;
    for (std::uint32_t s = 1; s <= 40; ++s) {
      const bool key = rng() % 4 == 0;
      SentFrame frame{testing::make_payload(random_size(rng, false), s), 7 * s, key};
      const std::size_t n = (frame.payload.size() + CHUNK - 1) / CHUNK;
      const auto parts = testing::all_parts(s, frame.timestamp, frame.payload, key);
      const bool two_in_a_group = n > 1 && rng() % 3 == 0;
      auto lost = choose_losses(rng, n, !two_in_a_group);
      if (rng() % 6 == 0) lost.insert(rng() % parts.size());  // plus a stray loss anywhere
      // A frame is rebuildable when no group misses two data members (or a missing member and
      // its parity).
      for (std::size_t g = 0; g < std::max<std::size_t>(parity_groups(n), 1); ++g) {
        std::size_t missing = 0;
        const std::size_t step = std::max<std::size_t>(parity_groups(n), 1);
        for (std::size_t i = g; i < n; i += step) missing += lost.count(i);
        const bool parity_lost = n > 1 && lost.count(n + g);
        if (missing > 1 || (missing == 1 && (n == 1 || parity_lost))) frame.repairable = false;
      }
      unrepairable += !frame.repairable;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (lost.count(i)) continue;
        in_flight.push_back(parts[i]);
        if (rng() % 10 == 0) in_flight.push_back(parts[i]);
      }
      sent.emplace(s, std::move(frame));
      // Deliver a random share of what is in flight, in random order; the rest stays for later.
      std::shuffle(in_flight.begin(), in_flight.end(), rng);
      const std::size_t deliver = in_flight.size() - in_flight.size() * (rng() % 4) / 10;
      for (std::size_t i = 0; i < deliver; ++i) {
        receiver.receive(in_flight[i], now);
        now += 2e-5;
        if (rng() % 50 == 0) {
          checker.take(receiver.next_frame(now));
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
      in_flight.erase(in_flight.begin(), in_flight.begin() + deliver);
      now += (rng() % 30) * 1e-3;
      checker.take(receiver.next_frame(now));
      if (::testing::Test::HasFatalFailure()) return;
      if (rng() % 10 == 0) {  // what the owner does on a rejected frame
        receiver.resync(now);
        receiver.sequence.reset();
        checker.cleared = true;
      }
    }
    delivered += checker.handed_out.size();
  }
  // The run must have exercised both outcomes for the check to mean anything.
  EXPECT_GT(delivered, 100u);
  EXPECT_GT(unrepairable, 100u);
}

}  // namespace
}  // namespace veltrane
