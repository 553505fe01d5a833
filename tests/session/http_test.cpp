#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "session/http.h"
#include "session_fixture.h"
#include "test_host.h"

namespace veltrane {
namespace {

using testhost::Exchange;
using testhost::Scripted;
using testhost::TestHost;

// A host with a long body served in pieces, as media streams are.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clear_proxy_environment();
    host.route("GET", "/long", TestHost::Access::open, [](Exchange& x) {
      x.response.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        // The offset counts bytes already written, so calls at 0 to 9000 send a piece and the call
        // at 10000 ends the body.
        if (offset >= 10 * PIECE.size()) {
          sink.done();
          return true;
        }
        return sink.write(PIECE.data(), PIECE.size());
      });
    });
    host.start();
  }
  static inline const std::string PIECE = std::string(1000, 'v');
  TestHost host;
  Opener opener;
};

TEST_F(StreamTest, PassesEveryPieceAndStopsWhenAsked) {
  std::string received;
  // Piece boundaries on arrival need not match those sent, so the data is joined and compared as a
  // whole.
  HttpReply reply = opener.open_stream(HttpRequest{host.url() + "/long"}, [&](std::string_view data) {
    received.append(data);
    return true;
  });
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(received, std::string(10 * PIECE.size(), 'v'));
  EXPECT_TRUE(reply.body.empty());

  std::size_t taken = 0;
  reply = opener.open_stream(HttpRequest{host.url() + "/long"}, [&](std::string_view data) {
    taken += data.size();
    // Returning false ends the transfer early, yet the caller still gets the reply with its status
    // instead of an exception.
    return false;
  });
  EXPECT_EQ(reply.status, 200);
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, 10 * PIECE.size());
}

TEST_F(StreamTest, ErrorRepliesAndRedirectsNeverReachTheSink) {
  bool called = false;
  // Sets the flag and returns true; both requests share it, so one check at the end covers them.
  auto sink = [&](std::string_view) { return called = true; };
  host.script("/long", Scripted::error(403, "No seat"));
  HttpReply reply = opener.open_stream(HttpRequest{host.url() + "/long"}, sink);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, R"({"error":"No seat"})");
  host.script("/long", Scripted::redirect("http://127.0.0.1:1/long"));
  EXPECT_THROW(opener.open_stream(HttpRequest{host.url() + "/long"}, sink), Error);
  EXPECT_FALSE(called);
}

TEST_F(StreamTest, BoundedBodiesFailWhenLarger) {
  HttpRequest request{host.url() + "/long"};
  request.max_body = 10 * PIECE.size();
  EXPECT_EQ(opener.open(request).body.size(), 10 * PIECE.size());
  // The limit is inclusive: 10000 bytes fit a limit of 10000, and 9999 makes the same request
  // throw.
  request.max_body -= 1;
  EXPECT_THROW(opener.open(request), Error);
}

// The client leads with the quick key exchange groups; a host that takes only one of the others
// must still be reached (it asks for its own group in a second hello).
TEST(OpenerTls, HostsTakingAnyOneCommonGroupAreReached) {
  testing::clear_proxy_environment();
  for (const char* groups : {"X25519", "P-256", "P-384", "P-521"}) {
    testhost::HostConfig config;
    config.tls = true;
    config.tls_groups = groups;
    TestHost host(config);
    host.start();
    Opener opener(OpenerOptions{TlsSettings{host.ca_pem()}});
    HttpReply reply;
    EXPECT_NO_THROW(reply = opener.open(HttpRequest{host.url() + "/nothing-here"})) << groups;
    EXPECT_EQ(reply.status, 404) << groups;
  }
}

// After its first connection an opener resumes its TLS session, and so do its copies; another
// opener, whose trust may differ, starts afresh and still checks the certificate.
TEST(OpenerTls, ConnectionsOfOneOpenerResumeItsTlsSession) {
  testing::clear_proxy_environment();
  testhost::HostConfig config;
  config.tls = true;
  TestHost host(config);
  host.start();
  const HttpRequest request{host.url() + "/nothing-here"};
  Opener opener(OpenerOptions{TlsSettings{host.ca_pem()}});
  EXPECT_EQ(opener.open(request).status, 404);
  EXPECT_EQ(host.resumed_handshakes(), 0u);
  EXPECT_EQ(opener.open(request).status, 404);
  EXPECT_EQ(host.resumed_handshakes(), 1u);
  const Opener copy = opener;
  EXPECT_EQ(copy.open(request).status, 404);
  EXPECT_EQ(host.resumed_handshakes(), 2u);

  EXPECT_EQ(Opener(OpenerOptions{TlsSettings{host.ca_pem()}}).open(request).status, 404);
  EXPECT_EQ(host.resumed_handshakes(), 2u) << "another opener resumed this one's session";
  auto stranger = std::make_shared<testhost::TestAuthority>();
  EXPECT_THROW(Opener(OpenerOptions{TlsSettings{stranger->ca_pem()}}).open(request), Error);
  EXPECT_EQ(host.resumed_handshakes(), 2u);
}

// Every libcurl header callback reads the reason phrase through this one parser.
TEST(StatusLineReason, StatusLinesGiveTheirPhraseOtherLinesNothing) {
  // nullopt means the line is no status line; an empty string means it is one without a phrase.
  struct Case {
    const char* line;
    std::optional<std::string> reason;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", "Not Found"},
      {"HTTP/1.1 200 OK\n", "OK"},
      {"HTTP/1.1 204\r\n", ""},
      {"HTTP/2 409 \r\n", ""},
      {"HTTP/1.1 100 Continue\r\n", "Continue"},
      {"Content-Type: HTTP/1.1 fake\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"HTTP/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line_reason(c.line), c.reason) << c.line;
}

}  // namespace
}  // namespace veltrane
