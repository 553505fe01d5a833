// The match: pointer capture and sampling the controls into the session.
#include "app/lobby_client_impl.h"
#include "legacy/pointer.h"

namespace veltrane {

void LobbyClient::mark_capture_changed() {
  capture_changed_ = true;
  gate_.capture_changed();
}

void LobbyClient::capture(bool enabled) {
  gate_.capture_changed();
  if (net_) set_mouse_capture(window_, *net_, enabled);
}

void LobbyClient::rebase_stats() {
  if (net_) screens_.stats.rebase(*net_, monotonic());
}

void LobbyClient::sample() {
  int mx = 0, my = 0;
  // The gate must see every release, sampled or not.
  std::uint32_t buttons = gate_.observe(SDL_GetMouseState(&mx, &my));
  if (!net_) return;
  PadVector pad{};
  if (sampling_allowed(ingame_, overlay_, settings_, focused_, capture_changed_)) {
    const Uint8* keyboard = SDL_GetKeyboardState(nullptr);
    KeyboardView view{[keyboard](KeyCode key) {
                        SDL_Scancode code = SDL_GetScancodeFromKey(key);
                        return code != SDL_SCANCODE_UNKNOWN && keyboard[code] != 0;
                      },
                      buttons};
    PadVector keys = keyboard_input(prefs_->keys, prefs_->mouse_buttons, captured_, view);
    auto [controller, style] = gamepads_->read(prefs_->buttons, prefs_->controller_sensitivity);
    pad = choose_pad(keys, controller, style, input_style_);
    add_style_bits(pad, PROMPTS, net_->remote_prompts, net_->remote_aim_device, prefs_->prompts, input_style_);
    if (captured_ && mouse_mode_ == MOUSE_RECENTER) recenter_mouse(window_, *net_);
  }
  std::lock_guard guard(net_->lock);
  std::copy(pad.begin(), pad.end(), net_->pad.begin());
  bool wanted = mouse_look_wanted(captured_, focused_, ingame_, overlay_, settings_);
  if (net_->mouse_look.enabled != wanted) net_->mouse_look.capture(wanted);
}

}  // namespace veltrane
