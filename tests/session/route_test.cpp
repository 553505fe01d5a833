/*
 * Checks when joining a session moves its traffic from a public HTTPS address to a private one.
 * Constructing a `Network` asks the public host for `/route`, asks the offered address the same
 * question, and then sends `/claim` to whichever host won. Each test scripts the two answers,
 * joins, and reads the outcome from `lan_address` and from the requests each host recorded. The
 * last test covers plain HTTP, where no probe may happen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "session/endpoint.h"
#include "session/network.h"
#include "session_fixture.h"
#include "test_host.h"

namespace veltrane {
namespace {

using testhost::HostConfig;
using testhost::TestHost;

constexpr const char* PUBLIC_NAME = "gamebox.example";
constexpr const char* LAN = "192.168.77.5";

// A public HTTPS host and the same machine seen on a made-up private address. Neither name nor
// address is ever dialled for real: the dial hook maps both to loopback listeners.
class LanRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clear_proxy_environment();
    // Both hosts take certificates from one authority and for the same name. The session trusts
    // only the public host's CA, so the LAN route could not pass TLS verification with separate
    // authorities.
    auto authority = std::make_shared<testhost::TestAuthority>();
    HostConfig config;
    config.tls = true;
    config.authority = authority;
    config.tls_names = {PUBLIC_NAME};
    public_host = std::make_unique<TestHost>(config);
    lan_host = std::make_unique<TestHost>(config);
    public_host->start();
    lan_host->start();
    dialler.map(PUBLIC_NAME, 443, public_host->port());
    dialler.map(LAN, 443, lan_host->port());
    // The LAN host gives a matching answer by default, so a test normally only has to choose what
    // the public host says.
    set_route(*lan_host, {{"lan", LAN}, {"instance", "box-1"}});
  }

  static void set_route(TestHost& host, const nlohmann::json& route) {
    host.with_state([&](testhost::HostState& state) { state.route = route; });
  }

  // The claim happens inside the constructor, so the request logs are ready to check on return.
  // The dial hook points into the fixture's `dialler`, so the session must not outlive the
  // fixture.
  std::shared_ptr<Network> join() {
    return std::make_shared<Network>(std::string("https://") + PUBLIC_NAME, "demo", "Ann", 1, 1.0, "relative", 2,
                                     "AUTO", testing::trusting(*public_host), NetworkOptions{dialler.hook()});
  }

  // Dials are recorded as "address:port", hence the prefix match. The record is never cleared, so
  // it covers every join so far in the test.
  bool dialled_lan() const {
    auto dials = dialler.dialled();
    return std::any_of(dials.begin(), dials.end(), [](const std::string& d) { return d.rfind(LAN, 0) == 0; });
  }

  std::unique_ptr<TestHost> public_host;
  std::unique_ptr<TestHost> lan_host;
  testing::Dialler dialler;
};

TEST_F(LanRouteTest, MatchingInstanceRoutesTheSessionToTheLanAddress) {
  set_route(*public_host, {{"lan", LAN}, {"instance", "box-1"}});
  auto session = join();
  EXPECT_EQ(session->connection.lan_address, LAN);
  EXPECT_EQ(session->connection.url, "https://gamebox.example");

  auto probes = public_host->requests("/route");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].header("Authorization"), "") << "the probe carries nothing of the player's";
  EXPECT_TRUE(public_host->requests("/claim").empty());

  auto claims = lan_host->requests("/claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].header("Host"), PUBLIC_NAME) << "HTTP keeps the host name on the LAN route";
  EXPECT_EQ(lan_host->requests("/route").size(), 1u);

  // Requests after the claim must stay on the LAN route too.
  session->request("/status");
  EXPECT_EQ(lan_host->requests("/status").size(), 1u);
}

TEST_F(LanRouteTest, UnusableAnswersGiveNoRouteAndDialNothingPrivate) {
  const nlohmann::json answers[] = {
      {{"lan", "127.0.0.1"}, {"instance", "box-1"}},
      {{"lan", "169.254.1.1"}, {"instance", "box-1"}},
      {{"lan", "100.64.0.1"}, {"instance", "box-1"}},
      {{"lan", "8.8.8.8"}, {"instance", "box-1"}},
      {{"lan", "192.168.077.5"}, {"instance", "box-1"}},
      {{"lan", 3232255237LL}, {"instance", "box-1"}},
      {{"instance", "box-1"}},
      {{"lan", LAN}},
      {{"lan", LAN}, {"instance", ""}},
      {{"lan", LAN}, {"instance", nullptr}},
      {{"lan", LAN}, {"instance", false}},
      {{"lan", LAN}, {"instance", 0}},
      nlohmann::json::array({LAN}),
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.dump());
    set_route(*public_host, answer);
    // Both hosts give the same answer, so a bare equality check would accept an empty, null, false
    // or zero instance.
    set_route(*lan_host, answer);
    public_host->clear_requests();
    auto session = join();
    EXPECT_FALSE(session->connection.lan_address.has_value());
    EXPECT_FALSE(dialled_lan());
    EXPECT_EQ(public_host->requests("/claim").size(), 1u);
  }
  EXPECT_TRUE(lan_host->requests().empty());
}

// The LAN address is probed here, but a differing instance keeps the claim on the public host.
TEST_F(LanRouteTest, AnotherMachineOnTheLanAddressGivesNoRoute) {
  set_route(*public_host, {{"lan", LAN}, {"instance", "box-1"}});
  set_route(*lan_host, {{"lan", LAN}, {"instance", "box-2"}});
  auto session = join();
  EXPECT_FALSE(session->connection.lan_address.has_value());
  EXPECT_EQ(lan_host->requests("/route").size(), 1u);
  EXPECT_TRUE(lan_host->requests("/claim").empty());
  EXPECT_EQ(public_host->requests("/claim").size(), 1u);
}

TEST_F(LanRouteTest, FaultsOnEitherSideGiveNoRoute) {
  set_route(*public_host, {{"lan", LAN}, {"instance", "box-1"}});
  // The flag selects the LAN host. The padded answer is otherwise valid, so only its size can rule
  // it out, and following the redirect would reach a matching answer.
  const std::pair<bool, testhost::Scripted> faults[] = {
      {false, testhost::Scripted::html(200)},
      {false, testhost::Scripted::error(500, "busy")},
      {false, testhost::Scripted::json({{"lan", LAN}, {"instance", "box-1"}, {"pad", std::string(5000, 'x')}})},
      {true, testhost::Scripted::connection_reset()},
      {true, testhost::Scripted::redirect("https://gamebox.example/route")},
      {true, testhost::Scripted::slow(2.5)},
  };
  for (const auto& [on_lan, fault] : faults) {
    (on_lan ? lan_host : public_host)->script("/route", fault);
    lan_host->clear_requests();
    auto session = join();
    EXPECT_FALSE(session->connection.lan_address.has_value());
    EXPECT_TRUE(lan_host->requests("/claim").empty());
  }
}

TEST(LanRoute, PlainHttpEndpointsAreNeverProbed) {
  testing::clear_proxy_environment();
  TestHost host;
  host.start();
  auto session = std::make_shared<Network>(host.url(), "demo", "Ann");
  EXPECT_TRUE(host.requests("/route").empty());
  auto https_less = parse_endpoint(host.url());
  // Calls the route lookup directly, so the refusal is also checked without the session around it.
  EXPECT_EQ(local_https_route(https_less, {}, public_opener({}, false)), std::nullopt);
  EXPECT_TRUE(host.requests("/route").empty());
}

}  // namespace
}  // namespace veltrane
