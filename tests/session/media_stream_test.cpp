// The streamed media response on its own: status handling, time-outs, stops and routed dialling.
#include <gtest/gtest.h>

#include <thread>

#include "downlink_fixture.h"
#include "session/media_stream.h"

namespace veltrane {
namespace {

using testhost::Scripted;

// Needs joined() before open(), because open() takes its opener, address and headers from the
// session that joined() creates.
class MediaStreamTest : public testing::DownlinkTest {
 protected:
  void joined(bool tls = false, const std::string& state = "playing") {
    open_host(tls, state);
    session = std::make_shared<Network>(host->url(), "demo", "Ann", 1, 1.0, "relative", 2, "AUTO",
                                        testing::trusting(*host));
  }
  // The MediaStream constructor waits for the reply and throws on failure, so a refusal, time-out
  // or stop comes out of this call and no stream is returned.
  std::unique_ptr<MediaStream> open(double timeout = 5.0, const Event* stop = nullptr) {
    return std::make_unique<MediaStream>(session->connection.opener, session->connection.url + "/video",
                                         session->session_headers(), timeout, stop);
  }
};

TEST_F(MediaStreamTest, ReadsFramedPacketsWithTheSessionHeaders) {
  joined();
  auto stream = open();
  EXPECT_EQ(stream->status(), 200);
  for (std::uint32_t expected = 0; expected < 3; ++expected) {
    MediaPacket packet = read_packet(*stream, H264);
    EXPECT_EQ(packet.sequence, expected);
    EXPECT_GT(packet.timestamp, 0u);
    EXPECT_GT(stream->last_arrival(), 0.0);
  }
  auto seen = host->requests("/video");
  // ASSERT rather than EXPECT, since indexing seen[0] on an empty list would be undefined.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Lease"), session->connection.lease);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer demo");
  EXPECT_EQ(seen[0].header("Connection"), "close");
}

TEST_F(MediaStreamTest, RefusedReplies) {
  joined(false, "lobby");  // the host refuses "/video" outside a match with 409
  struct Case {
    std::optional<Scripted> script;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, "HTTP Error 409: Conflict"},
      {Scripted::redirect("http://elsewhere.example/video"), std::string(REDIRECT_REFUSED)},
      {Scripted::html(502), "HTTP Error 502: Bad Gateway"},
  };
  // The unscripted case gets the host's own 409. The others replace the reply to "/video" for the
  // one request that follows.
  for (const auto& c : cases) {
    if (c.script) host->script("/video", *c.script);
    EXPECT_EQ(testing::failure_of([&] { open(); }), c.message);
  }
}

TEST_F(MediaStreamTest, AReplyThatDoesNotComeTimesOut) {
  joined();
  host->script("/video", Scripted::slow(3.0));
  try {
    open(0.3);
    FAIL() << "no reply within the time-out";
  } catch (const HttpTimeout& e) {
    EXPECT_STREQ(e.what(), "Timed out waiting for the host");
  }
}

// The stop comes at 0.1 s, ahead of both the reply at 4 s and the time-out at 5 s. If it were
// ignored, the reply would arrive first and nothing would be thrown.
TEST_F(MediaStreamTest, AStopCutsAWaitShort) {
  joined();
  host->script("/video", Scripted::slow(4.0));
  Event stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.set();
  });
  EXPECT_THROW(open(5.0, &stop), StreamStopped);
  stopper.join();
}

TEST_F(MediaStreamTest, ARefusedConnectionIsNotATimeOut) {
  joined();
  // The dial hook sends each connection to loopback port 1 whatever the URL says, so the session's
  // real address and headers can stay in use.
  Opener closed_port = public_opener({}, false, [](const std::string&, int) { return std::make_pair(std::string("127.0.0.1"), 1); });
  try {
    MediaStream stream(closed_port, session->connection.url + "/video", session->session_headers(), 2.0);
    FAIL() << "nothing listens there";
  } catch (const HttpTimeout&) {
    FAIL() << "a refused connection is not a wait that ran out";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
}

// The certificate names play.example while the stream dials 10.1.2.3. The handshake can succeed
// only if the name in the URL is checked, not the routed address.
TEST_F(MediaStreamTest, RoutedDiallingKeepsTheHostNameForTls) {
  testing::clear_proxy_environment();
  testhost::HostConfig config;
  config.tls = true;
  config.tls_names = {"play.example"};
  host = std::make_unique<testhost::TestHost>(config);
  // "/video" answers only during a match, and open_host(), which sets the state elsewhere, is not
  // used here.
  host->with_state([](testhost::HostState& s) { s.state = "playing"; });
  host->start();
  testing::Dialler dialler;
  // The first mapping serves the session's own requests, the second the routed stream. Both lead
  // to the same test host.
  dialler.map("play.example", host->port(), host->port());
  dialler.map("10.1.2.3", host->port(), host->port());
  session = std::make_shared<Network>("https://play.example:" + std::to_string(host->port()), "demo", "Ann", 1, 1.0,
                                      "relative", 2, "AUTO", testing::trusting(*host), NetworkOptions{dialler.hook()});
  Opener routed = routed_opener(testing::trusting(*host), "10.1.2.3", dialler.hook());
  MediaStream stream(routed, session->connection.url + "/video", session->session_headers(), 5.0);
  EXPECT_EQ(read_packet(stream, H264).sequence, 0u);
  auto dialled = dialler.dialled();
  ASSERT_FALSE(dialled.empty());
  // The session dialled during its join, so the stream's dial is the last entry.
  EXPECT_EQ(dialled.back(), "10.1.2.3:" + std::to_string(host->port()));
  session->close(false);  // while the dial hook still exists
  // The fixture's session would outlive the local dialler whose hook it was given, so it is
  // dropped here.
  session.reset();
}

}  // namespace
}  // namespace veltrane
