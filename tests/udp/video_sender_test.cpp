// The host's video sender: its turn driven by a settable clock and a fake send queue, and one
// loopback run of the real sender behind the listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datagram_sink.h"
#include "media/compression.h"
#include "platform/clock.h"
#include "udp/listener.h"
#include "udp/protocol.h"
#include "udp/quic.h"
#include "udp/quic_authorization.h"
#include "udp/video_sender.h"

namespace veltrane {
namespace {

// Keys both the lobby seat and the Subscription, and the streamer hands it back to the lease
// callback, where Rig checks that it is this same name.
const char* const LEASE = "lease-a";
// Must agree between the seat and bridge->views, since the sender's records report this slot for
// the lease.
constexpr int SLOT = 2;
constexpr std::uint32_t START = 10;  // the view's newest sequence when the task starts
constexpr double START_TIME = 100.0;  // when the task starts

// The connection's queue as the sender sees it; datagrams leave only when a test drains them.
struct FakeQueue : SendQueue {
  std::deque<Bytes> items;
  // Runs parallel to items: ids[i] belongs to items[i], so whatever removes from one has to remove
  // from the other.
  std::deque<std::uint64_t> ids;
  std::deque<Bytes> resends;
  // Shared by queue and queue_resend, so a first copy and a re-sent copy can never carry the same
  // id.
  std::uint64_t next_id = 0;
  RoundTrip rtt{0.001, 0.0005, 0.001};
  int transmits = 0;
  std::size_t length() const override { return items.size(); }
  const Bytes& front() const override { return items.front(); }
  // Leaves resends and next_id alone: re-sent copies have their own clear, and restarting the ids
  // would let a new datagram be mistaken for a dropped one.
  void clear() override {
    items.clear();
    ids.clear();
  }
  std::uint64_t queue(ByteView datagram) override {
    items.emplace_back(datagram.begin(), datagram.end());
    ids.push_back(next_id);
    return next_id++;
  }
  std::uint64_t queue_resend(ByteView datagram) override {
    resends.emplace_back(datagram.begin(), datagram.end());
    return next_id++;
  }
  void clear_resends() override { resends.clear(); }
  RoundTrip round_trip() const override { return rtt; }
  void transmit() override { ++transmits; }
  // Stands for datagrams leaving from the head of the queue. The count is clamped, so a test can
  // pass 100 or 1000 to mean everything, and draining an empty queue does nothing.
  void drain(std::size_t n) {
    n = std::min(n, items.size());
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
    ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

// One streaming task on a session with one seated player whose view the test fills.
struct Rig {
  // The streamer is declared last and so destroyed first, while the session, bridge and view it
  // works on still exist. Its callbacks also hold this Rig's address, so a Rig must stay where it
  // was built.
  HostSession session;
  std::shared_ptr<HostBridge> bridge = std::make_shared<HostBridge>();
  std::shared_ptr<HostView> view = std::make_shared<HostView>();
  // The streamer reads this through its clock callback, so time moves only when a test changes it
  // and each timing below is repeatable.
  double now = START_TIME;  // host monotonic seconds
  bool lease_active = true;
  std::function<bool()> active_check;  // replaces `lease_active` when set
  FakeQueue queue;
  // Passed to each turn, which sets it back to false once the request is honoured. A value still
  // true after a turn means the request is being held.
  bool wants_keyframe = false;
  std::unique_ptr<FrameStreamer> streamer;

  explicit Rig(const std::string& profile = "h264-hq444") {
    // The seat, the view and the session's bridge are filled in before the streamer is built. The
    // subscription starts at START, so the first frame in sequence is 11.
    session.lobby.seats[LEASE] = HostSeat{false, SLOT};
    bridge->video_profile = profile;
    bridge->views[SLOT] = view;
    view->sequence = START;
    session.bridge = bridge;
    streamer = std::make_unique<FrameStreamer>(
        session, Subscription{LEASE, bridge, view, START},
        [this](const std::string& lease) {
          EXPECT_EQ(lease, LEASE);
          return active_check ? active_check() : lease_active;
        },
        [this] { return now; });
  }

  // Converts the clock's seconds to the whole milliseconds of a capture stamp: 100.003 s is about
  // 100003 ms.
  std::uint64_t now_ms() const { return static_cast<std::uint64_t>(now * 1000.0); }
  // A frame captured `age_ms` before now.
  void push(std::uint32_t sequence, bool key, std::size_t bytes = 3000, std::int64_t age_ms = 0) {
    std::lock_guard<std::mutex> guard(bridge->changed);
    // The subtraction is unsigned, so age_ms must not exceed now_ms(). At the start an age of 251
    // gives 100000 - 251 = 99749.
    view->packets.push_back(EncodedFrame{sequence, now_ms() - static_cast<std::uint64_t>(age_ms),
                                         std::string(bytes, key ? 'k' : 'i'), key});
    // Frames have to be pushed in rising order: this field is the newest sequence, and
    // forget_before stops at the first packet that is not older than its limit.
    view->sequence = sequence;
  }
  // Plays the part of the view discarding its oldest frames before the sender has taken them. The
  // newest sequence stays as it was.
  void forget_before(std::uint32_t sequence) {
    std::lock_guard<std::mutex> guard(bridge->changed);
    while (!view->packets.empty() && view->packets.front().sequence < sequence) view->packets.pop_front();
  }
  // The result is true while the task should go on, even if there was nothing to send, and false
  // once it has ended.
  bool turn() { return streamer->turn(queue, wants_keyframe); }
  void advance(double seconds) { now += seconds; }
  // Turns every 3 ms for `seconds`.
  void run(double seconds) {
    // The 1e-9 absorbs the rounding that builds up over repeated additions. Without it run(0.24),
    // meant as 80 turns of 3 ms, could take an 81st and upset tests that count on the exact
    // moment.
    for (double end = now + seconds - 1e-9; now < end;) {
      advance(SENDER_TURN);
      turn();
    }
  }
  // Takes and clears the view's keyframe request.
  bool take_keyframe_request() {
    // Reading and clearing under one lock means each call reports only what was asked since the
    // previous call.
    std::lock_guard<std::mutex> guard(bridge->changed);
    bool asked = view->keyframe;
    view->keyframe = false;
    return asked;
  }
  // Sequence of the frame in the queue (every datagram of one frame carries it).
  std::optional<std::uint32_t> queued_sequence() const {
    // An empty queue gives nullopt, which equals no sequence number, so comparing the result with
    // a number also proves that something is queued.
    if (queue.items.empty()) return std::nullopt;
    return read_fragment_header(queue.items.front().data()).sequence;
  }
  // Collects from the whole run and consumes nothing, so a later call counts the earlier records
  // again. Tests use that to show that no further record was added.
  std::vector<UdpRecord> records(const std::string& event) {
    std::vector<UdpRecord> out;
    for (auto& record : session.udp_records())
      if (record.event == event) out.push_back(record);
    return out;
  }
};

TEST(SendQueueProgress, StallsOnlyAfterSixtyMillisecondsWithoutADatagramLeaving) {
  SendQueueProgress progress(10, 1.0);
  EXPECT_FALSE(progress.stalled(10, 1.059));
  EXPECT_FALSE(progress.stalled(9, 1.059));  // one left: the clock starts again
  EXPECT_EQ(progress.last_progress(), 1.059);
  EXPECT_FALSE(progress.stalled(9, 1.1));
  EXPECT_FALSE(progress.stalled(12, 1.11));  // a longer queue is no progress and no new low
  EXPECT_EQ(progress.remaining(), 9u);
  // The datagram that left at 1.059 restarted the clock, so the 60 ms end at 1.119. The extra 1e-9
  // keeps rounding from landing just short of that.
  EXPECT_TRUE(progress.stalled(9, 1.119 + 1e-9));
}

// ---------------- re-send choice ----------------

// Frames registered with the planner the way the sender queues them: ids in `frame_parts` order.
struct PlannerRig {
  ResendPlanner planner;
  std::uint64_t next_id = 0;
  // Holds the id of the newest copy only: lose overwrites the entry when a fragment is sent again,
  // so later losses and arrivals refer to that copy.
  std::map<std::uint32_t, std::vector<std::uint64_t>> ids;  // sequence -> id of each fragment

  void queue(std::uint32_t sequence, std::size_t data_fragments, double now, bool key = false) {
    // Parity fragments are numbered after the data: 14 data fragments have 2 groups, so the total
    // is 16 and indexes 14 and 15 are parity.
    std::size_t total = data_fragments + parity_groups(data_fragments);
    std::vector<Bytes> datagrams;
    std::vector<std::uint64_t> frame_ids;
    for (std::size_t i = 0; i < total; ++i) {
      // The content spells out the sequence and index, each cut to one byte, so lose can check
      // that the planner hands back the right datagram. The check there cuts them the same way.
      datagrams.push_back(Bytes{static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(i)});
      frame_ids.push_back(next_id++);
    }
    ids[sequence] = frame_ids;
    planner.frame_queued(sequence, key, std::move(datagrams), frame_ids, now);
  }
  // Reports the loss of a fragment's latest copy; queues whatever the planner chooses as new copies.
  std::vector<int> lose(std::uint32_t sequence, int index, double now, RoundTrip rtt) {
    std::vector<int> chosen;
    // The answer may name other fragments than the one just lost: losing a parity can make a data
    // fragment that was left to it need a copy.
    for (const FragmentRef& fragment : planner.lost(ids[sequence][index], now, rtt)) {
      EXPECT_EQ(fragment.sequence, sequence);
      EXPECT_EQ(planner.datagram(fragment), (Bytes{static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(fragment.index)}));
      std::uint64_t copy = next_id++;
      // The planner has to learn the copy's id, or it could not connect a later loss or arrival of
      // that copy with the fragment.
      planner.resent(fragment, copy);
      ids[sequence][fragment.index] = copy;
      chosen.push_back(fragment.index);
    }
    return chosen;
  }
  void ack(std::uint32_t sequence, int index) { planner.acked(ids[sequence][index]); }
};

TEST(ResendPlanner, ResendsOnlyWhatParityCannotRestore) {
  const RoundTrip LOOPBACK{0.001, 0.0005, 0.001};
  struct Step {
    char what;  // 'L' its latest copy lost, 'A' its latest copy arrived
    int index;
    std::vector<int> resent;  // after a loss
  };
  struct Case {
    const char* name;
    std::size_t data_fragments;  // 14: groups {0,2,..,12}+14 and {1,3,..,13}+15
    std::vector<Step> steps;
  };
  // One parity can restore one missing member of its group. Once 2 and 4 are lost, 4 goes again
  // and 2 is left to parity 14; if 14 is then lost too, 2 has nothing to restore it and goes as
  // well. With 25 data fragments 0, 1 and 2 lie in different groups, and 3 is the second loss in
  // the group of 0.
  const Case cases[] = {
      {"one loss per group is left to parity", 14, {{'L', 2, {}}, {'L', 3, {}}}},
      {"a lost parity alone needs nothing", 14, {{'L', 15, {}}, {'L', 2, {}}}},
      {"second loss in a group: all but the lowest go again", 14, {{'L', 2, {}}, {'L', 4, {4}}, {'L', 8, {8}}}},
      {"lost parity: every lost member goes again", 14, {{'L', 14, {}}, {'L', 6, {6}}}},
      {"parity lost after two members", 14, {{'L', 2, {}}, {'L', 4, {4}}, {'L', 14, {2}}}},
      {"a lost copy is sent again", 14, {{'L', 0, {}}, {'L', 2, {2}}, {'L', 2, {2}}}},
      {"an arrived copy no longer counts as missing", 14, {{'L', 0, {}}, {'L', 2, {2}}, {'A', 2, {}}, {'L', 4, {4}}}},
      {"a frame without parity has every loss sent again", 1, {{'L', 0, {0}}, {'L', 0, {0}}}},
      {"two of two with one parity", 2, {{'L', 0, {}}, {'L', 1, {1}}}},
      {"losses in other groups do not add up", 25, {{'L', 0, {}}, {'L', 1, {}}, {'L', 2, {}}, {'L', 3, {3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new planner for each case, because losses add up within a frame and would carry over into
    // the next case.
    PlannerRig rig;
    rig.queue(7, c.data_fragments, 1.0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (step.what == 'A') {
        // An arrival has no result to compare; it shows only in what the following losses choose.
        rig.ack(7, step.index);
        continue;
      }
      EXPECT_EQ(rig.lose(7, step.index, 1.001, LOOPBACK), step.resent);
    }
  }
}

TEST(ResendPlanner, WindowFollowsTheRoundTrip) {
  // Frame 7 queued at 1.000, frame 8 at 1.010: a copy must arrive within the grace after frame 8,
  // 25 ms on short paths and what the receiver waits (1.5 round trips + 10 ms) on longer ones.
  struct Case {
    const char* name;
    RoundTrip rtt;
    double lost_at;
    bool resent;
  };
  // The edges fit a last moment of 1.010 + grace - (first - third) / 2 - second, taking the three
  // round trip values in order. Steady 20 ms path: 1.010 + 0.040 - 0 - 0.001 = 1.049. With jitter:
  // 1.010 + 0.040 - 0.005 - 0.010 = 1.035. Each pair of cases lies just either side of its edge.
  const Case cases[] = {
      {"loopback, well inside", {0.001, 0.0005, 0.001}, 1.020, true},
      {"loopback, at the edge", {0.002, 0.001, 0.002}, 1.0339, true},
      {"loopback, just past it", {0.002, 0.001, 0.002}, 1.0345, false},
      {"20 ms steady path: the one-way times cancel, the receiver waits 40 ms", {0.020, 0.001, 0.020}, 1.0489, true},
      {"20 ms steady path, past", {0.020, 0.001, 0.020}, 1.0495, false},
      {"jitter shortens the window", {0.020, 0.010, 0.010}, 1.0349, true},
      {"jitter shortens the window, past", {0.020, 0.010, 0.010}, 1.0355, false},
      {"100 ms path: the receiver waits 160 ms, a copy still helps", {0.100, 0.005, 0.100}, 1.040, true},
      {"100 ms path, past", {0.100, 0.005, 0.100}, 1.1655, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlannerRig rig;
    rig.queue(7, 14, 1.000);
    rig.queue(8, 14, 1.010);
    // Fragment 0 is lost first and left to parity, so that losing 2 from the same group calls for
    // a copy and only the time decides whether it is sent.
    EXPECT_TRUE(rig.lose(7, 0, 1.001, c.rtt).empty());
    EXPECT_EQ(rig.lose(7, 2, c.lost_at, c.rtt), c.resent ? std::vector<int>{2} : std::vector<int>{});
    if (!c.resent) {
      EXPECT_EQ(rig.planner.frames(), 1u);  // frame 7 was given up; frame 8 still counts
    }
  }
  // Before the next frame is queued the window stays open.
  PlannerRig rig;
  // No later frame is queued here, so there is nothing to count the grace from, and a loss half a
  // second on still gets its copy.
  rig.queue(7, 14, 1.000);
  rig.lose(7, 0, 1.5, RoundTrip{0.1, 0.05, 0.1});
  EXPECT_EQ(rig.lose(7, 2, 1.5, RoundTrip{0.1, 0.05, 0.1}), std::vector<int>{2});
}

// Frames 7, 8 and 9 queued at 1.000, 1.010 and 1.020 on a steady 20 ms path. When the burst that
// hit frame 7 took frame 8 whole, the receiver can only tell from frame 9 that 7 fell short, and
// waits from then: copies of 7 still help 10 ms longer than after the next frame.
TEST(ResendPlanner, ANextFrameLostWholeOpensTheWindowAFrameLater) {
  const RoundTrip PATH{0.020, 0.001, 0.020};
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, int>> acked;
    double lost_at;
    bool resent;
  };
  const Case cases[] = {
      {"frame 8 lost whole, frame 9 arrived", {{9, 0}}, 1.0585, true},
      {"frame 8 lost whole, frame 9 arrived, past", {{9, 0}}, 1.0595, false},
      {"something of frame 8 arrived: from frame 8", {{8, 5}, {9, 0}}, 1.0585, false},
      {"nothing later heard of yet: from frame 8", {}, 1.0585, false},
      {"from frame 8 as before", {}, 1.0485, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlannerRig rig;
    rig.queue(7, 14, 1.000);
    rig.queue(8, 14, 1.010);
    rig.queue(9, 14, 1.020);
    rig.queue(10, 14, 1.030);
    for (const auto& [sequence, index] : c.acked) rig.ack(sequence, index);
    EXPECT_TRUE(rig.lose(7, 0, 1.001, PATH).empty());
    EXPECT_EQ(rig.lose(7, 2, c.lost_at, PATH), c.resent ? std::vector<int>{2} : std::vector<int>{});
  }
}

TEST(ResendPlanner, NeverMoreThanAKeyframesWorthInFlight) {
  const RoundTrip LOOPBACK{0.001, 0.0005, 0.001};
  PlannerRig rig;
  rig.queue(7, MAX_PARTS, 1.0);
  // Every data fragment lost: each group's first loss is left to parity, every later one is a
  // candidate for a copy.
  std::size_t resent = 0;
  // Groups are interleaved, so the first parity_groups(MAX_PARTS) losses hit each group once and
  // choose nothing. Every loss after that asks for a copy until the budget is used up.
  for (std::size_t i = 0; i < MAX_PARTS; ++i) resent += rig.lose(7, static_cast<int>(i), 1.0, LOOPBACK).size();
  const std::size_t candidates = MAX_PARTS - parity_groups(MAX_PARTS);
  // Without more candidates than budget, the equality below could hold without the limit ever
  // being reached.
  ASSERT_GT(candidates, RESEND_BUDGET);
  EXPECT_EQ(resent, RESEND_BUDGET);
  EXPECT_EQ(rig.planner.in_flight(), RESEND_BUDGET);
  // One copy arrives: room for exactly one more, though group 0 now lacks all of its members.
  rig.ack(7, static_cast<int>(parity_groups(MAX_PARTS)));
  EXPECT_EQ(rig.planner.in_flight(), RESEND_BUDGET - 1);
  // Index MAX_PARTS is the first parity. Losing it leaves several members of group 0 in need of a
  // copy, but the budget has room for one.
  EXPECT_EQ(rig.lose(7, MAX_PARTS, 1.0, LOOPBACK).size(), 1u);  // group 0's parity
  EXPECT_EQ(rig.planner.in_flight(), RESEND_BUDGET);
}

TEST(ResendPlanner, AKeyframeOrAClearEndsTheEarlierFrames) {
  const RoundTrip LOOPBACK{0.001, 0.0005, 0.001};
  PlannerRig rig;
  rig.queue(7, 14, 1.0);
  rig.lose(7, 0, 1.001, LOOPBACK);
  rig.queue(8, 14, 1.002, true);
  // Fragment 0 of the same group is already missing, so this loss would have brought a copy if
  // keyframe 8 had not ended frame 7. A loss reported for an ended frame gives an empty answer.
  EXPECT_TRUE(rig.lose(7, 2, 1.003, LOOPBACK).empty());
  EXPECT_EQ(rig.planner.frames(), 1u);
  rig.lose(8, 0, 1.003, LOOPBACK);
  rig.planner.clear();
  // The same pair of losses as before, now with the keyframe itself forgotten by clear.
  EXPECT_TRUE(rig.lose(8, 2, 1.004, LOOPBACK).empty());
  EXPECT_EQ(rig.planner.frames(), 0u);
}

TEST(VideoSender, FirstFrameSentIsAKeyframe) {
  Rig rig;
  rig.push(11, false);
  rig.push(12, false);
  // The turn succeeds without queueing anything: interframes 11 and 12 are passed over because the
  // receiver has no keyframe to build on yet.
  EXPECT_TRUE(rig.turn());
  EXPECT_TRUE(rig.queue.items.empty());
  EXPECT_TRUE(rig.streamer->waiting());
  rig.push(13, true, 5000);
  rig.push(14, false);
  rig.advance(SENDER_TURN);
  EXPECT_TRUE(rig.turn());
  ASSERT_EQ(rig.queued_sequence(), 13u);
  // Byte 16 of the datagram is the keyframe mark, 1 here and 0 for interframe 14 below.
  EXPECT_EQ(rig.queue.items.front()[16], 1);
  // Only the number of datagrams is compared, so the zero stamp and zero bytes do not matter; the
  // size and the key flag are those of frame 13.
  EXPECT_EQ(rig.queue.length(), frame_parts(13, 0, Bytes(5000), true).size());
  EXPECT_EQ(rig.queue.transmits, 1);
  EXPECT_FALSE(rig.streamer->waiting());
  auto queued = rig.records("sender_keyframe_queued");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].slot, SLOT);
  EXPECT_EQ(queued[0].sequence, 13u);
  EXPECT_EQ(queued[0].fields["bytes"], 5000);
  EXPECT_EQ(queued[0].fields["fragments"], rig.queue.length());
  // Captured at 100.000 and queued by the turn at 100.003.
  EXPECT_EQ(queued[0].fields["capture_age_ms"], 3);

  // Once drained, the next frame follows in sequence.
  rig.queue.drain(100);
  rig.advance(0.004);
  rig.turn();
  EXPECT_EQ(rig.queued_sequence(), 14u);
  EXPECT_EQ(rig.queue.items.front()[16], 0);
  auto drained = rig.records("sender_keyframe_drained");
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].sequence, 13u);
  EXPECT_EQ(drained[0].fields["bytes"], 5000);
  // The sender notices an empty queue only at its next turn, so the time runs from 100.003 to that
  // turn at 100.007, although the fake queue was emptied earlier.
  EXPECT_DOUBLE_EQ(drained[0].fields["queue_ms"].get<double>(), 4.0);
}

TEST(VideoSender, AsksTheEncoderForAKeyframeEveryQuarterSecondWhileWaiting) {
  Rig rig;
  rig.push(11, false);
  rig.turn();
  // Eighty turns reach 100.240, short of the quarter second. Four more reach 100.252, and the turn
  // there makes the request, because the one before it was at 100.249.
  rig.run(0.24);
  EXPECT_FALSE(rig.take_keyframe_request());
  rig.run(0.012);  // passes 0.25 s after the task began
  EXPECT_TRUE(rig.take_keyframe_request());
  // The next quarter second counts from the request at 100.252 and ends at 100.502. These turns
  // stop at 100.492, and the four after them pass it.
  rig.run(0.24);
  EXPECT_FALSE(rig.take_keyframe_request());
  rig.run(0.012);
  EXPECT_TRUE(rig.take_keyframe_request());
  EXPECT_TRUE(rig.queue.items.empty());
}

TEST(VideoSender, KeyframeEncodedIsRecordedWhenTheViewNamesIt) {
  Rig rig;
  rig.push(11, true, 4000);
  {
    std::lock_guard<std::mutex> guard(rig.bridge->changed);
    // The info names sequence 11, the frame being queued. The two times in the record come from
    // here and the byte count from the packet; both times are exact in binary, so plain equality
    // works.
    rig.view->keyframe_info = KeyframeInfo{11, 12345.5, 6.25};
  }
  rig.turn();
  auto encoded = rig.records("sender_keyframe_encoded");
  ASSERT_EQ(encoded.size(), 1u);
  EXPECT_EQ(encoded[0].sequence, 11u);
  EXPECT_EQ(encoded[0].fields["bytes"], 4000);
  EXPECT_EQ(encoded[0].fields["encoded_at_ms"], 12345.5);
  EXPECT_EQ(encoded[0].fields["encode_ms"], 6.25);
}

TEST(VideoSender, ClientRequestIsHeldWhileAKeyframeDrains) {
  Rig rig;
  rig.push(11, true, 20000);
  rig.turn();
  ASSERT_EQ(rig.queued_sequence(), 11u);
  rig.wants_keyframe = true;
  rig.advance(SENDER_TURN);
  // Leaves the keyframe partly sent, the state in which a request must neither drop the rest nor
  // reach the encoder.
  rig.queue.drain(1);
  rig.turn();
  EXPECT_TRUE(rig.wants_keyframe);
  EXPECT_FALSE(rig.take_keyframe_request());
  EXPECT_TRUE(rig.records("sender_recovery_drop").empty());
  EXPECT_FALSE(rig.queue.items.empty());

  rig.queue.drain(100);
  rig.advance(SENDER_TURN);
  // The queue is now empty, so this one turn records the keyframe as drained and honours the held
  // request. It is only 6 ms after the task began: the spacing between requests does not count
  // from the start.
  rig.turn();
  EXPECT_FALSE(rig.wants_keyframe);
  EXPECT_TRUE(rig.take_keyframe_request());
  EXPECT_TRUE(rig.streamer->waiting());
  EXPECT_EQ(rig.records("sender_keyframe_drained").size(), 1u);
}

TEST(VideoSender, TwoRequestsFiftyMillisecondsApartAreHonouredATenthOfASecondApart) {
  Rig rig;
  rig.push(11, true);
  rig.turn();
  rig.queue.drain(100);
  rig.wants_keyframe = true;
  rig.advance(SENDER_TURN);
  rig.turn();
  EXPECT_FALSE(rig.wants_keyframe);
  EXPECT_TRUE(rig.take_keyframe_request());
  double honoured_at = rig.now;

  rig.advance(0.05);
  rig.wants_keyframe = true;
  rig.turn();
  EXPECT_TRUE(rig.wants_keyframe);
  // Starting 50 ms after the first request, steps of 3 ms end at 98 ms, so each turn in this loop
  // is still too early.
  while (rig.now < honoured_at + 0.1 - SENDER_TURN) {
    rig.advance(SENDER_TURN);
    rig.turn();
    ASSERT_TRUE(rig.wants_keyframe) << "honoured " << rig.now - honoured_at << " s after the first";
    ASSERT_FALSE(rig.take_keyframe_request());
  }
  // Sets the clock directly, because another 3 ms step would land on 101 ms and miss the edge. The
  // 1e-9 guards against rounding below it.
  rig.now = honoured_at + 0.1 + 1e-9;
  rig.turn();
  EXPECT_FALSE(rig.wants_keyframe);
  EXPECT_TRUE(rig.take_keyframe_request());
}

TEST(VideoSender, RequestDropsTheInterframeInTheQueue) {
  Rig rig;
  rig.push(11, true);
  rig.turn();
  rig.queue.drain(100);
  rig.push(12, false, 5000);
  rig.advance(SENDER_TURN);
  rig.turn();
  ASSERT_EQ(rig.queued_sequence(), 12u);
  rig.queue.drain(1);
  // Read before the turn empties the queue: the record counts the fragments that were dropped, not
  // those the frame began with.
  std::size_t left = rig.queue.length();
  rig.push(13, false);
  rig.wants_keyframe = true;
  rig.advance(SENDER_TURN);
  rig.turn();
  auto drops = rig.records("sender_recovery_drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].sequence, 12u);
  EXPECT_EQ(drops[0].fields["fragments"], left);
  EXPECT_TRUE(rig.queue.items.empty());  // 13 is no keyframe: nothing takes 12's place
  EXPECT_TRUE(rig.take_keyframe_request());
  EXPECT_TRUE(rig.streamer->waiting());
}

TEST(VideoSender, FramesTooOldOrTooLargeAreNotSent) {
  struct Case {
    const char* profile;
    bool key;
    std::size_t bytes;
    std::int64_t age_ms;
    const char* refusal;  // nullptr: sent
  };
  // The pairs sit on both sides of each limit: 250 and 251 ms of age, UDP_KEYFRAME_LIMIT and one
  // byte more, MAX_FRAME_BYTES and one byte more. The rgb-lossless keyframes pass the keyframe
  // limit and are held only to MAX_FRAME_BYTES.
  const Case cases[] = {
      {"h264-hq444", false, 3000, 250, nullptr},
      {"h264-hq444", false, 3000, 251, "sender_frame_skipped"},
      {"h264-hq444", true, 3000, 251, "sender_frame_skipped"},
      {"rgb-lossless", true, 300000, 0, nullptr},
      {"h264-hq444", true, 300000, 0, "sender_keyframe_oversize"},
      {"hevc-hq444", true, UDP_KEYFRAME_LIMIT, 0, nullptr},
      {"hevc-hq444", true, UDP_KEYFRAME_LIMIT + 1, 0, "sender_keyframe_oversize"},
      {"h264-hq444", false, 300000, 0, nullptr},  // the limit is for keyframes only
      {"rgb-lossless", true, MAX_FRAME_BYTES, 0, nullptr},
      {"rgb-lossless", true, MAX_FRAME_BYTES + 1, 0, "sender_frame_skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + (c.key ? " key " : " inter ") + std::to_string(c.bytes) + " B, " +
                 std::to_string(c.age_ms) + " ms");
    Rig rig(c.profile);
    // Without a keyframe first, the sender would pass over any interframe while waiting, and the
    // case would not reach the age and size checks.
    if (!c.key) {  // in sequence after a keyframe
      rig.push(11, true);
      rig.turn();
      rig.queue.drain(1000);
      rig.advance(SENDER_TURN);
    }
    std::uint32_t sequence = c.key ? 11 : 12;
    rig.push(sequence, c.key, c.bytes, c.age_ms);
    rig.turn();
    if (!c.refusal) {
      EXPECT_EQ(rig.queued_sequence(), sequence);
      EXPECT_FALSE(rig.streamer->waiting());
      continue;
    }
    EXPECT_TRUE(rig.queue.items.empty());
    EXPECT_TRUE(rig.streamer->waiting());
    // A refused frame still counts as taken, so the sender moves on and does not try it again on
    // the next turn.
    EXPECT_EQ(rig.streamer->last(), sequence);
    auto refused = rig.records(c.refusal);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].sequence, sequence);
    EXPECT_EQ(refused[0].fields["bytes"], c.bytes);
    if (std::string(c.refusal) == "sender_keyframe_oversize")
      EXPECT_EQ(refused[0].fields["limit"], 196608);
    else
      EXPECT_EQ(refused[0].fields["age_ms"], c.age_ms);
    // Waiting: the next interframe is passed over, the next keyframe sent.
    rig.push(sequence + 1, false);
    rig.advance(SENDER_TURN);
    rig.turn();
    EXPECT_TRUE(rig.queue.items.empty());
    rig.push(sequence + 2, true);
    rig.advance(SENDER_TURN);
    rig.turn();
    EXPECT_EQ(rig.queued_sequence(), sequence + 2);
  }
}

TEST(VideoSender, RingGapIsRecordedOnlyWhileFramesFlow) {
  Rig rig;
  // Already waiting (nothing sent yet): a jump past START + 1 records nothing.
  rig.push(13, false);
  rig.forget_before(13);
  rig.turn();
  EXPECT_TRUE(rig.records("sender_ring_gap").empty());
  rig.push(14, true);
  rig.advance(SENDER_TURN);
  rig.turn();
  ASSERT_EQ(rig.queued_sequence(), 14u);
  rig.queue.drain(100);

  // Flowing: 15 dropped out of the view before the sender took it.
  rig.push(15, false);
  rig.push(16, false);
  rig.push(17, false);
  // Removes 15, the next frame due after 14. The record names that missing frame and, as
  // next_sequence, the oldest one still held.
  rig.forget_before(16);
  rig.advance(SENDER_TURN);
  rig.turn();
  auto gaps = rig.records("sender_ring_gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].sequence, 15u);
  EXPECT_EQ(gaps[0].fields["next_sequence"], 16);
  // 16 and 17 are interframes that follow the lost 15, so neither is queued and the sender waits
  // for a keyframe.
  EXPECT_TRUE(rig.queue.items.empty());
  EXPECT_TRUE(rig.streamer->waiting());
  // A second jump while waiting records nothing more.
  rig.push(18, false);
  rig.forget_before(18);
  rig.advance(SENDER_TURN);
  rig.turn();
  EXPECT_EQ(rig.records("sender_ring_gap").size(), 1u);
  EXPECT_TRUE(rig.queue.items.empty());
}

TEST(VideoSender, StalledOrLingeringQueueExpires) {
  struct Case {
    bool key;
    bool draining;  // one datagram leaves every 5 ms
    const char* reason;
    double expires_after;
    double next_retry;
  };
  // A queue that does not move ends by the stall limit. One that loses a datagram every 5 ms keeps
  // restarting that clock, so only the frame's lifetime can end it; about 190 datagrams would need
  // some 950 ms to leave.
  const Case cases[] = {
      {true, false, "keyframe_no_progress", SEND_QUEUE_STALL, KEYFRAME_REQUEST_FLOOR},
      {false, false, "interframe_no_progress", SEND_QUEUE_STALL, KEYFRAME_REQUEST_FLOOR},
      {false, true, "frame_lifetime", FRAME_LIFETIME, KEYFRAME_RETRY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Rig rig;
    if (!c.key) {
      rig.push(11, true);
      rig.turn();
      rig.queue.drain(1000);
      rig.advance(SENDER_TURN);
    }
    std::uint32_t sequence = c.key ? 11 : 12;
    rig.push(sequence, c.key, 190000);  // about 190 datagrams
    rig.turn();
    ASSERT_EQ(rig.queued_sequence(), sequence);
    double queued_at = rig.now;
    // The test never empties the queue in the stall cases, so an empty queue means the sender
    // cleared it. The one second bound keeps a sender that fails to do so from looping forever.
    for (int step = 1; !rig.queue.items.empty() && rig.now - queued_at < 1.0; ++step) {
      rig.advance(0.001);
      if (c.draining && step % 5 == 0) rig.queue.drain(1);
      rig.turn();
    }
    ASSERT_TRUE(rig.queue.items.empty());
    auto expired = rig.records("sender_queue_expired");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].sequence, sequence);
    EXPECT_EQ(expired[0].fields["reason"], c.reason);
    double waited = rig.now - queued_at;
    EXPECT_GE(waited, c.expires_after - 1e-9);
    // Turns are 1 ms apart, so the expiry can be noticed up to one step late; the last 0.1 ms
    // covers rounding.
    EXPECT_LE(waited, c.expires_after + 0.0011);
    EXPECT_NEAR(expired[0].fields["queue_ms"].get<double>(), waited * 1000.0, 0.006);
    EXPECT_GT(expired[0].fields["fragments"].get<int>(), 0);
    EXPECT_TRUE(rig.streamer->waiting());
    // A stall shortens the wait before the encoder is asked again, while a frame that merely
    // outlived its time leaves the normal interval.
    EXPECT_EQ(rig.streamer->retry_interval(), c.next_retry);

    // The encoder was last asked when the task began: after a stall it is asked again 0.1 s
    // from then instead of 0.25 s (at once when that time has passed already).
    double expired_at = rig.now;
    // A keyframe queued at 100.000 that stalls for 60 ms expires near 100.060, and the encoder is
    // asked near 100.100. If the frame lasted beyond the retry time, the request is due at once.
    double expected = std::max(START_TIME + c.next_retry, expired_at);
    // Checked before the clock moves, because the turn that expired the queue may have made the
    // request itself.
    bool asked = rig.take_keyframe_request();
    while (!asked && rig.now < expired_at + 1.0) {
      rig.advance(0.001);
      rig.turn();
      asked = rig.take_keyframe_request();
    }
    ASSERT_TRUE(asked);
    EXPECT_NEAR(rig.now, expected, 0.0011);
  }
}

TEST(VideoSender, TaskEndsWhenThePlayerOrTheMatchGoes) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> change;
  };
  // The new match case replaces only the session's bridge. The subscription keeps the old one, so
  // the task has to end because the two no longer agree.
  const Case cases[] = {
      {"lease handed to HTTPS", [](Rig& r) { r.lease_active = false; }},
      {"player left", [](Rig& r) { r.session.lobby.seats[LEASE].left = true; }},
      {"seat gone", [](Rig& r) { r.session.lobby.seats.erase(LEASE); }},
      {"new match", [](Rig& r) { r.session.bridge = std::make_shared<HostBridge>(); }},
      {"host stopping", [](Rig& r) { r.session.stopping = true; }},
      {"bridge stopped", [](Rig& r) { r.bridge->stopped.set(); }},
      {"view no longer UDP only", [](Rig& r) { r.view->udp_only_flag = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.push(11, true);
    // Shows that the task runs before the change, so the false result below can only come from the
    // change.
    EXPECT_TRUE(rig.turn());
    rig.queue.drain(100);
    c.change(rig);
    // A frame that would go out next in sequence, so the empty queue proves that the ended task
    // sends nothing more. The single transmit is the one from the first turn.
    rig.push(12, false);
    rig.advance(SENDER_TURN);
    EXPECT_FALSE(rig.turn());
    EXPECT_TRUE(rig.queue.items.empty());
    EXPECT_EQ(rig.queue.transmits, 1);
  }
}

TEST(VideoSender, LeaseHandedToHttpsWhileQueueingTransmitsNothing) {
  Rig rig;
  int checks = 0;
  // True on the first call and false on the second. The second look has to come before transmit,
  // or datagrams would leave for a lease that HTTPS has already taken over.
  rig.active_check = [&] { return ++checks == 1; };  // handed over between the turn's two looks
  rig.push(11, true);
  EXPECT_FALSE(rig.turn());
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(rig.queue.transmits, 0);
}

// ---------------- loopback ----------------

using Client = testing::DatagramSink;

// A match in `session` with LEASE's view at sequence START.
std::pair<std::shared_ptr<HostBridge>, std::shared_ptr<HostView>> give_view(HostSession& session) {
  auto bridge = std::make_shared<HostBridge>();
  auto view = std::make_shared<HostView>();
  session.lobby.seats[LEASE] = HostSeat{false, SLOT};
  bridge->views[SLOT] = view;
  view->sequence = START;
  session.bridge = bridge;
  return {bridge, view};
}

// Connects `client` to the listener and authorizes it for LEASE's view; the listener counts the
// lease as streaming once this returns, or the caller's check fails.
void connect_viewer(Client& client, asio::io_context& loop, VideoListener& listener) {
  TicketOffer checked = validate_ticket_offer(listener.ticket(LEASE));
  QuicRoleSettings settings;
  settings.server_name = "video.example.test";
  settings.trust_pem = checked.ca;
  client.connect(loop, configuration(QuicRole::client, settings), "127.0.0.1", checked.port);
  client.wait_handshake(monotonic() + 4);
  authorize_view(client, Bytes(checked.ticket.begin(), checked.ticket.end()), monotonic() + 4);
  for (double end = monotonic() + 4; !listener.active(LEASE) && monotonic() < end;) precise_sleep(0.005);
}

TEST(VideoSender, ClientAuthorizesAndReceivesAFrameThroughTheListener) {
  HostSession session;
  auto [bridge, view] = give_view(session);
  VideoListener listener(session, "127.0.0.1", 0, "video.example.test");  // the default factory
  asio::io_context loop;
  Client client;
  connect_viewer(client, loop, listener);
  ASSERT_TRUE(listener.active(LEASE));

  // A keyframe of 30 datagrams with parity, captured now on the listener's clock.
  std::string payload(30 * CHUNK - 7, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + i / 1100);
  std::uint64_t stamp = static_cast<std::uint64_t>(listener.clock()() * 1000.0);
  {
    std::lock_guard<std::mutex> guard(bridge->changed);
    view->packets.push_back(EncodedFrame{START + 1, stamp, payload, true});
    view->sequence = START + 1;
  }
  std::vector<Bytes> expected;
  for (auto datagram : frame_parts(START + 1, stamp, ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), true))
    expected.emplace_back(datagram.begin(), datagram.end());
  run_until(loop, [&] { return client.datagrams.size() >= expected.size(); }, monotonic() + 4);
  std::vector<Bytes> got = client.datagrams;
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);

  // "K" reaches the view's encoder.
  client.queue_datagram(KEYFRAME_REQUEST_DATAGRAM);
  client.transmit();
  bool asked = false;
  for (double end = monotonic() + 4; !asked && monotonic() < end;) {
    run_until(loop, [] { return false; }, monotonic() + 0.01);
    std::lock_guard<std::mutex> guard(bridge->changed);
    asked = view->keyframe;
  }
  EXPECT_TRUE(asked);

  // Handing the lease to HTTPS ends the sender and closes the connection.
  listener.handoff_to_tcp(LEASE, SLOT);
  run_until(loop, [&] { return client.terminated(); }, monotonic() + 4);
  EXPECT_TRUE(client.terminated());
  auto subscribers = [&] {
    std::lock_guard<std::mutex> guard(bridge->lock);
    return view->udp_subscribers;
  };
  for (double end = monotonic() + 4; subscribers() != 0 && monotonic() < end;) precise_sleep(0.005);
  EXPECT_EQ(subscribers(), 0);
}

// The encoder's hand-over sends the frame on the encoder's own thread whenever the listener's
// loop sits between handlers, so no wake-up of the loop's thread delays it; a loop busy in a
// handler takes the frame right after.
TEST(VideoSender, AFrameHandedOverLeavesOnTheEncodersThread) {
  HostSession session;
  auto [bridge, view] = give_view(session);
  std::atomic<VideoSender*> sender{nullptr};
  VideoListener listener(session, "127.0.0.1", 0, "video.example.test", [&](ListenerCore& core) {
    auto made = std::make_unique<VideoSender>(core);
    sender = made.get();
    return made;
  });
  asio::io_context loop;
  Client client;
  connect_viewer(client, loop, listener);
  ASSERT_TRUE(listener.active(LEASE));
  ASSERT_NE(sender.load(), nullptr);

  std::uint32_t sequence = START;
  std::size_t expected = 0;
  // Hands the next frame over as an encoder does; returns how many of its datagrams had left
  // when the hand-over returned.
  auto hand_over = [&](bool key) {
    ++sequence;
    const std::string payload(3 * CHUNK + 100, static_cast<char>(sequence));
    const std::uint64_t stamp = static_cast<std::uint64_t>(listener.clock()() * 1000.0);
    const std::size_t parts =
        frame_parts(sequence, stamp, ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), key)
            .size();
    std::size_t before;
    {
      std::lock_guard<std::mutex> turn(listener.core().turn());
      before = sender.load()->datagrams_sent();
    }
    {
      std::lock_guard<std::mutex> guard(bridge->changed);
      view->packets.push_back(EncodedFrame{sequence, stamp, payload, key});
      view->sequence = sequence;
      view->hand_over();
    }
    expected += parts;
    std::lock_guard<std::mutex> turn(listener.core().turn());
    return std::make_pair(sender.load()->datagrams_sent() - before, parts);
  };
  auto settle = [&] {
    run_until(loop, [&] { return client.datagrams.size() >= expected; }, monotonic() + 4);
    run_until(loop, [] { return false; }, monotonic() + 0.02);  // acknowledgements go back
  };

  hand_over(true);
  settle();
  int at_once = 0;
  constexpr int FRAMES = 10;
  for (int i = 0; i < FRAMES; ++i) {
    auto [left, parts] = hand_over(false);
    if (left == parts) ++at_once;
    settle();
  }
  // A handler of the loop (its periodic turn, an acknowledgement) may hold it at the moment of a
  // hand-over now and then; without the hand-over's own send, none would have left yet.
  EXPECT_GE(at_once, FRAMES - 2);
  EXPECT_EQ(client.datagrams.size(), expected);

  // A loop that is busy (here: held by the test) gets the frame once it is free.
  std::size_t left_while_busy;
  {
    std::unique_lock<std::mutex> busy(listener.core().turn());
    const std::size_t before = sender.load()->datagrams_sent();
    ++sequence;
    const std::string payload(100, 'x');
    const std::uint64_t stamp = static_cast<std::uint64_t>(listener.clock()() * 1000.0);
    expected +=
        frame_parts(sequence, stamp, ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), false)
            .size();
    {
      std::lock_guard<std::mutex> guard(bridge->changed);
      view->packets.push_back(EncodedFrame{sequence, stamp, payload, false});
      view->sequence = sequence;
      view->hand_over();
    }
    left_while_busy = sender.load()->datagrams_sent() - before;
  }
  EXPECT_EQ(left_while_busy, 0u);
  run_until(loop, [&] { return client.datagrams.size() >= expected; }, monotonic() + 4);
  EXPECT_EQ(client.datagrams.size(), expected);
}

}  // namespace
}  // namespace veltrane
