/*
 * Starts a `TestHost` and checks it from the outside with real requests, once over plain HTTP and
 * once over HTTPS for the parameterized cases. A session begins with `claim`, whose lease then
 * travels in "X-Lease" beside the join code. Some cases also reach into the host through
 * `with_state`, `script` or `media_control` and then check what the next replies show. The last
 * case runs outside the fixture, because it needs a host that writes its certificates to a folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/error.h"
#include "session/http.h"
#include "routes_media.h"
#include "test_host.h"

namespace veltrane::testhost {
namespace {

// Builds a new `Opener` for each call, so two calls never share a connection;
// RecordsRequestsWithTheirConnection relies on this. Leaving `body` empty sends a GET, and giving
// one, even "{}", sends a POST.
HttpReply send(const TestHost& host, const std::string& path, HeaderList headers = {},
               std::optional<std::string> body = std::nullopt) {
  Opener opener(OpenerOptions{TlsSettings{host.ca_pem()}, "", false, {}});
  return opener.open(HttpRequest{host.url() + path, std::move(headers), std::move(body), 5.0, DEFAULT_BODY_LIMIT});
}

// Takes one more seat per call, although the name is the same: on a fresh host the first lease
// gets slot 0 and the second slot 1. The status check is an EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::string claim(const TestHost& host) {
  HttpReply reply = send(host, "/claim", {{"Authorization", "Bearer demo"}}, R"({"name":"Ann","team":0})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  return nlohmann::json::parse(reply.body).at("lease").get<std::string>();
}

class TestHostTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A proxy set in the environment could otherwise come between the client and this local host.
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    HostConfig config;
    config.tls = GetParam();
    host = std::make_unique<TestHost>(config);
    host->start();
  }
  std::unique_ptr<TestHost> host;
};

INSTANTIATE_TEST_SUITE_P(Transport, TestHostTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

TEST_P(TestHostTest, ChecksJoinCodeAndLease) {
  struct Case {
    HeaderList headers;
    long status;
    std::string error;
  };
  std::string lease = claim(*host);
  // The second row fixes the order of the checks: a held lease with a wrong join code gives 401,
  // not 403, so the code is judged before the lease.
  const Case cases[] = {
      {{}, 401, "Wrong join code"},
      {{{"Authorization", "Bearer nope"}, {"X-Lease", lease}}, 401, "Wrong join code"},
      {{{"Authorization", "Bearer demo"}}, 403, "This seat is not held; join again"},
      {{{"Authorization", "Bearer demo"}, {"X-Lease", "forged"}}, 403, "This seat is not held; join again"},
      {{{"Authorization", "Bearer demo"}, {"X-Lease", lease}}, 200, ""},
  };
  for (const auto& c : cases) {
    HttpReply reply = send(*host, "/status", c.headers);
    EXPECT_EQ(reply.status, c.status);
    nlohmann::json body = nlohmann::json::parse(reply.body);
    // An empty `error` marks the row that must be admitted.
    if (c.error.empty()) {
      EXPECT_EQ(body.at("state"), "lobby");
      EXPECT_EQ(body.at("you").at("slot"), 0);
    } else {
      EXPECT_EQ(body.at("error"), c.error);
    }
  }
  // After leaving, the lease no longer holds a seat.
  HeaderList session = {{"Authorization", "Bearer demo"}, {"X-Lease", lease}};
  EXPECT_EQ(send(*host, "/leave", session, "{}").status, 200);
  EXPECT_EQ(send(*host, "/status", session).status, 403);
  // Sent without headers: "/health" asks for neither join code nor lease.
  EXPECT_EQ(nlohmann::json::parse(send(*host, "/health").body).at("service"), "veltrane-stream");
}

TEST_P(TestHostTest, ARequestAdmittedJustBeforeItsSeatIsLeftIsRefused) {
  // The lease is checked on admission; the seat goes between that check and the route's work, as
  // when "/leave" for the same lease is answered in between (the third look at the state is the
  // route's own).
  const std::pair<std::string, std::string> routes[] = {
      {"/input", R"({"seq":1,"pad":[0,0,0,0,0,0,0]})"},
      {"/ready", R"({"team":1,"ready":true})"},
      {"/preferences", R"({"aim_assist":"on"})"},
      {"/leave", "{}"},
  };
  for (const auto& [path, body] : routes) {
    // Each round needs a new seat, since the round before ended with its own marked as left.
    std::string lease = claim(*host);
    // Shared, so that every copy of the hook advances the same count.
    auto looks = std::make_shared<int>(0);
    host->with_state([&](HostState& state) {
      state.advance = [looks, lease](HostState& s, double) {
        // Looks one and two still find the seat held, which lets the request through admission;
        // the third marks it left just before the route does its work.
        if (++*looks == 3) s.held_player(lease).left = true;
      };
    });
    HttpReply reply = send(*host, path, {{"Authorization", "Bearer demo"}, {"X-Lease", lease}}, body);
    // Taken off before the next claim, whose looks at the state would otherwise still run this
    // round's hook.
    host->with_state([](HostState& state) { state.advance = nullptr; });
    EXPECT_EQ(reply.status, 403) << path;
    EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false).value("error", ""), SEAT_NOT_HELD) << path;
  }
  // The host still answers.
  EXPECT_EQ(send(*host, "/health").status, 200);
}

TEST_P(TestHostTest, RefusesMalformedBodies) {
  HeaderList session = {{"Authorization", "Bearer demo"}, {"X-Lease", claim(*host)}};
  // Each body has one fault: no JSON at all, six pad values where the accepted samples below have
  // seven, a pad value of 40000, a team of 9, or an unknown setting word.
  const std::pair<std::string, std::string> cases[] = {
      {"/input", "not json"},
      {"/input", R"({"seq":1,"pad":[0,0,0,0,0,0]})"},
      {"/input", R"({"seq":1,"pad":[0,40000,0,0,0,0,0]})"},
      {"/ready", R"({"team":9,"ready":true})"},
      {"/preferences", R"({"aim_assist":"always"})"},
  };
  for (const auto& [path, body] : cases) {
    EXPECT_EQ(send(*host, path, session, body).status, 400) << path << " " << body;
  }
  EXPECT_EQ(send(*host, "/input", session, R"({"seq":7,"pad":[1,0,-32767,0,0,255,0]})").status, 200);
  EXPECT_EQ(host->with_state([](HostState& s) { return s.players.at(0).last_seq; }), 7);
  // A sample overtaken at once by the next is still on record, with its own arrival.
  EXPECT_EQ(send(*host, "/input", session, R"({"seq":8,"pad":[0,0,0,0,0,0,0]})").status, 200);
  // The lambda returns by value, so the checks below read a snapshot of the list.
  auto recent = host->with_state([](HostState& s) { return s.players.at(0).recent_inputs; });
  // Only samples 7 and 8 are there: the refused "/input" bodies, two of them with seq 1, left no
  // entry.
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].seq, 7);
  EXPECT_NE(recent[0].marker, 0u);  // button 1 held
  EXPECT_EQ(recent[1].seq, 8);
  EXPECT_EQ(recent[1].marker, 0u);
  // Equal times are allowed, as both samples may arrive within one clock step.
  EXPECT_LE(recent[0].at, recent[1].at);
}

TEST_P(TestHostTest, RecordsRequestsWithTheirConnection) {
  send(*host, "/health", {{"X-Probe", "one"}});
  send(*host, "/nowhere", {}, "payload");
  auto recorded = host->requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "GET");
  // Sent as "X-Probe" and found as "x-probe": the lookup ignores case.
  EXPECT_EQ(recorded[0].header("x-probe"), "one");
  // A path without a route is recorded all the same.
  EXPECT_EQ(recorded[1].path, "/nowhere");
  EXPECT_EQ(recorded[1].method, "POST");
  EXPECT_EQ(recorded[1].body, "payload");
  EXPECT_NE(recorded[0].connection, recorded[1].connection);
  EXPECT_LE(recorded[0].arrival, recorded[1].arrival);

  // Two requests on one kept-alive connection share its number.
  if (GetParam()) return;
  // This client is given no certificate authority, so the part below runs only against the plain
  // HTTP host.
  httplib::Client client(host->url());
  client.set_keep_alive(true);
  ASSERT_TRUE(client.Get("/health"));
  ASSERT_TRUE(client.Get("/health"));
  auto kept = host->requests("/health");
  // One request came from `send` at the top and two from `client`, so indexes 1 and 2 are the
  // kept-alive pair.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[1].connection, kept[2].connection);
}

TEST_P(TestHostTest, ScriptsRunInOrderThenTheRouteAnswers) {
  // The scripts queue up: two 503 replies, then one 500 since the count defaults to one, and the
  // fourth request reaches the real route.
  host->script("/health", Scripted::error(503, "Busy"), 2);
  host->script("/health", Scripted::html(500));
  EXPECT_EQ(send(*host, "/health").body, R"({"error":"Busy"})");
  EXPECT_EQ(send(*host, "/health").status, 503);
  HttpReply html = send(*host, "/health");
  EXPECT_EQ(html.status, 500);
  EXPECT_EQ(html.content_type, "text/html");
  EXPECT_EQ(send(*host, "/health").status, 200);

  // A count of 0 does not run out; the reply repeats until `clear_scripts`.
  host->script("/health", Scripted::empty(204), 0);
  EXPECT_EQ(send(*host, "/health").status, 204);
  EXPECT_EQ(send(*host, "/health").status, 204);
  host->clear_scripts();
  EXPECT_EQ(send(*host, "/health").status, 200);

  host->script("/health", Scripted::connection_reset());
  EXPECT_THROW(send(*host, "/health"), Error);
  EXPECT_EQ(send(*host, "/health").status, 200) << "only that connection was dropped";
}

TEST_P(TestHostTest, StatusNamesTheRateEachSeatedViewIsStreamedAt) {
  const std::string lease = claim(*host);
  const std::string other = claim(*host);
  auto status = [&] {
    HttpReply reply = send(*host, "/status", {{"Authorization", "Bearer demo"}, {"X-Lease", lease}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body);
  };
  for (int fps : {30, 60, 1}) {
    media_control(*host).set_settings({320, 180, fps, "ultrafast"});
    const nlohmann::json document = status();
    // The default of -1 makes a missing key fail the comparison instead of passing unnoticed.
    EXPECT_EQ(document.value("fps_limit", -1), fps);
    for (const char* slot : {"0", "1"}) {
      EXPECT_EQ(document["performance"]["views"][slot].value("capture_fps", -1), fps) << document.dump();
    }
  }
  // A player who left has no view any more.
  send(*host, "/leave", {{"Authorization", "Bearer demo"}, {"X-Lease", other}}, "{}");
  EXPECT_FALSE(status()["performance"]["views"].contains("1"));
}

TEST(TestHostTls, WritesItsAuthorityForClients) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto folder = std::filesystem::temp_directory_path() / ("veltrane-testhost-" + std::to_string(getpid()));
  HostConfig config;
  // `tls` is not set here: naming a folder is enough to make the host serve HTTPS, as the URL
  // check shows.
  config.tls_dir = folder;
  TestHost host(config);
  host.start();
  EXPECT_EQ(host.url().rfind("https://127.0.0.1:", 0), 0u);
  std::ifstream file(folder / "ca.pem");
  std::stringstream pem;
  pem << file.rdbuf();
  EXPECT_EQ(pem.str(), host.ca_pem());
  struct stat info {};
  ASSERT_EQ(stat((folder / "key.pem").c_str(), &info), 0);
  // The mask drops the file type bits; what remains must let only the owner read and write the
  // private key.
  EXPECT_EQ(info.st_mode & 0777, 0600);

  // Trusts the text read from the file, not `ca_pem()`, so the file alone is shown to be enough
  // for a client.
  Opener trusting(OpenerOptions{TlsSettings{pem.str()}, "", false, {}});
  EXPECT_EQ(trusting.open(HttpRequest{host.url() + "/health"}).status, 200);
  // Without the host's authority in its settings the client must refuse the connection, which
  // shows that the success above came from the file.
  Opener system_store(OpenerOptions{TlsSettings{}, "", false, {}});
  EXPECT_THROW(system_store.open(HttpRequest{host.url() + "/health"}), Error);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace veltrane::testhost
