// Admission bounds of the host's QUIC server: live connections and the rate of new attempts.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "datagram_sink.h"
#include "platform/clock.h"
#include "udp/identity.h"
#include "udp/listener.h"
#include "udp/protocol.h"
#include "udp/quic.h"

namespace veltrane {
namespace {

TEST(AdmissionGate, SlidingSecondAndConnectionCap) {
  AdmissionGate gate;
  for (int i = 0; i < 160; ++i) ASSERT_TRUE(gate.admit(10.0 + i * 0.001, 0)) << i;
  struct Step {
    double now;
    std::size_t live;
    bool admitted;
  };
  const std::vector<Step> steps = {
      {10.5, 0, false},    // the 161st inside one second
      {10.9999, 0, false},
      {11.0, 0, true},     // the first admission (10.0) now lies a full second back
      {11.0, 0, false},    // and only that one has gone
      {11.0015, 0, true},  // 10.001 has gone too
      {20.0, 64, false},   // 64 live connections refuse every attempt, however quiet
      {20.0, 63, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.now);
    EXPECT_EQ(gate.admit(step.now, step.live), step.admitted);
  }
}

using Sink = testing::DatagramSink;

struct Server {
  asio::io_context loop;
  SessionIdentity id = identity("video.example.test");
  std::vector<Sink*> accepted;
  double fixed_now = 0;  // 0: the real clock
  std::unique_ptr<BoundedServer> server;

  Server() {
    QuicRoleSettings settings;
    settings.certificate_pem = id.certificate_pem;
    settings.private_key_pem = id.private_key_pem;
    server = std::make_unique<BoundedServer>(
        loop, configuration(QuicRole::server, settings), "127.0.0.1", 0,
        [this] {
          auto sink = std::make_unique<Sink>();
          accepted.push_back(sink.get());
          return sink;
        },
        [this] { return fixed_now > 0 ? fixed_now : monotonic(); });
  }

  std::unique_ptr<Sink> client(double deadline) {
    QuicRoleSettings settings;
    settings.server_name = "video.example.test";
    settings.trust_pem = id.ca_pem;
    auto sink = std::make_unique<Sink>();
    sink->connect(loop, configuration(QuicRole::client, settings), "127.0.0.1", server->local_port());
    sink->wait_handshake(deadline);
    return sink;
  }
};

// The start of a client Initial: enough header for the connection IDs, nothing a server accepts.
Bytes initial_header(std::uint8_t n) {
  Bytes packet = {0xC0, 0, 0, 0, 1, 8};
  for (int i = 0; i < 8; ++i) packet.push_back(static_cast<std::uint8_t>(n + i * 17));
  packet.push_back(8);
  for (int i = 0; i < 8; ++i) packet.push_back(static_cast<std::uint8_t>(i));
  packet.resize(40, 0);
  return packet;
}

TEST(BoundedServer, NewAttemptsBeyondTheRateAreDroppedWhileLiveConnectionsPass) {
  Server s;
  s.fixed_now = 500.0;  // every datagram inside one second
  auto client = s.client(monotonic() + 4);
  std::size_t used = s.server->gate().admissions().size();  // the Initial and its retry
  ASSERT_GE(used, 2u);

  asio::ip::udp::socket raw(s.loop, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), s.server->local_port());
  // A malformed header is dropped without costing an admission.
  raw.send_to(asio::buffer(Bytes{0xC0, 0, 0}), target);
  std::size_t attempts = MAX_ADMISSIONS_PER_SECOND - used + 1;
  for (std::size_t i = 0; i < attempts; ++i) raw.send_to(asio::buffer(initial_header(static_cast<std::uint8_t>(i))), target);
  run_until(s.loop, [&] { return s.server->dropped() == 2; }, monotonic() + 4);
  EXPECT_EQ(s.server->dropped(), 2u);  // the malformed one and the 161st
  EXPECT_EQ(s.server->gate().admissions().size(), MAX_ADMISSIONS_PER_SECOND);

  client->queue_datagram(Bytes{KEYFRAME_REQUEST});
  client->transmit();
  ASSERT_EQ(s.accepted.size(), 1u);
  run_until(s.loop, [&] { return s.accepted[0]->datagrams.size() == 1; }, monotonic() + 4);
  EXPECT_EQ(s.accepted[0]->datagrams.size(), 1u);
  EXPECT_EQ(s.server->dropped(), 2u);
}

TEST(BoundedServer, SixtyFiveConnectionsOnlySixtyFourLive) {
  Server s;
  std::vector<std::unique_ptr<Sink>> clients;
  for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) clients.push_back(s.client(monotonic() + 4));
  EXPECT_EQ(s.server->connection_count(), MAX_CONNECTIONS);
  std::size_t dropped = s.server->dropped();
  EXPECT_THROW(s.client(monotonic() + 1), QuicError);
  EXPECT_GT(s.server->dropped(), dropped);
  EXPECT_EQ(s.server->connection_count(), MAX_CONNECTIONS);

  // One leaves: a new attempt gets in again.
  clients.front()->close();
  run_until(s.loop, [&] { return s.server->connection_count() < MAX_CONNECTIONS; }, monotonic() + 4);
  EXPECT_NO_THROW(s.client(monotonic() + 4));
}

}  // namespace
}  // namespace veltrane
