// The publishing step on a joined but not started session: which frames reach the slot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "downlink_fixture.h"
#include "media/compression.h"
#include "session/downlink.h"
#include "session/status_document.h"

namespace veltrane {
namespace {

// Builds the session without join(), which would launch the status poller; that thread would
// overwrite the status the tests set by hand. TearDown of the base class closes the session and
// stops the host.
class Publish : public testing::DownlinkTest {
 protected:
  void SetUp() override {
    open_host();
    session = std::make_shared<Network>(host->url(), "demo", "Ann", 1, 1.0, "relative", 2, "SLICE",
                                        testing::trusting(*host));
    set_status("playing", 4);
    // One small lossless stream: every packet is a whole picture.
    VideoEncoder encoder(64, 32, 30, "ultrafast", "rgb-lossless");
    std::vector<std::uint8_t> picture(64 * 32 * 4, 0x40);
    // The packets depend on their order in the stream, so a decoder has to be fed from packets[0]
    // on.
    for (int i = 0; i < 3; ++i) packets.push_back(encoder.encode(picture, i == 0).at(0).data);
  }
  // Replaces the status and the clock offset in one locked step. Leaving offset out clears an
  // earlier one, and without an offset no frame counts as stale.
  void set_status(const std::string& state, long long generation, std::optional<double> offset = std::nullopt) {
    std::lock_guard guard(session->lock);
    session->host.status = {{"state", state}, {"generation", generation}};
    session->host.clock_offset_ms = offset;
  }
  // The stream being published belongs to generation 4.
  std::pair<int, int> publish_video(VideoDecoder& with, const Bytes& data, double timestamp) {
    return session->publish_video(with, 4, timestamp, data);
  }
  std::pair<int, int> publish_video(const Bytes& data, double timestamp) { return publish_video(decoder, data, timestamp); }
  std::vector<Bytes> packets;
  // Slice threading matters: frame threading would hand each picture out one packet late, and the
  // counts expected after a single packet would not hold.
  VideoDecoder decoder{"h264", 1, "SLICE"};
};

TEST_F(Publish, WithoutAClockOffsetEveryFrameIsShown) {
  auto [published, stale] = publish_video(packets[0], 1.0);
  EXPECT_EQ(published, 1);
  EXPECT_EQ(stale, 0);
  // read() holds the session lock while the lambda runs, so the fields are seen together; the
  // returned 0 only satisfies its result type.
  read<int>([&](Network& n) {
    EXPECT_TRUE(n.video_state.frame);
    EXPECT_EQ(n.video_state.frame->width, 64);
    EXPECT_EQ(n.video_state.frame_timestamp, 1.0);
    EXPECT_EQ(n.video_state.frames_received, 1);
    EXPECT_EQ(n.video_state.frames_decoded, 1);
    EXPECT_EQ(n.video_state.video_bytes, static_cast<long long>(packets[0].size()));
    EXPECT_TRUE(n.frame_ready.is_set());
    return 0;
  });
}

TEST_F(Publish, AnOldFrameIsDecodedButNotShown) {
  publish_video(packets[0], 1.0);
  // The host clock reads about local + 10000; a frame stamped a second ago is stale.
  const double host_now = monotonic_ms() + 10000.0;
  // Set only after the first frame is shown: with this offset its timestamp of 1.0 would already
  // be stale.
  set_status("playing", 4, 10000.0);
  {
    std::lock_guard guard(session->lock);
    session->error = "Video reconnecting: earlier";
  }
  // At least 1000 ms old, well past the 350 ms limit. It is still decoded, which lets packets[2]
  // follow on in the same decoder.
  auto [published, stale] = publish_video(packets[1], host_now - 1000.0);
  EXPECT_EQ(published, 0);
  EXPECT_EQ(stale, 1);
  read<int>([&](Network& n) {
    EXPECT_EQ(n.video_state.frame_timestamp, 1.0) << "the shown frame is still the first";
    EXPECT_EQ(n.video_state.frames_stale, 1);
    EXPECT_EQ(n.video_state.frames_decoded, 2);
    EXPECT_EQ(n.error, "Video reconnecting: earlier") << "only a shown frame clears the message";
    return 0;
  });
  auto fresh = publish_video(packets[2], host_now);
  EXPECT_EQ(fresh, std::make_pair(1, 0));
  EXPECT_EQ(error(), "");
}

TEST_F(Publish, FramesOfAnotherGenerationOrStateAreDropped) {
  struct Case {
    std::string state;
    long long generation;
  };
  const Case cases[] = {{"playing", 5}, {"results", 4}, {"lobby", 4}};
  for (const auto& c : cases) {
    set_status(c.state, c.generation);
    // packets[0] starts the stream again for each row, so each gets a new decoder.
    VideoDecoder fresh("h264", 1, "SLICE");
    auto result = publish_video(fresh, packets[0], 1.0);
    EXPECT_EQ(result, std::make_pair(0, 0)) << c.state << " " << c.generation;
  }
  read<int>([](Network& n) {
    EXPECT_FALSE(n.video_state.frame);
    EXPECT_EQ(n.video_state.frames_decoded, 0);
    EXPECT_EQ(n.video_state.frames_received, 0);
    EXPECT_GT(n.video_state.video_bytes, 0) << "the bytes still count";
    return 0;
  });
}

// The input thread stops the session with its reason; a frame decoded just after must not wipe it.
TEST_F(Publish, AStoppedSessionKeepsItsReasonAndPublishesNothing) {
  {
    // Reason and stop flag change under one lock, so a publisher holding the lock sees both or
    // neither.
    std::lock_guard guard(session->lock);
    session->error = "Input disconnected: Unknown lease";
    session->stopped.set();
  }
  auto [published, stale] = publish_video(packets[0], 1.0);
  EXPECT_EQ(published, 0);
  EXPECT_EQ(stale, 0);
  read<int>([&](Network& n) {
    EXPECT_EQ(n.error, "Input disconnected: Unknown lease");
    EXPECT_FALSE(n.video_state.frame);
    return 0;
  });
}

TEST_F(Publish, ObserverSeesShownFramesAndItsRemovalNeverHoldsPublishingUp) {
  // An observer whose captures take until `release` to go away: removing it is slow.
  struct SlowToRelease {
    SlowToRelease(std::shared_future<void> until, std::atomic<bool>* flag) : release(std::move(until)), releasing(flag) {}
    SlowToRelease(const SlowToRelease&) = delete;
    std::shared_future<void> release;
    std::atomic<bool>* releasing;
    ~SlowToRelease() {
      releasing->store(true);
      // Longer than the 2 s the test gives publishing, so a publisher held up by this destructor
      // is seen as unfinished.
      release.wait_for(std::chrono::seconds(5));
    }
  };
  std::promise<void> release;
  std::atomic<bool> releasing{false};
  std::atomic<int> seen{0};
  auto slow = std::make_shared<SlowToRelease>(release.get_future().share(), &releasing);
  set_downlink_probe([&seen, slow](const DownlinkSample&) { seen += 1; });
  // The probe now holds the last reference, so replacing the probe runs the slow destructor in the
  // remover thread.
  slow.reset();
  EXPECT_EQ(publish_video(packets[0], 1.0), std::make_pair(1, 0));
  EXPECT_EQ(seen.load(), 1);

  std::thread remover([] { set_downlink_probe(nullptr); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!releasing.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_TRUE(releasing.load());
  // Runs while the old observer is still being destroyed. If set_downlink_probe destroyed it under
  // a lock that publishing needs, this call would wait too.
  auto publishing = std::async(std::launch::async, [&] { return publish_video(packets[1], 2.0); });
  const bool finished = publishing.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // Released before the checks, so both threads can finish even if publishing was held up.
  release.set_value();
  remover.join();
  EXPECT_TRUE(finished) << "publishing waited for the observer being removed";
  EXPECT_EQ(publishing.get(), std::make_pair(1, 0));
  EXPECT_EQ(seen.load(), 1) << "a removed observer sees nothing";
}

TEST_F(Publish, LoadingShowsFrames) {
  set_status("loading", 4);
  EXPECT_EQ(publish_video(packets[0], 1.0), std::make_pair(1, 0));
}

TEST_F(Publish, DecodeTimeIsAnExponentialAverage) {
  publish_video(packets[0], 1.0);
  const double first = read<double>([](Network& n) { return n.video_state.decode_ms; });
  EXPECT_GT(first, 0.0);
  {
    std::lock_guard guard(session->lock);
    session->video_state.decode_ms = 1000.0;  // a large old value: the next sample moves it by a tenth
  }
  publish_video(packets[1], 2.0);
  const double next = read<double>([](Network& n) { return n.video_state.decode_ms; });
  // The new average is 0.9 * 1000 + 0.1 * sample: a 5 ms decode gives 900.5, so a sample between 0
  // and 1000 ms lands between the two bounds.
  EXPECT_LT(next, 1000.0);
  EXPECT_GT(next, 900.0);
}

TEST_F(Publish, UndecodableDataFails) {
  // The status still matches the stream, so the exception comes from the data and reaches the
  // caller of publish_video.
  Bytes garbage(100, 0xAB);
  EXPECT_THROW(publish_video(garbage, 1.0), Error);
}

}  // namespace
}  // namespace veltrane
