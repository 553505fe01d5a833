// The video and audio downlink against the test host over real sockets.
#include <gtest/gtest.h>

#include <cstdlib>

#include "downlink_fixture.h"
#include "scene.h"
#include "session/downlink.h"

namespace veltrane {
namespace {

using testhost::MediaFault;
using testing::DownlinkTest;
using testing::eventually;

// Pixel (x, y) of a decoded frame as RGB.
std::array<int, 3> pixel(const DecodedFrame& frame, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * frame.width + x) * 3;
  return {frame.rgb[at], frame.rgb[at + 1], frame.rgb[at + 2]};
}

class VideoProfiles : public DownlinkTest, public ::testing::WithParamInterface<std::pair<std::string, int>> {};

TEST_P(VideoProfiles, FramesArePublishedWithTheSceneIntact) {
  const auto [profile, tolerance] = GetParam();
  open_host(false, "playing", {{"video_codec", profile}, {"video_slices", 2}});
  join(false);
  ASSERT_TRUE(eventually([&] { return frames() >= 10; })) << error();
  FramePtr frame = read<FramePtr>([](Network& n) { return n.video_state.frame; });
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->width, 320);
  ASSERT_EQ(frame->height, 180);
  ASSERT_EQ(frame->rgb.size(), 320u * 180 * 3);
  // The middle of each colour bar keeps its colour (exactly, for the lossless profile).
  for (int bar = 0; bar < 8; ++bar) {
    const auto got = pixel(*frame, bar * 40 + 20, 10);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(got[c], testhost::Scene::BARS[bar][c], tolerance) << profile << " bar " << bar << " channel " << c;
    }
  }
  read<int>([&](Network& n) {
    EXPECT_EQ(n.video_state.video_transport, "TCP");
    EXPECT_EQ(n.video_state.active_decode_mode, decoder_thread_type("AUTO", profile, 2));
    EXPECT_GT(n.video_state.video_bytes, 0);
    EXPECT_GT(n.video_state.decode_ms, 0.0);
    // On a loaded machine a slow software encoder can make a frame stale; it is counted, not lost.
    EXPECT_EQ(n.video_state.frames_decoded, n.video_state.frames_received + n.video_state.frames_stale);
    return 0;
  });
}

INSTANTIATE_TEST_SUITE_P(Downlink, VideoProfiles,
                         ::testing::Values(std::make_pair(std::string("rgb-lossless"), 0),
                                           std::make_pair(std::string("h264-hq444"), 12),
                                           std::make_pair(std::string("hevc-hq444"), 12)));

TEST_F(DownlinkTest, NothingStreamsOutsideAMatch) {
  open_host(false, "lobby");
  join();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(media().video_streams(), 0);
  EXPECT_EQ(media().audio_streams(), 0);
  testhost::switch_state(*host, "loading");
  EXPECT_TRUE(eventually([&] { return frames() > 0; })) << error();
}

TEST_F(DownlinkTest, StaleFramesAreCountedButNotShown) {
  open_host();
  media().add_video_fault({MediaFault::Kind::stale, 5, 2, 0, 1000.0});
  join(false);
  ASSERT_TRUE(eventually([&] { return read<long long>([](Network& n) { return n.video_state.frames_stale; }) == 2; }));
  const long long before = frames();
  ASSERT_TRUE(eventually([&] { return frames() > before + 3; }));
  read<int>([](Network& n) {
    EXPECT_EQ(n.video_state.frames_stale, 2);
    EXPECT_EQ(n.video_state.video_reconnects, 0) << "two stale frames in a row are not yet falling behind";
    // Every frame decoded was either shown or counted stale.
    EXPECT_EQ(n.video_state.frames_decoded, n.video_state.frames_received + n.video_state.frames_stale);
    return 0;
  });
  EXPECT_EQ(media().video_streams(), 1);
}

TEST_F(DownlinkTest, ThreeStaleFramesInARowRestartTheStream) {
  open_host(false, "playing", {{"video_diagnostics", true}});
  media().add_video_fault({MediaFault::Kind::stale, 5, 3, 0, 1000.0});
  join(false, "SLICE");  // frame threading would hand each picture out one packet late
  EXPECT_TRUE(shows(std::string("Video reconnecting: ") + VIDEO_BEHIND));
  ASSERT_TRUE(eventually([&] { return media().video_streams() >= 2 && error().empty(); })) << error();
  // Counted once a later status document shows the match still on.
  EXPECT_TRUE(eventually([&] { return read<long long>([](Network& n) { return n.video_state.video_reconnects; }) == 1; }));
  ASSERT_TRUE(eventually([&] { return !diagnostics().empty(); }));
  const auto events = diagnostics();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0][0], "tcp_reconnect");
  EXPECT_EQ(events[0][1], 7) << "the last packet read: sequences 5, 6, 7 were the stale ones";
  EXPECT_EQ(events[0][2], 3);
}

TEST_F(DownlinkTest, ASequenceGapRestartsTheStream) {
  open_host(false, "playing", {{"video_diagnostics", true}});
  media().add_video_fault({MediaFault::Kind::skip_sequence, 4});
  join(false);
  EXPECT_TRUE(shows(std::string("Video reconnecting: ") + VIDEO_GAP));
  ASSERT_TRUE(eventually([&] { return media().video_streams() >= 2 && frames() > 6; }));
  ASSERT_TRUE(eventually([&] { return !diagnostics().empty(); }));
  const auto events = diagnostics();
  EXPECT_EQ(events[0][0], "tcp_reconnect");
  EXPECT_EQ(events[0][1], 3) << "sequence 4 was skipped: 5 was refused, 3 was the last one taken";
  EXPECT_EQ(events[0][2], 2);
}

TEST_F(DownlinkTest, ADroppedConnectionReconnectsBothStreams) {
  open_host();
  media().add_video_fault({MediaFault::Kind::drop_mid_packet, 5});
  media().add_audio_fault({MediaFault::Kind::drop_mid_packet, 10});
  join();
  EXPECT_TRUE(shows("Video reconnecting: Media connection closed"));
  EXPECT_TRUE(shows("Audio reconnecting: Media connection closed", true));
  ASSERT_TRUE(eventually([&] {
    return media().video_streams() >= 2 && media().audio_streams() >= 2 && error().empty() && audio_error().empty();
  })) << error() << " / " << audio_error();
  const long long shown = frames();
  EXPECT_TRUE(eventually([&] { return frames() > shown + 5; }));
  EXPECT_TRUE(eventually([&] { return read<long long>([](Network& n) { return n.video_state.video_reconnects; }) == 1; }));
}

TEST_F(DownlinkTest, AnErrorReplyIsShownAndRetried) {
  open_host();
  host->script("/video", testhost::Scripted::error(503, "busy"), 1);
  join(false);
  EXPECT_TRUE(shows("Video reconnecting: HTTP Error 503: Service Unavailable"));
  EXPECT_TRUE(eventually([&] { return frames() > 0 && error().empty(); }));
}

TEST_F(DownlinkTest, AStallTimesOutAndReconnects) {
  open_host(false, "playing", {{"video_diagnostics", true}});
  media().add_video_fault({MediaFault::Kind::stall, 5, 1, 8.0});
  join(false);
  EXPECT_TRUE(shows("Video reconnecting: Timed out waiting for the host", false, 15.0));
  ASSERT_TRUE(eventually([&] { return !diagnostics().empty(); }));
  EXPECT_EQ(diagnostics()[0][2], 4) << "a wait for data that ran out";
}

TEST_F(DownlinkTest, ANewGenerationStopsTheOldStreamsAndDropsTheirMedia) {
  open_host();
  join();
  ASSERT_TRUE(eventually([&] {
    return frames() > 3 && read<std::size_t>([](Network& n) { return n.audio_state.audio_blocks.size(); }) > 0;
  }));
  testhost::bump_generation(*host);
  // The poller adopts generation 2 and clears the slot and the queue; the old streams end.
  ASSERT_TRUE(eventually([&] { return media().video_streams() >= 2 && media().audio_streams() >= 2; }));
  ASSERT_TRUE(eventually([&] { return frames() > 10; }));
  // The host may end the old streams before the session hears of the new generation: then a
  // reconnect message shows until the new stream's first frame and block.
  EXPECT_TRUE(eventually([&] { return error().empty() && audio_error().empty(); }));
}

TEST_F(DownlinkTest, TheAudioQueueHoldsTheNewestFourBlocks) {
  open_host();
  join();
  ASSERT_TRUE(eventually([&] { return media().audio_packets() >= 20; }));
  read<int>([](Network& n) {
    EXPECT_EQ(n.audio_state.audio_blocks.size(), 4u);
    EXPECT_GE(n.audio_state.audio_received, 20 * 100) << "every block counts its packet's length";
    const auto& items = n.audio_state.audio_blocks.items();
    for (std::size_t i = 1; i < items.size(); ++i) EXPECT_LE(items[i - 1].first, items[i].first);
    EXPECT_LT(monotonic() - items.back().first, 0.5) << "the newest block is recent";
    for (const auto& [arrival, block] : items) EXPECT_EQ(block.size(), AUDIO_BLOCK_BYTES);
    return 0;
  });
}

TEST_F(DownlinkTest, TheToneHasDifferentPitchesLeftAndRight) {
  open_host();
  join();
  ASSERT_TRUE(
      eventually([&] { return read<std::size_t>([](Network& n) { return n.audio_state.audio_blocks.size(); }) == 4; }));
  AudioBlock block = read<AudioBlock>([](Network& n) { return n.audio_state.audio_blocks.items().back().second; });
  // Count rising zero crossings per channel over the 20 ms block: 440 Hz gives about 9, 660 Hz 13.
  auto crossings = [&](int channel) {
    int count = 0;
    for (int i = 1; i < AUDIO_FRAME_SAMPLES; ++i) {
      auto sample = [&](int k) {
        return static_cast<std::int16_t>(block[k * 4 + channel * 2] | (block[k * 4 + channel * 2 + 1] << 8));
      };
      if (sample(i - 1) < 0 && sample(i) >= 0) ++count;
    }
    return count;
  };
  EXPECT_NEAR(crossings(0), 9, 1);
  EXPECT_NEAR(crossings(1), 13, 1);
}

TEST_F(DownlinkTest, StaleAudioIsNeverDecoded) {
  open_host();
  media().add_audio_fault({MediaFault::Kind::stale, 0, 1000000, 0, 500.0});
  join();
  ASSERT_TRUE(eventually([&] { return media().audio_packets() >= 20; }));
  read<int>([](Network& n) {
    EXPECT_TRUE(n.host.clock_offset_ms.has_value());
    EXPECT_EQ(n.audio_state.audio_received, 0);
    EXPECT_TRUE(n.audio_state.audio_blocks.empty());
    EXPECT_EQ(n.audio_state.audio_error, "");
    return 0;
  });
}

TEST_F(DownlinkTest, AFailedQuicAttemptFallsBackToHttpsForTheGeneration) {
  open_host(true, "loading", {{"udp_video", true}});
  // The host offers QUIC but cannot issue a ticket, so every attempt fails.
  host->script("/udp-ticket", testhost::Scripted::error(503, "UDP video unavailable"), 100);
  join(false);
  // QUIC is chosen, and QUIC waits for "playing": nothing streams while loading.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(media().video_streams(), 0);
  testhost::switch_state(*host, "playing");
  ASSERT_TRUE(eventually([&] { return frames() > 3; })) << error();
  read<int>([](Network& n) {
    EXPECT_EQ(n.video_state.video_transport, "TCP fallback");
    EXPECT_EQ(n.error, "") << "a QUIC failure shows no message";
    EXPECT_EQ(n.video_state.video_reconnects, 0) << "no frames had been received when QUIC failed";
    return 0;
  });
}

TEST_F(DownlinkTest, QuicIsTriedAgainEachGenerationAndFailedAttemptsAreNoReconnects) {
  open_host(true, "playing", {{"udp_video", true}});
  host->script("/udp-ticket", testhost::Scripted::error(503, "UDP video unavailable"), 100);
  join(false);
  ASSERT_TRUE(eventually([&] { return frames() > 3; })) << error();
  EXPECT_EQ(host->requests("/udp-ticket").size(), 1u);
  auto reconnects = [&] { return read<long long>([](Network& n) { return n.video_state.video_reconnects; }); };
  for (long long generation = 2; generation <= 3; ++generation) {
    const long long before = frames();
    host->with_state([&](testhost::HostState& s) { s.generation = generation; });
    // The old generation's HTTPS stream may break (and count) before the client sees the new
    // document; that all happens before the ticket is asked for.
    ASSERT_TRUE(host->wait_for("/udp-ticket", static_cast<std::size_t>(generation), 10.0))
        << "a new generation tries QUIC again";
    const long long at_attempt = reconnects();
    ASSERT_TRUE(eventually([&] { return frames() > before + 3; })) << error();
    // The host offers QUIC but has no ticket to give: the attempt fails before any picture.
    EXPECT_EQ(reconnects(), at_attempt) << "a QUIC attempt that never ran is no reconnect";
    EXPECT_EQ(read<std::string>([](Network& n) { return n.video_state.video_transport; }), "TCP fallback");
  }
}

TEST_F(DownlinkTest, AStreamTheHostEndsForANewGenerationIsNoReconnect) {
  open_host(false, "playing", {{"video_diagnostics", true}});
  join(false);
  ASSERT_TRUE(eventually([&] { return frames() > 3; })) << error();
  for (long long generation = 2; generation <= 3; ++generation) {
    const long long before = frames();
    // The host ends the old stream at once; the client learns of the new match only at its next poll.
    host->with_state([&](testhost::HostState& s) { s.generation = generation; });
    ASSERT_TRUE(eventually([&] { return frames() > before + 3; })) << error();
  }
  const std::size_t polls = host->requests("/status").size();
  ASSERT_TRUE(host->wait_for("/status", polls + 2, 5.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read<long long>([](Network& n) { return n.video_state.video_reconnects; }), 0);
  EXPECT_TRUE(diagnostics().empty()) << "no tcp_reconnect record either";
  EXPECT_TRUE(read<bool>([](Network& n) { return n.video_state.udp_events.empty(); }));
}

TEST_F(DownlinkTest, AHostTimestampBeyondSigned64BitsIsRefused) {
  open_host();
  // Stamped 10^19 ms ahead: past the largest signed 64-bit count, still an unsigned one.
  media().add_video_fault({MediaFault::Kind::stale, 5, 1, 0, -1e19});
  join(false);
  EXPECT_TRUE(shows("Video reconnecting: Host timestamp out of range"));
  const long long before = frames();
  EXPECT_TRUE(eventually([&] { return frames() > before + 3; })) << "the next stream plays on";
}

TEST_F(DownlinkTest, AnAudioTimestampBeyondSigned64BitsIsRefused) {
  open_host();
  media().add_audio_fault({MediaFault::Kind::stale, 5, 1, 0, -1e19});
  join();
  EXPECT_TRUE(shows("Audio reconnecting: Host timestamp out of range", true));
}

TEST_F(DownlinkTest, AnUnknownProfileIsReportedAndTheThreadWaitsForTheNextDocument) {
  open_host(false, "playing", {{"video_codec", "vp9-hq"}});
  join(false);
  EXPECT_TRUE(shows("Video reconnecting: Unknown video profile: vp9-hq"));
  EXPECT_EQ(media().video_streams(), 0);
  host->with_state([](testhost::HostState& s) { s.status_extra["video_codec"] = "rgb-lossless"; });
  EXPECT_TRUE(eventually([&] { return frames() > 0 && error().empty(); })) << error();
}

// The input thread stops the session with its message under the lock; a video thread that had
// already passed its own stop check must not replace that message afterwards.
TEST_F(DownlinkTest, AnUnknownProfileNeverReplacesTheMessageOfAStop) {
  open_host(false, "playing", {{"video_codec", "vp9-hq"}});
  join(false);
  ASSERT_TRUE(shows("Video reconnecting: Unknown video profile: vp9-hq"));
  {
    std::lock_guard guard(session->lock);
    // Held past the thread's wait for the next document, so it is now blocked on this lock with
    // its loop's stop check behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    session->error = "Input disconnected: Connection refused";
    session->stopped.set();
  }
  ASSERT_TRUE(session->threads.at(1).finished->wait(10.0)) << "the video thread did not end";
  EXPECT_EQ(error(), "Input disconnected: Connection refused");
}

TEST_F(DownlinkTest, ALanSessionNeverTriesQuic) {
  open_host(false, "loading", {{"udp_video", true}});
  join(false);
  ASSERT_TRUE(eventually([&] { return frames() > 3; })) << error();
  EXPECT_EQ(read<std::string>([](Network& n) { return n.video_state.video_transport; }), "TCP");
}

}  // namespace
}  // namespace veltrane
