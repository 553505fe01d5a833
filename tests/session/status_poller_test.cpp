/*
 * Runs the status thread of a real Network session against a local test host and watches what it
 * does to the session. A test sets the host's state or scripts a reply, join() creates the
 * session, poll() starts the thread, and the test then waits until the session's fields show the
 * effect. Test and thread share those fields, so the test takes session->lock to touch them. Where
 * something must not happen, settle() first lets further rounds pass, since a check made at once
 * would prove nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "eventually.h"
#include "platform/clock.h"
#include "routes_side.h"
#include "scenarios.h"
#include "session/network.h"
#include "session/status_document.h"
#include "session_fixture.h"
#include "test_host.h"

namespace veltrane {
namespace {

using testhost::HostConfig;
using testhost::HostState;
using testhost::Scripted;
using testhost::TestHost;
using testing::eventually;

// A host, a joined session and its status thread; parameter: HTTPS or plain HTTP.
class StatusPollerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    testing::clear_proxy_environment();
    HostConfig config;
    config.tls = GetParam();
    host = std::make_unique<TestHost>(config);
    host->start();
  }
  // Tests that close the session themselves also reset the pointer, which makes this a no-op for
  // them.
  void TearDown() override {
    if (session) session->close(false);
  }

  // The capabilities go into the host's claim before the session is built, because the session
  // makes its claim while it is being constructed.
  void join(const nlohmann::json& capabilities = nlohmann::json::object()) {
    host->with_state([&](HostState& state) { state.claim.update(capabilities); });
    session = std::make_shared<Network>(host->url(), "demo", "Ann", 1, 1.0, "relative", 2, "AUTO",
                                        testing::trusting(*host));
  }
  // The handle is kept in session->threads, so after a single poll() without start() the poller is
  // threads[0].
  void poll() { session->threads.push_back(session->launch(&Network::telemetry)); }
  void set_host(const std::function<void(HostState&)>& change) { host->with_state(change); }

  // Runs get under the session lock and hands back its result by value. Callers must spell out T,
  // since it cannot be deduced from a lambda passed as a std::function.
  template <typename T>
  T read(const std::function<T(Network&)>& get) {
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    return get(*session);
  }
  std::string state() {
    return read<std::string>([](Network& n) { return status_state(n.host.status); });
  }
  std::string error() {
    return read<std::string>([](Network& n) { return n.error; });
  }
  // Two more polls after the current one, so whatever the host shows now has been seen.
  void settle() {
    // The poller is a single thread, so a new request means the round before it is over. With 3
    // polls recorded this waits for the fifth, by which time the fourth has been made and handled
    // in full.
    std::size_t seen = host->requests("/status").size();
    ASSERT_TRUE(host->wait_for("/status", seen + 2, 10.0));
  }

  // Declared before the session so that it is destroyed after it.
  std::unique_ptr<TestHost> host;
  std::shared_ptr<Network> session;
};

INSTANTIATE_TEST_SUITE_P(Transport, StatusPollerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

TEST_P(StatusPollerTest, FollowsTheHostThroughAMatch) {
  // The phases end at 0.6, 1.2, 2.4 and 3.0 s. Without looping the host then stays in results, so
  // the last state cannot be missed.
  testhost::ScenarioTiming quick;
  quick.lobby = 0.6;
  quick.loading = 0.6;
  quick.playing = 1.2;
  quick.results = 0.6;
  quick.loop = false;
  testhost::play_scenario(*host, quick);
  join();
  poll();
  // Starts with the state a session has before its first poll, which also keeps back() valid on
  // the first check.
  std::vector<std::string> seen{"lobby"};
  ASSERT_TRUE(eventually([&] {
    std::string now = state();
    // Only changes are recorded, so a state seen in many checks appears once and a skipped or
    // repeated phase would show in the list.
    if (now != seen.back()) seen.push_back(now);
    return now == "results";
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"lobby", "loading", "playing", "results"}));
  EXPECT_EQ(read<long long>([](Network& n) { return status_generation(n.host.status); }), 1);
  for (const auto& poll : host->requests("/status")) {
    EXPECT_EQ(poll.method, "GET");
    EXPECT_EQ(poll.header("X-Lease"), session->connection.lease);
  }
}

TEST_P(StatusPollerTest, ANewMatchStreamOrTheLobbyDropsStaleMedia) {
  set_host([](HostState& s) {
    s.state = "playing";
    s.generation = 5;
  });
  join();
  poll();
  // The first playing document must be adopted before media is put in, because that change of
  // status could itself clear it.
  ASSERT_TRUE(eventually([&] { return state() == "playing"; }));
  // Puts in an empty frame and audio block by hand. No video or audio thread runs here, so
  // whatever disappears was cleared by the poller.
  auto stock = [&] {
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    session->video_state.frame = std::make_shared<DecodedFrame>();
    session->audio_state.audio_blocks.push({monotonic(), AudioBlock{}});
  };
  // True while either kind is left, so a wait for its opposite demands that both frame and audio
  // are gone.
  auto has_media = [&] {
    return read<bool>([](Network& n) { return n.video_state.frame != nullptr || !n.audio_state.audio_blocks.empty(); });
  };

  stock();
  settle();
  EXPECT_TRUE(has_media()) << "same generation, still playing: the picture stays";

  // The state stays playing, so only the generation can cause the reset.
  set_host([](HostState& s) { s.generation = 6; });
  EXPECT_TRUE(eventually([&] { return !has_media(); })) << "a new generation clears frame and audio";

  stock();
  settle();
  EXPECT_TRUE(has_media());
  // The generation stays 6, so this time only the lobby rule can cause it.
  set_host([](HostState& s) { s.state = "lobby"; });
  EXPECT_TRUE(eventually([&] { return !has_media(); })) << "a lobby document clears them";
}

TEST_P(StatusPollerTest, ClockOffsetReadsTheHostClock) {
  join({{"input_keepalive", true}, {"input_stream", true}});  // stream mode: input_ms is the exchange time
  poll();
  // The offset is empty until a status reply has been measured, and it is dereferenced below.
  ASSERT_TRUE(eventually([&] { return read<bool>([](Network& n) { return n.host.clock_offset_ms.has_value(); }); }));
  settle();
  // Host and client share this process's monotonic clock, so the true offset is known. The host
  // stamps its reply inside the measured exchange: the midpoint is off by at most half of it.
  double truth = host->clock_ms() - monotonic_ms();
  // Both values are taken under one lock, so no poll can change one between the two reads.
  auto [offset, window] = read<std::pair<double, double>>([](Network& n) {
    return std::make_pair(*n.host.clock_offset_ms, n.input_state.input_ms);
  });
  EXPECT_GT(window, 0.0);
  // Half the exchange plus 1 ms of slack: a 10 ms exchange may be off by at most 6 ms.
  EXPECT_LE(std::abs(offset - truth), window / 2 + 1.0) << "offset " << offset << " truth " << truth;
}

TEST_P(StatusPollerTest, SlowRepliesDoNotMoveTheClock) {
  join();
  poll();
  // Quick exchanges have to come first: they set the offset that the slow ones must not displace,
  // and they fill the optional read below.
  settle();
  const double truth = host->clock_ms() - monotonic_ms();
  auto documents = [&] { return read<long long>([](Network& n) { return n.host.status_documents; }); };
  const long long before = documents();
  // Held back 1.5 s before the host stamps them: each midpoint alone is 750 ms off.
  host->script("/status", Scripted::slow(1.5), 3);
  double worst = 0.0;
  // The largest error of all checks is kept, so a brief jump counts even if the clock recovers.
  // Four more documents cover the three slow replies plus one quick poll that may already have
  // been under way.
  ASSERT_TRUE(eventually(
      [&] {
        worst = std::max(worst, std::abs(read<double>([](Network& n) { return *n.host.clock_offset_ms; }) - truth));
        return documents() >= before + 4;
      },
      20.0));
  // One slow midpoint taken on its own would give about 750 ms, well over this bound.
  EXPECT_LT(worst, 300.0) << "the quick exchanges before the slow ones still set the clock";
}

TEST(HttpTiming, ExchangeIsTimedAfterTheConnectionIsUp) {
  // A reply held back 0.3 s on a fresh TLS connection: the host sees the request between the two
  // times, and the handshake is not part of the window.
  testing::clear_proxy_environment();
  HostConfig config;
  config.tls = true;
  TestHost host(config);
  host.start();
  host.script("/health", Scripted::slow(0.3));
  Opener opener = public_opener(testing::trusting(host), true);
  double before = monotonic();
  HttpReply reply = opener.open(HttpRequest{host.url() + "/health", {}, std::nullopt, 5.0});
  double after = monotonic();
  auto seen = host.requests("/health");
  ASSERT_EQ(seen.size(), 1u);
  // The four checks form one chain on a shared clock: before, sent, arrived, answered, after. With
  // an arrival at 10.0 s, answered_at must be 10.3 s or later.
  EXPECT_LE(before, reply.sent_at);
  EXPECT_LE(reply.sent_at, seen[0].arrival);
  EXPECT_GE(reply.answered_at, seen[0].arrival + 0.3);
  EXPECT_LE(reply.answered_at, after);
}

TEST_P(StatusPollerTest, RefusedOrMalformedStatusIsReportedAndNotAdopted) {
  join();
  // The reported text comes from the host's JSON error if there is one, else from the HTTP status
  // line, and for a reply that is not an error from read_status.
  const std::pair<Scripted, std::string> cases[] = {
      {Scripted::error(503, "Host busy"), "Host busy"},
      {Scripted::html(500), "HTTP Error 500: Internal Server Error"},
      {Scripted::json({{"state", "playing"}, {"generation", 1}}), "'server_time_ms'"},
      {Scripted::json({{"state", "playing"}, {"generation", "1"}, {"server_time_ms", 1}}),
       "The status member 'generation' is not an integer"},
  };
  poll();
  for (const auto& [reply, message] : cases) {
    // Count 0 holds the reply until clear_scripts(), so the message lasts long enough to be seen.
    host->script("/status", reply, 0);
    EXPECT_TRUE(eventually([&] { return error() == "Connection status unavailable: " + message; })) << message;
    // Two of the replies say playing, so a lobby state here proves that a refused document leaves
    // the old one in place.
    EXPECT_EQ(state(), "lobby") << message;
    host->clear_scripts();
  }
}

TEST_P(StatusPollerTest, AGoodRoundClearsOnlyThePollersOwnMessage) {
  join();
  host->script("/status", Scripted::html(502), 0);
  poll();
  ASSERT_TRUE(eventually([&] { return error() == "Connection status unavailable: HTTP Error 502: Bad Gateway"; }));
  host->clear_scripts();
  EXPECT_TRUE(eventually([&] { return error().empty(); })) << "the host answers properly again";

  {
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    // It lacks the prefix of the poller's own messages, and the good rounds that follow must
    // therefore leave it alone.
    session->error = "Video reconnecting: Media connection closed";
  }
  settle();
  EXPECT_EQ(error(), "Video reconnecting: Media connection closed") << "another thread's message is not the poller's";
}

TEST_P(StatusPollerTest, FailingPreferencesStillLetTheStatusThrough) {
  join({{"client_aim_assist", true}});
  {
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    // Together with the claimed capability this gives the poller a preference to send, and that
    // request is the one that fails.
    session->input_state.aim_assist = "on";
  }
  host->script("/preferences", Scripted::error(500, "Preferences are broken"), 0);
  set_host([](HostState& s) { s.state = "playing"; });
  poll();
  EXPECT_TRUE(eventually([&] { return state() == "playing"; })) << "status polled despite the failure";
  // The status was read in the same rounds, yet its success must not wipe the failure reported for
  // the preferences.
  EXPECT_EQ(error(), "Connection status unavailable: Preferences are broken");
  settle();
  EXPECT_GE(host->requests("/preferences").size(), 2u) << "tried again next round";
}

TEST_P(StatusPollerTest, AStoppingSessionKeepsTheInputError) {
  join();
  host->script("/status", Scripted::error(503, "Host busy"), 0);
  host->script("/status", Scripted::slow(0.5), 0);
  poll();
  // Returns once the request has reached the host, while its reply is still held back.
  ASSERT_TRUE(host->wait_for("/status", 1, 10.0));
  {
    // What the input thread does when its connection fails, while the poll is in flight.
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    // Message and stop flag change under one lock, so the poller cannot find the new message
    // without the stop.
    session->error = "Input disconnected: Connection reset";
    session->stopped.set();
  }
  // Only when the thread has ended has it had its last chance to overwrite the message.
  ASSERT_TRUE(session->threads[0].finished->wait(10.0));
  EXPECT_EQ(error(), "Input disconnected: Connection reset");
}

TEST_P(StatusPollerTest, HostErrorsAdopted) {
  set_host([](HostState& s) {
    // The session sits in slot 0, so the error under "1" must not surface. The adopted view error
    // gets "Host " put in front.
    s.status_extra = {{"views", {{"0", {{"error", "Video encoder failed: no device"}}}, {"1", {{"error", "x"}}}}},
                      {"audio_error", "Audio capture stopped"}};
  });
  join();
  poll();
  EXPECT_TRUE(eventually([&] { return error() == "Host Video encoder failed: no device"; }));
  EXPECT_EQ(read<std::string>([](Network& n) { return n.audio_state.audio_error; }), "Audio capture stopped");

  set_host([](HostState& s) { s.status_extra = {{"views", {{"0", {{"error", "Capture paused"}}}}}}; });
  settle();
  {
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    // Cleared only after settling, so that no round still working on the old document can bring
    // the encoder message back.
    session->error.clear();
  }
  settle();
  EXPECT_EQ(error(), "") << "a view error that is not an encoder failure is not adopted";
}

TEST_P(StatusPollerTest, DiagnosticsGoFourAtATimeAndOnlyForTheCurrentGeneration) {
  set_host([](HostState& s) {
    s.state = "playing";
    s.generation = 3;
  });
  join();
  {
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    // The queue is filled before the poller starts, so the records are sure to be split four and
    // two.
    session->video_state.udp_events.push({2, diagnostic_record("gap", 7, -1, 1.0)});
    for (int i = 0; i < 6; ++i) session->video_state.udp_events.push({3, diagnostic_record("repair", 100 + i, i, 2.0)});
  }
  poll();
  ASSERT_TRUE(host->wait_for("/udp-diagnostics", 2, 10.0));
  // Waiting for two uploads would not reveal a third; the extra rounds give one time to appear.
  settle();
  auto uploads = host->requests("/udp-diagnostics");
  ASSERT_EQ(uploads.size(), 2u);
  auto first = nlohmann::json::parse(uploads[0].body);
  auto second = nlohmann::json::parse(uploads[1].body);
  EXPECT_EQ(first["generation"], 3);
  EXPECT_EQ(first["events"].size(), 4u);
  // The older gap record is absent from the front, and 2.0 ms has become 2000 microseconds.
  EXPECT_EQ(first["events"][0], nlohmann::json::array({"repair", 100, 0, 2000}));
  EXPECT_EQ(second["events"].size(), 2u);
  // The second upload carries 104 and 105.
  EXPECT_EQ(second["events"][1][1], 105);
  EXPECT_EQ(uploads[0].header("X-Lease"), session->connection.lease);
}

TEST_P(StatusPollerTest, FailedDiagnosticsAreLostNotRetried) {
  set_host([](HostState& s) { s.generation = 1; });
  join();
  {
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    session->video_state.udp_events.push({1, diagnostic_record("fallback", 0, 1, 3.0)});
  }
  host->script("/udp-diagnostics", Scripted::error(500, "no"), 0);
  poll();
  ASSERT_TRUE(host->wait_for("/udp-diagnostics", 1, 10.0));
  // A retry would arrive during these rounds. The failure is not reported to the player either, so
  // the error stays empty.
  settle();
  EXPECT_EQ(host->requests("/udp-diagnostics").size(), 1u);
  EXPECT_EQ(error(), "");
}

TEST_P(StatusPollerTest, PreviewOncePerWorldAndOnlyForMultiplayerMaps) {
  set_host([](HostState& s) { s.world = "WE01multi03"; });
  join();
  poll();
  // World and picture are copied under one lock, so they belong to the same preview.
  auto preview = [&] {
    return read<std::pair<std::optional<std::string>, std::optional<std::string>>>(
        [](Network& n) { return std::make_pair(n.lobby.preview_world, n.lobby.preview_data); });
  };
  ASSERT_TRUE(eventually([&] { return preview().first == "WE01multi03"; }));
  EXPECT_EQ(preview().second, std::string(testhost::preview_jpeg()));
  settle();
  // Later rounds show the same world and ask for nothing more.
  EXPECT_EQ(host->requests("/map-preview/WE01multi03").size(), 1u);

  set_host([](HostState& s) { s.world = "WE02multi01"; });
  ASSERT_TRUE(eventually([&] { return preview().first == "WE02multi01"; }));
  // Only the latest world is remembered, so coming back to an earlier one fetches its picture a
  // second time.
  set_host([](HostState& s) { s.world = "WE01multi03"; });
  ASSERT_TRUE(eventually([&] { return preview().first == "WE01multi03"; }));
  EXPECT_EQ(host->requests("/map-preview/WE01multi03").size(), 2u);
  // The same world's picture again, of the same size, is still news to the lobby's repaint key.
  EXPECT_EQ(read<long long>([](Network& n) { return n.lobby.preview_version; }), 3);

  for (const char* world : {"WE1multi03", "we01multi03"}) {
    set_host([&](HostState& s) { s.world = world; });
    settle();
  }
  set_host([](HostState& s) {
    // World and state change in one step, so no lobby document ever carries this valid name.
    s.world = "WE05multi05";
    s.state = "playing";
  });
  settle();
  std::size_t previews = 0;
  // Finding the prefix at position 0 adds one. The three expected are WE01multi03, WE02multi01 and
  // WE01multi03 again.
  for (const auto& r : host->requests()) previews += r.path.rfind("/map-preview/", 0) == 0;
  EXPECT_EQ(previews, 3u) << "nothing asked for bad names or outside the lobby";
}

TEST_P(StatusPollerTest, PreviewMustBeACompleteJpegOfAtMost64KiB) {
  struct Case {
    const char* what;
    Scripted reply;
    bool stored;
  };
  // 64 * 1024 = 65536 bytes, the largest picture accepted.
  const std::string full(65536, 'j');
  const std::vector<Case> cases = {
      {"exactly 65536 bytes", [&] { auto s = Scripted::json(nullptr); s.body = full; s.content_type = "image/jpeg"; return s; }(), true},
      {"65537 bytes", [&] { auto s = Scripted::json(nullptr); s.body = full + "j"; s.content_type = "image/jpeg"; return s; }(), false},
      {"a PNG", [&] { auto s = Scripted::json(nullptr); s.body = "png"; s.content_type = "image/png"; return s; }(), false},
      {"empty", [&] { auto s = Scripted::json(nullptr); s.body = ""; s.content_type = "image/jpeg"; return s; }(), false},
      {"cut short of its length", Scripted::truncated("jpeg", 5000, "image/jpeg"), false},
      {"an error reply", Scripted::error(404, "No preview"), false},
  };
  join();
  poll();
  // Each case needs a world of its own, because a world that stays on show is asked for once, even
  // if its picture was refused.
  const char* worlds[] = {"WE10multi10", "WE11multi11", "WE12multi12", "WE13multi13", "WE14multi14", "WE15multi15"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string world = worlds[i];
    // Scripted before the world is shown, otherwise the poller could fetch the host's normal
    // picture first.
    host->script("/map-preview/" + world, cases[i].reply);
    set_host([&](HostState& s) { s.world = world; });
    // The world is recorded for a refused picture too, which makes it a sign that the request is
    // over.
    ASSERT_TRUE(eventually([&] {
      return read<bool>([&](Network& n) { return n.lobby.preview_world == world; });
    })) << cases[i].what;
    auto data = read<std::optional<std::string>>([](Network& n) { return n.lobby.preview_data; });
    // A refusal also drops the picture before it: the first case stores one, and the second must
    // leave none.
    EXPECT_EQ(data.has_value(), cases[i].stored) << cases[i].what;
  }
}

TEST_P(StatusPollerTest, StartLaunchesTheWorkersAndTheMusicFetch) {
  join({{"lobby_music", true}});
  session->start(true);
  // The music fetch is not in this list, so its result is awaited separately.
  ASSERT_EQ(session->threads.size(), 4u) << "input, status, video, audio";
  EXPECT_TRUE(eventually([&] { return read<bool>([](Network& n) { return n.lobby.music_data.has_value(); }); }));
  EXPECT_EQ(read<std::optional<std::string>>([](Network& n) { return n.lobby.music_data; }),
            std::string(testhost::lobby_mp3()));
  EXPECT_TRUE(host->wait_for("/status", 1, 10.0));
  EXPECT_TRUE(host->wait_for("/input", 2, 10.0));
  session->close(true);
  // After close(true) the workers have already ended, so the flags are checked without waiting.
  for (const auto& worker : session->threads) EXPECT_TRUE(worker.finished->is_set());
  session.reset();
}

TEST_P(StatusPollerTest, WithoutSoundNeitherAudioNorMusic) {
  join({{"lobby_music", true}});
  session->start(false);
  EXPECT_EQ(session->threads.size(), 3u);
  // Two polls give a music request time to show up before its absence is checked.
  EXPECT_TRUE(host->wait_for("/status", 2, 10.0));
  session->close(true);
  EXPECT_TRUE(host->requests("/lobby-music").empty());
  session.reset();
}

}  // namespace
}  // namespace veltrane
