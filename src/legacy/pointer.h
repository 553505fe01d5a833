#pragma once
// Pointer capture for mouse-look in the three mouse modes, shared by the lobby session and the
// legacy session. Each takes the session's lock and its MouseLook (or a session that keeps
// `lock`, `mouse_look` and optionally `mouse_mode` side by side); callers never hold the lock when
// calling these (the legacy session's lock is not re-entrant).
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "controls/mouse_look.h"

struct SDL_Window;

namespace veltrane {

inline constexpr std::string_view MOUSE_RELATIVE = "relative";
inline constexpr std::string_view MOUSE_ABSOLUTE = "absolute";
inline constexpr std::string_view MOUSE_RECENTER = "recenter";

// A session without a mouse mode counts as "relative".
template <typename Session>
std::string mouse_mode_of(const Session& session) {
  if constexpr (requires { session.mouse_mode; }) {
    return std::string(session.mouse_mode);
  } else {
    return std::string(MOUSE_RELATIVE);
  }
}

// How the pointer is set up while captured (all off when released).
struct PointerSettings {
  bool relative = false;  // relative pointer mode
  bool confined = false;  // pointer kept inside the window
  bool hidden = false;    // system pointer hidden
  bool operator==(const PointerSettings&) const = default;
};
PointerSettings pointer_settings(std::string_view mode, bool enabled);

// SDL side of capture: relative mode, confinement and pointer visibility for `mode`, and the
// relative motion gathered so far thrown away. Relative mode may be refused by the platform;
// "relative" then relies on the motion reported with pointer events.
void apply_pointer_capture(SDL_Window* window, std::string_view mode, bool enabled);
// The pointer's position in window coordinates and the window's centre.
std::pair<std::pair<int, int>, std::pair<int, int>> pointer_and_centre(SDL_Window* window);
void warp_pointer(SDL_Window* window, std::pair<int, int> position);

// `look` is guarded by `lock`.
template <typename Lock>
void recenter_mouse(SDL_Window* window, Lock& lock, MouseLook& look, bool sample = true) {
  auto [position, centre] = pointer_and_centre(window);
  {
    std::lock_guard guard(lock);
    if (sample && look.last_position) {
      look.add(position.first - look.last_position->first, position.second - look.last_position->second);
    }
    look.last_position = centre;
  }
  // The warp's own motion never reaches mouse-look: the next measurement starts from the centre.
  warp_pointer(window, centre);
}

template <typename Lock>
void set_mouse_capture(SDL_Window* window, Lock& lock, MouseLook& look, std::string_view mode, bool enabled) {
  apply_pointer_capture(window, mode, enabled);
  {
    std::lock_guard guard(lock);
    look.capture(enabled);
  }
  if (enabled && mode == MOUSE_RECENTER) recenter_mouse(window, lock, look, false);
}

// For a session that keeps `mouse_look` (and its mode, if any) beside `lock`.
template <typename Session>
void recenter_mouse(SDL_Window* window, Session& session, bool sample = true) {
  recenter_mouse(window, session.lock, session.mouse_look, sample);
}

template <typename Session>
void set_mouse_capture(SDL_Window* window, Session& session, bool enabled) {
  set_mouse_capture(window, session.lock, session.mouse_look, mouse_mode_of(session), enabled);
}

}  // namespace veltrane
