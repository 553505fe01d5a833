// The sound feeder against SDL's disk audio driver: what the mixer writes is read back from the
// file, so the test sees exactly which samples reached the output.
#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "eventually.h"
#include "legacy/sound.h"
#include "platform/bounded_queue.h"
#include "platform/event.h"

namespace veltrane {
namespace {

using testing::eventually;

struct FeederSession {
  std::mutex lock;
  Event stopped;
  BoundedQueue<std::pair<double, AudioBlock>> audio_blocks{4};
  long long audio_played = 0;
  std::string audio_output_error;
};

// A block no mixer would make up: every 16-bit sample carries `tag` and its own index.
AudioBlock tagged_block(std::uint8_t tag) {
  AudioBlock block(AUDIO_BLOCK_BYTES);
  for (std::size_t i = 0; i < block.size(); i += 2) {
    block[i] = static_cast<std::uint8_t>(i / 2);
    block[i + 1] = static_cast<std::uint8_t>(0x10 + tag);
  }
  return block;
}

bool contains(const std::string& haystack, const AudioBlock& needle) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(haystack.data());
  return std::search(bytes, bytes + haystack.size(), needle.begin(), needle.end()) != bytes + haystack.size();
}

class SoundOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    path = std::filesystem::temp_directory_path() /
           ("vt-disk-audio-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO), 0) << SDL_GetError();
    ASSERT_EQ(Mix_OpenAudioDevice(48000, AUDIO_S16SYS, 2, 512, nullptr, 0), 0) << Mix_GetError();
    int rate = 0, channels = 0;
    Uint16 format = 0;
    ASSERT_TRUE(Mix_QuerySpec(&rate, &format, &channels));
    ASSERT_EQ(rate, 48000);
    ASSERT_EQ(channels, 2);
  }
  void TearDown() override {
    stop_feeder();
    Mix_CloseAudio();
    SDL_Quit();
    if (!getenv("VT_KEEP_AUDIO")) std::filesystem::remove(path);
  }
  void start_feeder(int channel = 0) {
    feeder = std::thread([this, channel] { play_audio(session, channel); });
  }
  void stop_feeder() {
    session.stopped.set();
    if (feeder.joinable()) feeder.join();
  }
  // Everything mixed so far; closing the device flushes the file.
  std::string output() {
    stop_feeder();
    Mix_CloseAudio();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void queue(double arrival, AudioBlock block) {
    std::lock_guard guard(session.lock);
    session.audio_blocks.push({arrival, std::move(block)});
  }
  long long played() {
    std::lock_guard guard(session.lock);
    return session.audio_played;
  }

  std::filesystem::path path;
  FeederSession session;
  std::thread feeder;
};

TEST_F(SoundOutput, ADecodedBlockReachesTheOutput) {
  const AudioBlock block = tagged_block(1);
  queue(monotonic(), block);
  start_feeder();
  ASSERT_TRUE(eventually([&] { return played() == 1; }));
  SDL_Delay(100);  // let the device play it out
  const std::string written = output();
  EXPECT_TRUE(contains(written, block));
  EXPECT_EQ(session.audio_output_error, "");
}

TEST_F(SoundOutput, BlocksOlderThanATenthOfASecondNeverPlay) {
  // After a stall several blocks arrive at once; only those younger than 0.1 s are played, in
  // order and back to back.
  const double now = monotonic();
  queue(now - 0.5, tagged_block(1));
  queue(now - 0.2, tagged_block(2));
  // The fresh ones stay fresh however late the feeder starts on a loaded machine.
  queue(now + 10.0, tagged_block(3));
  queue(now + 10.0, tagged_block(4));
  start_feeder();
  ASSERT_TRUE(eventually([&] { return played() == 2; }));
  SDL_Delay(100);
  const std::string written = output();
  EXPECT_FALSE(contains(written, tagged_block(1)));
  EXPECT_FALSE(contains(written, tagged_block(2)));
  AudioBlock joined = tagged_block(3);
  const AudioBlock fourth = tagged_block(4);
  joined.insert(joined.end(), fourth.begin(), fourth.end());
  EXPECT_TRUE(contains(written, joined)) << "the queued block starts exactly when the first ends";
  EXPECT_EQ(session.audio_played, 2);
}

TEST_F(SoundOutput, AnEmptyBlockIsTakenButNotPlayedOrCounted) {
  queue(monotonic() + 10.0, AudioBlock{});
  start_feeder();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(session.lock);
    return session.audio_blocks.empty();
  }));
  SDL_Delay(20);
  EXPECT_EQ(played(), 0);
}

TEST_F(SoundOutput, AtMostOneBlockPlaysAndOneWaits) {
  // Four fresh blocks at once while the channel is held (paused, so nothing it holds plays out):
  // the feeder hands the mixer two, one to play and one to wait, and leaves the rest queued.
  start_feeder();
  ASSERT_TRUE(eventually([] { return Mix_Playing(0) != 0; })) << "the feeder never opened its channel";
  Mix_Pause(0);
  const double later = monotonic() + 10.0;  // never too old during this test
  for (std::uint8_t tag = 1; tag <= 4; ++tag) queue(later, tagged_block(tag));
  ASSERT_TRUE(eventually([&] { return played() >= 2; }));
  SDL_Delay(100);  // five blocks' time: the feeder polls every 5 ms and must still take nothing
  {
    std::lock_guard guard(session.lock);
    EXPECT_EQ(session.audio_played, 2);
    EXPECT_EQ(session.audio_blocks.size(), 2u);
  }
  // Released, the channel plays all four back to back.
  Mix_Resume(0);
  ASSERT_TRUE(eventually([&] { return played() == 4; }));
  SDL_Delay(100);
  const std::string written = output();
  AudioBlock all;
  for (std::uint8_t tag = 1; tag <= 4; ++tag) {
    const AudioBlock block = tagged_block(tag);
    all.insert(all.end(), block.begin(), block.end());
  }
  EXPECT_TRUE(contains(written, all));
}

TEST_F(SoundOutput, AMixerFailureIsReportedAndEndsTheFeeder) {
  queue(monotonic(), tagged_block(1));
  play_audio(session, 1000);  // no such channel: returns instead of running
  EXPECT_EQ(session.audio_output_error.rfind("Audio output failed: ", 0), 0u) << session.audio_output_error;
  EXPECT_GT(session.audio_output_error.size(), std::string("Audio output failed: ").size());
  EXPECT_EQ(session.audio_played, 0);
}

TEST(TakeFreshBlock, DropsStaleEntriesThenTakesTheOldest) {
  BoundedQueue<std::pair<double, AudioBlock>> queue(4);
  queue.push({9.80, AudioBlock{1}});
  queue.push({9.90, AudioBlock{2}});  // exactly 0.1 s old: still playable
  queue.push({9.95, AudioBlock{3}});
  auto block = take_fresh_block(queue, 10.0);
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, AudioBlock{2});
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_FALSE(take_fresh_block(queue, 20.0));
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace veltrane
