// A session on an HTTPS host that offers QUIC video: the ticket fetch, pictures over QUIC, the
// fall-back to HTTPS with its diagnostics, and silence when the offer asks for none.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "downlink_fixture.h"
#include "media/compression.h"
#include "udp/video_test_server.h"

namespace veltrane {
namespace {

using testhost::Exchange;
using testhost::Scripted;
using testhost::TestHost;
using testing::eventually;
using testing::Serve;
using testing::ServedFrame;
using testing::TestServer;

const Bytes TICKET(TICKET_BYTES, 0x3C);

class UdpVideoTest : public testing::DownlinkTest {
 protected:
  // An HTTPS host playing "rgb-lossless" whose "/udp-ticket" offers `server`; the session joins by
  // the name "localhost", which both certificates carry.
  void open_quic_host(TestServer& server, bool diagnostics) {
    testing::clear_proxy_environment();
    testhost::HostConfig config;
    config.tls = true;
    host = std::make_unique<TestHost>(config);
    host->with_state([&](testhost::HostState& s) {
      s.state = "playing";
      s.generation = 1;
      s.status_extra.update({{"udp_video", true}, {"video_codec", "rgb-lossless"}});
    });
    const auto offer = testing::offer_for(server.port(), server.id.ca_pem, TICKET, diagnostics);
    host->route("POST", "/udp-ticket", TestHost::Access::session, [offer](Exchange& x) { x.reply(offer); });
    host->script("/udp-ticket", Scripted::json(offer), 0);
    host->start();
    session = std::make_shared<Network>("https://localhost:" + std::to_string(host->port()), "demo", "Ann", 1, 1.0,
                                        "relative", 2, "AUTO", testing::trusting(*host));
    session->threads.push_back(session->launch(&Network::telemetry));
    session->threads.push_back(session->launch(&Network::video));
  }
  std::string transport() { return read<std::string>([](Network& n) { return n.video_state.video_transport; }); }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& event : diagnostics()) names.push_back(event[0].get<std::string>());
    return names;
  }
  bool has_event(const std::string& name) {
    for (const auto& n : event_names()) {
      if (n == name) return true;
    }
    return false;
  }

  // Keyframes of a small moving picture, stamped with the host's clock so none is stale.
  TestServer::FrameSource encoded_frames() {
    auto encoder = std::make_shared<VideoEncoder>(64, 36, 30, "fast", "rgb-lossless");
    return [this, encoder](std::uint32_t sequence, bool) {
      std::vector<std::uint8_t> pixels(64 * 36 * 4, static_cast<std::uint8_t>(sequence * 3));
      auto packets = encoder->encode(pixels, true);
      ServedFrame frame;
      if (!packets.empty()) frame.payload.assign(packets[0].data.begin(), packets[0].data.end());
      // Only called once a client is authorized, when the host exists.
      frame.timestamp = static_cast<std::uint64_t>(host->clock_ms());
      frame.key = true;
      return frame;
    };
  }
};

TEST_F(UdpVideoTest, PicturesArriveOverQuic) {
  TestServer server(Serve::stream, TICKET, "localhost", encoded_frames());
  open_quic_host(server, true);
  ASSERT_TRUE(eventually([&] { return frames() > 10; })) << error();
  EXPECT_EQ(transport(), "UDP");
  EXPECT_EQ(server.authorized(), 1);
  EXPECT_EQ(media().video_streams(), 0) << "no HTTPS video while QUIC delivers";
  read<int>([](Network& n) {
    EXPECT_EQ(n.video_state.active_decode_mode, "SLICE");
    EXPECT_EQ(n.video_state.video_resyncs, 0);
    EXPECT_EQ(n.video_state.video_reconnects, 0);
    return 0;
  });
  EXPECT_EQ(host->requests("/udp-ticket").size(), 1u);
}

TEST_F(UdpVideoTest, AStalledPathFallsBackToHttpsAndSaysSo) {
  TestServer server(Serve::one_keyframe_then_silence, TICKET, "localhost", encoded_frames());
  server.frames_before_silence = 10;  // several, so that pictures show before the path goes quiet
  open_quic_host(server, true);
  ASSERT_TRUE(eventually([&] { return transport() == "TCP fallback"; })) << error();
  const long long before = frames();
  ASSERT_TRUE(eventually([&] { return frames() > before + 3; })) << error();
  ASSERT_TRUE(eventually([&] { return has_event("fallback_tcp"); }));
  const auto names = event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "fallback"), names.end());
  EXPECT_EQ(host->requests("/udp-ticket").size(), 1u) << "one attempt per generation";
  EXPECT_TRUE(eventually([&] { return read<long long>([](Network& n) { return n.video_state.video_reconnects; }) == 1; }))
      << "QUIC had shown a picture, so the switch broke a running stream";
}

TEST_F(UdpVideoTest, NoDiagnosticsUnlessTheOfferAsks) {
  // Undecodable frames: rejected, resynced and asked for again, then given up on.
  TestServer server(Serve::stream, TICKET, "localhost");
  open_quic_host(server, false);
  ASSERT_TRUE(eventually([&] { return transport() == "TCP fallback"; })) << error();
  ASSERT_TRUE(eventually([&] { return frames() > 3; })) << error();
  EXPECT_GE(server.keyframe_requests(), 1) << "the receiver ran";
  EXPECT_GT(read<long long>([](Network& n) { return n.video_state.video_resyncs; }), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // two status polls
  EXPECT_TRUE(host->requests("/udp-diagnostics").empty());
  EXPECT_TRUE(read<bool>([](Network& n) { return n.video_state.udp_events.empty(); }));
}

}  // namespace
}  // namespace veltrane
