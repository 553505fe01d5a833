/*
 * Runs a session's input thread against a local test host and checks what arrives, in three
 * transport modes, each over http and https. The host's claim decides the mode, so a test first
 * joins with the wanted capabilities, may then set up the input state, and only then starts the
 * thread. Samples are read back from the host, while counters and errors come from the session
 * under its lock. The last test covers the sample helpers without a host.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "eventually.h"
#include "platform/clock.h"
#include "session/input_connection.h"
#include "session/network.h"
#include "session_fixture.h"
#include "test_host.h"

namespace veltrane {
namespace {

using nlohmann::json;
using testhost::HostConfig;
using testhost::HostState;
using testhost::Scripted;
using testhost::TestHost;
using testing::eventually;

enum class Mode { per_request, keepalive, stream };

json capabilities(Mode mode) {
  switch (mode) {
    case Mode::per_request:
      return {{"input_hz", 60}};  // 60 without keep-alive still means 30
    case Mode::keepalive:
      return {{"input_keepalive", true}, {"input_hz", 60}};
    case Mode::stream:
      return {{"input_keepalive", true}, {"input_hz", 60}, {"input_stream", true}};
  }
  // No Mode value gets here; it gives the function a result on the path after the switch.
  return {};
}

// The results become part of the test names, where googletest does not allow spaces or punctuation
// such as hyphens.
const char* name_of(Mode mode) {
  return mode == Mode::per_request ? "PerRequest" : mode == Mode::keepalive ? "KeepAlive" : "Stream";
}

class InputUplinkTest : public ::testing::TestWithParam<std::tuple<Mode, bool>> {
 protected:
  Mode mode() const { return std::get<0>(GetParam()); }

  void SetUp() override {
    testing::clear_proxy_environment();
    HostConfig config;
    config.tls = std::get<1>(GetParam());
    host = std::make_unique<TestHost>(config);
    host->start();
  }
  void TearDown() override {
    // Stops a thread left running when a failed ASSERT returns early. The session may already be
    // closed or reset here, so close must bear a second call.
    if (session) session->close(false);
  }

  // Merges the mode's capabilities and then the extra keys into the host's claim before the
  // Network is built, because the session's claim is already filled in when the constructor
  // returns. No input thread runs yet.
  void join(json extra = json::object()) {
    json claim = capabilities(mode());
    claim.update(extra);
    host->with_state([&](HostState& s) { s.claim.update(claim); });
    session = std::make_shared<Network>(host->url(), "demo", "Ann", 1, 1.0, "relative", 2, "AUTO",
                                        testing::trusting(*host));
  }
  // The thread must be the first one in the list, since later checks wait on threads[0].
  void run_inputs() { session->threads.push_back(session->launch(&Network::inputs)); }

  // Samples as the host received them, in arrival order, from whichever route the mode uses.
  std::vector<json> received() {
    std::vector<json> samples;
    if (mode() == Mode::stream) {
      host->with_state([&](HostState& s) {
        for (const auto& line : s.streamed_inputs) samples.push_back(line.sample);
      });
    } else {
      for (const auto& r : host->requests("/input")) samples.push_back(json::parse(r.body));
    }
    return samples;
  }
  std::string error() {
    // The input thread may be writing the error, so it is copied out under the lock.
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    return session->error;
  }

  // Declared before the session so that the session is destroyed first, while the host still
  // exists.
  std::unique_ptr<TestHost> host;
  std::shared_ptr<Network> session;
};

// Three modes times two transports give six runs of each test, with suffixes such as
// "StreamHttps".
INSTANTIATE_TEST_SUITE_P(Modes, InputUplinkTest,
                         ::testing::Combine(::testing::Values(Mode::per_request, Mode::keepalive, Mode::stream),
                                            ::testing::Values(false, true)),
                         [](const auto& info) {
                           return std::string(name_of(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "Https" : "Http");
                         });

TEST_P(InputUplinkTest, SendsNumberedSamplesInTheModesWireFormat) {
  join();
  EXPECT_EQ(session->claim.input_hz, mode() == Mode::per_request ? 30 : 60);
  // The values differ from one another and from zero, so swapped fields show up and the final
  // all-zero sample stands out.
  const Pad pad{5, 100, -100, 200, -200, 10, 20};
  {
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    // Stored before the thread starts, so that sample 1 already carries this pad.
    session->input_state.pad = pad;
  }
  run_inputs();
  ASSERT_TRUE(eventually([&] { return received().size() >= 8; }));
  session->close(true);

  std::vector<json> samples = received();
  long long sent = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    // Read after close, when the count no longer grows. The closing sample is not included: with 8
    // sent, the final one has seq 8 + 1 = 9.
    sent = session->input_state.input_sent;
  }
  // In stream mode this holds just the closing sample; in the other modes it holds the whole
  // uplink with the closing sample last.
  std::vector<testhost::Recorded> finals = host->requests("/input");
  if (mode() == Mode::stream) {
    ASSERT_EQ(finals.size(), 1u) << "only the final sample goes to \"/input\"";
  } else {
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(sent + 1)) << "every sample arrived, plus the final one";
    // Dropped so that the numbering loop sees the same set of samples in each mode.
    samples.pop_back();
  }
  ASSERT_EQ(samples.size(), static_cast<std::size_t>(sent));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Numbering starts at 1 without gaps. JSON objects compare by content here, so key order is
    // left to the InputSample test.
    EXPECT_EQ(samples[i], (json{{"seq", i + 1}, {"pad", pad}})) << i;
  }
  // The final all-zero sample from close, always its own request, numbered next.
  json last = json::parse(finals.back().body);
  EXPECT_EQ(last, (json{{"seq", sent + 1}, {"pad", Pad{}}}));
  EXPECT_EQ(finals.back().header("Connection"), "close");
  EXPECT_EQ(host->requests("/leave").size(), 1u);

  std::vector<testhost::Recorded> uplink = host->requests(mode() == Mode::stream ? "/input-stream" : "/input");
  // The closing request uses its own connection and "Connection: close", so it would fail the
  // keep-alive checks below.
  if (mode() != Mode::stream) uplink.pop_back();
  for (const auto& r : uplink) {
    EXPECT_EQ(r.header("Authorization"), "Bearer demo");
    EXPECT_EQ(r.header("X-Lease"), session->connection.lease);
    EXPECT_EQ(r.header("Expect"), "");
  }
  switch (mode()) {
    case Mode::per_request:
      EXPECT_NE(uplink[0].connection, uplink[1].connection) << "a connection per sample";
      EXPECT_EQ(uplink[0].header("Connection"), "close");
      break;
    case Mode::keepalive:
      for (const auto& r : uplink) {
        EXPECT_EQ(r.connection, uplink[0].connection) << "one kept-alive connection";
        EXPECT_EQ(r.header("Connection"), "keep-alive");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body.back(), '}') << "no line feed after the JSON text";
      }
      break;
    case Mode::stream:
      // The whole stream is a single POST; the check must be fatal because uplink[0] is read next.
      ASSERT_EQ(uplink.size(), 1u);
      EXPECT_EQ(uplink[0].header("Transfer-Encoding"), "chunked");
      EXPECT_EQ(uplink[0].header("Content-Type"), "application/x-ndjson");
      EXPECT_EQ(uplink[0].header("Content-Length"), "");
      break;
  }
}

TEST_P(InputUplinkTest, NativeMouseSendsWrappingTotalsBesideTheStoredStick) {
  join({{"native_mouse", true}});
  ASSERT_TRUE(session->claim.native_mouse);
  // A separate MouseLook gets the same motion as the session, so the expected deltas come from the
  // real scaling instead of being fixed numbers.
  MouseLook probe(1.0);
  probe.capture(true);
  probe.add(3, -2);
  auto [dx, dy] = probe.consume_native();
  // The motion must be positive, or the total below would not pass the 32-bit maximum.
  ASSERT_GT(dx, 0);
  {
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    session->input_state.pad = Pad{0, 0, 0, 700, -700, 0, 0};
    // The first total starts at the largest 32-bit value: a delta of 1 would already turn it into
    // -2147483648. The second stays far from the limits, so plain addition gives its expected
    // value.
    session->input_state.mouse_totals = {2147483647, -5};
    session->input_state.mouse_look.capture(true);
    session->input_state.mouse_look.add(3, -2);
  }
  run_inputs();
  ASSERT_TRUE(eventually([&] { return received().size() >= 2; }));
  session->close(false);
  std::vector<json> samples = received();
  EXPECT_EQ(samples[0]["pad"], (Pad{0, 0, 0, 700, -700, 0, 0})) << "the stick as the window stored it";
  EXPECT_EQ(samples[0]["mouse"], json::array({wrap_total(2147483647, dx), -5 + dy}));
  EXPECT_LT(samples[0]["mouse"][0].get<long long>(), 0) << "the largest total plus motion wraps";
  EXPECT_EQ(samples[1]["mouse"], samples[0]["mouse"]) << "no motion since: same totals";
}

TEST_P(InputUplinkTest, AFailedSampleEndsTheSession) {
  const std::string path = mode() == Mode::stream ? "/input-stream" : "/input";
  std::vector<std::pair<Scripted, std::string>> cases = {
      {Scripted::error(403, "Seat taken"), "Seat taken"},
  };
  if (mode() == Mode::keepalive) {
    // Keep-alive mode accepts neither a 201 with valid JSON nor a 200 with an empty body; the
    // latter fails in the JSON parser, whose message is passed on.
    cases.push_back({Scripted::json({{"ok", true}}, 201), "Input request failed"});
    cases.push_back({Scripted::empty(200), "[json.exception.parse_error.101]"});
  }
  if (mode() == Mode::per_request) cases.push_back({Scripted::html(502), "HTTP Error 502: Bad Gateway"});
  for (const auto& [reply, message] : cases) {
    // Removes the previous case's reply before the next one is scripted.
    host->clear_scripts();
    host->script(path, reply, 0);
    join();
    run_inputs();
    ASSERT_TRUE(session->stopped.wait(10.0)) << message;
    // rfind with position 0 tests for a prefix, since the parser's message goes on after the
    // quoted part.
    EXPECT_EQ(error().rfind("Input disconnected: " + message, 0), 0u) << error();
    // The stop signal and the end of the thread are separate events, so both are waited for.
    ASSERT_TRUE(session->threads[0].finished->wait(10.0));
    session->close(false);
    // Leaves TearDown nothing to close after the last case.
    session.reset();
  }
}

TEST_P(InputUplinkTest, AConnectionDroppedByTheHostEndsTheSession) {
  host->script(mode() == Mode::stream ? "/input-stream" : "/input", Scripted::connection_reset(), 0);
  join();
  run_inputs();
  ASSERT_TRUE(session->stopped.wait(10.0));
  EXPECT_EQ(error().rfind("Input disconnected: ", 0), 0u) << error();
  // The reason differs by mode and transport, so the test asks only that some text follows the
  // prefix.
  EXPECT_GT(error().size(), std::string("Input disconnected: ").size());
}

TEST_P(InputUplinkTest, ClosingWhileWaitingStopsTheThreadAndEndsTheStream) {
  join();
  run_inputs();
  ASSERT_TRUE(eventually([&] { return received().size() >= 2; }));
  session->close(false);
  // Checked without waiting: close itself must have waited for the thread to end.
  EXPECT_TRUE(session->threads[0].finished->is_set()) << "the input thread ended within close's wait";
  EXPECT_EQ(error(), "") << "a stop is not a failure";
  if (mode() == Mode::stream) {
    // The host's handler saw the zero-size chunk and answered: the stream was ended, not cut.
    std::size_t lines = 0;
    host->with_state([&](HostState& s) { lines = s.streamed_inputs.size(); });
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    // Each line counted as sent also reached the host, so none was lost when the stream ended.
    EXPECT_EQ(lines, static_cast<std::size_t>(session->input_state.input_sent));
  }
}

TEST(InputSample, MergesMouseLookAndWrapsTotals) {
  struct Case {
    int stick;
    int look;
    int sent;
  };
  // The value with the larger magnitude wins, sign included: 800 against -900 gives -900. On a tie
  // the stick stays, so 800 against -800 gives 800.
  const Case cases[] = {{800, -900, -900}, {800, 700, 800}, {800, -800, 800}, {0, 0, 0}, {-5, 6, 6}};
  for (const auto& c : cases) {
    Pad pad{0, 0, 0, c.stick, c.stick, 0, 0};
    merge_mouse_look(pad, {c.look, c.look});
    EXPECT_EQ(pad[3], c.sent) << c.stick << " vs " << c.look;
    EXPECT_EQ(pad[4], c.sent) << c.stick << " vs " << c.look;
  }
  // Totals wrap modulo 2^32, so adding 4294967296 to 0 gives 0 again. The minimum is written as
  // -2147483647 - 1 because 2147483648 does not fit a 32-bit int.
  const std::tuple<std::int32_t, long long, std::int32_t> totals[] = {
      {2147483647, 1, -2147483647 - 1}, {-2147483647 - 1, -1, 2147483647}, {10, -25, -15}, {0, 4294967296LL, 0}};
  for (auto [total, delta, wrapped] : totals) EXPECT_EQ(wrap_total(total, delta), wrapped) << total << "+" << delta;

  // The exact text matters here: seq comes before pad, there are no spaces, and without totals the
  // mouse key is left out rather than sent as null.
  EXPECT_EQ(input_sample(1, Pad{}, std::nullopt), R"({"seq":1,"pad":[0,0,0,0,0,0,0]})");
  EXPECT_EQ(input_sample(42, Pad{1, -2, 3, -4, 5, 6, 7}, std::array<std::int32_t, 2>{-1, 2}),
            R"({"seq":42,"pad":[1,-2,3,-4,5,6,7],"mouse":[-1,2]})");
}

}  // namespace
}  // namespace veltrane
