#include "legacy/sound.h"

#include <SDL_mixer.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace veltrane {

namespace {
// The silence the channel loops; the effect replaces it sample for sample.
constexpr std::size_t SILENCE_BYTES = AUDIO_BLOCK_BYTES;
}  // namespace

// Shared between the feeder and the mixer's audio thread, guarded by `mutex`.
struct ChannelPlayer::Slots {
  std::mutex mutex;
  AudioBlock current;
  std::size_t position = 0;
  bool playing = false;
  std::optional<AudioBlock> queued;
  std::vector<std::uint8_t> silence = std::vector<std::uint8_t>(SILENCE_BYTES, 0);
  Mix_Chunk* chunk = nullptr;
  // Blocks the audio thread has finished with; freed on the feeder's thread, not the audio one.
  std::vector<AudioBlock> spent;
};

namespace {

void write_blocks(int, void* stream, int length, void* user) {
  auto* slots = static_cast<ChannelPlayer::Slots*>(user);
  auto* out = static_cast<std::uint8_t*>(stream);
  std::size_t wanted = static_cast<std::size_t>(length);
  std::lock_guard guard(slots->mutex);
  while (wanted > 0) {
    if (!slots->playing) {
      std::memset(out, 0, wanted);
      return;
    }
    std::size_t take = std::min(wanted, slots->current.size() - slots->position);
    std::memcpy(out, slots->current.data() + slots->position, take);
    out += take;
    wanted -= take;
    slots->position += take;
    if (slots->position >= slots->current.size()) {
      if (slots->spent.size() < slots->spent.capacity()) slots->spent.push_back(std::move(slots->current));
      slots->current.clear();
      slots->position = 0;
      slots->playing = false;
      if (slots->queued) {
        slots->current = std::move(*slots->queued);
        slots->queued.reset();
        slots->playing = true;
      }
    }
  }
}

std::string mixer_error() { return Mix_GetError(); }

}  // namespace

ChannelPlayer::ChannelPlayer(int channel) : channel_(channel), slots_(std::make_shared<Slots>()) {
  slots_->spent.reserve(4);
  slots_->chunk = Mix_QuickLoad_RAW(slots_->silence.data(), static_cast<Uint32>(slots_->silence.size()));
  if (!slots_->chunk) throw Error(mixer_error());
  try {
    start();
  } catch (...) {
    Mix_FreeChunk(slots_->chunk);
    slots_->chunk = nullptr;
    throw;
  }
}

void ChannelPlayer::start() {
  if (Mix_PlayChannel(channel_, slots_->chunk, -1) < 0) throw Error(mixer_error());
  running_ = true;
  if (!Mix_RegisterEffect(channel_, write_blocks, nullptr, slots_.get())) {
    std::string text = mixer_error();
    Mix_HaltChannel(channel_);
    running_ = false;
    throw Error(text);
  }
}

ChannelPlayer::~ChannelPlayer() { stop(); }

void ChannelPlayer::stop() {
  if (!slots_->chunk) return;
  running_ = false;
  // Halting takes the mixer's lock and removes the effect, so the audio thread is done with the
  // slots and the silence once it returns.
  Mix_HaltChannel(channel_);
  Mix_UnregisterAllEffects(channel_);
  Mix_FreeChunk(slots_->chunk);
  slots_->chunk = nullptr;
  std::lock_guard guard(slots_->mutex);
  slots_->playing = false;
  slots_->current.clear();
  slots_->queued.reset();
}

bool ChannelPlayer::has_room() {
  if (!Mix_Playing(channel_)) {
    // Someone halted the channel (and with it the effect): what it held is gone; start afresh.
    {
      std::lock_guard guard(slots_->mutex);
      slots_->playing = false;
      slots_->current.clear();
      slots_->queued.reset();
    }
    Mix_UnregisterAllEffects(channel_);
    start();
  }
  std::lock_guard guard(slots_->mutex);
  return !slots_->queued;
}

void ChannelPlayer::submit(AudioBlock block) {
  if (!running_) throw Error("The sound channel is stopped");
  std::vector<AudioBlock> spent;
  {
    std::lock_guard guard(slots_->mutex);
    if (slots_->playing) {
      slots_->queued = std::move(block);
    } else {
      slots_->current = std::move(block);
      slots_->position = 0;
      slots_->playing = true;
    }
    spent.swap(slots_->spent);
    slots_->spent.reserve(4);
  }
}

}  // namespace veltrane
