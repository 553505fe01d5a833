#pragma once
// The sound feeder: moves decoded audio blocks from a session to one mixer channel, independently
// of the window loop, and never plays late audio. Shared by the lobby session and the legacy
// session: the feeder takes a lock, a stop event and an audio group with `audio_blocks` (arrival
// time, block), `audio_played` and `audio_output_error`.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media/frame.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/event.h"

namespace veltrane {

// Blocks that arrived longer ago than this are never handed to the mixer.
inline constexpr double AUDIO_MAX_AGE = 0.1;
// How often the feeder looks for a free slot: well within one 20 ms block.
inline constexpr double FEEDER_POLL = 0.005;
inline constexpr const char* AUDIO_OUTPUT_FAILED = "Audio output failed: ";

// Drops the entries of `queue` (oldest first, (arrival seconds, block)) that arrived more than
// AUDIO_MAX_AGE before `now`, then takes the oldest remaining one.
template <typename Queue>
std::optional<AudioBlock> take_fresh_block(Queue& queue, double now) {
  while (!queue.empty() && now - queue.items().front().first > AUDIO_MAX_AGE) queue.pop_front();
  auto entry = queue.pop_front();
  if (!entry) return std::nullopt;
  return std::move(entry->second);
}

// One mixer channel used as a player with a one-slot queue: a block submitted to an idle channel
// plays at once, one submitted while a block plays starts exactly when it ends. The channel plays
// endless silence and an effect on it writes our blocks over that silence, so consecutive blocks
// join without a gap; the blocks stay owned here until the audio thread has finished reading them
// (the mixer never copies what it plays). Mixer failures throw Error with the mixer's text.
class ChannelPlayer {
 public:
  explicit ChannelPlayer(int channel);
  // Stops the channel: what plays is silenced and what waits is dropped.
  ~ChannelPlayer();
  ChannelPlayer(const ChannelPlayer&) = delete;
  ChannelPlayer& operator=(const ChannelPlayer&) = delete;

  // True when the channel is idle, or playing with nothing queued.
  // Restarts the channel when something else halted it.
  bool has_room();
  // Plays `block` at once on an idle channel, else queues it behind the current one.
  void submit(AudioBlock block);
  void stop();

  struct Slots;

 private:
  void start();
  int channel_;
  std::shared_ptr<Slots> slots_;
  bool running_ = false;
};

// Runs until `stopped` is set; `audio` is guarded by `lock`.
template <typename Lock, typename Audio>
void play_audio(Lock& lock, Event& stopped, Audio& audio, int channel) {
  try {
    ChannelPlayer player(channel);
    while (!stopped.is_set()) {
      if (player.has_room()) {
        std::optional<AudioBlock> block;
        {
          std::lock_guard guard(lock);
          block = take_fresh_block(audio.audio_blocks, monotonic());
        }
        // An empty block is taken off the queue but neither played nor counted.
        if (block && !block->empty()) {
          player.submit(std::move(*block));
          std::lock_guard guard(lock);
          audio.audio_played += 1;
        }
      }
      stopped.wait(FEEDER_POLL);
    }
  } catch (const Error& failure) {
    std::lock_guard guard(lock);
    audio.audio_output_error = std::string(AUDIO_OUTPUT_FAILED) + failure.what();
  }
}

// For a session that keeps its audio fields beside `lock` and `stopped`.
template <typename Session>
void play_audio(Session& session, int channel) {
  play_audio(session.lock, session.stopped, session, channel);
}

}  // namespace veltrane
