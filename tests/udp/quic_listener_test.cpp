// Loopback tests of the host's video listener: tickets over real QUIC connections, refusals,
// subscriptions, hand-off and the listener's life cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "datagram_sink.h"
#include "platform/clock.h"
#include "udp/listener.h"
#include "udp/protocol.h"
#include "udp/quic.h"
#include "udp/quic_authorization.h"

namespace veltrane {
namespace {

// Each test builds a Host, whose VideoListener serves from its own thread on a loopback port, and
// plays the client on the test's thread through an Attempt. A ticket() offer is JSON with the
// port, the authority to trust and the ticket in hex: connect() uses the first two for the
// handshake, authorize() then sends the ticket's bytes. What happens on the listener's thread
// comes back through atomics, or through bridge state read under its lock. Waiting is mostly
// polling with a deadline, followed by a check that fails if the deadline passed. The listener's
// clock can be moved ahead, so lifetimes are tested without sitting them out.
const char* const HOST = "video.example.test";

// Reads two digits at a time, so "0fab" gives 0x0f, 0xab. A last odd digit is dropped, and
// std::stoi throws on a pair that does not begin as a number.
Bytes unhex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// What the host side saw, written on the listener thread.
struct Probe {
  std::atomic<int> authorized{0};
  std::atomic<int> keyframe_requests{0};
  // The value of wants_keyframe at the moment of authorization; true would mean that a request
  // sent before the ticket had been kept.
  std::atomic<bool> keyframe_flag_at_authorization{false};
};

// Stands in for the sender: after "OK" it sends two fragment-sized datagrams, and it counts
// keyframe requests.
class TestSender : public ViewAuthorizer {
 public:
  TestSender(ListenerCore& listener, Probe& probe) : ViewAuthorizer(listener), probe_(probe) {}
  // Counts requests by the flag's change from false to true: it notes the flag, lets the base
  // class handle the event, then compares.
  void quic_event_received(const QuicEvent& event) override {
    bool before = wants_keyframe;
    ViewAuthorizer::quic_event_received(event);
    if (!before && wants_keyframe) {
      probe_.keyframe_requests++;
      // Cleared so that the next request is again a change from false to true; left set, later
      // requests would not be counted.
      wants_keyframe = false;
    }
  }

 protected:
  void on_authorized(const Subscription&) override {
    // Stored before the counter goes up, so a test that has read authorized == 1 also reads the
    // final value of this flag.
    probe_.keyframe_flag_at_authorization = wants_keyframe;
    probe_.authorized++;
    queue_datagram(Bytes(FRAME_HEADER_SIZE + CHUNK, 0x33));
    // Longer than the first by TAIL_SIZE, so the client can tell by size which of the two it
    // holds.
    queue_datagram(Bytes(FRAME_HEADER_SIZE + TAIL_SIZE + CHUNK, 0x44));
    transmit();
  }

 private:
  Probe& probe_;
};

using Client = testing::DatagramSink;

struct Host {
  HostSession session;
  std::shared_ptr<HostBridge> bridge = std::make_shared<HostBridge>();
  // Seconds added to the listener's clock. Atomic, as tests change it while the listener is
  // running.
  std::atomic<double> offset{0};
  Probe probe;
  // Declared last and so destroyed first, while the session, bridge, offset and probe that its
  // callbacks refer to still exist.
  std::unique_ptr<VideoListener> listener;

  // `factory`: the connections' protocol objects; by default the TestSender above.
  explicit Host(VideoListener::SenderFactory factory = {}) {
    // The seats' slots, 0 and 1, are the keys of the views below; a lease whose slot has no view
    // gets no ticket.
    session.lobby.seats["lease-a"] = HostSeat{false, 0};
    session.lobby.seats["lease-b"] = HostSeat{false, 1};
    bridge->views[0] = std::make_shared<HostView>();
    bridge->views[1] = std::make_shared<HostView>();
    // A value other than zero, so that the hand-off test can recognize this view's sequence in the
    // record.
    bridge->views[0]->sequence = 41;
    session.bridge = bridge;
    listener = std::make_unique<VideoListener>(
        session, "127.0.0.1", 0, HOST,
        factory ? factory : [this](ListenerCore& l) -> std::unique_ptr<QuicConnection> {
          return std::make_unique<TestSender>(l, probe);
        },
        [this] { return monotonic() + offset.load(); });
  }
};

// One client attempt on a loop of its own, as the receiver makes it.
struct Attempt {
  // Declared before the client, so it outlives it. No thread runs this loop: the client's side
  // moves on only while a call on the test's thread, such as run_until, drives it.
  asio::io_context loop;
  Client client;

  // Trusts only the authority named in the offer and expects the server to be `name`. If either
  // does not match, the handshake wait throws QuicError, which the handshake tests rely on.
  void connect(const nlohmann::json& offer, const std::string& name = HOST) {
    QuicRoleSettings settings;
    settings.server_name = name;
    settings.trust_pem = offer["ca"].get<std::string>();
    client.connect(loop, configuration(QuicRole::client, settings), "127.0.0.1", offer["port"].get<std::uint16_t>());
    client.wait_handshake(monotonic() + 4);
  }
  void authorize(const Bytes& ticket) { authorize_view(client, ticket, monotonic() + 4); }
  // Whether authorization with this credential succeeds.
  bool try_authorize(const nlohmann::json& offer, const Bytes& ticket) {
    // Outside the try block on purpose: a failed handshake must fail the test and not pass for a
    // refused ticket.
    connect(offer);
    try {
      authorize(ticket);
      return true;
    } catch (const Error&) {
      return false;
    }
  }
};

TEST(QuicListener, TicketAuthorizesAndDatagramsFlowBothWays) {
  Host host;
  nlohmann::json offer = host.listener->ticket("lease-a");
  EXPECT_EQ(offer["port"].get<int>(), host.listener->port());
  EXPECT_NE(host.listener->port(), 0);  // port 0 asked the system for one
  EXPECT_EQ(offer["diagnostics"], false);
  // Two hex digits for each byte of the ticket.
  EXPECT_EQ(offer["ticket"].get<std::string>().size(), 2 * TICKET_BYTES);

  Attempt a;
  a.connect(offer);
  // A keyframe request before authorization has no effect.
  a.client.queue_datagram(Bytes{KEYFRAME_REQUEST});
  a.client.transmit();
  run_until(a.loop, [&] { return a.client.datagram_queue_length() == 0; }, monotonic() + 4);  // left before the ticket
  a.authorize(unhex(offer["ticket"]));
  // The host answers "OK" just before its own bookkeeping of the authorization.
  run_until(a.loop, [&] { return host.probe.authorized.load() == 1; }, monotonic() + 4);
  EXPECT_EQ(host.probe.authorized.load(), 1);
  EXPECT_FALSE(host.probe.keyframe_flag_at_authorization.load());
  EXPECT_EQ(host.probe.keyframe_requests.load(), 0);
  EXPECT_TRUE(host.listener->active("lease-a"));
  {
    std::lock_guard<std::mutex> guard(host.bridge->lock);  // the listener's thread writes it
    EXPECT_EQ(host.bridge->views[0]->udp_subscribers, 1);
  }

  run_until(a.loop, [&] { return a.client.datagrams.size() == 2; }, monotonic() + 4);
  // Fatal on failure, because the next line indexes the second datagram.
  ASSERT_EQ(a.client.datagrams.size(), 2u);
  EXPECT_EQ(a.client.datagrams[1].size(), FRAME_HEADER_SIZE + TAIL_SIZE + CHUNK);

  // Anything but the single byte is ignored; "K" after "OK" is a request.
  a.client.queue_datagram(Bytes{KEYFRAME_REQUEST, KEYFRAME_REQUEST});
  a.client.queue_datagram(Bytes{KEYFRAME_REQUEST});
  a.client.transmit();
  run_until(a.loop, [&] { return host.probe.keyframe_requests.load() == 1; }, monotonic() + 4);
  EXPECT_EQ(host.probe.keyframe_requests.load(), 1);

  // Closing the connection releases the subscription.
  a.client.close();
  a.client.wait_closed(monotonic() + 2);
  // The release happens on the listener's thread some time after the client has closed, so it is
  // polled for. The client's loop needs no more driving here.
  for (double end = monotonic() + 4; host.listener->active("lease-a") && monotonic() < end;) precise_sleep(0.01);
  EXPECT_FALSE(host.listener->active("lease-a"));
  // Declared after `host`, so the lock is given back before the listener is destroyed at the end
  // of the test.
  std::lock_guard<std::mutex> guard(host.bridge->lock);
  EXPECT_EQ(host.bridge->views[0]->subscribers, 0);
  EXPECT_EQ(host.bridge->views[0]->udp_subscribers, 0);
}

TEST(QuicListener, CredentialsThatAreRefused) {
  struct Case {
    const char* what;
    std::function<Bytes(Host&)> credential;  // runs the setup, returns what the client sends
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"fresh ticket", [](Host& h) { return unhex(h.listener->ticket("lease-a")["ticket"]); }, true},
      {"31 bytes", [](Host& h) {
         Bytes t = unhex(h.listener->ticket("lease-a")["ticket"]);
         t.pop_back();
         return t;
       }, false},
      {"33 bytes", [](Host& h) {
         Bytes t = unhex(h.listener->ticket("lease-a")["ticket"]);
         t.push_back(0);
         return t;
       }, false},
      {"expired", [](Host& h) {
         Bytes t = unhex(h.listener->ticket("lease-a")["ticket"]);
         // Moves the listener's clock half a second past the ticket's lifetime instead of waiting
         // for it.
         h.offset = TICKET_LIFETIME_S + 0.5;
         return t;
       }, false},
      {"revoked by a newer ticket", [](Host& h) {
         Bytes t = unhex(h.listener->ticket("lease-a")["ticket"]);
         // The returned offer is not needed: issuing it is what revokes the earlier ticket of the
         // same lease.
         h.listener->ticket("lease-a");
         return t;
       }, false},
      {"issued before the match's bridge was replaced", [](Host& h) {
         Bytes t = unhex(h.listener->ticket("lease-a")["ticket"]);
         auto fresh = std::make_shared<HostBridge>();
         // The same view objects in a new bridge, so the changed bridge is the only reason left
         // for a refusal.
         fresh->views = h.bridge->views;
         std::lock_guard<std::recursive_mutex> guard(h.session.lock);
         h.session.bridge = fresh;
         return t;
       }, false},
      {"view already watched over HTTPS", [](Host& h) {
         // Set before the ticket is requested: the ticket is still issued, and the refusal comes
         // only when the client presents it.
         h.bridge->views[0]->subscribers = 1;
         return unhex(h.listener->ticket("lease-a")["ticket"]);
       }, false},
      {"handed to HTTPS", [](Host& h) {
         Bytes t = unhex(h.listener->ticket("lease-a")["ticket"]);
         // No stream is running yet; the hand-off must also cancel a ticket that was issued but
         // not used.
         h.listener->handoff_to_tcp("lease-a", 0);
         return t;
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new host for each case, as the cases change clocks, bridges and counters that would affect
    // the next one.
    Host host;
    // Taken for the other seat, so that it leaves alone the lease-a tickets which the cases issue
    // and revoke.
    nlohmann::json offer = host.listener->ticket("lease-b");  // only for the port and authority
    Bytes credential = c.credential(host);
    Attempt a;
    EXPECT_EQ(a.try_authorize(offer, credential), c.accepted);
    // A refused credential must not leave a subscription behind either.
    EXPECT_EQ(host.listener->active("lease-a"), c.accepted);
  }
}

TEST(QuicListener, TicketInSeveralChunksAndSingleUse) {
  Host host;
  nlohmann::json offer = host.listener->ticket("lease-a");
  Bytes ticket = unhex(offer["ticket"]);
  Attempt first;
  first.connect(offer);
  std::int64_t stream = first.client.open_bidi_stream();
  first.client.send_stream_data(stream, ByteView(ticket.data(), 10), false);
  first.client.send_stream_data(stream, ByteView(ticket.data() + 10, ticket.size() - 10), false);
  // An empty last piece that only ends the stream. The host has to join the earlier pieces, 10
  // bytes and the rest, before it can look the ticket up.
  first.client.send_stream_data(stream, ByteView(), true);
  Bytes reply = first.client.read_exactly(stream, 2, monotonic() + 4);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "OK");

  // The same ticket again, and a second connection for a lease already streaming, are refused.
  Attempt reuse;
  EXPECT_FALSE(reuse.try_authorize(offer, ticket));
  Attempt second;
  // A ticket is issued even while the lease is streaming; it is the second connection that is
  // turned away.
  EXPECT_FALSE(second.try_authorize(offer, unhex(host.listener->ticket("lease-a")["ticket"])));
  // The two refused attempts must not have released the first connection's subscription.
  EXPECT_TRUE(host.listener->active("lease-a"));
}

TEST(QuicListener, WrongHostNameOrOtherAuthorityFailTheHandshake) {
  Host host;
  Host other;
  nlohmann::json offer = host.listener->ticket("lease-a");
  {
    Attempt a;
    // The authority is the right one here and only the name is wrong; the block below turns this
    // round.
    EXPECT_THROW(a.connect(offer, "other.example.test"), QuicError);
  }
  {
    nlohmann::json forged = offer;
    forged["ca"] = other.listener->ca();
    Attempt a;
    EXPECT_THROW(a.connect(forged), QuicError);
  }
}

TEST(QuicListener, SilentConnectionIsClosedAfterTheAuthorizationLimit) {
  Host host;
  Attempt a;
  a.connect(host.listener->ticket("lease-a"));
  // The client sends nothing after its handshake, so the close has to come from the host. The 3 s
  // on top allow for delay in its arrival.
  run_until(a.loop, [&] { return a.client.terminated(); }, monotonic() + AUTHORIZATION_TIMEOUT_S + 3);
  EXPECT_TRUE(a.client.terminated());
}

TEST(QuicListener, TicketRefusals) {
  struct Case {
    const char* what;
    std::function<void(Host&)> setup;
    std::string lease;
  };
  const std::vector<Case> cases = {
      {"unknown lease", [](Host&) {}, "nobody"},
      {"seat left", [](Host& h) { h.session.lobby.seats["lease-a"].left = true; }, "lease-a"},
      {"no bridge", [](Host& h) { h.session.bridge.reset(); }, "lease-a"},
      {"bridge stopped", [](Host& h) { h.bridge->stopped.set(); }, "lease-a"},
      {"host stopping", [](Host& h) { h.session.stopping = true; }, "lease-a"},
      {"slot without view", [](Host& h) { h.bridge->views.erase(0); }, "lease-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host host;
    {
      // The listener's thread is already running, so the session is changed under its lock. The
      // lock is released before the ticket is requested.
      std::lock_guard<std::recursive_mutex> guard(host.session.lock);
      c.setup(host);
    }
    try {
      host.listener->ticket(c.lease);
      // Reached only if ticket() did not throw.
      ADD_FAILURE() << "ticket issued";
    } catch (const InvalidValue& e) {
      // One text for all of these refusals, so a caller cannot tell from it which condition
      // failed.
      EXPECT_STREQ(e.what(), "UDP video requires an active player view");
    }
  }
}

TEST(QuicListener, HandoffRecordsOnlyForAnActiveLease) {
  Host host;
  host.session.udp_diagnostics = true;
  // This lease has a seat and a view but no connection, so the hand-off has nothing to record.
  host.listener->handoff_to_tcp("lease-b", 1);
  EXPECT_TRUE(host.session.udp_records().empty());

  nlohmann::json offer = host.listener->ticket("lease-a");
  EXPECT_EQ(offer["diagnostics"], true);
  Attempt a;
  ASSERT_TRUE(a.try_authorize(offer, unhex(offer["ticket"])));
  host.listener->handoff_to_tcp("lease-a", 0);
  // Checked without polling: the lease must be inactive by the time the hand-off returns.
  EXPECT_FALSE(host.listener->active("lease-a"));
  auto records = host.session.udp_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event, "sender_tcp_handoff");
  EXPECT_EQ(records[0].slot, 0);
  EXPECT_EQ(records[0].sequence, 41u);
  EXPECT_TRUE(records[0].fields.empty());
}

TEST(QuicListener, ReleaseNeverGoesBelowZero) {
  Host host;
  // Nothing was subscribed, so a plain decrement would take both counters to -1.
  host.listener->release("lease-a", host.bridge, host.bridge->views[0]);
  EXPECT_EQ(host.bridge->views[0]->subscribers, 0);
  EXPECT_EQ(host.bridge->views[0]->udp_subscribers, 0);
}

TEST(QuicListener, PortInUseFailsWithTheSystemsText) {
  Host host;
  HostSession session;
  try {
    // The constructor itself binds the socket, so the failure surfaces here and not at a later
    // call.
    VideoListener second(session, "127.0.0.1", host.listener->port(), HOST);
    ADD_FAILURE() << "second listener bound the same port";
  } catch (const OsError& e) {
    // Looks only for a fragment of the system's message, such as "Address already in use" on
    // Linux.
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
  // The first one still serves.
  nlohmann::json offer = host.listener->ticket("lease-a");
  Attempt a;
  EXPECT_TRUE(a.try_authorize(offer, unhex(offer["ticket"])));
}

TEST(QuicListener, CloseIsIdempotentAndFreesThePort) {
  Host host;
  std::uint16_t port = host.listener->port();
  nlohmann::json offer = host.listener->ticket("lease-a");
  Attempt a;
  ASSERT_TRUE(a.try_authorize(offer, unhex(offer["ticket"])));
  host.listener->close();
  host.listener->close();
  // Every connection was closed, and its subscription released, before the socket went.
  run_until(a.loop, [&] { return a.client.terminated(); }, monotonic() + 4);
  EXPECT_TRUE(a.client.terminated());
  EXPECT_FALSE(host.listener->active("lease-a"));
  // Read without the bridge's lock, unlike in the first test: close() returned after the
  // listener's thread had ended, so nothing else writes the counter.
  EXPECT_EQ(host.bridge->views[0]->udp_subscribers, 0);
  EXPECT_EQ(host.listener->loop(), nullptr);
  HostSession session;
  // Throws OsError if the closed listener still held the port.
  VideoListener again(session, "127.0.0.1", port, HOST);
  EXPECT_EQ(again.port(), port);
}

TEST(QuicListener, ClosedFromTwoThreadsAtOnceRepeatedly) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Host host;
    std::uint16_t port = host.listener->port();
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    // Each thread reports itself ready and spins until both have, so that the two close() calls
    // overlap as closely as possible. The overlap is a matter of timing, hence the repeated
    // rounds.
    auto closer = [&] {
      ready++;
      while (ready.load() < 2) std::this_thread::yield();
      // An exception leaving a thread's function would end the whole process through
      // std::terminate, so it is counted and checked after the joins.
      try {
        host.listener->close();
      } catch (...) {
        failures++;
      }
    };
    std::thread first(closer);
    std::thread second(closer);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(host.listener->loop(), nullptr);  // both returned after the thread ended
    host.listener.reset();                      // and a third close, from the destructor
    HostSession session;
    VideoListener again(session, "127.0.0.1", port, HOST);
    EXPECT_EQ(again.port(), port);
  }
}

// Throws from its first stream event when told to, and notes whether its termination still came.
class ThrowingSender : public ViewAuthorizer {
 public:
  ThrowingSender(ListenerCore& listener, std::function<void()> fault, std::atomic<int>& terminations)
      : ViewAuthorizer(listener), fault_(std::move(fault)), terminations_(terminations) {}
  void quic_event_received(const QuicEvent& event) override {
    // Thrown before the base class sees the event, so the ticket is never processed and the client
    // gets no "OK". An empty fault_ makes this an ordinary authorizer.
    if (fault_ && event.kind == QuicEvent::Kind::stream_data) fault_();
    ViewAuthorizer::quic_event_received(event);
    if (event.kind == QuicEvent::Kind::terminated) terminations_++;
  }

 private:
  std::function<void()> fault_;
  std::atomic<int>& terminations_;
};

TEST(QuicListener, HandlerThatThrowsClosesItsConnectionAndTheListenerServesOn) {
  struct Case {
    const char* what;
    std::function<void()> fault;
  };
  // Two of the thrown types do not derive from std::exception, so a handler that caught only that
  // would let them escape on the listener's thread.
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("handler fault"); }},
      {"an int", [] { throw 42; }},
      {"a string literal", [] { throw "handler fault"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both counters are declared before the host, because connections on its thread refer to them
    // until the listener is destroyed.
    std::atomic<int> made{0};
    std::atomic<int> terminations{0};
    Host host([&](ListenerCore& l) -> std::unique_ptr<QuicConnection> {
      // Only the first connection gets the fault: made++ yields 0 for it, and 1 or more for later
      // ones, which behave normally.
      return std::make_unique<ThrowingSender>(l, made++ == 0 ? c.fault : std::function<void()>{}, terminations);
    });
    nlohmann::json offer = host.listener->ticket("lease-a");
    {
      Attempt a;
      EXPECT_FALSE(a.try_authorize(offer, unhex(offer["ticket"])));
      run_until(a.loop, [&] { return a.client.terminated(); }, monotonic() + 2);
      EXPECT_TRUE(a.client.terminated());
      // The failed connection's own termination still reached it: its dispatch is not stuck.
      for (double end = monotonic() + 2; terminations.load() == 0 && monotonic() < end;) precise_sleep(0.005);
      EXPECT_EQ(terminations.load(), 1);
    }
    offer = host.listener->ticket("lease-a");
    Attempt b;
    EXPECT_TRUE(b.try_authorize(offer, unhex(offer["ticket"])));
  }
}

TEST(QuicListener, FailureInTheReceivePathLeavesTheSocketListening) {
  std::atomic<int> made{0};
  Host host([&](ListenerCore& l) -> std::unique_ptr<QuicConnection> {
    // Fails while the connection's object is being made, so there is no connection yet that could
    // be closed in response.
    if (made++ == 0) throw std::runtime_error("no sender for you");
    return std::make_unique<ViewAuthorizer>(l);
  });
  nlohmann::json offer = host.listener->ticket("lease-a");
  Attempt a;
  // The first attempt meets the failure; its own retransmission or this second one gets through.
  try {
    a.connect(offer);
  } catch (const QuicError&) {
    Attempt b;
    b.connect(offer);
  }
  // One call that threw and at least one that produced the connection; retransmissions may add
  // more.
  EXPECT_GE(made.load(), 2);
}

TEST(QuicListener, DestroyedFromItsOwnThread) {
  auto host = std::make_unique<Host>();
  std::uint16_t port = host->listener->port();
  std::atomic<bool> destroyed{false};
  // A thread cannot join itself, so here the destructor has to return while the listener's thread
  // is still running.
  call_soon_threadsafe(*host->listener->loop(), [&] {
    host->listener.reset();
    destroyed = true;
  });
  for (double end = monotonic() + 4; !destroyed && monotonic() < end;) precise_sleep(0.005);
  ASSERT_TRUE(destroyed);
  // The thread finishes its shutdown alone and gives the port back.
  HostSession session;
  std::unique_ptr<VideoListener> again;
  // While the old socket is still bound, construction throws OsError and is tried again 20 ms
  // later, for up to 4 s.
  for (double end = monotonic() + 4; !again && monotonic() < end; precise_sleep(0.02)) {
    try {
      again = std::make_unique<VideoListener>(session, "127.0.0.1", port, HOST);
    } catch (const OsError&) {
    }
  }
  EXPECT_TRUE(again);
}

TEST(QuicListener, ThreadThatOutlivesCloseStillHasItsState) {
  auto host = std::make_unique<Host>();
  std::atomic<bool> finished{false};
  std::atomic<bool> stuck{true};
  // Taken while the listener exists and used by the handler after it is gone; the core has to live
  // as long as the thread does.
  ListenerCore& core = host->listener->core();
  // A handler that keeps the loop busy past the 4 s close limit, then uses the listener's state.
  call_soon_threadsafe(*host->listener->loop(), [&] {
    while (stuck) precise_sleep(0.01);
    finished = core.active("lease-a") == false && core.port() != 0;
  });
  double begun = monotonic();
  host->listener.reset();  // gives up waiting after 4 s
  // Shows that the destructor waited out its limit; the 0.1 s is tolerance for timing.
  EXPECT_GE(monotonic() - begun, LISTENER_THREAD_TIMEOUT_S - 0.1);
  stuck = false;
  // The handler refers to this test's locals, so the test waits for it to finish before it
  // returns.
  for (double end = monotonic() + 4; !finished && monotonic() < end;) precise_sleep(0.005);
  EXPECT_TRUE(finished);
}

TEST(QuicListener, RenewedIdentityServesNewTicketsWithTheNewAuthority) {
  Host host;
  std::string old_ca = host.listener->ca();
  host.listener->renew_identity();
  nlohmann::json offer = host.listener->ticket("lease-a");
  EXPECT_NE(offer["ca"].get<std::string>(), old_ca);
  {
    // A new offer with the old authority put back. Its failing handshake proves that the server
    // presents the renewed identity, and not merely that tickets name it.
    nlohmann::json stale = offer;
    stale["ca"] = old_ca;
    Attempt a;
    EXPECT_THROW(a.connect(stale), QuicError);
  }
  Attempt a;
  EXPECT_TRUE(a.try_authorize(offer, unhex(offer["ticket"])));
}

TEST(QuicListener, TicketsNameTheRenewedAuthorityOnlyOnceTheServerPresentsIt) {
  Host host;
  std::string old_ca = host.listener->ca();
  std::atomic<bool> hold{true};
  std::atomic<bool> held{false};
  // The listener's thread is busy, so its server cannot switch yet.
  call_soon_threadsafe(*host.listener->loop(), [&] {
    held = true;
    while (hold) precise_sleep(0.005);
  });
  for (double end = monotonic() + 2; !held && monotonic() < end;) precise_sleep(0.005);
  ASSERT_TRUE(held);
  std::atomic<bool> renewed{false};
  // On a thread of its own, because renew_identity() blocks until the listener's thread has made
  // the switch, and that thread is held until `hold` is cleared below.
  std::thread renewer([&] {
    host.listener->renew_identity();
    renewed = true;
  });
  // Gives the renewer time to reach its wait; without the pause, `renewed` could be false merely
  // because the thread had not started.
  precise_sleep(0.2);
  EXPECT_FALSE(renewed.load());  // it waits for the switch
  // A ticket naming the new authority now would fail its handshake, as the server still presents
  // the old identity. ticket() itself does not wait for the switch.
  EXPECT_EQ(host.listener->ticket("lease-a")["ca"], old_ca);
  hold = false;
  renewer.join();
  nlohmann::json offer = host.listener->ticket("lease-a");
  EXPECT_NE(offer["ca"], old_ca);
  Attempt a;
  EXPECT_TRUE(a.try_authorize(offer, unhex(offer["ticket"])));
}

TEST(QuicListener, SharedSessionLivesAsLongAsAThreadThatOutlivesClose) {
  auto session = std::make_shared<HostSession>();
  std::weak_ptr<HostSession> watch = session;
  auto listener = std::make_unique<VideoListener>(session, "127.0.0.1", 0, HOST);
  // Drops the test's own reference, so from here on `watch` shows whether the listener's side
  // keeps the session alive.
  session.reset();
  std::atomic<bool> stuck{true};
  std::atomic<bool> finished{false};
  std::atomic<bool> alive_after_close{false};
  ListenerCore& core = listener->core();
  call_soon_threadsafe(*listener->loop(), [&] {
    while (stuck) precise_sleep(0.01);
    alive_after_close = !watch.expired();
    // Taking the session's lock uses the object itself, which goes further than checking that the
    // weak pointer has not expired.
    std::lock_guard<std::recursive_mutex> guard(core.session().lock);  // still usable
    finished = true;
  });
  listener.reset();  // gives up waiting after 4 s
  EXPECT_FALSE(watch.expired());
  stuck = false;
  for (double end = monotonic() + 4; !finished && monotonic() < end;) precise_sleep(0.005);
  EXPECT_TRUE(alive_after_close.load());
  // The session goes when the thread lets go of its reference, shortly after the handler ends, so
  // this is polled too.
  for (double end = monotonic() + 4; !watch.expired() && monotonic() < end;) precise_sleep(0.005);
  EXPECT_TRUE(watch.expired());  // and goes with the thread
}

TEST(QuicListener, IdentityIsRenewedBeforeItExpires) {
  Host host;
  nlohmann::json first = host.listener->ticket("lease-a");
  // One second short of the renewal age, then one second past it. The margin absorbs the real time
  // that the test itself takes.
  host.offset = IDENTITY_RENEW_AFTER_S - 1;
  EXPECT_EQ(host.listener->ticket("lease-a")["ca"], first["ca"]);
  host.offset = IDENTITY_RENEW_AFTER_S + 1;
  // No renew_identity() call is made here: asking for a ticket is enough to renew an identity that
  // is too old, and the returned offer already names the new authority.
  nlohmann::json renewed = host.listener->ticket("lease-a");
  EXPECT_NE(renewed["ca"], first["ca"]);
  Attempt a;
  EXPECT_TRUE(a.try_authorize(renewed, unhex(renewed["ticket"])));
}

}  // namespace
}  // namespace veltrane
