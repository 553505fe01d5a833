// The mixer: the game sound channel, the lobby music and their volume.
#include "app/lobby_client_impl.h"

namespace veltrane {
namespace {

// Sample frames in one mixer buffer: at 48000 Hz, 512 of them last about 10.7 ms. A larger buffer
// would delay the sound further.
constexpr int MIX_BUFFER = 512;
constexpr int GAME_CHANNEL = 0;
// Lobby music plays at a quarter of the set volume: a preference of 0.8 passes 0.2 to
// mixer_volume.
constexpr double MUSIC_SHARE = 0.25;

}  // namespace

// A failure stores its reason and returns instead of throwing. channel_ is set only when each step
// worked, so it tells the rest of the class whether there is game sound.
void LobbyClient::start_sound() {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    no_sound_reason_ = SDL_GetError();
    return;
  }
  audio_started_ = true;
  if (Mix_OpenAudioDevice(AUDIO_RATE, AUDIO_S16SYS, AUDIO_CHANNELS, MIX_BUFFER, nullptr, 0) != 0) {
    no_sound_reason_ = Mix_GetError();
    return;
  }
  mixer_open_ = true;
  int frequency = 0, channels = 0;
  Uint16 format = 0;
  // Game sound needs the exact format the audio blocks carry; anything else means no sound at all.
  if (Mix_QuerySpec(&frequency, &format, &channels) && frequency == AUDIO_RATE && format == AUDIO_S16SYS &&
      channels == AUDIO_CHANNELS) {
    channel_ = GAME_CHANNEL;
  } else {
    no_sound_reason_ = "the sound device runs at " + std::to_string(frequency) + " Hz, " + std::to_string(channels) +
                       " channels, not 48000 Hz 16-bit stereo";
  }
}

void LobbyClient::lobby_music() {
  std::optional<MusicIdentity> identity;
  if (net_) {
    std::lock_guard guard(net_->lock);
    if (net_->lobby.music_data && !net_->lobby.music_data->empty()) {
      // Session, address and size together stand for the track, so a new download or session is
      // noticed without comparing the bytes.
      identity = MusicIdentity{net_.get(), net_->lobby.music_data->data(), net_->lobby.music_data->size()};
    }
  }
  bool should_play = channel_ && identity && prefs_->lobby_music && (state_ == "lobby" || state_ == "loading");
  if (should_play && (!music_playing_ || identity != music_source_)) {
    music_source_ = identity;
    // Freed before music_bytes_ is replaced, because the loaded music still reads from those
    // bytes.
    if (music_) Mix_FreeMusic(music_);
    music_ = nullptr;
    {
      std::lock_guard guard(net_->lock);
      // SDL_RWFromConstMem does not copy, so this copy must live as long as music_. The data is
      // checked again because the lock was released since the first look.
      music_bytes_ = net_->lobby.music_data ? std::make_shared<const std::string>(*net_->lobby.music_data) : nullptr;
    }
    SDL_RWops* stream = music_bytes_ ? SDL_RWFromConstMem(music_bytes_->data(), static_cast<int>(music_bytes_->size())) : nullptr;
    music_ = stream ? Mix_LoadMUSType_RW(stream, MUS_MP3, 1) : nullptr;
    Mix_VolumeMusic(mixer_volume(MUSIC_SHARE * prefs_->volume));
    if (music_ && Mix_PlayMusic(music_, -1) == 0) {
      music_playing_ = true;
    } else {
      // The download cannot be played: drop it so it is not tried again.
      std::lock_guard guard(net_->lock);
      net_->lobby.music_data.reset();
      music_playing_ = false;
    }
  } else if (music_playing_ && !should_play) {
    Mix_HaltMusic();
    music_playing_ = false;
  }
}

void LobbyClient::apply_volume() {
  // Muting silences the game channel only; the music below follows the set volume.
  if (channel_) Mix_Volume(*channel_, muted_ ? 0 : mixer_volume(prefs_->volume));
  if (music_playing_) Mix_VolumeMusic(mixer_volume(MUSIC_SHARE * prefs_->volume));
}

}  // namespace veltrane
