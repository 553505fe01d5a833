// The legacy session against the test host in legacy mode, over real loopback sockets.
#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "legacy/legacy_session.h"
#include "legacy/pointer.h"
#include "legacy_host.h"
#include "platform/clock.h"

namespace veltrane::legacy {
namespace {

using testhost::LegacyHost;
using veltrane::testing::eventually;

class LegacySession : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<LegacyHost>(testhost::LegacyHostConfig{"demo", "127.0.0.1", 0, 160, 90, 30});
    host->start();
  }
  void TearDown() override {
    if (net) net->stopped.set();
    host->stop();
  }
  std::shared_ptr<Network> join() {
    net = std::make_shared<Network>(host->address() + "/", "demo", 1.0);
    return net;
  }
  template <typename T>
  T guarded(const std::function<T(Network&)>& read) {
    std::lock_guard guard(net->lock);
    return read(*net);
  }
  long long frames() { return guarded<long long>([](Network& n) { return n.frames_received; }); }
  long long audio() { return guarded<long long>([](Network& n) { return n.audio_received; }); }

  std::unique_ptr<LegacyHost> host;
  std::shared_ptr<Network> net;
};

TEST_F(LegacySession, ClaimCarriesTheTokenAndOnlyStatusAndInputCarryTheLease) {
  join();
  EXPECT_EQ(net->url, "http://" + host->address());
  ASSERT_EQ(host->requests("/claim").size(), 1u);
  const auto claim = host->requests("/claim")[0];
  EXPECT_EQ(claim.method, "POST");
  EXPECT_EQ(claim.header("Authorization"), "Bearer demo");
  EXPECT_EQ(claim.header("X-Lease"), "");
  EXPECT_EQ(claim.body, "{}");
  ASSERT_FALSE(net->lease.empty());

  net->start(std::nullopt);
  net->start_audio();
  for (const char* path : {"/status", "/input", "/video", "/audio"}) {
    ASSERT_TRUE(host->wait_for(path, 1, 5)) << path;
    const auto request = host->requests(path)[0];
    EXPECT_EQ(request.header("Authorization"), "Bearer demo") << path;
    const bool leased = std::string(path) == "/status" || std::string(path) == "/input";
    EXPECT_EQ(request.header("X-Lease"), leased ? net->lease : "") << path;
  }
  EXPECT_TRUE(eventually([&] { return frames() > 0 && audio() > 0; }, 5));
  EXPECT_TRUE(eventually([&] { return guarded<bool>([](Network& n) { return n.clock_offset_ms.has_value(); }); }, 5));
}

TEST_F(LegacySession, RefusedClaimFailsWithTheHostsReason) {
  try {
    Network refused(host->address(), "wrong", 1.0);
    FAIL() << "the claim was accepted";
  } catch (const Error& failure) {
    EXPECT_STREQ(failure.what(), "HTTP Error 401: Unauthorized (Wrong session token)");
  }
}

TEST_F(LegacySession, InputRunsAtThirtyHertzInSequenceAndEndsWithAZeroSample) {
  join();
  {
    std::lock_guard guard(net->lock);
    net->pad = {4096, 32767, 0, 0, 0, 0, 255};
  }
  net->start_input();
  ASSERT_TRUE(host->wait_for_inputs(31, 5));
  EXPECT_EQ(net->finish(), "");
  ASSERT_TRUE(eventually([&] { return host->inputs().back().pad == nlohmann::json::array({0, 0, 0, 0, 0, 0, 0}); }, 3));
  const auto inputs = host->inputs();
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(inputs[i].seq, static_cast<long long>(i + 1));
  EXPECT_EQ(inputs.front().pad, nlohmann::json::array({4096, 32767, 0, 0, 0, 0, 255}));
  // The clock, not the speed of the host: the typical gap is one 30 Hz period.
  std::vector<double> gaps;
  for (std::size_t i = 1; i + 1 < inputs.size(); ++i) gaps.push_back(inputs[i].arrival - inputs[i - 1].arrival);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  EXPECT_NEAR(gaps[gaps.size() / 2], 1.0 / 30, 0.012);
}

TEST_F(LegacySession, FinalSampleFollowsAnAbandonedInputThread) {
  join();
  host->set_delay("/input", 1.0);
  net->start_input();
  ASSERT_TRUE(host->wait_for("/input", 1, 5));
  // The input thread is inside its post; the exit path gives up on it at once.
  net->finish(0.01, 0.01);
  ASSERT_TRUE(host->wait_for_inputs(2, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto inputs = host->inputs();
  ASSERT_EQ(inputs.size(), 2u);
  const auto last_sent = std::max_element(inputs.begin(), inputs.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
  EXPECT_EQ(last_sent->pad, nlohmann::json::array({0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(inputs[0].seq + inputs[1].seq, 3);  // 1 from the thread, 2 for the final one, in either arrival order
}

TEST_F(LegacySession, InputFailureStopsTheSessionWithItsMessage) {
  join();
  host->refuse("/input", 403, "Seat lost");
  net->start_input();
  ASSERT_TRUE(net->stopped.wait(5));
  EXPECT_EQ(net->finish(), "Input disconnected: HTTP Error 403: Forbidden (Seat lost); close and reconnect");
}

TEST_F(LegacySession, StaleMediaIsDroppedOnlyOnceTheHostClockIsKnown) {
  join();
  host->set_video_age_ms(400);
  host->set_audio_age_ms(200);
  net->start_video();
  net->start_audio();
  // No status reply yet: old or not, everything is kept.
  ASSERT_TRUE(eventually([&] { return frames() >= 3 && audio() >= 3 * 3840; }, 5));
  net->poll_status();
  ASSERT_TRUE(guarded<bool>([](Network& n) { return n.clock_offset_ms.has_value(); }));
  // Whatever was read before the offset came is in; from here on nothing old gets through.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long long frames_then = frames();
  const long long audio_then = audio();
  const long long sent_then = host->video_packets();
  ASSERT_TRUE(eventually([&] { return host->video_packets() >= sent_then + 10; }, 5));
  EXPECT_EQ(frames(), frames_then);
  EXPECT_EQ(audio(), audio_then);
  EXPECT_TRUE(guarded<bool>([](Network& n) { return n.audio_blocks.empty() || n.audio_blocks.size() <= 4; }));

  host->set_video_age_ms(0);
  host->set_audio_age_ms(0);
  EXPECT_TRUE(eventually([&] { return frames() > frames_then && audio() > audio_then; }, 5));
}

TEST_F(LegacySession, DroppedStreamsAreReopenedAfterTheirWait) {
  join();
  host->drop_next_video_after(2);
  host->drop_next_audio_after(2);
  net->start_video();
  net->start_audio();
  ASSERT_TRUE(host->wait_for("/video", 2, 5));
  ASSERT_TRUE(host->wait_for("/audio", 2, 5));
  const auto video = host->requests("/video");
  const auto audio_requests = host->requests("/audio");
  EXPECT_GE(video[1].arrival - video[0].arrival, VIDEO_RETRY);
  EXPECT_GE(audio_requests[1].arrival - audio_requests[0].arrival, AUDIO_RETRY);
  EXPECT_TRUE(eventually([&] { return frames() > 2 && audio() > 2 * 3840; }, 5));
  EXPECT_EQ(guarded<std::string>([](Network& n) { return n.error; }), "");
}

TEST_F(LegacySession, MediaFailuresShowTheirTextAndDropWhatWasHeld) {
  join();
  host->refuse("/video", 503, "Busy");
  host->refuse("/audio", 503, "Busy");
  {
    std::lock_guard guard(net->lock);
    net->frame = std::make_shared<const Bytes>(Bytes{1, 2, 3});
    net->audio_blocks.push({monotonic(), AudioBlock(3840)});
  }
  net->start_video();
  net->start_audio();
  ASSERT_TRUE(eventually([&] {
    return guarded<bool>([](Network& n) {
      return n.error == "Video unavailable: HTTP Error 503: Service Unavailable" &&
             n.audio_error == "Audio unavailable: HTTP Error 503: Service Unavailable";
    });
  }, 5));
  EXPECT_FALSE(guarded<bool>([](Network& n) { return n.frame != nullptr; }));
  EXPECT_TRUE(guarded<bool>([](Network& n) { return n.audio_blocks.empty(); }));
}

}  // namespace
}  // namespace veltrane::legacy

namespace veltrane::legacy {
namespace {

using LegacySessionDeathTest = LegacySession;

TEST_F(LegacySessionDeathTest, SessionLockRefusesASecondTakeOnOneThread) {
  SessionLock lock;
  lock.lock();
  EXPECT_DEATH(lock.lock(), "taken twice on one thread");
  lock.unlock();
  // Another thread waits its turn as with any mutex.
  std::lock_guard guard(lock);
  std::thread([&] { EXPECT_FALSE(lock.try_lock()); }).join();
}

// The pointer and sound operations shared with the lobby take the lock themselves: with the
// legacy session they run to the end (a second take on one thread would stop the program).
TEST_F(LegacySession, SharedPointerAndSoundOperationsTakeTheLockOnce) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO), 0) << SDL_GetError();
  ASSERT_EQ(Mix_OpenAudioDevice(48000, AUDIO_S16SYS, 2, 512, nullptr, 0), 0) << Mix_GetError();
  SDL_Window* window = SDL_CreateWindow("legacy", 0, 0, 640, 360, 0);
  ASSERT_NE(window, nullptr);
  join();
  for (const char* mode : {"relative", "absolute", "recenter"}) {
    net->mouse_mode = mode;
    set_mouse_capture(window, *net, true);
    recenter_mouse(window, *net);
    set_mouse_capture(window, *net, false);
  }
  net->start_audio();
  net->start_sound_feeder(0);
  EXPECT_TRUE(eventually([&] { return guarded<long long>([](Network& n) { return n.audio_played; }) >= 3; }, 5));
  net->finish(2.5, 2.0);
  EXPECT_TRUE(net->feeder_done.is_set());
  EXPECT_EQ(guarded<std::string>([](Network& n) { return n.audio_output_error; }), "");
  Mix_CloseAudio();
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
}  // namespace veltrane::legacy
