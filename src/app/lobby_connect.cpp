// Connecting to a host, adopting the connected session, leaving it, and saving the settings.
#include <thread>

#include "app/lobby_client_impl.h"
#include "legacy/pointer.h"
#include "legacy/sound.h"
#include "platform/ascii.h"
#include "platform/outstanding_work.h"
#include "rules/constants.h"

namespace veltrane {
namespace {

constexpr const char* LEFT_MESSAGE = "You left the match. Join again when the host returns to the lobby.";
constexpr const char* CONNECTING_MESSAGE = "Connecting to lobby\u2026";
constexpr const char* SAVE_FAILED = "Could not save settings: ";

}  // namespace

void LobbyClient::connect() {
  if (connecting_) return;
  connecting_ = true;
  message_ = CONNECTING_MESSAGE;
  // Everything the worker needs is copied here, on the window thread: the preferences may change
  // while it runs.
  std::string address = form_.fields[JoinForm::ADDRESS];
  std::string code = form_.fields[JoinForm::CODE];
  std::string name = form_.fields[JoinForm::NAME];
  int team = team_;
  double sensitivity = prefs_->sensitivity;
  std::string aim_assist = prefs_->aim_assist;
  std::string mouse_mode = mouse_mode_;
  int threads = args_.decode_threads;
  std::string mode = ascii_upper(args_.decode_mode);
  bool audio = channel_.has_value();
  // The attempt is detached, so the window never waits for a host, but the process does, bounded,
  // before it ends: the attempt and the session it builds may still owe the host a goodbye.
  std::thread([busy = outstanding_work().hold(), shared = shared_, address, code, name, team, sensitivity, aim_assist,
               mouse_mode, threads, mode, audio] {
    run_connect_attempt<Network>(
        *shared,
        [&] {
          auto session = std::make_shared<Network>(address, code, name, team, sensitivity, mouse_mode, threads, mode);
          outstanding_work().track(session);
          return session;
        },
        [&](Network& session) {
          std::lock_guard guard(session.lock);
          session.input_state.aim_assist = aim_assist;
        },
        audio);
  }).detach();
}

void LobbyClient::take_result() {
  auto result = shared_->results.take();
  if (!result) return;
  connecting_ = false;
  if (!result->session) {
    message_ = result->error;
    return;
  }
  net_ = result->session;
  net_->rgba_pictures = presenter_ && presenter_->path() == PresentPath::Accelerated;
  if (wake_event_ != 0) {
    // Only the event's type is captured: the session may outlive this window.
    net_->frame_ready.set_waker([type = wake_event_] {
      SDL_Event wake{};
      wake.type = type;
      SDL_PushEvent(&wake);
    });
  }
  status_seen_.reset();  // the new session's documents are counted afresh
  {
    std::lock_guard guard(net_->lock);
    net_->input_state.aim_assist = prefs_->aim_assist;
  }
  bool lan = net_->connection.lan_address && !net_->connection.lan_address->empty();
  message_ = std::string(lan ? "Connected over local HTTPS. " : "Connected. ") + "Choose your team and press Ready/Spawn.";
  // Saved after the greeting so that a failure to save is what the status line keeps.
  save_settings();
  if (channel_) {
    auto finished = std::make_shared<Event>();
    std::thread feeder([session = net_, channel = *channel_, finished] {
      play_audio(session->lock, session->stopped, session->audio_state, channel);
      finished->set();
    });
    playback_ = Helper{std::move(feeder), finished};
  } else {
    std::lock_guard guard(net_->lock);
    net_->audio_state.audio_output_error = args_.no_audio              ? std::string("Audio disabled")
                               : no_sound_reason_.empty() ? std::string("Audio output unavailable")
                                                          : "Audio output unavailable: " + no_sound_reason_;
  }
}

void LobbyClient::disconnect() {
  if (net_) {
    set_mouse_capture(window_, net_->lock, net_->input_state.mouse_look, net_->connection.mouse_mode, false);
    gate_.capture_changed();
    net_->stopped.set();
    if (playback_) {
      playback_->done->wait(FEEDER_WAIT);
      helpers_.push_back(std::move(*playback_));
    }
    // Leaving talks to the host; the window does not wait for it (shutdown does).
    auto closed = std::make_shared<Event>();
    helpers_.push_back(Helper{std::thread([session = net_, closed] {
                                try {
                                  session->close();
                                } catch (...) {
                                  // A failed departure has nobody left to tell.
                                }
                                closed->set();
                              }),
                              closed});
    join_finished_helpers();
  }
  net_->frame_ready.set_waker({});  // a departing session wakes no window
  net_.reset();
  status_seen_.reset();
  playback_.reset();
  captured_ = overlay_ = false;
  screens_.frames.clear();
  displayed_rgb_.reset();
  settings_ = menu_grab_ = false;
  bind_action_.clear();
  SDL_SetWindowGrab(window_, SDL_FALSE);
  SDL_ShowCursor(SDL_ENABLE);
  message_ = LEFT_MESSAGE;
}

void LobbyClient::save_settings() {
  prefs_->remember_lobby(form_.fields[JoinForm::ADDRESS], form_.fields[JoinForm::NAME], std::string(TEAM_NAMES[team_]));
  try {
    prefs_->save();
  } catch (const std::exception& failure) {
    message_ = std::string(SAVE_FAILED) + failure.what();
  }
}

}  // namespace veltrane
