// The test host's video over QUIC: ticket over HTTPS, keyframe over datagrams, hand-off to HTTPS,
// and nothing of it on a plain-HTTP host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "media/compression.h"
#include "platform/clock.h"
#include "routes_media.h"
#include "session/http.h"
#include "test_host.h"
#include "udp/frame_receiver.h"
#include "udp/protocol.h"
#include "udp/quic.h"
#include "udp/quic_authorization.h"
#include "udp_relay.h"
#include "udp_video.h"

namespace veltrane::testhost {
namespace {

HttpReply send_limited(const TestHost& host, const std::string& path, HeaderList headers = {},
               std::optional<std::string> body = std::nullopt, std::size_t limit = DEFAULT_BODY_LIMIT) {
  Opener opener(OpenerOptions{TlsSettings{host.ca_pem()}, "", false, {}});
  return opener.open(HttpRequest{host.url() + path, std::move(headers), std::move(body), 5.0, limit});
}

struct Joined {
  std::string lease;
  nlohmann::json claim;
};

Joined join(const TestHost& host) {
  HttpReply reply = send_limited(host, "/claim", {{"Authorization", "Bearer demo"}}, R"({"name":"Ann","team":0})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  nlohmann::json claim = nlohmann::json::parse(reply.body);
  return {claim.at("lease").get<std::string>(), claim};
}

HeaderList session_headers(const std::string& lease) { return {{"Authorization", "Bearer demo"}, {"X-Lease", lease}}; }

class Client : public QuicConnection {
 public:
  FrameReceiver frames;
  void quic_event_received(const QuicEvent& event) override {
    if (event.kind == QuicEvent::Kind::datagram) frames.receive(event.data, monotonic());
  }
};

// The next whole frame within 5 s.
std::optional<ReceivedFrame> next_frame(asio::io_context& loop, Client& client) {
  std::optional<ReceivedFrame> frame;
  run_until(
      loop,
      [&] {
        if (!frame) frame = client.frames.next_frame(monotonic());
        return frame.has_value();
      },
      monotonic() + 5);
  return frame;
}

std::unique_ptr<TestHost> https_host() {
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  HostConfig config;
  config.tls = true;
  auto host = std::make_unique<TestHost>(config);
  host->start();
  return host;
}

// Authorizes a QUIC client for `lease` with a fresh ticket; the offer is checked as a client does.
// With `via`, the client sends to that port (a relay in front of the listener).
void connect(TestHost& host, const std::string& lease, asio::io_context& loop, Client& client, int via = 0) {
  HttpReply reply = send_limited(host, "/udp-ticket", session_headers(lease), "{}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  TicketOffer offer = validate_ticket_offer(nlohmann::json::parse(reply.body));
  EXPECT_EQ(offer.port, host.quic_port());
  QuicRoleSettings settings;
  settings.server_name = "127.0.0.1";  // the name the player joined under
  settings.trust_pem = offer.ca;
  client.connect(loop, configuration(QuicRole::client, settings), "127.0.0.1",
                 static_cast<std::uint16_t>(via ? via : offer.port));
  client.wait_handshake(monotonic() + 4);
  authorize_view(client, Bytes(offer.ticket.begin(), offer.ticket.end()), monotonic() + 4);
}

TEST(TestHostUdpVideo, HttpsHostStreamsItsSceneOverQuic) {
  auto host = https_host();
  ASSERT_NE(host->quic_port(), 0);
  Joined player = join(*host);
  EXPECT_EQ(player.claim.value("udp_video", false), true);
  // No match streams yet: no view, no ticket.
  EXPECT_EQ(send_limited(*host, "/udp-ticket", session_headers(player.lease), "{}").status, 409);
  switch_state(*host, "playing");
  bump_generation(*host);
  HttpReply status = send_limited(*host, "/status", session_headers(player.lease));
  EXPECT_EQ(nlohmann::json::parse(status.body).at("udp_video"), true);

  asio::io_context loop;
  Client client;
  connect(*host, player.lease, loop, client);
  // The first frame is a keyframe of the scene that decodes to a whole picture, stamped on the
  // clock of "server_time_ms".
  std::optional<ReceivedFrame> first = next_frame(loop, client);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->key);
  double now_ms = host->clock_ms();
  EXPECT_LE(static_cast<double>(first->timestamp), now_ms);
  EXPECT_GT(static_cast<double>(first->timestamp), now_ms - 5000);
  VideoDecoder decoder("h264");
  auto pictures = decoder.decode(std::span<const std::uint8_t>(first->payload.data(), first->payload.size()));
  ASSERT_EQ(pictures.size(), 1u);
  MediaSettings settings = media_control(*host).settings();
  EXPECT_EQ(pictures[0]->width, settings.width);
  EXPECT_EQ(pictures[0]->height, settings.height);
  // And the frames go on in sequence.
  std::optional<ReceivedFrame> next = next_frame(loop, client);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->sequence, first->sequence + 1);

  // "K" brings a keyframe.
  client.queue_datagram(KEYFRAME_REQUEST_DATAGRAM);
  client.transmit();
  bool keyed = false;
  run_until(
      loop,
      [&] {
        while (auto frame = client.frames.next_frame(monotonic())) keyed = keyed || frame->key;
        return keyed;
      },
      monotonic() + 5);
  EXPECT_TRUE(keyed);

  // Opening "/video" over HTTPS hands the lease to HTTPS: the QUIC connection ends.
  try {
    send_limited(*host, "/video", session_headers(player.lease), std::nullopt, 4096);
  } catch (const std::exception&) {
    // The stream is endless; only its opening matters here.
  }
  run_until(loop, [&] { return client.terminated(); }, monotonic() + 4);
  EXPECT_TRUE(client.terminated());
  bool handed = false;
  for (const UdpRecord& record : udp_video_session(*host)->udp_records())
    handed = handed || record.event == "sender_tcp_handoff";
  EXPECT_TRUE(handed);
}

// Frames in sequence, each whole, until `count` have come (or 5 s passed); returns how many came.
int frames_in_sequence(asio::io_context& loop, Client& client, int count) {
  int got = 0;
  std::optional<std::uint32_t> last;
  run_until(
      loop,
      [&] {
        while (auto frame = client.frames.next_frame(monotonic())) {
          if (last && frame->sequence != *last + 1 && !frame->key) continue;
          last = frame->sequence;
          ++got;
        }
        return got >= count || client.terminated();
      },
      monotonic() + 5);
  return got;
}

TEST(TestHostUdpVideo, ClientWhoseAddressChangesKeepsItsVideo) {
  auto host = https_host();
  Joined player = join(*host);
  switch_state(*host, "playing");
  bump_generation(*host);
  UdpRelay relay(static_cast<std::uint16_t>(host->quic_port()), 1);
  asio::io_context loop;
  Client client;
  connect(*host, player.lease, loop, client, relay.port());
  ASSERT_EQ(frames_in_sequence(loop, client, 5), 5);
  std::uint16_t before = relay.upstream_port(0);
  ASSERT_NE(before, 0);

  // The host now sees the client's datagrams come from another port, as after a NAT rebinding.
  ASSERT_TRUE(relay.change_client_ports());
  EXPECT_NE(relay.upstream_port(0), before);
  std::uint64_t sent_before = relay.counters(RelayDirection::to_client).forwarded;
  // The host follows once a packet of the client's comes from the new port: acknowledgements of
  // frames still on their way, or else, as a receiver does on a quiet stream, a keyframe request.
  std::optional<ReceivedFrame> quiet_check;
  run_until(
      loop,
      [&] {
        quiet_check = client.frames.next_frame(monotonic());
        return quiet_check.has_value();
      },
      monotonic() + 0.35);
  if (!quiet_check) {
    client.queue_datagram(KEYFRAME_REQUEST_DATAGRAM);
    client.transmit();
  }
  EXPECT_EQ(frames_in_sequence(loop, client, 30), 30);
  EXPECT_FALSE(client.terminated()) << client.termination_reason();
  EXPECT_GT(relay.counters(RelayDirection::to_client).forwarded, sent_before);
  EXPECT_EQ(relay.clients(), 1u);
}

TEST(TestHostUdpVideo, LossesParityCannotRepairAreSentAgainWithoutAKeyframe) {
  auto host = https_host();
  Joined player = join(*host);
  switch_state(*host, "playing");
  bump_generation(*host);
  UdpRelay relay(static_cast<std::uint16_t>(host->quic_port()), 3);
  asio::io_context loop;
  Client client;  // asks for no keyframe: a frame beyond repair would stop the pictures for good
  connect(*host, player.lease, loop, client, relay.port());
  ASSERT_EQ(frames_in_sequence(loop, client, 5), 5);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Three packets in a row toward the client: more than one member of a small frame's group.
    std::uint64_t lost = relay.counters(RelayDirection::to_client).dropped_burst;
    relay.burst(RelayDirection::to_client, 3, 1.0);
    ASSERT_EQ(frames_in_sequence(loop, client, 10), 10);
    EXPECT_EQ(relay.counters(RelayDirection::to_client).dropped_burst, lost + 3);
  }
  EXPECT_EQ(client.frames.resyncs, 0u);
  bool asked = false;
  for (const UdpRecord& record : udp_video_session(*host)->udp_records())
    asked = asked || record.event == "sender_recovery_drop" || record.event == "sender_queue_expired";
  EXPECT_FALSE(asked);
}

TEST(TestHostUdpVideo, AskedKeyframeIsCapturedAtOnceNotAtTheNextTick) {
  auto host = https_host();
  MediaSettings slow = media_control(*host).settings();
  slow.fps = 2;  // captures 500 ms apart
  media_control(*host).set_settings(slow);
  Joined player = join(*host);
  switch_state(*host, "playing");
  bump_generation(*host);
  asio::io_context loop;
  Client client;
  connect(*host, player.lease, loop, client);
  std::optional<ReceivedFrame> first = next_frame(loop, client);
  ASSERT_TRUE(first);
  std::optional<ReceivedFrame> tick = next_frame(loop, client);  // an interframe at a regular capture
  ASSERT_TRUE(tick);
  ASSERT_FALSE(tick->key);
  client.queue_datagram(KEYFRAME_REQUEST_DATAGRAM);
  client.transmit();
  std::optional<ReceivedFrame> keyed;
  run_until(
      loop,
      [&] {
        while (auto frame = client.frames.next_frame(monotonic()))
          if (frame->key) keyed = std::move(frame);
        return keyed.has_value();
      },
      monotonic() + 5);
  ASSERT_TRUE(keyed);
  // Captured between two ticks, well before the next one was due.
  EXPECT_EQ(keyed->sequence, tick->sequence + 1);
  EXPECT_LT(keyed->timestamp - tick->timestamp, 400u);
}

TEST(TestHostUdpVideo, PlainHttpHostOffersNoQuic) {
  unsetenv("http_proxy");
  TestHost host;
  host.start();
  EXPECT_EQ(host.quic_port(), 0);
  HttpReply reply = send_limited(host, "/claim", {{"Authorization", "Bearer demo"}}, R"({"name":"Ann","team":0})");
  nlohmann::json claim = nlohmann::json::parse(reply.body);
  EXPECT_FALSE(claim.contains("udp_video"));
  std::string lease = claim.at("lease");
  switch_state(host, "playing");
  EXPECT_EQ(nlohmann::json::parse(send_limited(host, "/status", session_headers(lease)).body).at("udp_video"), false);
  EXPECT_EQ(send_limited(host, "/udp-ticket", session_headers(lease), "{}").status, 404);
}

}  // namespace
}  // namespace veltrane::testhost
