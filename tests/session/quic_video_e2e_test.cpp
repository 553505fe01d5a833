// The whole datagram video path on loopback: the test host's listener and sender, a lossy relay in
// front of it, and a session's receiver, decoder and HTTPS fall-back. The host streams its scene
// losslessly, so every published picture must equal the scene picture its frame counter names.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "platform/clock.h"
#include "routes_media.h"
#include "scene.h"
#include "session_fixture.h"
#include "test_host.h"
#include "udp/host_standins.h"
#include "udp_relay.h"
#include "udp_video.h"

namespace veltrane {
namespace {

using testhost::RelayDirection;
using testhost::RelaySettings;
using testing::eventually;

constexpr int WIDTH = 640;
constexpr int HEIGHT = 360;
constexpr int FPS = 30;
constexpr const char* PROFILE = "rgb-lossless";

// The scene's frame counter: 16 blocks along the bottom, white for a set bit. None when a block
// is neither black nor white (the picture is not an exact scene picture).
std::optional<std::int64_t> counter_of(const DecodedFrame& frame) {
  const int block = std::max(2, frame.width / 32);
  std::int64_t index = 0;
  for (int bit = 0; bit < 16; ++bit) {
    const int x = frame.width - (bit + 1) * block * 2 + block / 2;
    const int y = frame.height - 2 * block + block / 2;
    const std::uint8_t* pixel = frame.rgb.data() + (static_cast<std::size_t>(y) * frame.width + x) * 3;
    if (pixel[0] == 255 && pixel[1] == 255 && pixel[2] == 255) {
      index |= std::int64_t{1} << bit;
    } else if (pixel[0] != 0 || pixel[1] != 0 || pixel[2] != 0) {
      return std::nullopt;
    }
  }
  return index;
}

// Whether the picture equals, byte for byte, the scene picture its counter names.
bool exact_scene_picture(const DecodedFrame& frame, testhost::Scene& scene) {
  if (frame.width != scene.width() || frame.height != scene.height()) return false;
  std::optional<std::int64_t> index = counter_of(frame);
  if (!index) return false;
  const std::vector<std::uint8_t>& bgrx = scene.render(*index, FPS);
  for (std::size_t pixel = 0; pixel < static_cast<std::size_t>(frame.width) * frame.height; ++pixel) {
    const std::uint8_t* want = bgrx.data() + pixel * 4;
    const std::uint8_t* got = frame.rgb.data() + pixel * 3;
    if (got[0] != want[2] || got[1] != want[1] || got[2] != want[0]) return false;
  }
  return true;
}

struct Seen {
  double at = 0;
  std::optional<std::int64_t> index;
  bool exact = false;
  std::string transport;
};

// Takes every picture the session publishes, as the window would, and checks it.
class PictureWatcher {
 public:
  explicit PictureWatcher(std::shared_ptr<Network> session)
      : session_(std::move(session)), thread_([this] { run(); }) {}
  ~PictureWatcher() {
    done_ = true;
    thread_.join();
  }
  std::vector<Seen> seen() const {
    std::lock_guard guard(mutex_);
    return seen_;
  }
  std::vector<Seen> seen_since(double since) const {
    std::vector<Seen> all = seen();
    std::erase_if(all, [since](const Seen& s) { return s.at < since; });
    return all;
  }

 private:
  void run() {
    testhost::Scene scene(WIDTH, HEIGHT);
    FramePtr last;
    while (!done_) {
      if (!session_->frame_ready.wait(0.02)) continue;
      FramePtr frame;
      std::string transport;
      {
        std::lock_guard guard(session_->lock);
        session_->frame_ready.clear();
        frame = session_->video_state.frame;
        transport = session_->video_state.video_transport;
      }
      if (!frame || frame == last) continue;
      last = frame;
      Seen s{monotonic(), counter_of(*frame), exact_scene_picture(*frame, scene), transport};
      std::lock_guard guard(mutex_);
      seen_.push_back(s);
    }
  }

  std::shared_ptr<Network> session_;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

class QuicVideoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clear_proxy_environment();
    testhost::HostConfig config;
    config.tls = true;
    host = std::make_unique<testhost::TestHost>(config);
    testhost::MediaSettings media;
    media.width = WIDTH;
    media.height = HEIGHT;
    media.fps = FPS;
    testhost::media_control(*host).set_settings(media);
    host->with_state([](testhost::HostState& state) {
      state.state = "playing";
      state.generation = 1;
      state.status_extra["video_codec"] = PROFILE;
    });
    testhost::offer_udp_port(*host, [this] { return relay ? relay->port() : 0; });
    host->start();
    ASSERT_NE(host->quic_port(), 0) << "an HTTPS test host serves QUIC video";
    relay = std::make_unique<testhost::UdpRelay>(static_cast<std::uint16_t>(host->quic_port()), 12);
    host_session = testhost::udp_video_session(*host);
    ASSERT_NE(host_session, nullptr);
    {
      std::lock_guard guard(host_session->lock);
      host_session->udp_diagnostics = true;
    }
    session = std::make_shared<Network>(host->url(), "demo", "Relay", 1, 1.0, "relative", 2, "AUTO",
                                        testing::trusting(*host));
    session->threads.push_back(session->launch(&Network::telemetry));
    session->threads.push_back(session->launch(&Network::video));
    watcher = std::make_unique<PictureWatcher>(session);
  }

  void TearDown() override {
    watcher.reset();
    if (session) session->close(false);
    relay.reset();
    if (host) host->stop();
  }

  template <typename T>
  T read(T Network::*field) {
    std::lock_guard guard(session->lock);
    return (*session).*field;
  }
  template <typename T>
  T read(T VideoState::*field) {
    std::lock_guard guard(session->lock);
    return session->video_state.*field;
  }
  std::string transport() { return read(&VideoState::video_transport); }

  // Waits until pictures come over QUIC.
  void await_quic_pictures() {
    ASSERT_TRUE(eventually([&] { return transport() == "UDP" && read(&VideoState::frames_received) >= 10; }, 15.0))
        << "transport " << transport() << ", frames " << read(&VideoState::frames_received) << ", error "
        << read(&Network::error);
  }

  // Records the client uploaded through "/udp-diagnostics": [name, sequence, value, time].
  std::vector<nlohmann::json> uploaded_events() {
    std::vector<nlohmann::json> events;
    for (const auto& request : host->requests("/udp-diagnostics")) {
      nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && body.contains("events")) {
        for (const auto& record : body["events"]) events.push_back(record);
      }
    }
    return events;
  }
  std::size_t uploaded(const std::string& name) {
    auto events = uploaded_events();
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const nlohmann::json& e) { return e[0] == name; }));
  }
  // Sender-side records of the host session (taken from its queue, so kept here).
  std::vector<UdpRecord> host_records() {
    for (auto& record : host_session->udp_records()) records_.push_back(record);
    return records_;
  }
  // Sizes of the frames the player's view holds now.
  std::vector<std::size_t> view_frame_sizes() {
    std::shared_ptr<HostBridge> bridge;
    {
      std::lock_guard guard(host_session->lock);
      bridge = host_session->bridge;
    }
    std::vector<std::size_t> sizes;
    if (!bridge) return sizes;
    std::lock_guard guard(bridge->changed);
    for (auto& [slot, view] : bridge->views)
      for (const auto& frame : view->packets) sizes.push_back(frame.payload.size());
    return sizes;
  }

  static void expect_all_exact(const std::vector<Seen>& seen, const char* what) {
    for (const Seen& s : seen) {
      EXPECT_TRUE(s.exact) << what << ": a picture (counter "
                           << (s.index ? std::to_string(*s.index) : std::string("unreadable"))
                           << ") differs from the scene";
    }
  }

  std::unique_ptr<testhost::TestHost> host;
  std::unique_ptr<testhost::UdpRelay> relay;
  HostSession* host_session = nullptr;
  std::shared_ptr<Network> session;
  std::unique_ptr<PictureWatcher> watcher;
  std::vector<UdpRecord> records_;
};

TEST_F(QuicVideoEndToEnd, WithoutLossEveryPictureIsExact) {
  await_quic_pictures();
  const double since = monotonic();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto seen = watcher->seen_since(since);
  ASSERT_GE(seen.size(), static_cast<std::size_t>(FPS)) << "pictures in 2 s at " << FPS << " fps";
  expect_all_exact(seen, "no loss");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_TRUE(seen[i].index && seen[i - 1].index);
    EXPECT_GT(*seen[i].index, *seen[i - 1].index) << "pictures out of order";
  }
  for (const Seen& s : seen) EXPECT_EQ(s.transport, "UDP");
  EXPECT_EQ(read(&VideoState::video_resyncs), 0);
  EXPECT_GT(relay->counters(RelayDirection::to_client).forwarded, 100u) << "the video went through the relay";
  EXPECT_EQ(relay->counters(RelayDirection::to_client).dropped(), 0u);
}

TEST_F(QuicVideoEndToEnd, OneLossPerParityGroupIsRepairedEveryTime) {
  await_quic_pictures();
  // A single lost datagram per frame is one loss in one group: parity restores it, if the frame
  // has parity at all (a frame of one datagram has none).
  auto sizes = view_frame_sizes();
  ASSERT_FALSE(sizes.empty());
  ASSERT_GT(*std::min_element(sizes.begin(), sizes.end()), 1100u) << "every frame needs two datagrams or more";

  const long long resyncs_before = read(&VideoState::video_resyncs);
  const long long frames_before = read(&VideoState::frames_received);
  const VideoState::DatagramCounts counts_before = read(&VideoState::udp);
  const double since = monotonic();
  auto dropped = [&] { return relay->counters(RelayDirection::to_client).dropped_burst; };
  const std::uint64_t dropped_before = dropped();
  // One loss roughly every frame time; a frame's datagrams leave within a few milliseconds. The
  // next loss is armed only after the last one happened, so that a host that pauses (a loaded
  // machine) never gets two losses in a row, which would be one group's two.
  for (int i = 0; i < 3 * FPS; ++i) {
    const std::uint64_t before = dropped();
    relay->burst(RelayDirection::to_client, 1);
    if (!eventually([&] { return dropped() > before; }, 2.0)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / FPS + 3000));
  }
  const std::uint64_t lost = dropped() - dropped_before;
  const long long published = read(&VideoState::frames_received) - frames_before;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the last records get uploaded

  EXPECT_GE(lost, static_cast<std::uint64_t>(2 * FPS));
  EXPECT_EQ(read(&VideoState::video_resyncs), resyncs_before) << "a frame was lost beyond repair";
  EXPECT_EQ(transport(), "UDP");
  EXPECT_GE(published, 2 * FPS) << "pictures in about 3 s";
  EXPECT_GE(uploaded("repair"), 1u);
  EXPECT_EQ(uploaded("gap"), 0u);
  expect_all_exact(watcher->seen_since(since), "one loss per group");

  // What the statistics panel shows: the lost data fragments, all of them repaired (a lost
  // datagram may be a parity, which needs no repair), nothing re-sent, given up or asked for.
  const VideoState::DatagramCounts counts = read(&VideoState::udp);
  EXPECT_GE(counts.repaired - counts_before.repaired, static_cast<long long>(lost / 2));
  EXPECT_LE(counts.repaired - counts_before.repaired, static_cast<long long>(lost));
  EXPECT_EQ(counts.lost - counts_before.lost, counts.repaired - counts_before.repaired);
  EXPECT_GT(counts.arrived - counts_before.arrived, 3 * (counts.lost - counts_before.lost)) << "one loss in a frame of several";
  EXPECT_EQ(counts.frames_lost, counts_before.frames_lost);
  EXPECT_EQ(counts.keyframe_requests, counts_before.keyframe_requests);
  EXPECT_EQ(counts.fallbacks, 0);
}

TEST_F(QuicVideoEndToEnd, LossBeyondParityBringsAKeyframeRequestAndPicturesAgain) {
  await_quic_pictures();
  host_records();  // what the sender recorded so far
  records_.clear();
  const long long resyncs_before = read(&VideoState::video_resyncs);
  // Everything towards the client for 200 ms: whole frames, and the copies re-sent while they
  // could still count. A run of 80 ms is repaired by re-sending alone, once the sender's probe of
  // the silent path brings back the acknowledgement that reveals the loss.
  relay->burst(RelayDirection::to_client, 1000000, 0.2);
  const double burst_at = monotonic();
  ASSERT_TRUE(eventually([&] { return read(&VideoState::video_resyncs) > resyncs_before; }, 3.0))
      << "the lost frame did not make the receiver resync";
  const long long frames_at_resync = read(&VideoState::frames_received);
  ASSERT_TRUE(eventually([&] { return read(&VideoState::frames_received) >= frames_at_resync + 10; }, 3.0))
      << "no pictures after the loss";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the last records get uploaded

  EXPECT_EQ(transport(), "UDP") << "recovered without falling back";
  EXPECT_GE(uploaded("gap"), 1u);
  EXPECT_GE(uploaded("recovery_request"), 1u);
  EXPECT_GE(uploaded("request_recovered"), 1u);
  const VideoState::DatagramCounts counts = read(&VideoState::udp);
  EXPECT_GE(counts.keyframe_requests, 1);
  EXPECT_GE(counts.frames_lost, 1);
  auto records = host_records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const UdpRecord& r) { return r.event == "sender_keyframe_queued"; }))
      << "the sender never sent a keyframe after the request";
  auto after = watcher->seen_since(burst_at);
  EXPECT_GE(after.size(), 10u);
  expect_all_exact(after, "after the keyframe");
}

TEST_F(QuicVideoEndToEnd, AnOutageBothWaysIsProbedSteadilyAndPicturesComeBackOnDatagrams) {
  await_quic_pictures();
  const long long resyncs_before = read(&VideoState::video_resyncs);
  const std::uint64_t sent_before = relay->counters(RelayDirection::to_client).received;
  relay->burst(RelayDirection::to_client, 1000000, 0.3);
  relay->burst(RelayDirection::to_server, 1000000, 0.3);
  const double outage_end = monotonic() + 0.3;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A sender left to the transport's own probe timeout, which doubles while nothing is
  // acknowledged, sends three or four packets in 0.3 s; probing on a fixed interval sends dozens.
  const std::uint64_t sent_during = relay->counters(RelayDirection::to_client).received - sent_before;
  EXPECT_GE(sent_during, 15u) << "the host did not keep probing the silent path";
  ASSERT_TRUE(eventually([&] { return read(&VideoState::video_resyncs) > resyncs_before; }, 3.0))
      << "the outage did not make the receiver resync";
  ASSERT_TRUE(eventually([&] { return watcher->seen_since(outage_end).size() >= 10; }, 3.0))
      << "no pictures after the outage";
  EXPECT_EQ(transport(), "UDP") << "recovered without falling back";
  expect_all_exact(watcher->seen_since(outage_end), "after the outage");
}

TEST_F(QuicVideoEndToEnd, SilentPathFallsBackToHttpsAndTheNextGenerationTriesQuicAgain) {
  await_quic_pictures();
  relay->set(RelaySettings::silent());
  const double silent_at = monotonic();
  ASSERT_TRUE(eventually([&] { return transport() == "TCP fallback"; }, 6.0)) << transport();
  // The receiver gives up after its stall time, long before the connection's idle time-out.
  EXPECT_LT(monotonic() - silent_at, 3.0);
  EXPECT_EQ(read(&VideoState::udp).fallbacks, 1);
  const long long frames_at_fallback = read(&VideoState::frames_received);
  ASSERT_TRUE(eventually([&] { return read(&VideoState::frames_received) >= frames_at_fallback + 20; }, 5.0))
      << "no pictures over HTTPS: " << read(&Network::error);
  auto over_https = watcher->seen_since(silent_at);
  std::erase_if(over_https, [](const Seen& s) { return s.transport != "TCP fallback"; });
  EXPECT_GE(over_https.size(), 10u);
  expect_all_exact(over_https, "over HTTPS");
  ASSERT_TRUE(eventually([&] { return uploaded("fallback_tcp") >= 1; }, 3.0));
  EXPECT_GE(uploaded("fallback"), 1u);

  // The path heals; QUIC is tried again only when the host starts a new match stream.
  relay->set({});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(transport(), "TCP fallback");
  testhost::bump_generation(*host);
  ASSERT_TRUE(eventually([&] { return transport() == "UDP"; }, 10.0)) << transport();
  const long long frames_on_quic = read(&VideoState::frames_received);
  EXPECT_TRUE(eventually([&] { return read(&VideoState::frames_received) >= frames_on_quic + 10; }, 5.0));
}

TEST_F(QuicVideoEndToEnd, HostEndingTheStreamFallsBackToHttps) {
  await_quic_pictures();
  {
    // The match's media bridge stops: the sender ends its task and closes the connection.
    std::lock_guard guard(host_session->lock);
    host_session->bridge->stopped.set();
  }
  ASSERT_TRUE(eventually([&] { return transport() == "TCP fallback"; }, 6.0)) << transport();
  const long long frames_at_fallback = read(&VideoState::frames_received);
  EXPECT_TRUE(eventually([&] { return read(&VideoState::frames_received) >= frames_at_fallback + 10; }, 5.0))
      << "no pictures over HTTPS: " << read(&Network::error);
  EXPECT_TRUE(eventually([&] { return uploaded("fallback") >= 1; }, 3.0));
}

// A host closes its QUIC views the moment its match stream ends, before the next status document
// tells the client. That is the end of the stream, not a failing path: no HTTPS stream may open for
// it (it would show the next match under the old generation) and the panel must not read
// "TCP fallback" into the next match.
TEST_F(QuicVideoEndToEnd, AMatchStreamThatEndsIsNoFallBack) {
  struct Case {
    const char* what;
    std::function<void(testhost::TestHost&)> end_stream;
    bool quic_again;  // the next stream plays at once
  };
  const std::vector<Case> cases = {
      {"results", [](testhost::TestHost& h) { testhost::switch_state(h, "results"); }, false},
      {"next match", [](testhost::TestHost& h) { testhost::bump_generation(h); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const long long before = read(&VideoState::frames_received);
    host->with_state([](testhost::HostState& state) { state.state = "playing"; });
    ASSERT_TRUE(eventually([&] { return transport() == "UDP" && read(&VideoState::frames_received) >= before + 10; }, 15.0))
        << transport();
    const long long streams = testhost::media_control(*host).video_streams();
    c.end_stream(*host);
    bool fell_back = false;
    const double until = monotonic() + 2.0;
    while (monotonic() < until) {
      fell_back = fell_back || transport() == "TCP fallback";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(fell_back);
    EXPECT_EQ(testhost::media_control(*host).video_streams(), streams) << "an HTTPS video stream was opened";
    if (c.quic_again) {
      const long long frames = read(&VideoState::frames_received);
      EXPECT_TRUE(eventually([&] { return transport() == "UDP" && read(&VideoState::frames_received) > frames + 10; }, 10.0))
          << transport();
    }
  }
}

}  // namespace
}  // namespace veltrane
