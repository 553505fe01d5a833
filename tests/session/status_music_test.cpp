/*
 * Runs fetch_music against a scripted host and checks how many requests it made and what it
 * stored. Error statuses and bodies cut short are tried again up to a limit, while a redirect or a
 * complete answer of the wrong type or size ends the fetch at once. The stored music is read under
 * the session lock.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "routes_side.h"
#include "session/network.h"
#include "session_fixture.h"
#include "test_host.h"

namespace veltrane {
namespace {

using testhost::HostState;
using testhost::Scripted;
using testhost::TestHost;

Scripted typed(std::string body, const std::string& type) {
  Scripted s = Scripted::json(nullptr);
  s.body = std::move(body);
  s.content_type = type;
  return s;
}

// The music fetch runs on the test's thread: it returns when it has given up or succeeded.
class LobbyMusicTest : public ::testing::Test {
 protected:
  // The host must offer lobby music before the session is created, because the claim is already
  // filled in once construction returns.
  void SetUp() override {
    testing::clear_proxy_environment();
    host.start();
    host.with_state([](HostState& s) { s.claim["lobby_music"] = true; });
    session = std::make_shared<Network>(host.url(), "demo", "Ann");
    ASSERT_TRUE(session->claim.has_lobby_music);
  }
  std::optional<std::string> music() {
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    return session->lobby.music_data;
  }

  TestHost host;
  std::shared_ptr<Network> session;
};

TEST_F(LobbyMusicTest, RetriedAfterErrorsThenStored) {
  // Four errors and then the host's normal answer make five requests.
  host.script("/lobby-music", Scripted::error(503, "Warming up"), 4);
  session->fetch_music();
  EXPECT_EQ(host.requests("/lobby-music").size(), 5u);
  EXPECT_EQ(music(), std::string(testhost::lobby_mp3()));
  EXPECT_EQ(host.requests("/lobby-music")[0].header("X-Lease"), session->connection.lease);
}

TEST_F(LobbyMusicTest, ACutShortFileIsAFailureNotMusic) {
  // The type is right and the body is not empty; only the 18 bytes sent against the 4000 announced
  // show the failure.
  host.script("/lobby-music", Scripted::truncated("ID3 only the start", 4000, "audio/mpeg"));
  session->fetch_music();
  EXPECT_EQ(host.requests("/lobby-music").size(), 2u) << "tried again";
  EXPECT_EQ(music(), std::string(testhost::lobby_mp3()));
}

TEST_F(LobbyMusicTest, AnswersThatEndTheFetchWithoutMusic) {
  // The size limit is 8 * 1024 * 1024 = 8388608 bytes, so 8388609 is the smallest body over it.
  const std::pair<const char*, Scripted> cases[] = {
      {"HTML page", Scripted::html(200)},
      {"empty MP3", typed("", "audio/mpeg")},
      {"one byte over 8 MiB", typed(std::string(8388609, 'm'), "audio/mpeg")},
      {"redirect", Scripted::redirect("https://elsewhere.example/music.mp3")},
  };
  for (const auto& [what, reply] : cases) {
    host.clear_requests();
    host.clear_scripts();
    // Count 0 keeps the reply in force for every request, so a second attempt would meet the same
    // answer and show up in the count.
    host.script("/lobby-music", reply, 0);
    session->fetch_music();
    EXPECT_EQ(host.requests("/lobby-music").size(), 1u) << what;
    EXPECT_FALSE(music().has_value()) << what;
  }
}

TEST_F(LobbyMusicTest, ExactlyEightMebibytesIsStored) {
  // The limit itself is still allowed, and a parameter after the media type does no harm.
  host.script("/lobby-music", typed(std::string(8388608, 'm'), "audio/mpeg; charset=binary"));
  session->fetch_music();
  ASSERT_TRUE(music().has_value());
  EXPECT_EQ(music()->size(), 8388608u);
}

TEST_F(LobbyMusicTest, GivesUpAfterTwentyAttempts) {
  host.script("/lobby-music", Scripted::error(500, "No music today"), 0);
  session->fetch_music();
  EXPECT_EQ(host.requests("/lobby-music").size(), 20u);
  EXPECT_FALSE(music().has_value());
}

TEST_F(LobbyMusicTest, AStopEndsTheRetries) {
  host.script("/lobby-music", Scripted::error(500, "No music today"), 0);
  // Set before the fetch begins, so not even the first request goes out.
  session->stopped.set();
  session->fetch_music();
  EXPECT_TRUE(host.requests("/lobby-music").empty());
}

}  // namespace
}  // namespace veltrane
