// The match: its keys, the scoreboard, pointer capture for mouse-look, sampling the controls into
// the session, and drawing the video with the figures of each frame shown.
#include <chrono>

#include "app/lobby_client_impl.h"
#include "legacy/pointer.h"

namespace veltrane {

// Both marks are needed: capture_changed_ is one of the inputs to sampling_allowed in sample, and
// the gate sees every mouse button mask that sample reads.
void LobbyClient::mark_capture_changed() {
  capture_changed_ = true;
  gate_.capture_changed();
}

// Leaves captured_ alone; callers set it before the call. The session lock is handed on rather
// than held here, and toggle_settings likewise calls this before taking its own guard.
void LobbyClient::capture(bool enabled) {
  gate_.capture_changed();
  if (net_) set_mouse_capture(window_, net_->lock, net_->input_state.mouse_look, net_->connection.mouse_mode, enabled);
}

void LobbyClient::rebase_stats() {
  if (net_) screens_.stats.rebase(*net_, monotonic());
}

// A new match: the statistics and presentation figures start afresh.
void LobbyClient::match_started() {
  // rebase_stats tolerates a missing session but the lines after it do not, so net_ must be set
  // when a match starts.
  rebase_stats();
  screens_.stats.text = SAMPLING_TEXT;
  std::lock_guard guard(net_->lock);
  net_->presentation.last_present.reset();
  net_->presentation.present_gaps.clear();
}

void LobbyClient::match_event(DispatchRow row, const UiEvent& ui, const SDL_Event& event) {
  switch (row) {
    case DispatchRow::TabReleased:
      score_held_ = false;
      // Recomputed from the state rather than cleared, so letting go of Tab on the results leaves
      // the overlay up.
      overlay_ = state_ == "results";
      break;
    case DispatchRow::HoldScore:
      score_held_ = overlay_ = true;
      break;
    case DispatchRow::ScrollDown:
      screens_.scroll += 1;
      break;
    case DispatchRow::ScrollUp:
      screens_.scroll = std::max(0, screens_.scroll - 1);
      break;
    case DispatchRow::ReleaseMouse:
      // With restore_capture_ cleared too, closing an open menu later does not take the pointer
      // back.
      restore_capture_ = captured_ = false;
      mark_capture_changed();
      capture(false);
      // An open menu may hold the pointer through its own window grab, which has to go as well.
      if (settings_) set_menu_grab(false);
      break;
    case DispatchRow::ToggleStats:
      stats_ = !stats_;
      rebase_stats();
      break;
    case DispatchRow::ToggleMute:
      muted_ = !muted_;
      // Muting changes only the channel's volume; the preference is kept, so unmuting returns to
      // it.
      Mix_Volume(*channel_, muted_ ? 0 : mixer_volume(prefs_->volume));
      break;
    case DispatchRow::Motion:
      // MOUSE_RECENTER is served by recenter_mouse in sample, so motion events feed mouse-look
      // only in the other modes, and not while the menu is open.
      if (mouse_mode_ != MOUSE_RECENTER && !settings_) {
        // An event without relative movement does not count as using the mouse, so it leaves the
        // input style as it was.
        if (event.motion.xrel != 0 || event.motion.yrel != 0) input_style_ = "Keyboard";
        std::lock_guard guard(net_->lock);
        net_->input_state.mouse_look.motion_event({event.motion.xrel, event.motion.yrel}, {event.motion.x, event.motion.y},
                                      mouse_mode_ == MOUSE_ABSOLUTE);
      }
      break;
    default:
      break;
  }
}

// A click on the match takes the pointer for mouse-look.
void LobbyClient::capture_pointer() {
  captured_ = true;
  mark_capture_changed();
  capture(true);
}

void LobbyClient::sample() {
  int mx = 0, my = 0;
  // The gate must see every release, sampled or not.
  std::uint32_t buttons = gate_.observe(SDL_GetMouseState(&mx, &my));
  if (!net_) return;
  // Starts neutral and is written to the session even when sampling is not allowed, so a key held
  // at that moment does not stay pressed there.
  PadVector pad{};
  if (sampling_allowed(ingame_, overlay_, settings_, focused_, capture_changed_)) {
    const Uint8* keyboard = SDL_GetKeyboardState(nullptr);
    // Bindings are key codes while SDL's state array is indexed by scancode, so each lookup
    // translates. A key the current layout lacks gives SDL_SCANCODE_UNKNOWN and counts as up.
    KeyboardView view{[keyboard](KeyCode key) {
                        SDL_Scancode code = SDL_GetScancodeFromKey(key);
                        return code != SDL_SCANCODE_UNKNOWN && keyboard[code] != 0;
                      },
                      buttons};
    PadVector keys = keyboard_input(prefs_->keys, prefs_->mouse_buttons, captured_, view);
    auto [controller, style] = gamepads_->read(prefs_->buttons, prefs_->controller_sensitivity);
    pad = choose_pad(keys, controller, style, input_style_);
    add_style_bits(pad, PROMPTS, net_->claim.remote_prompts, net_->claim.remote_aim_device, prefs_->prompts, input_style_);
    // recenter_mouse is given the session lock, so it runs before the guard below takes it.
    if (captured_ && mouse_mode_ == MOUSE_RECENTER) recenter_mouse(window_, net_->lock, net_->input_state.mouse_look);
  }
  std::lock_guard guard(net_->lock);
  std::copy(pad.begin(), pad.end(), net_->input_state.pad.begin());
  bool wanted = mouse_look_wanted(captured_, focused_, ingame_, overlay_, settings_);
  // Called only on a difference, so a steady state is not captured again with each sample.
  if (net_->input_state.mouse_look.enabled != wanted) net_->input_state.mouse_look.capture(wanted);
}

void LobbyClient::draw_match(const ScreenInput& in) { screens_.video_view(*painter_, in); }

void LobbyClient::draw_scoreboard(const ScreenInput& in) { screens_.scoreboard(*painter_, in); }

// Called after a paint that showed video; counts a frame shown for the first time.
void LobbyClient::note_presented(std::chrono::steady_clock::time_point paint_start, double cpu_start) {
  double paint_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - paint_start).count();
  std::lock_guard guard(net_->lock);
  // A moving average: the first paint is taken whole, later ones weigh a tenth. From 10 ms, a
  // paint of 20 ms gives 0.9 * 10 + 0.1 * 20 = 11 ms.
  net_->presentation.presentation_ms = net_->presentation.presentation_ms == 0 ? paint_ms : 0.9 * net_->presentation.presentation_ms + 0.1 * paint_ms;
  // Repaints of the same frame change only the average above.
  if (displayed_rgb_ != frame_) {
    net_->note_present();
    displayed_rgb_ = frame_;
    if (present_observer()) {
      // Runs with the session lock held, so a slow observer holds up whoever waits for that lock.
      present_observer()({net_, frame_, monotonic(), thread_cpu_ms() - cpu_start, presenter_->path()});
    }
  }
}

}  // namespace veltrane
