// Loopback tests of the QUIC layer on its own: handshake trust, ALPN, streams, datagrams, close.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "udp/identity.h"
#include "udp/protocol.h"
#include "udp/quic.h"

namespace veltrane {
namespace {

// Records what a connection saw; echoes stream 0 back with "OK" when asked to.
class Recorder : public QuicConnection {
 public:
  std::vector<Bytes> datagrams;
  std::vector<std::uint64_t> acknowledged;  // ids of this end's datagrams the peer acknowledged
  // Data of any stream lands here, as the id is not checked; the tests open only stream 0.
  Bytes stream0;
  bool stream0_ended = false;
  bool reply_ok = false;
  bool saw_termination = false;
  // Counters rather than flags, so that a callback that runs twice is noticed.
  int made = 0;
  int lost = 0;
  void connection_made() override { ++made; }
  void connection_lost() override { ++lost; }

  // Runs on the loop while a test is inside run_until or one of the wait calls, so the fields need
  // no lock.
  void quic_event_received(const QuicEvent& event) override {
    switch (event.kind) {
      case QuicEvent::Kind::datagram:
        datagrams.push_back(event.data);
        break;
      case QuicEvent::Kind::stream_data:
        stream0.insert(stream0.end(), event.data.begin(), event.data.end());
        if (event.end_stream) {
          stream0_ended = true;
          // The answer waits for the end of the peer's data, then ends this direction too. It is
          // just the two bytes, not a copy of what came in.
          if (reply_ok) send_stream_data(event.stream_id, ByteView(reinterpret_cast<const std::uint8_t*>("OK"), 2), true);
        }
        break;
      case QuicEvent::Kind::terminated:
        saw_termination = true;
        break;
      case QuicEvent::Kind::datagram_acked:
        acknowledged.push_back(event.datagram_id);
        break;
      default:
        break;
    }
  }
};

// A server and its clients on one loop and one thread. The loop is declared first and so destroyed
// last, after the server that refers to it.
struct Loopback {
  asio::io_context loop;
  SessionIdentity id = identity("video.example.test");
  // Not owned: the server owns the connections, so a pointer is good only as long as the server
  // keeps its connection.
  std::vector<Recorder*> accepted;
  std::unique_ptr<QuicServer> server;

  explicit Loopback(std::vector<std::string> server_alpn = {std::string(ALPN)}) {
    QuicRoleSettings settings;
    settings.certificate_pem = id.certificate_pem;
    settings.private_key_pem = id.private_key_pem;
    QuicConfiguration config = configuration(QuicRole::server, settings);
    // Replaces the protocol name that configuration() filled in, so a test can make the server
    // offer another list or none.
    config.alpn = std::move(server_alpn);
    server = std::make_unique<QuicServer>(loop, config, "127.0.0.1", 0, [this] {
      auto connection = std::make_unique<Recorder>();
      connection->reply_ok = true;
      // The raw pointer has to be taken before ownership moves to the server with the return.
      accepted.push_back(connection.get());
      return connection;
    });
  }

  // `name` is what the server's certificate must match and `ca` the authority it must chain to;
  // the refusal tests vary one at a time.
  QuicConfiguration client_config(const std::string& name, const std::string& ca) {
    QuicRoleSettings settings;
    settings.server_name = name;
    settings.trust_pem = ca;
    return configuration(QuicRole::client, settings);
  }

  // Only starts the handshake. The caller has to run the loop, usually through wait_handshake,
  // before using the connection.
  std::unique_ptr<Recorder> connect(const QuicConfiguration& config) {
    auto client = std::make_unique<Recorder>();
    client->connect(loop, config, "127.0.0.1", server->local_port());
    return client;
  }
};

TEST(QuicConnection, HandshakeTrustsOnlyTheGivenAuthority) {
  Loopback net;
  auto client = net.connect(net.client_config("video.example.test", net.id.ca_pem));
  client->wait_handshake(monotonic() + 4);
  EXPECT_EQ(client->selected_alpn(), ALPN);
  EXPECT_EQ(net.server->connection_count(), 1u);
  EXPECT_EQ(net.server->retries_sent(), 1u);  // the address was validated by Retry first
}

// Each end's limits are read from the other end, as they arrived in the handshake, not from the
// local configuration.
TEST(QuicConnection, EachEndGrantsTheSameSmallLimitToEveryKindOfStream) {
  Loopback net;
  auto client = net.connect(net.client_config("video.example.test", net.id.ca_pem));
  client->wait_handshake(monotonic() + 4);
  // The client can finish its handshake before the server has processed the client's last flight,
  // so the loop runs on until the server is done as well.
  run_until(net.loop, [&] { return !net.accepted.empty() && net.accepted[0]->handshake_completed(); },
            monotonic() + 4);
  ASSERT_EQ(net.accepted.size(), 1u);
  struct Case {
    const char* what;
    QuicPeerLimits granted;  // what the other end granted this one
    // The client may open one bidirectional stream and the server none, which is all the ticket
    // exchange needs.
    std::uint64_t streams_bidi;
  };
  const Case cases[] = {
      {"server's grant to the client", client->peer_limits(), 1},
      {"client's grant to the server", net.accepted[0]->peer_limits(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Until the peer's parameters have arrived the other fields mean nothing.
    ASSERT_TRUE(c.granted.known);
    EXPECT_EQ(c.granted.max_data, CONNECTION_FLOW_LIMIT);
    EXPECT_EQ(c.granted.stream_data_bidi_local, STREAM_FLOW_LIMIT);
    EXPECT_EQ(c.granted.stream_data_bidi_remote, STREAM_FLOW_LIMIT);
    EXPECT_EQ(c.granted.stream_data_uni, STREAM_FLOW_LIMIT);
    EXPECT_EQ(c.granted.streams_bidi, c.streams_bidi);
    EXPECT_EQ(c.granted.streams_uni, 0u);
    EXPECT_EQ(c.granted.max_datagram_frame_size, MAX_DATAGRAM_FRAME_SIZE);
  }
}

TEST(QuicConnection, RefusedHandshakes) {
  struct Case {
    const char* what;
    std::string name;
    bool other_authority;
    std::vector<std::string> client_alpn;
    std::vector<std::string> server_alpn;
    // QUIC reports a TLS alert as 256 plus its number, hence 256 + 120 = 376. Alert 42 is
    // bad_certificate.
    std::string why;  // part of the failure's text
  };
  // 376 is the QUIC CRYPTO_ERROR for TLS alert 120, no_application_protocol.
  const std::vector<Case> cases = {
      {"wrong host name", "other.example.test", false, {std::string(ALPN)}, {std::string(ALPN)}, "alert 42"},
      {"other authority", "video.example.test", true, {std::string(ALPN)}, {std::string(ALPN)}, "alert 42"},
      {"client offers no ALPN", "video.example.test", false, {}, {std::string(ALPN)}, "code 376"},
      {"client offers another ALPN", "video.example.test", false, {"veltrane-video/2"}, {std::string(ALPN)}, "code 376"},
      {"server selects no ALPN", "video.example.test", false, {std::string(ALPN)}, {}, "no application protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loopback net(c.server_alpn);
    // A second identity for the same host name, so the issuing authority is the only thing that
    // differs.
    std::string ca = c.other_authority ? identity("video.example.test").ca_pem : net.id.ca_pem;
    QuicConfiguration config = net.client_config(c.name, ca);
    config.alpn = c.client_alpn;
    auto client = net.connect(config);
    try {
      client->wait_handshake(monotonic() + 4);
      // Without this a handshake that wrongly succeeds would pass unnoticed, because the checks on
      // the text sit in the catch block.
      ADD_FAILURE() << "handshake completed";
    } catch (const QuicError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
    EXPECT_FALSE(client->handshake_completed());
    // The server never reports a usable connection either.
    run_until(net.loop, [&] { return net.server->connection_count() == 0; }, monotonic() + 2);
    // run_until also returns when its deadline passes, so the condition has to be checked again
    // afterwards, here and in the tests below.
    EXPECT_EQ(net.server->connection_count(), 0u);
  }
}

TEST(QuicConnection, StreamExchangeAndDatagramsBothWays) {
  Loopback net;
  auto client = net.connect(net.client_config("video.example.test", net.id.ca_pem));
  client->wait_handshake(monotonic() + 4);
  std::int64_t stream = client->open_bidi_stream();
  // QUIC numbers the first bidirectional stream a client opens 0.
  EXPECT_EQ(stream, 0);
  Bytes ticket(TICKET_BYTES, 0xAB);
  // The final true ends the sending side; the Recorder at the other end replies only after seeing
  // that.
  client->send_stream_data(stream, ticket, true);
  Bytes reply = client->read_exactly(stream, 2, monotonic() + 4);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "OK");
  ASSERT_EQ(net.accepted.size(), 1u);
  Recorder* server_side = net.accepted.front();
  EXPECT_EQ(server_side->stream0, ticket);
  EXPECT_TRUE(server_side->stream0_ended);

  // The largest datagram allowed and the protocol's largest (a parity fragment) pass, each way.
  std::vector<std::size_t> sizes = {1, FRAME_HEADER_SIZE + TAIL_SIZE + CHUNK, MAX_DATAGRAM_PAYLOAD};
  std::vector<std::uint64_t> server_ids, client_ids;
  for (std::size_t size : sizes) {
    // The returned id is what a later datagram_acked event carries, so it is kept for the check
    // below.
    server_ids.push_back(server_side->queue_datagram(Bytes(size, 0x11)));
    client_ids.push_back(client->queue_datagram(Bytes(size, 0x22)));
  }
  // Queueing alone sends nothing: all three wait until transmit() is called.
  EXPECT_EQ(server_side->datagram_queue_length(), sizes.size());
  EXPECT_EQ(server_side->datagram_queue_front().size(), sizes.front());
  server_side->transmit();
  client->transmit();
  run_until(net.loop, [&] {
    return client->datagrams.size() == sizes.size() && server_side->datagrams.size() == sizes.size();
  }, monotonic() + 4);
  ASSERT_EQ(client->datagrams.size(), sizes.size());
  ASSERT_EQ(server_side->datagrams.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Each direction has its own fill byte, so a datagram that came back to its sender would not
    // match.
    EXPECT_EQ(client->datagrams[i], Bytes(sizes[i], 0x11));
    EXPECT_EQ(server_side->datagrams[i], Bytes(sizes[i], 0x22));
  }
  EXPECT_EQ(server_side->datagram_queue_length(), 0u);

  // Each end learns that its own datagrams arrived (the receiver repeats a request the host never
  // acknowledged), and knows how long it would wait for that.
  auto all_acknowledged = [](const Recorder& end, std::vector<std::uint64_t> ids) {
    std::vector<std::uint64_t> got = end.acknowledged;
    std::sort(got.begin(), got.end());
    std::sort(ids.begin(), ids.end());
    return got == ids;
  };
  run_until(net.loop, [&] {
    return all_acknowledged(*client, client_ids) && all_acknowledged(*server_side, server_ids);
  }, monotonic() + 4);
  EXPECT_TRUE(all_acknowledged(*client, client_ids));
  EXPECT_TRUE(all_acknowledged(*server_side, server_ids));
  // In seconds: positive once known, and well under one second over loopback.
  EXPECT_GT(client->probe_timeout(), 0.0);
  EXPECT_LT(client->probe_timeout(), 1.0);
}

TEST(QuicConnection, OversizedDatagramIsRefusedNotSilentlyStuck) {
  Loopback net;
  auto client = net.connect(net.client_config("video.example.test", net.id.ca_pem));
  client->wait_handshake(monotonic() + 4);
  // Refused at the call, since a datagram too large for a packet would otherwise sit at the front
  // of the queue and block those behind it. An empty one is refused too, and neither leaves an
  // entry.
  EXPECT_THROW(client->queue_datagram(Bytes(MAX_DATAGRAM_PAYLOAD + 1, 0)), InvalidValue);
  EXPECT_THROW(client->queue_datagram(Bytes()), InvalidValue);
  EXPECT_EQ(client->datagram_queue_length(), 0u);
}

TEST(QuicConnection, DatagramQueueDrainsInOrderAndClears) {
  Loopback net;
  auto client = net.connect(net.client_config("video.example.test", net.id.ca_pem));
  client->wait_handshake(monotonic() + 4);
  // Many more than leave before the first acknowledgement: pacing and congestion hold the rest.
  const std::size_t count = 300;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes datagram(1000, 0x5A);
    // The index goes in two bytes, high byte first, because 300 does not fit in one: 299 becomes 1
    // and 43.
    datagram[0] = static_cast<std::uint8_t>(i >> 8);
    datagram[1] = static_cast<std::uint8_t>(i);
    client->queue_datagram(datagram);
  }
  client->transmit();
  // The loop has not run since transmit(), so no acknowledgement can have opened the window yet.
  EXPECT_GT(client->datagram_queue_length(), 0u);
  // The queue drains by itself, driven by acknowledgements and the pacing timer.
  run_until(net.loop, [&] { return client->datagram_queue_length() == 0; }, monotonic() + 8);
  EXPECT_EQ(client->datagram_queue_length(), 0u);
  // Counts datagrams that left the queue, not those that arrived.
  EXPECT_EQ(client->datagrams_sent(), count);
  ASSERT_EQ(net.accepted.size(), 1u);
  Recorder* server_side = net.accepted.front();
  // May run out its second without reaching the full count, which is fine: the checks below only
  // ask for some arrivals, in order.
  run_until(net.loop, [&] { return server_side->datagrams.size() == count; }, monotonic() + 1);
  // Datagrams are unreliable even here (one thread both floods and reads), but they leave the
  // queue from its front: what arrives comes in queue order.
  ASSERT_GT(server_side->datagrams.size(), 0u);
  int previous = -1;
  for (const Bytes& d : server_side->datagrams) {
    int index = d[0] << 8 | d[1];
    // Strictly greater, so gaps are allowed but duplicates and reordering are not.
    EXPECT_GT(index, previous);
    previous = index;
  }

  for (int i = 0; i < 50; ++i) client->queue_datagram(Bytes(500, 1));
  // No transmit() came before this, so all 50 are still queued and are discarded.
  client->clear_datagram_queue();
  EXPECT_EQ(client->datagram_queue_length(), 0u);
}

// A UDP forwarder on the test's own loop between one client and the server; while `drop_to_client`
// is set, everything the server sends is lost.
struct Forwarder {
  asio::ip::udp::socket socket;
  // `server` is fixed, `client` is learned from traffic, and `from` is overwritten by each
  // receive.
  asio::ip::udp::endpoint server, client, from;
  // One buffer is enough because the next receive starts only after the current datagram has been
  // forwarded.
  std::array<std::uint8_t, 2048> buffer{};
  bool drop_to_client = false;

  Forwarder(asio::io_context& loop, std::uint16_t server_port)
      : socket(loop, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server(asio::ip::make_address("127.0.0.1"), server_port) {
    receive();
  }
  std::uint16_t port() const { return socket.local_endpoint().port(); }
  void receive() {
    // The handler keeps `this`, so the forwarder must stay in place while the loop can still run
    // it.
    socket.async_receive_from(asio::buffer(buffer), from, [this](const std::error_code& ec, std::size_t n) {
      if (ec) return;
      if (from == server) {
        // A dropped datagram has still been read from the socket, so nothing held back turns up
        // later when the flag is cleared.
        if (!drop_to_client) socket.send_to(asio::buffer(buffer.data(), n), client);
      } else {
        // Whoever is not the server is taken for the client. The client speaks first, so its
        // address is known before there is a reply to deliver.
        client = from;
        socket.send_to(asio::buffer(buffer.data(), n), server);
      }
      // Each receive handles one datagram, so it is started again here; after an error it is not,
      // and forwarding ends.
      receive();
    });
  }
};

TEST(QuicConnection, DatagramsFlowAgainAfterEverythingInFlightWasLost) {
  // Datagrams are never retransmitted; a sender whose window is full of lost packets still has to
  // find out, or it waits for acknowledgements that never come.
  Loopback net;
  Forwarder path(net.loop, net.server->local_port());
  auto client = std::make_unique<Recorder>();
  // The client is given the forwarder's port, so both directions pass through it.
  client->connect(net.loop, net.client_config("video.example.test", net.id.ca_pem), "127.0.0.1", path.port());
  client->wait_handshake(monotonic() + 4);
  run_until(net.loop, [&] { return !net.accepted.empty(); }, monotonic() + 2);
  ASSERT_EQ(net.accepted.size(), 1u);
  Recorder* server_side = net.accepted.front();
  run_until(net.loop, [&] { return server_side->handshake_completed(); }, monotonic() + 2);
  // A settled connection: the handshake's own frames are acknowledged, only datagrams are in flight.
  server_side->queue_datagram(Bytes(1000, 0x00));
  server_side->transmit();
  run_until(net.loop, [&] { return !client->datagrams.empty(); }, monotonic() + 2);
  // The condition is never true, so this just runs the loop for 0.1 s and lets the outstanding
  // acknowledgements through.
  run_until(net.loop, [] { return false; }, monotonic() + 0.1);
  ASSERT_EQ(client->datagrams.size(), 1u);
  client->datagrams.clear();

  path.drop_to_client = true;
  // 300,000 bytes, far more than the window lets out while nothing is acknowledged.
  for (int i = 0; i < 300; ++i) server_side->queue_datagram(Bytes(1000, 0x01));
  server_side->transmit();
  run_until(net.loop, [] { return false; }, monotonic() + 0.15);
  // Leftovers prove that the window, not an empty queue, stopped the sender; otherwise the test
  // would show nothing about recovery.
  EXPECT_GT(server_side->datagram_queue_length(), 0u) << "the window never filled";
  EXPECT_TRUE(client->datagrams.empty());

  path.drop_to_client = false;
  // Discards the unsent 0x01 datagrams, so the next one to arrive can only be the new one, unless
  // lost ones were sent again.
  server_side->clear_datagram_queue();
  server_side->queue_datagram(Bytes(1000, 0x02));
  server_side->transmit();
  run_until(net.loop, [&] { return !client->datagrams.empty(); }, monotonic() + 3);
  ASSERT_EQ(client->datagrams.size(), 1u);
  // The 0x02 fill shows that this is the datagram queued after the outage, not a retransmission of
  // a lost one.
  EXPECT_EQ(client->datagrams.front(), Bytes(1000, 0x02));
  EXPECT_FALSE(client->terminated());
}

TEST(QuicConnection, CloseReachesThePeerAndFreesTheServerTable) {
  Loopback net;
  auto client = net.connect(net.client_config("video.example.test", net.id.ca_pem));
  client->wait_handshake(monotonic() + 4);
  run_until(net.loop, [&] { return !net.accepted.empty(); }, monotonic() + 2);
  client->close();
  // Runs the loop until the client's own close is finished. The server's entry may go later, hence
  // the separate wait below.
  client->wait_closed(monotonic() + 2);
  EXPECT_TRUE(client->socket_closed());
  EXPECT_TRUE(client->terminated());
  run_until(net.loop, [&] { return net.server->connection_count() == 0; }, monotonic() + 4);
  EXPECT_EQ(net.server->connection_count(), 0u);
}

TEST(QuicConnection, AbortClosesTheSocketAtOnce) {
  Loopback net;
  auto client = net.connect(net.client_config("video.example.test", net.id.ca_pem));
  // connection_made comes from connect() itself, before the handshake has run.
  EXPECT_EQ(client->made, 1);
  client->wait_handshake(monotonic() + 4);
  client->queue_datagram(Bytes(100, 1));
  client->abort();
  // The loop has not run since abort(), so the socket, the state and both callbacks must all be
  // settled inside that call.
  EXPECT_TRUE(client->socket_closed());
  EXPECT_TRUE(client->terminated());
  EXPECT_TRUE(client->saw_termination);
  EXPECT_EQ(client->lost, 1);
  client->close();  // closing after an abort changes nothing
  EXPECT_EQ(client->lost, 1);
  // A valid size, so the refusal comes from the ended connection: QuicError, where a bad size
  // gives InvalidValue.
  EXPECT_THROW(client->queue_datagram(Bytes(1, 1)), QuicError);
}

TEST(QuicConnection, ServerCloseEndsClients) {
  Loopback net;
  auto client = net.connect(net.client_config("video.example.test", net.id.ca_pem));
  client->wait_handshake(monotonic() + 4);
  run_until(net.loop, [&] { return net.server->connection_count() == 1; }, monotonic() + 2);
  net.server->close();
  // The server's socket closes within the call, but the client learns of it only when the loop
  // delivers the close.
  EXPECT_TRUE(net.server->socket_closed());
  run_until(net.loop, [&] { return client->terminated(); }, monotonic() + 4);
  EXPECT_TRUE(client->terminated());
  EXPECT_TRUE(client->saw_termination);
}

TEST(QuicConnection, CallFromAnotherThreadRunsOnTheLoop) {
  asio::io_context loop;
  // Keeps the loop from running out of work and stopping before the other thread has posted its
  // call.
  auto guard = asio::make_work_guard(loop);
  std::thread::id ran_on;
  bool ran = false;
  // Both variables are written by the posted function on the loop's thread, the same one that
  // reads them in run_until, so they need no lock.
  std::thread other([&] { call_soon_threadsafe(loop, [&] { ran_on = std::this_thread::get_id(); ran = true; }); });
  run_until(loop, [&] { return ran; }, monotonic() + 2);
  // Must come before the locals captured by reference go out of scope; destroying a thread that is
  // still joinable would end the program.
  other.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(ran_on == std::this_thread::get_id());
}

// Throws when its handshake completes; still counts its termination.
class FailingClient : public Recorder {
 public:
  void quic_event_received(const QuicEvent& event) override {
    // Thrown before the base class sees the event; every other kind is passed on and recorded as
    // usual.
    if (event.kind == QuicEvent::Kind::handshake_completed) throw std::runtime_error("client handler fault");
    Recorder::quic_event_received(event);
  }
};

TEST(QuicConnection, HandlerFailureReachesTheRunnerAndClosesTheConnection) {
  Loopback net;
  FailingClient client;
  client.connect(net.loop, net.client_config("video.example.test", net.id.ca_pem), "127.0.0.1", net.server->local_port());
  bool thrown = false;
  try {
    // The handler's exception leaves through run_until, so whoever runs the loop sees the original
    // type and text.
    run_until(net.loop, [&] { return client.terminated(); }, monotonic() + 4);
  } catch (const std::runtime_error& e) {
    thrown = std::string(e.what()) == "client handler fault";
  }
  EXPECT_TRUE(thrown);
  // The loop does not run between the throw and this check, so the connection was already ended
  // when the exception came out.
  EXPECT_TRUE(client.terminated());
  EXPECT_TRUE(client.saw_termination);  // the events after the failure were still delivered
  // The server hears the close.
  run_until(net.loop, [&] { return !net.accepted.empty() && net.accepted[0]->saw_termination; }, monotonic() + 4);
  ASSERT_FALSE(net.accepted.empty());
  EXPECT_TRUE(net.accepted[0]->saw_termination);
}

TEST(QuicConfiguration, CommonSettingsAndRoleChecks) {
  QuicRoleSettings client;
  client.server_name = "h";
  client.trust_pem = "x";
  // Strings that are no PEM are accepted here: this step checks which settings are present, not
  // their content.
  auto c = configuration(QuicRole::client, client);
  EXPECT_EQ(c.alpn, std::vector<std::string>{std::string(ALPN)});
  EXPECT_EQ(c.idle_timeout_s, IDLE_TIMEOUT_S);
  EXPECT_EQ(c.max_datagram_frame_size, MAX_DATAGRAM_FRAME_SIZE);
  EXPECT_TRUE(c.settings.verify);
  QuicRoleSettings server;
  server.certificate_pem = "c";
  server.private_key_pem = "k";
  // At least one, or the client could not open the stream that carries its ticket.
  EXPECT_GE(configuration(QuicRole::server, server).bidi_streams, 1u);
  // Each role needs its own settings: a server without certificate and key is refused, and so is a
  // client without a server name and trust.
  EXPECT_THROW(configuration(QuicRole::server, client), InvalidValue);
  EXPECT_THROW(configuration(QuicRole::client, server), InvalidValue);
}

}  // namespace
}  // namespace veltrane
