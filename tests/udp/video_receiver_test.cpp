// The receiver's loop decisions with an injected clock, and receive_video against a small QUIC
// server of the test's own on loopback.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "frame_test_support.h"
#include "video_test_server.h"
#include "platform/clock.h"
#include "udp/address_lookup.h"
#include "udp/identity.h"
#include "udp/protocol.h"
#include "udp/quic_authorization.h"
#include "udp/video_receiver.h"

namespace veltrane {
namespace {

using testing::all_parts;
using testing::make_payload;
using testing::offer_for;
using testing::Serve;
using testing::TestServer;
using Logged = std::tuple<std::string, std::uint64_t, std::int64_t>;

// ---------------- the loop's decisions ----------------

// A receive loop authorized at t = 0, a reassembler and every event either reported.
struct Core {
  // The logs capture `this`, so a Core has to stay where it was built. A copy or a moved-to Core
  // would keep writing its events into the old object.
  explicit Core(std::optional<double> fps = std::nullopt, bool diagnostics = true)
      : loop(0.0, fps, diagnostics ? VideoLog(record()) : VideoLog()) {
    // The reassembler and the loop write to the same vector, so a test can compare the order of
    // events across both.
    if (diagnostics) frames.log = record();
  }
  // Copies the event name into a string, because a string_view is valid only as long as the text
  // it points to.
  VideoLog record() {
    return [this](std::string_view event, std::uint64_t sequence, std::int64_t value) {
      events.emplace_back(std::string(event), sequence, value);
    };
  }
  // Offers the datagrams of a 3000-byte frame at `now`: data 0-2 and parity 3, but for `lost`.
  void arrive(std::uint32_t sequence, bool key, double now, const std::vector<std::size_t>& lost = {}) {
    const auto parts = all_parts(sequence, 1000 + sequence, make_payload(3000, sequence), key);
    // `lost` holds indexes into `parts`. Offering the same frame again with the other indexes left
    // out plays a re-send: `{0, 1}` first and `{2, 3}` later deliver all four datagrams between
    // them.
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (std::find(lost.begin(), lost.end(), i) == lost.end()) frames.receive(parts[i], now);
    }
  }
  // One turn whose frame, if any, gets `outcome` back at the same time. Returns the frame handed
  // out (if any) and the turn's actions; a fall-back propagates.
  std::pair<std::optional<std::uint64_t>, TurnActions> turn(double now, FrameOutcome outcome = {true, 1},
                                                            bool closed = false) {
    // Stays empty when the turn had no frame ready, which is different from handing out frame 0.
    std::optional<std::uint64_t> handed;
    if (auto frame = loop.begin_turn(frames, now, closed)) {
      handed = frame->sequence;
      // Both times are `now`, so handling a frame takes no time on the test's clock.
      loop.frame_handled(frames, frame->sequence, outcome, now, now);
    }
    TurnActions actions = loop.end_turn(frames, now);
    // The loop only says that a request is due; its caller sends it. Reporting it back through
    // keyframe_sent starts the wait before the next request, so without this call the later
    // request times in these tests would not hold.
    if (actions.request_keyframe) {
      ++requests;
      loop.keyframe_sent(frames, now);
    }
    return {handed, actions};
  }
  // Whether a turn at `now` falls back, and with which value.
  std::optional<std::int64_t> fallback_at(double now, bool closed = false) {
    // The turn is a real one: a frame that is ready is handed out and accepted with one picture,
    // even when the caller only wants to know about the fall-back.
    try {
      turn(now, {true, 1}, closed);
    } catch (const VideoTimeout&) {
      EXPECT_TRUE(loop.falling_back);
      // Searches from the newest event back, so the value belongs to this fall-back and not to an
      // earlier event.
      for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (std::get<0>(*it) == "fallback") return std::get<2>(*it);
      }
      // Reached when no log was attached. NoEventsWithoutDiagnostics relies on this 0 to tell
      // "fell back, nothing recorded" from nullopt, "did not fall back".
      return 0;
    }
    return std::nullopt;
  }

  // Members are built in this order, so the reassembler and the event list exist before the loop
  // is given a log that writes to them.
  FrameReceiver frames;
  std::vector<Logged> events;
  ReceiveLoop loop;
  int requests = 0;
};

TEST(ReceiveLoop, UsableFrameWindowBounds) {
  struct Case {
    double fps;
    int numbered;   // frames the host numbered inside a window of exactly 2.5 s
    int pictures;   // of which these were published, the rest skipped
    bool falls_back;
  };
  // The cases lie in pairs on either side of 65 % of the numbered frames: 97 of 150 is 64.7 % and
  // falls back, 98 is 65.3 % and passes. Likewise 48 and 49 of 75, and 58 and 59 of 90. At a
  // target of 60 fps, 90 pictures in 2.5 s are only 60 % of the target, yet they pass because all
  // 90 numbered frames were shown.
  const std::vector<Case> cases = {
      {60, 150, 97, true}, {60, 150, 98, false}, {30, 75, 48, true}, {30, 75, 49, false},
      // A host capturing slower than its target: judged by the frames it sent.
      {60, 90, 90, false}, {60, 90, 58, true}, {60, 90, 59, false},
  };
  // The first window begins with the first picture, however long the start took.
  const double first = 1.5;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fps) + " fps, " + std::to_string(c.pictures) + " of " +
                 std::to_string(c.numbered) + " pictures");
    Core core(c.fps);
    // Spread evenly, so no silence ends the attempt before the window is judged. Every frame is a
    // keyframe, so the stream goes on across the skipped ones at once.
    const double step = USABLE_WINDOW / c.pictures;
    // The number of the newest frame handed out; the fall-back event has to name it.
    std::uint32_t last = 0;
    for (int i = 0; i < c.pictures; ++i) {
      // The factor 0.999 and the last index of `pictures - 1` keep every picture inside the
      // window. With 98 pictures the last comes about 2.47 s after the first, before the check
      // 0.01 s short of the window's end.
      const double now = first + i * step * 0.999;
      // Maps picture 0 to frame 0 and the last picture to frame `numbered - 1`, with the skipped
      // frames spread between them. The reassembler therefore sees exactly `numbered - pictures`
      // gaps, 53 for 97 of 150. It needs at least two pictures, or the division is by zero.
      last = static_cast<std::uint32_t>(std::lround(double(i) * (c.numbered - 1) / (c.pictures - 1)));
      core.arrive(last, true, now);
      ASSERT_EQ(core.turn(now).first, std::optional<std::uint64_t>(last));
    }
    EXPECT_EQ(core.loop.usable_frames, c.pictures);
    EXPECT_EQ(core.frames.tally().frames_lost, static_cast<std::uint64_t>(c.numbered - c.pictures));
    EXPECT_EQ(core.fallback_at(first + USABLE_WINDOW - 0.01), std::nullopt) << "judged only after a whole window";
    // No frame arrives for this turn, so the window is judged by time passing alone.
    const auto fallback = core.fallback_at(first + USABLE_WINDOW);
    if (c.falls_back) {
      EXPECT_EQ(fallback, FALLBACK_TOO_FEW);
      EXPECT_EQ(core.events.back(), Logged("fallback", last, FALLBACK_TOO_FEW));
    } else {
      EXPECT_EQ(fallback, std::nullopt);
      EXPECT_EQ(core.loop.usable_frames, 0) << "a passed window starts a new one";
      // The new window starts at the time of the judging turn and not at the next picture, unlike
      // the first one.
      EXPECT_DOUBLE_EQ(core.loop.window_start, first + USABLE_WINDOW);
    }
  }
}

// Frames that completed but waited too long for a slow decoder are not the path's fault: such a
// window passes with few pictures, and the next window without an overrun is judged as usual.
TEST(ReceiveLoop, AWindowWithADecoderOverrunIsNotCalledTooFew) {
  Core core(60.0);
  core.arrive(0, true, 0.0);
  ASSERT_EQ(core.turn(0.0).first, std::optional<std::uint64_t>(0));
  // The decoder takes every other frame only; the rest pile up until one is pushed out, then the
  // stream waits for a keyframe and goes on with a few pictures.
  std::uint32_t sequence = 0;
  double now = 0.0;
  for (std::uint32_t i = 1; i <= FrameReceiver::MAX_COMPLETE + 1; ++i) {
    now += 1.0 / 60;
    core.arrive(++sequence, false, now);
  }
  ASSERT_EQ(core.frames.tally().overrun, 1u);
  // A picture every 0.1 s of a host numbering 60 a second.
  while (now < USABLE_WINDOW - 0.1) {
    now += 0.1;
    sequence += 6;
    core.arrive(sequence, true, now);
    core.turn(now);
  }
  EXPECT_LT(core.loop.usable_frames, 97) << "too few for a window without an overrun";
  EXPECT_EQ(core.fallback_at(USABLE_WINDOW + 0.001), std::nullopt);
  EXPECT_DOUBLE_EQ(core.loop.window_start, USABLE_WINDOW + 0.001);

  // The same few pictures in the next window, with no frame left waiting: too few.
  now = USABLE_WINDOW + 0.001;
  while (now < 2 * USABLE_WINDOW - 0.1) {
    now += 0.1;
    sequence += 6;
    core.arrive(sequence, true, now);
    core.turn(now);
  }
  EXPECT_EQ(core.fallback_at(2 * USABLE_WINDOW + 0.01), FALLBACK_TOO_FEW);
}

TEST(ReceiveLoop, HeavyLossBounds) {
  struct Case {
    const char* what;
    std::uint64_t arrived, repaired, resent, unfilled, frames_lost;
    std::int64_t published;
    bool heavy;
  };
  // A window of 150 frames of 40 data fragments: 6000 sent.
  const std::vector<Case> cases = {
      {"10 % lost, 8 % of frames lost", 5400, 300, 200, 100, 12, 138, true},
      {"9 % lost, 4 % of frames lost", 5460, 300, 140, 100, 6, 144, true},
      {"10 % lost, every frame repaired", 5400, 400, 200, 0, 0, 150, false},
      {"5.5 % lost, 8 % of frames lost", 5670, 150, 130, 50, 12, 138, false},
      {"7 % lost exactly", 5580, 300, 60, 60, 12, 138, false},
      {"3 % of frames lost exactly", 5400, 300, 200, 100, 3, 97, false},
      {"all of it lost", 0, 0, 0, 6000, 150, 0, true},
      {"nothing came", 0, 0, 0, 0, 0, 0, false},
  };
  const FrameReceiver::Tally before{.arrived = 1000, .repaired = 10, .resent = 5, .unfilled = 3, .frames_lost = 7};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameReceiver::Tally after = before;
    after.arrived += c.arrived;
    after.repaired += c.repaired;
    after.resent += c.resent;
    after.unfilled += c.unfilled;
    after.frames_lost += c.frames_lost;
    EXPECT_EQ(heavy_loss(before, after, c.published), c.heavy);
  }
}

TEST(ReceiveLoop, LastingHeavyLossFallsBackAndRepairsOrOneBadWindowDoNot) {
  // 60 frames per second of 3 data fragments and one parity. A clean window loses nothing; in a
  // lossy one every frame loses one data fragment (repaired); a heavy one is lossy and every sixth
  // frame loses two instead (beyond parity, so it is skipped: a keyframe follows each such frame,
  // so the stream goes on).
  enum Window { clean, lossy, heavy };
  struct Case {
    const char* what;
    std::vector<Window> windows;
    std::optional<std::int64_t> fallback;
    int windows_run;  // judged windows before the end
  };
  const std::vector<Case> cases = {
      {"heavy twice", {heavy, heavy, heavy}, FALLBACK_TOO_FEW, 2},
      {"every frame repaired", {lossy, lossy, lossy}, std::nullopt, 3},
      {"one heavy window between clean ones", {clean, heavy, clean, heavy, clean}, std::nullopt, 5},
      // A third of the fragments lost for 5 s and a twelfth of the frames: the path, not a burst.
      {"a heavy window after a lossy one", {lossy, heavy, lossy}, FALLBACK_TOO_FEW, 2},
      {"a lossy window after a heavy one", {heavy, lossy, clean}, FALLBACK_TOO_FEW, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Core core(60.0);
    std::optional<std::int64_t> fallback;
    const std::uint32_t per_window = static_cast<std::uint32_t>(USABLE_WINDOW * 60);
    int judged = 0;
    double window_began = 0;
    for (std::uint32_t i = 0; judged < static_cast<int>(c.windows.size()) && !fallback; ++i) {
      const double now = (i + 1) / 60.0;
      const Window window = c.windows[std::min<std::size_t>(i / per_window, c.windows.size() - 1)];
      std::vector<std::size_t> lost;
      if (window != clean) lost = {static_cast<std::size_t>(i % 3)};
      if (window == heavy && i % 6 == 5) lost = {0, 1};
      core.arrive(i, i % 6 == 0, now, lost);
      fallback = core.fallback_at(now);
      if (i == 0) window_began = core.loop.window_start;  // the first window begins with this picture
      if (core.loop.window_start != window_began || fallback) {
        ++judged;
        window_began = core.loop.window_start;
      }
    }
    EXPECT_EQ(fallback, c.fallback);
    EXPECT_EQ(judged, c.windows_run);
    if (std::find(c.windows.begin(), c.windows.end(), clean) == c.windows.end()) {
      EXPECT_GT(core.frames.tally().lost(), core.frames.tally().arrived / 3) << "the fixture loses a third";
    }
  }
}

TEST(ReceiveLoop, NoTargetNoWindow) {
  Core core(0.0);
  // The frames span 2.9 s, longer than one window, at gaps of 0.1 s that stay under the silence
  // limit. A judged window would have set the count back to 0.
  for (int i = 0; i < 30; ++i) {
    const double now = 0.1 * (i + 1);
    core.arrive(static_cast<std::uint32_t>(i), i == 0, now);
    core.turn(now);
  }
  EXPECT_EQ(core.loop.usable_frames, 30) << "a target of 0 never judges a window";
}

TEST(ReceiveLoop, SilenceBeforeAndAfterTheFirstPicture) {
  struct Case {
    const char* what;
    std::optional<double> picture_at;  // the one published picture
    double turn_at;
    std::optional<std::int64_t> fallback;
  };
  // The limits are 1.8 s from the start while there is no picture, and 0.45 s from the last
  // picture after that. A silence of exactly the limit still passes; the picture at 0.5 s is
  // tested at 0.95 s and just after.
  const std::vector<Case> cases = {
      {"1.8 s silent before any picture", std::nullopt, 1.8, std::nullopt},
      {"just over 1.8 s before any picture", std::nullopt, 1.8001, FALLBACK_STALLED},
      {"0.45 s after the first picture", 0.5, 0.95, std::nullopt},
      {"just over 0.45 s after the first picture", 0.5, 0.9501, FALLBACK_STALLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    if (c.picture_at) {
      core.arrive(0, true, *c.picture_at);
      ASSERT_TRUE(core.turn(*c.picture_at).first);
    }
    EXPECT_EQ(core.fallback_at(c.turn_at), c.fallback);
    if (c.fallback) {
      // The event names frame 0 both when frame 0 was the last picture and when there was none at
      // all.
      EXPECT_EQ(core.events.back(), Logged("fallback", 0, FALLBACK_STALLED));
    }
  }
}

TEST(ReceiveLoop, AClosedPeerFallsBackAtOnce) {
  Core core;
  // At 0.01 s no silence limit is near, so the closed flag alone ends the attempt, with the same
  // value as a stall.
  EXPECT_EQ(core.fallback_at(0.01, true), FALLBACK_STALLED);
}

TEST(ReceiveLoop, AStalePictureForcesAResyncAndAKeyframeRequestInTheSameTurn) {
  Core core;
  // The times in this test are sums of powers of two, so their differences are exact in a double
  // and the recovery time comes out as exactly 250 ms.
  core.arrive(0, true, 0.125);
  core.turn(0.125);
  core.arrive(1, false, 0.25);
  // Frame 1 showed one picture but another was stale: not accepted.
  auto [handed, actions] = core.turn(0.25, {false, 1});
  EXPECT_EQ(handed, std::optional<std::uint64_t>(1));
  EXPECT_EQ(core.frames.resyncs, 1u);
  // An empty `sequence` means that the reassembler is out of sequence and hands out nothing until
  // a keyframe.
  EXPECT_FALSE(core.frames.sequence);
  EXPECT_EQ(actions.new_resyncs, 1u);
  EXPECT_TRUE(actions.request_keyframe);
  EXPECT_EQ(core.loop.usable_frames, 1) << "a rejected frame's pictures do not count";
  // The gap names the frame expected next; the request names it too.
  const std::vector<Logged> expected = {{"gap", 2, -1}, {"recovery_request", 2, 0}};
  EXPECT_EQ(core.events, expected);
  // Non-keyframes are not handed out; the next keyframe recovers.
  core.arrive(2, false, 0.375);
  EXPECT_FALSE(core.turn(0.375).first);
  core.arrive(3, true, 0.5);
  EXPECT_EQ(core.turn(0.5).first, std::optional<std::uint64_t>(3));
  // The value is the time from the request to the recovering keyframe in milliseconds: 0.5 s less
  // 0.25 s.
  EXPECT_EQ(core.events.back(), Logged("request_recovered", 3, 250));
  EXPECT_FALSE(core.loop.first_request);
}

TEST(ReceiveLoop, KeyframeRequestsWhileOutOfSequence) {
  Core core;
  // Out of sequence from the start, with no resync yet: the first request waits 0.25 s.
  EXPECT_FALSE(core.turn(0.249).second.request_keyframe);
  EXPECT_TRUE(core.turn(0.25).second.request_keyframe);
  EXPECT_FALSE(core.turn(0.499).second.request_keyframe);
  EXPECT_TRUE(core.turn(0.5).second.request_keyframe);
  EXPECT_EQ(core.requests, 2);
  EXPECT_TRUE(core.events.empty()) << "no frame was ever missing, so no recovery is reported";
  // In sequence, no requests at all.
  core.arrive(0, true, 0.6);
  core.turn(0.6);
  // These turns run to 0.9 s, 0.4 s after the last request. A retry that went by the clock alone
  // would have fallen due in between.
  for (std::uint32_t sequence = 1; sequence <= 6; ++sequence) {
    const double now = 0.6 + 0.05 * sequence;
    core.arrive(sequence, false, now);
    EXPECT_FALSE(core.turn(now).second.request_keyframe);
  }
}

TEST(ReceiveLoop, AQuietStreamResyncsAndAsksForAKeyframe) {
  Core core;
  core.arrive(0, true, 0.25);
  core.turn(0.25);
  // The quiet limit lies between these turns: 0.34 s after the picture nothing happens, 0.36 s
  // after it the reassembler resyncs. Both are short of the 0.45 s that would end the attempt.
  EXPECT_FALSE(core.turn(0.59).second.request_keyframe);
  EXPECT_TRUE(core.frames.sequence);
  auto [handed, actions] = core.turn(0.61);
  EXPECT_FALSE(core.frames.sequence);
  EXPECT_EQ(core.frames.resyncs, 1u);
  EXPECT_TRUE(actions.request_keyframe) << "the resync is answered in the same turn";
  EXPECT_EQ(actions.new_resyncs, 0u) << "reported on the next turn";
  // A resync caused by a rejected frame is reported in its own turn, but this one only in the
  // next, so a caller has to keep running turns to hear of it.
  EXPECT_EQ(core.turn(0.62).second.new_resyncs, 1u);
}

TEST(ReceiveLoop, NoEventsWithoutDiagnostics) {
  Core core(60.0, false);
  core.arrive(0, true, 0.01);
  core.turn(0.01);
  core.arrive(1, false, 0.02);
  core.turn(0.02, {false, 0});  // gap, resync, keyframe request
  core.arrive(2, true, 0.05);
  core.turn(0.05);  // recovered
  // The last picture was at 0.05 s, so the stall limit has long passed by 1.0 s.
  EXPECT_EQ(core.fallback_at(1.0), 0) << "a fall-back without a log still falls back";
  EXPECT_TRUE(core.events.empty());
}

// The turns (in ms) that asked for a keyframe against the expected ones, within one 1 ms turn.
void expect_requests_at(const std::vector<int>& requests, const std::vector<int>& expected) {
  ASSERT_EQ(requests.size(), expected.size()) << "first at " << (requests.empty() ? -1 : requests[0]) << " ms";
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_NEAR(requests[i], expected[i], 1) << "request " << i;
}

// When keyframes are asked for around a lost frame, on a 1 ms turn clock. Keyframe 0 is handed out
// at 0 ms; frames are 3000 bytes, so datagrams 0-2 are data in one parity group and 3 is its parity.
TEST(ReceiveLoop, AsksForAKeyframeOnceAFrameIsLostAndNotAgainWhileTheAnswerComes) {
  struct Arrival {
    int at_ms;
    std::uint32_t sequence;
    bool key;
    std::vector<std::size_t> lost;
  };
  struct Case {
    const char* what;
    double round_trip;  // the re-send chance is 1.5 of it plus 10 ms
    std::vector<Arrival> arrivals;
    std::vector<int> requests_ms;
    int end_ms = 200;  // before the quiet-stream resync or the next timed retry
    std::optional<double> fps;  // the host's capture rate, when known
  };
  const std::vector<Case> cases = {
      {"two losses in the group once its parity came: one re-send chance later", 0.01, {{20, 1, false, {0, 1}}}, {45}},
      {"last fragment and parity lost: dated by the next frame's first datagram",
       0.005, {{20, 1, false, {2, 3}}, {30, 2, false, {}}}, {48}},
      {"a whole frame lost, before the reassembler's grace would end", 0.0, {{30, 2, false, {}}}, {40}},
      {"a longer round trip waits longer", 0.04, {{20, 1, false, {0, 1}}}, {90}},
      {"the re-sent fragments come in time", 0.01, {{20, 1, false, {0, 1}}, {35, 1, false, {2, 3}}}, {}},
      {"a keyframe already on its way is the answer",
       0.01, {{20, 1, false, {0, 1}}, {25, 2, true, {2, 3}}, {50, 2, true, {0, 1}}}, {}},
      {"the answer arrives beyond repair: asked again one re-send chance later",
       0.01, {{20, 1, false, {0, 1}}, {100, 5, true, {0, 1}}}, {45, 125}},
      {"the answer stops short and expires: asked again then, not while it might come",
       0.01, {{20, 1, false, {0, 1}}, {100, 5, true, {2, 3}}}, {45, 381}, 420},
      {"no answer at all: asked again after the retry time", 0.01, {{20, 1, false, {0, 1}}}, {45, 295}, 420},
      // After an outage the first sign of the loss is a frame far on: the host's copies of frame 1
      // stopped a re-send wait after frame 2 left, about 8 capture periods before frame 10 did.
      {"an outage: nothing to wait for once frame 10 comes", 0.02, {{30, 10, false, {}}}, {30}, 200, 60.0},
      {"an outage that began inside frame 1: the same", 0.02, {{20, 1, false, {2, 3}}, {60, 10, false, {}}}, {60}, 200,
       60.0},
      {"four frames on: two capture periods of the wait are over", 0.02, {{30, 5, false, {}}}, {37}, 200, 60.0},
      {"two frames on: the whole wait, as the host may still send copies", 0.02, {{30, 3, false, {}}}, {70}, 200,
       60.0},
      {"an outage with no capture rate known: the whole wait", 0.02, {{30, 10, false, {}}}, {70}},
      {"its own parity showed it: the whole wait, however far on the next frame",
       0.02, {{20, 1, false, {0, 1}}, {25, 10, false, {}}}, {60}, 200, 60.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Core core(c.fps);
    core.loop.round_trip = c.round_trip;
    core.arrive(0, true, 0.0);
    std::vector<int> requests;
    std::size_t next = 0;
    for (int ms = 0; ms <= c.end_ms; ++ms) {
      const double now = ms / 1000.0;
      for (; next < c.arrivals.size() && c.arrivals[next].at_ms <= ms; ++next) {
        core.arrive(c.arrivals[next].sequence, c.arrivals[next].key, now, c.arrivals[next].lost);
      }
      if (core.turn(now).second.request_keyframe) requests.push_back(ms);
    }
    ASSERT_NO_FATAL_FAILURE(expect_requests_at(requests, c.requests_ms));
    const auto recorded = std::count_if(core.events.begin(), core.events.end(),
                                        [](const Logged& e) { return std::get<0>(e) == "recovery_request"; });
    EXPECT_EQ(static_cast<std::size_t>(recorded), requests.size()) << "one record per request sent";
    for (const Logged& e : core.events) {
      if (std::get<0>(e) == "recovery_request") {
        EXPECT_EQ(std::get<1>(e), 1u) << "names the frame lost";
      }
    }
  }
}

// A request whose datagram the host never acknowledged never reached it: asked again after the
// connection's probe timeout, not only after the retry time. Frame 1 is lost beyond repair at
// 20 ms, so the first request goes at 45 ms (1 ms turns, 10 ms round trip).
TEST(ReceiveLoop, ARequestTheHostNeverAcknowledgedIsSentAgain) {
  struct Case {
    const char* what;
    double probe_timeout;
    std::optional<int> acknowledged_ms;  // the last request's datagram acknowledged then
    std::vector<std::size_t> key_lost;   // if any: keyframe 5 arrives at 60 ms without these datagrams
    std::vector<int> requests_ms;
    int end_ms = 300;
  };
  const std::vector<Case> cases = {
      {"acknowledged: the next only after the retry time", 0.03, 50, {}, {45, 295}},
      {"never acknowledged: again after one probe timeout, then twice and four times that", 0.03, std::nullopt, {},
       {45, 75, 135, 255}},
      {"acknowledged after the first repeat: back to the retry time", 0.03, 80, {}, {45, 75, 325}, 330},
      {"no probe timeout known yet: only the retry time", 0.0, std::nullopt, {}, {45, 295}},
      {"the answer arriving holds the repeat until it expires; then twice the probe timeout later", 0.03,
       std::nullopt, {2, 3}, {45, 341, 401}, 420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    core.loop.round_trip = 0.01;
    core.loop.probe_timeout = c.probe_timeout;
    core.arrive(0, true, 0.0);
    std::vector<int> requests;
    for (int ms = 0; ms <= c.end_ms; ++ms) {
      const double now = ms / 1000.0;
      if (ms == 20) core.arrive(1, false, now, {0, 1});
      if (ms == 60 && !c.key_lost.empty()) core.arrive(5, true, now, c.key_lost);
      if (c.acknowledged_ms && ms == *c.acknowledged_ms) core.loop.request_acknowledged = true;
      if (core.turn(now).second.request_keyframe) requests.push_back(ms);
    }
    ASSERT_NO_FATAL_FAILURE(expect_requests_at(requests, c.requests_ms));
  }
}

TEST(ReceiveLoop, TheAnswerToARequest) {
  struct Case {
    const char* what;
    std::function<void(Core&)> script;  // after keyframe 0 was handed out and a request was sent at 10 ms
    double at;
    KeyframeAnswer answer;
  };
  // The re-send chance for a round trip of 0 is 10 ms, so a keyframe beyond repair at 50 ms still
  // counts as arriving at 59 ms and as lost at 60.5 ms.
  const std::vector<Case> cases = {
      {"nothing yet", [](Core&) {}, 0.1, KeyframeAnswer::none},
      {"an interframe is no answer", [](Core& c) { c.arrive(3, false, 0.05, {2, 3}); }, 0.1, KeyframeAnswer::none},
      {"keyframe datagrams coming", [](Core& c) { c.arrive(3, true, 0.05, {2, 3}); }, 0.1, KeyframeAnswer::arriving},
      {"keyframe complete", [](Core& c) { c.arrive(3, true, 0.05); }, 0.1, KeyframeAnswer::arriving},
      {"keyframe beyond repair, inside the re-send chance", [](Core& c) { c.arrive(3, true, 0.05, {0, 1}); },
       0.05 + resend_wait(0.0) - 0.001, KeyframeAnswer::arriving},
      {"keyframe beyond repair, past the re-send chance", [](Core& c) { c.arrive(3, true, 0.05, {0, 1}); },
       0.05 + resend_wait(0.0) + 0.0005, KeyframeAnswer::lost},
      {"keyframe expired unfinished",
       [](Core& c) {
         c.arrive(3, true, 0.05, {2, 3});
         // Asking for the next frame at 0.34 s makes the reassembler drop the keyframe it has held
         // unfinished for 0.29 s.
         c.frames.next_frame(0.34);
       },
       0.34, KeyframeAnswer::lost},
      {"a keyframe seen before the request is not its answer",
       [](Core& c) {
         c.arrive(3, true, 0.005, {0, 1});
         // The script runs after the first request was reported. Reporting another one now makes
         // the keyframe's datagrams older than the latest request, which is the one being judged.
         c.loop.keyframe_sent(c.frames, 0.01);
       },
       0.1, KeyframeAnswer::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    core.arrive(0, true, 0.0);
    core.turn(0.0);
    core.loop.keyframe_sent(core.frames, 0.01);
    c.script(core);
    // Asks the loop directly, without running a turn, so no new request or resync can change the
    // answer.
    EXPECT_EQ(core.loop.keyframe_answer(core.frames, c.at), c.answer);
  }
}

// ---------------- receive_video over loopback ----------------

const std::string VIDEO_HOST = "video.example.test";

// One receive_video attempt that stops after `wanted` frames (or at `give_up`), recording everything.
struct ReceiveAttempt {
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> frames;
  // Same index as `frames`.
  std::vector<bool> keys;
  std::vector<Logged> events;
  int ready = 0;
  // Written only when an attempt throws. A further go() on the same object also keeps the frames
  // and events of the earlier one.
  std::string failure;
  bool timed_out = false;  // failed with VideoTimeout
  double seconds = 0;

  void go(const nlohmann::json& offer, std::size_t wanted, double give_up = 10.0,
          const std::string& address = "127.0.0.1") {
    // `active` reads `frames` while `on_frame` adds to it; the lock lets the receiver call them
    // from different threads.
    std::mutex mutex;
    const double start = monotonic();
    auto active = [&] {
      std::lock_guard guard(mutex);
      return frames.size() < wanted && monotonic() - start < give_up;
    };
    auto on_frame = [&](std::uint64_t sequence, std::uint64_t, std::span<const std::uint8_t> payload,
                        bool key) -> FrameOutcome {
      std::lock_guard guard(mutex);
      // Copies the payload out of the span, so the test can compare it after the receiver is done
      // with its buffer.
      frames.emplace_back(sequence, std::vector<std::uint8_t>(payload.begin(), payload.end()));
      keys.push_back(key);
      return {true, 1};
    };
    auto log = [&](std::string_view event, std::uint64_t sequence, std::int64_t value) {
      events.emplace_back(std::string(event), sequence, value);
    };
    try {
      receive_video(VIDEO_HOST, address, offer, active, on_frame, [&] { ++ready; }, [](std::uint64_t) {}, std::nullopt,
                    log);
    } catch (const VideoTimeout& e) {
      // Separates giving up a running stream from failing to connect, which ends in the general
      // handler below.
      timed_out = true;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Taken after receive_video has returned or thrown, so it includes the time spent closing the
    // connection.
    seconds = monotonic() - start;
  }
};

const Bytes TICKET(TICKET_BYTES, 0x5A);

TEST(ReceiveVideo, AuthorizesWithTheTicketAndReceivesFramesInOrder) {
  TestServer server(Serve::stream, TICKET);
  ReceiveAttempt run;
  run.go(offer_for(server.port(), server.id.ca_pem, TICKET), 20);
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.ready, 1);
  ASSERT_EQ(run.frames.size(), 20u);
  EXPECT_TRUE(run.keys[0]);
  for (std::size_t i = 0; i < run.frames.size(); ++i) {
    // Counted from the first frame received, so the test does not depend on the number the stream
    // starts at.
    EXPECT_EQ(run.frames[i].first, run.frames[0].first + i) << "frames come out in sequence";
    EXPECT_EQ(run.frames[i].second, server.payload(static_cast<std::uint32_t>(run.frames[i].first)))
        << "frame " << run.frames[i].first << " arrives intact";
  }
}

TEST(ReceiveVideo, EveryEndTellsTheHost) {
  struct Case {
    const char* what;
    Serve serve;
    std::size_t wanted;
    const char* failure;
  };
  // The first case ends by the `active` callback after 5 frames. The second wants more frames than
  // the server sends, so only the stall can end it.
  for (const auto& c : {Case{"the session no longer wants the video", Serve::stream, 5, ""},
                        Case{"falling back", Serve::one_keyframe_then_silence, 1000, STALLED}}) {
    SCOPED_TRACE(c.what);
    TestServer server(c.serve, TICKET);
    ReceiveAttempt run;
    run.go(offer_for(server.port(), server.id.ca_pem, TICKET), c.wanted);
    ASSERT_EQ(run.failure, c.failure);
    // The close reaches the server some time after receive_video returns, so the test polls for up
    // to 2 s before it checks the count.
    const double until = monotonic() + 2.0;
    while (server.closed_by_client() == 0 && monotonic() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server.closed_by_client(), 1) << "the host hears the close and stops sending";
  }
}

TEST(VideoPeer, AsksForALargeReceiveBuffer) {
  // Linux grants at most net.core.rmem_max (and reports twice what it grants).
  long cap = SOCKET_BUFFER;
  // Where this file does not exist, `cap` stays at the requested size and the full buffer is
  // expected.
  if (std::ifstream limit("/proc/sys/net/core/rmem_max"); limit) limit >> cap;
  asio::io_context loop;
  VideoPeer peer;
  QuicRoleSettings settings;
  settings.server_name = VIDEO_HOST;
  settings.trust_pem = identity(VIDEO_HOST).ca_pem;
  // The loop is never run and nothing has to answer at this port: the buffer size is already known
  // once connect returns.
  peer.connect(loop, configuration(QuicRole::client, settings), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9));
  EXPECT_GE(peer.receive_buffer, std::min<long>(SOCKET_BUFFER, cap));
  peer.abort();
}

TEST(ReceiveVideo, PortIsCheckedBeforeTheTicket) {
  ReceiveAttempt run;
  // Both the port and the ticket are bad here, so the message shows which check comes first. The
  // next offer has a usable port and gets as far as the credential.
  run.go({{"ticket", "not hex"}, {"ca", ""}, {"port", 0}}, 1);
  EXPECT_EQ(run.failure, "Invalid UDP video port");
  run.go({{"ticket", "abcd"}, {"ca", "x"}, {"port", 9}}, 1);
  EXPECT_EQ(run.failure, "Invalid UDP video credential");
}

TEST(ReceiveVideo, RefusedViewFailsAuthorization) {
  TestServer server(Serve::refuse, TICKET);
  ReceiveAttempt run;
  run.go(offer_for(server.port(), server.id.ca_pem, TICKET), 1);
  EXPECT_EQ(run.failure, "UDP view authorization failed");
  EXPECT_EQ(run.ready, 0);
}

TEST(ReceiveVideo, AnotherAuthorityFailsTheHandshake) {
  TestServer server(Serve::stream, TICKET);
  ReceiveAttempt run;
  // The offer names an authority from a separate identity() call for the same host name, not the
  // one in `server.id`, so the client cannot verify the server's certificate.
  run.go(offer_for(server.port(), identity(VIDEO_HOST).ca_pem, TICKET), 1);
  EXPECT_NE(run.failure.find("handshake"), std::string::npos) << run.failure;
  EXPECT_EQ(run.ready, 0);
}

TEST(ReceiveVideo, AServerThatNeverAnswersTimesOutWithinTheDeadline) {
  // A bound socket that reads nothing: the handshake never starts.
  asio::io_context context;
  // The socket stays bound for the whole attempt, so the system does not answer with "port
  // unreachable", which could end the attempt early. Port 0 lets it pick a free one.
  asio::ip::udp::socket silent(context, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ReceiveAttempt run;
  run.go(offer_for(silent.local_endpoint().port(), identity(VIDEO_HOST).ca_pem, TICKET), 1);
  EXPECT_NE(run.failure.find("timed out"), std::string::npos) << run.failure;
  EXPECT_FALSE(run.timed_out) << "a failed connection is no fall-back from a running stream";
  EXPECT_GE(run.seconds, CONNECT_TIMEOUT - 0.1);
  EXPECT_LT(run.seconds, CONNECT_TIMEOUT + 1.5) << "closing is bounded by the same deadline";
}

TEST(ReceiveVideo, PathsThatStopDeliveringFallBack) {
  struct Case {
    const char* what;
    Serve serve;
  };
  for (const auto& c : {Case{"silent after one keyframe", Serve::one_keyframe_then_silence},
                        Case{"host closes the connection", Serve::close_after_keyframe}}) {
    SCOPED_TRACE(c.what);
    TestServer server(c.serve, TICKET);
    ReceiveAttempt run;
    run.go(offer_for(server.port(), server.id.ca_pem, TICKET), 1000);
    EXPECT_TRUE(run.timed_out) << run.failure;
    EXPECT_EQ(run.failure, STALLED);
    ASSERT_FALSE(run.frames.empty());
    ASSERT_FALSE(run.events.empty());
    // The fall-back is the last event of the attempt and names the last frame handed out. The
    // assertions above make sure both lists have a last element.
    EXPECT_EQ(run.events.back(), Logged("fallback", run.frames.back().first, FALLBACK_STALLED));
    EXPECT_LT(run.seconds, 3.0) << "a stalled stream is given up within the stall limits";
  }
}

TEST(ReceiveVideo, KeyframeRequestsReachTheHostWhileOutOfSequence) {
  TestServer server(Serve::one_keyframe_then_silence, TICKET);
  ReceiveAttempt run;
  run.go(offer_for(server.port(), server.id.ca_pem, TICKET), 1000);
  // One picture, then 0.35 s of quiet resyncs and asks; the stall ends it at 0.45 s.
  EXPECT_GE(server.keyframe_requests(), 1);
  EXPECT_EQ(run.failure, STALLED);
}

TEST(AddressLookup, TheDeadlineBoundsTheLookup) {
  // The deadline is already one second past, and a dotted address still succeeds while the name
  // below has to time out.
  EXPECT_EQ(lookup_ipv4("127.0.0.1", 9, monotonic() - 1).port(), 9) << "a dotted address needs no lookup";
  try {
    lookup_ipv4("localhost", 9, monotonic() - 1);
    ADD_FAILURE() << "a lookup past its deadline succeeded";
  } catch (const QuicError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos);
  }
  EXPECT_TRUE(lookup_ipv4("localhost", 9, monotonic() + 4).address().is_v4());
}

}  // namespace
}  // namespace veltrane
