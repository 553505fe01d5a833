#include "legacy/pointer.h"

#include <SDL.h>

namespace veltrane {

PointerSettings pointer_settings(std::string_view mode, bool enabled) {
  if (!enabled) return {};
  // "absolute" serves machines whose pointer only reports positions: nothing is confined or hidden.
  const bool confined = mode != MOUSE_ABSOLUTE;
  return {mode == MOUSE_RELATIVE, confined, confined};
}

void apply_pointer_capture(SDL_Window* window, std::string_view mode, bool enabled) {
  const PointerSettings settings = pointer_settings(mode, enabled);
  // A refusal (no relative mode on this platform) is fine: pointer events still carry motion.
  SDL_SetRelativeMouseMode(settings.relative ? SDL_TRUE : SDL_FALSE);
  if (window) SDL_SetWindowGrab(window, settings.confined ? SDL_TRUE : SDL_FALSE);
  SDL_ShowCursor(settings.hidden ? SDL_DISABLE : SDL_ENABLE);
  // Motion from before this switch must never be counted.
  SDL_GetRelativeMouseState(nullptr, nullptr);
}

std::pair<std::pair<int, int>, std::pair<int, int>> pointer_and_centre(SDL_Window* window) {
  int x = 0;
  int y = 0;
  SDL_GetMouseState(&x, &y);
  int width = 0;
  int height = 0;
  if (window) SDL_GetWindowSize(window, &width, &height);
  return {{x, y}, {width / 2, height / 2}};
}

void warp_pointer(SDL_Window* window, std::pair<int, int> position) {
  if (window) SDL_WarpMouseInWindow(window, position.first, position.second);
}

}  // namespace veltrane
