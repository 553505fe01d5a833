/*
 * Drives the client's session against a test host inside the same process and checks both what the
 * caller sees and what went over the wire. Constructing a Network claims a seat, so joining is
 * where most failures surface; requests, preference syncing and departure then build on the lease
 * from that claim. The parameterised tests run once over HTTP and once over HTTPS, each with a
 * fresh host whose replies can be scripted and whose received requests are recorded. Proxy and
 * certificate trust rules have tests of their own, because they change process-wide environment
 * variables or need several authorities.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "session/network.h"
#include "session_fixture.h"
#include "test_host.h"

namespace veltrane {
namespace {

using testhost::HostConfig;
using testhost::Scripted;
using testhost::TestHost;
using testing::failure_of;
using testing::trusting;

const char* const VERSION_MISMATCH = "Install a matching Windows streaming host";

// One host per test, over plain HTTP or HTTPS with the host's own authority as the only trust anchor.
class SessionTest : public ::testing::TestWithParam<bool> {
 protected:
  // Proxy variables inherited from the shell are cleared before anything connects, so they cannot
  // divert a test's traffic. The host must be running before join() asks for its address.
  void SetUp() override {
    testing::clear_proxy_environment();
    HostConfig config;
    config.code = "demo";
    config.tls = GetParam();
    host = std::make_unique<TestHost>(config);
    host->start();
  }

  // The claim happens inside the constructor, so a refused join throws here and tests of refusals
  // wrap this call in failure_of.
  std::shared_ptr<Network> join(const std::string& code = "demo", const std::string& name = "Ann", int team = 1) {
    return std::make_shared<Network>(host->url(), code, name, team, 1.0, "relative", 2, "AUTO", trusting(*host));
  }

  // Sets the fields of the host's claim reply for joins made afterwards. The host still adds a
  // lease, so a claim holding only a version can be joined; a test that needs the lease missing
  // scripts the whole reply instead.
  void set_claim(const nlohmann::json& claim) {
    host->with_state([&](testhost::HostState& state) { state.claim = claim; });
  }

  // What the session sent beyond the route probe an HTTPS endpoint makes first.
  std::vector<testhost::Recorded> traffic() const {
    // With the probe removed, indexes and counts agree for both transports: entry 0 is the claim
    // of the first join, and what a test provokes starts at entry 1.
    std::vector<testhost::Recorded> sent;
    for (auto& r : host->requests()) {
      if (r.path != "/route") sent.push_back(r);
    }
    return sent;
  }

  std::unique_ptr<TestHost> host;
};

// The parameter is the TLS switch that SetUp reads; the generator turns it into a readable suffix,
// so a failing run shows its transport.
INSTANTIATE_TEST_SUITE_P(Transport, SessionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

TEST_P(SessionTest, ClaimSendsTheJoinCodeAndLaterRequestsTheLease) {
  // The blanks and the newline around the code must be trimmed, since the header checked below is
  // exactly "Bearer demo". The ë in the name exercises the JSON escaping.
  auto session = join("  demo \n", "Zoë", 2);
  EXPECT_EQ(session->connection.endpoint.scheme, GetParam() ? "https" : "http");
  ASSERT_TRUE(session->connection.lease.has_value());
  EXPECT_FALSE(session->connection.lease->empty());
  EXPECT_FALSE(session->connection.lan_address.has_value());

  auto claims = host->requests("/claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].method, "POST");
  EXPECT_EQ(claims[0].header("Authorization"), "Bearer demo");
  // The lease is issued in the reply to this request, so the claim itself can carry none.
  EXPECT_EQ(claims[0].header("X-Lease"), "");
  EXPECT_EQ(claims[0].header("Connection"), "close");
  EXPECT_EQ(claims[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(claims[0].header("Content-Length"), std::to_string(claims[0].body.size()));
  // Members in the listed order, non-ASCII written as escapes.
  EXPECT_EQ(claims[0].body, R"({"name":"Zo\u00eb","team":2})");
  auto probes = host->requests("/route");
  if (GetParam()) {
    // Every HTTPS endpoint is probed, with nothing of the player's attached.
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].header("Authorization"), "");
  } else {
    EXPECT_TRUE(probes.empty());
  }

  nlohmann::json status = session->request("/status");
  EXPECT_EQ(status["state"], "lobby");
  auto polls = host->requests("/status");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].method, "GET");
  EXPECT_EQ(polls[0].body, "");
  EXPECT_EQ(polls[0].header("X-Lease"), session->connection.lease);
  EXPECT_NE(polls[0].connection, claims[0].connection) << "one request per connection";
}

TEST_P(SessionTest, AcceptsOnlyListedVersionTexts) {
  // The version is matched as whole text. The number 0.9 fails although the text "0.9" passes,
  // "0.9.1" fails although it begins with an accepted text, and 0.8 and 0.27 lie just outside the
  // list.
  const std::pair<nlohmann::json, bool> cases[] = {
      {{{"version", "0.9"}}, true},   {{{"version", "0.25"}}, true},  {{{"version", "0.26"}}, true},
      {{{"version", "0.8"}}, false},  {{{"version", "0.27"}}, false}, {{{"version", "0.9.1"}}, false},
      {{{"version", 0.9}}, false},    {nlohmann::json::object(), false},
  };
  for (const auto& [claim, accepted] : cases) {
    SCOPED_TRACE(claim.dump());
    set_claim(claim);
    // Drops the previous case's requests, so the count below covers this claim alone.
    host->clear_requests();
    std::string failure = failure_of([&] { join(); });
    // failure_of gives an empty string when nothing is thrown, which is how an accepted version
    // shows.
    EXPECT_EQ(failure, accepted ? "" : VERSION_MISMATCH);
    if (!accepted) {
      // A refused claim is not followed by anything, not even "/leave".
      EXPECT_EQ(traffic().size(), 1u);
    }
  }
}

TEST_P(SessionTest, CapabilitiesCountOnlyTheValueTrue) {
  struct Case {
    nlohmann::json claim;
    bool keepalive;
    int hz;
    bool stream;
    bool prompts;
    bool music;
  };
  // The rate follows input_hz only when input_keepalive is true and the value is a number: 60 and
  // 60.0 give 60, while the text "60", a missing value, or 60 without the keepalive give 30. Flags
  // given as 1 or "true" count as false.
  const Case cases[] = {
      {{{"input_keepalive", true}, {"input_hz", 60}}, true, 60, false, false, false},
      {{{"input_keepalive", true}, {"input_hz", 60.0}, {"input_stream", true}}, true, 60, true, false, false},
      {{{"input_hz", 60}}, false, 30, false, false, false},
      {{{"input_keepalive", true}}, true, 30, false, false, false},
      {{{"input_keepalive", true}, {"input_hz", "60"}}, true, 30, false, false, false},
      {{{"input_keepalive", 1}, {"remote_prompts", "true"}, {"lobby_music", 1}}, false, 30, false, false, false},
      {{{"remote_prompts", true}, {"lobby_music", true}}, false, 30, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim.dump());
    // The case is const, so a copy takes the accepted version; without one the join would be
    // refused before any capability could be checked.
    nlohmann::json claim = c.claim;
    claim["version"] = "0.26";
    set_claim(claim);
    auto session = join();
    EXPECT_EQ(session->claim.input_keepalive, c.keepalive);
    EXPECT_EQ(session->claim.input_hz, c.hz);
    EXPECT_EQ(session->claim.input_stream, c.stream);
    EXPECT_EQ(session->claim.remote_prompts, c.prompts);
    EXPECT_EQ(session->claim.has_lobby_music, c.music);
    // None of the claims mentions these two, so they must stay at false.
    EXPECT_FALSE(session->claim.native_mouse);
    EXPECT_FALSE(session->claim.client_aim_assist);
  }
}

TEST_P(SessionTest, ClaimFailuresCarryTheHostsOrTheClientsText) {
  struct Case {
    Scripted reply;
    std::string expected;  // exact text, or a prefix when ending in "*"
  };
  // The host's own error text wins when there is one. An HTML page, or JSON holding only "detail",
  // falls back to the status line. A 200 whose body is not JSON surfaces as the JSON library's
  // parse error.
  const Case cases[] = {
      {Scripted::error(409, "The lobby is full"), "The lobby is full"},
      {Scripted::html(500), "HTTP Error 500: Internal Server Error"},
      {Scripted::json({{"detail", "no"}}, 403), "HTTP Error 403: Forbidden"},
      {Scripted::empty(200), "[json.exception.parse_error*"},
      {Scripted::html(200), "[json.exception.parse_error*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    host->script("/claim", c.reply);
    std::string failure = failure_of([&] { join(); });
    if (c.expected.back() == '*') {
      // rfind from position 0 matches only at the start, so this is a prefix test once the "*" is
      // cut off. The parser's full message goes on with position details that are not worth
      // pinning down.
      EXPECT_EQ(failure.rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << failure;
    } else {
      EXPECT_EQ(failure, c.expected);
    }
  }
  // The scripted replies are used up by now, so this refusal comes from the host's own check of
  // the code.
  EXPECT_EQ(failure_of([&] { join("wrong"); }), "Wrong join code");
}

TEST_P(SessionTest, ClaimWithoutUsableLeaseFails) {
  // A scripted reply replaces the whole body, so no lease is added to it.
  host->script("/claim", Scripted::json({{"version", "0.26"}}));
  EXPECT_EQ(failure_of([&] { join(); }), "The host's claim reply has no lease");
  // The lease is sent back as a header value. With the line break kept, "abc" would end the
  // X-Lease line and "X-Injected: 1" would become a header of its own.
  host->script("/claim", Scripted::json({{"version", "0.26"}, {"lease", "abc\r\nX-Injected: 1"}}));
  EXPECT_EQ(failure_of([&] { join(); }), "The host answered with a lease that cannot be sent back to it");
}

TEST_P(SessionTest, AnEmptyLeaseIsStillSent) {
  host->script("/claim", Scripted::json({{"version", "0.26"}, {"lease", ""}}));
  auto session = join();
  // A lease that is present but empty differs from no lease: the optional holds a value, and the
  // header list must keep its entry.
  EXPECT_EQ(session->connection.lease, "");
  const HeaderList expected = {{"Authorization", "Bearer demo"}, {"X-Lease", ""}};
  EXPECT_EQ(session->session_headers(), expected);
  // The test host's HTTP server drops empty header values, so the line handed to libcurl is checked:
  // "X-Lease:" would tell libcurl to leave the header out.
  EXPECT_EQ(request_header_line("X-Lease", ""), "X-Lease;");
  // The semicolon form is for empty values only; any other value takes the usual colon.
  EXPECT_EQ(request_header_line("X-Lease", "abc"), "X-Lease: abc");
}

TEST_P(SessionTest, EmptySuccessBodiesFailEveryRequest) {
  auto session = join();
  // ordered_json keeps the members in the order written here, where the plain json type would sort
  // them by name. "/leave" comes last because the host marks the player as gone after it.
  const std::pair<std::string, nlohmann::ordered_json> requests[] = {
      {"/ready", {{"team", 1}, {"ready", true}}},
      {"/preferences", {{"aim_assist", "on"}}},
      {"/input", {{"seq", 1}, {"pad", {0, 0, 0, 0, 0, 0, 0}}}},
      {"/leave", nlohmann::ordered_json::object()},
  };
  for (const auto& [path, body] : requests) {
    SCOPED_TRACE(path);
    // The unscripted call shows that the path and body are accepted, so the failure that follows
    // can only come from the empty reply.
    EXPECT_NO_THROW(session->request(path, body));
    host->script(path, Scripted::empty(200));
    std::string failure = failure_of([&] { session->request(path, body); });
    EXPECT_EQ(failure.rfind("[json.exception.parse_error", 0), 0u) << failure;
  }
}

TEST_P(SessionTest, RedirectIsRefusedAndTheOtherListenerNeverReached) {
  HostConfig other_config;
  other_config.tls = GetParam();
  // Sharing the authority means the client would trust the second listener over HTTPS. A followed
  // redirect would therefore reach it and be recorded, not be hidden by a certificate failure.
  other_config.authority = host->authority();
  TestHost other(other_config);
  other.start();
  host->script("/claim", Scripted::redirect(other.url() + "/claim", 307));
  EXPECT_EQ(failure_of([&] { join(); }), "The host redirected this request; use its exact HTTPS join address");

  // The scripted redirect served one claim, so this join gets the normal reply and the refusal can
  // be tried again on a later request.
  auto session = join();
  host->script("/ready", Scripted::redirect(other.url() + "/ready", 302));
  EXPECT_EQ(failure_of([&] { session->ready(1, true); }),
            "The host redirected this request; use its exact HTTPS join address");
  EXPECT_TRUE(other.requests().empty());
}

// The neutral sample goes first, so the host is left with no held input, and it still counts as a
// sample: seq moves from 0 to 1. Entry 0 of the traffic is the claim.
TEST_P(SessionTest, CloseOnAnUnstartedSessionSendsTheZeroSampleThenLeaves) {
  auto session = join();
  session->close();
  auto requests = traffic();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/input");
  EXPECT_EQ(requests[1].body, R"({"seq":1,"pad":[0,0,0,0,0,0,0]})");
  EXPECT_EQ(requests[2].path, "/leave");
  EXPECT_EQ(requests[2].body, "{}");
  // Both events are set, so a thread waiting for a frame wakes up as well as one waiting for the
  // stop.
  EXPECT_TRUE(session->stopped.is_set());
  EXPECT_TRUE(session->frame_ready.is_set());
  EXPECT_TRUE(host->with_state([](testhost::HostState& state) { return state.players.at(0).left; }));

  session->close();
  EXPECT_EQ(traffic().size(), 3u) << "a second close sends nothing";
}

TEST_P(SessionTest, CloseWithoutLeaveSendsOnlyTheZeroSample) {
  auto session = join();
  {
    // input_state is shared and guarded by the session's lock. The guard's block ends before
    // close(), so the lock is not held across the network requests.
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    session->input_state.seq = 41;
    session->input_state.pad = {1, 2, 3, 4, 5, 6, 7};
  }
  session->close(false);
  auto requests = traffic();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/input");
  // Closing continues the existing numbering, 41 to 42, and overwrites the held pad values with
  // zeros.
  EXPECT_EQ(requests[1].body, R"({"seq":42,"pad":[0,0,0,0,0,0,0]})");
  EXPECT_EQ(session->input_state.pad, (Pad{0, 0, 0, 0, 0, 0, 0}));
}

TEST_P(SessionTest, CloseIgnoresAHostThatIsGone) {
  auto session = join();
  host->stop();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(session->close());
  // A refused connection ends the departure at once, not after a request time-out.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), REQUEST_TIMEOUT);
  // The number was used up although the sample never arrived, because the sample is prepared
  // before it is sent.
  EXPECT_EQ(session->input_state.seq, 1);
  EXPECT_TRUE(session->stopped.is_set());
  ASSERT_EQ(traffic().size(), 1u) << "nothing but the claim reached the host";
  EXPECT_EQ(traffic()[0].path, "/claim");
}

// The host would answer 5 s after the request time-out, while the limit checked below is 3 s after
// it. Waiting for the reply, or spending a second time-out on "/leave", would break that limit.
TEST_P(SessionTest, CloseGivesUpOnAHostThatNoLongerAnswers) {
  auto session = join();
  // The host takes the final sample and never answers it.
  host->script("/input", Scripted::slow(REQUEST_TIMEOUT + 5.0));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(session->close());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Bounded by the request time-out, with room for a busy machine; never the host's delay.
  EXPECT_LT(took, REQUEST_TIMEOUT + 3.0);
  auto requests = traffic();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/input");
  EXPECT_EQ(requests[1].body, R"({"seq":1,"pad":[0,0,0,0,0,0,0]})");
  EXPECT_TRUE(host->requests("/leave").empty()) << "no leave after a failed final sample";
}

// An answered refusal ends the departure just as a time-out does, and close() reports neither to
// its caller.
TEST_P(SessionTest, FailedZeroSampleSkipsTheLeave) {
  auto session = join();
  host->script("/input", Scripted::error(403, "No seat"));
  session->close();
  EXPECT_TRUE(host->requests("/leave").empty());
}

TEST_P(SessionTest, ReadyPostsTeamThenReadyAfterSyncingPreferences) {
  // Preferences go to the host only if its claim sets client_aim_assist, so without this line
  // "/preferences" would never be called.
  set_claim({{"version", "0.26"}, {"client_aim_assist", true}});
  auto session = join();
  {
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    session->input_state.aim_assist = "off";
  }
  // ready() syncs first, so the host knows the player's choice before it hears that the player is
  // ready.
  session->ready(3, true);
  auto requests = traffic();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/preferences");
  EXPECT_EQ(requests[1].body, R"({"aim_assist":"off"})");
  EXPECT_EQ(requests[2].path, "/ready");
  EXPECT_EQ(requests[2].body, R"({"team":3,"ready":true})");
  // sent_aim_assist records the last choice the host accepted. The second ready() finds it equal
  // to aim_assist and skips the request.
  EXPECT_EQ(session->input_state.sent_aim_assist, "off");

  session->ready(3, false);
  EXPECT_EQ(host->requests("/preferences").size(), 1u) << "an unchanged choice is not sent again";
}

TEST_P(SessionTest, PreferencesAreSentOnceForConcurrentCallersAndRetriedAfterAFailure) {
  set_claim({{"version", "0.26"}, {"client_aim_assist", true}});
  auto session = join();
  session->sync_preferences();
  EXPECT_EQ(host->requests("/preferences").size(), 1u) << "the initial choice \"auto\" is sent once";

  {
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    session->input_state.aim_assist = "on";
  }
  host->script("/preferences", Scripted::error(500, "Try later"));
  EXPECT_EQ(failure_of([&] { session->sync_preferences(); }), "Try later");
  // A failed send must leave the old value here. Had it become "on", the callers below would see
  // nothing to send and the host would never learn the choice.
  EXPECT_EQ(session->input_state.sent_aim_assist, "auto");

  std::vector<std::thread> callers;
  // All four callers may find the choice unsent at the same moment, yet only one may post it; the
  // others must then see it as done.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { session->sync_preferences(); });
  for (auto& caller : callers) caller.join();
  auto sent = host->requests("/preferences");
  // Three in all: the initial "auto", the "on" that failed, and one successful "on" for the four
  // callers together.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].body, R"({"aim_assist":"on"})");
}

// The default claim does not set client_aim_assist, so a changed choice is kept in input_state and
// sync_preferences() returns without a request.
TEST_P(SessionTest, PreferencesStayLocalWhenTheHostDidNotAsk) {
  auto session = join();
  {
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    session->input_state.aim_assist = "on";
  }
  session->sync_preferences();
  EXPECT_TRUE(host->requests("/preferences").empty());
}

TEST_P(SessionTest, TransportFaultsFailTheRequest) {
  auto session = join();
  host->script("/status", Scripted::connection_reset());
  // The wording comes from the transport and may vary, so only the presence of a message is
  // checked.
  EXPECT_NE(failure_of([&] { session->request("/status"); }), "");

  host->script("/status", Scripted::slow(3.0));
  // Passing nullopt as the body keeps this a GET. The 1 s limit given for this call ends the wait
  // well before the 3 s reply.
  EXPECT_THROW(session->request("/status", std::nullopt, 1.0), HttpTimeout);

  // The 5 MiB text makes a valid JSON reply that is refused for its size alone.
  host->script("/status", Scripted::json({{"pad", std::string(5 * 1024 * 1024, 'x')}}));
  EXPECT_EQ(failure_of([&] { session->request("/status"); }), "The host's reply is too large");
  EXPECT_NO_THROW(session->request("/status")) << "the session is still usable";
}

TEST_P(SessionTest, JoinCodesHeadersCannotCarryAreRefusedBeforeAnythingIsSent) {
  // The NUL case passes its length, 5, because the text would otherwise end at "de". The last two
  // hold U+0100, the first character beyond Latin-1, and a lone 0xFF byte, which is not valid
  // UTF-8.
  for (const std::string& code : {std::string("de\r\nmo"), std::string("de\nmo"), std::string("de\0mo", 5),
                                 std::string("de\x7fmo"), std::string("d\xc4\x80mo"), std::string("d\xffmo")}) {
    EXPECT_EQ(failure_of([&] { join(code); }), "The join code contains characters that cannot be sent to the host");
  }
  // Counts every path, unlike traffic(), so over HTTPS it also shows that the code is checked
  // before the route probe.
  EXPECT_TRUE(host->requests().empty());
}

TEST_P(SessionTest, BadAddressFailsWithTheParseMessage) {
  // The address is parsed before any connection, and an empty one gets a different text from one
  // with an unsupported scheme.
  EXPECT_EQ(failure_of([] { Network("", "demo", "Ann"); }), "Enter the HTTPS join address or a LAN IP:port");
  EXPECT_EQ(failure_of([] { Network("ftp://x", "demo", "Ann"); }),
            "Enter an HTTPS address such as https://play.veltrane.net or a LAN IP:port");
}

// The expected values all fit the entry at floor(0.95 * n) in the sorted gaps: 20 gaps give index
// 19, 21 gaps also give 19, and 120 gaps give 114. With no gaps the result is 0.
TEST_P(SessionTest, PresentationPercentile) {
  auto session = join();
  EXPECT_EQ(session->present_p95(), 0.0);
  // 20 gaps of 10..200 ms: the largest.
  for (int i = 0; i <= 20; ++i) session->note_present(i == 0 ? 100.0 : 100.0 + 0.005 * i * (i + 1));
  // Presentation i falls at 100 + 0.005 * i * (i + 1) seconds, which makes the gap before it 10 *
  // i ms. The last gap is thus 200 ms, at index 19 of 20.
  EXPECT_NEAR(session->present_p95(), 200.0, 1e-6);
  // Counts presentations, not gaps: the first one has nothing before it to measure from.
  EXPECT_EQ(session->presentation.frames_displayed, 21);

  auto fresh = join();
  double t = 0.0;
  fresh->note_present(t);
  // The time is advanced inside the argument, so each call is the given number of milliseconds
  // after the last. Index 19 of the gaps 1 to 21 is 20 ms, no longer the largest.
  for (int gap = 1; gap <= 21; ++gap) fresh->note_present(t += gap / 1000.0);
  EXPECT_NEAR(fresh->present_p95(), 20.0, 1e-6);

  // 130 gaps: only the newest 120 (11..130 ms) are kept; index 114 of them is 125 ms.
  auto busy = join();
  t = 0.0;
  busy->note_present(t);
  for (int gap = 1; gap <= 130; ++gap) busy->note_present(t += gap / 1000.0);
  // The 130 gaps overflow the window, and the oldest ten, 1 to 10 ms, are dropped.
  EXPECT_EQ(busy->presentation.present_gaps.size(), 120u);
  EXPECT_NEAR(busy->present_p95(), 125.0, 1e-6);
}

TEST(SessionProxy, PlainHttpNeverGoesThroughAProxy) {
  testing::clear_proxy_environment();
  TestHost proxy;
  proxy.start();
  TestHost host;
  host.start();
  setenv("http_proxy", proxy.url().c_str(), 1);
  setenv("all_proxy", proxy.url().c_str(), 1);
  auto session = std::make_shared<Network>(host.url(), "demo", "Ann");
  session->close();
  // The variables belong to the whole process, so they are cleared before the checks and cannot
  // reach later tests.
  testing::clear_proxy_environment();
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(host.requests("/claim").size(), 1u);
}

TEST(SessionTls, UntrustedOrMisnamedCertificatesAreRefused) {
  testing::clear_proxy_environment();
  HostConfig config;
  config.tls = true;
  TestHost host(config);
  host.start();
  testing::Dialler dialler;
  // The address used below has no port, so the client dials the HTTPS default 443, which the
  // dialler turns into the host's real port.
  dialler.map("gamebox.example", 443, host.port());
  NetworkOptions dial{dialler.hook()};
  auto stranger = std::make_shared<testhost::TestAuthority>();

  // The system's store does not know the test authority; another authority is no better.
  EXPECT_NE(failure_of([&] { Network(host.url(), "demo", "Ann"); }), "");
  EXPECT_NE(failure_of([&] { Network(host.url(), "demo", "Ann", 1, 1.0, "relative", 2, "AUTO", {stranger->ca_pem()}); }),
            "");
  // The leaf names localhost and 127.0.0.1 only.
  EXPECT_NE(failure_of([&] {
              Network("https://gamebox.example", "demo", "Ann", 1, 1.0, "relative", 2, "AUTO", trusting(host), dial);
            }),
            "");
  EXPECT_FALSE(dialler.dialled().empty()) << "the name was dialled and its certificate refused";
  // The handshake fails before any HTTP is sent, so not even a route probe arrives.
  EXPECT_TRUE(host.requests().empty());
  // The same host is accepted with the right authority and a name its certificate holds, so the
  // refusals above were not caused by a broken host.
  EXPECT_NO_THROW(Network(host.url(), "demo", "Ann", 1, 1.0, "relative", 2, "AUTO", trusting(host)));
}

TEST(SessionTls, SslCertFileReplacesTheDefaultTrustStore) {
  testing::clear_proxy_environment();
  HostConfig config;
  config.tls = true;
  TestHost host(config);
  host.start();
  auto stranger = std::make_shared<testhost::TestAuthority>();
  // The process id keeps test programs running at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("vt-trust-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The temporary stream is destroyed at the end of its statement, so the file is flushed and
  // closed before its path is handed out.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder / name) << text;
    return (folder / name).string();
  };
  struct Case {
    const char* what;
    std::string file;  // SSL_CERT_FILE
    bool joins;
  };
  // In the second case the host's authority comes after another one, so reading only the first
  // certificate would fail it. The missing and junk files must refuse the connection instead of
  // falling back to the system's store.
  const std::vector<Case> cases = {
      {"the host's authority", write("host.pem", host.ca_pem()), true},
      {"the host's authority among others", write("both.pem", stranger->ca_pem() + host.ca_pem()), true},
      {"another authority", write("other.pem", stranger->ca_pem()), false},
      {"a file that does not exist", (folder / "missing.pem").string(), false},
      {"a file that is no certificate", write("junk.pem", "not a certificate\n"), false},
  };
  for (const auto& c : cases) {
    setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    // No authorities are passed in, so the default store applies, and the variable must be read
    // afresh for each new session.
    const std::string failure = failure_of([&] { Network(host.url(), "demo", "Ann"); });
    EXPECT_EQ(failure.empty(), c.joins) << c.what << ": " << failure;
  }
  unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(folder);
  // The two accepted cases make one claim each; the three refused ones end in the handshake.
  EXPECT_EQ(host.requests("/claim").size(), 2u) << "only trusted connections reached the host";
}

}  // namespace
}  // namespace veltrane
